/*
 * Decides when two nameserver entries can share a client or just a transport, and holds the
 * engine-wide parser slot behind a mutex.
 */
#include "engine/dns/config.h"

#include <mutex>

namespace zarvo::dns {

namespace {

// Options left out of the transport comparison. A key missing here makes entries that differ only
// in it count as separate transports.
bool WrapperKey(const std::string& k) {
  return k == "disable-ipv4" || k == "disable-ipv6" || k == "ecs" || k == "ecs-override" ||
         k.starts_with("disable-qtype-");
}

// Every key of a kept by the filter maps to the same text in b.
template <class F>
bool Covers(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b, F keep) {
  for (const auto& [k, v] : a) {
    if (!keep(k)) continue;
    auto it = b.find(k);
    if (it == b.end() || it->second != v) return false;
  }
  return true;
}

bool SameUpstream(const NameServer& a, const NameServer& b) {
  // Adapters compare by identity: the same configured outbound.
  return a.Net == b.Net && a.Addr == b.Addr && a.ProxyName == b.ProxyName && a.PreferH3 == b.PreferH3 &&
         a.ProxyAdapter == b.ProxyAdapter;
}

}  // namespace

bool NameServer::Equal(const NameServer& other) const {
  return SameUpstream(*this, other) && Params == other.Params;
}

bool TransportEqual(const NameServer& a, const NameServer& b) {
  auto keep = [](const std::string& k) { return !WrapperKey(k); };
  // Covers looks one way only, so both directions are needed: {} is covered by {"x": "1"}, but not
  // the reverse.
  return SameUpstream(a, b) && Covers(a.Params, b.Params, keep) && Covers(b.Params, a.Params, keep);
}

namespace {
std::mutex parserMu;
NameServerParserFunc& ParserSlot() {
  static NameServerParserFunc slot;
  return slot;
}
}  // namespace

void SetNameServerParser(NameServerParserFunc parser) {
  std::lock_guard lock(parserMu);
  ParserSlot() = std::move(parser);
}

// Returns a copy, so the parser runs without parserMu held.
NameServerParserFunc NameServerParser() {
  std::lock_guard lock(parserMu);
  return ParserSlot();
}

}  // namespace zarvo::dns
