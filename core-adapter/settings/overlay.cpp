#include "core-adapter/settings/overlay.h"

#include <array>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/settings/dns_settings.h"
#include "core-adapter/settings/internal.h"
#include "core-adapter/settings/overrides.h"
#include "core-adapter/settings/profile_normalize.h"
#include "core-adapter/settings/tun_settings.h"
#include "engine/common/text/unicode.h"
#include "engine/common/value/yaml.h"

namespace zarvo::coreadapter::settings {

namespace {

constexpr std::array<std::string_view, 23> kRefusedKeys = {
    "external-controller", "external-controller-tls", "external-controller-unix", "external-controller-pipe",
    "external-controller-routing-mark", "external-controller-cors", "external-ui", "external-ui-url",
    "external-ui-name", "external-doh-server", "secret", "script", "listeners", "tunnels", "iptables", "tls",
    "routing-mark", "interface-name", "profile", "global-client-fingerprint", "allow-lan", "bind-address", "mode"};

// Keys that reach the configuration through the settings, never merged.
constexpr std::array<std::string_view, 7> kSettingsKeys = {"tun", "port", "log-level", "mixed-port",
                                                           "redir-port", "socks-port", "tproxy-port"};

constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kTunKeys = {{{"stack", "stack"},
                                                                                     {"mtu", "mtu"},
                                                                                     {"auto-route", "autoRoute"},
                                                                                     {"auto-detect-interface", "autoDetectInterface"},
                                                                                     {"strict-route", "strictRoute"},
                                                                                     {"dns-hijack", "dnsHijack"}}};

}  // namespace

void mergeProfileFields(value::Mapping& target, const value::Mapping& source) {
  for (const auto& e : source) {
    if (e.value.IsNull()) {
      if (e.key.IsString()) {
        target.Erase(e.key.AsString());
      } else {
        auto& entries = target.entries();
        std::erase_if(entries, [&](const value::MappingEntry& t) { return t.key == e.key; });
      }
      continue;
    }
    if (e.value.IsMapping()) {
      value::Value* cur = const_cast<value::Value*>(target.Find(e.key));
      if (!cur || !cur->IsMapping()) cur = &target.Set(e.key, value::Value(value::Mapping()));
      mergeProfileFields(cur->AsMapping(), e.value.AsMapping());
      continue;
    }
    target.Set(e.key, e.value);
  }
}

Result<void> applyProfileRuntimeSettings(CoreSettings& s, const value::Mapping& layer) {
  for (auto k : kRefusedKeys)
    if (layer.Contains(k)) return Fail(invalidConfig("字段 " + std::string(k) + " 由 Zarvo 的平台或连接设置管理"));
  const std::pair<std::string_view, int64_t*> ports[] = {{"port", &s.Ports.HTTP},
                                                         {"mixed-port", &s.Ports.Mixed},
                                                         {"socks-port", &s.Ports.Socks},
                                                         {"redir-port", &s.Ports.Redir},
                                                         {"tproxy-port", &s.Ports.TProxy}};
  for (auto [key, slot] : ports) {
    const value::Value* v = layer.Find(key);
    if (!v) continue;
    if (!v->IsInt())
      return Fail(protocol::NewAPIError("INVALID_PORT", std::string(key) + " 需要整数", false));
    *slot = v->kind() == value::Kind::kUint ? -1 : v->AsInt();  // above int64: out of range anyway
    if (key == "mixed-port") s.PortsConfigured = true;
  }
  if (const value::Value* v = layer.Find(std::string_view("log-level"))) {
    if (!v->IsString() || logLevelNumber(v->AsString()) < 0) return Fail(invalidConfig("log-level 的值无效"));
    s.LogLevel = v->AsString();
  }
  if (const value::Value* v = layer.Find(std::string_view("dns"))) {
    if (!v->IsMapping()) return Fail(invalidConfig("dns 必须为 YAML 映射"));
    if (const value::Value* listen = v->AsMapping().Find(std::string_view("listen"))) {
      if (auto r = validateDNSListen(*listen); !r) return r;
      value::Mapping dns = s.DNS ? *s.DNS : value::Mapping();
      dns.Set("listen", *listen);
      s.DNS = std::move(dns);
    }
  }
  if (const value::Value* v = layer.Find(std::string_view("tun"))) {
    if (!v->IsMapping()) return Fail(invalidConfig("tun 必须为 YAML 映射"));
    value::Mapping tun = s.Tun ? *s.Tun : value::Mapping();
    for (const auto& e : v->AsMapping()) {
      std::string key = keyText(e.key);
      auto it = std::find_if(kTunKeys.begin(), kTunKeys.end(), [&](const auto& p) { return p.first == key; });
      if (it == kTunKeys.end()) return Fail(invalidConfig("tun." + key + " 由平台管理"));
      tun.Set(it->second, e.value);
    }
    auto cleaned = cleanTunSettings(tun);
    if (!cleaned) return Fail(cleaned.error());
    s.Tun = std::move(*cleaned);
  }
  return {};
}

Result<CoreSettings> settingsWithProfile(std::string_view text, const CoreSettings& s) {
  CoreSettings copy = s;
  copy.profile.reset();
  if (text::TrimSpace(text).empty()) return copy;
  if (text.size() > kMaxConfigBytes) return Fail(invalidConfig("自定义覆写超过 10MiB"));
  auto docs = value::ParseYAMLAll(text, hostileYAML());
  if (!docs) return Fail(invalidConfig("每层覆写必须是 YAML 映射"));
  profileOverlay overlay;
  overlay.text = std::string(text);
  for (auto& doc : *docs) {
    if (!doc.IsMapping()) return Fail(invalidConfig("每层覆写必须是 YAML 映射"));
    if (overlay.layers.size() >= kMaxOverlayLayers) return Fail(invalidConfig("配置覆写层数超过上限"));
    if (auto r = applyProfileRuntimeSettings(copy, doc.AsMapping()); !r) return Fail(r.error());
    overlay.layers.push_back(std::move(doc.AsMapping()));
  }
  if (overlay.layers.empty()) return copy;
  if (auto r = validatePorts(copy.Ports); !r) return Fail(r.error());
  copy.profile = std::move(overlay);
  return copy;
}

Result<void> applyOverlay(const std::optional<profileOverlay>& overlay, value::Mapping& config) {
  if (!overlay) return {};
  std::vector<std::string> noted;
  for (const auto& layer : overlay->layers) {
    for (const auto& e : layer) {
      std::string key = keyText(e.key);
      if (std::find(kSettingsKeys.begin(), kSettingsKeys.end(), key) != kSettingsKeys.end()) continue;
      mergeProfileFields(config, value::Mapping{{e.key, e.value}});
      if (std::find(noted.begin(), noted.end(), key) == noted.end()) noted.push_back(key);
    }
  }
  for (const auto& key : noted) {
    if (!overrideAllowed(key)) continue;
    value::Mapping one;
    if (const value::Value* v = config.Find(key)) one.Set(key, *v);
    if (auto r = cleanCoreOverrides(one); !r) return Fail(r.error());
  }
  auto was = [&](std::string_view k) { return std::find(noted.begin(), noted.end(), k) != noted.end(); };
  if (was("proxy-providers"))
    if (auto r = normalizeProviderPaths(config, "proxy-providers"); !r) return r;
  if (was("rule-providers"))
    if (auto r = normalizeProviderPaths(config, "rule-providers"); !r) return r;
  return {};
}

}  // namespace zarvo::coreadapter::settings
