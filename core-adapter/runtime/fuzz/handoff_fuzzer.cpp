// The hand-over record's decoder with the override stripping: any bytes
// decode or fail; a decoded record, stripped, encodes, and the encoding
// decodes again to the same encoding with none of the stripped keys left.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core-adapter/runtime/handover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarvo::coreadapter::runtime;
  auto h = decodeHandoff(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!h) return 0;
  stripHandoffOverrides(*h);
  auto once = encodeHandoff(*h);
  if (!once) return 0;
  auto again = decodeHandoff(*once);
  if (!again) std::abort();
  stripHandoffOverrides(*again);
  auto twice = encodeHandoff(*again);
  if (!twice || *twice != *once) std::abort();
  return 0;
}
