// Seal throughput of the own-code AEADs at a full Shadowsocks chunk (16 KiB)
// and a typical packet (1.4 KiB), one core.
#include <benchmark/benchmark.h>

#include <vector>

#include "lib/crypto/extra/extra.h"

namespace {

using zarvo::crypto::Aead;
using zarvo::crypto::ConstBytes;

template <typename Make>
void BenchSeal(benchmark::State& state, Make make, size_t key_size) {
  std::vector<uint8_t> key(key_size, 0x42);
  auto aead = make(key);
  if (!aead) {
    state.SkipWithError("constructor failed");
    return;
  }
  const Aead& a = **aead;
  const size_t n = size_t(state.range(0));
  std::vector<uint8_t> nonce(a.NonceSize(), 1), buf(n + a.Overhead(), 7);
  for (auto _ : state) {
    a.Seal(buf, nonce, ConstBytes(buf.data(), n), {});
    benchmark::DoNotOptimize(buf.data());
    nonce[0]++;
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void DeoxysII256(benchmark::State& s) { BenchSeal(s, zarvo::crypto::extra::NewDeoxysII256, 32); }
void Lea128Gcm(benchmark::State& s) { BenchSeal(s, zarvo::crypto::extra::NewLeaGcm, 16); }
void Lea256Gcm(benchmark::State& s) { BenchSeal(s, zarvo::crypto::extra::NewLeaGcm, 32); }
void Rabbit128Poly1305(benchmark::State& s) { BenchSeal(s, zarvo::crypto::extra::NewRabbitPoly1305, 16); }
void Aez384(benchmark::State& s) {
  BenchSeal(s, [](ConstBytes k) { return zarvo::crypto::extra::NewAez(k); }, 48);
}

#define SIZES Arg(16384)->Arg(1400)
BENCHMARK(DeoxysII256)->SIZES;
BENCHMARK(Lea128Gcm)->SIZES;
BENCHMARK(Lea256Gcm)->SIZES;
BENCHMARK(Rabbit128Poly1305)->SIZES;
BENCHMARK(Aez384)->SIZES;

}  // namespace

BENCHMARK_MAIN();
