/*
 * Takes a method name and a password to working AEAD state. FindSuite picks a row of a constant
 * table, and that row's key size and constructor steer the later steps: the password becomes a
 * master key (PasswordKey) or a list of keys (ParseKeys), a salt turns a key into a subkey, and
 * MakeSealer wraps the AEAD built from it. A Sealer carries its nonce counter from call to call,
 * so both ends must handle their messages in the same order. Beside these stand the helpers for
 * headers: single AES blocks, the clock check and big-endian integers.
 */
#include "lib/shadowsocks/cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>

#include "lib/crypto/aeads.h"
#include "lib/crypto/blake3.h"
#include "lib/crypto/extra/extra.h"
#include "lib/crypto/kdf.h"

namespace zarvo::shadowsocks {

namespace {

Result<std::unique_ptr<crypto::Aead>> MakeAez(ConstBytes key) { return crypto::extra::NewAez(key); }

// Salt (and key) sizes follow the key; the nonce is the AEAD's own size.
constexpr Suite kSuites[] = {
    {"none", Kind::kNone, 0, nullptr},
    {"aes-128-gcm", Kind::kAead, 16, &crypto::NewAesGcm},
    {"aes-192-gcm", Kind::kAead, 24, &crypto::NewAesGcm},
    {"aes-256-gcm", Kind::kAead, 32, &crypto::NewAesGcm},
    {"aes-128-ccm", Kind::kAead, 16, &crypto::NewAesCcm},
    {"aes-192-ccm", Kind::kAead, 24, &crypto::NewAesCcm},
    {"aes-256-ccm", Kind::kAead, 32, &crypto::NewAesCcm},
    {"chacha20-ietf-poly1305", Kind::kAead, 32, &crypto::NewChaCha20Poly1305},
    {"xchacha20-ietf-poly1305", Kind::kAead, 32, &crypto::NewXChaCha20Poly1305},
    {"chacha8-ietf-poly1305", Kind::kAead, 32, &crypto::NewChaCha8Poly1305},
    {"xchacha8-ietf-poly1305", Kind::kAead, 32, &NewXChaCha8Poly1305},
    {"rabbit128-poly1305", Kind::kAead, 16, &crypto::extra::NewRabbitPoly1305},
    {"aes-128-gcm-siv", Kind::kAead, 16, &crypto::NewAesGcmSiv},
    {"aes-256-gcm-siv", Kind::kAead, 32, &crypto::NewAesGcmSiv},
    {"aegis-128l", Kind::kAead, 16, &crypto::NewAegis128L},
    {"aegis-256", Kind::kAead, 32, &crypto::NewAegis256},
    {"aez-384", Kind::kAead, 48, &MakeAez},
    {"deoxys-ii-256-128", Kind::kAead, 32, &crypto::extra::NewDeoxysII256},
    {"lea-128-gcm", Kind::kAead, 16, &crypto::extra::NewLeaGcm},
    {"lea-192-gcm", Kind::kAead, 24, &crypto::extra::NewLeaGcm},
    {"lea-256-gcm", Kind::kAead, 32, &crypto::extra::NewLeaGcm},
    {"ascon128", Kind::kAead, 16, &crypto::NewAscon128},
    {"ascon128a", Kind::kAead, 16, &crypto::NewAscon128a},
    {"2022-blake3-aes-128-gcm", Kind::k2022, 16, &crypto::NewAesGcm, true},
    {"2022-blake3-aes-256-gcm", Kind::k2022, 32, &crypto::NewAesGcm, true},
    {"2022-blake3-aes-128-ccm", Kind::k2022, 16, &crypto::NewAesCcm, true},
    {"2022-blake3-aes-256-ccm", Kind::k2022, 32, &crypto::NewAesCcm, true},
    {"2022-blake3-chacha20-poly1305", Kind::k2022, 32, &crypto::NewChaCha20Poly1305, false,
     &crypto::NewXChaCha20Poly1305},
    {"2022-blake3-chacha8-poly1305", Kind::k2022, 32, &crypto::NewChaCha8Poly1305, false,
     &NewXChaCha8Poly1305},
};

// Accepts the standard and the URL-safe alphabet alike, even mixed in one key; -1 marks any other
// character, including '=' and whitespace.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  return -1;
}

// Padding is optional, but '=' anywhere except at the end is an error. Bits left over after the
// last whole byte are dropped unchecked: 22 characters carry 132 bits, which give 16 bytes and 4
// ignored bits.
Result<std::vector<uint8_t>> DecodeBase64(std::string_view s) {
  while (!s.empty() && s.back() == '=') s.remove_suffix(1);
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = Base64Value(c);
    if (v < 0) return Fail(Error("shadowsocks: invalid base64 key"));
    // Old bits may run off the top of acc, since only the newest ones are still needed. For "TW",
    // 19 << 6 | 22 is 1238 with 12 bits held; shifting right by 4 yields 77, the letter 'M', and 4
    // bits wait for the next character.
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
    }
  }
  return out;
}

}  // namespace

// The result points into the constant table, so it stays valid for the life of the program and
// callers may keep it without owning it.
const Suite* FindSuite(std::string_view name) {
  for (const Suite& s : kSuites)
    if (s.name == name) return &s;
  return nullptr;
}

Error UnknownMethod(std::string_view name) { return Error("unknown method: " + std::string(name)); }

