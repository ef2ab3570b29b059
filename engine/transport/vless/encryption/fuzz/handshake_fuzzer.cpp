// The handshakes and readers of the encryption layer on any bytes: a
// server's handshake (one X25519 relay, tickets on), a client's handshake
// reading any server hello, and XorConn reads; errors, never crashes.
#include <cstdint>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/common/text/encoding.h"
#include "engine/transport/vless/encryption/encryption.h"
#include "lib/crypto/x25519.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;

namespace {

// One X25519 relay: private key 0x11.., its public key as the client knows it.
std::string Text(bool server) {
  std::array<uint8_t, 32> priv{};
  priv.fill(0x11);
  const std::string key = text::RawURLEncoding.EncodeToString(
      server ? std::span<const uint8_t>(priv) : std::span<const uint8_t>(crypto::X25519PublicKey(priv)));
  return std::string("mlkem768x25519plus.random.") + (server ? "600s." : "1rtt.") + key;
}

net::Task<void> Run(net::ConnPtr c, uint8_t mode) {
  static auto server = encryption::NewServer(Text(true));
  static auto client = encryption::NewClient(Text(false));
  std::array<uint8_t, 256> buf{};
  if (mode % 3 == 0 && server && *server) {
    auto hs = (*server)->Handshake(async::Context::Background(), c);
    auto cc = co_await std::move(hs);
    for (int i = 0; cc && i < 16; ++i) {
      auto n = co_await (*cc)->Read(buf);
      if (!n) break;
    }
  } else if (mode % 3 == 1 && client && *client) {
    auto hs = (*client)->Handshake(async::Context::Background(), c);
    auto cc = co_await std::move(hs);
    for (int i = 0; cc && i < 16; ++i) {
      auto n = co_await (*cc)->Read(buf);
      if (!n) break;
    }
  } else {
    std::array<uint8_t, 16> iv{};
    auto a = encryption::NewCTR(iv, iv);
    auto b = encryption::NewCTR(iv, iv);
    encryption::XorConn x(c, std::move(*a), std::move(*b), 0, mode / 3);
    for (int i = 0; i < 64; ++i) {
      auto n = co_await x.Read(buf);
      if (!n) break;
      if (*n > buf.size()) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  boost::asio::io_context io;
  auto c = zarvo::testing::FuzzStream(io.get_executor(), data + 1, size - 1);
  boost::asio::co_spawn(io, Run(c, data[0]), boost::asio::detached);
  io.run();
  return 0;
}
