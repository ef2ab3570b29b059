// BLAKE3: hash, keyed hash, key derivation and extendable output.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "lib/crypto/aead.h"

namespace zarvo::crypto {

class Blake3 {
 public:
  static constexpr size_t kOutLen = 32;
  static constexpr size_t kKeyLen = 32;

  // The plain hash.
  Blake3();
  // The keyed hash (a MAC / PRF).
  static Blake3 Keyed(std::span<const uint8_t, kKeyLen> key);
  // Key derivation: the context string is taken byte for byte; the key
  // material is then fed with Update.
  static Blake3 DeriveKey(std::string_view context);

  void Update(ConstBytes data);
  void Update(std::string_view data) {
    Update(ConstBytes(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  // Writes out.size() bytes of output (any length; the first 32 are the
  // standard digest). The hasher is left unchanged and can take more input.
  void Finalize(Bytes out) const { FinalizeSeek(0, out); }
  // Output from byte offset on (extendable output).
  void FinalizeSeek(uint64_t offset, Bytes out) const;
  std::array<uint8_t, kOutLen> Sum() const {
    std::array<uint8_t, kOutLen> d;
    Finalize(d);
    return d;
  }
  // Back to the state after construction (same mode and key).
  void Reset();

 private:
  Blake3(const uint32_t key[8], uint32_t flags);

  uint32_t key_[8];
  uint32_t flags_;
  // Current chunk.
  uint32_t cv_[8];
  uint64_t chunk_counter_ = 0;
  uint8_t block_[64];
  uint8_t block_len_ = 0;
  uint8_t blocks_compressed_ = 0;
  // Chaining values of finished subtrees (one per set bit of the chunk count).
  uint32_t stack_[54][8];
  uint8_t stack_len_ = 0;
};

std::array<uint8_t, 32> Blake3Hash(ConstBytes in);
// Extendable output of the plain hash.
void Blake3Hash(ConstBytes in, Bytes out);
std::array<uint8_t, 32> Blake3KeyedHash(std::span<const uint8_t, 32> key, ConstBytes in);
// out.size() bytes derived from material under the context string.
void Blake3DeriveKey(std::string_view context, ConstBytes material, Bytes out);

}  // namespace zarvo::crypto
