// The shared forms on arbitrary bytes; the first byte picks the form:
// 0 a Proxy-Authorization value (what parses builds back to the same
// credential), 1 the 16-byte address form (every 16 bytes read back to
// themselves), 2 and 3 a stream of datagrams towards the server or the
// client, read until the stream fails (a read never grows a buffer past its
// room, and a datagram read back is framed again to the same address).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/transport/trusttunnel/wire/wire.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;
using namespace zarvo::trusttunnel::wire;

namespace {

net::Task<void> ReadAll(std::shared_ptr<testing::MemConn> in, bool toServer, net::Executor ex) {
  for (int i = 0; i < 64; ++i) {
    auto b = buf::NewSize(512);
    auto read = toServer ? ReadPacketFromClient(in, &b) : ReadPacketFromServer(in, &b);
    auto got = co_await std::move(read);
    if (!got) co_return;
    if (b.Len() > 512) __builtin_trap();
    // Framed again towards the other end and read back: the same address.
    auto out = std::make_shared<testing::MemConn>(ex);
    auto payload = b.ToOwned();
    auto write = toServer ? WritePacketToServer(out, std::move(payload), netip::Destination(*got))
                          : WritePacketToClient(out, std::move(payload), netip::Destination(*got));
    if (!co_await std::move(write)) __builtin_trap();
    auto again = std::make_shared<testing::MemConn>(ex, out->Written());
    auto b2 = buf::NewSize(512);
    auto reread = toServer ? ReadPacketFromClient(again, &b2) : ReadPacketFromServer(again, &b2);
    auto back = co_await std::move(reread);
    if (!back || *back != *got || b2.Len() != b.Len()) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  ++data, --size;
  if (mode == 0) {
    auto cred = parseBasicAuth(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!cred) return 0;
    auto back = parseBasicAuth(BasicAuth(cred->User, cred->Password));
    if (!back || back->User != cred->User || back->Password != cred->Password) __builtin_trap();
    return 0;
  }
  if (mode == 1) {
    if (size < 16) return 0;
    std::span<const uint8_t, 16> b(data, 16);
    auto again = buildPaddingIP(parse16BytesIP(b));
    if (!std::equal(again.begin(), again.end(), b.begin())) __builtin_trap();
    return 0;
  }
  boost::asio::io_context io;
  auto in = zarvo::testing::FuzzStream(io.get_executor(), data, size);
  boost::asio::co_spawn(io, ReadAll(in, mode == 2, io.get_executor()), boost::asio::detached);
  io.run();
  return 0;
}
