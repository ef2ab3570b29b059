/*
 * Recognises node entry names and removes mapped addresses from answers and free text. Whether an
 * address is mapped is decided in one place, entryMapped, which the list filter and the text
 * filter both use, so they agree. The text filter finds candidates with a loose pattern and lets
 * the address parser decide. The index answers whether a name belongs to a node; it builds its
 * name set lazily under a mutex and compares provider versions on each lookup.
 */
#include "core-adapter/dns/entry_disclosure.h"

#include <re2/re2.h>

#include "engine/dns/server.h"

namespace zarvo::coreadapter::coredns {

namespace {

const netip::Prefix& benchmarkRange() {
  static const netip::Prefix range = *netip::ParsePrefix("198.18.0.0/15");
  return range;
}

const re2::RE2& addressLikePattern() {
  // Three forms: a bracketed address with an optional port, a dotted quad with an optional port,
  // and a run of hex groups with at least two colons. It also catches text such as the time
  // 12:34:56, which then fails to parse and is kept.
  static const re2::RE2 re(
      R"(\[[0-9a-fA-F:.%]+\](?::[0-9]+)?|(?:[0-9]{1,3}\.){3}[0-9]{1,3}(?::[0-9]+)?|(?:[0-9a-fA-F]{0,4}:){2,}[0-9a-fA-F:.]*)");
  return re;
}

class engineMapper final : public EntryMapper {
 public:
  explicit engineMapper(std::shared_ptr<const dns::ResolverEnhancer> e) : e_(std::move(e)) {}
  bool IsFakeIP(const netip::Addr& ip) const override { return e_->IsFakeIP(ip); }
  bool IsExistFakeIP(const netip::Addr& ip) const override { return e_->IsExistFakeIP(ip); }

 private:
  std::shared_ptr<const dns::ResolverEnhancer> e_;
};

// isGroupType tests a range, so a change that moves either end must stop the build. The types in
// between are not checked here.
static_assert(static_cast<int>(constant::AdapterType::Relay) == 8 &&
              static_cast<int>(constant::AdapterType::LoadBalance) == 12);

// Relay, select, fallback, url-test and load-balance: adapter types 8 to 12.
bool isGroupType(constant::AdapterType t) {
  return t >= constant::AdapterType::Relay && t <= constant::AdapterType::LoadBalance;
}

std::string_view trimRightAny(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

std::string_view trimAny(std::string_view s, std::string_view chars) {
  while (!s.empty() && chars.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  return trimRightAny(s, chars);
}

std::string visibleReplacement(std::string_view match, const EntryMapper* mapper) {
  std::string_view trimmed = trimRightAny(match, ".,");
  if (auto ap = netip::ParseAddrPort(trimmed); ap && entryMapped(ap->addr(), mapper)) return "节点入口";
  if (auto a = netip::ParseAddr(trimAny(trimmed, "[]")); a && entryMapped(*a, mapper)) return "节点入口";
  if (trimmed.ends_with(':')) {
    auto a = netip::ParseAddr(trimmed.substr(0, trimmed.size() - 1));
    if (a && entryMapped(*a, mapper)) return "节点入口:";
  }
  return std::string(match);
}

}  // namespace

// Only ASCII letters are lowered. Index entries and lookups must both pass through here, or names
// differing in case or final dot would not meet.
std::string entryDomainKey(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

EntryMapperPtr engineEntryMapper(resolver::EnhancerPtr enhancer) {
  auto e = std::dynamic_pointer_cast<const dns::ResolverEnhancer>(enhancer);
  // A null mapper is valid for the callers below: only the fixed range then counts as mapped.
  if (!e) return nullptr;
  return std::make_shared<engineMapper>(std::move(e));
}

bool entryMapped(const netip::Addr& addr, const EntryMapper* mapper) {
  if (!addr.IsValid()) return false;
  netip::Addr a = addr.Unmap();
  if (benchmarkRange().Contains(a)) return true;
  // Both tests are needed: an address in the fake range that the pool no longer holds is not
  // mapped.
  return mapper && mapper->IsFakeIP(a) && mapper->IsExistFakeIP(a);
}

bool entryMapped(std::string_view addr, const EntryMapper* mapper) {
  auto a = netip::ParseAddr(addr);
  return a && entryMapped(*a, mapper);
}

VisibleEntryAnswers visibleEntryAnswers(const std::vector<std::string>& answers, const EntryMapper* mapper) {
  VisibleEntryAnswers out;
  bool v4 = false, v6 = false;
  for (const auto& answer : answers) {
    auto a = netip::ParseAddr(answer);
    if (a && entryMapped(*a, mapper)) {
      (a->Unmap().Is4() ? v4 : v6) = true;
      continue;
    }
    // Answers that are not addresses, such as a name, stay visible.
    out.visible.push_back(answer);
  }
  if (v4) out.mappedFamilies.push_back(1);
  if (v6) out.mappedFamilies.push_back(28);
  return out;
}

std::string visibleEntryText(std::string_view text, const EntryMapper* mapper) {
  const re2::RE2& re = addressLikePattern();
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece match;
  while (pos <= text.size() && re.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) {
    // The match points into the text, so the pointer difference is its offset.
    size_t start = static_cast<size_t>(match.data() - text.data());
    out.append(text.substr(pos, start - pos));
    if (match.empty()) {
      // The pattern cannot match empty; guard the loop all the same.
      if (start < text.size()) out.push_back(text[start]);
      pos = start + 1;
      continue;
    }
    out += visibleReplacement(std::string_view(match.data(), match.size()), mapper);
    pos = start + match.size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

entryDomainIndex::entryDomainIndex(ProxyMap proxies, ProviderMap providers_)
    : static_(std::move(proxies)), providers(std::move(providers_)) {}

// The caller holds mu and has engaged names. Groups and proxies whose address has no host and port
// add nothing.
void entryDomainIndex::addProxy(const constant::ProxyPtr& proxy) {
  if (!proxy || isGroupType(proxy->Type())) return;
  auto hp = netip::SplitHostPort(proxy->Addr());
  if (!hp || hp->host.empty()) return;
  names->insert(entryDomainKey(hp->host));
}

void entryDomainIndex::replace(ProxyMap proxies, ProviderMap providers_) {
  std::lock_guard lk(mu);
  static_ = std::move(proxies);
  providers = std::move(providers_);
  // Dropping the names makes the next has rebuild from the new tables.
  names.reset();
  versions.clear();
}

// The lock is held through the rebuild, so a provider's Version or Proxies must not call back into
// this index: the mutex is not recursive.
bool entryDomainIndex::has(std::string_view name) {
  std::lock_guard lk(mu);
  bool rebuild = !names.has_value();
  if (!rebuild) {
    for (const auto& [pname, provider] : providers) {
      auto it = versions.find(pname);
      if (!provider) continue;
      if (it == versions.end() || it->second != provider->Version()) {
        rebuild = true;
        break;
      }
    }
  }
  if (rebuild) {
    names.emplace();
    versions.clear();
    for (const auto& [pname, proxy] : static_) addProxy(proxy);
    for (const auto& [pname, provider] : providers) {
      if (!provider) continue;
      // The version is read before the proxies. If the content changes in between, the next lookup
      // sees another version and rebuilds; the reverse order could keep stale names under a new
      // version.
      versions[pname] = provider->Version();
      for (const auto& proxy : provider->Proxies()) addProxy(proxy);
    }
  }
  return names->contains(entryDomainKey(name));
}

bool entryIndexHas(const entryDomainIndexPtr& index, std::string_view name) {
  return index && index->has(name);
}

}  // namespace zarvo::coreadapter::coredns
