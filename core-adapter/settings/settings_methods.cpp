/*
 * Handles the requests that read, patch or fully replace the settings, working on a SettingsState
 * that holds the stored record and what is currently running. Both ways of changing settings build
 * a new record, check it, save it to disk and only then replace the one in memory. A patch is also
 * tried against the running source configuration, and may go through the full validator. Replies
 * report whether a reconnect is needed, which is found by rendering the stored settings and
 * comparing the hash with that of the running configuration.
 */
#include "core-adapter/settings/settings_methods.h"

#include <algorithm>
#include <array>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/settings/dns_settings.h"
#include "core-adapter/settings/internal.h"
#include "core-adapter/settings/overlay.h"
#include "core-adapter/settings/overrides.h"
#include "core-adapter/settings/tun_settings.h"
#include "engine/common/text/unicode.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter::settings {

namespace {

Error invalidSettings(std::string message) {
  return protocol::NewAPIError("INVALID_SETTINGS", std::move(message), false);
}
Error invalidPort(std::string message) {
  return protocol::NewAPIError("INVALID_PORT", std::move(message), false);
}

constexpr std::array<std::string_view, 5> kPortKeys = {"mixed", "http", "socks", "redir", "tproxy"};
// tun is the one key that may be absent, hence the sizes 13 and 12 accepted by
// decodeCompleteSettings.
constexpr std::array<std::string_view, 13> kSyncKeys = {
    "ports",        "portsConfigured", "subscriptionUserAgent", "testUrl",         "testTimeout",
    "logLevel",     "ipv6",            "tcpConcurrent",         "unifiedDelay",    "findProcessMode",
    "dns",          "overrides",       "tun"};
constexpr std::array<std::string_view, 7> kNullableSyncKeys = {"dns",          "tun",           "ipv6",
                                                               "overrides",    "unifiedDelay",  "tcpConcurrent",
                                                               "findProcessMode"};
// The decoder ignores null for plain fields, so a null here would quietly yield the initial value
// of a fresh record: testTimeout would become 5000. setSettings refuses it instead.
constexpr std::array<std::string_view, 5> kRequiredValues = {"testUrl", "testTimeout", "logLevel", "ports",
                                                             "subscriptionUserAgent"};
constexpr std::string_view kDefaultProfile = "rules: ['MATCH,DIRECT']\n";

template <size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view k) {
  return std::find(set.begin(), set.end(), k) != set.end();
}

// The payload as a JSON value; an empty payload counts as {}.
Result<value::Value> parsePayload(std::string_view payload) {
  if (payload.find_first_not_of(" \t\r\n") == std::string_view::npos) return value::Value(value::Mapping());
  return value::ParseJSON(payload);
}

// Takes the overlay from the applied settings, so new settings are rendered with the same override
// text as the running ones.
std::string overlayText(const SettingsState& st) {
  if (st.appliedSettings && st.appliedSettings->profile) return st.appliedSettings->profile->text;
  return {};
}

// Until ports have been configured, the port in use counts and not the stored one: with
// currentPort 7895 and a stored mixed of 7890, the result is 7895.
int64_t mixedPortFor(const CoreSettings& merged, const SettingsState& st) {
  return merged.PortsConfigured ? merged.Ports.Mixed : st.currentPort;
}

// Call it after the state has been updated, because the reconnect flag is worked out from the
// stored settings and hash as they are now.
value::Mapping reply(const SettingsState& st, std::string_view level, bool withInstance) {
  bool reconnect = settingsReconnect(st);
  value::Mapping m;
  m.Set("settings", value::Value(settingsView(*st.settings, reconnect)));
  m.Set("requiresReconnect", value::Value(reconnect));
  m.Set("validationLevel", value::Value(level));
  if (withInstance) m.Set("instanceId", value::Value(st.instanceId));
  return m;
}

}  // namespace

// When nothing runs there is nothing to reconnect. If the stored settings cannot be merged or
// rendered, or no running hash is known, the answer is true, since a match cannot be shown.
bool settingsReconnect(const SettingsState& st) {
  if (!st.running || !st.settings) return false;
  auto merged = settingsWithProfile(overlayText(st), *st.settings);
  if (!merged) return true;
  auto r = normalizeSettings(st.sourceConfig, st.mode, st.allowLAN, mixedPortFor(*merged, st), *merged);
  if (!r) return true;
  return !st.configHash || r->hash != *st.configHash;
}

