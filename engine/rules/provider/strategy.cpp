/*
 * Turns rule-set content into one of three matchers and answers matches from it. RulesParse or
 * RulesParseInline resets the strategy, feeds entries one by one to Insert, and ends with
 * FinishInsert, before which a domain strategy has nothing to match against. HRS content skips
 * Insert and arrives through FromHrs as a ready-made set. Refused entries are logged and left out
 * of count_, so one bad entry does not fail a load. Filling changes members without a lock, so a
 * strategy must be complete before other threads can see it.
 */
#include "engine/rules/provider/strategy.h"

#include <algorithm>

#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/common/value/yaml.h"
#include "engine/log/log.h"
#include "engine/rules/common/base.h"
#include "engine/rules/provider/hrs.h"

namespace zarvo::rules::provider {

// ---- classical ----

void ClassicalStrategy::Insert(std::string_view entry) {
  auto p = common::ParseRulePayload(entry, false);
  Result<constant::RulePtr> rule;
  // A RULE-SET entry would look up the provider table again while matching and could reach its own
  // provider, recursing without end.
  if (p.type == "MATCH" || p.type == "RULE-SET" || p.type == "SUB-RULE") {
    rule = Fail(text::Errorf("unsupported rule type on classical rule-set: %s", p.type));
  } else {
    // The target is left empty because Match reads only the matched flag; the RULE-SET rule
    // supplies the target.
    rule = parse_(p.type, p.payload, "", p.params, nullptr);
  }
  if (!rule) {
    log::Warnln("parse classical rule [%s] error: %s", entry, rule.error().Text());
    return;
  }
  rules_.push_back(std::move(*rule));
  ++count_;
}

bool ClassicalStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  for (const auto& r : rules_) {
    if (r->Match(metadata, helper).matched) return true;
  }
  return false;
}

void ClassicalStrategy::Reset() {
  rules_.clear();
  count_ = 0;
}

// ---- domain ----

void DomainStrategy::Insert(std::string_view entry) {
  if (entry.find('/') != std::string_view::npos) {
    log::Warnln("skip invalid domain from rule provider: invalid domain %q: slash is not allowed", entry);
    return;
  }
  if (auto r = builder_.Insert(entry); !r) {
    log::Warnln("skip invalid domain from rule provider: %s", r.error().Text());
    return;
  }
  ++count_;
}

void DomainStrategy::FinishInsert() { set_ = builder_.Build(); }

bool DomainStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper&) const {
  return set_ && set_->Has(metadata.RuleHost());
}

void DomainStrategy::Reset() {
  count_ = 0;
  builder_.Reset();
  set_.reset();
}

// Entries are collected first, because folding needs the two forms of a name side by side. For
// example "a.com" and ".a.com" share the bare form "a.com", sort next to each other and become
// "+.a.com"; a lone ".a.com" stays as it is.
void DomainStrategy::DumpHrs(const std::function<bool(std::string_view)>& f) const {
  if (!set_) return;
  std::vector<std::string> entries;
  set_->Foreach([&](std::string_view p) {
    entries.emplace_back(p);
    return true;
  });
  auto bare = [](std::string_view s) { return s.starts_with('.') ? s.substr(1) : s; };
  std::stable_sort(entries.begin(), entries.end(),
                   [&](const std::string& a, const std::string& b) { return bare(a) < bare(b); });
  // A domain and the names under it list as one "+." entry.
  for (size_t i = 0; i + 1 < entries.size(); ++i) {
    if (!entries[i].empty() && bare(entries[i]) == bare(entries[i + 1])) {
      entries[i] = "+." + std::string(bare(entries[i]));
      entries[i + 1].clear();
      ++i;
    }
  }
  std::erase_if(entries, [](const std::string& s) { return s.empty(); });
  std::sort(entries.begin(), entries.end());
  for (const auto& e : entries) {
    if (!f(e)) return;
  }
}

Result<void> DomainStrategy::FromHrs(std::istream& in, int64_t count) {
  auto set = trie::ReadDomainSetBin(in);
  if (!set) return Fail(set.error());
  // Set and count change only after a successful read. The count is the caller's, not recomputed
  // from the set.
  set_ = std::move(*set);
  count_ = count;
  return {};
}

Result<void> DomainStrategy::WriteHrs(std::ostream& out) const {
  static const Error nil("nil domainSet");
  if (!set_) return Fail(nil);
  return set_->WriteBin(out);
}

// ---- IP ranges ----

void IpCidrStrategy::Insert(std::string_view entry) {
  if (auto r = set_->AddIpCidrForString(entry); !r) {
    log::Warnln("invalid Ipcidr:[%s]", entry);
    return;
  }
  ++count_;
}

void IpCidrStrategy::FinishInsert() { (void)set_->Merge(); }

bool IpCidrStrategy::Match(constant::Metadata& metadata, const constant::RuleMatchHelper& helper) const {
  // Must run before DstIP is read, since resolving may fill it in. Under a src rule ResolveIP is
  // null and, after the swap, DstIP holds the flow's source address.
  if (helper.ResolveIP) helper.ResolveIP();
  return set_ && set_->MatchIp(metadata.DstIP);
}

void IpCidrStrategy::Reset() {
  set_ = std::make_shared<cidr::IpCidrSet>();
  count_ = 0;
}

void IpCidrStrategy::DumpHrs(const std::function<bool(std::string_view)>& f) const {
  if (!set_) return;
  set_->Foreach([&](const netip::Prefix& p) { return f(p.ToString()); });
}

