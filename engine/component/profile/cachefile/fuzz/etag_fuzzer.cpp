// The stored ETag record is read back from a file anything may have
// written: the decoder must refuse garbage without faults, and a record it
// accepts must survive a re-encoding unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/component/profile/cachefile/cachefile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  zarvo::cachefile::EtagWithHash e;
  if (zarvo::cachefile::DecodeEtagWithHash(in, e)) {
    zarvo::cachefile::EtagWithHash back;
    if (!zarvo::cachefile::DecodeEtagWithHash(zarvo::cachefile::EncodeEtagWithHash(e), back)) std::abort();
    if (!(back.Hash == e.Hash) || back.ETag != e.ETag || !back.Time.Equal(e.Time)) std::abort();
  }
  return 0;
}
