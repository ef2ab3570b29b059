// Poll pull bodies of any bytes: never a crash, and a body fed in pieces
// (cut where the first byte says) gives the chunks and the verdict of the
// body fed at once.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "engine/transport/sudoku/tunnel/client.h"

namespace {

using zarvo::sudokutunnel::PollLineReader;

struct Outcome {
  std::vector<std::vector<uint8_t>> chunks;
  bool ok = true;
};

Outcome Run(std::string_view body, size_t piece) {
  PollLineReader r;
  Outcome o;
  while (!body.empty()) {
    const size_t n = piece ? std::min(piece, body.size()) : body.size();
    if (!r.Feed(body.substr(0, n), &o.chunks)) {
      o.ok = false;
      return o;
    }
    body.remove_prefix(n);
  }
  o.ok = r.Finish(&o.chunks).has_value();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = data[0] % 17 + 1;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const Outcome whole = Run(body, 0);
  const Outcome cut = Run(body, piece);
  if (whole.ok != cut.ok || whole.chunks != cut.chunks) __builtin_trap();
  return 0;
}
