/*
 * Shuffles a 256-byte permutation by the key, then draws one keystream byte from it per input
 * byte, keeping both indices between calls so that split input continues the same stream.
 */
#include "lib/crypto/rc4.h"

#include <fmt/core.h>

#include <utility>

#include "lib/crypto/aead_util.h"

namespace zarvo::crypto {

Result<Rc4> Rc4::New(ConstBytes key) {
  if (key.empty() || key.size() > 256)
    return Fail(Error(fmt::format("crypto/rc4: invalid key size {}", key.size())));
  Rc4 c;
  for (int i = 0; i < 256; ++i) c.s_[i] = static_cast<uint8_t>(i);
  uint8_t j = 0;
  for (size_t i = 0; i < 256; ++i) {
    // The cast wraps the sum modulo 256, and a short key repeats: with 5 bytes, i = 7 uses key[2].
    j = static_cast<uint8_t>(j + c.s_[i] + key[i % key.size()]);
    std::swap(c.s_[i], c.s_[j]);
  }
  return c;
}

Rc4::~Rc4() { detail::Wipe(s_, sizeof s_); }

void Rc4::XorKeyStream(Bytes out, ConstBytes in) {
  if (out.size() != in.size()) detail::Misuse("rc4: output size differs from input size");
  uint8_t i = i_, j = j_;
  for (size_t k = 0; k < in.size(); ++k) {
    i = static_cast<uint8_t>(i + 1);
    const uint8_t si = s_[i];
    j = static_cast<uint8_t>(j + si);
    const uint8_t sj = s_[j];
    s_[i] = sj;
    s_[j] = si;
    out[k] = in[k] ^ s_[static_cast<uint8_t>(si + sj)];
  }
  i_ = i;
  j_ = j;
}

}  // namespace zarvo::crypto
