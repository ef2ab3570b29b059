// Throughput of one TCP stream through our connection interface on loopback.
#include <benchmark/benchmark.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"

namespace {

using namespace zarvo;
namespace asio = boost::asio;

async::Task<void> Sink(net::ConnPtr c) {
  std::vector<uint8_t> buf(64 * 1024);
  while (co_await c->Read(buf)) {
  }
}

void BM_LoopbackStream(benchmark::State& state) {
  async::Runtime rt(2);
  auto l = net::TcpListener::Listen(rt.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  auto accept = asio::co_spawn(rt.ExecutorAt(0), (*l)->Accept(), asio::use_future);
  auto client = asio::co_spawn(rt.ExecutorAt(1), net::DialTcp((*l)->Addr()), asio::use_future).get();
  auto server = accept.get();
  async::Spawn(rt.ExecutorAt(0), Sink(*server));
  std::vector<uint8_t> chunk(static_cast<size_t>(state.range(0)), 0x5a);
  auto c = *client;
  for (auto _ : state) {
    asio::co_spawn(rt.ExecutorAt(1), c->Write(chunk), asio::use_future).get();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  c->Close();
  rt.Stop();
}
BENCHMARK(BM_LoopbackStream)->Arg(16 * 1024)->Arg(256 * 1024)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
