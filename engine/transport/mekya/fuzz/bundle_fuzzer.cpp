// Hostile bodies into the bundle reader the server's ingest and the
// client's response reader share: the input is cut into pieces whose sizes
// come from its first byte, and whatever the cuts, the packets read are
// those of one straight parse of the whole input, and a cut end reports
// the error of that parse.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/transport/mekya/mekya.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 97;
  const uint8_t* body = data + 1;
  const size_t n = size - 1;

  // The reference: one pass over the whole body.
  std::vector<std::string> want;
  size_t at = 0;
  while (n - at >= 2) {
    const size_t len = (size_t(body[at]) << 8) | body[at + 1];
    if (n - at - 2 < len) break;
    want.emplace_back(reinterpret_cast<const char*>(body + at + 2), len);
    at += 2 + len;
  }
  const size_t rest = n - at;

  mekya::BundleDecoder d;
  std::vector<std::string> got;
  std::string p;
  for (size_t off = 0; off < n; off += piece) {
    d.Feed(net::ConstBytes(body + off, std::min(piece, n - off)));
    while (d.Next(p)) got.push_back(p);
  }
  if (got != want) abort();
  if (d.Buffered() != rest) abort();
  auto end = d.End();
  if (bool(end) != (rest != 0)) abort();
  if (end && end->Text() != (rest == 2 ? "EOF" : "unexpected EOF")) abort();
  // Every packet read goes back out as the same bundle.
  std::string again;
  for (const auto& w : want)
    if (!mekya::WritePacketBundle(again,
                                  net::ConstBytes(reinterpret_cast<const uint8_t*>(w.data()), w.size())))
      abort();
  if (again != std::string(reinterpret_cast<const char*>(body), at)) abort();
  return 0;
}
