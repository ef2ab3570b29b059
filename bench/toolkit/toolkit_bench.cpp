// Buffer pool throughput and the cost of an engine log call.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/common/buf/buf.h"
#include "engine/common/observable/chan.h"
#include "engine/common/pool/pool.h"
#include "engine/log/log.h"

namespace {

using namespace zarvo;

// One Get/Put pair of a relay-sized block; run with 1 and 2 threads.
void BM_PoolGetPut(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    pool::Slice s = pool::Get(size);
    benchmark::DoNotOptimize(s.data);
    (void)pool::Put(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolGetPut)->Arg(64)->Arg(2048)->Arg(16384)->Arg(65536)->Threads(1)->Threads(2);

// Several blocks held at once, as a flow holds its buffers.
void BM_PoolBurst(benchmark::State& state) {
  std::vector<pool::Slice> held(32);
  for (auto _ : state) {
    for (auto& s : held) s = pool::Get(16384);
    for (auto& s : held) (void)pool::Put(s);
  }
  state.SetItemsProcessed(state.iterations() * 32);
}
BENCHMARK(BM_PoolBurst)->Threads(1)->Threads(2);

// The same with plain operator new/delete, for comparison.
void BM_NewDelete(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    auto* p = static_cast<uint8_t*>(::operator new(size));
    benchmark::DoNotOptimize(p);
    ::operator delete(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewDelete)->Arg(16384)->Threads(1)->Threads(2);

void BM_NewPacket(benchmark::State& state) {
  for (auto _ : state) {
    buf::Buffer b = buf::NewPacket();
    benchmark::DoNotOptimize(b.Raw().data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_NewPacket);

// An info message with the level at info, printed to a discarding writer,
// nobody subscribed.
void BM_LogNoSubscriber(benchmark::State& state) {
  log::Logger l(log::Logger::Options{log::DiscardWriter()});
  for (auto _ : state)
    l.Log(log::LogLevel::Info, "[TCP] 127.0.0.1:50000 --> example.com:443 match Match using DIRECT");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogNoSubscriber);

// A debug message filtered out by the level (nobody subscribed).
void BM_LogFilteredOut(benchmark::State& state) {
  log::Logger l(log::Logger::Options{log::DiscardWriter()});
  l.SetLevel(log::LogLevel::Warning);
  for (auto _ : state) l.Log(log::LogLevel::Debug, "[DNS] cache hit example.com");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogFilteredOut);

// The same through the engine's log with a fmt format.
void BM_LogFilteredOutFormatted(benchmark::State& state) {
  log::SetOutput(log::DiscardWriter());
  log::SetLevel(log::LogLevel::Warning);
  for (auto _ : state) log::Debugln("[DNS] %s --> %d", "example.com", 42);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogFilteredOutFormatted);

// With a subscriber draining on its own thread: every call is handed to the
// delivery thread.
// A logger whose events a subscriber drains on its own thread.
struct DrainedLogger {
  log::Logger l{log::Logger::Options{log::DiscardWriter()}};
  log::Subscription sub = [this] {
    l.SetLevel(log::LogLevel::Warning);
    return l.Subscribe();
  }();
  std::atomic<bool> stop{false};
  std::thread reader{[this] {
    while (!stop) (void)sub->ReceiveFor(std::chrono::milliseconds(10));
  }};
  ~DrainedLogger() {
    stop = true;
    reader.join();
  }
};

void BM_LogWithSubscriber(benchmark::State& state) {
  DrainedLogger d;
  for (auto _ : state) d.l.Log(log::LogLevel::Debug, "[DNS] cache hit example.com");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogWithSubscriber);

// Events spaced out as a busy engine logs them (a flow's lines some 50 us
// apart): what each costs the whole process, caller, delivery thread and
// subscriber together, when the other threads have gone idle in between.
void BM_LogSparseWithSubscriber(benchmark::State& state) {
  DrainedLogger d;
  auto cpu = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 + u.ru_utime.tv_usec + u.ru_stime.tv_usec;
  };
  // The spacing alone, without logging, is measured and taken off.
  auto spaced = [](int n, auto&& each) {
    for (int i = 0; i < n; ++i) {
      each();
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  };
  constexpr int kEvents = 2000;
  double total = 0, idle = 0;
  for (auto _ : state) {
    double t0 = cpu();
    spaced(kEvents, [] {});
    double t1 = cpu();
    spaced(kEvents, [&d] { d.l.Log(log::LogLevel::Debug, "[DNS] cache hit example.com"); });
    double t2 = cpu();
    idle += t1 - t0;
    total += t2 - t1;
  }
  state.counters["cpu_us_per_event"] = (total - idle) / (kEvents * static_cast<double>(state.iterations()));
}
BENCHMARK(BM_LogSparseWithSubscriber)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
