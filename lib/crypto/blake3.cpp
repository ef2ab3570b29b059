/*
 * Computes BLAKE3 over streamed input while storing only the current block and a small stack of
 * subtree values. Update compresses blocks into the chunk's chaining value, and each finished
 * chunk is merged with the equal-sized subtrees waiting on the stack. FinalizeSeek folds the
 * unfinished chunk with that stack on local copies, then produces output by compressing the root
 * with a rising block index. The plain, keyed and derivation modes run the same code and differ
 * only in the key words and flag bits given to the private constructor.
 */
#include "lib/crypto/blake3.h"

#include <algorithm>
#include <cstring>

#include "lib/crypto/aead_util.h"

namespace zarvo::crypto {
namespace {

using detail::Load32Le;
using detail::Store32Le;

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr uint8_t kPerm[16] = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Single bits, so that a mode flag can be combined with the position flags by OR.
constexpr uint32_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8, kKeyedHash = 16,
                   kDeriveKeyContext = 32, kDeriveKeyMaterial = 64;

constexpr size_t kChunkLen = 1024;

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

inline void G(uint32_t* s, int a, int b, int c, int d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// The full 16-word output of the compression function.
void Compress(const uint32_t cv[8], const uint32_t block[16], uint64_t counter, uint32_t len, uint32_t flags,
              uint32_t out[16]) {
  uint32_t s[16] = {cv[0],
                    cv[1],
                    cv[2],
                    cv[3],
                    cv[4],
                    cv[5],
                    cv[6],
                    cv[7],
                    kIv[0],
                    kIv[1],
                    kIv[2],
                    kIv[3],
                    static_cast<uint32_t>(counter),
                    static_cast<uint32_t>(counter >> 32),
                    len,
                    flags};
  uint32_t m[16];
  std::memcpy(m, block, sizeof m);
  for (int r = 0; r < 7; ++r) {
    G(s, 0, 4, 8, 12, m[0], m[1]);
    G(s, 1, 5, 9, 13, m[2], m[3]);
    G(s, 2, 6, 10, 14, m[4], m[5]);
    G(s, 3, 7, 11, 15, m[6], m[7]);
    G(s, 0, 5, 10, 15, m[8], m[9]);
    G(s, 1, 6, 11, 12, m[10], m[11]);
    G(s, 2, 7, 8, 13, m[12], m[13]);
    G(s, 3, 4, 9, 14, m[14], m[15]);
    // The reordered words feed the next round, so the seventh round needs no reordering after it.
    if (r < 6) {
      uint32_t p[16];
      for (int i = 0; i < 16; ++i) p[i] = m[kPerm[i]];
      std::memcpy(m, p, sizeof m);
    }
  }
  // The first eight words are the chaining value; the other eight matter only for root output, and
  // the other callers drop them.
  for (int i = 0; i < 8; ++i) {
    out[i] = s[i] ^ s[i + 8];
    out[i + 8] = s[i + 8] ^ cv[i];
  }
}

void WordsOf(const uint8_t block[64], uint32_t w[16]) {
  for (int i = 0; i < 16; ++i) w[i] = Load32Le(block + 4 * i);
}

// Both children are copied into block before out is written, so out may be the same array as
// right, as it is in Update.
void ParentCv(const uint32_t left[8], const uint32_t right[8], const uint32_t key[8], uint32_t flags,
              uint32_t out[8]) {
  uint32_t block[16], full[16];
  std::memcpy(block, left, 32);
  std::memcpy(block + 8, right, 32);
  Compress(key, block, 0, 64, flags | kParent, full);
  std::memcpy(out, full, 32);
}

void KeyWords(const uint8_t* key, uint32_t w[8]) {
  for (int i = 0; i < 8; ++i) w[i] = Load32Le(key + 4 * i);
}

}  // namespace

Blake3::Blake3() : Blake3(kIv, 0) {}

Blake3::Blake3(const uint32_t key[8], uint32_t flags) : flags_(flags) {
  std::memcpy(key_, key, sizeof key_);
  Reset();
}

Blake3 Blake3::Keyed(std::span<const uint8_t, kKeyLen> key) {
  uint32_t w[8];
  KeyWords(key.data(), w);
  return Blake3(w, kKeyedHash);
}

// Works in two passes: the context is hashed under its own flag, and that 32-byte digest becomes
// the key for the hasher that takes the material.
Blake3 Blake3::DeriveKey(std::string_view context) {
  Blake3 ctx(kIv, kDeriveKeyContext);
  ctx.Update(context);
  uint8_t ck[32];
  ctx.Finalize(ck);
  uint32_t w[8];
  KeyWords(ck, w);
  return Blake3(w, kDeriveKeyMaterial);
}

// Stale stack_ entries can stay because stack_len_ guards them, but block_ must be zeroed since a
// short last block is compressed with zero padding.
void Blake3::Reset() {
  std::memcpy(cv_, key_, sizeof cv_);
  chunk_counter_ = 0;
  std::memset(block_, 0, sizeof block_);
  block_len_ = 0;
  blocks_compressed_ = 0;
  stack_len_ = 0;
}

void Blake3::Update(ConstBytes data) {
  const uint8_t* p = data.data();
  size_t len = data.size();
  while (len > 0) {
    // A full chunk is closed only once more input shows it is not the last.
    if (size_t{blocks_compressed_} * 64 + block_len_ == kChunkLen) {
      uint32_t w[16], out[16];
      WordsOf(block_, w);
      Compress(cv_, w, chunk_counter_, 64, flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0u),
               out);
      uint32_t cv[8];
      std::memcpy(cv, out, sizeof cv);
      // One merge for each trailing zero bit of the new chunk count: chunk 4 joins chunk 3, then
      // the pair joins chunks 1 and 2, while chunk 3 is just pushed.
      uint64_t total = chunk_counter_ + 1;
      while ((total & 1) == 0) {
        ParentCv(stack_[--stack_len_], cv, key_, flags_, cv);
        total >>= 1;
      }
      std::memcpy(stack_[stack_len_++], cv, sizeof cv);
      std::memcpy(cv_, key_, sizeof cv_);
      ++chunk_counter_;
      std::memset(block_, 0, sizeof block_);
      block_len_ = 0;
      blocks_compressed_ = 0;
    }
    // A full block also waits for more input, because the last one needs kChunkEnd. The chunk test
    // must come first: it catches the sixteenth block and leaves block_len_ at 0.
    if (block_len_ == 64) {
      uint32_t w[16], out[16];
      WordsOf(block_, w);
      Compress(cv_, w, chunk_counter_, 64, flags_ | (blocks_compressed_ == 0 ? kChunkStart : 0u), out);
      std::memcpy(cv_, out, sizeof cv_);
      ++blocks_compressed_;
      std::memset(block_, 0, sizeof block_);
      block_len_ = 0;
    }
    size_t take = std::min<size_t>(64 - block_len_, len);
    std::memcpy(block_ + block_len_, p, take);
    block_len_ = static_cast<uint8_t>(block_len_ + take);
    p += take;
    len -= take;
  }
}

void Blake3::FinalizeSeek(uint64_t offset, Bytes out) const {
  // The root node: the current chunk's last block, folded with the stack.
  uint32_t cv[8], block[16];
  std::memcpy(cv, cv_, sizeof cv);
  WordsOf(block_, block);
  uint64_t counter = chunk_counter_;
  uint32_t len = block_len_;
  uint32_t flags = flags_ | kChunkEnd | (blocks_compressed_ == 0 ? kChunkStart : 0u);
  // Goes from the newest, smallest subtree to the oldest, each being the left child. The last node
  // is only prepared, not compressed, because it still needs kRoot.
  for (int i = stack_len_; i > 0; --i) {
    uint32_t full[16];
    Compress(cv, block, counter, len, flags, full);
    std::memcpy(block, stack_[i - 1], 32);
    std::memcpy(block + 8, full, 32);
    std::memcpy(cv, key_, sizeof cv);
    counter = 0;
    len = 64;
    flags = flags_ | kParent;
  }
  // Offset 100 gives block 1 and skip 36, so the first pass yields at most 28 bytes and later ones
  // start at byte 0.
  uint64_t block_index = offset / 64;
  size_t skip = offset % 64;
  uint8_t* dst = out.data();
  size_t left = out.size();
  while (left > 0) {
    uint32_t full[16];
    // At the root the counter is the output block index, not the chunk number, so any offset can
    // be reached directly.
    Compress(cv, block, block_index++, len, flags | kRoot, full);
    uint8_t bytes[64];
    for (int i = 0; i < 16; ++i) Store32Le(bytes + 4 * i, full[i]);
    size_t take = std::min(left, 64 - skip);
    std::memcpy(dst, bytes + skip, take);
    dst += take;
    left -= take;
    skip = 0;
  }
}

std::array<uint8_t, 32> Blake3Hash(ConstBytes in) {
  Blake3 h;
  h.Update(in);
  return h.Sum();
}

void Blake3Hash(ConstBytes in, Bytes out) {
  Blake3 h;
  h.Update(in);
  h.Finalize(out);
}

std::array<uint8_t, 32> Blake3KeyedHash(std::span<const uint8_t, 32> key, ConstBytes in) {
  Blake3 h = Blake3::Keyed(key);
  h.Update(in);
  return h.Sum();
}

void Blake3DeriveKey(std::string_view context, ConstBytes material, Bytes out) {
  Blake3 h = Blake3::DeriveKey(context);
  h.Update(material);
  h.Finalize(out);
}

}  // namespace zarvo::crypto
