// The memory-conservative scan over an arbitrary file: an error or one
// entry's encoding, which must begin with the code field it was found by.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/component/geodata/memconservative/memconservative.h"
#include "tests/support/scratch_file.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = testing::ScratchFile("scan-fuzz");
  testing::WriteScratch(path, data, size);
  for (const char* code : {"cn", "", "a"}) {
    auto r = memconservative::Decode(path, code);
    if (r) {
      if (r->empty() || (*r)[0] != '\x0a' || r->size() > size) abort();
      (void)router::UnmarshalGeoSite(*r);
    }
  }
  return 0;
}
