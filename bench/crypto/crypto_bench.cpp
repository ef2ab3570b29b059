// Seal throughput of every AEAD (bytes per second on one core), in place, at
// 16 KiB records and 1400-byte packets. OpenSSL's AES-128-GCM and
// ChaCha20-Poly1305 are the yardsticks. Also the raw ChaCha keystreams and
// BLAKE3.
#include <benchmark/benchmark.h>

#include <vector>

#include "lib/crypto/aeads.h"
#include "lib/crypto/blake3.h"
#include "lib/crypto/chacha.h"
#include "lib/crypto/rc4.h"

namespace {

using namespace zarvo::crypto;
using Maker = zarvo::Result<std::unique_ptr<Aead>> (*)(ConstBytes);

void Seal(benchmark::State& state, Maker make, size_t key_len) {
  std::vector<uint8_t> key(key_len, 0x42);
  auto aead = make(key);
  if (!aead) {
    state.SkipWithError(aead.error().Text().c_str());
    return;
  }
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(n + (*aead)->Overhead(), 0x5a), nonce((*aead)->NonceSize(), 1), ad(13, 2);
  for (auto _ : state) {
    (*aead)->Seal(buf, nonce, std::span(buf).first(n), ad);
    ++nonce[0];
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void Open(benchmark::State& state, Maker make, size_t key_len) {
  std::vector<uint8_t> key(key_len, 0x42);
  auto aead = make(key);
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> sealed(n + (*aead)->Overhead(), 0x5a), nonce((*aead)->NonceSize(), 1), ad(13, 2);
  (*aead)->Seal(sealed, nonce, std::span(sealed).first(n), ad);
  std::vector<uint8_t> out(n);
  for (auto _ : state) {
    if (!(*aead)->Open(out, nonce, sealed, ad)) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

#define AEAD_BENCH(name, make, key)                                \
  BENCHMARK_CAPTURE(Seal, name, make, key)->Arg(16384)->Arg(1400); \
  BENCHMARK_CAPTURE(Open, name, make, key)->Arg(16384)->Arg(1400);

AEAD_BENCH(openssl_aes_128_gcm, NewAesGcm, 16)
AEAD_BENCH(openssl_aes_256_gcm, NewAesGcm, 32)
AEAD_BENCH(openssl_chacha20_poly1305, NewChaCha20Poly1305, 32)
AEAD_BENCH(sodium_xchacha20_poly1305, NewXChaCha20Poly1305, 32)
AEAD_BENCH(chacha8_poly1305, NewChaCha8Poly1305, 32)
AEAD_BENCH(aes_128_gcm_siv, NewAesGcmSiv, 16)
AEAD_BENCH(aes_256_gcm_siv, NewAesGcmSiv, 32)
AEAD_BENCH(aegis_128l, NewAegis128L, 16)
AEAD_BENCH(aegis_256, NewAegis256, 32)
AEAD_BENCH(ascon128, NewAscon128, 16)
AEAD_BENCH(ascon128a, NewAscon128a, 16)

void Stream(benchmark::State& state, size_t nonce_len, int rounds) {
  std::vector<uint8_t> key(32, 7), nonce(nonce_len, 9), buf(static_cast<size_t>(state.range(0)), 1);
  auto s = ChaChaStream::New(key, nonce, rounds);
  for (auto _ : state) {
    s->XorKeyStream(buf, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK_CAPTURE(Stream, chacha20_ietf, 12, 20)->Arg(16384);
BENCHMARK_CAPTURE(Stream, chacha8_ietf, 12, 8)->Arg(16384);
BENCHMARK_CAPTURE(Stream, xchacha20, 24, 20)->Arg(16384);

void Rc4Stream(benchmark::State& state) {
  std::vector<uint8_t> key(16, 7), buf(static_cast<size_t>(state.range(0)), 1);
  auto s = Rc4::New(key);
  for (auto _ : state) {
    s->XorKeyStream(buf, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(Rc4Stream)->Arg(16384);

void Blake3Bench(benchmark::State& state) {
  std::vector<uint8_t> buf(static_cast<size_t>(state.range(0)), 1);
  for (auto _ : state) benchmark::DoNotOptimize(Blake3Hash(buf));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf.size()));
}
BENCHMARK(Blake3Bench)->Arg(32)->Arg(16384);

}  // namespace

BENCHMARK_MAIN();
