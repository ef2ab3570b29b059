/*
 * Builds the JSON texts for the core's state and for single flows, and the table of features this
 * build offers. A flow passes through two steps: connectionRecord turns the engine's tracker data
 * into display strings, and AppendConnectionRecordJSON writes those strings as an object. Both the
 * page reply and the live-connection array append such objects to one growing string. SnapshotJSON
 * instead assembles its object with the Put helpers and inserts the groups, nodes and connections
 * it is given as finished JSON.
 */
#include "core-adapter/snapshot/snapshot.h"

#include <charconv>
#include <chrono>
#include <initializer_list>
#include <string_view>

#include <algorithm>
#include <vector>

#include "core-adapter/logs/core_log.h"
#include "core-adapter/snapshot/snapshot_running.h"
#include "engine/common/netip/netip.h"
#include "engine/common/text/time.h"
#include "engine/common/text/unicode.h"
#include "engine/common/value/json.h"
#include "engine/constant/metadata.h"
#include "engine/tunnel/statistic/statistic.h"

namespace zarvo::coreadapter::snapshot {

void detail::AppendQuoted(std::string& out, std::string_view s) {
  // Plain printable ASCII needs no escapes; anything else takes the full
  // escaper (HTML characters, controls, UTF-8 checks).
  bool plain = std::all_of(s.begin(), s.end(), [](char c) {
    // Bytes of 0x80 and above fail this test whether char is signed (they are negative) or
    // unsigned (they exceed 0x7f), so UTF-8 text goes to the full escaper.
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
  if (!plain) {
    out += value::QuoteJSON(s);
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

void detail::AppendTimeUTC(std::string& out, int64_t unix_seconds, int32_t nanos) {
  using namespace std::chrono;
  // Within the clock's range (years 1678 to 2261) the log's quick writer;
  // beyond it (the zero time, say) the general one.
  constexpr int64_t kClockSeconds = 9'000'000'000;
  // An int64_t count of nanoseconds ends near 9.22e18, and 9e9 seconds make 9e18, so the sum below
  // cannot overflow inside these bounds. Year 1 lies at about -6.2e10 seconds and takes the other
  // branch.
  if (unix_seconds > -kClockSeconds && unix_seconds < kClockSeconds) {
    out += logs::FormatLogTime(system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(unix_seconds) + nanoseconds(nanos))));
  } else {
    out += text::FormatRFC3339Nano(text::Time::Unix(unix_seconds, nanos).UTC());
  }
}

// Writes the comma, name and colon only; the caller must append exactly one JSON value before the
// next Key or End.
void detail::ObjectWriter::Key(std::string_view key) {
  if (!first_) out_ += ',';
  first_ = false;
  AppendQuoted(out_, key);
  out_ += ':';
}

void detail::ObjectWriter::Int(std::string_view key, int64_t v) {
  Key(key);
  // The longest int64_t, -9223372036854775808, has 20 characters, so the conversion cannot run out
  // of room and ec needs no check.
  char b[24];
  auto [end, ec] = std::to_chars(b, b + sizeof b, v);
  out_.append(b, end);
}

namespace {

using detail::AppendQuoted;

// One member appended to the JSON object being written ("{" so far, or more).
void Put(std::string& out, std::string_view key, std::string_view raw) {
  // A length of 1 means that only the opening brace is there, so no comma is due. This works only
  // when the object starts at the front of out; ObjectWriter keeps a flag instead and can append
  // to text already there.
  if (out.size() > 1) out += ',';
  AppendQuoted(out, key);
  out += ':';
  out += raw;
}
void PutString(std::string& out, std::string_view key, std::string_view s) {
  if (out.size() > 1) out += ',';
  AppendQuoted(out, key);
  out += ':';
  AppendQuoted(out, s);
}
void PutInt(std::string& out, std::string_view key, int64_t v) { Put(out, key, std::to_string(v)); }
void PutBool(std::string& out, std::string_view key, bool v) { Put(out, key, v ? "true" : "false"); }

}  // namespace

// Optional texts are left out when empty, so a reader must treat a missing member such as
// profileId as not set. No path here returns an error.
Result<std::string> SnapshotJSON(const Snapshot& s) {
  std::string o;
  o.reserve(s.groups_json.size() + s.nodes_json.size() + s.connections_json.size() + 2048);
  o += '{';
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
  PutString(o, "state", runtime::CoreStateText(s.state));
  // generation is unsigned 64-bit and bypasses PutInt, whose int64_t parameter would show values
  // above 9223372036854775807 as negative. The same goes for memory below.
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
  // These three go in unescaped, so each must be one complete JSON value; an empty string would
  // leave the key without a value and break the whole object.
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
  // True only if each listed method is implemented: with resources.list served but
  // resources.update not, "resources" is false. The implemented pointer is called without a check,
  // so it must not be null.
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

namespace {

// "ip:port", an IPv6 address in brackets.
std::string JoinHostPort(std::string_view host, uint16_t port) {
  return netip::JoinHostPort(host, std::to_string(port));
}

// The last element of a slash path (path.Base).
std::string BaseName(std::string p) {
  // Backslashes count as separators too, so "C:\Apps\curl.exe" gives "curl.exe". Trailing slashes
  // are dropped first, so "/opt/tool/" gives "tool" rather than an empty name.
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  // A path made only of slashes has shrunk to "/" by now and is returned as it is, since cutting
  // after its slash would leave nothing.
  if (p == "/") return p;
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

}  // namespace

ConnectionRecord connectionRecord(const statistic::TrackerInfo& info) {
  const constant::Metadata& m = *info.Metadata;
  ConnectionRecord r;
  r.process = m.Process;
  // The metadata's own process name wins; this fixed name for INNER flows comes next, and the last
  // part of the process path is the final resort.
  if (r.process.empty() && m.Type == constant::Type::INNER) r.process = "harlun";
  if (r.process.empty() && !m.ProcessPath.empty()) r.process = BaseName(m.ProcessPath);

  // Without both a port and a valid address the source stays empty, and the JSON then carries an
  // empty string.
  if (m.SrcPort != 0 && m.SrcIP.IsValid()) r.source = JoinHostPort(m.SrcIP.ToString(), m.SrcPort);
  if (!m.Host.empty() || m.DstIP.IsValid()) r.destination = m.RemoteAddress();

  std::string host = m.Host;
  netip::Addr address = m.DstIP;
  if (auto parsed = netip::ParseAddr(host)) {
    host.clear();
    if (!address.IsValid()) address = *parsed;
  }
  // The sniffed name only fills a gap: it never replaces a host name already known, and an IP
  // literal is ignored here as well.
  if (host.empty() && !m.SniffHost.empty() && !netip::ParseAddr(m.SniffHost)) host = m.SniffHost;
  const auto& chain = info.Chain;
  // For a TCP flow whose whole chain is DIRECT, with one empty provider entry, the address in
  // RemoteDst replaces the one found so far. If RemoteDst does not parse as an address, the
  // earlier one stays.
  if (m.NetWork == constant::NetWork::TCP && chain.size() == 1 && chain[0] == "DIRECT" &&
      info.ProviderChain.size() == 1 && info.ProviderChain[0].empty()) {
    if (auto reached = netip::ParseAddr(m.RemoteDst)) address = *reached;
  }
  if (address.IsValid()) {
    r.destination_address = JoinHostPort(address.Unmap().ToString(), m.DstPort);
  } else if (!host.empty() && r.destination.empty()) {
    // With no Host and no address, a sniffed name can still supply the destination:
    // "video.example.org" and port 443 give "video.example.org:443".
    r.destination = JoinHostPort(host, m.DstPort);
  }
  // Moved only now, because the steps above still read host.
  r.destination_host = std::move(host);

  // The trim removes the joining blank when the rule or its payload is empty.
  r.rule = std::string(text::TrimSpace(info.Rule + " " + info.RulePayload));
  if (chain.size() == 1) r.chain = chain[0];
  // Only the two ends of a longer chain are shown: {"node-1", "Group"} becomes "Group[node-1]",
  // with "node-1" as the outbound. Elements between them are left out, and an empty chain leaves
  // both texts empty.
  if (chain.size() > 1) r.chain = chain.back() + "[" + chain.front() + "]";
  if (!chain.empty()) r.outbound = chain.front();

  r.id = info.UUID.String();
  r.network = constant::String(m.NetWork);
  r.inbound = constant::String(m.Type);
  // The two counters are loaded one after the other, so on a busy flow they may belong to slightly
  // different moments.
  r.upload = info.UploadTotal.load();
  r.download = info.DownloadTotal.load();
  r.start = info.Start;
  r.started_at = logs::FormatLogTime(info.Start);
  return r;
}

std::string ConnectionRecordJSON(const ConnectionRecord& r) {
  std::string o;
  AppendConnectionRecordJSON(o, r);
  return o;
}

void AppendConnectionRecordJSON(std::string& out, const ConnectionRecord& r) {
  // The writer adds its opening brace at the end of out, which lets callers build arrays in place.
  // Process, destinationHost, destinationAddress, inbound and outbound are omitted when empty; the
  // other texts are written even then. The start field is not written, as startedAt carries that
  // moment.
  detail::ObjectWriter w(out);
  w.String("id", r.id);
  w.String("source", r.source);
  if (!r.process.empty()) w.String("process", r.process);
  w.String("destination", r.destination);
  if (!r.destination_host.empty()) w.String("destinationHost", r.destination_host);
  if (!r.destination_address.empty()) w.String("destinationAddress", r.destination_address);
  w.String("network", r.network);
  if (!r.inbound.empty()) w.String("inbound", r.inbound);
  w.String("rule", r.rule);
  w.String("chain", r.chain);
  if (!r.outbound.empty()) w.String("outbound", r.outbound);
  w.Int("upload", r.upload);
  w.Int("download", r.download);
  w.String("startedAt", r.started_at);
  w.End();
}

// Differs from ConnectionRecordJSON only in the case of its first letter; this one takes the
// tracker's data and builds the record itself, so info.Metadata must be set.
std::string connectionRecordJSON(const statistic::TrackerInfo& info) {
  return ConnectionRecordJSON(connectionRecord(info));
}

std::string connectionRecordsJSON() {
  auto records = connectionRecords(statistic::DefaultManager(), nullptr);
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    // The comma goes before each element but the first, so no records give "[]".
    if (i) out += ',';
    AppendConnectionRecordJSON(out, records[i]);
  }
  return out + "]";
}

}  // namespace zarvo::coreadapter::snapshot
