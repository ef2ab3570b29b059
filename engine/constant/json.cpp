/*
 * Builds ordered JSON mappings for flow records and delay tests. Each ToValue fills an Object
 * through its call operator, then moves the finished mapping out. The small helpers settle how
 * unset addresses, absent lists and integers appear.
 */
#include "engine/constant/json.h"

#include "engine/constant/adapters.h"
#include "engine/constant/metadata.h"

namespace zarvo::constant {

namespace {

value::Value Addr(const netip::Addr& a) {
  // An unset address would otherwise print as "invalid IP".
  return a.IsValid() ? value::Value(a.ToString()) : value::Value("");
}

value::Value Codes(const std::optional<std::vector<std::string>>& codes) {
  // An absent list gives null, while a present but empty one gives [].
  if (!codes) return nullptr;
  value::Sequence out;
  out.reserve(codes->size());
  for (const auto& c : *codes) out.emplace_back(c);
  return out;
}

// Entries appended in the order the JSON form lists them.
struct Object {
  value::Mapping m;
  void operator()(const char* key, value::Value v) {
    // Appends without looking for an equal key, so callers must pass each key once.
    m.entries().push_back({value::Value(key), std::move(v)});
  }
};

// Numbers go through one out-of-line constructor call: GCC 12 misreads the
// inlined variant assignment as a use of an uninitialised string.
[[gnu::noinline]] value::Value Number(uint64_t n) { return value::Value(n); }

}  // namespace

value::Value ToValue(const Metadata& m) {
  Object put;
  // One slot for each put below; raise it when adding a key to avoid regrowth.
  put.m.entries().reserve(25);
  put("network", String(m.NetWork));
  put("type", String(m.Type));
  put("sourceIP", Addr(m.SrcIP));
  put("destinationIP", Addr(m.DstIP));
  put("sourceGeoIP", Codes(m.SrcGeoIP));
  put("destinationGeoIP", Codes(m.DstGeoIP));
  put("sourceIPASN", m.SrcIPASN);
  put("destinationIPASN", m.DstIPASN);
  put("sourcePort", std::to_string(m.SrcPort));
  put("destinationPort", std::to_string(m.DstPort));
  put("inboundIP", Addr(m.InIP));
  put("inboundPort", std::to_string(m.InPort));
  put("inboundName", m.InName);
  put("inboundUser", m.InUser);
  put("rematchName", m.RematchName);
  put("host", m.Host);
  put("dnsMode", String(m.DNSMode));
  put("uid", Number(m.Uid));
  put("process", m.Process);
  put("processPath", m.ProcessPath);
  put("specialProxy", m.SpecialProxy);
  put("specialRules", m.SpecialRules);
  put("remoteDestination", m.RemoteDst);
  put("dscp", Number(m.DSCP));
  put("sniffHost", m.SniffHost);
  // A member of a local is not moved implicitly, so without std::move the whole mapping would be
  // copied.
  return std::move(put.m);
}

value::Value ToValue(const DelayHistory& h) {
  Object put;
  put("time", text::FormatRFC3339Nano(h.Time));
  put("delay", Number(h.Delay));
  return std::move(put.m);
}

value::Value ToValue(const ProxyState& s) {
  // Starts as a sequence, so a proxy without tests reports [] rather than null.
  value::Sequence history;
  history.reserve(s.History.size());
  for (const auto& h : s.History) history.push_back(ToValue(h));
  Object put;
  put("alive", s.Alive);
  put("history", std::move(history));
  return std::move(put.m);
}

}  // namespace zarvo::constant
