// Fake carriers: hand-made TLS records (hellos, change cipher spec,
// application data) and a fake TLS client and server on pipes, enough for
// the relay and the hidden connection to key and pass records without a
// real handshake.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/common/net/deadline/deadline.h"
#include "engine/transport/tlsmirror/carrier.h"
#include "tests/support/coro.h"

namespace zarvo::tlsmirror::testutil {

using Buf = std::vector<uint8_t>;

inline Buf RecordBytes(uint8_t type, Buf frag, std::array<uint8_t, 2> version = {3, 3}) {
  Buf b{type, version[0], version[1], uint8_t(frag.size() >> 8), uint8_t(frag.size())};
  b.insert(b.end(), frag.begin(), frag.end());
  return b;
}

inline Random32 Fill(uint8_t v) {
  Random32 r;
  r.fill(v);
  return r;
}

// A ClientHello fragment of 38 bytes (type, length, version, random).
inline Buf ClientHello(const Random32& random) {
  Buf f{1, 0, 0, 34, 3, 3};
  f.insert(f.end(), random.begin(), random.end());
  return RecordBytes(22, f, {3, 1});
}

// A ServerHello with the given session ID length and cipher suite.
inline Buf ServerHello(const Random32& random, uint16_t suite, size_t sessionID = 0) {
  Buf f{2, 0, 0, 0, 3, 3};
  f.insert(f.end(), random.begin(), random.end());
  f.push_back(uint8_t(sessionID));
  f.insert(f.end(), sessionID, 0x55);
  f.push_back(uint8_t(suite >> 8));
  f.push_back(uint8_t(suite));
  f.push_back(0);  // compression
  return RecordBytes(22, f);
}

inline Buf AppData(size_t n, uint8_t fill = 0xAB) { return RecordBytes(23, Buf(n, fill)); }

inline const Key32& TestKey() {
  static const Key32 k = [] {
    Key32 x;
    for (size_t i = 0; i < x.size(); ++i) x[i] = uint8_t(i * 7 + 1);
    return x;
  }();
  return k;
}

inline async::Task<Result<void>> WriteAll(net::ConnPtr c, Buf b) {
  auto w = co_await c->Write(b);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

// Reads until n bytes arrived or the stream ends.
inline async::Task<Buf> ReadN(net::ConnPtr c, size_t n) {
  Buf out;
  Buf buf(65536);
  while (out.size() < n) {
    auto r = co_await c->Read(net::Bytes(buf.data(), std::min(buf.size(), n - out.size())));
    if (!r) break;
    out.insert(out.end(), buf.begin(), buf.begin() + *r);
  }
  co_return out;
}

// Reads and throws away until the stream ends; counts what it saw.
inline async::Task<void> Drain(net::ConnPtr c, std::shared_ptr<Buf> seen) {
  Buf buf(65536);
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) co_return;
    if (seen) seen->insert(seen->end(), buf.begin(), buf.begin() + *r);
  }
}

// Client relay -> network -> server relay around a fake TLS exchange.
struct FakeTunnel {
  net::ConnPtr fakeClient, fakeServer;  // the TLS endpoints' sides
  Carrier client, server;
  std::shared_ptr<HiddenConn> served;  // handed out by the server carrier
  Event servedEvent;
  // Waits for the server carrier's hidden connection.
  async::Task<std::shared_ptr<HiddenConn>> Served() {
    Stops none;
    co_await WaitEvent(&servedEvent, none);
    co_return served;
  }
};

// Builds the tunnel and runs the fake handshake: hellos (with suite),
// for explicit-nonce suites a change cipher spec and a zero-nonce
// handshake record each way, then one application-data record each way so
// that both directions are ready. Nobody reads the fake endpoints after.
// clientNetwork, when set, wraps the client carrier's end of the network.
inline async::Task<std::shared_ptr<FakeTunnel>> StartFakeTunnel(
    Config cfg, uint16_t suite, std::function<net::ConnPtr(net::ConnPtr)> clientNetwork = {}) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto t = std::make_shared<FakeTunnel>();
  auto [fc, cl] = net::deadline::Pipe(ex);
  auto [cn, sn] = net::deadline::Pipe(ex);
  auto [sm, fs] = net::deadline::Pipe(ex);
  t->fakeClient = fc;
  t->fakeServer = fs;
  net::ConnPtr network = cn;
  if (clientNetwork) network = clientNetwork(network);
  auto c = NewClientCarrier(cl, network, TestKey(), cfg);
  EXPECT_TRUE(c.has_value());
  t->client = *c;
  std::weak_ptr<FakeTunnel> weak = t;
  auto s = NewServerCarrier(async::Context::Background(), sn, sm, TestKey(), cfg,
                            [weak](std::shared_ptr<HiddenConn> h) {
                              if (auto tt = weak.lock()) {
                                tt->served = h;
                                tt->servedEvent.Fire();
                              }
                            });
  EXPECT_TRUE(s.has_value());
  t->server = *s;
  const bool explicitSuite =
      std::find(cfg.ExplicitNonceCipherSuites.begin(), cfg.ExplicitNonceCipherSuites.end(), suite) !=
      cfg.ExplicitNonceCipherSuites.end();
  Buf clientFlight = ClientHello(Fill(0x11));
  Buf serverFlight = ServerHello(Fill(0x22), suite);
  Buf clientFinish, serverFinish;
  if (explicitSuite) {
    Buf finished(40, 0);
    finished[20] = 9;
    clientFinish = RecordBytes(20, {1});
    auto f = RecordBytes(22, finished);
    clientFinish.insert(clientFinish.end(), f.begin(), f.end());
    serverFinish = clientFinish;
  }
  auto a = AppData(40);
  clientFinish.insert(clientFinish.end(), a.begin(), a.end());
  serverFinish.insert(serverFinish.end(), a.begin(), a.end());
  // Client hello through to the fake server; server flight back.
  async::Spawn(ex,
               [](net::ConnPtr c, Buf b) -> async::Task<void> { co_await WriteAll(c, b); }(fc, clientFlight));
  auto got = co_await ReadN(fs, clientFlight.size());
  EXPECT_EQ(got, clientFlight);
  async::Spawn(ex,
               [](net::ConnPtr c, Buf b) -> async::Task<void> { co_await WriteAll(c, b); }(fs, serverFlight));
  got = co_await ReadN(fc, serverFlight.size());
  EXPECT_EQ(got, serverFlight);
  async::Spawn(ex,
               [](net::ConnPtr c, Buf b) -> async::Task<void> { co_await WriteAll(c, b); }(fc, clientFinish));
  got = co_await ReadN(fs, clientFinish.size());
  EXPECT_EQ(got, clientFinish);
  async::Spawn(ex,
               [](net::ConnPtr c, Buf b) -> async::Task<void> { co_await WriteAll(c, b); }(fs, serverFinish));
  got = co_await ReadN(fc, serverFinish.size());
  EXPECT_EQ(got, serverFinish);
  co_return t;
}

}  // namespace zarvo::tlsmirror::testutil
