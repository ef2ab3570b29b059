// The system-proxy backup decoder and its validation: any input decodes or
// fails; a decoded backup writes back to text that decodes to the same
// backup, and validation gives the same verdict on both.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core-adapter/system/system_proxy.h"

using namespace zarvo::coreadapter::system;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto b = DecodeProxyBackup(in);
  if (!b) return 0;
  const bool valid = static_cast<bool>(validateProxyBackup(b->values, b->server));
  auto again = DecodeProxyBackup(EncodeProxyBackup(*b));
  if (!again || again->values != b->values || again->server != b->server) std::abort();
  if (static_cast<bool>(validateProxyBackup(again->values, again->server)) != valid) std::abort();
  return 0;
}
