/*
 * Predicts which proxy a connection would leave through and lists the rules tried on the way. A
 * payload is decoded into options, buildTraceMetadata turns these into a flow record and
 * normalises the host in place, and matchTrace walks the rules over its own copy of that record. A
 * walk ends with a result, an error, or the name of a host whose address a rule needs first. A
 * REMATCH proxy sends the walk round again with changed fields, read from the configuration's
 * text. Nothing is kept here between calls; the engine's resolver and hosts table are read afresh
 * in each pass.
 */
#include "core-adapter/rules/trace.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <random>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/protocol/envelope.h"
#include "engine/common/text/unicode.h"
#include "engine/common/value/json.h"
#include "engine/common/value/yaml.h"
#include "engine/component/resolver/resolver.h"
#include "engine/component/resolver/table.h"
#include "engine/constant/rule.h"
#include "engine/constant/types.h"

namespace zarvo::coreadapter::rulemgmt {

namespace {

// Bounds both walks along Unwrap, so groups that refer to each other in a circle still end the
// walk.
constexpr size_t kMaxPathEntries = 128;
// Counted in bytes of the trimmed text, not in characters.
constexpr size_t kMaxFlowText = 2048;

Error invalid(std::string message) {
  return protocol::NewAPIError("INVALID_REQUEST", std::move(message), false);
}

// A port field of the record: the decoder's own text past the range.
Result<void> checkPort(std::string_view key, int64_t v) {
  // Ports are decoded as int64 so that an excess value is still visible here. buildTraceMetadata
  // narrows them to uint16, where 70000 would silently become 4464.
  if (v >= 0 && v <= 65535) return {};
  return Fail(invalid("JSON 参数错误：json: cannot unmarshal number " + std::to_string(v) +
                      " into Go struct field routingTraceOptions." + std::string(key) + " of type uint16"));
}

// C0, DEL or C1 anywhere in valid UTF-8.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // C1 controls (U+0080 to U+009F) are encoded in UTF-8 as C2 followed by 80 to 9F. The lead
    // byte has to be tested too, since the same second byte after another lead belongs to an
    // ordinary letter: C3 85 is "Å" and passes.
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto n = static_cast<unsigned char>(s[i + 1]);
      if (n >= 0x80 && n <= 0x9f) return true;
    }
  }
  return false;
}

template <class T>
const T& randomOf(const std::vector<T>& v) {
  std::random_device rd;
  // The vector must not be empty: size() - 1 would wrap round to the largest size_t and the pick
  // would read out of bounds. The caller tests for that.
  std::uniform_int_distribution<size_t> pick(0, v.size() - 1);
  return v[pick(rd)];
}

constant::ProxyPtr lookupProxy(const config::ProxyMap* proxies, std::string_view name) {
  // A missing map and an unknown name both give null, so callers need one test only.
  if (!proxies) return nullptr;
  auto it = proxies->find(name);
  return it == proxies->end() ? nullptr : it->second;
}

// Tests the proxy itself first and then each layer its groups currently choose for this flow, so a
// type hidden behind a group is found as well.
bool traceProxyHasType(const constant::ProxyPtr& proxy, const constant::Metadata& m,
                       constant::AdapterType type) {
  constant::ProxyPtr p = proxy;
  for (size_t n = 0; p && n < kMaxPathEntries; ++n, p = p->Unwrap(m, false))
    if (p->Type() == type) return true;
  return false;
}

TraceRule traceRule(size_t index, std::string_view subRule, const constant::RulePtr& rule,
                    std::string_view adapter) {
  TraceRule r;
  r.index = static_cast<int64_t>(index);
  r.type = std::string(constant::String(rule->RuleType()));
  r.payload = rule->Payload();
  // Steps that did not match pass no adapter and show the one the rule was configured with; the
  // others show the name the match returned.
  r.adapter = adapter.empty() ? rule->Adapter() : std::string(adapter);
  r.subRule = std::string(subRule);
  return r;
}

