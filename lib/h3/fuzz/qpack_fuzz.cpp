// Decodes arbitrary QPACK field sections and Huffman strings; what decodes
// must encode and decode to the same value.
#include <cstdint>
#include <cstdlib>

#include "lib/h3/qpack.h"

using namespace zarvo::h3;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  if (auto f = DecodeFieldSection(in, 1 << 16)) {
    auto again = DecodeFieldSection(EncodeFieldSection(*f), 1 << 16);
    if (!again || *again != *f) std::abort();
  }
  std::string s;
  if (HuffmanDecode(in, s)) {
    std::vector<uint8_t> enc;
    HuffmanEncode(s, enc);
    std::string back;
    if (enc.size() != HuffmanEncodedLen(s) || !HuffmanDecode(enc, back) || back != s) std::abort();
  }
  return 0;
}
