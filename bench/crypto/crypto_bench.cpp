// Seal and Open throughput of every AEAD (bytes per second on one core), in
// place, at 16 KiB records and 1400-byte packets, beside the same records
// sealed by calling OpenSSL and libsodium directly (RawEvp*, RawSodium*):
// the interface should cost nothing over the libraries it wraps. Also the
// raw ChaCha keystreams and BLAKE3.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sodium.h>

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

// The libraries called directly, as a program that uses them well would:
// one context keyed once, only the nonce set per record.
void RawEvpSeal(benchmark::State& state, const EVP_CIPHER* (*cipher)(), size_t key_len) {
  std::vector<uint8_t> key(key_len, 0x42);
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(n + 16, 0x5a), nonce(12, 1), ad(13, 2);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, cipher(), nullptr, key.data(), nullptr);
  int len = 0;
  for (auto _ : state) {
    EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data());
    EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
    EVP_EncryptUpdate(c, buf.data(), &len, buf.data(), static_cast<int>(n));
    EVP_EncryptFinal_ex(c, buf.data() + n, &len);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, buf.data() + n);
    ++nonce[0];
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void RawEvpOpen(benchmark::State& state, const EVP_CIPHER* (*cipher)(), size_t key_len) {
  std::vector<uint8_t> key(key_len, 0x42);
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> sealed(n + 16, 0x5a), out(n), nonce(12, 1), ad(13, 2);
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(c, cipher(), nullptr, key.data(), nonce.data());
  int len = 0;
  EVP_EncryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
  EVP_EncryptUpdate(c, sealed.data(), &len, sealed.data(), static_cast<int>(n));
  EVP_EncryptFinal_ex(c, sealed.data() + n, &len);
  EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, 16, sealed.data() + n);
  EVP_CIPHER_CTX_free(c);
  c = EVP_CIPHER_CTX_new();
  EVP_DecryptInit_ex(c, cipher(), nullptr, key.data(), nullptr);
  for (auto _ : state) {
    EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce.data());
    EVP_DecryptUpdate(c, nullptr, &len, ad.data(), static_cast<int>(ad.size()));
    EVP_DecryptUpdate(c, out.data(), &len, sealed.data(), static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, 16, sealed.data() + n);
    if (EVP_DecryptFinal_ex(c, out.data() + n, &len) != 1) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(c);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

#define RAW_EVP_BENCH(name, cipher, key)                                 \
  BENCHMARK_CAPTURE(RawEvpSeal, name, cipher, key)->Arg(16384)->Arg(1400); \
  BENCHMARK_CAPTURE(RawEvpOpen, name, cipher, key)->Arg(16384)->Arg(1400);

RAW_EVP_BENCH(openssl_aes_128_gcm, EVP_aes_128_gcm, 16)
RAW_EVP_BENCH(openssl_aes_256_gcm, EVP_aes_256_gcm, 32)
RAW_EVP_BENCH(openssl_chacha20_poly1305, EVP_chacha20_poly1305, 32)

using SodiumSeal = int (*)(unsigned char*, unsigned char*, unsigned long long*, const unsigned char*,
                           unsigned long long, const unsigned char*, unsigned long long, const unsigned char*,
                           const unsigned char*, const unsigned char*);
void RawSodiumSeal(benchmark::State& state, SodiumSeal seal, size_t nonce_len) {
  if (sodium_init() < 0) {
    state.SkipWithError("libsodium failed to initialise");
    return;
  }
  std::vector<uint8_t> key(32, 0x42);
  const size_t n = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> buf(n + 16, 0x5a), nonce(nonce_len, 1), ad(13, 2);
  for (auto _ : state) {
    seal(buf.data(), buf.data() + n, nullptr, buf.data(), n, ad.data(), ad.size(), nullptr, nonce.data(),
         key.data());
    ++nonce[0];
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}
BENCHMARK_CAPTURE(RawSodiumSeal, sodium_xchacha20_poly1305, crypto_aead_xchacha20poly1305_ietf_encrypt_detached, 24)
    ->Arg(16384)
    ->Arg(1400);
BENCHMARK_CAPTURE(RawSodiumSeal, sodium_chacha20_poly1305, crypto_aead_chacha20poly1305_ietf_encrypt_detached, 12)
    ->Arg(16384)
    ->Arg(1400);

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
