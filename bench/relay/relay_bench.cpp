// Relayed TCP streams on loopback, measured against a direct transfer and a
// plain socat relay in the same run. Reported per run: throughput, the relay
// thread's CPU seconds per GB, allocator calls per MB on the relay thread
// once the stream is running, and for the framed runs how often the framing
// had to copy a chunk. BM_IdleFlows measures one busy spliced flow beside
// 2,000 idle ones (run it as an unprivileged user: root is exempt from the
// kernel's pipe budget).
//
// BM_StallHunt repeats 8 parallel streams many times, looking for a run far
// below the others, and traces such a run.
//
// Syscalls per MB of the relay thread: the bench prints the relay thread's
// id; run it under `strace -f -ff -o /tmp/relay` with ZARVO_RELAY_BENCH_MB
// set to a smaller volume and count the lines of /tmp/relay.<id>.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <new>
#include <sstream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/tests/framing.h"
#include "engine/common/net/wrappers.h"

// Allocation counting on threads that opted in.
namespace {
// Thread-local, so a thread counts nothing until SetCounting has run on it. The benchmark's own
// threads therefore stay out of the figure.
thread_local bool count_allocs = false;
// One total for the whole process. Relaxed increments are enough because only the sum matters, not
// its order with other memory.
std::atomic<uint64_t> allocs{0};
}  // namespace

// Replaces the global operator new for the whole program. malloc(0) may return null, which would
// look like exhaustion here, so a request for zero bytes asks for one.
void* operator new(size_t n) {
  if (count_allocs) allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Memory comes from malloc above, so both forms of delete must hand it to free. Changing one side
// of the pair means changing the other.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using namespace zarvo;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr size_t kChunk = 256 * 1024;

// Bytes per in-process run: 4 GiB, or ZARVO_RELAY_BENCH_MB.
uint64_t RunBytes() {
  // The shift makes the value MiB: "64" gives 67108864 bytes. A whole number of MiB is also a
  // multiple of kChunk, which matters because Source sends whole chunks only and BM_Stream
  // compares the byte counts for equality.
  if (const char* mb = std::getenv("ZARVO_RELAY_BENCH_MB")) return std::strtoull(mb, nullptr, 10) << 20;
  return 4ull << 30;
}

// The clock used here measures the calling thread, so the reading has to happen inside a task on
// ex. The caller blocks until the task has run, which keeps the captured promise alive; calling
// this from ex's own thread would wait forever.
double ThreadCpu(const net::Executor& ex) {
  std::promise<double> p;
  asio::post(ex, [&] {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    p.set_value(static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9);
  });
  return p.get_future().get();
}

// The flag belongs to the thread that sets it, hence the post. Once this returns, the new setting
// is in force on that thread. As with ThreadCpu, the caller must be on another thread.
void SetCounting(const net::Executor& ex, bool on) {
  std::promise<void> p;
  asio::post(ex, [&] {
    count_allocs = on;
    p.set_value();
  });
  p.get_future().get();
}

// Starts the coroutine on ex and blocks the calling thread for its result; an exception thrown
// inside is rethrown here. It must not be called from the thread that runs ex.
template <class T>
T RunOn(const net::Executor& ex, async::Task<T> t) {
  return asio::co_spawn(ex, std::move(t), asio::use_future).get();
}

// Stops only when Read gives no value, so it relies on the sender closing its write side and, in
// relayed runs, on the relay passing that on.
async::Task<uint64_t> Sink(net::ConnPtr c) {
  std::vector<uint8_t> buf(kChunk);
  uint64_t n = 0;
  for (;;) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    n += *r;
  }
  co_return n;
}

// Sends whole chunks, so a total that is not a multiple of kChunk is rounded up: 300000 would send
// 524288 bytes. The final CloseWrite is what lets Sink finish.
async::Task<void> Source(net::ConnPtr c, uint64_t total) {
  std::vector<uint8_t> buf(kChunk, 0x5a);
  for (uint64_t sent = 0; sent < total; sent += kChunk)
    if (!co_await c->Write(buf)) break;
  (void)co_await c->CloseWrite();
}

// How the relay's outbound side is wrapped.
enum Mode { kDirect, kSplice, kCopy, kFramed, kFramedNoHeadroom };
using FramingPtr = std::shared_ptr<net::testutil::TestFraming>;

