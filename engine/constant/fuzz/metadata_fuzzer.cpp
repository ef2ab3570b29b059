// Sets a flow's destination from arbitrary "host:port" bytes (what a SOCKS or
// HTTP client may send). A text that splits must give a destination that
// prints back to a text setting the same destination, and the record's
// JSON must stay readable; one that does not split must change nothing.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/common/value/json.h"
#include "engine/constant/metadata.h"

using namespace zarvo;
using constant::Metadata;

namespace {

bool SameDestination(const Metadata& a, const Metadata& b) {
  return a.Host == b.Host && a.DstIP == b.DstIP && a.DstPort == b.DstPort;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  Metadata m;
  m.Host = "before.test";
  m.DstPort = 7;
  Metadata before = m;
  auto r = m.SetRemoteAddress(in);
  if (!r) {
    if (!SameDestination(m, before)) abort();
    return 0;
  }
  // A name and an address never stand side by side after a set.
  if (!m.Host.empty() && m.DstIP.IsValid()) abort();
  if (m.DstIP.IsValid() && m.DstIP.Is4In6()) abort();

  Metadata again;
  if (!again.SetRemoteAddress(m.RemoteAddress())) abort();
  if (m.Host.empty() && !m.DstIP.IsValid()) {
    // An empty host prints as "<nil>", which reads back as a name.
    if (again.Host != "<nil>" || again.DstPort != m.DstPort) abort();
  } else if (!SameDestination(again, m)) {
    abort();
  }

  m.NetWork = constant::NetWork::UDP;
  if (m.UDPAddr().has_value() != m.DstIP.IsValid()) abort();
  (void)m.AddrType();
  (void)m.SourceDetail();
  auto parsed = value::ParseJSON(m.MarshalJSON());
  if (!parsed || !parsed->IsMapping()) abort();
  return 0;
}
