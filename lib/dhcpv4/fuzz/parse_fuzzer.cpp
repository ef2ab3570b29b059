// Parses arbitrary bytes; whatever parses must marshal and parse back to the
// same message (overloaded file/sname options come back in the options field).
#include <cstdint>
#include <cstdlib>

#include "lib/dhcpv4/dhcpv4.h"

using namespace zarvo::dhcpv4;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto m = Parse(std::span<const uint8_t>(data, size));
  if (!m) return 0;
  (void)m->DNS();
  (void)m->ServerIdentifier();
  (void)m->MessageType();
  (void)m->HardwareAddr();
  auto wire = Marshal(*m);
  if (!wire) abort();
  auto again = Parse(*wire);
  if (!again || !(*again == *m)) abort();
  return 0;
}
