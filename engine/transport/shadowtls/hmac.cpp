#include "engine/transport/shadowtls/hmac.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <string>

namespace zarvo::shadowtls {

// SHA-1 HMAC by hand over two digest contexts: the inner one runs on and
// is copied to take a value, the outer pad is applied to the copy.
struct Hmac::Impl {
  std::array<uint8_t, 64> ipad{}, opad{};
  EVP_MD_CTX* inner = nullptr;
  EVP_MD_CTX* scratch = nullptr;  // where a value is taken, kept for the next

  Impl() : inner(EVP_MD_CTX_new()), scratch(EVP_MD_CTX_new()) {
    if (!inner || !scratch) std::abort();
  }
  ~Impl() {
    EVP_MD_CTX_free(inner);
    EVP_MD_CTX_free(scratch);
  }
  void Start() {
    if (EVP_DigestInit_ex(inner, EVP_sha1(), nullptr) != 1 ||
        EVP_DigestUpdate(inner, ipad.data(), ipad.size()) != 1)
      std::abort();
  }
};

Hmac::Hmac(std::string_view key) : impl_(std::make_unique<Impl>()) {
  std::array<uint8_t, 64> k{};
  if (key.size() > k.size()) {
    unsigned n = 0;
    EVP_Digest(key.data(), key.size(), k.data(), &n, EVP_sha1(), nullptr);
  } else {
    std::copy(key.begin(), key.end(), k.begin());
  }
  for (size_t i = 0; i < k.size(); ++i) {
    impl_->ipad[i] = k[i] ^ 0x36;
    impl_->opad[i] = k[i] ^ 0x5c;
  }
  impl_->Start();
}

Hmac::Hmac(const Hmac& o) : impl_(std::make_unique<Impl>()) {
  impl_->ipad = o.impl_->ipad;
  impl_->opad = o.impl_->opad;
  if (EVP_MD_CTX_copy_ex(impl_->inner, o.impl_->inner) != 1) std::abort();
}

Hmac& Hmac::operator=(const Hmac& o) {
  if (this == &o) return *this;
  impl_->ipad = o.impl_->ipad;
  impl_->opad = o.impl_->opad;
  if (EVP_MD_CTX_copy_ex(impl_->inner, o.impl_->inner) != 1) std::abort();
  return *this;
}

Hmac::~Hmac() = default;

void Hmac::Write(std::span<const uint8_t> data) {
  if (!data.empty() && EVP_DigestUpdate(impl_->inner, data.data(), data.size()) != 1) std::abort();
}

Hmac::Sum Hmac::Value() const {
  EVP_MD_CTX* c = impl_->scratch;
  std::array<uint8_t, kSize> in{};
  Sum out{};
  unsigned n = 0;
  bool ok = EVP_MD_CTX_copy_ex(c, impl_->inner) == 1 && EVP_DigestFinal_ex(c, in.data(), &n) == 1 &&
            EVP_DigestInit_ex(c, EVP_sha1(), nullptr) == 1 &&
            EVP_DigestUpdate(c, impl_->opad.data(), impl_->opad.size()) == 1 &&
            EVP_DigestUpdate(c, in.data(), in.size()) == 1 && EVP_DigestFinal_ex(c, out.data(), &n) == 1;
  if (!ok) std::abort();
  return out;
}

void Hmac::Reset() { impl_->Start(); }

}  // namespace zarvo::shadowtls
