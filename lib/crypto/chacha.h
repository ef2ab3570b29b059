// ChaCha keystreams: the original form (8-byte nonce, 64-bit block counter),
// the IETF form (12-byte nonce) and XChaCha (24-byte nonce through
// HChaCha20), with 20, 12 or 8 rounds.
#pragma once

#include <cstdint>

#include "lib/crypto/aead.h"

namespace zarvo::crypto {

// HChaCha20: 32-byte key and 16-byte input to a 32-byte subkey.
void HChaCha20(const uint8_t key[32], const uint8_t in[16], uint8_t out[32]);

// An XOR keystream. It starts at block 0 and never stops: words 12 and 13 of
// the state count blocks as one 64-bit number, so past 2^32 blocks the IETF
// form carries into its first nonce word (as libsodium and OpenSSL do) rather
// than failing or repeating the keystream. Used by one thread at a time.
class ChaChaStream {
 public:
  // key: 32 bytes; nonce: 8, 12 or 24 bytes; rounds: 8, 12 or 20.
  // Errors: "chacha20: wrong key size", "chacha20: wrong nonce size".
  static Result<ChaChaStream> New(ConstBytes key, ConstBytes nonce, int rounds = 20);

  ~ChaChaStream();
  ChaChaStream(const ChaChaStream&) = default;
  ChaChaStream& operator=(const ChaChaStream&) = default;

  // out = in XOR keystream; out and in have one size and are equal or apart.
  void XorKeyStream(Bytes out, ConstBytes in);
  // Continues at the start of block n of this keystream.
  void SeekBlock(uint64_t n);

 private:
  ChaChaStream() = default;
  uint32_t state_[16];
  uint64_t start_ = 0;  // words 12-13 at block 0
  uint8_t buf_[64];
  size_t used_ = 64;  // bytes of buf_ already consumed
  int rounds_ = 20;
};

namespace detail {
// Keystream blocks from the state (words 12-13 = 64-bit block counter,
// advanced by n): dst = src XOR keystream for n * 64 bytes; src may be null
// for the bare keystream.
void ChaChaXorBlocks(uint32_t state[16], uint8_t* dst, const uint8_t* src, size_t n, int rounds);
// Lets tests run the portable code on machines that have AVX2.
void ChaChaForcePortable(bool on);
}  // namespace detail

}  // namespace zarvo::crypto
