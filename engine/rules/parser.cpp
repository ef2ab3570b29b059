/*
 * Turns the parts of a split rule line into a rule object through one constant table that maps
 * keywords to builder functions. ParseRuleLine splits a line and hands the parts to ParseRule,
 * which bundles them in an Args and calls the builder found for the type. Builders give back a
 * common RulePtr result, mostly by passing a factory's result through Up. The logical kinds and
 * SUB-RULE also receive a callback to ParseRule, so their factories can re-enter the same table.
 */
#include "engine/rules/parser.h"

#include <algorithm>
#include <array>
#include <utility>

#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/rules/common/base.h"
#include "engine/rules/common/domain.h"
#include "engine/rules/common/geo.h"
#include "engine/rules/common/inbound.h"
#include "engine/rules/common/ip.h"
#include "engine/rules/common/port.h"
#include "engine/rules/common/process.h"
#include "engine/rules/provider/ruleset.h"

namespace zarvo::rules {

using constant::RulePtr;
using constant::RuleType;

namespace {

// The views and the pointer borrow from ParseRule's arguments, so an Args is good only while the
// builder call runs. sub_rules may be null, which is the default in the header.
struct Args {
  std::string_view type, payload, target;
  std::span<const std::string> params;
  const logic::SubRuleTable* sub_rules;
};

using Build = Result<RulePtr> (*)(const Args&);

// Any rule kind's result as the common rule pointer.
template <class T>
Result<RulePtr> Up(Result<std::shared_ptr<T>> r) {
  if (!r) return Fail(r.error());
  return RulePtr(std::move(*r));
}
// Chosen by overload resolution for factories that cannot fail and return a bare pointer, so table
// entries read the same for both sorts of factory.
template <class T>
Result<RulePtr> Up(std::shared_ptr<T> r) {
  return RulePtr(std::move(r));
}

// Captures nothing: the sub-rule table comes from whoever invokes the callback, not from the Args
// in hand when it was created.
logic::ParseFunc Parser() {
  return [](std::string_view type, std::string_view payload, std::string_view target,
            std::span<const std::string> params, const logic::SubRuleTable* sub_rules) {
    return ParseRule(type, payload, target, params, sub_rules);
  };
}

// With the rule type as a template argument, each instantiation is a plain function whose address
// fits Build; a capturing lambda would not convert.
template <RuleType T>
Result<RulePtr> Port(const Args& a) {
  return Up(common::NewPort(a.payload, a.target, T));
}

template <RuleType T>
Result<RulePtr> Process(const Args& a) {
  return Up(common::NewProcess(a.payload, a.target, T));
}

// Source and no-resolve from the parameters, or both forced for the SRC-
// keywords.
template <bool Forced>
common::Params IPParams(const Args& a) {
  // With Forced the written parameters are not read at all, so an extra one on a SRC- keyword
  // neither changes the rule nor raises an error here.
  return Forced ? common::Params{true, true} : common::ParseParams(a.params);
}

template <bool Forced>
Result<RulePtr> IPCIDR(const Args& a) {
  auto p = IPParams<Forced>(a);
  return Up(common::NewIPCIDR(a.payload, a.target,
                              {common::WithIPCIDRSourceIP(p.is_src), common::WithIPCIDRNoResolve(p.no_resolve)}));
}

template <bool Forced>
Result<RulePtr> GeoIP(const Args& a) {
  auto p = IPParams<Forced>(a);
  return Up(common::NewGEOIP(a.payload, a.target, p.is_src, p.no_resolve));
}

template <bool Forced>
Result<RulePtr> IPASN(const Args& a) {
  auto p = IPParams<Forced>(a);
  return Up(common::NewIPASN(a.payload, a.target, p.is_src, p.no_resolve));
}

template <bool Forced>
Result<RulePtr> IPSuffix(const Args& a) {
  auto p = IPParams<Forced>(a);
  return Up(common::NewIPSuffix(a.payload, a.target, p.is_src, p.no_resolve));
}

const std::array<std::pair<std::string_view, Build>, 37>& Keywords() {
  // The size must equal the number of entries. Too many fail to compile, but too few leave a tail
  // of empty keywords with null builders, which an empty type would match and call. Most domain
  // payloads are lowered here, while DOMAIN-REGEX goes in as written because lowering would change
  // its meaning, for example \D into \d.
  static const std::array<std::pair<std::string_view, Build>, 37> table = {{
      {"DOMAIN", [](const Args& a) { return Up(common::NewDomain(text::ToLower(a.payload), a.target)); }},
      {"DOMAIN-SUFFIX", [](const Args& a) { return Up(common::NewDomainSuffix(text::ToLower(a.payload), a.target)); }},
      {"DOMAIN-KEYWORD",
       [](const Args& a) { return Up(common::NewDomainKeyword(text::ToLower(a.payload), a.target)); }},
      {"DOMAIN-REGEX", [](const Args& a) { return Up(common::NewDomainRegex(a.payload, a.target)); }},
      {"DOMAIN-WILDCARD",
       [](const Args& a) { return Up(common::NewDomainWildcard(text::ToLower(a.payload), a.target)); }},
      {"GEOSITE", [](const Args& a) { return Up(common::NewGEOSITE(a.payload, a.target)); }},
      {"GEOIP", GeoIP<false>},
      {"SRC-GEOIP", GeoIP<true>},
      {"IP-ASN", IPASN<false>},
      {"SRC-IP-ASN", IPASN<true>},
      {"IP-CIDR", IPCIDR<false>},
      {"IP-CIDR6", IPCIDR<false>},
      {"SRC-IP-CIDR", IPCIDR<true>},
      {"IP-SUFFIX", IPSuffix<false>},
      {"SRC-IP-SUFFIX", IPSuffix<true>},
      {"SRC-PORT", Port<RuleType::SrcPort>},
      {"DST-PORT", Port<RuleType::DstPort>},
      {"IN-PORT", Port<RuleType::InPort>},
      {"DSCP", [](const Args& a) { return Up(common::NewDSCP(a.payload, a.target)); }},
      {"IN-USER", [](const Args& a) { return Up(common::NewInUser(a.payload, a.target)); }},
      {"IN-NAME", [](const Args& a) { return Up(common::NewInName(a.payload, a.target)); }},
      {"IN-TYPE", [](const Args& a) { return Up(common::NewInType(a.payload, a.target)); }},
      {"PROCESS-NAME", Process<RuleType::ProcessName>},
      {"PROCESS-PATH", Process<RuleType::ProcessPath>},
      {"PROCESS-NAME-REGEX", Process<RuleType::ProcessNameRegex>},
      {"PROCESS-PATH-REGEX", Process<RuleType::ProcessPathRegex>},
      {"PROCESS-NAME-WILDCARD", Process<RuleType::ProcessNameWildcard>},
      {"PROCESS-PATH-WILDCARD", Process<RuleType::ProcessPathWildcard>},
      {"REMATCH-NAME", [](const Args& a) { return Up(common::NewRematchName(a.payload, a.target)); }},
      {"RULE-SET",
       [](const Args& a) {
         // RULE-SET has no SRC- keyword in the table, so source matching can be asked for only
         // through the parameters.
         auto p = common::ParseParams(a.params);
         return Up(provider::NewRuleSet(a.payload, a.target, p.is_src, p.no_resolve));
       }},
      {"NETWORK", [](const Args& a) { return Up(common::NewNetworkType(a.payload, a.target)); }},
      {"UID", [](const Args& a) { return common::NewUid(a.payload, a.target); }},
      {"SUB-RULE",
       [](const Args& a) { return Up(logic::NewSubRule(a.payload, a.target, a.sub_rules, Parser())); }},
      {"MATCH", [](const Args& a) { return Up(common::NewMatch(a.target)); }},
      {"AND", [](const Args& a) { return Up(logic::NewAND(a.payload, a.target, Parser())); }},
      {"OR", [](const Args& a) { return Up(logic::NewOR(a.payload, a.target, Parser())); }},
      {"NOT", [](const Args& a) { return Up(logic::NewNOT(a.payload, a.target, Parser())); }},
  }};
  return table;
}

}  // namespace

Result<RulePtr> ParseRule(std::string_view type, std::string_view payload, std::string_view target,
                          std::span<const std::string> params, const logic::SubRuleTable* sub_rules) {
  // MATCH is exempt because its builder reads only the target. This check precedes the lookup, so
  // an unknown type with an empty payload is reported as missing parameters, not as unsupported.
  if (payload.empty() && type != "MATCH") return Fail(text::Errorf("missing subsequent parameters: %s", type));
  const auto& t = Keywords();
  // A linear scan over whole keywords; they are all distinct, so the order of the table does not
  // affect the result.
  auto it = std::find_if(t.begin(), t.end(), [&](const auto& k) { return k.first == type; });
  if (it == t.end()) return Fail(text::Errorf("unsupported rule type: %s", type));
  return it->second(Args{type, payload, target, params, sub_rules});
}

Result<RulePtr> ParseRuleLine(std::string_view line, const logic::SubRuleTable* sub_rules) {
  // p must stay alive until ParseRule returns, since the parts are passed on as views. The split
  // returns no error of its own, so missing parts surface in ParseRule or a factory. Parts DOMAIN,
  // Example.com and DIRECT end in NewDomain with "example.com" and "DIRECT".
  common::RulePayload p = common::ParseRulePayload(line, true);
  return ParseRule(p.type, p.payload, p.target, p.params, sub_rules);
}

}  // namespace zarvo::rules
