// The v4 frame reader on hostile bytes: a header sealed with the session key
// (so the checks past the tag are reached) followed by raw bytes, or frames
// our writer made with one byte flipped. Every frame handed out fits the
// limits; nothing crashes.
#include <cstdlib>

#include "engine/transport/snell/fuzz/fuzz_util.h"
#include "engine/transport/snell/v4.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;
using namespace zarvo::snell;

namespace {

net::Task<void> ReadFrames(std::shared_ptr<V4Conn> r) {
  for (int i = 0; i < 8; ++i) {
    auto f = co_await r->ReadFrame();
    if (!f) co_return;
    if (f->empty() || f->size() > kV4MaxField) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  boost::asio::io_context io;
  std::vector<uint8_t> wire;
  if (data[0] & 1) {
    auto sink = std::make_shared<zarvo::testing::MemConn>(io.get_executor());
    auto w = std::make_shared<V4Conn>(sink, "fuzz-psk");
    zarvo::testing::RunAll(fuzzutil::WriteAll(w, std::vector<uint8_t>(data + 3, data + size), 67), io);
    io.restart();
    wire = std::move(sink->out);
    if (!wire.empty() && (data[0] & 2)) wire[(data[1] | data[2] << 8) % wire.size()] ^= 0x40;
  } else {
    std::vector<uint8_t> salt(16, 0x5a);
    auto aead = NewSessionAead("fuzz-psk", salt);
    if (!aead) return 0;
    wire = salt;
    std::array<uint8_t, 12> nonce{};
    std::vector<uint8_t> sh(kV4SealedHeader);
    (*aead)->Seal(sh, nonce, net::ConstBytes(data + 1, 7), {});
    wire.insert(wire.end(), sh.begin(), sh.end());
    wire.insert(wire.end(), data + 8, data + size);
  }
  auto in = zarvo::testing::FuzzStream(io.get_executor(), wire.data(), wire.size());
  zarvo::testing::RunAll(ReadFrames(std::make_shared<V4Conn>(in, "fuzz-psk")), io);
  return 0;
}
