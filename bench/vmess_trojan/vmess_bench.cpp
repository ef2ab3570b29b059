// One full VMess body chunk (8 KiB, aes-128-gcm, length masking on) sealed
// and opened through the body writer and reader, beside the bare lib/crypto
// AEAD on the same bytes.
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/transport/vmess/protocol/body.h"
#include "lib/crypto/aeads.h"

namespace {

using namespace zarvo;
using vmessproto::BodyParams;
constexpr size_t kChunk = vmessproto::kMaxChunkPayload;
// Chunks sealed ahead for the reading side: cache-warm, as a socket read's.
constexpr size_t kChunks = 32;

BodyParams Params() {
  BodyParams p;
  p.security = vmessproto::Security::kAes128Gcm;
  p.option = vmessproto::kOptionChunkStream | vmessproto::kOptionChunkMasking;
  p.key.fill(1);
  p.iv.fill(2);
  return p;
}

void BM_BodySeal(benchmark::State& state) {
  vmessproto::BodyWriter w(Params());
  std::vector<uint8_t> payload(kChunk, 'x'), out;
  out.reserve(kChunk + 64);
  for (auto _ : state) {
    out.clear();
    w.Write(payload, out);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}

void BM_BareSeal(benchmark::State& state) {
  auto aead = std::move(*crypto::NewAesGcm(std::vector<uint8_t>(16, 1)));
  std::vector<uint8_t> payload(kChunk, 'x'), out(kChunk + 16);
  std::vector<uint8_t> nonce(12, 2);
  for (auto _ : state) {
    aead->Seal(out, nonce, payload, {});
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kChunk));
}

// Readers and their wires are made ahead in batches, so that the timed part
// is the opening alone.
void BM_BodyOpen(benchmark::State& state) {
  std::vector<uint8_t> payload(kChunk, 'x');
  vmessproto::BodyWriter w(Params());
  std::vector<uint8_t> wire;
  for (size_t i = 0; i < kChunks; ++i) w.Write(payload, wire);
  constexpr size_t kBatch = 64;
  std::vector<vmessproto::BodyReader> readers;
  std::vector<std::vector<uint8_t>> wires;
  size_t next = kBatch;
  int64_t bytes = 0;
  for (auto _ : state) {
    if (next == kBatch) {
      state.PauseTiming();
      readers.clear();
      wires.assign(kBatch, wire);
      for (size_t i = 0; i < kBatch; ++i) readers.emplace_back(Params());
      next = 0;
      state.ResumeTiming();
    }
    vmessproto::BodyReader& r = readers[next];
    std::vector<uint8_t>& in = wires[next];
    ++next;
    size_t at = 0;
    while (at < in.size()) {
      const size_t n = r.Need();
      auto f = r.Feed(std::span(in).subspan(at, n));
      at += n;
      benchmark::DoNotOptimize(f);
    }
    bytes += int64_t(kChunks * kChunk);
  }
  state.SetBytesProcessed(bytes);
}

void BM_BareOpen(benchmark::State& state) {
  auto aead = std::move(*crypto::NewAesGcm(std::vector<uint8_t>(16, 1)));
  std::vector<uint8_t> payload(kChunk, 'x'), nonce(12, 2);
  std::vector<std::vector<uint8_t>> sealed(kChunks, std::vector<uint8_t>(kChunk + 16));
  for (auto& s : sealed) aead->Seal(s, nonce, payload, {});
  std::vector<uint8_t> out(kChunk);
  int64_t bytes = 0;
  for (auto _ : state) {
    for (auto& s : sealed) benchmark::DoNotOptimize(aead->Open(out, nonce, s, {}));
    bytes += int64_t(kChunks * kChunk);
  }
  state.SetBytesProcessed(bytes);
}

BENCHMARK(BM_BodySeal);
BENCHMARK(BM_BareSeal);
BENCHMARK(BM_BodyOpen);
BENCHMARK(BM_BareOpen);

}  // namespace

BENCHMARK_MAIN();
