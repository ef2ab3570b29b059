// The JLS random: 16 bytes sealed with AES-256-GCM under a key and a
// 32-byte nonce that both ends derive from the user and the hello.
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "engine/transport/jls/jls.h"
#include "lib/crypto/aeads.h"

namespace zarvo::jls {

namespace {

constexpr size_t kRandomOffset = 6;  // type, 3-byte length, legacy version
constexpr size_t kRandomLen = 32;
constexpr size_t kSeedLen = 16;

// The last 8 bytes a TLS 1.3 client must not see in a random: the two
// downgrade sentinels and the tail of the HelloRetryRequest random.
constexpr uint8_t kSpecialTails[3][8] = {
    {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0x01},
    {'D', 'O', 'W', 'N', 'G', 'R', 'D', 0x00},
    {0x07, 0x9E, 0x09, 0xE2, 0xC8, 0xA8, 0x33, 0x9C},
};

Result<std::vector<uint8_t>> HelloAuthData(ConstBytes msg, uint8_t type) {
  if (msg.size() <= kRandomOffset + kRandomLen || msg[0] != type ||
      (size_t{msg[1]} << 16 | size_t{msg[2]} << 8 | msg[3]) + 4 != msg.size())
    return Fail(Error("jls: invalid hello message"));
  std::vector<uint8_t> out(msg.begin(), msg.end());
  std::fill_n(out.begin() + kRandomOffset, kRandomLen, 0);
  return out;
}

std::array<uint8_t, 32> Hash(const std::string& secret, ConstBytes authData) {
  std::array<uint8_t, 32> out{};
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  EVP_DigestUpdate(c, secret.data(), secret.size());
  EVP_DigestUpdate(c, authData.data(), authData.size());
  EVP_DigestFinal_ex(c, out.data(), nullptr);
  EVP_MD_CTX_free(c);
  return out;
}

struct Sealer {
  std::unique_ptr<crypto::Aead> aead;
  std::array<uint8_t, 32> nonce{};
};

Result<Sealer> NewSealer(const std::string& username, const std::string& password, ConstBytes authData) {
  auto key = Hash(password, authData);
  auto aead = crypto::NewAesGcmWithNonceSize(key, 32);
  if (!aead) return Fail(aead.error());
  return Sealer{std::move(*aead), Hash(username, authData)};
}

bool SpecialTail(const std::array<uint8_t, 32>& r) {
  return std::any_of(std::begin(kSpecialTails), std::end(kSpecialTails),
                     [&r](const uint8_t(&t)[8]) { return std::memcmp(r.data() + 24, t, 8) == 0; });
}

}  // namespace

Result<std::vector<uint8_t>> ClientHelloAuthData(ConstBytes msg) { return HelloAuthData(msg, 1); }
Result<std::vector<uint8_t>> ServerHelloAuthData(ConstBytes msg) { return HelloAuthData(msg, 2); }

Result<std::array<uint8_t, 32>> BuildFakeRandom(const std::string& username, const std::string& password,
                                                ConstBytes seed, const RandomSource& rand,
                                                ConstBytes authData) {
  if (seed.size() != kSeedLen) return Fail(Error("jls: random seed must be 16 bytes"));
  auto s = NewSealer(username, password, authData);
  if (!s) return Fail(s.error());
  std::array<uint8_t, kSeedLen> plain{};
  std::copy(seed.begin(), seed.end(), plain.begin());
  std::array<uint8_t, 32> out{};
  for (;;) {
    s->aead->Seal(out, s->nonce, plain, {});
    if (!SpecialTail(out)) return out;
    if (auto r = rand(plain); !r) return Fail(r.error());
  }
}

bool CheckFakeRandom(const std::string& username, const std::string& password, ConstBytes random,
                     ConstBytes authData) {
  if (random.size() != kRandomLen) return false;
  auto s = NewSealer(username, password, authData);
  if (!s) return false;
  std::array<uint8_t, kSeedLen> plain{};
  return s->aead->Open(plain, s->nonce, random, {}).has_value();
}

}  // namespace zarvo::jls
