// The Shadowsocks cipher table: method names to AEAD or stream ciphers, the
// password-to-key derivation, and the wrapping of stream and packet
// connections in the chosen framing.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/transport/shadowsocks/shadowaead/shadowaead.h"
#include "engine/transport/shadowsocks/shadowstream/shadowstream.h"

namespace zarvo::shadowsocks::core {

class Cipher {
 public:
  virtual ~Cipher() = default;
  // The connection wrapped in this cipher's stream framing; the result owns
  // c (closing it closes c).
  virtual net::ConnPtr StreamConn(net::ConnPtr c) const = 0;
  virtual net::PacketConnPtr PacketConn(net::PacketConnPtr c) const = 0;
};
using CipherPtr = std::shared_ptr<const Cipher>;

// An AEAD method.
class AeadCipher final : public Cipher {
 public:
  AeadCipher(shadowaead::CipherPtr cipher, std::vector<uint8_t> key)
      : cipher_(std::move(cipher)), key_(std::move(key)) {}
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  net::PacketConnPtr PacketConn(net::PacketConnPtr c) const override;
  const shadowaead::CipherPtr& Aead() const { return cipher_; }
  const std::vector<uint8_t>& Key() const { return key_; }
  size_t SaltSize() const { return cipher_->SaltSize(); }
  Result<std::unique_ptr<crypto::Aead>> Encrypter(net::ConstBytes salt) const {
    return cipher_->Encrypter(salt);
  }
  Result<std::unique_ptr<crypto::Aead>> Decrypter(net::ConstBytes salt) const {
    return cipher_->Decrypter(salt);
  }

 private:
  shadowaead::CipherPtr cipher_;
  std::vector<uint8_t> key_;
};

// A classic stream method.
class StreamCipher final : public Cipher {
 public:
  StreamCipher(shadowstream::CipherPtr cipher, std::vector<uint8_t> key)
      : cipher_(std::move(cipher)), key_(std::move(key)) {}
  net::ConnPtr StreamConn(net::ConnPtr c) const override;
  net::PacketConnPtr PacketConn(net::PacketConnPtr c) const override;
  const shadowstream::CipherPtr& Stream() const { return cipher_; }
  const std::vector<uint8_t>& Key() const { return key_; }
  size_t IVSize() const { return cipher_->IVSize(); }
  Result<std::unique_ptr<crypto::Stream>> Encrypter(net::ConstBytes iv) const {
    return cipher_->Encrypter(iv);
  }
  Result<std::unique_ptr<crypto::Stream>> Decrypter(net::ConstBytes iv) const {
    return cipher_->Decrypter(iv);
  }

 private:
  shadowstream::CipherPtr cipher_;
  std::vector<uint8_t> key_;
};

// "DUMMY": no encryption; both forms return their argument.
class DummyCipher final : public Cipher {
 public:
  net::ConnPtr StreamConn(net::ConnPtr c) const override { return c; }
  net::PacketConnPtr PacketConn(net::PacketConnPtr c) const override { return c; }
};

// The cipher of a method name (any letter case; the short names such as
// "aes-256-gcm" and "chacha20-ietf-poly1305" and the table names such as
// "AEAD_AES_256_GCM"). An empty key is derived from the password with Kdf;
// a key of the wrong length fails with the family's KeySizeError; an
// unknown name with "cipher not supported".
Result<CipherPtr> PickCipher(std::string_view name, std::vector<uint8_t> key, std::string_view password);

// The classic key derivation (MD5 chain): D1 = MD5(password),
// Di = MD5(Di-1 || password), concatenated and cut to length bytes.
std::vector<uint8_t> Kdf(std::string_view password, size_t length);

// "cipher not supported"
const Error& ErrCipherNotSupported();

}  // namespace zarvo::shadowsocks::core
