// Shared pieces of the XHTTP tests: our handler in the engine's HTTP server
// on a loopback port, with an echoing connection handler, and our client's
// transports dialling it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/common/net/tcp.h"
#include "engine/transport/xhttp/xhttp.h"
#include "tests/support/coro.h"

namespace zarvo::xhttp::testutil {

using Bytes = std::vector<uint8_t>;

inline Bytes Pattern(int seed, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(seed * 131 + i * 7);
  return b;
}

// Copies what the stream reads back to it until it ends.
inline Task<void> Echo(net::ConnPtr c) {
  Bytes b(32 << 10);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n) break;
    auto w = co_await c->Write(net::ConstBytes(b.data(), *n));
    if (!w) break;
  }
  c->Close();
}

inline Task<Result<net::ConnPtr>> DialLoopback(uint16_t port) {
  auto c = co_await net::DialTcp(netip::AddrPort(netip::Addr::V4Loopback(), port));
  if (!c) co_return Fail(c.error());
  co_return net::ConnPtr(*c);
}

inline Task<Result<net::ConnPtr>> NoTLS(net::ConnPtr c) { co_return c; }

// Our handler on a loopback port.
class Served {
 public:
  explicit Served(Config cfg, ConnHandler h = Echo, ServerOptions opts = {}) {
    ex_ = zarvo::testing::TestRuntime().ExecutorAt(1);
    auto l = net::TcpListener::Listen(ex_, {netip::Addr::V4Loopback(), 0});
    EXPECT_TRUE(l);
    listener_ = std::shared_ptr<net::Listener>(std::move(*l));
    auto handler = NewServerHandler(std::move(cfg), std::move(h), nullptr, opts);
    EXPECT_TRUE(handler) << (handler ? "" : handler.error().Text());
    server_ = std::make_unique<http::Server>(*handler);
    async::Spawn(ex_, server_->Serve(listener_));
  }
  ~Served() { server_->Close(); }
  uint16_t Port() const { return listener_->Addr().port(); }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(Port()); }

 private:
  net::Executor ex_;
  std::shared_ptr<net::Listener> listener_;
  std::unique_ptr<http::Server> server_;
};

// A transport maker for the server on port, by ALPN ("http/1.1" or "h2").
inline TransportMaker MakerFor(uint16_t port, std::string alpn) {
  return [port, alpn] {
    DialRawFunc dial = [port](async::Context) { return DialLoopback(port); };
    WrapTLSFunc wrap = [](async::Context, net::ConnPtr c, bool) { return NoTLS(std::move(c)); };
    auto t = NewTransport(dial, wrap, {alpn}, 0);
    return *t;
  };
}

}  // namespace zarvo::xhttp::testutil
