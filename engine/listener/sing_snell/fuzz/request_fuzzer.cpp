// The server's request handling on any bytes: the input is cut into
// unsafe-raw records (no key, so every byte reaches the parser: ping,
// connect, reuse, UDP datagrams) and served against a tunnel that answers
// streams at once and echoes datagrams. Nothing crashes or hangs.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/listener/sing_snell/sing_snell.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;

namespace {

class Quick final : public constant::Tunnel {
 public:
  async::Task<void> HandleTCPConn(net::ConnPtr c, constant::MetadataPtr) override {
    uint8_t b[64];
    (void)co_await c->Read(b);
    const uint8_t ok[] = {'o', 'k'};
    (void)co_await c->Write(ok);
    c->Close();
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTablePtr NatTable() const override { return nullptr; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> wire;
  for (size_t at = 0; at < size;) {
    const size_t n = std::min<size_t>(size - at, 1 + data[at] % 64);
    wire.insert(wire.end(), {4, 0, 0, 0, 0, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    wire.insert(wire.end(), data + at, data + at + n);
    at += n;
  }
  boost::asio::io_context io;
  auto c = zarvo::testing::FuzzStream(io.get_executor(), wire.data(), wire.size());
  sing_snell::SnellServer cfg;
  cfg.Psk = "fuzz";
  cfg.Version = 6;
  cfg.Mode = "unsafe-raw";
  cfg.UDP = true;
  boost::asio::co_spawn(io, sing_snell::detail::ServeConn(c, std::make_shared<Quick>(), cfg),
                        boost::asio::detached);
  io.run();
  return 0;
}
