// Shared pieces of the XHTTP tests: our handler in the engine's HTTP server
// on a loopback port, with an echoing connection handler, and our client's
// transports dialling it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/component/http/h3.h"
#include "engine/transport/xhttp/xhttp.h"
#include "lib/quic/io/io.h"
#include "lib/tls/tlsengine/tests/selfsigned.h"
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

// Our handler over HTTP/3 on a loopback UDP port (a throwaway P-256
// certificate, ALPN "h3"), the same handler (one session table) also in
// the engine's HTTP server on a TCP port.
class ServedH3 {
 public:
  explicit ServedH3(Config cfg, ConnHandler h = Echo, ServerOptions opts = {}) {
    auto ex = zarvo::testing::TestRuntime().ExecutorAt(1);
    auto pc = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
    EXPECT_TRUE(pc);
    auto handler = NewServerHandler(std::move(cfg), std::move(h), nullptr, opts);
    EXPECT_TRUE(handler) << (handler ? "" : handler.error().Text());
    quic::EndpointConfig ec;
    static auto cert = tlsengine::fixtures::MakeSelfSigned("P-256").ServerCert();
    ec.tls.certificates = {cert};
    ec.tls.alpn = {"h3"};
    server_ = http::H3Server::Listen(*pc, ec, *handler);
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    EXPECT_TRUE(l);
    listener_ = std::shared_ptr<net::Listener>(std::move(*l));
    tcp_ = std::make_unique<http::Server>(*handler);
    async::Spawn(ex, tcp_->Serve(listener_));
  }
  ~ServedH3() {
    server_->Close();
    tcp_->Close();
  }
  uint16_t Port() const { return server_->Addr().port(); }
  uint16_t TcpPort() const { return listener_->Addr().port(); }

 private:
  std::shared_ptr<http::H3Server> server_;
  std::shared_ptr<net::Listener> listener_;
  std::unique_ptr<http::Server> tcp_;
};

// The QUIC dial of an HTTP/3 transport to the loopback port.
inline Task<Result<std::shared_ptr<quicio::Connection>>> DialQuicLoopback(uint16_t port,
                                                                          quic::ConnectionConfig qc) {
  auto pc = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  if (!pc) co_return Fail(pc.error());
  tlsengine::Config tls;
  tls.server_name = "xhttp.test";
  tls.alpn = std::vector<std::string>{"h3"};
  tls.insecure_skip_verify = true;
  auto d = quicio::Dial(*pc, {netip::Addr::V4Loopback(), port}, tls, qc);
  co_return co_await std::move(d);
}

// A transport maker for the server on port, by ALPN ("http/1.1", "h2", or
// "h3" for a ServedH3).
inline TransportMaker MakerFor(uint16_t port, std::string alpn) {
  return [port, alpn] {
    DialRawFunc dial = [port](async::Context) { return DialLoopback(port); };
    WrapTLSFunc wrap = [](async::Context, net::ConnPtr c, bool) { return NoTLS(std::move(c)); };
    DialQUICFunc quic = [port](async::Context, quic::ConnectionConfig qc) {
      return DialQuicLoopback(port, qc);
    };
    auto t = NewTransport(dial, wrap, quic, {alpn}, 0);
    return *t;
  };
}

}  // namespace zarvo::xhttp::testutil