value::Mapping settingsGet(const SettingsState& st) { return settingsView(*st.settings, settingsReconnect(st)); }

Result<value::Mapping> setSettings(SettingsState& st, std::string_view payload) {
  auto body = parsePayload(payload);
  if (!body) return Fail(invalidSettings("缺少 patch 对象"));
  const value::Value* patch = nullptr;
  if (body->IsMapping())
    for (const auto& e : body->AsMapping())
      if (e.key.IsString() && e.key.AsString().size() == 5 &&
          std::equal(e.key.AsString().begin(), e.key.AsString().end(), "patch",
                     [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
        patch = &e.value;  // keys matched without regard to case; the last one wins
  if (!patch || !patch->IsMapping()) return Fail(invalidSettings("缺少 patch 对象"));

  // The patch is laid over the JSON object of the whole stored record and the result is decoded
  // into a new one. Untouched fields carry over, and a failure leaves the stored record as it was.
  value::Mapping current = settingsJSONObject(*st.settings);
  bool patchedPorts = false, needsFull = false;
  for (const auto& e : patch->AsMapping()) {
    std::string key = keyText(e.key);
    value::Value* slot = current.Find(key);
    // The lookup is exact in case. The underscore test is needed because _portsConfigured is in
    // the object whenever the flag is true, and a patch must not set it.
    if (!slot || key.starts_with("_")) return Fail(invalidSettings("不支持的设置项：" + text::Excerpt(key)));
    if (e.value.IsNull() && oneOf(kRequiredValues, key)) return Fail(invalidSettings(text::Excerpt(key) + " 不能为空"));
    if (key == "ports") {
      if (!e.value.IsMapping()) return Fail(invalidPort("ports 必须为端口对象"));
      for (const auto& p : e.value.AsMapping()) {
        std::string name = keyText(p.key);
        if (!oneOf(kPortKeys, name) || p.value.IsNull()) return Fail(invalidPort("不支持或为空的端口字段：" + name));
        // Ports are merged one by one: {"ports":{"socks":7891}} keeps the stored mixed port. Other
        // settings are replaced whole, so a patched dns mapping drops keys it does not repeat.
        slot->AsMapping().Set(name, p.value);
      }
      // Set even for an empty ports object; naming ports at all marks them as configured.
      patchedPorts = true;
      continue;
    }
    if (key == "dns" || key == "overrides") needsFull = true;
    *slot = e.value;
  }

  CoreSettings next;
  if (auto r = decodeSettingsOver(next, value::Value(std::move(current))); !r)
    return Fail(invalidSettings("设置项类型错误：" + r.error().Text()));
  if (patchedPorts) next.PortsConfigured = true;
  auto cleaned = cleanSettingsCandidate(std::move(next));
  if (!cleaned) return Fail(cleaned.error());
  next = std::move(*cleaned);

  auto merged = settingsWithProfile(overlayText(st), next);
  if (!merged) return Fail(merged.error());
  // A trial rendering: the text is dropped, but an error stops the patch before anything is saved.
  if (!st.sourceConfig.empty()) {
    auto r = normalizeSettings(st.sourceConfig, st.mode, st.allowLAN, mixedPortFor(*merged, st), *merged);
    if (!r) return Fail(r.error());
  }
  std::string_view level = "structure";
  if (needsFull && st.validator) {
    // Without a source configuration the validator still needs a complete text, so a minimal
    // profile stands in.
    std::string_view profile = st.sourceConfig.empty() ? kDefaultProfile : std::string_view(st.sourceConfig);
    auto r = normalizeSettings(profile, st.mode, st.allowLAN, mixedPortFor(*merged, st), *merged);
    if (!r) return Fail(r.error());
    if (auto v = st.validator(r->text); !v) return Fail(v.error());
    level = "full";
  }

  if (next != *st.settings) {
    // Saving comes before the assignment below, so a failed write leaves memory and running state
    // unchanged. A patch that changes nothing skips the write.
    if (auto r = saveSettings(st.dataDir, next); !r) return Fail(r.error());
    *st.settings = std::move(next);
    // Reads the level from merged, because next has just been moved from.
    if (st.logMinimum) st.logMinimum->exchange(logLevelNumber(merged->LogLevel));
    if (st.running && st.appliedSettings) {
      // The engine keeps the level of its last apply; the running text and
      // hash follow the new level so that the level alone never asks for a
      // reconnect.
      st.appliedSettings->LogLevel = merged->LogLevel;
      // Uses currentPort and not mixedPortFor, because this text describes what is running. With
      // 7890 in use and a patch to 7891, the hash stays based on 7890, so the port change can
      // still call for a reconnect.
      auto r = normalizeSettings(st.sourceConfig, st.mode, st.allowLAN, st.currentPort, *st.appliedSettings);
      if (r) {
        if (st.activeConfig) *st.activeConfig = std::move(r->text);
        if (st.configHash) *st.configHash = std::move(r->hash);
      }
    }
  }
  return reply(st, level, false);
}

Result<CoreSettings> decodeCompleteSettings(std::string_view payload) {
  auto body = parsePayload(payload);
  if (!body || !body->IsMapping() || body->AsMapping().size() != 1 || !body->AsMapping().Contains("settings"))
    return Fail(invalidSettings("完整同步只接受 settings 对象"));
  const value::Value& obj = *body->AsMapping().Find(std::string_view("settings"));
  if (!obj.IsMapping()) return Fail(invalidSettings("settings 必须为完整的应用偏好对象"));
  const value::Mapping& m = obj.AsMapping();
  // The size alone proves little, so the loops below check names both ways. Twelve entries with
  // tun but no dns fail the first loop; thirteen without tun but with a foreign key fail the
  // second.
  if (m.size() != 13 && m.size() != 12) return Fail(invalidSettings("完整应用偏好字段缺失或包含额外状态"));
  for (auto k : kSyncKeys)
    if (k != "tun" && !m.Contains(k)) return Fail(invalidSettings("完整应用偏好缺少字段：" + std::string(k)));
  for (const auto& e : m) {
    std::string key = keyText(e.key);
    if (!oneOf(kSyncKeys, key)) return Fail(invalidSettings("完整同步不接受字段：" + text::Excerpt(key)));
    if (e.value.IsNull() && !oneOf(kNullableSyncKeys, key)) return Fail(invalidSettings(text::Excerpt(key) + " 不能为空"));
  }
  // Find cannot come back empty, as the first loop has shown that ports is present.
  const value::Value& ports = *m.Find(std::string_view("ports"));
  if (!ports.IsMapping() || ports.AsMapping().size() != 5) return Fail(invalidSettings("完整同步必须包含全部五项端口"));
  for (const auto& p : ports.AsMapping()) {
    std::string name = keyText(p.key);
    if (!oneOf(kPortKeys, name) || p.value.IsNull())
      return Fail(invalidSettings("端口字段缺失、为空或不受支持：" + text::Excerpt(name)));
  }
  value::Mapping renamed;
  // The decoder knows the flag only with the underscore. Under its outer name it would be ignored
  // as unknown and the flag would stay false.
  for (const auto& e : m) renamed.Set(keyText(e.key) == "portsConfigured" ? value::Value("_portsConfigured") : e.key, e.value);
  CoreSettings next;
  next.Tun.reset();
  if (auto r = decodeSettingsOver(next, value::Value(std::move(renamed))); !r)
    return Fail(invalidSettings("完整应用偏好类型无效：" + r.error().Text()));
  return cleanSettingsCandidate(std::move(next));
}

Result<value::Mapping> syncSettings(SettingsState& st, std::string_view payload) {
  auto next = decodeCompleteSettings(payload);
  if (!next) return Fail(next.error());
  auto body = parsePayload(payload);
  // An absent tun and a null tun both decode to unset, so the payload is parsed again to tell them
  // apart: absent keeps the stored value, null clears it. The lookups rely on
  // decodeCompleteSettings having accepted this same payload.
  bool hasTun = body->AsMapping().Find(std::string_view("settings"))->AsMapping().Contains("tun");
  if (!hasTun) next->Tun = st.settings->Tun;
  if (*next != *st.settings) {
    // A trial encoding, so a record that cannot be written as JSON is reported as INVALID_SETTINGS
    // and not as the STORAGE_ERROR saveSettings would give.
    if (!encodeSettings(*next)) return Fail(invalidSettings("无法编码完整应用偏好"));
    if (auto r = saveSettings(st.dataDir, *next); !r) return Fail(r.error());
    *st.settings = std::move(*next);
  }
  // The level is "structure" because this path neither renders the configuration nor runs the
  // validator.
  return reply(st, "structure", true);
}

}  // namespace zarvo::coreadapter::settings
