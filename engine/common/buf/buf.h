// The engine buffer: a byte area from the pool with a window [start, end)
// holding the payload. Room in front of start is headroom where a protocol
// layer writes its header without copying the payload (ExtendHeader); room
// between end and the usable capacity takes more payload (Extend, Write); room
// past the usable capacity is rear headroom reserved for trailers such as
// AEAD tags (Reserve / OverCap).
//
//   0 ........ start ====== end ........ capacity ........ area size
//     headroom      payload     free          reserved rear
//
// A managed buffer owns its area and returns it to the pool when released or
// destroyed. Buffers are move-only values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/pool/pool.h"

namespace zarvo::buf {

// Size of one packet buffer (and of NewPacket's area).
inline constexpr size_t PacketSize = 16384;

// "short buffer": a write that does not fit.
const Error& ErrShortBuffer();

class Buffer {
 public:
  Buffer() = default;
  Buffer(Buffer&& o) noexcept { *this = std::move(o); }
  Buffer& operator=(Buffer&& o) noexcept;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer() { Free(); }

  // A managed buffer whose area comes from the pool: usable capacity `size`
  // (the area may be larger: its pool block), start and end 0.
  static Buffer NewSize(size_t size);
  // A managed buffer with `front` bytes of headroom before the payload and
  // `rear` bytes reserved behind room for `payload` bytes:
  // start = end = front, capacity = front + payload.
  static Buffer NewWithHeadroom(size_t front, size_t payload, size_t rear);
  // An unmanaged buffer over the caller's bytes: empty (With) or holding all
  // of them (As). The caller keeps the bytes alive.
  static Buffer With(std::span<uint8_t> data);
  static Buffer As(std::span<uint8_t> data);

  // The payload.
  std::span<uint8_t> Bytes() const noexcept { return {data_ + start_, end_ - start_}; }
  operator std::span<const uint8_t>() const noexcept { return Bytes(); }
  size_t Len() const noexcept { return end_ - start_; }
  // Usable capacity (end may grow up to it).
  size_t Cap() const noexcept { return capacity_; }
  // The area's real size.
  size_t RawCap() const noexcept { return size_; }
  size_t Start() const noexcept { return start_; }
  size_t End() const noexcept { return end_; }
  size_t FreeLen() const noexcept { return capacity_ - end_; }
  std::span<uint8_t> FreeBytes() const noexcept { return {data_ + end_, capacity_ - end_}; }
  bool IsEmpty() const noexcept { return end_ == start_; }
  bool IsFull() const noexcept { return end_ == capacity_; }
  bool Managed() const noexcept { return managed_; }
  uint8_t& operator[](size_t i) const noexcept { return data_[start_ + i]; }
  // The whole area.
  std::span<uint8_t> Raw() const noexcept { return {data_, size_}; }

  // Grows the payload by n bytes at the end and returns them. Over the
  // capacity is a programming fault.
  std::span<uint8_t> Extend(size_t n);
  // Grows the payload by n bytes in front (into the headroom) and returns
  // them. More than the headroom is a programming fault.
  std::span<uint8_t> ExtendHeader(size_t n);
  // Drops n bytes from the front of the payload (they become headroom).
  void Advance(size_t n);
  // Keeps the first n bytes of the payload.
  void Truncate(size_t n);
  // Sets the payload window to [start, start + len).
  void Resize(size_t start, size_t len);
  // Empties the payload and puts start (and end) at `headroom`.
  void Reset(size_t headroom = 0);
  // Reserves n bytes at the rear: capacity shrinks by n. A fault when that
  // would cut into the payload.
  void Reserve(size_t n);
  // Gives reserved rear bytes back: capacity grows by n, up to the area size.
  void OverCap(size_t n);

  // Appends all of p, or nothing and ErrShortBuffer().
  Result<size_t> Write(std::span<const uint8_t> p);
  Result<size_t> WriteString(std::string_view s);
  Result<void> WriteByte(uint8_t b);
  // Moves up to p.size() payload bytes into p; 0 when empty.
  size_t Read(std::span<uint8_t> p);

  // A managed copy of the payload in a new pooled area.
  Buffer ToOwned() const;

  // Reference count for sharing: Release() does nothing while it is above 0.
  void IncRef() noexcept { ++refs_; }
  void DecRef() noexcept { --refs_; }
  int Refs() const noexcept { return refs_; }
  // Hands a managed area back to the pool (when the count is 0 or less) and
  // clears the record. Destroying a buffer releases it whatever the count.
  void Release();
  // Gives up the area without returning it (the caller now owns the slice).
  pool::Slice Leak();

 private:
  void Free() noexcept;

  uint8_t* data_ = nullptr;
  size_t size_ = 0;  // area size
  size_t start_ = 0;
  size_t end_ = 0;
  size_t capacity_ = 0;  // usable capacity, <= size_
  int refs_ = 0;
  bool managed_ = false;
};

// A managed 16 KiB packet buffer without headroom.
inline Buffer NewPacket() { return Buffer::NewSize(PacketSize); }
inline Buffer NewSize(size_t size) { return Buffer::NewSize(size); }
inline Buffer With(std::span<uint8_t> data) { return Buffer::With(data); }
inline Buffer As(std::span<uint8_t> data) { return Buffer::As(data); }

// Releases every buffer of the list.
void ReleaseMulti(std::vector<Buffer>& buffers);

}  // namespace zarvo::buf