// A step of the walk, its texts made only while the list has room (a
// long list past its first steps is only counted).
void recordStep(TraceResult& r, size_t index, std::string_view subRule, const constant::RulePtr& rule,
                std::string_view adapter, std::string_view status) {
  if (r.steps.size() >= kMaxTraceSteps) {
    ++r.omittedSteps;
    return;
  }
  r.record({traceRule(index, subRule, rule, adapter), std::string(status)});
}

void useProxyPath(TraceResult& r, const constant::Metadata& m, const std::vector<constant::ProxyPtr>& path) {
  if (m.DstIP.IsValid()) r.resolvedIp = m.DstIP.ToString();
  // The outbound is the proxy the rule named, and the chain runs from there inwards. A group "G"
  // that currently chooses "N" gives outbound "G" and chain ["G","N"].
  if (!path.empty()) r.outbound = path.front()->Name();
  for (const auto& p : path) r.chain.push_back(p->Name());
}

// Ends a pass on a proxy picked by name without a rule, so matchedRule stays unset. If the name is
// unknown, the pass is still returned, with an empty outbound and chain.
Result<TracePass> fixedProxy(TracePass pass, const TraceView& view, const constant::Metadata& m,
                             std::string_view name) {
  constant::ProxyPtr p = lookupProxy(view.proxies, name);
  if (p) useProxyPath(pass.result, m, traceProxyPath(p, m));
  return pass;
}

// Writes the members without the braces, so that the caller can add "status" to the same object
// for a step.
void appendRule(std::string& out, const TraceRule& r) {
  out += "\"index\":";
  out += std::to_string(r.index);
  out += ",\"type\":";
  value::AppendQuoteJSON(out, r.type);
  out += ",\"payload\":";
  value::AppendQuoteJSON(out, r.payload);
  out += ",\"adapter\":";
  value::AppendQuoteJSON(out, r.adapter);
  if (!r.subRule.empty()) {
    out += ",\"subRule\":";
    value::AppendQuoteJSON(out, r.subRule);
  }
}

}  // namespace

Result<RoutingTraceOptions> decodeRoutingTraceOptions(std::string_view payload) {
  RoutingTraceOptions o;
  const protocol::JSONField fields[] = {
      {"revision", &o.revision},
      {"profileId", &o.profileId},
      {"expectedInstanceId", &o.expectedInstanceId},
      {"host", &o.host},
      {"port", &o.port},
      {"network", &o.network},
      {"inbound", &o.inbound},
      {"process", &o.process},
      {"processPath", &o.processPath},
      {"sourceIp", &o.sourceIp},
      {"sourcePort", &o.sourcePort},
      {"inboundPort", &o.inboundPort},
      {"inboundName", &o.inboundName},
      {"destinationIp", &o.destinationIp},
  };
  if (auto r = protocol::decodePayload(payload, "routingTraceOptions", fields); !r)
    return Fail(std::move(r.error()));
  if (auto r = checkPort("port", o.port); !r) return Fail(std::move(r.error()));
  if (auto r = checkPort("sourcePort", o.sourcePort); !r) return Fail(std::move(r.error()));
  if (auto r = checkPort("inboundPort", o.inboundPort); !r) return Fail(std::move(r.error()));
  return o;
}

Result<netip::Addr> traceAddress(std::string_view text) {
  std::string_view s = text;
  // The size is tested first because front() and back() are undefined on an empty view.
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  auto ip = netip::ParseAddr(s);
  if (!ip || !ip->Zone().empty()) return Fail(invalid("请输入有效的 IPv4 或 IPv6 地址"));
  // Unmapping here gives an address one form, which the comparison of host and destinationIp in
  // buildTraceMetadata relies on.
  return ip->Unmap();
}

