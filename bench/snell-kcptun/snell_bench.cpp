// Row (c): 1 MiB through the Snell writers in memory, beside the bare
// AES-128-GCM seal of lib/crypto in 16 KiB pieces (the floor every framing
// pays). Steady state: one connection per benchmark, its first frame (salt,
// key derivation, initial padding) outside the timed loop.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/transport/snell/v4.h"
#include "engine/transport/snell/v6.h"
#include "lib/crypto/aeads.h"

namespace {

using namespace zarvo;

constexpr size_t kMiB = 1 << 20;

// Counts what is written.
class Counter final : public net::Conn {
 public:
  explicit Counter(net::Executor ex) : ex_(std::move(ex)) {}
  net::Task<Result<size_t>> Read(net::Bytes) override { co_return Fail(errs::EOF_()); }
  net::Task<Result<size_t>> Write(net::ConstBytes p) override {
    // Counts wire bytes, framing included, from the first frame onward; Framing reads the total at
    // the end.
    bytes += p.size();
    co_return p.size();
  }
  void Close() override {}
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }
  size_t bytes = 0;

 private:
  net::Executor ex_;
};

// The payload is passed by pointer and must outlive the coroutine; Run ensures this by not
// returning until the context has run out of work.
net::Task<void> WriteMiB(std::shared_ptr<net::Conn> c, const std::vector<uint8_t>* data) {
  (void)co_await c->Write(*data);
}

void Run(boost::asio::io_context& io, std::shared_ptr<net::Conn> c, const std::vector<uint8_t>& data) {
  boost::asio::co_spawn(io, WriteMiB(std::move(c), &data), boost::asio::detached);
  io.run();
  // Once run() has run out of work the context counts as stopped, and without this the next call's
  // run() would return at once without writing anything.
  io.restart();
}

// Keeps its own reference to the sink beside the one given to make, so the byte count can still be
// read after the loop.
void Framing(benchmark::State& state, std::function<std::shared_ptr<net::Conn>(net::ConnPtr)> make) {
  boost::asio::io_context io;
  auto sink = std::make_shared<Counter>(io.get_executor());
  auto conn = make(sink);
  std::vector<uint8_t> data(kMiB, 0x5a);
  std::vector<uint8_t> first(100, 1);
  // Sends 100 bytes before timing, so the cost of the first frame stays out of the measured
  // writes.
  Run(io, conn, first);
  for (auto _ : state) Run(io, conn, data);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMiB));
  // The sink also counted the untimed first write, so its 100 payload bytes are added below the
  // line: 10 iterations divide by 10485860. A result of 1.0 would mean no overhead on the wire.
  state.counters["wire/payload"] = double(sink->bytes) / double(kMiB * state.iterations() + 100);
}

void BM_SnellV4Frames(benchmark::State& state) {
  Framing(state,
          [](net::ConnPtr c) { return std::make_shared<snell::V4Conn>(std::move(c), "bench-psk-0123"); });
}

void BM_SnellV6Shaped(benchmark::State& state) {
  Framing(state, [](net::ConnPtr c) {
    return std::make_shared<snell::V6Conn>(std::move(c), "bench-psk-0123", snell::V6Mode::kDefault);
  });
}

// Differs from the shaped run only in the mode, so the gap between the two figures is the cost of
// shaping.
void BM_SnellV6Unshaped(benchmark::State& state) {
  Framing(state, [](net::ConnPtr c) {
    return std::make_shared<snell::V6Conn>(std::move(c), "bench-psk-0123", snell::V6Mode::kUnshaped);
  });
}

void BM_BareAes128Gcm(benchmark::State& state) {
  // The output holds one 16384-byte piece plus the 16-byte tag, and each seal overwrites the last.
  std::vector<uint8_t> key(16, 7), nonce(12, 0), data(kMiB, 0x5a), out(16384 + 16);
  auto aead = crypto::NewAesGcm(key);
  for (auto _ : state) {
    // 1 MiB divides into exactly 64 pieces, so the fixed-length view never runs past the end of
    // data.
    for (size_t off = 0; off < kMiB; off += 16384) {
      (*aead)->Seal(out, nonce, net::ConstBytes(data.data() + off, 16384), {});
      ++nonce[0];
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kMiB));
}

BENCHMARK(BM_BareAes128Gcm);
BENCHMARK(BM_SnellV4Frames);
BENCHMARK(BM_SnellV6Shaped);
BENCHMARK(BM_SnellV6Unshaped);

}  // namespace

BENCHMARK_MAIN();
