// RC4, only for the legacy stream methods that still name it.
#pragma once

#include <cstdint>

#include "lib/crypto/aead.h"

namespace zarvo::crypto {

class Rc4 {
 public:
  // key: 1 to 256 bytes, else "crypto/rc4: invalid key size N".
  static Result<Rc4> New(ConstBytes key);
  ~Rc4();
  Rc4(const Rc4&) = default;
  Rc4& operator=(const Rc4&) = default;

  // out = in XOR keystream; out and in have one size and are equal or apart.
  void XorKeyStream(Bytes out, ConstBytes in);

 private:
  Rc4() = default;
  uint8_t s_[256];
  uint8_t i_ = 0, j_ = 0;
};

}  // namespace zarvo::crypto
