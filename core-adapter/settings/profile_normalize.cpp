#include "core-adapter/settings/profile_normalize.h"

#include <openssl/sha.h>

#include <array>
#include <optional>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/settings/internal.h"
#include "core-adapter/settings/settings_values.h"
#include "engine/common/value/yaml.h"
#include "engine/common/text/unicode.h"

namespace zarvo::coreadapter::settings {

namespace {

constexpr std::array<std::string_view, 21> kOwnedKeys = {
    "global-client-fingerprint", "external-controller", "external-controller-tls", "external-controller-unix",
    "external-controller-pipe", "external-controller-routing-mark", "external-controller-cors", "external-ui",
    "external-ui-url", "external-ui-name", "external-doh-server", "secret", "script", "listeners", "tunnels",
    "interface-name", "routing-mark", "iptables", "tls", "authentication", "sniffer"};

// Go's text for a first document that is not a mapping.
std::string notMappingText(const value::Value& v) {
  std::string what = std::string(v.TypeTag());
  if (v.IsScalar()) what += " `" + text::Excerpt(value::ToText(v)) + "`";
  return "yaml: unmarshal errors:\n  line " + std::to_string(v.mark().line) + ": cannot unmarshal " + what +
         " into map[string]interface {}";
}

bool validRuleScope(const value::Value& v) {
  if (!v.IsString()) return false;
  const std::string& s = v.AsString();
  if (s.size() > 128) return false;
  for (unsigned char c : s)
    if (!std::isalnum(c) && c != '-' && c != '_' && c != '.') return false;
  return true;
}

}  // namespace

std::string writeConfigYAML(value::Value v) {
  sortMappingKeys(v);
  integralFloatsToInts(v);
  value::YAMLWriteOptions opts;
  opts.indent = 2;
  return value::ToYAML(v, opts);
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof(digest));
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

Result<void> normalizeProviderPaths(value::Mapping& doc, std::string_view section) {
  value::Value* sec = doc.Find(section);
  if (!sec || sec->IsNull()) return {};
  if (!sec->IsMapping()) return Fail(invalidConfig(std::string(section) + " 必须为 YAML 映射"));
  for (auto& e : sec->AsMapping()) {
    if (!e.value.IsMapping()) return Fail(invalidConfig("provider 必须为对象"));
    value::Mapping& v = e.value.AsMapping();
    const value::Value* type = v.Find(std::string_view("type"));
    if (type && type->IsString() && type->AsString() == "file")
      return Fail(
          protocol::NewAPIError("UNSUPPORTED_PROVIDER", "首版不允许订阅读取本地 file provider", false));
    v.Erase("path");
    if (const value::Value* scope = v.Find(std::string_view("x-zarvo-rule-scope")); scope && !validRuleScope(*scope))
      return Fail(invalidConfig("规则集缓存的订阅标识无效"));
    bool managed = false;
    if (section == "rule-providers") {
      const value::Value* m = v.Find(std::string_view("x-zarvo-managed"));
      managed = m && m->IsBool() && m->AsBool();
      if (managed) v.Erase("x-zarvo-managed");
    }
    std::string hashed(section);
    hashed.append("/").append(keyText(e.key)).append("/").append(writeConfigYAML(value::Value(v)));
    if (managed) v.Set("x-zarvo-managed", value::Value(true));
    std::string hex = sha256Hex(hashed).substr(0, 24);
    v.Set("path", value::Value("providers/" + hex + ".cache"));
  }
  return {};
}

Result<value::Mapping> normalizeProfile(std::string_view profile, std::string_view mode, bool allowLAN,
                                        int64_t mixedPort) {
  if (profile.empty() || profile.size() > kMaxConfigBytes) return Fail(invalidConfig("配置为空或超过 10MiB 上限"));
  // The whole stream is read once; only when it fails is the first
  // document read alone, to tell its own error from a bad second one.
  auto all = value::ParseYAMLAll(profile, hostileYAML());
  if (all && all->empty()) return Fail(invalidConfig("YAML 格式错误：EOF"));
  std::optional<value::Value> first;
  if (all) {
    first = std::move(all->front());
  } else {
    auto one = value::ParseYAML(profile, hostileYAML());
    if (!one) return Fail(invalidConfig("YAML 格式错误：" + one.error().Text()));
    first = std::move(*one);
  }
  if (!first->IsNull() && !first->IsMapping()) return Fail(invalidConfig("YAML 格式错误：" + notMappingText(*first)));
  if (!all || all->size() > 1) return Fail(invalidConfig("只允许一个 YAML 文档"));
  if (first->IsNull()) return Fail(invalidConfig("配置必须为 YAML 对象"));
  if (!mode.empty() && mode != "rule" && mode != "global" && mode != "direct")
    return Fail(protocol::NewAPIError("INVALID_MODE", "模式仅支持 rule、global、direct", false));

  value::Mapping doc = std::move(first->AsMapping());
  for (auto k : kOwnedKeys) doc.Erase(k);
  doc.Set("port", value::Value(0));
  doc.Set("socks-port", value::Value(0));
  doc.Set("redir-port", value::Value(0));
  doc.Set("tproxy-port", value::Value(0));
  doc.Set("mixed-port", value::Value(mixedPort));
  doc.Set("allow-lan", value::Value(allowLAN));
  doc.Set("bind-address", value::Value(allowLAN ? "*" : "127.0.0.1"));
  doc.Set("tun", value::Value(value::Mapping{{"enable", false}}));
  doc.Set("ntp", value::Value(value::Mapping{{"enable", false}, {"write-to-system", false}}));
  doc.Set("profile", value::Value(value::Mapping{{"store-selected", false}, {"store-fake-ip", false}}));
  doc.Set("geo-auto-update", value::Value(false));
  doc.Set("log-level", value::Value("warning"));
  if (!mode.empty()) doc.Set("mode", value::Value(mode));
  if (!doc.Contains("mode")) doc.Set("mode", value::Value("rule"));

  value::Value* dns = doc.Find(std::string_view("dns"));
  if (!dns || !dns->IsMapping()) dns = &doc.Set("dns", value::Value(value::Mapping()));
  value::Mapping& d = dns->AsMapping();
  d.Set("enable", value::Value(true));
  d.Set("listen", value::Value(""));
  if (!d.Contains("nameserver")) d.Set("nameserver", value::Value(value::Sequence{value::Value("system")}));

  if (auto r = normalizeProviderPaths(doc, "proxy-providers"); !r) return Fail(r.error());
  if (auto r = normalizeProviderPaths(doc, "rule-providers"); !r) return Fail(r.error());
  return doc;
}

Result<std::string> normalizeConfigForPort(std::string_view profile, std::string_view mode, bool allowLAN,
                                           int64_t mixedPort) {
  auto doc = normalizeProfile(profile, mode, allowLAN, mixedPort);
  if (!doc) return Fail(doc.error());
  return writeConfigYAML(value::Value(std::move(*doc)));
}

}  // namespace zarvo::coreadapter::settings
