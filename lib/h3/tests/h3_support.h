// Shared by the HTTP/3 tests: TLS settings with ALPN "h3", and our client
// and server on loopback.
#pragma once

#include <memory>

#include "engine/common/net/udp.h"
#include "lib/h3/conn.h"
#include "lib/quic/tests/testutil.h"

namespace zarvo::h3::testutil {

inline tlsengine::Config ClientTls() {
  auto c = quic::testutil::TestClientTls();
  c.alpn = std::vector<std::string>{"h3"};
  return c;
}

inline quic::EndpointConfig ServerConfig() {
  quic::EndpointConfig ec;
  ec.tls = quic::testutil::TestServerTls();
  ec.tls.alpn = {"h3"};
  return ec;
}

// Our server with handler h on a loopback endpoint.
struct LoopbackServer {
  std::shared_ptr<quicio::Endpoint> ep;
  std::shared_ptr<Server> server;
  LoopbackServer() = default;
  LoopbackServer(LoopbackServer&&) = default;
  ~LoopbackServer() {
    if (ep) ep->Close();
  }
};

inline Result<LoopbackServer> StartServer(net::Executor ex, Handler h, Config cfg = {},
                                          quic::EndpointConfig ec = ServerConfig(),
                                          quicio::ListenOptions opts = {}) {
  auto pc = net::UdpConn::Listen(ex, *netip::ParseAddrPort("127.0.0.1:0"));
  if (!pc) return Fail(pc.error());
  LoopbackServer s;
  s.ep = quicio::Endpoint::Listen(*pc, std::move(ec), std::move(opts));
  s.server = std::make_shared<Server>(std::move(h), cfg);
  async::Spawn(ex, Server::Serve(s.server, s.ep));
  return s;
}

// A QUIC connection to addr with ALPN "h3" (HTTP/3 not started on it).
inline net::Task<Result<std::shared_ptr<quicio::Connection>>> DialQuic(net::Executor ex, netip::AddrPort addr,
                                                                       tlsengine::Config tls = ClientTls(),
                                                                       quic::ConnectionConfig cfg = {}) {
  auto pc = net::UdpConn::Listen(ex, *netip::ParseAddrPort("127.0.0.1:0"));
  if (!pc) co_return Fail(pc.error());
  auto d = quicio::Dial(*pc, addr, std::move(tls), std::move(cfg));
  co_return co_await std::move(d);
}

inline net::Task<Result<std::shared_ptr<ClientConn>>> DialH3(net::Executor ex, netip::AddrPort addr,
                                                             tlsengine::Config tls = ClientTls(),
                                                             quic::ConnectionConfig cfg = {}) {
  auto d = DialQuic(ex, addr, std::move(tls), std::move(cfg));
  auto qc = co_await std::move(d);
  if (!qc) co_return Fail(qc.error());
  auto n = ClientConn::New(*qc);
  co_return co_await std::move(n);
}

// The body bytes a generated response carries: byte i is i * 7 + 3.
inline std::vector<uint8_t> Generated(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

}  // namespace zarvo::h3::testutil