// Only the framed modes fill *framing, which gives the benchmark access to the layer's counters
// after the transfer. The other modes leave it as it was.
net::ConnPtr WrapOut(net::ConnPtr out, Mode mode, FramingPtr* framing) {
  switch (mode) {
    case kCopy:
      // An opaque layer that changes nothing: the relay copies through
      // pooled blocks, as it does for every encrypted protocol.
      return std::make_shared<net::ConnWrapper>(out);
    case kFramed:
    case kFramedNoHeadroom:
      *framing = std::make_shared<net::testutil::TestFraming>(out, 0x3c, mode == kFramed);
      return *framing;
    // The bare connection goes to the relay, with no layer between it and the socket.
    default:
      return out;
  }
}

// Serves exactly one connection and then ends, so each relayed flow needs its own spawn. The outer
// framing pointer is a slot shared with the caller: it is empty at first and is filled once the
// outbound dial has succeeded.
async::Task<void> RelayOne(std::shared_ptr<net::TcpListener> front, netip::AddrPort back, Mode mode,
                           std::shared_ptr<FramingPtr> framing) {
  auto in = co_await front->Accept();
  if (!in) co_return;
  auto out = co_await net::DialTcp(back);
  if (!out) co_return;
  auto wrapped = WrapOut(*out, mode, framing.get());
  co_await net::Relay(*in, wrapped);
}

// Accepts until the listener fails, for instance because it was closed. Each flow is spawned
// separately, so a long transfer does not hold up the next accept.
async::Task<void> RelayAll(std::shared_ptr<net::TcpListener> front, netip::AddrPort back) {
  for (;;) {
    auto in = co_await front->Accept();
    if (!in) co_return;
    auto ex = (*in)->GetExecutor();
    // The connection and address are passed as parameters, not captured. A coroutine copies its
    // parameters into its frame, but the lambda object itself is gone after this statement.
    async::Spawn(ex, [](net::ConnPtr in, netip::AddrPort back) -> async::Task<void> {
      auto out = co_await net::DialTcp(back);
      if (!out) co_return;
      co_await net::Relay(in, *out);
    }(*in, back));
  }
}

// The id is that of the calling thread, so it has to be asked for from inside the relay's
// executor.
void PrintRelayThread(const net::Executor& ex) {
  std::promise<long> p;
  asio::post(ex, [&] { p.set_value(syscall(SYS_gettid)); });
  std::fprintf(stderr, "relay thread id %ld\n", p.get_future().get());
}

