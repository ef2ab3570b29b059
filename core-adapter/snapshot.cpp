#include "core-adapter/snapshot.h"

#include <initializer_list>
#include <string_view>

#include "engine/common/value/json.h"

namespace zarvo::coreadapter {

namespace {

void Put(std::string& out, std::string_view key, std::string_view raw) {
  out += out.size() > 1 ? "," : "";
  out += value::QuoteJSON(key);
  out += ':';
  out += raw;
}
void PutString(std::string& out, std::string_view key, std::string_view s) { Put(out, key, value::QuoteJSON(s)); }
void PutInt(std::string& out, std::string_view key, int64_t v) { Put(out, key, std::to_string(v)); }
void PutBool(std::string& out, std::string_view key, bool v) { Put(out, key, v ? "true" : "false"); }

}  // namespace

Result<std::string> SnapshotJSON(const Snapshot& s) {
  std::string o = "{";
  PutString(o, "coreVersion", kCoreVersion);
  PutString(o, "coreCommit", kCoreCommit);
  if (!s.dns_listen.empty()) PutString(o, "dnsListen", s.dns_listen);
  if (s.port_fallback)
    Put(o, "portFallback",
        "{\"requested\":" + std::to_string(s.port_fallback->requested) +
            ",\"actual\":" + std::to_string(s.port_fallback->actual) + "}");
  Put(o, "ports",
      "{\"mixed\":" + std::to_string(s.ports.Mixed) + ",\"http\":" + std::to_string(s.ports.HTTP) +
          ",\"socks\":" + std::to_string(s.ports.Socks) + ",\"redir\":" + std::to_string(s.ports.Redir) +
          ",\"tproxy\":" + std::to_string(s.ports.TProxy) + "}");
  PutString(o, "instanceId", s.instance_id);
  PutString(o, "state", s.state);
  Put(o, "generation", std::to_string(s.generation));
  if (!s.profile_id.empty()) PutString(o, "profileId", s.profile_id);
  if (!s.revision.empty()) PutString(o, "revision", s.revision);
  PutString(o, "mode", s.mode);
  if (!s.started_at.empty()) PutString(o, "startedAt", s.started_at);
  PutBool(o, "systemProxy", s.system_proxy);
  PutBool(o, "tun", s.tun);
  PutBool(o, "allowLan", s.allow_lan);
  PutInt(o, "port", s.port);
  if (!s.local_ip.empty()) PutString(o, "localIp", s.local_ip);
  PutInt(o, "up", s.up);
  PutInt(o, "down", s.down);
  PutInt(o, "uploadTotal", s.upload_total);
  PutInt(o, "downloadTotal", s.download_total);
  PutInt(o, "upPeak", s.up_peak);
  PutInt(o, "downPeak", s.down_peak);
  Put(o, "memory", std::to_string(s.memory));
  PutString(o, "memorySource", "core_process_rss");
  PutString(o, "sampledAt", s.sampled_at);
  Put(o, "groups", s.groups_json);
  Put(o, "nodes", s.nodes_json);
  Put(o, "connections", s.connections_json);
  const RecordCounts& c = s.record_counts;
  Put(o, "recordCounts",
      "{\"connections\":" + std::to_string(c.connections) + ",\"tcp\":" + std::to_string(c.tcp) +
          ",\"udp\":" + std::to_string(c.udp) + ",\"requests\":" + std::to_string(c.requests) +
          ",\"dns\":" + std::to_string(c.dns) + "}");
  std::string caps = "{";
  for (const auto& [k, v] : s.capabilities) {  // std::map: sorted, as Go writes maps
    if (caps.size() > 1) caps += ',';
    caps += value::QuoteJSON(k) + ":" + (v ? "true" : "false");
  }
  caps += '}';
  Put(o, "capabilities", caps);
  if (!s.last_error.empty()) PutString(o, "lastError", s.last_error);
  o += '}';
  return o;
}

std::map<std::string, bool> CapabilityTable(bool (*implemented)(std::string_view), bool tun_ready,
                                            bool validator_installed) {
  auto all = [&](std::initializer_list<std::string_view> methods) {
    for (std::string_view m : methods)
      if (!implemented(m)) return false;
    return true;
  };
  return {
      {"proxy", all({"core.start"})},
      {"lan", all({"core.lan"})},
      {"logs", all({"logs.get"})},
      {"connections", all({"core.connectionPage"})},
      {"delay", all({"core.delay"})},
      {"tun", tun_ready && all({"core.tun"})},
      {"systemProxy", all({"core.systemProxy"})},
      {"fullValidationIsolated", validator_installed},
      {"resources", all({"resources.list", "resources.update"})},
      {"startValidatesProfile", all({"core.start"})},
      {"profileHotReload", all({"core.start"})},
      {"atomicRouteMode", all({"core.mode"})},
      {"selectorSelectionsOnStart", all({"core.start", "core.select"})},
      {"dnsQuery", all({"dns.query"})},
      {"dnsRecords", all({"dns.records", "dns.clear"})},
      {"requestHistory", all({"records.get"})},
      {"connectionManagement", all({"core.closeConnection"})},
      {"routingRuleControl", all({"core.rules.get", "core.rules.set"})},
      {"settings", all({"settings.get", "settings.set", "settings.sync"})},
      {"tunSettings", all({"settings.set", "core.tunRoutes"})},
      {"nodeDiagnosis", all({"core.nodeDiagnosis", "core.diagnosisProgress"})},
      {"previewDelay", all({"core.previewDelay"})},
      {"previewDelaySettingsReuse", all({"core.previewDelay"})},
      {"egress", all({"core.egress"})},
      {"logsClear", all({"logs.clear"})},
      {"portMixed", all({"core.start"})},
      {"portHttp", all({"core.start"})},
      {"portSocks", all({"core.start"})},
      {"portRedir", false},
      {"portTproxy", false},
      {"startup", all({"startup.get", "startup.set"})},
  };
}

}  // namespace zarvo::coreadapter
