// The ShadowTLS record layers: 1 MiB written in 16 KiB writes and read
// back in 16 KiB reads, through the version 2 data records (ShadowConn)
// and the version 3 tagged records (VerifiedConn), over a connection that
// keeps what is written and replays it.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/transport/shadowtls/records.h"
#include "engine/transport/vless/tests/fixture.h"

namespace {

using namespace zarvo;
using Wire = vless::testutil::ChunkConn;

// A multiple of kChunk, so the write loop makes exactly 64 writes (1048576 / 16384) and the reader
// can count up to the same total.
constexpr size_t kTotal = 1 << 20;
constexpr size_t kChunk = 16384;
const std::array<uint8_t, 32> kRandom{};

// The labels out and in only matter for version 3, where they seed the sending and the checking
// HMAC. The two ends must mirror each other: the writer passes 'C', 'S' and the reader 'S', 'C',
// so the reader checks with the label the writer tagged with.
net::ConnPtr Layer(int version, std::shared_ptr<Wire> w, uint8_t out, uint8_t in) {
  if (version == 2) return std::make_shared<shadowtls::ShadowConn>(w);
  shadowtls::Hmac add("bench"), verify("bench");
  shadowtls::HmacReset(add, kRandom, out);
  shadowtls::HmacReset(verify, kRandom, in);
  return std::make_shared<shadowtls::VerifiedConn>(w, add, verify, std::nullopt);
}

net::Task<void> RoundTrip(benchmark::State* state, int version, net::Executor ex) {
  std::vector<uint8_t> data(kChunk, 0x5a), buf(kChunk);
  for (auto _ : *state) {
    auto sink = std::make_shared<Wire>(ex);
    auto writer = Layer(version, sink, 'C', 'S');
    for (size_t n = 0; n < kTotal; n += kChunk)
      if (!co_await writer->Write(data)) state->SkipWithError("write failed");
    auto source = std::make_shared<Wire>(ex);
    // Moves the captured records out of the sink, which is not used again in this iteration.
    for (auto& rec : sink->writes) source->Feed(std::move(rec));
    auto reader = Layer(version, source, 'S', 'C');
    // A read may return less than the buffer holds, so progress is counted in bytes rather than in
    // reads.
    for (size_t got = 0; got < kTotal;) {
      auto n = co_await reader->Read(buf);
      if (!n) {
        state->SkipWithError(n.error().Text().c_str());
        break;
      }
      got += *n;
    }
  }
  // Each payload byte is counted twice, once written and once read: 2 MiB per iteration.
  state->SetBytesProcessed(static_cast<int64_t>(state->iterations()) * kTotal * 2);
}

void BM_Records(benchmark::State& state) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, RoundTrip(&state, static_cast<int>(state.range(0)), io.get_executor()),
                        boost::asio::detached);
  io.run();
}
BENCHMARK(BM_Records)->Arg(2)->Arg(3)->ArgName("version");

}  // namespace

BENCHMARK_MAIN();
