// Any input: no read past the buffer, and every record's raw form is exactly
// its declared length + 4 bytes.
#include <cstdlib>

#include "engine/component/ech/echparser/echparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto r = zarvo::echparser::ParseECHConfigList({data, size});
  if (r) {
    for (auto& c : *r)
      if (c.raw.size() != static_cast<size_t>(c.Length) + 4 || c.Version != 0xfe0d) abort();
  }
  return 0;
}
