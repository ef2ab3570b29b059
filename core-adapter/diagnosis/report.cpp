#include "core-adapter/diagnosis/report.h"

#include "core-adapter/snapshot/snapshot.h"

namespace zarvo::coreadapter::diagnosis {

using snapshot::detail::AppendQuoted;
using snapshot::detail::ObjectWriter;

namespace {

template <typename T>
void appendList(std::string& out, const std::vector<T>& items) {
  out += '[';
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    if constexpr (std::is_same_v<T, std::string>)
      AppendQuoted(out, items[i]);
    else
      appendJSON(out, items[i]);
  }
  out += ']';
}

template <typename T>
void listKey(ObjectWriter& w, std::string& out, std::string_view key, const std::vector<T>& items) {
  if (items.empty()) return;
  w.Key(key);
  appendList(out, items);
}

void textKey(ObjectWriter& w, std::string_view key, std::string_view v) {
  if (!v.empty()) w.String(key, v);
}

void intKey(ObjectWriter& w, std::string_view key, const std::optional<int64_t>& v) {
  if (v) w.Int(key, *v);
}

}  // namespace

std::string reportTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::string out;
  snapshot::detail::AppendTimeUTC(out, secs, static_cast<int32_t>(frac));
  return out;
}

void appendJSON(std::string& out, const DiagnosisEvent& e) {
  ObjectWriter w(out);
  w.String("at", e.at);
  w.String("status", e.status);
  w.String("message", e.message);
  textKey(w, "address", e.address);
  intKey(w, "delayMs", e.delayMs);
  if (e.packetTtlUnavailable) w.Bool("packetTtlUnavailable", true);
  w.End();
}

void appendJSON(std::string& out, const DiagnosisConnectionAttempt& a) {
  ObjectWriter w(out);
  w.String("address", a.address);
  textKey(w, "network", a.network);
  w.String("status", a.status);
  if (a.firstResponse) w.Bool("firstResponse", true);
  intKey(w, "delayMs", a.delayMs);
  intKey(w, "delayUs", a.delayUs);
  intKey(w, "waitUs", a.waitUs);
  textKey(w, "error", a.error);
  w.End();
}

void appendJSON(std::string& out, const DiagnosisStep& s) {
  ObjectWriter w(out);
  listKey(w, out, "events", s.events);
  if (s.connectionAttempts) listKey(w, out, "connectionAttempts", *s.connectionAttempts);
  if (s.resolution) {
    w.Key("resolution");
    coredns::appendJSON(out, *s.resolution);
  }
  if (s.entryAddressUnavailable) w.Bool("entryAddressUnavailable", true);
  if (s.reference) {
    w.Key("reference");
    coredns::appendJSON(out, *s.reference);
  }
  w.String("id", s.id);
  w.String("status", s.status);
  w.String("message", s.message);
  intKey(w, "delayMs", s.delayMs);
  listKey(w, out, "addresses", s.addresses);
  textKey(w, "actualAddress", s.actualAddress);
  textKey(w, "observedAddress", s.observedAddress);
  if (s.handshakeAddress) w.String("handshakeAddress", *s.handshakeAddress);
  textKey(w, "addressWarning", s.addressWarning);
  if (s.statusCode != 0) w.Int("statusCode", s.statusCode);
  listKey(w, out, "upstreams", s.upstreams);
  textKey(w, "source", s.source);
  if (s.cached) w.Bool("cached", *s.cached);
  listKey(w, out, "primaryUpstreams", s.primaryUpstreams);
  textKey(w, "primaryError", s.primaryError);
  w.End();
}

void appendJSON(std::string& out, const NodeDiagnosis& d) {
  ObjectWriter w(out);
  textKey(w, "requestId", d.requestId);
  w.String("name", d.name);
  w.String("type", d.type);
  w.String("status", d.status);
  w.String("startedAt", d.startedAt);
  textKey(w, "finishedAt", d.finishedAt);
  w.Key("steps");
  appendList(out, d.steps);
  intKey(w, "delay", d.delay);
  textKey(w, "error", d.error);
  w.End();
}

std::string reportJSON(const NodeDiagnosis& d) {
  std::string out;
  appendJSON(out, d);
  return out;
}

}  // namespace zarvo::coreadapter::diagnosis
