// The hand-over record and its JSON form.
#include "core-adapter/runtime/handover.h"

#include "core-adapter/protocol/envelope.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter::runtime {

namespace {

constexpr std::string_view kStrippedOverrides[] = {
    "global-client-fingerprint", "global-ua", "external-controller", "secret", "external-controller-cors"};

void appendBool(std::string& out, std::string_view key, bool v) {
  out += value::QuoteJSON(key) + ":" + (v ? "true" : "false");
}

void appendStringMap(std::string& out, const std::map<std::string, std::string>& m) {
  out += '{';
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ',';
    first = false;
    out += value::QuoteJSON(k) + ":" + value::QuoteJSON(v);
  }
  out += '}';
}

std::string startJSON(const StartOptions& o) {
  std::string out = "{";
  auto str = [&out](std::string_view key, const std::string& v) {
    out += value::QuoteJSON(key) + ":" + value::QuoteJSON(v) + ",";
  };
  str("profileId", o.ProfileID);
  str("customOverride", o.CustomOverride);
  appendBool(out, "includeConfig", o.IncludeConfig);
  out += ',';
  appendBool(out, "renderOnly", o.RenderOnly);
  out += ',';
  str("config", o.Config);
  str("revision", o.Revision);
  str("mode", o.Mode);
  out += "\"tun\":" + std::string(o.Tun ? (*o.Tun ? "true" : "false") : "null") + ",";
  appendBool(out, "confirmReconnect", o.ConfirmReconnect);
  out += ',';
  appendBool(out, "syntheticGlobal", o.SyntheticGlobal);
  out += ',';
  appendBool(out, "switchProfile", o.SwitchProfile);
  out += ',';
  appendBool(out, "hotReloadOnly", o.HotReloadOnly);
  out += ",\"selections\":";
  appendStringMap(out, o.Selections);
  out += ',';
  str("refreshRevision", o.RefreshRevision);
  out +=
      "\"port\":" + (o.Port ? std::to_string(*o.Port) : std::string("null")) + ",\"disabledRuleIndices\":[";
  for (size_t i = 0; i < o.DisabledRuleIndices.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(o.DisabledRuleIndices[i]);
  }
  out += "]}";
  return out;
}

}  // namespace

std::vector<protocol::JSONField> startOptionFields(StartOptions& o) {
  return {
      {"profileId", &o.ProfileID},
      {"customOverride", &o.CustomOverride},
      {"includeConfig", &o.IncludeConfig},
      {"renderOnly", &o.RenderOnly},
      {"config", &o.Config},
      {"revision", &o.Revision},
      {"mode", &o.Mode},
      {"tun", &o.Tun},
      {"confirmReconnect", &o.ConfirmReconnect},
      {"syntheticGlobal", &o.SyntheticGlobal},
      {"switchProfile", &o.SwitchProfile},
      {"hotReloadOnly", &o.HotReloadOnly},
      {"selections", &o.Selections},
      {"refreshRevision", &o.RefreshRevision},
      {"port", &o.Port},
      {"disabledRuleIndices", &o.DisabledRuleIndices},
  };
}

Result<std::string> encodeHandoff(const RuntimeHandoff& h) {
  auto settings_json = settings::encodeSettings(h.AppliedSettings);
  if (!settings_json) return Fail(std::move(settings_json.error()));
  std::string out = "{\"start\":" + startJSON(h.Start) + ",";
  appendBool(out, "allowLan", h.AllowLAN);
  out += ',';
  appendBool(out, "systemProxy", h.SystemProxy);
  out += ",\"selections\":";
  appendStringMap(out, h.Selections);
  return out + ",\"appliedSettings\":" + *settings_json + "}";
}

Result<RuntimeHandoff> decodeHandoff(std::string_view json) {
  RuntimeHandoff h;
  protocol::RawJSON start, applied;
  const protocol::JSONField fields[] = {
      {"start", &start},
      {"allowLan", &h.AllowLAN},
      {"systemProxy", &h.SystemProxy},
      {"selections", &h.Selections},
      {"appliedSettings", &applied},
  };
  if (auto r = protocol::decodePayload(json, "RuntimeHandoff", fields); !r) return Fail(std::move(r.error()));
  if (!start.empty()) {
    if (auto r = protocol::decodePayload(start.bytes, "StartOptions", startOptionFields(h.Start)); !r)
      return Fail(std::move(r.error()));
  }
  if (!applied.empty() && applied.bytes != "null") {
    auto v = value::ParseJSON(applied.bytes);
    if (!v) return Fail(std::move(v.error()));
    if (auto r = settings::decodeSettingsOver(h.AppliedSettings, *v); !r) return Fail(std::move(r.error()));
  }
  return h;
}

void stripHandoffOverrides(RuntimeHandoff& h) {
  if (!h.AppliedSettings.Overrides) return;
  for (std::string_view key : kStrippedOverrides) h.AppliedSettings.Overrides->Erase(key);
}

}  // namespace zarvo::coreadapter::runtime
