// Arbitrary bytes as a script's output: the check refuses them or hands
// them back unchanged, and what it accepted it accepts again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core-adapter/rulescript/frame.h"
#include "core-adapter/rulescript/script.h"

using namespace zarvo::coreadapter::rulescript;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto r = checkedResult(bytes)) {
    if (*r != bytes || !checkedResult(*r)) std::abort();
  }
  // The reply frame reader takes whole frames only, and what it takes
  // encodes to the same bytes.
  if (auto f = decodeFrame(bytes); f && encodeFrame(*f) != bytes) std::abort();
  return 0;
}
