// Both ends of one QUIC connection on loopback, each with its connection
// state, and an association on each end of one UDP request stream; the
// connection runs on the test runtime's first loop.
#pragma once

#include "engine/common/net/udp.h"
#include "engine/transport/shadowquic/udp.h"
#include "engine/transport/shadowquic/wire.h"
#include "lib/quic/io/io.h"
#include "lib/tls/tlsengine/tests/selfsigned.h"
#include "tests/support/coro.h"

namespace zarvo::shadowquic {

struct Pair {
  std::shared_ptr<quicio::Endpoint> ep;
  std::shared_ptr<ConnState> client, server;
  std::shared_ptr<Association> c, s;
};

// A client connection to at, datagrams on.
inline net::Task<Result<std::shared_ptr<quicio::Connection>>> DialClient(netip::AddrPort at) {
  auto pc = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  if (!pc) co_return Fail(pc.error());
  tlsengine::Config tls;
  tls.server_name = "sq.test";
  tls.alpn = std::vector<std::string>{"sq"};
  tls.insecure_skip_verify = true;
  quic::ConnectionConfig q;
  q.enable_datagrams = true;
  auto d = quicio::Dial(*pc, at, tls, q);
  co_return co_await std::move(d);
}

inline net::Task<Result<Pair>> Connect(Association::Mode mode) {
  static auto cert = tlsengine::fixtures::MakeSelfSigned("P-256").ServerCert();
  quic::EndpointConfig ec;
  ec.tls.certificates = {cert};
  ec.tls.alpn = {"sq"};
  ec.connection.enable_datagrams = true;
  auto spc = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  if (!spc) co_return Fail(spc.error());
  Pair p;
  p.ep = quicio::Endpoint::Listen(*spc, ec);
  auto dial = DialClient(p.ep->Addr());
  auto cc = co_await std::move(dial);
  if (!cc) co_return Fail(cc.error());
  auto accept = p.ep->Accept();
  auto sc = co_await std::move(accept);
  if (!sc) co_return Fail(sc.error());
  p.client = ConnState::New(*cc);
  p.server = ConnState::New(*sc);

  auto open = (*cc)->OpenStreamSync(true);
  auto cs = co_await std::move(open);
  if (!cs) co_return Fail(cs.error());
  const uint8_t cmd = mode == Association::Mode::kStream ? kCmdUDPStream : kCmdUDPDatagram;
  auto req = WriteRequest(*cs, cmd, UnspecifiedAddr());
  if (auto r = co_await std::move(req); !r) co_return Fail(r.error());
  p.c = Association::New(p.client, *cs, mode);
  auto take = (*sc)->AcceptStream(true);
  auto ss = co_await std::move(take);
  if (!ss) co_return Fail(ss.error());
  std::vector<uint8_t> head(8);
  auto rd = net::ReadFull(*ss, head);
  if (auto r = co_await std::move(rd); !r) co_return Fail(r.error());
  if (head != (std::vector<uint8_t>{cmd, 0x01, 0, 0, 0, 0, 0, 0})) co_return Fail(Error("unexpected request"));
  p.s = Association::New(p.server, *ss, mode);
  co_return p;
}

}  // namespace zarvo::shadowquic
