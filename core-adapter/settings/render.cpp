#include "core-adapter/settings/render.h"

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/settings/dns_settings.h"
#include "core-adapter/settings/overlay.h"
#include "core-adapter/settings/overrides.h"
#include "core-adapter/settings/profile_normalize.h"
#include "core-adapter/settings/tun_settings.h"

namespace zarvo::coreadapter::settings {

Result<RenderedConfig> normalizeSettings(std::string_view profile, std::string_view mode, bool allowLAN,
                                         int64_t mixedPort, const CoreSettings& s) {
  // 1. The profile made fit for the port.
  auto doc = normalizeProfile(profile, mode, allowLAN, mixedPort);
  if (!doc) return Fail(doc.error());
  value::Mapping& config = *doc;

  // 2, 3. Default core overrides, then the user's, each replacing the key.
  for (auto& e : defaultCoreOverrides()) config.Set(e.key, std::move(e.value));
  auto overrides = cleanCoreOverrides(s.Overrides);
  if (!overrides) return Fail(overrides.error());
  if (*overrides)
    for (auto& e : **overrides) config.Set(e.key, std::move(e.value));

  // 4 - 7. Settings fields.
  config.Set("log-level", value::Value(s.LogLevel));
  config.Set("global-ua", value::Value(s.SubscriptionUserAgent));
  config.Set("tun", value::Value(tunSettingsYAML(s.Tun)));
  config.Set("port", value::Value(s.Ports.HTTP));
  config.Set("socks-port", value::Value(s.Ports.Socks));
  config.Set("redir-port", value::Value(s.Ports.Redir));
  config.Set("tproxy-port", value::Value(s.Ports.TProxy));
  if (s.IPv6) config.Set("ipv6", value::Value(*s.IPv6));
  if (s.TCPConcurrent) config.Set("tcp-concurrent", value::Value(*s.TCPConcurrent));
  if (s.UnifiedDelay) config.Set("unified-delay", value::Value(*s.UnifiedDelay));
  if (s.FindProcessMode) config.Set("find-process-mode", value::Value(*s.FindProcessMode));

  // 8. DNS overrides into the profile's dns section (a mapping after step 1).
  if (s.DNS) {
    auto dns = cleanDNSOverrides(s.DNS);
    if (!dns) return Fail(dns.error());
    if (*dns) {
      value::Mapping& section = config.Find(std::string_view("dns"))->AsMapping();
      for (auto& e : **dns) section.Set(e.key, std::move(e.value));
    }
  }

  // 9. The overlay's layers win over everything above.
  if (auto r = applyOverlay(s.profile, config); !r) return Fail(r.error());

  // 10. The core's own DNS listener: the settings' address, else loopback
  // (every interface only with LAN access). A layer may have replaced dns
  // by a non-mapping; it is a mapping again here.
  value::Value* dnsValue = config.Find(std::string_view("dns"));
  if (!dnsValue || !dnsValue->IsMapping()) dnsValue = &config.Set("dns", value::Value(value::Mapping()));
  std::string listen = defaultDNSListen(allowLAN);
  if (s.DNS)
    if (const value::Value* l = s.DNS->Find(std::string_view("listen")); l && l->IsString() && !l->AsString().empty())
      listen = l->AsString();
  dnsValue->AsMapping().Set("listen", value::Value(listen));

  // 11. Networks kept outside the adapter.
  const value::Value* ipv6 = config.Find(std::string_view("ipv6"));
  bool v6 = !(ipv6 && ipv6->IsBool() && !ipv6->AsBool());
  auto excl = tunRouteExclusions(*config.Find(std::string_view("dns")), v6);
  if (!excl) return Fail(excl.error());
  value::Sequence prefixes;
  for (const auto& p : *excl) prefixes.emplace_back(p.ToString());
  config.Find(std::string_view("tun"))->AsMapping().Set("route-exclude-address", value::Value(std::move(prefixes)));

  // 12, 13. One text, its hash.
  RenderedConfig out;
  for (const auto& e : config.entries())
    if (e.key.IsString()) out.keys.push_back(e.key.AsString());
  out.text = writeConfigYAML(value::Value(std::move(config)));
  if (out.text.size() > kMaxConfigBytes)
    return Fail(protocol::NewAPIError("INVALID_CONFIG", "最终配置超过 10MiB 上限", false));
  out.hash = sha256Hex(out.text);
  return out;
}

}  // namespace zarvo::coreadapter::settings
