// Vision's frame reader on any bytes: a client sends the input (behind the
// right UUID when the first byte is odd) through the encryption layer over
// loopback TCP (the handshake's two hellos cross, which an unbuffered
// in-memory pipe cannot carry), and the server's Vision connection reads
// until the stream fails; it never hands out more than fits, and never
// crashes.
#include <cstdint>
#include <cstdlib>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/common/net/tcp.h"
#include "engine/common/text/encoding.h"
#include "engine/transport/vless/encryption/encryption.h"
#include "engine/transport/vless/vision/vision.h"
#include "lib/crypto/x25519.h"

using namespace zarvo;

namespace {

constexpr vless::UUIDBytes kUUID = {0x0f, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};

// Native mode, one X25519 relay, the least padding and no gaps (no sleeps).
std::string Text(bool server) {
  std::array<uint8_t, 32> priv{};
  priv.fill(0x22);
  const std::string key = text::RawURLEncoding.EncodeToString(
      server ? std::span<const uint8_t>(priv) : std::span<const uint8_t>(crypto::X25519PublicKey(priv)));
  return std::string("mlkem768x25519plus.native.") + (server ? "600s." : "1rtt.") + "100-35-35." + key;
}

net::Task<void> Serve(std::shared_ptr<encryption::ServerInstance> s, net::ConnPtr c) {
  auto hs = s->Handshake(async::Context::Background(), c);
  auto common = co_await std::move(hs);
  // Our own client's hello opens, unless the client sent nothing at all.
  if (!common) {
    c->Close();
    co_return;
  }
  auto v = vision::Conn::New(*common, *common, kUUID);
  if (!v) std::abort();
  std::array<uint8_t, 100> buf{};
  for (;;) {
    auto n = co_await (*v)->Read(buf);
    if (!n) break;
    if (*n > buf.size()) std::abort();
  }
  c->Close();
}

net::Task<void> Send(std::shared_ptr<encryption::ClientInstance> s, net::ConnPtr c, std::vector<uint8_t> in) {
  auto hs = s->Handshake(async::Context::Background(), c);
  auto common = co_await std::move(hs);
  if (!common) {
    c->Close();
    co_return;
  }
  // Pieces of 1..256 bytes, the size taken from the byte at the piece's start.
  for (size_t at = 0; at < in.size();) {
    const size_t n = std::min<size_t>(in.size() - at, 1 + in[at]);
    if (auto w = co_await (*common)->Write(std::span(in).subspan(at, n)); !w) break;
    at += n;
  }
  c->Close();
}

net::Task<void> Run(std::vector<uint8_t> in) {
  using namespace boost::asio::experimental::awaitable_operators;
  static auto server = encryption::NewServer(Text(true));
  static auto client = encryption::NewClient(Text(false));
  if (!server || !*server || !client || !*client) std::abort();
  auto l =
      net::TcpListener::Listen(co_await boost::asio::this_coro::executor, {netip::Addr::V4Loopback(), 0});
  if (!l) std::abort();
  auto accept = (*l)->Accept();
  const auto addr = (*l)->Addr();
  auto dial = net::DialTcp(addr);
  auto [b, a] = co_await (std::move(accept) && std::move(dial));
  (*l)->Close();
  if (!a || !b) std::abort();
  auto serve = Serve(*server, *b);
  auto send = Send(*client, *a, std::move(in));
  co_await (std::move(serve) && std::move(send));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<uint8_t> in;
  if (data[0] & 1) in.assign(kUUID.begin(), kUUID.end());
  in.insert(in.end(), data + 1, data + size);
  boost::asio::io_context io;
  boost::asio::co_spawn(io, Run(std::move(in)), boost::asio::detached);
  io.run();
  return 0;
}
