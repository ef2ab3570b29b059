// The key-value text and the scheme parser on any text: a factory only with a decimal "stop";
// every drawn size positive or the mark; the preamble's padding within its
// buffer.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/transport/anytls/padding.h"

using namespace zarvo::anytls;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = StringMapFromBytes(text);
  // Parsed keys hold no "=" or line feed and values no line feed: the
  // written form reads back the same.
  if (StringMapFromBytes(ToBytes(m)) != m) std::abort();
  auto f = PaddingFactory::New(text);
  if (!f) return 0;
  if (m.find("stop") == m.end()) std::abort();
  for (uint32_t p = 0; p < 12; p++) {
    for (int64_t s : f->GenerateRecordPayloadSizes(p))
      if (s <= 0 && s != kCheckMark) std::abort();
  }
  if (PreamblePadding(*f) > kMaxPreamblePadding) std::abort();
  return 0;
}
