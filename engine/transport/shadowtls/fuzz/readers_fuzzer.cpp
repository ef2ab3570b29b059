// The record readers over any bytes, taken in pieces whose sizes come from
// the input: the version 2 data reader, the version 3 handshake reader and
// the version 3 data reader (with and without its ignore phase). A read
// never reports more than the buffer holds, and the readers end.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/transport/shadowtls/records.h"
#include "engine/transport/vless/tests/fixture.h"

using namespace zarvo;

namespace {

net::Task<void> ReadUntilError(net::ConnPtr c, size_t chunk) {
  std::vector<uint8_t> buf(chunk);
  for (int i = 0; i < 100000; ++i) {
    auto n = co_await c->Read(buf);
    if (!n) co_return;
    if (*n > buf.size() || *n == 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const std::array<uint8_t, 32> random{};
  boost::asio::io_context io;
  // The input in pieces of 1 + 7 * (its first byte) bytes.
  auto c = std::make_shared<vless::testutil::ChunkConn>(io.get_executor());
  for (size_t at = 1; at < size;) {
    size_t n = std::min(size - at, 1 + static_cast<size_t>(data[at]) * 7);
    c->Feed({data + at, data + at + n});
    at += n;
  }
  net::ConnPtr reader;
  switch (data[0] % 4) {
    case 0:
      reader = std::make_shared<shadowtls::ShadowConn>(c);
      break;
    case 1:
      reader = std::make_shared<shadowtls::StreamWrapper>(c, "fuzz");
      break;
    default: {
      shadowtls::Hmac add("fuzz"), verify("fuzz"), ignore("fuzz");
      shadowtls::HmacReset(add, random, 'C');
      shadowtls::HmacReset(verify, random, 'S');
      ignore.Write(random);
      std::optional<shadowtls::Hmac> phase;
      if (data[0] % 4 == 3) phase = ignore;
      reader = std::make_shared<shadowtls::VerifiedConn>(c, add, verify, phase);
      break;
    }
  }
  boost::asio::co_spawn(io, ReadUntilError(reader, 1 + data[0] / 4 * 64), boost::asio::detached);
  io.run();
  return 0;
}
