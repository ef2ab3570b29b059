#include "lib/crypto/kdf.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/crypto.h>

namespace zarvo::crypto {

namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// The digest fetched once from the default provider. EVP_sha256() and its
// kin are fetched again by every EVP_DigestInit_ex, which is most of the
// cost of a short digest or HMAC. A fetched EVP_MD is immutable and
// reference-counted, so every thread uses it read-only; should the fetch
// fail, the legacy handle stays (and fails where it is used).
const EVP_MD* Fetched(const char* name, const EVP_MD* (*legacy)()) {
  const EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md ? md : legacy();
}

const EVP_MD* Md(Digest d) {
  switch (d) {
    case Digest::MD5: {
      static const EVP_MD* const md = Fetched("MD5", EVP_md5);
      return md;
    }
    case Digest::SHA1: {
      static const EVP_MD* const md = Fetched("SHA1", EVP_sha1);
      return md;
    }
    case Digest::SHA256:
      break;
    case Digest::SHA384: {
      static const EVP_MD* const md = Fetched("SHA384", EVP_sha384);
      return md;
    }
    case Digest::SHA512: {
      static const EVP_MD* const md = Fetched("SHA512", EVP_sha512);
      return md;
    }
  }
  static const EVP_MD* const md = Fetched("SHA256", EVP_sha256);
  return md;
}

constexpr size_t kMaxBlock = 128;  // SHA-384 and SHA-512
constexpr size_t kMaxDigest = EVP_MAX_MD_SIZE;

bool DigestParts(EVP_MD_CTX* c, const EVP_MD* md, ConstBytes first, std::initializer_list<ConstBytes> rest,
                 uint8_t* out) {
  unsigned len = 0;
  if (EVP_DigestInit_ex(c, md, nullptr) != 1 || EVP_DigestUpdate(c, first.data(), first.size()) != 1) return false;
  for (ConstBytes part : rest)
    if (EVP_DigestUpdate(c, part.data(), part.size()) != 1) return false;
  return EVP_DigestFinal_ex(c, out, &len) == 1;
}

// RFC 2104 over the fetched digest: H((K ^ opad) || H((K ^ ipad) || data)),
// a key longer than the block hashed first, data given in parts. One digest
// context, nothing fetched, no buffer allocated; the padded key blocks are
// wiped.
bool HmacTo(Digest d, ConstBytes key, std::initializer_list<ConstBytes> data, uint8_t* out) {
  const EVP_MD* md = Md(d);
  const auto block = static_cast<size_t>(EVP_MD_get_block_size(md));
  const auto n = static_cast<size_t>(EVP_MD_get_size(md));
  MdCtxPtr c(EVP_MD_CTX_new());
  if (!c || block > kMaxBlock || n > kMaxDigest) return false;
  uint8_t hashed[kMaxDigest], pad[kMaxBlock], inner[kMaxDigest];
  bool ok = true;
  if (key.size() > block) {
    ok = DigestParts(c.get(), md, key, {}, hashed);
    key = ConstBytes(hashed, n);
  }
  std::memset(pad, 0x36, block);
  for (size_t i = 0; i < key.size(); ++i) pad[i] ^= key[i];
  ok = ok && DigestParts(c.get(), md, ConstBytes(pad, block), data, inner);
  for (size_t i = 0; i < block; ++i) pad[i] ^= 0x36 ^ 0x5c;
  ok = ok && DigestParts(c.get(), md, ConstBytes(pad, block), {ConstBytes(inner, n)}, out);
  OPENSSL_cleanse(hashed, sizeof hashed);
  OPENSSL_cleanse(pad, sizeof pad);
  OPENSSL_cleanse(inner, sizeof inner);
  return ok;
}

}  // namespace

size_t DigestSize(Digest d) { return static_cast<size_t>(EVP_MD_get_size(Md(d))); }

std::vector<uint8_t> Hash(Digest d, ConstBytes data) {
  std::vector<uint8_t> out(DigestSize(d));
  unsigned len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, Md(d), nullptr) != 1)
    throw std::runtime_error("digest failed");
  out.resize(len);
  return out;
}

std::vector<uint8_t> Hmac(Digest d, ConstBytes key, ConstBytes data) {
  std::vector<uint8_t> out(DigestSize(d));
  if (!HmacTo(d, key, {data}, out.data())) throw std::runtime_error("hmac failed");
  return out;
}

std::vector<uint8_t> HkdfExtract(Digest d, ConstBytes secret, ConstBytes salt) {
  // An empty salt is HashLen zeros, which HMAC pads to the same key block.
  return Hmac(d, salt, secret);
}

void HkdfExpand(Digest d, ConstBytes prk, ConstBytes info, Bytes out) {
  const size_t n = DigestSize(d);
  if (out.size() > 255 * n) throw std::invalid_argument("hkdf: output too long");
  // T(i) = HMAC(PRK, T(i-1) || info || i), T(0) empty.
  uint8_t t[kMaxDigest];
  size_t t_len = 0, done = 0;
  for (uint8_t i = 1; done < out.size(); ++i) {
    const uint8_t counter = i;
    if (!HmacTo(d, prk, {ConstBytes(t, t_len), info, ConstBytes(&counter, 1)}, t)) {
      OPENSSL_cleanse(t, sizeof t);
      throw std::runtime_error("hmac failed");
    }
    t_len = n;
    size_t take = std::min(n, out.size() - done);
    std::copy_n(t, take, out.begin() + static_cast<ptrdiff_t>(done));
    done += take;
  }
  OPENSSL_cleanse(t, sizeof t);
}

void Hkdf(Digest d, ConstBytes secret, ConstBytes salt, ConstBytes info, Bytes out) {
  auto prk = HkdfExtract(d, secret, salt);
  HkdfExpand(d, prk, info, out);
}

}  // namespace zarvo::crypto
