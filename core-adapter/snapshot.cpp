/*
 * Writes the core's state as JSON text, assembled by string appending rather than through a value
 * tree. SnapshotJSON renders one Snapshot, into which the groups, nodes and connections arrive
 * already encoded. connectionRecordsJSON walks the global statistic manager and renders each
 * tracked connection with connectionRecordJSON, giving an array sorted by start time.
 * CapabilityTable builds a map of feature flags from the methods that a callback reports as
 * implemented. The Put helpers expect a string that begins with an opening brace, and the caller
 * adds the closing one.
 */
#include "core-adapter/snapshot.h"

#include <initializer_list>
#include <string_view>

#include <algorithm>
#include <vector>

#include "engine/common/netip/netip.h"
#include "engine/common/text/unicode.h"
#include "engine/common/text/time.h"
#include "engine/common/value/json.h"
#include "engine/constant/metadata.h"
#include "engine/tunnel/statistic/statistic.h"

namespace zarvo::coreadapter {

namespace {

// Appends one member. The key is quoted here, but raw goes in as it stands, so it must already be
// valid JSON.
void Put(std::string& out, std::string_view key, std::string_view raw) {
  // A length above 1 means something follows the opening brace, so a comma is due; out must
  // therefore start as exactly "{".
  out += out.size() > 1 ? "," : "";
  out += value::QuoteJSON(key);
  out += ':';
  out += raw;
}
void PutString(std::string& out, std::string_view key, std::string_view s) { Put(out, key, value::QuoteJSON(s)); }
void PutInt(std::string& out, std::string_view key, int64_t v) { Put(out, key, std::to_string(v)); }
void PutBool(std::string& out, std::string_view key, bool v) { Put(out, key, v ? "true" : "false"); }

}  // namespace

// Members are written in a fixed order. Optional texts are left out when empty, while numbers and
// flags are written even when zero or false.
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
  // Formatted from its own type instead of passing through PutInt, which would convert it to
  // int64_t.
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
  // This and the next two are inserted verbatim, so each must hold a complete JSON value; an empty
  // string would leave the key without a value and break the document.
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
  // Stops at the first method that is not implemented.
  auto all = [&](std::initializer_list<std::string_view> methods) {
    for (std::string_view m : methods)
      if (!implemented(m)) return false;
    return true;
  };
  // The callback receives each text exactly as written, including those with a space that name
  // part of a method's behaviour. Several keys depend on core.start alone and so change together.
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
      {"profileHotReload", all({"core.start in-place reload"})},  // not built yet
      {"atomicRouteMode", all({"core.mode"})},
      {"selectorSelectionsOnStart", all({"core.start", "core.select"})},
      {"dnsQuery", all({"dns.query"})},
      {"dnsRecords", all({"dns.records", "dns.clear"})},
      {"requestHistory", all({"records.get requests"})},  // one kind of records.get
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

namespace {

// "ip:port", an IPv6 address in brackets.
std::string JoinHostPort(std::string_view host, uint16_t port) {
  return netip::JoinHostPort(host, std::to_string(port));
}

// The last element of a slash path (path.Base).
std::string BaseName(std::string p) {
  // Backslashes are converted first so that Windows paths split as well: C:\Apps\x.exe gives
  // x.exe.
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // A path made only of slashes has been trimmed to a single one, which is its own base name.
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

// Renders one connection. Metadata is dereferenced unchecked, so the caller must rule out null, as
// connectionRecordsJSON does.
std::string connectionRecordJSON(const statistic::TrackerInfo& info) {
  const constant::Metadata& m = *info.Metadata;
  std::string process = m.Process;
  // Comes before the path fallback, so an INNER connection without a process name gets this fixed
  // one even if it has a path.
  if (process.empty() && m.Type == constant::Type::INNER) process = "harlun";
  if (process.empty() && !m.ProcessPath.empty()) process = BaseName(m.ProcessPath);

  std::string source;
  // Without both a port and a valid address the source stays empty, though the member is still
  // written.
  if (m.SrcPort != 0 && m.SrcIP.IsValid()) source = JoinHostPort(m.SrcIP.ToString(), m.SrcPort);
  std::string destination;
  if (!m.Host.empty() || m.DstIP.IsValid()) destination = m.RemoteAddress();

  std::string host = m.Host;
  netip::Addr address = m.DstIP;
  if (auto parsed = netip::ParseAddr(host)) {
    host.clear();
    if (!address.IsValid()) address = *parsed;
  }
  // The sniffed name is used only when no real host name is left, and only if it is not itself an
  // IP address.
  if (host.empty() && !m.SniffHost.empty() && !netip::ParseAddr(m.SniffHost)) host = m.SniffHost;
  const auto& chain = info.Chain;
  // For a TCP connection whose whole chain is DIRECT, with a single empty provider entry,
  // RemoteDst replaces the address if it parses as an IP; otherwise the earlier choice stands.
  if (m.NetWork == constant::NetWork::TCP && chain.size() == 1 && chain[0] == "DIRECT" &&
      info.ProviderChain.size() == 1 && info.ProviderChain[0].empty()) {
    if (auto reached = netip::ParseAddr(m.RemoteDst)) address = *reached;
  }
  std::string destination_address;
  if (address.IsValid()) {
    destination_address = JoinHostPort(address.Unmap().ToString(), m.DstPort);
  } else if (!host.empty() && destination.empty()) {
    // Reached when no address is known and destination is still empty, for instance when sniffing
    // supplied the only name.
    destination = JoinHostPort(host, m.DstPort);
  }

  std::string rule = info.Rule + " " + info.RulePayload;
  // Removes the joining space when the rule or its payload is empty.
  rule = std::string(text::TrimSpace(rule));
  std::string chain_text;
  if (chain.size() == 1) chain_text = chain[0];
  // Shows the last element with the first in brackets and skips those between: a chain of node,
  // inner, outer reads outer[node]. The first element is also written separately as outbound.
  if (chain.size() > 1) chain_text = chain.back() + "[" + chain.front() + "]";

  std::string o = "{";
  PutString(o, "id", info.UUID.String());
  PutString(o, "source", source);
  if (!process.empty()) PutString(o, "process", process);
  PutString(o, "destination", destination);
  if (!host.empty()) PutString(o, "destinationHost", host);
  if (!destination_address.empty()) PutString(o, "destinationAddress", destination_address);
  PutString(o, "network", constant::String(m.NetWork));
  std::string_view inbound = constant::String(m.Type);
  if (!inbound.empty()) PutString(o, "inbound", inbound);
  PutString(o, "rule", rule);
  PutString(o, "chain", chain_text);
  if (!chain.empty() && !chain.front().empty()) PutString(o, "outbound", chain.front());
  // The two counters are loaded one after the other, so they need not belong to the same instant.
  PutInt(o, "upload", info.UploadTotal.load());
  PutInt(o, "download", info.DownloadTotal.load());
  PutString(o, "startedAt", text::FormatRFC3339Nano(text::Time::FromSys(info.Start).UTC()));
  return o + "}";
}

std::string connectionRecordsJSON() {
  struct Item {
    // Sort key, formatted in UTC just like the record's startedAt.
    std::string started;
    std::string json;
  };
  std::vector<Item> items;
  statistic::DefaultManager().Range([&](const statistic::TrackerPtr& t) {
    auto info = t ? t->Info() : nullptr;
    // Entries without info or metadata are skipped, and returning true carries on with the walk.
    if (!info || !info->Metadata) return true;
    items.push_back({text::FormatRFC3339Nano(text::Time::FromSys(info->Start).UTC()), connectionRecordJSON(*info)});
    // Ends the walk once 500 records are collected. The sort comes afterwards, so it orders only
    // the records visited up to then.
    return items.size() < 500;
  });
  // Newest first by the start time's text, as the records carry it.
  std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.started > b.started; });
  std::string out = "[";
  // The separator goes before each record but the first; with no records the result is an empty
  // array.
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i].json;
  return out + "]";
}

}  // namespace zarvo::coreadapter
