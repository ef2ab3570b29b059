/*
 * Supplies the hashes, checksums, ciphers and key derivations that the VMess headers build on. KDF
 * nests HMACs over SHA-256, and the auth ID functions use its shortened form to encrypt or open a
 * single block holding a time, random bits and a CRC. Most of it is plain functions of their
 * input. AesCfb and Shake128Stream instead carry a position from call to call, so two ends stay in
 * step only while they consume the same number of bytes in the same order.
 */
#include "engine/transport/vmess/protocol/primitives.h"

#include <openssl/evp.h>

#include <cstring>
#include <functional>

#include "lib/crypto/kdf.h"

namespace zarvo::vmessproto {

namespace {

constexpr std::string_view kKdfSalt = "VMess AEAD KDF";
constexpr std::string_view kAuthIDKeySalt = "AES Auth ID Encryption";
// Appended as text, dashes included, when CmdKey hashes the user id.
constexpr std::string_view kCmdKeySuffix = "c48619fe-8f02-49e0-b9e9-edf763e17e21";
constexpr size_t kHmacBlock = 64;

using Digest32 = std::array<uint8_t, 32>;
using HashFn = std::function<Digest32(std::initializer_list<ConstBytes>)>;

// Joins the parts and hashes them as one message. Taking a list gives it the HashFn shape, so KDF
// can use it as its lowest level.
Digest32 Sha256Parts(std::initializer_list<ConstBytes> parts) {
  std::vector<uint8_t> all;
  for (ConstBytes p : parts) all.insert(all.end(), p.begin(), p.end());
  auto h = crypto::Hash(crypto::Digest::SHA256, all);
  Digest32 out;
  std::memcpy(out.data(), h.data(), out.size());
  return out;
}

// HMAC with any 32-byte hash of 64-byte blocks; a nested level uses the
// level below as its hash.
Digest32 HmacWith(const HashFn& h, ConstBytes key, std::initializer_list<ConstBytes> msg) {
  // Starts zeroed because HMAC pads a short key with zeros up to the block size. A longer key is
  // first hashed, with the same h that the level uses.
  std::array<uint8_t, kHmacBlock> k{};
  if (key.size() > kHmacBlock) {
    Digest32 d = h({key});
    std::memcpy(k.data(), d.data(), d.size());
  } else {
    std::memcpy(k.data(), key.data(), key.size());
  }
  std::array<uint8_t, kHmacBlock> ipad, opad;
  for (size_t i = 0; i < kHmacBlock; ++i) {
    ipad[i] = k[i] ^ 0x36;
    opad[i] = k[i] ^ 0x5c;
  }
  // The inner hash covers the 64-byte pad and the message; the outer one always covers 64 + 32 =
  // 96 bytes.
  std::vector<uint8_t> inner_in(ipad.begin(), ipad.end());
  for (ConstBytes m : msg) inner_in.insert(inner_in.end(), m.begin(), m.end());
  Digest32 inner = h({inner_in});
  return h({opad, inner});
}

}  // namespace

// The salt keys the innermost HMAC and the last path element the outermost, so the order of the
// path matters; key is the message. Three path elements make four HMAC levels. Each level calls
// the one below twice, which comes to 16 SHA-256 runs while no HMAC key exceeds 64 bytes.
std::array<uint8_t, 32> KDF(ConstBytes key, std::initializer_list<ConstBytes> path) {
  std::vector<std::vector<uint8_t>> keys;
  keys.emplace_back(kKdfSalt.begin(), kKdfSalt.end());
  for (ConstBytes p : path) keys.emplace_back(p.begin(), p.end());
  // Level 0 is SHA-256; level i is HMAC keyed with keys[i-1] over level i-1.
  std::vector<HashFn> levels;
  // Needed for correctness, not only speed: each lambda keeps a pointer to the level below, and a
  // reallocation would leave it dangling. For the same reason keys is complete before the loop
  // starts.
  levels.reserve(keys.size() + 1);
  levels.emplace_back(Sha256Parts);
  for (size_t i = 0; i < keys.size(); ++i) {
    const HashFn* below = &levels.back();
    const std::vector<uint8_t>* k = &keys[i];
    levels.emplace_back(
        [below, k](std::initializer_list<ConstBytes> msg) { return HmacWith(*below, *k, msg); });
  }
  return levels.back()({key});
}

Key16 KDF16(ConstBytes key, std::initializer_list<ConstBytes> path) {
  auto full = KDF(key, path);
  Key16 out;
  std::memcpy(out.data(), full.data(), out.size());
  return out;
}

Key16 CmdKey(const Key16& id) {
  std::vector<uint8_t> in(id.begin(), id.end());
  in.insert(in.end(), kCmdKeySuffix.begin(), kCmdKeySuffix.end());
  return Md5(in);
}

// XOR comes before the multiplication, which is the 1a order, and the product wraps modulo 2^32.
// Empty input returns the starting value.
uint32_t Fnv1a32(ConstBytes b) {
  uint32_t h = 2166136261u;
  for (uint8_t c : b) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

// The byte table is built once, on the first call, for the bit-reversed polynomial that shifts to
// the right. Empty input gives 0.
uint32_t Crc32(ConstBytes b) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (uint8_t x : b) c = table[(c ^ x) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

Key16 Md5(ConstBytes b) {
  auto h = crypto::Hash(crypto::Digest::MD5, b);
  Key16 out;
  std::memcpy(out.data(), h.data(), out.size());
  return out;
}

std::array<uint8_t, 32> Sha256(ConstBytes b) { return Sha256Parts({b}); }

namespace {
Key16 EcbBlock(const Key16& key, const Key16& block, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr, encrypt ? 1 : 0);
  // With padding on, decryption would hold back the last block and encryption would expect a
  // further one. Switched off, a single update turns 16 bytes into exactly 16.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Key16 out{};
  int n = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, block.data(), static_cast<int>(block.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}
}  // namespace

Key16 AesEcbEncrypt(const Key16& key, const Key16& block) { return EcbBlock(key, block, true); }
Key16 AesEcbDecrypt(const Key16& key, const Key16& block) { return EcbBlock(key, block, false); }

// The context keeps the cipher's feedback and its place within a block, so one object serves one
// direction of one stream.
AesCfb::AesCfb(const Key16& key, const Key16& iv, bool encrypt) {
  auto* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  ctx_ = ctx;
}

AesCfb::~AesCfb() { EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(ctx_)); }

// Works in place and carries on where the last call stopped: applying 10 bytes and then 20 gives
// the same result as 30 at once.
void AesCfb::Apply(Bytes data) {
  // OpenSSL takes int lengths: go in pieces.
  constexpr size_t kPiece = 1 << 30;
  for (size_t off = 0; off < data.size(); off += kPiece) {
    int n = 0;
    const int len = static_cast<int>(std::min(kPiece, data.size() - off));
    EVP_CipherUpdate(static_cast<EVP_CIPHER_CTX*>(ctx_), data.data() + off, &n, data.data() + off, len);
  }
}

// ---- SHAKE128 (Keccak-f[1600], rate 168) ----

namespace {
constexpr size_t kShakeRate = 168;
constexpr uint64_t kRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL};
// Entry i here and entry i of kPiLanes belong to the same step of the walk in Permute, so the two
// tables must keep the same order.
constexpr int kRotations[24] = {1,  3,  6,  10, 15, 21, 28, 36, 45, 55, 2,  14,
                                27, 41, 56, 8,  25, 43, 62, 18, 39, 61, 20, 44};
constexpr int kPiLanes[24] = {10, 7,  11, 17, 18, 3, 5,  16, 8,  21, 24, 4,
                              15, 23, 19, 13, 12, 2, 20, 14, 22, 9,  6,  1};

// n must stay within 1 to 63, since a shift by 64 is undefined. The callers pass 1 or a table
// entry, at most 62.
inline uint64_t Rotl(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

// Lanes hold their bytes little-endian whatever the machine's own order: byte 10 is lane 1 shifted
// right by 16.
inline uint8_t LaneByte(const std::array<uint64_t, 25>& st, size_t i) {
  return static_cast<uint8_t>(st[i / 8] >> (8 * (i % 8)));
}
inline void XorLaneByte(std::array<uint64_t, 25>& st, size_t i, uint8_t b) {
  st[i / 8] ^= static_cast<uint64_t>(b) << (8 * (i % 8));
}
}  // namespace

void Shake128Stream::Permute() {
  uint64_t bc[5];
  for (uint64_t rc : kRoundConstants) {
    // Theta: the parity of each column is gathered first, because the next loop overwrites the
    // lanes it comes from.
    for (int i = 0; i < 5; ++i) bc[i] = st_[i] ^ st_[i + 5] ^ st_[i + 10] ^ st_[i + 15] ^ st_[i + 20];
    for (int i = 0; i < 5; ++i) {
      uint64_t t = bc[(i + 4) % 5] ^ Rotl(bc[(i + 1) % 5], 1);
      for (int j = 0; j < 25; j += 5) st_[j + i] ^= t;
    }
    // Rho and pi in one walk: t carries the lane just displaced to its next place, so no second
    // copy of the state is needed. Lane 0 is not part of the walk.
    uint64_t t = st_[1];
    for (int i = 0; i < 24; ++i) {
      int j = kPiLanes[i];
      uint64_t b = st_[j];
      st_[j] = Rotl(t, kRotations[i]);
      t = b;
    }
    for (int j = 0; j < 25; j += 5) {
      // Chi needs the old values of two neighbours, so the row is copied before any of its lanes
      // changes.
      for (int i = 0; i < 5; ++i) bc[i] = st_[j + i];
      for (int i = 0; i < 5; ++i) st_[j + i] ^= (~bc[(i + 1) % 5]) & bc[(i + 2) % 5];
    }
    st_[0] ^= rc;
  }
}

Shake128Stream::Shake128Stream(ConstBytes seed) {
  size_t at = 0;
  for (uint8_t b : seed) {
    XorLaneByte(st_, at++, b);
    if (at == kShakeRate) {
      Permute();
      at = 0;
    }
  }
  // A full block was already permuted in the loop, so at is below 168 here. If it is 167, both
  // marks fall on the same byte and combine to 0x9f.
  XorLaneByte(st_, at, 0x1f);
  XorLaneByte(st_, kShakeRate - 1, 0x80);
  Permute();
  pos_ = 0;
}

void Shake128Stream::Read(Bytes out) {
  for (uint8_t& b : out) {
    // The next block is made only when a byte of it is wanted. How a caller splits its reads does
    // not change the bytes it gets.
    if (pos_ == kShakeRate) {
      Permute();
      pos_ = 0;
    }
    b = LaneByte(st_, pos_++);
  }
}

// Takes two bytes of the stream, the first as the high one: 0x12 then 0x34 gives 0x1234.
uint16_t Shake128Stream::Next16() {
  uint8_t b[2];
  Read(b);
  return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

// ---- auth ID ----

Key16 AuthIDKey(const Key16& cmd_key) { return KDF16(cmd_key, {AsBytes(kAuthIDKeySalt)}); }

// The block holds eight bytes of time, four random ones and a CRC over those twelve, all
// big-endian. The random part makes two IDs from the same second differ.
Key16 CreateAuthID(const Key16& cmd_key, int64_t unix_seconds, uint32_t random) {
  Key16 plain{};
  const auto t = static_cast<uint64_t>(unix_seconds);
  for (int i = 0; i < 8; ++i) plain[i] = static_cast<uint8_t>(t >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) plain[8 + i] = static_cast<uint8_t>(random >> (24 - 8 * i));
  const uint32_t crc = Crc32(ConstBytes(plain.data(), 12));
  for (int i = 0; i < 4; ++i) plain[12 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
  return AesEcbEncrypt(AuthIDKey(cmd_key), plain);
}

std::optional<int64_t> OpenAuthID(const Key16& auth_id_key, const Key16& auth_id) {
  Key16 plain = AesEcbDecrypt(auth_id_key, auth_id);
  uint32_t crc = 0;
  for (int i = 0; i < 4; ++i) crc = crc << 8 | plain[12 + i];
  // A wrong key decrypts to noise, and the CRC is what tells: noise passes about once in 2^32
  // tries. Whether the returned time is recent is for the caller to decide.
  if (crc != Crc32(ConstBytes(plain.data(), 12))) return std::nullopt;
  uint64_t t = 0;
  for (int i = 0; i < 8; ++i) t = t << 8 | plain[i];
  return static_cast<int64_t>(t);
}

}  // namespace zarvo::vmessproto