void BM_Stream(benchmark::State& state) {
  auto mode = static_cast<Mode>(state.range(0));
  bool framed = mode == kFramed || mode == kFramedNoHeadroom;
  uint64_t bytes = RunBytes();
  // The client runs on io thread 0, the sink on io thread 1 and the relay alone on its own
  // runtime, so the CPU time read from the relay thread holds none of the endpoints' work.
  async::Runtime io(2), relay_rt(1);
  if (mode != kDirect) PrintRelayThread(relay_rt.ExecutorAt(0));
  // Port 0 lets the kernel pick a free port; Addr() then gives the real one.
  auto sink_l = net::TcpListener::Listen(io.ExecutorAt(1), {netip::Addr::V4Loopback(), 0});
  std::shared_ptr<net::TcpListener> sink_listener(std::move(*sink_l));
  netip::AddrPort target = sink_listener->Addr();
  std::shared_ptr<net::TcpListener> front;
  auto framing = std::make_shared<FramingPtr>();
  if (mode != kDirect) {
    auto fl = net::TcpListener::Listen(relay_rt.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
    front = std::move(*fl);
    // RelayOne takes the sink's address by value before target is changed to the relay's own on
    // the next line. It is spawned once, outside the loop, and handles one connection, so the
    // relayed modes depend on the registration's single iteration.
    async::Spawn(relay_rt.ExecutorAt(0), RelayOne(front, target, mode, framing));
    target = front->Addr();
  }
  for (auto _ : state) {
    // The accept is started before the dial and collected after it. In relayed modes the sink's
    // connection appears only once the relay has accepted the client and dialled on.
    auto accepted = asio::co_spawn(io.ExecutorAt(1), sink_listener->Accept(), asio::use_future);
    auto client = RunOn(io.ExecutorAt(0), net::DialTcp(target));
    auto server = accepted.get();
    // The framed runs read the frames back at the sink, checking each tag.
    net::ConnPtr sink_conn = *server;
    if (framed) sink_conn = std::make_shared<net::testutil::TestFraming>(*server, 0x3c);
    // The sink must be reading before the source starts: RunOn below blocks until everything is
    // written, which cannot happen once the socket buffers are full and nobody reads.
    auto sink = asio::co_spawn(io.ExecutorAt(1), Sink(sink_conn), asio::use_future);
    double cpu0 = ThreadCpu(relay_rt.ExecutorAt(0));
    SetCounting(relay_rt.ExecutorAt(0), true);
    // Cleared after counting is switched on, so allocations from the set-up are left out.
    allocs.store(0);
    auto t0 = std::chrono::steady_clock::now();
    RunOn(io.ExecutorAt(0), Source(*client, bytes));
    // The clock stops only after the sink has seen the end of the stream, so bytes still in the
    // relay or in socket buffers are included in the time.
    uint64_t got = sink.get();
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    SetCounting(relay_rt.ExecutorAt(0), false);
    double cpu = ThreadCpu(relay_rt.ExecutorAt(0)) - cpu0;
    double gb = static_cast<double>(got) / 1e9;
    if (got != bytes) state.SkipWithError("the sink did not get every byte");
    // These are decimal units: 4 GiB is 4.295 GB, so a run of 2 s reports about 17.2 Gbit/s.
    state.counters["Gbit/s"] = gb * 8 / secs;
    if (mode != kDirect) {
      state.counters["relay_cpu_s_per_GB"] = cpu / gb;
      state.counters["allocs_per_MB"] = static_cast<double>(allocs.load()) / (static_cast<double>(got) / 1e6);
    }
    // The slot is still empty if the relay never got as far as wrapping its outbound connection.
    if (framed && *framing) {
      auto& f = **framing;
      state.counters["copies_per_frame"] = static_cast<double>(f.copies) / static_cast<double>(f.frames);
      state.counters["KiB_per_frame"] = static_cast<double>(got) / 1024.0 / static_cast<double>(f.frames);
    }
    (*client)->Close();
    (*server)->Close();
    // The benchmark is registered with manual time, so this value, not the loop's own duration, is
    // what gets reported.
    state.SetIterationTime(secs);
  }
  sink_listener->Close();
  io.Stop();
  relay_rt.Stop();
}
BENCHMARK(BM_Stream)
    ->ArgName("mode")
    ->Arg(kDirect)
    ->Arg(kSplice)
    ->Arg(kCopy)
    ->Arg(kFramed)
    ->Arg(kFramedNoHeadroom)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

// A connected flow through the relay: client -> relay -> server.
struct Flow {
  // The two endpoints only. The relay's own pair of connections is held by its coroutine.
  net::ConnPtr client, server;
};

async::Task<Result<void>> SendPing(net::ConnPtr c) {
  std::array<uint8_t, 4> ping{'p', 'i', 'n', 'g'};
  auto w = co_await c->Write(ping);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

// Waits for all four bytes, even if they arrive in pieces. The contents are not compared; arrival
// is what counts.
async::Task<Result<void>> TakePing(net::ConnPtr c) {
  std::array<uint8_t, 4> got{};
  co_return co_await net::ReadFull(c, got);
}

// Opens one flow: the relay accepts on front and dials the sink listener;
// the client lives on io thread 0, the server on io thread 1. One round
// each way, so both relay directions have moved bytes before they idle.
Result<Flow> OpenFlow(std::shared_ptr<net::TcpListener> front, std::shared_ptr<net::TcpListener> sink,
                      const net::Executor& relay_ex, async::Runtime& io) {
  // The accept is queued first and a fresh RelayOne spawned next, so both hops have a taker when
  // the client dials.
  auto accepted = asio::co_spawn(io.ExecutorAt(1), sink->Accept(), asio::use_future);
  async::Spawn(relay_ex, RelayOne(front, sink->Addr(), kSplice, std::make_shared<FramingPtr>()));
  auto c = RunOn(io.ExecutorAt(0), net::DialTcp(front->Addr()));
  if (!c) return Fail(c.error());
  auto s = accepted.get();
  if (!s) return Fail(s.error());
  // The first pass goes client to server, the second back. Each half runs on the executor of the
  // connection it uses, and the calling thread waits for it before going on.
  for (auto [from, to] : {std::pair<net::ConnPtr, net::ConnPtr>{*c, *s}, {*s, *c}}) {
    if (auto r = RunOn(from->GetExecutor(), SendPing(from)); !r) return Fail(r.error());
    if (auto r = RunOn(to->GetExecutor(), TakePing(to)); !r) return Fail(r.error());
  }
  return Flow{*c, *s};
}

// One busy spliced flow beside many idle ones, all relayed on one thread:
// idle flows hold no pipe, so the busy one keeps full-size pipes however
// many there are.
void BM_IdleFlows(benchmark::State& state) {
  size_t idle = static_cast<size_t>(state.range(0));
  // ZARVO_RELAY_BENCH_IDLE replaces the 2,000 (10,000 needs `ulimit -Hn`
  // above 40,000).
  if (const char* n = std::getenv("ZARVO_RELAY_BENCH_IDLE"); n && idle > 0) idle = std::strtoull(n, nullptr, 10);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  // Raises the soft descriptor limit to the hard one, which needs no privilege. If that is
  // refused, the check below may still see the raised value, since it reads this structure.
  rl.rlim_cur = rl.rlim_max;
  setrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_cur < 4 * idle + 256) {
    state.SkipWithError("too few descriptors allowed: raise the hard limit (ulimit -Hn)");
    return;
  }
  uint64_t bytes = RunBytes();
  async::Runtime io(2), relay_rt(1);
  auto fl = net::TcpListener::Listen(relay_rt.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  auto sl = net::TcpListener::Listen(io.ExecutorAt(1), {netip::Addr::V4Loopback(), 0});
  std::shared_ptr<net::TcpListener> front(std::move(*fl)), sink_listener(std::move(*sl));
  std::vector<Flow> flows;
  // The bound is inclusive: 2000 idle flows means 2001 opened, and 0 still opens the busy one.
  for (size_t i = 0; i <= idle; ++i) {
    auto f = OpenFlow(front, sink_listener, relay_rt.ExecutorAt(0), io);
    if (!f) {
      state.SkipWithError(("opening the flows failed: " + f.error().Text()).c_str());
      return;
    }
    flows.push_back(*f);
  }
  // The last flow is the busy one.
  auto busy = flows.back();
  for (auto _ : state) {
    // The splice totals keep growing over the life of the process, so a run's share is the
    // difference between two readings.
    auto moves0 = net::detail::SpliceMoves();
    double cpu0 = ThreadCpu(relay_rt.ExecutorAt(0));
    // Counts up to a known number of bytes, unlike Sink, because the source here leaves its write
    // side open and no end of stream would come.
    auto sink = asio::co_spawn(busy.server->GetExecutor(), [](net::ConnPtr c, uint64_t want) -> async::Task<uint64_t> {
      std::vector<uint8_t> buf(kChunk);
      uint64_t n = 0;
      while (n < want) {
        auto r = co_await c->Read(buf);
        if (!r) break;
        n += *r;
      }
      co_return n;
    }(busy.server, bytes), asio::use_future);
    auto t0 = std::chrono::steady_clock::now();
    auto source = asio::co_spawn(busy.client->GetExecutor(), [](net::ConnPtr c, uint64_t total) -> async::Task<void> {
      std::vector<uint8_t> buf(kChunk, 0x5a);
      for (uint64_t sent = 0; sent < total; sent += kChunk)
        if (!co_await c->Write(buf)) break;
    }(busy.client, bytes), asio::use_future);
    uint64_t got = sink.get();
    source.get();
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = ThreadCpu(relay_rt.ExecutorAt(0)) - cpu0;
    auto moves = net::detail::SpliceMoves();
    double gb = static_cast<double>(got) / 1e9;
    state.counters["Gbit/s"] = gb * 8 / secs;
    state.counters["relay_cpu_s_per_GB"] = cpu / gb;
    // Average move size: 4 GiB in 8192 moves would give 512 KiB per splice.
    state.counters["KiB_per_splice"] =
        static_cast<double>(moves.bytes - moves0.bytes) / 1024.0 / static_cast<double>(moves.calls - moves0.calls);
    // Recorded with the result because a run as root is not comparable with an unprivileged one.
    state.counters["uid"] = static_cast<double>(getuid());
    state.counters["idle_flows"] = static_cast<double>(idle);
    state.SetIterationTime(secs);
  }
  for (auto& f : flows) {
    f.client->Close();
    f.server->Close();
  }
  // The listener is closed on the thread it works on. The captured copy keeps it alive until the
  // task has run.
  asio::post(relay_rt.ExecutorAt(0), [front] { front->Close(); });
  sink_listener->Close();
  io.Stop();
  relay_rt.Stop();
}
BENCHMARK(BM_IdleFlows)->ArgName("idle")->Arg(0)->Arg(2000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The stall hunt: many runs of 8 parallel streams (1 GiB each, or
// ZARVO_RELAY_STALL_MB), rounds of three runs in turn: direct (no relay, the
// machine's own reference), spliced through the relay, and through the copy
// path. The relay runs on 4 threads, each flow on the thread that accepted
// it. Every run prints one line (stderr); a run below 0.2x the median of its
// kind is listed again at the end with its trace: splice moves and bytes per
// move, the relay's waits for source and destination, yields, copies that
// found no pipe, the block copy's waits, the relay threads' CPU, and per
// stream its time and the longest gap between two reads at the sink.
// ZARVO_RELAY_STALL_ROUNDS sets the rounds (10).
struct StallStream {
  // Bytes actually received, which is less than wanted if the stream ended early.
  uint64_t bytes = 0;
  double secs = 0, longest_gap = 0;
};

// Measures progress as the sink sees it: a stall shows as a long gap even when the average rate
// looks normal.
async::Task<StallStream> TimedSink(net::ConnPtr c, uint64_t want) {
  std::vector<uint8_t> buf(kChunk);
  StallStream s;
  const auto t0 = std::chrono::steady_clock::now();
  // Starting from t0 makes the wait for the first byte count as a gap. Reads at 0.10, 0.15 and
  // 0.90 s give a longest gap of 0.75 s and a time of 0.90 s.
  auto last = t0;
  while (s.bytes < want) {
    auto r = co_await c->Read(buf);
    if (!r) break;
    const auto now = std::chrono::steady_clock::now();
    s.longest_gap = std::max(s.longest_gap, std::chrono::duration<double>(now - last).count());
    last = now;
    s.bytes += *r;
  }
  s.secs = std::chrono::duration<double>(last - t0).count();
  co_return s;
}

// One run's results. The counters are differences of process-wide totals, so runs must follow one
// another and never overlap.
struct StallRun {
  Mode mode;
  double secs = 0, gbps = 0, relay_cpu = 0;
  net::detail::SpliceTotals moves;
  uint64_t copy_waits = 0, splice_copies = 0;
  std::vector<StallStream> streams;
};

// Anything but direct and splice is called "copy", which fits because the stall hunt uses just
// those three modes.
const char* ModeName(Mode m) { return m == kDirect ? "direct" : m == kSplice ? "splice" : "copy"; }

void PrintStallRun(const StallRun& r, int index, bool trace) {
  // GB/s times seconds times 1000 gives MB: 5 GB/s for 2 s is 10000 MB, the divisor for the per-MB
  // figures below.
  const double mb = r.gbps * r.secs * 1e3;
  std::fprintf(stderr, "run %3d %-6s %6.2f GB/s %6.2f s", index, ModeName(r.mode), r.gbps, r.secs);
  if (r.mode != kDirect) std::fprintf(stderr, "  relay CPU %.2f s", r.relay_cpu);
  std::fprintf(stderr, "\n");
  if (!trace) return;
  const auto& m = r.moves;
  std::fprintf(stderr,
               "    spliced copies %llu, splice moves %llu (%.1f KiB each), per MB: read waits %.2f, write "
               "waits %.2f, yields %.2f; no pipe %llu; block copy waits per MB %.2f\n",
               static_cast<unsigned long long>(r.splice_copies), static_cast<unsigned long long>(m.calls),
               m.calls ? static_cast<double>(m.bytes) / 1024.0 / static_cast<double>(m.calls) : 0.0,
               static_cast<double>(m.read_waits) / mb, static_cast<double>(m.write_waits) / mb,
               static_cast<double>(m.yields) / mb, static_cast<unsigned long long>(m.no_pipe),
               static_cast<double>(r.copy_waits) / mb);
  for (size_t i = 0; i < r.streams.size(); ++i)
    std::fprintf(stderr, "    stream %zu: %.2f s, %.3f GB/s, longest gap between reads %.1f ms\n", i,
                 r.streams[i].secs, static_cast<double>(r.streams[i].bytes) / 1e9 / r.streams[i].secs,
                 r.streams[i].longest_gap * 1e3);
}

void BM_StallHunt(benchmark::State& state) {
  constexpr int kStreams = 8, kThreads = 4;
  int rounds = 10;
  if (const char* n = std::getenv("ZARVO_RELAY_STALL_ROUNDS")) rounds = std::atoi(n);
  uint64_t per_stream = 1ull << 30;
  if (const char* mb = std::getenv("ZARVO_RELAY_STALL_MB")) per_stream = std::strtoull(mb, nullptr, 10) << 20;
  async::Runtime io(kThreads), relay_rt(kThreads);
  std::vector<std::shared_ptr<net::TcpListener>> fronts, sinks;
  // One listener per thread on each side, so the choice of listener decides which thread handles a
  // connection.
  for (int k = 0; k < kThreads; ++k) {
    auto fl = net::TcpListener::Listen(relay_rt.ExecutorAt(k), {netip::Addr::V4Loopback(), 0});
    auto sl = net::TcpListener::Listen(io.ExecutorAt(k), {netip::Addr::V4Loopback(), 0});
    if (!fl || !sl) {
      state.SkipWithError("cannot listen on loopback");
      return;
    }
    fronts.emplace_back(std::move(*fl));
    sinks.emplace_back(std::move(*sl));
  }
  // Sums all relay threads, since the flows are spread over them.
  auto relay_cpu = [&] {
    double t = 0;
    for (int k = 0; k < kThreads; ++k) t += ThreadCpu(relay_rt.ExecutorAt(k));
    return t;
  };
  std::vector<StallRun> runs;
  for (auto _ : state) {
    for (int round = 0; round < rounds; ++round) {
      // The kinds take turns within a round, so a slow spell of the machine tends to touch all
      // three and not just one.
      for (Mode mode : {kDirect, kSplice, kCopy}) {
        StallRun run{mode};
        const auto moves0 = net::detail::SpliceMoves();
        const uint64_t copy_waits0 = net::detail::SocketCopyWaits(), copies0 = net::detail::SpliceCopyCount();
        const double cpu0 = relay_cpu();
        std::vector<std::future<Result<net::ConnPtr>>> accepted;
        std::vector<net::ConnPtr> clients;
        for (int i = 0; i < kStreams; ++i) {
          // The offset by one puts a stream's two ends on different io threads: stream 0 dials
          // from thread 0 and is accepted on thread 1, stream 7 uses threads 3 and 0.
          auto& sink = sinks[(i + 1) % kThreads];
          // Streams 0 and 4 share a listener, as do 1 and 5 and so on, so servers[i] need not be
          // the far end of clients[i]. Nothing below depends on the pairing, because every stream
          // carries the same amount.
          accepted.push_back(asio::co_spawn(sink->AcceptExecutor(), sink->Accept(), asio::use_future));
          netip::AddrPort target = sink->Addr();
          if (mode != kDirect) {
            auto& front = fronts[i % kThreads];
            async::Spawn(front->AcceptExecutor(),
                         RelayOne(front, target, mode, std::make_shared<FramingPtr>()));
            target = front->Addr();
          }
          auto c = RunOn(io.ExecutorAt(i % kThreads), net::DialTcp(target));
          if (!c) {
            state.SkipWithError(("dial: " + c.error().Text()).c_str());
            return;
          }
          clients.push_back(*c);
        }
        std::vector<net::ConnPtr> servers;
        // Collected only after all dials, since an accept in a relayed run completes when the
        // relay has dialled on. Any failure abandons the whole benchmark.
        for (auto& a : accepted) {
          auto s = a.get();
          if (!s) {
            state.SkipWithError(("accept: " + s.error().Text()).c_str());
            return;
          }
          servers.push_back(*s);
        }
        const auto t0 = std::chrono::steady_clock::now();
        std::vector<std::future<StallStream>> got;
        std::vector<std::future<void>> sent;
        for (int i = 0; i < kStreams; ++i) {
          got.push_back(
              asio::co_spawn(servers[i]->GetExecutor(), TimedSink(servers[i], per_stream), asio::use_future));
          sent.push_back(
              asio::co_spawn(clients[i]->GetExecutor(), Source(clients[i], per_stream), asio::use_future));
        }
        uint64_t total = 0;
        // The sinks are awaited first, as they decide when the data has arrived; the sources are
        // then joined before the clock is read.
        for (auto& g : got) {
          run.streams.push_back(g.get());
          total += run.streams.back().bytes;
        }
        for (auto& s : sent) s.get();
        run.secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        run.gbps = static_cast<double>(total) / 1e9 / run.secs;
        run.relay_cpu = relay_cpu() - cpu0;
        const auto moves = net::detail::SpliceMoves();
        // The values are matched to the fields by position, so this order has to follow the
        // declaration of SpliceTotals.
        run.moves = {moves.calls - moves0.calls,           moves.bytes - moves0.bytes,
                     moves.read_waits - moves0.read_waits, moves.write_waits - moves0.write_waits,
                     moves.yields - moves0.yields,         moves.no_pipe - moves0.no_pipe};
        run.copy_waits = net::detail::SocketCopyWaits() - copy_waits0;
        run.splice_copies = net::detail::SpliceCopyCount() - copies0;
        // Each connection is closed on its own executor. The copy in the lambda keeps it alive
        // after the vectors are gone.
        for (auto& c : clients) asio::post(c->GetExecutor(), [c] { c->Close(); });
        for (auto& s : servers) asio::post(s->GetExecutor(), [s] { s->Close(); });
        if (total != per_stream * kStreams) state.SkipWithError("a sink did not get every byte");
        // Printed before the push, so the index shown is the position the run is about to take in
        // runs. The slow-run list uses the same numbers.
        PrintStallRun(run, static_cast<int>(runs.size()), false);
        runs.push_back(std::move(run));
      }
    }
    // A placeholder duration: the real measurements are in the counters and the printed lines.
    state.SetIterationTime(1);
  }
  // Medians and slow runs per kind.
  for (Mode mode : {kDirect, kSplice, kCopy}) {
    std::vector<double> g;
    for (const auto& r : runs)
      if (r.mode == mode) g.push_back(r.gbps);
    // With zero rounds there are no runs, and the median below would index an empty vector.
    if (g.empty()) continue;
    std::sort(g.begin(), g.end());
    // For an even count this is the upper of the two middle values: with 10 runs it is g[5], the
    // sixth smallest.
    const double median = g[g.size() / 2];
    int slow = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
      // The comparison is relative to the run's own kind. With a median of 5 GB/s, a run at 0.9 is
      // listed and one at exactly 1.0 is not.
      if (runs[i].mode != mode || runs[i].gbps >= 0.2 * median) continue;
      ++slow;
      std::fprintf(stderr, "SLOW (below 0.2x the %s median %.2f GB/s):\n", ModeName(mode), median);
      PrintStallRun(runs[i], static_cast<int>(i), true);
    }
    const std::string k = ModeName(mode);
    state.counters[k + "_median_GBps"] = median;
    state.counters[k + "_min_GBps"] = g.front();
    state.counters[k + "_max_GBps"] = g.back();
    state.counters[k + "_slow_runs"] = slow;
    double cpu = 0, bytes = 0;
    for (const auto& r : runs)
      if (r.mode == mode) cpu += r.relay_cpu, bytes += r.gbps * r.secs;
    // Total CPU over total GB, so longer runs weigh more than they would in an average of ratios.
    // Direct runs use no relay and get no figure.
    if (mode != kDirect) state.counters[k + "_relay_cpu_s_per_GB"] = cpu / bytes;
  }
  // The run nearest each kind's median, traced too, to compare a slow one with.
  for (Mode mode : {kSplice, kCopy}) {
    const StallRun* best = nullptr;
    double median = state.counters[std::string(ModeName(mode)) + "_median_GBps"];
    // A tie keeps the earlier run. If the kind has no runs, best stays null and nothing is
    // printed.
    for (const auto& r : runs)
      if (r.mode == mode && (!best || std::abs(r.gbps - median) < std::abs(best->gbps - median))) best = &r;
    if (best) {
      std::fprintf(stderr, "a median %s run:\n", ModeName(mode));
      PrintStallRun(*best, static_cast<int>(best - runs.data()), true);
    }
  }
  for (auto& f : fronts) asio::post(f->AcceptExecutor(), [f] { f->Close(); });
  for (auto& s : sinks) asio::post(s->AcceptExecutor(), [s] { s->Close(); });
  io.Stop();
  relay_rt.Stop();
}
BENCHMARK(BM_StallHunt)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The kernel picks the port, and the acceptor closes on return, so that a child process can bind
// that number itself.
uint16_t FreePort() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  return a.local_endpoint().port();
}

// Runs a program found through PATH with its output discarded and returns its pid without waiting.
// The caller has to signal and reap it.
pid_t Spawn(std::vector<std::string> argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // execvp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execvp(args[0], args.data());
    // Reached only if execvp failed. _exit leaves without running the parent's exit handlers or
    // flushing its copied stdio buffers a second time.
    _exit(127);
  }
  return pid;
}

double ProcessCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  // The second field is the command name in parentheses and may itself hold spaces or parentheses,
  // so counting starts after the last one. Skipping ") " lands on field 3.
  auto p = s.rfind(')');
  std::istringstream in(s.substr(p + 2));
  std::string field;
  // utime, stime, and the same of reaped children (socat forks per
  // connection).
  double ticks = 0;
  for (int i = 3; i <= 17 && in >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  // The kernel reports clock ticks: 250 ticks at 100 per second are 2.5 s.
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Tries up to 200 times with 10 ms pauses, about 2 s, and returns either way. A successful try is
// a real connection that is dropped at once, so the server under test sees it too.
void WaitPort(uint16_t port) {
  for (int i = 0; i < 200; ++i) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    boost::system::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    if (!ec) return;
    std::this_thread::sleep_for(10ms);
  }
}

// iperf3 -c through nothing (0), our relay (1) or socat (2).
void BM_Iperf3(benchmark::State& state) {
  if (system("command -v iperf3 >/dev/null && command -v socat >/dev/null") != 0) {
    state.SkipWithError("iperf3 or socat is not installed");
    return;
  }
  int mode = static_cast<int>(state.range(0));
  uint16_t server_port = FreePort();
  pid_t server = Spawn({"iperf3", "-s", "-p", std::to_string(server_port)});
  WaitPort(server_port);
  uint16_t port = server_port;
  // Stays -1 unless socat is started, which the cleanup tests before signalling.
  pid_t socat = -1;
  async::Runtime relay_rt(1);
  std::shared_ptr<net::TcpListener> front;
  if (mode == 1) {
    auto fl = net::TcpListener::Listen(relay_rt.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
    front = std::move(*fl);
    // RelayAll and not RelayOne, because iperf3 opens a control connection besides its data
    // stream.
    async::Spawn(relay_rt.ExecutorAt(0), RelayAll(front, {netip::Addr::V4Loopback(), server_port}));
    port = front->Addr().port();
  } else if (mode == 2) {
    port = FreePort();
    socat = Spawn({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                   "TCP:127.0.0.1:" + std::to_string(server_port)});
    WaitPort(port);
  }
  for (auto _ : state) {
    double cpu0 = mode == 1 ? ThreadCpu(relay_rt.ExecutorAt(0)) : mode == 2 ? ProcessCpu(socat) : 0;
    std::string cmd = "iperf3 -J -t 4 -c 127.0.0.1 -p " + std::to_string(port);
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
      pclose(p);
    }
    // The receiver's figure: "sum_received": { ... "bytes": N, ... "bits_per_second": X }
    auto at = out.find("\"sum_received\"");
    double bps = 0, bytes = 0;
    if (at != std::string::npos) {
      auto b = out.find("\"bytes\":", at);
      auto r = out.find("\"bits_per_second\":", at);
      if (b != std::string::npos) bytes = std::stod(out.substr(b + 8));
      if (r != std::string::npos) bps = std::stod(out.substr(r + 18));
    }
    state.counters["Gbit/s"] = bps / 1e9;
    // Zero bytes means the figure was not found or nothing arrived, so the division is skipped.
    if (bytes > 0 && mode == 1)
      state.counters["relay_cpu_s_per_GB"] = (ThreadCpu(relay_rt.ExecutorAt(0)) - cpu0) / (bytes / 1e9);
    if (bytes > 0 && mode == 2) {
      std::this_thread::sleep_for(300ms);  // let socat reap its children
      state.counters["relay_cpu_s_per_GB"] = (ProcessCpu(socat) - cpu0) / (bytes / 1e9);
    }
    // Matches the -t 4 in the command; the two have to change together.
    state.SetIterationTime(4);
  }
  if (front) asio::post(relay_rt.ExecutorAt(0), [front] { front->Close(); });
  // The guard matters: kill with pid -1 would signal every process the user may signal. waitpid
  // then reaps the child so that no zombie remains.
  if (socat > 0) kill(socat, SIGTERM), waitpid(socat, nullptr, 0);
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  relay_rt.Stop();
}
BENCHMARK(BM_Iperf3)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
