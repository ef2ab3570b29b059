// AnyTLS sessions on loopback TCP (no TLS: the rows show the session
// layer's own cost): (b) 200 sequential flows of 1 KiB request and answer
// with the pool beside one carrier per flow (disable-reuse), and a bulk
// row, 16 MiB through one stream against the same bytes on the bare TCP
// connection.
#include <benchmark/benchmark.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/net/tcp.h"
#include "engine/transport/anytls/client.h"

namespace {

using namespace zarvo;

constexpr size_t kKiB = 1024;
constexpr size_t kBulk = 16 << 20;

net::Task<void> Echo(anytls::StreamPtr st) {
  (void)co_await st->HandshakeSuccess();
  std::vector<uint8_t> buf(65536);
  for (;;) {
    auto n = co_await st->Read(buf);
    if (!n) break;
    if (!co_await st->Write(net::ConstBytes(buf).first(*n))) break;
  }
  (void)co_await st->CloseWithError(net::deadline::ErrClosedPipe());
}

net::Task<void> Serve(net::ConnPtr c) {
  auto ex = c->GetExecutor();
  auto s = anytls::Session::NewServerSession(
      c, [ex](anytls::StreamPtr st) { async::Spawn(ex, Echo(std::move(st))); },
      std::make_shared<anytls::PaddingRef>());
  co_await s->Run();
  (void)s->Close();
}

net::Task<void> AcceptLoop(std::shared_ptr<net::Listener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    auto ex = (*c)->GetExecutor();
    async::Spawn(ex, Serve(*c));
  }
}

net::Task<Result<net::ConnPtr>> DialTo(netip::AddrPort a) { co_return co_await net::DialTcp(a); }

net::Task<void> WriteAll(net::ConnPtr c, std::shared_ptr<std::vector<uint8_t>> data) {
  (void)co_await c->Write(*data);
}

net::Task<Result<size_t>> Flows(std::shared_ptr<anytls::SessionClient> pool, int n, size_t size) {
  auto req = std::make_shared<std::vector<uint8_t>>(size, 'q');
  std::vector<uint8_t> got(size);
  auto ctx = async::Context::Background();
  for (int i = 0; i < n; i++) {
    auto st = co_await pool->CreateStream(ctx);
    if (!st) co_return Fail(st.error());
    net::ConnPtr c = *st;
    // Written beside the read: the echo comes back while the request is
    // still going out.
    async::Spawn(c->GetExecutor(), WriteAll(c, req));
    if (auto r = co_await net::ReadFull(c, got); !r) co_return Fail(r.error());
    (void)co_await (*st)->CloseWithError(net::deadline::ErrClosedPipe());
  }
  co_return size_t(n);
}

struct Loop {
  boost::asio::io_context io;
  std::shared_ptr<net::Listener> l;
  netip::AddrPort addr;
  std::thread t;
  Loop() {
    auto made = net::TcpListener::Listen(io.get_executor(), {netip::Addr::V4Loopback(), 0});
    l = std::move(*made);
    addr = l->Addr();
    boost::asio::co_spawn(io, AcceptLoop(l), boost::asio::detached);
    t = std::thread([this] { io.run(); });
  }
  ~Loop() {
    l->Close();
    io.stop();
    t.join();
  }
  template <class T>
  T Run(net::Task<T> task) {
    return boost::asio::co_spawn(io, std::move(task), boost::asio::use_future).get();
  }
};

void SequentialFlows(benchmark::State& state, bool reuse) {
  Loop loop;
  anytls::PoolConfig cfg;
  cfg.DisableReuse = !reuse;
  cfg.Executor = loop.io.get_executor();
  auto addr = loop.addr;
  auto pool = anytls::SessionClient::New([addr](async::Context) { return DialTo(addr); },
                                         std::make_shared<anytls::PaddingRef>(), cfg);
  for (auto _ : state) {
    auto r = loop.Run(Flows(pool, 200, kKiB));
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  (void)pool->Close();
}
BENCHMARK_CAPTURE(SequentialFlows, pooled, true)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(SequentialFlows, one_carrier_per_flow, false)->Unit(benchmark::kMillisecond)->UseRealTime();

void Bulk(benchmark::State& state) {
  Loop loop;
  anytls::PoolConfig cfg;
  cfg.Executor = loop.io.get_executor();
  auto addr = loop.addr;
  auto pool = anytls::SessionClient::New([addr](async::Context) { return DialTo(addr); },
                                         std::make_shared<anytls::PaddingRef>(), cfg);
  for (auto _ : state) {
    auto r = loop.Run(Flows(pool, 1, kBulk));
    if (!r) state.SkipWithError(r.error().Text().c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kBulk) * 2);
  (void)pool->Close();
}
BENCHMARK(Bulk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
