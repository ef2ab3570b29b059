/*
 * Matches a flow by facts already in its metadata, so no rule here needs the helper or a lookup.
 * The factory functions do the parsing and refuse bad payloads; the Match methods then only
 * compare stored values with one field. The name rules share a single class that picks its field
 * by rule type, and SplitNames serves both them and the inbound kinds.
 */
#include "engine/rules/common/inbound.h"

#include <algorithm>

#include "engine/common/text/unicode.h"

namespace zarvo::rules::common {

namespace {

// The names between "/", trimmed; an empty one fails with `empty`.
Result<std::vector<std::string>> SplitNames(std::string_view payload, std::string_view empty) {
  // "a / b" gives "a" and "b"; "a//b", "a/" and an empty payload fail, since each leaves an empty
  // piece.
  std::vector<std::string> names;
  for (size_t start = 0;;) {
    size_t slash = payload.find('/', start);
    // Without a further slash the count is npos, which takes the rest of the payload.
    std::string_view name =
        text::TrimSpace(payload.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (name.empty()) return Fail(Error(std::string(empty)));
    names.emplace_back(name);
    if (slash == std::string_view::npos) return names;
    // After a trailing slash start equals the payload's size, which substr still accepts; the
    // empty piece then fails above.
    start = slash + 1;
  }
}

Result<std::shared_ptr<NameList>> NewNameList(Kind type, std::string_view payload, std::string_view adapter,
                                              std::string_view empty) {
  auto names = SplitNames(payload, empty);
  if (!names) return Fail(names.error());
  // The rule keeps the payload as written for display, while the names it compares are trimmed.
  return std::make_shared<NameList>(type, std::move(*names), std::string(adapter), std::string(payload));
}

}  // namespace

RuleMatch NameList::Match(Metadata& m, const RuleMatchHelper&) const {
  // InName is the fallback: a new type needs its own line here or it would be tested against the
  // inbound name.
  const std::string* field = &m.InName;
  if (type_ == Kind::InUser) field = &m.InUser;
  if (type_ == Kind::RematchName) field = &m.RematchName;
  // The factories let no empty name through, so a flow whose field is empty does not match their
  // rules.
  return Answer(std::find(names_.begin(), names_.end(), *field) != names_.end(), adapter_);
}

RuleMatch InType::Match(Metadata& m, const RuleMatchHelper&) const {
  return Answer(std::find(types_.begin(), types_.end(), m.Type) != types_.end(), adapter_);
}

RuleMatch NetworkType::Match(Metadata& m, const RuleMatchHelper&) const {
  return Answer(m.NetWork == network_, adapter_);
}

std::string NetworkType::Payload() const { return std::string(constant::String(network_)); }

Result<std::shared_ptr<NameList>> NewInName(std::string_view payload, std::string_view adapter) {
  return NewNameList(Kind::InName, payload, adapter, "in name couldn't be empty");
}

Result<std::shared_ptr<NameList>> NewInUser(std::string_view payload, std::string_view adapter) {
  return NewNameList(Kind::InUser, payload, adapter, "in user couldn't be empty");
}

Result<std::shared_ptr<NameList>> NewRematchName(std::string_view payload, std::string_view adapter) {
  return NewNameList(Kind::RematchName, payload, adapter, "rematch name couldn't be empty");
}

Result<std::shared_ptr<InType>> NewInType(std::string_view payload, std::string_view adapter) {
  auto names = SplitNames(payload, "in type couldn't be empty");
  if (!names) return Fail(names.error());
  std::vector<constant::Type> types;
  for (const auto& name : *names) {
    std::string keyword = text::ToUpper(name);
    // Handled before ParseType because one keyword becomes two kinds. Duplicates are kept:
    // "socks/socks" gives four entries, which does not change the result of the search in Match.
    if (keyword == "SOCKS") {
      types.push_back(constant::Type::SOCKS4);
      types.push_back(constant::Type::SOCKS5);
      continue;
    }
    // One unknown keyword fails the whole rule, even if the others are good.
    auto t = constant::ParseType(keyword);
    if (!t) return Fail(t.error());
    types.push_back(*t);
  }
  return std::make_shared<InType>(std::move(types), std::string(adapter), text::ToUpper(payload));
}

Result<std::shared_ptr<NetworkType>> NewNetworkType(std::string_view payload, std::string_view adapter) {
  // Only letter case is evened out; white space is not trimmed, so " tcp" is refused.
  std::string upper = text::ToUpper(payload);
  if (upper == "TCP") return std::make_shared<NetworkType>(constant::NetWork::TCP, std::string(adapter));
  if (upper == "UDP") return std::make_shared<NetworkType>(constant::NetWork::UDP, std::string(adapter));
  return Fail(Error("unsupported network type, only TCP/UDP"));
}

std::shared_ptr<MatchRule> NewMatch(std::string_view adapter) {
  return std::make_shared<MatchRule>(std::string(adapter));
}

}  // namespace zarvo::rules::common