// Each round hashes the previous digest followed by the password; in the first round prev is
// empty, so the password is hashed alone. A 24-byte key takes two 16-byte digests, 32 bytes cut to
// 24, and a 48-byte key takes three.
std::vector<uint8_t> PasswordKey(std::string_view password, size_t size) {
  std::vector<uint8_t> key, prev;
  while (key.size() < size) {
    std::vector<uint8_t> in(prev);
    in.insert(in.end(), password.begin(), password.end());
    prev = crypto::Hash(crypto::Digest::MD5, in);
    key.insert(key.end(), prev.begin(), prev.end());
  }
  key.resize(size);
  return key;
}

std::vector<uint8_t> AeadSubkey(ConstBytes key, ConstBytes salt) {
  static constexpr std::string_view kInfo = "ss-subkey";
  std::vector<uint8_t> out(key.size());
  crypto::Hkdf(crypto::Digest::SHA1, key, salt,
               ConstBytes(reinterpret_cast<const uint8_t*>(kInfo.data()), kInfo.size()), out);
  return out;
}

namespace {
// The hashed material is the key followed directly by the salt, and the result is as long as the
// key. The context string separates the uses: the same key and salt give unrelated session and
// identity subkeys.
std::vector<uint8_t> Derive(std::string_view context, ConstBytes key, ConstBytes salt) {
  std::vector<uint8_t> material(key.begin(), key.end());
  material.insert(material.end(), salt.begin(), salt.end());
  std::vector<uint8_t> out(key.size());
  crypto::Blake3DeriveKey(context, material, out);
  return out;
}
}  // namespace

std::vector<uint8_t> SessionSubkey(ConstBytes key, ConstBytes salt) {
  return Derive("shadowsocks 2022 session subkey", key, salt);
}
std::vector<uint8_t> IdentitySubkey(ConstBytes key, ConstBytes salt) {
  return Derive("shadowsocks 2022 identity subkey", key, salt);
}

std::array<uint8_t, 16> UserHash(ConstBytes key) {
  auto h = crypto::Blake3Hash(key);
  std::array<uint8_t, 16> out;
  std::memcpy(out.data(), h.data(), 16);
  return out;
}

// A password without ':' is one key, because substr up to npos takes all of it. The order of the
// keys is kept, and callers rely on the last one being the user's own. An empty piece, as after a
// trailing ':', decodes to zero bytes and fails the length check.
Result<std::vector<std::vector<uint8_t>>> ParseKeys(std::string_view password, size_t key_size) {
  std::vector<std::vector<uint8_t>> keys;
  for (;;) {
    size_t colon = password.find(':');
    auto k = DecodeBase64(password.substr(0, colon));
    if (!k) return Fail(k.error());
    if (k->size() != key_size)
      return Fail(Errorf("shadowsocks: bad key length {}, want {}", k->size(), key_size));
    keys.push_back(std::move(*k));
    if (colon == std::string_view::npos) break;
    password.remove_prefix(colon + 1);
  }
  return keys;
}

void AesBlock(ConstBytes key, const uint8_t in[16], uint8_t out[16], bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* c = key.size() == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb();
  EVP_CipherInit_ex(ctx, c, nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  // With padding on, decryption would hold the block back until a final call, which is not made
  // here, and out would stay unwritten.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  EVP_CipherUpdate(ctx, out, &n, in, 16);
  EVP_CIPHER_CTX_free(ctx);
}

void RandomBytes(Bytes out) {
  // A failed generator ends the process, so no caller goes on with an unfilled salt or session id.
  if (RAND_bytes(out.data(), int(out.size())) != 1) std::abort();
}

// Adds one with the least significant byte first: the carry moves on only while a byte wraps to 0,
// so FF 00 becomes 00 01.
void Sealer::Next() {
  for (auto& b : nonce_)
    if (++b != 0) break;
}

void Sealer::Seal(uint8_t* out, ConstBytes in) {
  aead_->Seal({out, in.size() + kTagSize}, std::span(nonce_).first(aead_->NonceSize()), in, {});
  Next();
}

// The counter moves only after a successful open. A failed message leaves it where it was, so the
// next attempt uses the same nonce.
Result<void> Sealer::Open(uint8_t* out, ConstBytes in) {
  // Keeps the subtraction of the tag size below from wrapping around on short input.
  if (in.size() < kTagSize) return Fail(crypto::ErrOpen());
  auto r = aead_->Open({out, in.size() - kTagSize}, std::span(nonce_).first(aead_->NonceSize()), in, {});
  if (!r) return r;
  Next();
  return {};
}

// The new Sealer counts from a zero nonce, so each subkey must serve one stream direction only; a
// second Sealer sealing under the same subkey would repeat nonces. The suite must have a
// constructor, which "none" does not.
Result<Sealer> MakeSealer(const Suite& s, ConstBytes subkey) {
  auto a = s.make(subkey);
  if (!a) return Fail(a.error());
  return Sealer(std::move(*a));
}

uint64_t UnixSeconds(const Clock& now) {
  auto t = now ? now() : std::chrono::system_clock::now();
  return uint64_t(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

bool TimestampOk(uint64_t ts, const Clock& now) {
  uint64_t n = UnixSeconds(now);
  // Subtracts the smaller from the larger because the values are unsigned. The limit is inclusive:
  // at time 1000, stamps from 970 to 1030 pass.
  uint64_t d = ts > n ? ts - n : n - ts;
  return d <= uint64_t(kMaxTimeSkew.count());
}

void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(uint8_t(v >> 8));
  out.push_back(uint8_t(v));
}
void PutU64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}
// Reads 8 bytes, most significant first; the caller must have checked that they are there.
uint64_t GetU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace zarvo::shadowsocks
