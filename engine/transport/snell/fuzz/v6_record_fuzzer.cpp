// The v6 record reader of each mode on hostile bytes: raw input, or records
// our writer made (shaped, unshaped or raw) with one byte flipped. Every
// record handed out is at most 65,535 bytes; nothing crashes.
#include <cstdlib>

#include "engine/transport/snell/fuzz/fuzz_util.h"
#include "engine/transport/snell/v6.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;
using namespace zarvo::snell;

namespace {

const std::string kFuzzPsk = "fuzz-psk-0123";

net::Task<void> ReadRecords(std::shared_ptr<V6Conn> r) {
  for (int i = 0; i < 8; ++i) {
    auto f = co_await r->ReadRecord();
    if (!f) co_return;
    if (f->empty() || f->size() > kMaxV6Payload) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  boost::asio::io_context io;
  const auto mode = static_cast<V6Mode>(data[0] % 3);
  std::vector<uint8_t> wire;
  if (data[0] & 4) {
    auto sink = std::make_shared<zarvo::testing::MemConn>(io.get_executor());
    auto w = std::make_shared<V6Conn>(sink, kFuzzPsk, mode);
    zarvo::testing::RunAll(fuzzutil::WriteAll(w, std::vector<uint8_t>(data + 3, data + size), 257), io);
    io.restart();
    wire = std::move(sink->out);
    if (!wire.empty() && (data[0] & 8)) wire[(data[1] | data[2] << 8) % wire.size()] ^= 0x01;
  } else {
    wire.assign(data + 3, data + size);
  }
  auto in = zarvo::testing::FuzzStream(io.get_executor(), wire.data(), wire.size());
  zarvo::testing::RunAll(ReadRecords(std::make_shared<V6Conn>(in, kFuzzPsk, mode)), io);
  return 0;
}
