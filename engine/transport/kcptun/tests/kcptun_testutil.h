// Helpers shared by the kcptun tests: an in-process TCP echo server and
// stream round trips.
#pragma once

#include <memory>
#include <vector>

#include "engine/common/net/tcp.h"
#include "engine/common/net/tests/test_util.h"
#include "engine/common/net/udp.h"
#include "engine/transport/kcptun/kcptun.h"
#include "tests/support/coro.h"

namespace zarvo::kcptun::testutil {

using net::testutil::RandomBytes;

// Echoes a stream until its end, then half-closes (or closes) back.
inline Task<void> Echo(net::ConnPtr c) {
  std::vector<uint8_t> buf(32768);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    if (!co_await c->Write(net::ConstBytes(buf).first(*r))) break;
  }
  if (!co_await c->CloseWrite()) c->Close();
}

inline Task<void> EchoAccept(std::shared_ptr<net::TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    async::Spawn((*c)->GetExecutor(), Echo(*c));
  }
}

// Writes data, half-closes, reads everything back at the same time.
inline Task<Result<std::vector<uint8_t>>> RoundTrip(net::ConnPtr c, std::vector<uint8_t> data) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto reader = net::testutil::ReadAll(c);
  auto got = boost::asio::co_spawn(ex, std::move(reader), boost::asio::use_awaitable);
  if (auto w = co_await c->Write(data); !w) co_return Fail(w.error());
  if (auto cw = co_await c->CloseWrite(); !cw) co_return Fail(cw.error());
  auto out = co_await std::move(got);
  c->Close();
  co_return out;
}

// Writes data and reads as many bytes back without half-closing: the
// kcptun peers end both directions at a stream's first end.
inline Task<Result<std::vector<uint8_t>>> EchoExact(net::ConnPtr c, std::vector<uint8_t> data) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto reader = [](net::ConnPtr c, size_t n) -> Task<Result<std::vector<uint8_t>>> {
    std::vector<uint8_t> out(n);
    if (auto r = co_await net::ReadFull(c, out); !r) co_return Fail(r.error());
    co_return out;
  }(c, data.size());
  auto got = boost::asio::co_spawn(ex, std::move(reader), boost::asio::use_awaitable);
  if (auto w = co_await c->Write(data); !w) co_return Fail(w.error());
  auto out = co_await std::move(got);
  c->Close();
  co_return out;
}

// A fresh UDP socket towards 127.0.0.1:port.
inline Task<Result<DialResult>> DialUdp(uint16_t port, async::Context) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto pc = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
  if (!pc) co_return Fail(pc.error());
  co_return DialResult{*pc, netip::AddrPort(netip::Addr::V4Loopback(), port)};
}

inline DialFunc UdpDial(uint16_t port) {
  return [port](async::Context ctx) { return DialUdp(port, std::move(ctx)); };
}

}  // namespace zarvo::kcptun::testutil