std::optional<std::string> traceDomain(std::string_view text) {
  if (text.empty()) return std::nullopt;
  UErrorCode ec = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(
      UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &ec);
  if (U_FAILURE(ec)) return std::nullopt;
  std::string out(text.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  int32_t n = uidna_nameToASCII_UTF8(idna, text.data(), static_cast<int32_t>(text.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &ec);
  // On overflow ICU returns the length it needs. The error code must be reset before the second
  // call, since ICU functions return at once when handed a failure. That buffer has no room for a
  // terminating NUL, which ICU reports as a warning and not as a failure.
  if (ec == U_BUFFER_OVERFLOW_ERROR) {
    ec = U_ZERO_ERROR;
    info = UIDNA_INFO_INITIALIZER;
    out.assign(static_cast<size_t>(n), '\0');
    n = uidna_nameToASCII_UTF8(idna, text.data(), static_cast<int32_t>(text.size()), out.data(), n, &info,
                               &ec);
  }
  // Closed before the result is judged, so that every return below leaves nothing open.
  uidna_close(idna);
  // Lookups make no DNS length check, and empty labels are refused below
  // by their dots.
  constexpr uint32_t kIgnored =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  // Two channels are checked: ec tells that the call itself failed, info.errors that the name
  // breaks a rule.
  if (U_FAILURE(ec) || (info.errors & ~kIgnored) != 0) return std::nullopt;
  // Cuts the buffer down to the converted name; without this the padding NULs would become part of
  // the host.
  out.resize(static_cast<size_t>(n));
  return text::ToLower(out);
}

Result<constant::Metadata> buildTraceMetadata(RoutingTraceOptions& o) {
  constant::Metadata m;
  // Port 0 counts as not given and becomes 443. The result later reports the port from this
  // record, so the default is visible there.
  m.DstPort = static_cast<uint16_t>(o.port == 0 ? 443 : o.port);
  m.SrcPort = static_cast<uint16_t>(o.sourcePort);
  m.InPort = static_cast<uint16_t>(o.inboundPort);

  const std::string network = text::ToLower(text::TrimSpace(o.network));
  if (network.empty() || network == "tcp") {
    m.NetWork = constant::NetWork::TCP;
  } else if (network == "udp") {
    m.NetWork = constant::NetWork::UDP;
  } else {
    return Fail(invalid("网络协议必须为 TCP 或 UDP"));
  }

  const std::string inbound = text::ToUpper(text::TrimSpace(o.inbound));
  m.Type = constant::Type::HTTPS;
  if (!inbound.empty()) {
    auto t = constant::ParseType(inbound);
    if (!t) return Fail(invalid("入站类型无效"));
    m.Type = *t;
  }

  std::string_view host = text::TrimSpace(o.host);
  // Drops the root dot, so "example.com." and "example.com" match the same rules.
  if (host.ends_with('.')) host.remove_suffix(1);
  // An address is tried first, then a name. After this step exactly one of DstIP and Host is set,
  // and o.host holds the normalised text.
  if (auto ip = traceAddress(host)) {
    m.DstIP = *ip;
    o.host = ip->ToString();
  } else {
    // Since traceDomain ignores the length errors, the whole name is limited here: 253 bytes pass,
    // 254 do not.
    auto domain = traceDomain(host);
    constexpr std::string_view kRefused = ":/@#?[]\\*";
    // A name that still ends with "." had two trailing dots (an empty
    // label): refused like "..", so an accepted host traced again keeps its
    // text instead of matching no domain rule with its dot.
    if (!domain || domain->empty() || domain->size() >= 254 || domain->find("..") != std::string::npos ||
        domain->starts_with('.') || domain->ends_with('.') || domain->find_first_of(kRefused) != std::string::npos)
      return Fail(invalid("请输入目标域名或 IP 地址"));
    m.Host = *domain;
    o.host = *domain;
  }

  if (!o.destinationIp.empty()) {
    auto ip = traceAddress(o.destinationIp);
    if (!ip) return Fail(std::move(ip.error()));
    // With an IP literal as host, destinationIp may only repeat it. With a name as host, it
    // supplies the address that goes with that name.
    if (m.Host.empty() && *ip != m.DstIP) return Fail(invalid("目标 IP 与填写的目标地址不一致"));
    m.DstIP = *ip;
  }
  if (!o.sourceIp.empty()) {
    auto ip = traceAddress(o.sourceIp);
    if (!ip) return Fail(std::move(ip.error()));
    m.SrcIP = *ip;
  }

  // These are views into the options, copied into the record only after all three have passed.
  const std::string_view texts[] = {text::TrimSpace(o.inboundName), text::TrimSpace(o.process),
                                    text::TrimSpace(o.processPath)};
  for (std::string_view t : texts)
    if (t.size() > kMaxFlowText || hasControl(t)) return Fail(invalid("入站或进程信息无效"));
  m.InName = std::string(texts[0]);
  m.Process = std::string(texts[1]);
  m.ProcessPath = std::string(texts[2]);
  // A given process name wins; otherwise it is the last part of the path. Both separators count on
  // every platform: "/opt/bin/tool" gives "tool" and "C:\app\tool.exe" gives "tool.exe".
  if (m.Process.empty() && !m.ProcessPath.empty()) {
    const size_t cut = m.ProcessPath.find_last_of("/\\");
    m.Process = cut == std::string::npos ? m.ProcessPath : m.ProcessPath.substr(cut + 1);
  }
  return m;
}

void TraceResult::record(TraceStep step) {
  // The first 100 steps are kept and later ones counted: 130 steps leave 100 in the list and
  // omittedSteps at 30. A match past the limit is then missing from the list but still present in
  // matchedRule.
  if (steps.size() >= kMaxTraceSteps) {
    ++omittedSteps;
    return;
  }
  steps.push_back(std::move(step));
}

// Writes the keys in a fixed order. resolvedIp, dnsAttempted, dnsError, matchedRule and
// omittedSteps appear only when set, the others even when empty.
std::string TraceResult::JSON() const {
  std::string out = "{\"mode\":";
  value::AppendQuoteJSON(out, mode);
  out += ",\"revision\":";
  value::AppendQuoteJSON(out, revision);
  out += ",\"profileId\":";
  value::AppendQuoteJSON(out, profileId);
  out += ",\"instanceId\":";
  value::AppendQuoteJSON(out, instanceId);
  out += ",\"host\":";
  value::AppendQuoteJSON(out, host);
  out += ",\"port\":" + std::to_string(port);
  out += ",\"network\":";
  value::AppendQuoteJSON(out, network);
  if (!resolvedIp.empty()) {
    out += ",\"resolvedIp\":";
    value::AppendQuoteJSON(out, resolvedIp);
  }
  if (dnsAttempted) out += ",\"dnsAttempted\":true";
  if (!dnsError.empty()) {
    out += ",\"dnsError\":";
    value::AppendQuoteJSON(out, dnsError);
  }
  out += ",\"outbound\":";
  value::AppendQuoteJSON(out, outbound);
  out += ",\"chain\":[";
  for (size_t i = 0; i < chain.size(); ++i) {
    if (i) out += ',';
    value::AppendQuoteJSON(out, chain[i]);
  }
  out += ']';
  if (matchedRule) {
    out += ",\"matchedRule\":{";
    appendRule(out, *matchedRule);
    out += '}';
  }
  out += ",\"steps\":[";
  for (size_t i = 0; i < steps.size(); ++i) {
    if (i) out += ',';
    out += '{';
    appendRule(out, steps[i].rule);
    out += ",\"status\":";
    value::AppendQuoteJSON(out, steps[i].status);
    out += '}';
  }
  out += ']';
  if (omittedSteps) out += ",\"omittedSteps\":" + std::to_string(omittedSteps);
  out += '}';
  return out;
}

std::vector<constant::ProxyPtr> traceProxyPath(const constant::ProxyPtr& proxy, const constant::Metadata& m) {
  std::vector<constant::ProxyPtr> path;
  // The path starts with the proxy itself and is empty for a null proxy.
  for (constant::ProxyPtr p = proxy; p && path.size() < kMaxPathEntries; p = p->Unwrap(m, false))
    path.push_back(p);
  return path;
}

Result<void> applyTraceRematch(std::string_view configText, const constant::ProxyPtr& adapter,
                               constant::Metadata& m) {
  auto unavailable = [] {
    return Fail(protocol::NewAPIError("TRACE_UNAVAILABLE",
                                      "运行配置未公开这个重匹配策略的目标，无法追踪后续规则", false));
  };
  // The search below goes by name in the configuration's own "proxies" list, which cannot stand
  // for a proxy that came from a provider.
  if (!adapter->ProxyInfo().ProviderName.empty()) return unavailable();
  auto doc = value::ParseYAML(configText);
  if (!doc || !doc->IsMapping()) return unavailable();
  const value::Value* proxies = doc->Find("proxies");
  if (!proxies || !proxies->IsSequence()) return unavailable();
  const std::string name = adapter->Name();
  for (const value::Value& p : proxies->AsSequence()) {
    if (!p.IsMapping()) continue;
    const value::Value* n = p.Find("name");
    const value::Value* t = p.Find("type");
    if (!n || !n->IsString() || n->AsString() != name || !t || !t->IsString() || t->AsString() != "rematch")
      continue;
    if (const value::Value* smux = p.Find("smux"); smux && smux->IsMapping()) {
      const value::Value* on = smux->Find("enabled");
      if (on && on->IsBool() && on->AsBool()) continue;
    }
    // A target that is absent or no string leaves its field as it was, so a value set by an
    // earlier rematch carries over.
    if (const value::Value* v = p.Find("target-rematch-name"); v && v->IsString())
      m.RematchName = v->AsString();
    if (const value::Value* v = p.Find("target-sub-rule"); v && v->IsString()) m.SpecialRules = v->AsString();
    return {};
  }
  return unavailable();
}

Result<TracePass> matchTrace(const TraceView& view, const RoutingTraceOptions& o, constant::Metadata m,
                             bool resolve) {
  TracePass pass;
  TraceResult& r = pass.result;
  r.mode = std::string(view.mode);
  r.revision = std::string(view.revision);
  r.profileId = std::string(view.profileId);
  r.instanceId = std::string(view.instanceId);
  r.host = o.host;
  r.port = m.DstPort;
  r.network = m.NetWork == constant::NetWork::UDP ? "udp" : "tcp";

  // An address named by the caller skips the reverse mapping, the aliases and the static hosts.
  if (o.destinationIp.empty()) {
    resolver::EnhancerPtr enhancer = resolver::EngineEnhancer().Load();
    if (m.Host.empty() && m.DstIP.IsValid() && enhancer && enhancer->MappingEnabled()) {
      if (auto host = enhancer->FindHostByIP(m.DstIP)) {
        m.Host = *host;
        // A fake address stands only for its name, so it is cleared and IP rules don't match
        // against it. Without a known name there is nothing to match on, hence the error in the
        // other branch.
        if (enhancer->IsFakeIP(m.DstIP)) m.DstIP = netip::Addr();
      } else if (enhancer->IsFakeIP(m.DstIP)) {
        return Fail(
            protocol::NewAPIError("TRACE_FAKE_IP", "该模拟地址没有对应的域名，请输入原始域名", false));
      }
    } else if (!m.Host.empty()) {
      auto alias = resolver::EngineHosts().Load()->Search(m.Host, true);
      if (alias.found && alias.value && alias.value->IsDomain) m.Host = alias.value->Domain;
    }
    if (!m.Host.empty() && !m.DstIP.IsValid()) {
      // With several static addresses the pick is random, so repeated traces can end differently.
      if (auto ips = resolver::LookupHosts(m.Host); !ips.empty()) m.DstIP = randomOf(ips);
    }
  }

  if (view.mode == "global") return fixedProxy(std::move(pass), view, m, "GLOBAL");
  if (view.mode == "direct") return fixedProxy(std::move(pass), view, m, "DIRECT");

  bool wantResolve = false;
  constant::RuleMatchHelper helper;
  if (resolve) {
    // The callback only notes that a rule asked for the address. Once DstIP is known, or when
    // there is no host name, it asks for nothing.
    helper.ResolveIP = [&] {
      if (!m.Host.empty() && !m.DstIP.IsValid()) wantResolve = true;
    };
  }
  helper.CheckPassRule = [&](std::string_view name) {
    constant::ProxyPtr p = lookupProxy(view.proxies, name);
    return p && traceProxyHasType(p, m, constant::AdapterType::PassRule);
  };
  helper.SubRules = view.subRules;

  std::vector<std::string> followed;
  for (;;) {
    // Each round chooses its list anew: the sub-rules that SpecialRules names, or the main list
    // when there are none by that name.
    const config::RuleList* list = view.rules;
    std::string_view subRule;
    if (view.subRules) {
      if (auto it = view.subRules->find(m.SpecialRules); it != view.subRules->end()) {
        list = &it->second;
        subRule = it->first;
      }
    }
    constant::ProxyPtr rematch;
    TraceRule rematchRule;
    const size_t count = list ? list->size() : 0;
    for (size_t i = 0; i < count && !rematch; ++i) {
      const constant::RulePtr& rule = (*list)[i];
      constant::RulePtr inner = rule;
      if (auto* w = dynamic_cast<const constant::RuleWrapper*>(rule.get())) {
        if (w->IsDisabled()) {
          recordStep(r, i, subRule, rule, "", "disabled");
          continue;
        }
        inner = w->Unwrap();
      }
      const constant::RuleMatch match = inner->Match(m, helper);
      // Must come before the match is read: the rule answered without the address it asked for, so
      // neither a hit nor a miss would be reliable.
      if (wantResolve) {
        pass.resolve = m.Host;
        return pass;
      }
      if (!match.matched) {
        recordStep(r, i, subRule, rule, "", "miss");
        continue;
      }
      constant::ProxyPtr proxy = lookupProxy(view.proxies, match.adapter);
      if (!proxy) {
        recordStep(r, i, subRule, rule, match.adapter, "unavailable");
        continue;
      }
      const auto path = traceProxyPath(proxy, m);
      bool passed = false;
      // The first Pass or Rematch layer from the outside in decides, even when the rule itself
      // names a group around it.
      for (const auto& layer : path) {
        if (layer->Type() == constant::AdapterType::Pass) {
          passed = true;
          break;
        }
        if (layer->Type() == constant::AdapterType::Rematch) {
          rematch = layer;
          break;
        }
      }
      if (passed) {
        recordStep(r, i, subRule, rule, match.adapter, "pass");
        continue;
      }
      if (rematch) {
        rematchRule = traceRule(i, subRule, rule, match.adapter);
        r.record({rematchRule, "rematch"});
        break;
      }
      // Asked of the proxy the rule names, not of the innermost layer; on a refusal the walk goes
      // on to the next rule.
      if (m.NetWork == constant::NetWork::UDP && !proxy->SupportUDP()) {
        recordStep(r, i, subRule, rule, match.adapter, "udp-unsupported");
        continue;
      }
      r.matchedRule = traceRule(i, subRule, rule, match.adapter);
      r.record({*r.matchedRule, "matched"});
      useProxyPath(r, m, path);
      return pass;
    }
    if (!rematch) return fixedProxy(std::move(pass), view, m, "DIRECT");
    const std::string name = rematch->Name();
    // Meeting the same rematch twice would repeat forever. With A leading to B and B back to A,
    // the third round stops and reports A as outbound and sole chain entry.
    if (std::find(followed.begin(), followed.end(), name) != followed.end()) {
      rematchRule.adapter = name;
      r.matchedRule = rematchRule;
      r.outbound = name;
      r.chain = {name};
      return pass;
    }
    // Changes the pass's own record, which the next round matches against; the steps recorded so
    // far are kept.
    if (auto a = applyTraceRematch(view.configText, rematch, m); !a) return Fail(std::move(a.error()));
    followed.push_back(name);
  }
}

}  // namespace zarvo::coreadapter::rulemgmt
