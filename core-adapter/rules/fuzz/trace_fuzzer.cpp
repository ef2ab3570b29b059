// Arbitrary bytes as a trace's target: the flow-record builder either
// refuses them or gives a host that, traced again, is accepted and kept as
// it is (the normal form is a fixed point), with the record's host or
// address matching it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core-adapter/rules/trace.h"

using namespace zarvo::coreadapter::rulemgmt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // The first byte picks the network and inbound texts, the rest is the host.
  RoutingTraceOptions o;
  o.host = size ? bytes.substr(1) : bytes;
  const uint8_t pick = size ? data[0] : 0;
  o.network = (pick & 1) ? " UDP " : "";
  o.inbound = (pick & 2) ? "socks5" : "";
  o.destinationIp = (pick & 4) ? o.host : "";
  auto m = buildTraceMetadata(o);
  if (!m) return 0;
  RoutingTraceOptions again;
  again.host = o.host;
  auto n = buildTraceMetadata(again);
  if (!n || again.host != o.host) std::abort();
  if (m->Host.empty() != n->Host.empty()) std::abort();
  if (!m->Host.empty() && m->Host != o.host) std::abort();
  if (m->Host.empty() && m->DstIP.ToString() != o.host) std::abort();
  return 0;
}
