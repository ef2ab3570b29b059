#include "engine/transport/ssr/tools/tools.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <random>

#include "engine/common/text/encoding.h"
#include "engine/constant/clock.h"
#include "engine/transport/shadowsocks/core/core.h"
#include "lib/crypto/kdf.h"
#include "lib/crypto/random.h"

namespace zarvo::ssr::tools {

namespace {

// The digests fetched once: OpenSSL's one-shot HMAC looks its algorithm up
// on every call, which costs more than the MAC itself on the short
// packets these plugins sign.
const EVP_MD* FetchedDigest(bool sha1) {
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static EVP_MD* const sha = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return sha1 ? sha : md5;
}

// RFC 2104 over a digest with a 64-byte block.
std::vector<uint8_t> Hmac64(bool sha1, ConstBytes key, ConstBytes data) {
  const EVP_MD* md = FetchedDigest(sha1);
  if (!md) return crypto::Hmac(sha1 ? crypto::Digest::SHA1 : crypto::Digest::MD5, key, data);
  uint8_t k[64] = {};
  unsigned n = 0;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (key.size() > 64) {
    EVP_DigestInit_ex2(ctx, md, nullptr);
    EVP_DigestUpdate(ctx, key.data(), key.size());
    EVP_DigestFinal_ex(ctx, k, &n);
  } else if (!key.empty()) {
    std::memcpy(k, key.data(), key.size());
  }
  uint8_t pad[64];
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x36;
  uint8_t inner[EVP_MAX_MD_SIZE];
  EVP_DigestInit_ex2(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, pad, 64);
  EVP_DigestUpdate(ctx, data.data(), data.size());
  EVP_DigestFinal_ex(ctx, inner, &n);
  for (int i = 0; i < 64; ++i) pad[i] = k[i] ^ 0x5c;
  std::vector<uint8_t> out(n);
  EVP_DigestInit_ex2(ctx, md, nullptr);
  EVP_DigestUpdate(ctx, pad, 64);
  EVP_DigestUpdate(ctx, inner, n);
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

}  // namespace

std::vector<uint8_t> HmacMD5(ConstBytes key, ConstBytes data) { return Hmac64(false, key, data); }
std::vector<uint8_t> HmacSHA1(ConstBytes key, ConstBytes data) { return Hmac64(true, key, data); }
std::vector<uint8_t> MD5Sum(ConstBytes data) { return crypto::Hash(crypto::Digest::MD5, data); }
std::vector<uint8_t> SHA1Sum(ConstBytes data) { return crypto::Hash(crypto::Digest::SHA1, data); }

uint32_t Crc32(ConstBytes data) {
  return static_cast<uint32_t>(::crc32(0L, data.data(), static_cast<uInt>(data.size())));
}
uint32_t Adler32(ConstBytes data) {
  return static_cast<uint32_t>(::adler32(1L, data.data(), static_cast<uInt>(data.size())));
}

std::vector<uint8_t> Kdf(std::string_view password, size_t length) {
  return shadowsocks::core::Kdf(password, length);
}

std::string Base64(ConstBytes data) { return text::StdEncoding.EncodeToString(data); }

Result<std::array<uint8_t, 16>> Aes128Block(ConstBytes key16, ConstBytes block16) {
  std::array<uint8_t, 16> out{};
  if (key16.size() != 16 || block16.size() != 16) return Fail(Error("crypto/aes: invalid key size"));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (!ctx) return Fail(Error("crypto/aes: cannot make cipher"));
  int n = 0;
  bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key16.data(), nullptr) == 1 &&
            EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &n, block16.data(), 16) == 1 && n == 16;
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return Fail(Error("crypto/aes: cannot encrypt"));
  return out;
}

uint64_t XorShift128Plus::Next() {
  uint64_t x = s0;
  const uint64_t y = s1;
  s0 = y;
  x ^= x << 23;
  s1 = x ^ y ^ (x >> 17) ^ (y >> 26);
  return s1 + y;
}

namespace {
uint64_t LoadLE64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
}  // namespace

void XorShift128Plus::InitFromBin(ConstBytes bin) {
  uint8_t full[16] = {};
  std::memcpy(full, bin.data(), std::min<size_t>(bin.size(), 16));
  s0 = LoadLE64(full);
  s1 = LoadLE64(full + 8);
}

void XorShift128Plus::InitFromBinAndLength(ConstBytes bin, size_t length) {
  uint8_t full[16] = {};
  std::memcpy(full, bin.data(), std::min<size_t>(bin.size(), 16));
  full[0] = static_cast<uint8_t>(length);
  full[1] = static_cast<uint8_t>(length >> 8);
  s0 = LoadLE64(full);
  s1 = LoadLE64(full + 8);
  for (int i = 0; i < 4; ++i) Next();
}

void Sources::Append(std::vector<uint8_t>& out, size_t n) {
  const size_t at = out.size();
  out.resize(at + n);
  Fill(Bytes(out.data() + at, n));
}

namespace {

class SystemSourcesImpl final : public Sources {
 public:
  explicit SystemSourcesImpl(std::shared_ptr<const constant::Clock> clock) : clock_(std::move(clock)) {
    uint64_t seed[2] = {};
    Fill(Bytes(reinterpret_cast<uint8_t*>(seed), sizeof seed));
    gen_.s0 = seed[0] | 1;
    gen_.s1 = seed[1];
  }
  uint64_t Uint64() override {
    std::lock_guard lk(mu_);
    return gen_.Next();
  }
  void Fill(Bytes out) override {
    if (crypto::RandomFill(out)) return;
    // The system source failing is not something a connection can mend;
    // fall back to the generator rather than send zeros.
    for (auto& b : out) b = static_cast<uint8_t>(Uint64() >> 56);
  }
  int64_t Now() override {
    auto t = clock_ ? clock_->Now() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  }

 private:
  std::shared_ptr<const constant::Clock> clock_;
  std::mutex mu_;
  XorShift128Plus gen_;
};

}  // namespace

SourcesPtr SystemSources(std::shared_ptr<const constant::Clock> clock) {
  return std::make_shared<SystemSourcesImpl>(std::move(clock));
}

void ByteQueue::Append(ConstBytes b) {
  if (b.empty()) return;
  if (off_ > 0 && off_ == v_.size()) Clear();
  if (off_ > 4096 && off_ * 2 > v_.size()) {
    v_.erase(v_.begin(), v_.begin() + static_cast<ptrdiff_t>(off_));
    off_ = 0;
  }
  v_.insert(v_.end(), b.begin(), b.end());
}

void ByteQueue::Drop(size_t n) {
  off_ += std::min(n, size());
  if (off_ == v_.size()) Clear();
}

size_t ByteQueue::Take(Bytes out) {
  const size_t n = std::min(out.size(), size());
  std::memcpy(out.data(), data(), n);
  Drop(n);
  return n;
}

}  // namespace zarvo::ssr::tools
