// The GNOME "ProxyServer" reader and writer: a text that parses formats to
// a text that parses to the same servers, and formats again to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core-adapter/system/gnome_text.h"

using namespace zarvo::coreadapter::system;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)ParseGnomeIgnoreHosts(in);
  auto parsed = ParseGnomeProxyServer(in);
  if (!parsed) return 0;
  const std::string text = FormatGnomeProxyServer(*parsed);
  auto again = ParseGnomeProxyServer(text);
  if (!again || *again != *parsed || FormatGnomeProxyServer(*again) != text) std::abort();
  return 0;
}
