// Key-exchange costs of a TLS handshake: ML-KEM-768 key generation,
// encapsulation and decapsulation, the X25519MLKEM768 hybrid share on both
// sides, OpenSSL's X25519 as the classic yardstick, and an HPKE setup with a
// first seal as Encrypted ClientHello does it.
#include <benchmark/benchmark.h>

#include <vector>

#include "lib/crypto/hpke.h"
#include "lib/crypto/mlkem.h"
#include "lib/crypto/x25519.h"

namespace {

using namespace zarvo::crypto;

// Generation runs inside the loop, so each pass makes and destroys a new key. DoNotOptimize keeps
// the compiler from dropping a result nobody reads.
void MlKem768KeyGen(benchmark::State& state) {
  for (auto _ : state) {
    auto dk = MlKem768DecapsulationKey::Generate();
    benchmark::DoNotOptimize(dk);
  }
}
BENCHMARK(MlKem768KeyGen);

void MlKem768Encaps(benchmark::State& state) {
  const auto dk = MlKem768DecapsulationKey::Generate();
  // Taken once before the loop, so only encapsulation is timed; MlKem768ParseAndEncaps adds the
  // cost of starting from bytes.
  const auto& ek = dk.EncapsulationKey();
  for (auto _ : state) {
    auto e = ek.Encapsulate();
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(MlKem768Encaps);

// What a server does with a client's key: parse (modulus check and matrix
// expansion), then encapsulate.
void MlKem768ParseAndEncaps(benchmark::State& state) {
  const auto dk = MlKem768DecapsulationKey::Generate();
  const auto bytes = dk.EncapsulationKey().Bytes();
  for (auto _ : state) {
    // Serialised once above, the same bytes are parsed again on each pass. The result is
    // dereferenced untested, which relies on them coming from a freshly generated key.
    auto ek = MlKem768EncapsulationKey::New(bytes);
    auto e = ek->Encapsulate();
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(MlKem768ParseAndEncaps);

void MlKem768Decaps(benchmark::State& state) {
  const auto dk = MlKem768DecapsulationKey::Generate();
  // The ciphertext belongs to dk, so the loop times the matching case and not ML-KEM's implicit
  // rejection of a foreign ciphertext.
  const auto e = dk.EncapsulationKey().Encapsulate();
  for (auto _ : state) {
    auto k = dk.Decapsulate(e.ciphertext);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(MlKem768Decaps);

void X25519KeyGen(benchmark::State& state) {
  for (auto _ : state) {
    // Both steps count, since a handshake share needs the public half too.
    auto sk = X25519NewPrivateKey();
    auto pk = X25519PublicKey(sk);
    benchmark::DoNotOptimize(pk);
  }
}
BENCHMARK(X25519KeyGen);

void X25519Exchange(benchmark::State& state) {
  const auto a = X25519NewPrivateKey();
  // The peer's private key is a temporary; only its public half is kept, and no key generation
  // falls inside the loop.
  const auto b = X25519PublicKey(X25519NewPrivateKey());
  for (auto _ : state) {
    auto s = X25519SharedSecret(a, b);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(X25519Exchange);

// Client: make the share, then finish with the server's answer.
void X25519MlKem768Client(benchmark::State& state) {
  // The answer fits only the share it was made for, so probe stays alive to finish with it, while
  // c pays for a fresh share on each pass.
  const auto probe = X25519MlKem768KeyShare::Generate();
  const auto answer = *X25519MlKem768Respond(probe.ClientShare());
  for (auto _ : state) {
    auto c = X25519MlKem768KeyShare::Generate();
    auto share = c.ClientShare();
    benchmark::DoNotOptimize(share);
    auto s = probe.SharedSecret(answer.server_share);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(X25519MlKem768Client);

void X25519MlKem768Server(benchmark::State& state) {
  // The client's private half is dropped here because responding needs only the share.
  const auto share = X25519MlKem768KeyShare::Generate().ClientShare();
  for (auto _ : state) {
    auto r = X25519MlKem768Respond(share);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(X25519MlKem768Server);

void HpkeSetupAndSeal(benchmark::State& state) {
  const auto kp = hpke::GenerateKeyPair(hpke::KemId::kDhkemX25519HkdfSha256);
  const std::vector<uint8_t> info(64, 1), inner(400, 2), aad(300, 3);
  for (auto _ : state) {
    // A new context on each pass keeps the setup in the timing and makes each seal the first of
    // its context.
    auto s = hpke::SetupBaseS({}, kp.public_key, info);
    auto ct = s->context.Seal(inner, aad);
    benchmark::DoNotOptimize(ct);
  }
}
BENCHMARK(HpkeSetupAndSeal);

void HpkeSetupAndOpen(benchmark::State& state) {
  const auto kp = hpke::GenerateKeyPair(hpke::KemId::kDhkemX25519HkdfSha256);
  const std::vector<uint8_t> info(64, 1), inner(400, 2), aad(300, 3);
  auto s = hpke::SetupBaseS({}, kp.public_key, info);
  const auto ct = *s->context.Seal(inner, aad);
  for (auto _ : state) {
    // An HPKE context advances its sequence number after each opened message, so ct, the sender's
    // first message, opens only on a fresh receiver context with the same info and aad.
    auto r = hpke::SetupBaseR({}, s->enc, kp.private_key, info);
    auto pt = r->Open(ct, aad);
    benchmark::DoNotOptimize(pt);
  }
}
BENCHMARK(HpkeSetupAndOpen);

}  // namespace
