// The Mux.Cool metadata decoder on arbitrary bytes (both sides read it):
// never reads past its input, and what it decodes encodes back to
// metadata of the same length (the global id aside, which is optional
// trailing bytes).
#include <cstdint>
#include <span>

#include "engine/transport/vmess/mux/mux.h"

using namespace zarvo::mux;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  Frame f;
  if (!DecodeMeta(in, f)) return 0;
  f.option &= static_cast<uint8_t>(~kOptionData);
  std::vector<uint8_t> out;
  if (!AppendFrame(out, f)) return 0;
  if (out.size() < 2 || out.size() - 2 > size) __builtin_trap();
  return 0;
}
