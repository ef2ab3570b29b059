// What the handshake-rate benchmarks share: 4 clients in parallel on one
// runtime that also runs the server, 16 handshakes each per iteration; a
// server end reads until its client closes.
#pragma once

#include <future>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/tcp.h"
#include "lib/tls/ssl/config.h"
#include "lib/tls/tlsengine/conn.h"

namespace zarvo::bench {

inline constexpr int kClients = 4;
inline constexpr int kPerClient = 16;
inline constexpr const char* kName = "cover.test";

inline async::Task<void> DrainAndClose(net::ConnPtr c) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
  }
  c->Close();
}

// The settings of the plain TLS client: no check, no session offered.
inline ssl::Config PlainClientSettings() {
  ssl::Config cfg;
  cfg.ServerName = kName;
  cfg.InsecureSkipVerify = true;
  cfg.SessionTicketsDisabled = true;
  return cfg;
}

// n plain TLS handshakes in a row to port, each on the engine settings
// that engine() makes, each connection closed once through.
template <class Engine>
async::Task<bool> PlainClient(uint16_t port, int n, Engine engine) {
  for (int i = 0; i < n; ++i) {
    auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
    if (!tcp) co_return false;
    auto c = tlsengine::TlsConn::Client(*tcp, engine());
    auto h = co_await c->Handshake();
    c->Close();
    if (!h) {
      fprintf(stderr, "%s\n", h.error().Text().c_str());
      co_return false;
    }
  }
  co_return true;
}

// Runs kClients clients from make() per iteration and counts handshakes.
template <class MakeClient>
void RunBatches(benchmark::State& state, async::Runtime& rt, MakeClient make) {
  for (auto _ : state) {
    std::vector<std::future<bool>> done;
    for (int i = 0; i < kClients; ++i)
      done.push_back(boost::asio::co_spawn(rt.NextExecutor(), make(), boost::asio::use_future));
    for (auto& f : done)
      if (!f.get()) state.SkipWithError("handshake failed");
  }
  state.SetItemsProcessed(state.iterations() * kClients * kPerClient);
}

}  // namespace zarvo::bench
