// The padded framing's reader on hostile carriers. Input: one byte of read
// size, then the carrier's bytes (handed out in pieces the bytes themselves
// size). What the reader yields must equal what a plain decoder makes of
// the same bytes: the data of the first 16 frames (their padding and empty
// frames skipped), then everything after them unchanged, up to where the
// input ends.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/transport/singmux/padding.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;
using Bytes = std::vector<uint8_t>;

namespace {

Bytes Decode(const uint8_t* b, size_t size) {
  Bytes out;
  size_t i = 0;
  for (int frame = 0; frame < singmux::kFirstPaddings; ++frame) {
    if (size - i < 4) return out;
    const size_t data = size_t(b[i]) << 8 | b[i + 1];
    const size_t padding = size_t(b[i + 2]) << 8 | b[i + 3];
    i += 4;
    const size_t take = std::min(data, size - i);
    out.insert(out.end(), b + i, b + i + take);
    i += take;
    if (take < data || size - i < padding) return out;
    i += padding;
  }
  out.insert(out.end(), b + i, b + size);
  return out;
}

net::Task<void> ReadAll(net::ConnPtr c, size_t step, Bytes* out) {
  Bytes buf(step);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) co_return;
    if (*n == 0 || *n > buf.size()) std::abort();
    out->insert(out->end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = size_t{data[0]} + 1;
  const Bytes want = Decode(data + 1, size - 1);
  boost::asio::io_context io;
  auto mem = zarvo::testing::FuzzStream(io.get_executor(), data + 1, size - 1);
  auto reader = std::make_shared<singmux::PaddingConn>(mem, [](size_t lo, size_t) { return lo; });
  Bytes got;
  zarvo::testing::RunAll(ReadAll(reader, step, &got), io);
  if (got != want) std::abort();
  return 0;
}
