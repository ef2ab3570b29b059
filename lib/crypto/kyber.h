// Kyber768 as its third-round submission (version 3.02) defines it: the KEM
// inside the pre-standard hybrid TLS group X25519Kyber768Draft00 (0x6399).
// It shares ML-KEM-768's lattice core; the hashing around it differs, so the
// two are not interoperable.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "lib/crypto/aead.h"

namespace zarvo::crypto {

inline constexpr size_t kKyberSeedSize = 64;  // d || z
inline constexpr size_t kKyberMessageSize = 32;
inline constexpr size_t kKyberSharedKeySize = 32;
inline constexpr size_t kKyber768PublicKeySize = 1184;
inline constexpr size_t kKyber768SecretKeySize = 2400;
inline constexpr size_t kKyber768CiphertextSize = 1088;

namespace mlkem_detail {
struct PublicState;
struct PrivateState;
}  // namespace mlkem_detail

class Kyber768PublicKey {
 public:
  struct Encapsulation {
    std::array<uint8_t, kKyberSharedKeySize> shared_key;
    std::array<uint8_t, kKyber768CiphertextSize> ciphertext;
  };

  // Only the length is checked ("kyber768: invalid public key length"): the
  // submission takes any 12-bit coefficient, reducing it modulo q.
  static Result<Kyber768PublicKey> New(ConstBytes key);

  const std::array<uint8_t, kKyber768PublicKeySize>& Bytes() const;
  // A fresh shared key and the ciphertext that carries it.
  Encapsulation Encapsulate() const;
  // The same with the 32 random bytes given (they are hashed before use, as
  // the submission does; for known-answer tests).
  Encapsulation EncapsulateDerand(std::span<const uint8_t, kKyberMessageSize> random) const;

 private:
  friend class Kyber768PrivateKey;
  explicit Kyber768PublicKey(std::shared_ptr<const mlkem_detail::PublicState> s) : s_(std::move(s)) {}
  std::shared_ptr<const mlkem_detail::PublicState> s_;  // immutable, so copies share it
};

class Kyber768PrivateKey {
 public:
  // A new key pair from the system's random source.
  static Kyber768PrivateKey Generate();
  // The key pair of 64 bytes d || z: d is the key generation's random input,
  // z the implicit-rejection secret ("kyber768: invalid seed length").
  static Result<Kyber768PrivateKey> FromSeed(ConstBytes seed);

  const Kyber768PublicKey& PublicKey() const { return pk_; }
  std::array<uint8_t, kKyberSeedSize> Seed() const;
  // The submission's 2400-byte secret key: s || pk || H(pk) || z.
  std::array<uint8_t, kKyber768SecretKeySize> Bytes() const;

  // The shared key of a ciphertext. One that does not re-encrypt to itself
  // yields a pseudo-random key (implicit rejection), never an error; only a
  // wrong length fails ("kyber768: invalid ciphertext length").
  Result<std::array<uint8_t, kKyberSharedKeySize>> Decapsulate(ConstBytes ciphertext) const;

 private:
  Kyber768PrivateKey(std::shared_ptr<const mlkem_detail::PrivateState> s, Kyber768PublicKey pk)
      : s_(std::move(s)), pk_(std::move(pk)) {}
  std::shared_ptr<const mlkem_detail::PrivateState> s_;
  Kyber768PublicKey pk_;
};

}  // namespace zarvo::crypto
