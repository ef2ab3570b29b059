// XOR keystreams of block ciphers in streaming modes (AES-CTR, AES-CFB), for
// the legacy stream methods. ChaCha and RC4 keystreams are in chacha.h and
// rc4.h.
#pragma once

#include <memory>

#include "lib/crypto/aead.h"

namespace zarvo::crypto {

// One keystream; used by one thread at a time.
class Stream {
 public:
  virtual ~Stream() = default;
  // out = in XOR keystream, continuing where the last call stopped; out and
  // in have one size and are equal or apart.
  virtual void XorKeyStream(Bytes out, ConstBytes in) = 0;
};

// AES in CTR mode, iv the initial 16-byte counter block (big-endian
// increment over the whole block).
Result<std::unique_ptr<Stream>> NewAesCtr(ConstBytes key, ConstBytes iv);
// AES in full-block (128-bit) CFB mode with a 16-byte IV. The encrypting
// and decrypting streams differ: CFB feeds back the ciphertext.
Result<std::unique_ptr<Stream>> NewAesCfbEncrypter(ConstBytes key, ConstBytes iv);
Result<std::unique_ptr<Stream>> NewAesCfbDecrypter(ConstBytes key, ConstBytes iv);

}  // namespace zarvo::crypto
