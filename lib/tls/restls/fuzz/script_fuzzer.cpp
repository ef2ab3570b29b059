// The length script parser on arbitrary text: it accepts or names the line
// it refuses, and every line it accepts draws within the record's room.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/tls/restls/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarvo::tlsengine::restls;
  uint8_t seed = 0;
  RandomSource rand = [&seed](Bytes b) {
    for (auto& x : b) x = seed++;
  };
  auto s = Script::Parse(std::string_view(reinterpret_cast<const char*>(data), size), rand);
  if (!s) {
    if (s.error().Text().rfind("restls: bad script line ", 0) != 0) std::abort();
    return 0;
  }
  for (const auto& l : (*s)->Lines())
    if ((*s)->Draw(l, rand) > kMaxBody || (l.response && *l.response > 254)) std::abort();
  return 0;
}