Result<void> IpCidrStrategy::FromHrs(std::istream& in, int64_t count) {
  auto set = cidr::ReadIpCidrSet(in);
  if (!set) return Fail(set.error());
  set_ = std::move(*set);
  count_ = count;
  return {};
}

Result<void> IpCidrStrategy::WriteHrs(std::ostream& out) const {
  static const Error nil("nil cidrSet");
  if (!set_ || set_->Empty()) return Fail(nil);
  return set_->WriteBin(out);
}

// ---- construction and content ----

RuleStrategyPtr NewStrategy(RuleBehavior behavior, ParseFunc parse) {
  switch (behavior) {
    case RuleBehavior::Domain:
      return std::make_shared<DomainStrategy>();
    case RuleBehavior::IPCIDR:
      return std::make_shared<IpCidrStrategy>();
    case RuleBehavior::Classical:
      return std::make_shared<ClassicalStrategy>(std::move(parse));
  }
  return nullptr;
}

namespace {

// One list of a decoded document: absent or null is empty; anything but a
// list of scalars is a decoding failure.
bool TextList(const value::Value& v, std::vector<std::string>& out) {
  out.clear();
  if (v.IsNull()) return true;
  if (!v.IsSequence()) return false;
  for (const auto& e : v.AsSequence()) {
    if (e.IsString()) {
      out.push_back(e.AsString());
    } else if (e.IsNull()) {
      // A null item becomes an empty string rather than vanishing, so the list keeps its length;
      // RulesParse skips the empty entry later.
      out.emplace_back();
    } else if (e.IsInt()) {
      out.push_back(e.kind() == value::Kind::kUint ? std::to_string(e.AsUint()) : std::to_string(e.AsInt()));
    } else if (e.IsScalar()) {
      auto s = e.GetString();
      if (!s) return false;
      out.push_back(*s);
    } else {
      return false;
    }
  }
  return true;
}

struct RulePayload {
  std::vector<std::string> payload, rules;
};

bool DecodePayload(std::string_view doc, RulePayload& p) {
  auto v = value::ParseYAML(doc);
  if (!v || !(v->IsMapping() || v->IsNull())) return false;
  return TextList((*v)["payload"], p.payload) && TextList((*v)["rules"], p.rules);
}

// The line buffer, reused by every parse on this thread.
std::string& LineBuffer() {
  // Only one parse at a time may use it on a thread: an Insert that started another RulesParse
  // would wipe the header kept in it.
  thread_local std::string buf;
  return buf;
}

}  // namespace

Result<void> RulesParse(std::string_view content, RuleStrategy& s, RuleFormat format) {
  // The old content goes first, so after a failure s holds nothing or part of the new content,
  // without FinishInsert.
  s.Reset();
  // FinishInsert must not follow here: for a domain set it would replace what was read with a
  // build from the emptied builder.
  if (format == RuleFormat::HrsRule) return RulesHrsParse(content, s);

  std::string& buf = LineBuffer();
  buf.clear();
  struct Clear {
    std::string& b;
    ~Clear() {
      b.clear();
      if (b.capacity() > (1 << 16)) b.shrink_to_fit();
    }
  } clear{buf};
  size_t header_len = 0;  // 0: no header line found yet
  RulePayload decoded;

  for (size_t pos = 0; pos < content.size();) {
    std::string_view line;
    size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (header_len == 0 && format == RuleFormat::YamlRule) {
        static const Error e("file must have a `payload` field");
        return Fail(e);
      }
      line = content.substr(pos);
      pos = content.size();
    } else {
      line = content.substr(pos, nl + 1 - pos);
      pos = nl + 1;
    }

    std::string_view entry;
    if (format == RuleFormat::TextRule) {
      entry = text::TrimSpace(line);
      if (entry.empty() || entry.starts_with('#') || entry.starts_with("//")) continue;
    } else if (format != RuleFormat::YamlRule) {
      static const Error e("invalid format");
      return Fail(e);
    } else {
      std::string_view t = text::TrimSpace(line);
      if (t.empty() || t.starts_with('#')) continue;
      buf.append(line);
      if (header_len == 0) {
        // The line is the header when it opens a list that a plain item
        // completes.
        header_len = buf.size();
        // With "payload:" and its newline header_len is 9, and the added item makes the text
        // decode to a list of one empty string, so the line is kept. A line like "name: x" yields
        // neither list and is dropped.
        buf.append("  - ''");
        bool ok = DecodePayload(buf, decoded);
        buf.resize(header_len);
        if (!ok || (decoded.payload.empty() && decoded.rules.empty())) {
          buf.clear();
          header_len = 0;
        }
        continue;
      }
      bool ok = DecodePayload(buf, decoded);
      // Back to the bare header before the next line, so each item is decoded alone and a
      // malformed one costs only itself.
      buf.resize(header_len);
      if (!ok) continue;
      if (!decoded.payload.empty()) {
        // entry is a view into decoded, so it must be used before the next DecodePayload.
        entry = decoded.payload.front();
      } else if (!decoded.rules.empty()) {
        entry = decoded.rules.front();
      }
    }
    if (!entry.empty()) s.Insert(entry);
  }
  s.FinishInsert();
  return {};
}

void RulesParseInline(std::span<const std::string> payload, RuleStrategy& s) {
  s.Reset();
  for (const auto& e : payload) {
    // Entries are taken as they are, with no trimming and no notion of comment lines.
    if (!e.empty()) s.Insert(e);
  }
  s.FinishInsert();
}

}  // namespace zarvo::rules::provider
