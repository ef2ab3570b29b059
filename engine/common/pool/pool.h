// The engine's byte-block allocator. Every buffer that a read, a datagram or
// a protocol frame borrows comes from eleven power-of-two size classes (64 B
// to 64 KiB), so hot paths reuse memory instead of allocating per packet.
// Beside it: a pool of growable byte buffers for building headers and frames.
//
// Blocks are raw memory: a block taken again may still hold the bytes its
// previous user left. The process-wide allocator keeps a small per-thread
// cache per class in front of shared depots, so Get/Put take no lock in the
// steady state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::pool {

inline constexpr size_t kMinBlock = 64;     // class 0
inline constexpr size_t kMaxBlock = 65536;  // class 10; larger sizes bypass the pools
inline constexpr int kClasses = 11;

// A byte slice handed out by an allocator (Go's []byte): `len` bytes in use
// out of a block of `cap` bytes. It does not own the block; Put or a Block
// does.
struct Slice {
  uint8_t* data = nullptr;
  size_t len = 0;
  size_t cap = 0;

  size_t size() const noexcept { return len; }
  bool empty() const noexcept { return len == 0; }
  uint8_t* begin() const noexcept { return data; }
  uint8_t* end() const noexcept { return data + len; }
  uint8_t& operator[](size_t i) const noexcept { return data[i]; }
  std::span<uint8_t> Bytes() const noexcept { return {data, len}; }
  // The whole block, up to its capacity.
  std::span<uint8_t> Full() const noexcept { return {data, cap}; }
  operator std::span<uint8_t>() const noexcept { return Bytes(); }
  operator std::span<const uint8_t>() const noexcept { return {data, len}; }
};

class Allocator {
 public:
  virtual ~Allocator() = default;
  // A slice of `size` bytes. 0 gives an empty slice without a block; sizes
  // above 64 KiB get a block of exactly that size outside the pools. A size
  // above PTRDIFF_MAX (a negative size converted) is a programming fault.
  virtual Slice Get(size_t size) = 0;
  // Takes a slice back; only its capacity matters. Blocks of a class size go
  // to their free list, capacity 0, above 64 KiB or below 64 is dropped
  // (freed), any other capacity is dropped with ErrIncorrectSize().
  virtual Result<void> Put(Slice s) = 0;
};

// A new allocator with its own free lists (no per-thread caches: those serve
// the process-wide instance).
std::unique_ptr<Allocator> NewAllocator();

// The process-wide allocator; Get/Put below forward to it. Connection
// wrappers, the relay and packet paths take their blocks here.
Allocator& Default();
Slice Get(size_t size);
Result<void> Put(Slice s);

// A block that did not come from the pools, allocated the way Put frees what
// it drops (for callers that build their own slices, and for tests).
Slice NewSlice(size_t len, size_t cap);

// "allocator Put() incorrect buffer size"
const Error& ErrIncorrectSize();

// The class of a size in 1..65536 (65 -> 1, 128 -> 1, 129 -> 2).
int ClassOf(size_t size) noexcept;

// A pooled block owned by scope: returned to the process-wide allocator when
// destroyed. Move-only.
class Block {
 public:
  Block() = default;
  explicit Block(size_t size) : s_(Get(size)) {}
  static Block Adopt(Slice s) {
    Block b;
    b.s_ = s;
    return b;
  }
  Block(Block&& o) noexcept : s_(std::exchange(o.s_, Slice{})) {}
  Block& operator=(Block&& o) noexcept {
    if (this != &o) {
      Reset();
      s_ = std::exchange(o.s_, Slice{});
    }
    return *this;
  }
  Block(const Block&) = delete;
  Block& operator=(const Block&) = delete;
  ~Block() { Reset(); }

  uint8_t* data() const noexcept { return s_.data; }
  size_t size() const noexcept { return s_.len; }
  size_t capacity() const noexcept { return s_.cap; }
  bool empty() const noexcept { return s_.len == 0; }
  uint8_t& operator[](size_t i) const noexcept { return s_.data[i]; }
  std::span<uint8_t> span() const noexcept { return s_.Bytes(); }
  operator std::span<uint8_t>() const noexcept { return s_.Bytes(); }
  operator std::span<const uint8_t>() const noexcept { return s_; }
  const Slice& slice() const noexcept { return s_; }

  // Changes the length within the block's capacity (clamped to it).
  void Resize(size_t n) noexcept { s_.len = n < s_.cap ? n : s_.cap; }
  // Gives up ownership; the caller hands the slice to Put later.
  Slice Release() noexcept { return std::exchange(s_, Slice{}); }
  // Returns the block now.
  void Reset() noexcept {
    if (s_.data || s_.cap) (void)Put(std::exchange(s_, Slice{}));
  }

 private:
  Slice s_;
};

// An append-only byte buffer with a read offset (Go's bytes.Buffer), for
// building headers and small frames. Reuse through GetBuffer/PutBuffer.
class ByteBuffer {
 public:
  ByteBuffer() = default;

  // The unread bytes.
  std::span<uint8_t> Bytes() noexcept { return {buf_.data() + off_, buf_.size() - off_}; }
  std::span<const uint8_t> Bytes() const noexcept { return {buf_.data() + off_, buf_.size() - off_}; }
  std::string String() const { return {reinterpret_cast<const char*>(buf_.data() + off_), Len()}; }
  size_t Len() const noexcept { return buf_.size() - off_; }
  size_t Cap() const noexcept { return buf_.capacity(); }

  void Write(std::span<const uint8_t> p);
  void WriteString(std::string_view s);
  void WriteByte(uint8_t b);
  // Appends n bytes and returns them for the caller to fill.
  std::span<uint8_t> Extend(size_t n);
  // Makes room for n more bytes without another allocation.
  void Grow(size_t n);

  // Reads up to p.size() unread bytes; 0 when nothing is left.
  size_t Read(std::span<uint8_t> p);
  // The next n unread bytes (fewer when fewer are left), consumed.
  std::span<const uint8_t> Next(size_t n);
  std::optional<uint8_t> ReadByte();
  // Undoes the last ReadByte/Read/Next byte; false when the last operation
  // was not a successful read.
  bool UnreadByte();
  // Keeps the first n unread bytes.
  void Truncate(size_t n);
  // Empties the buffer, keeping its storage.
  void Reset() noexcept {
    buf_.clear();
    off_ = 0;
    last_read_ = false;
  }

 private:
  void Compact();
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
  bool last_read_ = false;
};

struct BufferReturn {
  void operator()(ByteBuffer* b) const noexcept;
};
// A growable buffer from the pool; dropping the pointer resets it and puts it
// back (PutBuffer does the same explicitly).
using BufferPtr = std::unique_ptr<ByteBuffer, BufferReturn>;

BufferPtr GetBuffer();
void PutBuffer(BufferPtr b);

}  // namespace zarvo::pool
