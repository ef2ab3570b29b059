// WebSocket writes of 16 KiB into an in-memory sink beside a plain write of
// the same bytes. The sink copies what it is given (as a pipe into the
// kernel would), so the plain write is not free. Each iteration fills a
// pooled buffer with the payload first (what the relay's read does), the
// same on every path.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstring>
#include <vector>

#include "engine/common/buf/buf.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/websocket.h"
#include "engine/transport/vmess/websocket.h"
#include "tests/support/mem_conn.h"

namespace {

using namespace zarvo;
constexpr size_t kSize = 16 << 10;

enum class Path { kPlain, kClientBuffer, kServerBuffer, kClientCopy };

void Run(benchmark::State& state, Path path) {
  boost::asio::io_context io;
  auto sink = std::make_shared<zarvo::testing::MemConn>(io.get_executor());
  sink->set_keep_last(true);
  net::ConnPtr target = sink;
  if (path != Path::kPlain) target = vmess::NewWebsocketConn(sink, path != Path::kServerBuffer);
  std::vector<uint8_t> payload(kSize, 0x5a);
  // coroutine-ok: io.run() below returns only once this coroutine has ended, and state outlives it
  auto loop = [](benchmark::State& state, net::ConnPtr target, std::vector<uint8_t> payload,
                 Path path) -> net::Task<void> {
    for (auto _ : state) {
      if (path == Path::kClientCopy) {
        auto w = co_await target->Write(payload);
        if (!w) state.SkipWithError("write failed");
        continue;
      }
      auto b = buf::Buffer::NewWithHeadroom(target->FrontHeadroom(), kSize, target->RearHeadroom());
      std::memcpy(b.Extend(kSize).data(), payload.data(), kSize);
      auto w = co_await target->WriteBuffer(std::move(b));
      if (!w) state.SkipWithError("write failed");
    }
  };
  boost::asio::co_spawn(io, loop(state, target, std::move(payload), path), boost::asio::detached);
  io.run();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

void BM_PlainWrite(benchmark::State& s) { Run(s, Path::kPlain); }
void BM_WebsocketClientWriteBuffer(benchmark::State& s) { Run(s, Path::kClientBuffer); }
void BM_WebsocketServerWriteBuffer(benchmark::State& s) { Run(s, Path::kServerBuffer); }
void BM_WebsocketClientWrite(benchmark::State& s) { Run(s, Path::kClientCopy); }

// The masking pass alone (the part of a client frame a server frame skips).
void BM_Mask(benchmark::State& state) {
  std::vector<uint8_t> payload(kSize, 0x5a);
  uint32_t key = 0x12345678;
  for (auto _ : state) {
    net::MaskWebSocket(key++, payload);
    benchmark::DoNotOptimize(payload.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
}

BENCHMARK(BM_PlainWrite);
BENCHMARK(BM_WebsocketClientWriteBuffer);
BENCHMARK(BM_WebsocketServerWriteBuffer);
BENCHMARK(BM_WebsocketClientWrite);
BENCHMARK(BM_Mask);

}  // namespace

BENCHMARK_MAIN();
