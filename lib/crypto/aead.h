// The one AEAD interface of the engine: OpenSSL-, libsodium- and own-code
// ciphers all look alike to the protocols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::crypto {

using ConstBytes = std::span<const uint8_t>;
using Bytes = std::span<uint8_t>;

class Aead {
 public:
  virtual ~Aead() = default;
  virtual size_t KeySize() const = 0;
  virtual size_t NonceSize() const = 0;
  // Bytes the tag adds to a sealed message.
  virtual size_t Overhead() const = 0;

  // Encrypts and authenticates in (with the additional data ad) into out,
  // which holds in.size() + Overhead() bytes. out may start where in starts
  // (sealing in place); other overlaps are not allowed.
  virtual void Seal(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const = 0;

  // Checks and decrypts in (ciphertext followed by the tag) into out, which
  // holds in.size() - Overhead() bytes; in-place as for Seal. A wrong tag
  // fails with ErrOpen() and out is wiped.
  virtual Result<void> Open(Bytes out, ConstBytes nonce, ConstBytes in, ConstBytes ad) const = 0;
};

// "cipher: message authentication failed"
const Error& ErrOpen();

}  // namespace zarvo::crypto
