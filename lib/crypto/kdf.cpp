#include "lib/crypto/kdf.h"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace zarvo::crypto {

namespace {

const EVP_MD* Md(Digest d) {
  switch (d) {
    case Digest::MD5:
      return EVP_md5();
    case Digest::SHA1:
      return EVP_sha1();
    case Digest::SHA256:
      return EVP_sha256();
    case Digest::SHA384:
      return EVP_sha384();
    case Digest::SHA512:
      return EVP_sha512();
  }
  return EVP_sha256();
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
  unsigned len = 0;
  // OpenSSL refuses a null key pointer even for an empty key.
  static const uint8_t kEmpty = 0;
  const uint8_t* k = key.empty() ? &kEmpty : key.data();
  if (!HMAC(Md(d), k, static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len))
    throw std::runtime_error("hmac failed");
  out.resize(len);
  return out;
}

std::vector<uint8_t> HkdfExtract(Digest d, ConstBytes secret, ConstBytes salt) {
  if (salt.empty()) {
    std::vector<uint8_t> zero(DigestSize(d), 0);
    return Hmac(d, zero, secret);
  }
  return Hmac(d, salt, secret);
}

void HkdfExpand(Digest d, ConstBytes prk, ConstBytes info, Bytes out) {
  const size_t n = DigestSize(d);
  if (out.size() > 255 * n) throw std::invalid_argument("hkdf: output too long");
  std::vector<uint8_t> t;
  std::vector<uint8_t> block;
  size_t done = 0;
  for (uint8_t i = 1; done < out.size(); ++i) {
    block.assign(t.begin(), t.end());
    block.insert(block.end(), info.begin(), info.end());
    block.push_back(i);
    t = Hmac(d, prk, block);
    size_t take = std::min(n, out.size() - done);
    std::copy_n(t.begin(), take, out.begin() + static_cast<ptrdiff_t>(done));
    done += take;
  }
}

void Hkdf(Digest d, ConstBytes secret, ConstBytes salt, ConstBytes info, Bytes out) {
  auto prk = HkdfExtract(d, secret, salt);
  HkdfExpand(d, prk, info, out);
}

}  // namespace zarvo::crypto
