// Benchmark (c), gun half: 16 KiB writes through a gun stream into the
// engine's in-memory pipe (net::deadline::Pipe, what a gun client writes its
// request body into), beside a plain write of the same bytes into the same
// kind of pipe. A reader on the same loop drains the other end.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/common/buf/buf.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/transport/gun/gun.h"

namespace {

using namespace zarvo;
constexpr size_t kChunk = 16 * 1024;

// The pipe's write end as the stream's writer.
class PipeWriter final : public gun::BodyWriter {
 public:
  explicit PipeWriter(net::ConnPtr p) : p_(std::move(p)) {}
  async::Task<Result<size_t>> Write(net::ConstBytes b) override { return p_->Write(b); }

 private:
  net::ConnPtr p_;
};

async::Task<void> Drain(net::ConnPtr c) {
  std::vector<uint8_t> b(64 * 1024);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n) co_return;
  }
}

async::Task<Result<gun::InitResult>> NoReader() { co_return gun::InitResult{}; }

// Ends the drain once the loop is over.
async::Task<void> ThenClose(async::Task<void> t, net::ConnPtr w) {
  co_await std::move(t);
  w->Close();
}

// Runs the benchmark's loop inside one coroutine on a private loop, so both
// variants pay the same for the coroutine machinery.
template <class Body>
void RunLoop(benchmark::State& state, Body body) {
  boost::asio::io_context io;
  auto [w, r] = net::deadline::Pipe(io.get_executor());
  gun::Conn::Options o;
  o.init = [] { return NoReader(); };
  o.writer = std::make_shared<PipeWriter>(w);
  auto conn = gun::Conn::New(io.get_executor(), std::move(o));
  boost::asio::co_spawn(io, Drain(r), boost::asio::detached);
  auto run = body(&state, w, conn);
  boost::asio::co_spawn(io, ThenClose(std::move(run), w), boost::asio::detached);
  io.run();
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}

async::Task<void> Plain(benchmark::State* state, net::ConnPtr pipe, std::shared_ptr<gun::Conn>) {
  std::vector<uint8_t> data(kChunk, 0x5a);
  for (auto _ : *state) {
    auto r = co_await pipe->Write(data);
    benchmark::DoNotOptimize(r);
  }
}

async::Task<void> GunWrite(benchmark::State* state, net::ConnPtr, std::shared_ptr<gun::Conn> c) {
  std::vector<uint8_t> data(kChunk, 0x5a);
  for (auto _ : *state) {
    auto r = co_await c->Write(data);
    benchmark::DoNotOptimize(r);
  }
}

// The relay's way: the payload is read into a buffer with the stream's
// front room, and the header goes in front of it in place.
async::Task<void> GunWriteBuffer(benchmark::State* state, net::ConnPtr, std::shared_ptr<gun::Conn> c) {
  std::vector<uint8_t> data(kChunk, 0x5a);
  for (auto _ : *state) {
    auto b = buf::Buffer::NewWithHeadroom(c->FrontHeadroom(), kChunk, 0);
    std::memcpy(b.Extend(kChunk).data(), data.data(), kChunk);  // the read into the buffer
    auto r = co_await c->WriteBuffer(std::move(b));
    benchmark::DoNotOptimize(r);
  }
}

// The plain counterpart of the above: the same read into a pooled buffer,
// then a plain write.
async::Task<void> PlainBuffer(benchmark::State* state, net::ConnPtr pipe, std::shared_ptr<gun::Conn>) {
  std::vector<uint8_t> data(kChunk, 0x5a);
  for (auto _ : *state) {
    auto b = buf::Buffer::NewWithHeadroom(16, kChunk, 0);
    std::memcpy(b.Extend(kChunk).data(), data.data(), kChunk);
    auto r = co_await pipe->Write(b.Bytes());
    benchmark::DoNotOptimize(r);
  }
}

void BM_PlainWrite(benchmark::State& s) { RunLoop(s, Plain); }
void BM_GunWrite(benchmark::State& s) { RunLoop(s, GunWrite); }
void BM_PlainWriteBuffer(benchmark::State& s) { RunLoop(s, PlainBuffer); }
void BM_GunWriteBuffer(benchmark::State& s) { RunLoop(s, GunWriteBuffer); }

BENCHMARK(BM_PlainWrite);
BENCHMARK(BM_GunWrite);
BENCHMARK(BM_PlainWriteBuffer);
BENCHMARK(BM_GunWriteBuffer);

}  // namespace

BENCHMARK_MAIN();
