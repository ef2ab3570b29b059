/*
 * Writes a provider's override options into one proxy mapping in a fixed order: plain options,
 * then the renaming of "name", then the override expressions. The two Fields tables tie struct
 * members to the keys of the decoded section, and UnmarshalText compiles a rule's pattern during
 * decoding, so Apply works on ready regexps. An expression therefore sees the options and the
 * final name in place. A failure returns at once and leaves everything written before it in the
 * mapping.
 */
#include "engine/adapter/provider/override/expr.h"
#include "engine/common/text/format.h"
#include "engine/log/log.h"

namespace zarvo::override {

std::optional<Error> ProxyNamePattern::UnmarshalText(std::string_view text) {
  auto re = regex::Regexp::Compile(text, {.on_bound = log::LineSink(log::LogLevel::Debug)});
  if (!re) return re.error();
  // Assigned only after a successful compile, so a bad text leaves the previous pattern in force.
  re_ = std::move(*re);
  return std::nullopt;
}

const structure::RecordInfo& OverrideProxyNameSchema::Fields() {
  using S = OverrideProxyNameSchema;
  static const structure::RecordInfo info("overrideProxyNameSchema", {
      structure::Field<&S::Pattern>("Pattern", R"(provider:"pattern")"),
      structure::Field<&S::Target>("Target", R"(provider:"target")"),
  });
  return info;
}

const structure::RecordInfo& OverrideSchema::Fields() {
  using S = OverrideSchema;
  // Apply spells the plain option keys a second time when it writes them, so a new option needs an
  // entry here and a put there.
  static const structure::RecordInfo info("overrideSchema", {
      structure::Field<&S::TFO>("TFO", R"(provider:"tfo,omitempty")"),
      structure::Field<&S::MPTcp>("MPTcp", R"(provider:"mptcp,omitempty")"),
      structure::Field<&S::UDP>("UDP", R"(provider:"udp,omitempty")"),
      structure::Field<&S::UDPOverTCP>("UDPOverTCP", R"(provider:"udp-over-tcp,omitempty")"),
      structure::Field<&S::Up>("Up", R"(provider:"up,omitempty")"),
      structure::Field<&S::Down>("Down", R"(provider:"down,omitempty")"),
      structure::Field<&S::DialerProxy>("DialerProxy", R"(provider:"dialer-proxy,omitempty")"),
      structure::Field<&S::SkipCertVerify>("SkipCertVerify", R"(provider:"skip-cert-verify,omitempty")"),
      structure::Field<&S::NameCertVerify>("NameCertVerify", R"(provider:"name-cert-verify,omitempty")"),
      structure::Field<&S::Interface>("Interface", R"(provider:"interface-name,omitempty")"),
      structure::Field<&S::RoutingMark>("RoutingMark", R"(provider:"routing-mark,omitempty")"),
      structure::Field<&S::IPVersion>("IPVersion", R"(provider:"ip-version,omitempty")"),
      structure::Field<&S::AdditionalPrefix>("AdditionalPrefix", R"(provider:"additional-prefix,omitempty")"),
      structure::Field<&S::AdditionalSuffix>("AdditionalSuffix", R"(provider:"additional-suffix,omitempty")"),
      structure::Field<&S::ProxyName>("ProxyName", R"(provider:"proxy-name,omitempty")"),
      structure::Field<&S::OverrideExprs>("OverrideExpr", R"(provider:"override-expr,omitempty")"),
  });
  return info;
}

std::optional<Error> OverrideSchema::Apply(value::Mapping& mapping, const Limits& limits) const {
  // Only set options are written. Set is not the same as true or non-empty: false or "" still
  // replaces the proxy's own value.
  auto put = [&](const char* key, const auto& opt) {
    if (opt) mapping.Set(key, value::Value(*opt));
  };
  put("tfo", TFO);
  put("mptcp", MPTcp);
  put("udp", UDP);
  put("udp-over-tcp", UDPOverTCP);
  put("up", Up);
  put("down", Down);
  put("dialer-proxy", DialerProxy);
  put("skip-cert-verify", SkipCertVerify);
  put("name-cert-verify", NameCertVerify);
  put("interface-name", Interface);
  if (RoutingMark) mapping.Set("routing-mark", value::Value(static_cast<int64_t>(*RoutingMark)));
  put("ip-version", IPVersion);

  // A proxy whose name is absent or not a string skips the rules, the prefix and the suffix
  // without an error.
  value::Value* name = mapping.Find("name");
  if (name && name->IsString()) {
    std::string& n = name->AsString();
    for (const OverrideProxyNameSchema& rule : ProxyName) {
      const regex::Regexp* re = rule.Pattern.get();
      if (!re) continue;
      // Rules chain, each working on the previous result. The reference n edits the mapping's
      // string in place, so a later failure keeps the earlier renames.
      auto r = re->Replace(n, rule.Target);
      if (!r) return text::Errorf("proxy name replace error: %w", r.error());
      n = std::move(*r);
    }
    if (AdditionalPrefix) n = *AdditionalPrefix + n;
    if (AdditionalSuffix) n += *AdditionalSuffix;
  }

  if (OverrideExprs.empty()) return std::nullopt;
  // One budget serves the whole list, so many cheap expressions together can still reach a limit.
  Budget budget(limits);
  for (size_t i = 0; i < OverrideExprs.size(); ++i) {
    const OverrideExpr& e = OverrideExprs[i];
    if (auto err = e.Apply(mapping, budget)) return text::Errorf("override-expr[%d] %q: %w", i, e.String(), *err);
  }
  return std::nullopt;
}

}  // namespace zarvo::override
