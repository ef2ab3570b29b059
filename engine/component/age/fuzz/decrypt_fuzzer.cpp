// DecryptBytes on any input with a fixed identity: armour, header and
// payload readers must refuse garbage without faults.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/component/age/age.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<std::string> keys = {
      "AGE-SECRET-KEY-1GFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPYYSJZGFPQ4EGAEX"};
  std::string in(reinterpret_cast<const char*>(data), size);
  (void)zarvo::age::DecryptBytes(in, keys);
  // The binary form directly, past the armour.
  static const auto ids = zarvo::age::parseIdentities(keys[0]);
  (void)zarvo::age::Decrypt(in, *ids);
  return 0;
}
