// The traffic store decoder: any input decodes or fails; a decoded store
// writes back to text that decodes to the same store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core-adapter/system/traffic.h"

using namespace zarvo::coreadapter::system;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto s = DecodeTrafficStore(in);
  if (!s) return 0;
  const std::string text = EncodeTrafficStore(*s);
  auto again = DecodeTrafficStore(text);
  if (!again || again->RetentionDays != s->RetentionDays || again->Profiles != s->Profiles) std::abort();
  if (EncodeTrafficStore(*again) != text) std::abort();
  return 0;
}
