// The "ECH KEYS" text reader on any input: no crash, no read past the
// input, and every accepted key list is non-empty.
#include <cstdlib>
#include <string_view>

#include "engine/component/ech/ech.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto keys = zarvo::ech::ReadECHKeys(text); keys && keys->empty()) abort();
  if (auto keys = zarvo::ech::UnmarshalECHKeys({data, size}); keys && keys->empty()) abort();
  return 0;
}
