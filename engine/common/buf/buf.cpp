/*
 * Moves the offsets of a window over a byte area, keeping start <= end <= capacity <= area size.
 * Window calls that would break this order abort the process, while the write calls return an
 * error and change nothing. Ownership rests on managed_: Free returns the area to the pool only
 * while it is set, and moving or leaking clears it.
 */
#include "engine/common/buf/buf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zarvo::buf {

namespace {

[[noreturn]] void Fault(const char* text) {
  std::fprintf(stderr, "panic: %s\n", text);
  std::abort();
}

}  // namespace

const Error& ErrShortBuffer() {
  static const Error e("short buffer");
  return e;
}

Buffer& Buffer::operator=(Buffer&& o) noexcept {
  if (this != &o) {
    // The old area must go back before its pointer is overwritten; without the self check, a
    // self-move would free the live area.
    Free();
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
    start_ = std::exchange(o.start_, 0);
    end_ = std::exchange(o.end_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    refs_ = std::exchange(o.refs_, 0);
    managed_ = std::exchange(o.managed_, false);
  }
  return *this;
}

Buffer Buffer::NewSize(size_t size) {
  Buffer b;
  pool::Slice s = pool::Get(size);
  b.data_ = s.data;
  b.size_ = s.cap;
  // The pool block may be larger: if 100 bytes come in a block of 128, capacity is 100 and OverCap
  // can add up to 28.
  b.capacity_ = size;
  b.managed_ = true;
  return b;
}

Buffer Buffer::NewWithHeadroom(size_t front, size_t payload, size_t rear) {
  Buffer b = NewSize(front + payload + rear);
  // For front 5, payload 100 and rear 16, the area has at least 121 bytes, capacity is 105, and
  // OverCap(16) opens the rear.
  b.capacity_ = front + payload;
  b.start_ = b.end_ = front;
  return b;
}

Buffer Buffer::With(std::span<uint8_t> data) {
  Buffer b;
  b.data_ = data.data();
  b.size_ = b.capacity_ = data.size();
  return b;
}

Buffer Buffer::As(std::span<uint8_t> data) {
  Buffer b = With(data);
  b.end_ = data.size();
  return b;
}

std::span<uint8_t> Buffer::Extend(size_t n) {
  // Subtracting cannot wrap, since end_ <= capacity_; end_ + n could wrap for a huge n and pass
  // the test.
  if (n > capacity_ - end_) Fault("buffer overflow");
  std::span<uint8_t> out{data_ + end_, n};
  end_ += n;
  return out;
}

std::span<uint8_t> Buffer::ExtendHeader(size_t n) {
  if (n > start_) Fault("buffer overflow");
  start_ -= n;
  return {data_ + start_, n};
}

void Buffer::Advance(size_t n) {
  if (n > end_ - start_) Fault("buffer overflow");
  start_ += n;
}

void Buffer::Truncate(size_t n) {
  if (n > end_ - start_) Fault("buffer overflow");
  end_ = start_ + n;
}

void Buffer::Resize(size_t start, size_t len) {
  if (start > capacity_ || len > capacity_ - start) Fault("buffer overflow");
  start_ = start;
  end_ = start + len;
}

void Buffer::Reset(size_t headroom) {
  if (headroom > capacity_) Fault("buffer overflow");
  start_ = end_ = headroom;
}

void Buffer::Reserve(size_t n) {
  // The first test keeps capacity_ - n from wrapping. With capacity 105 and end 90, Reserve(15)
  // passes and Reserve(16) faults.
  if (n > capacity_ || capacity_ - n < end_) Fault("buffer overflow");
  capacity_ -= n;
}

void Buffer::OverCap(size_t n) {
  if (n > size_ - capacity_) Fault("buffer overflow");
  capacity_ += n;
}

Result<size_t> Buffer::Write(std::span<const uint8_t> p) {
  if (p.size() > FreeLen()) return Fail(ErrShortBuffer());
  // An empty span may hold a null pointer, which memcpy must not be given even for 0 bytes.
  if (!p.empty()) std::memcpy(data_ + end_, p.data(), p.size());
  end_ += p.size();
  return p.size();
}

Result<size_t> Buffer::WriteString(std::string_view s) {
  return Write({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

Result<void> Buffer::WriteByte(uint8_t b) {
  if (IsFull()) return Fail(ErrShortBuffer());
  data_[end_++] = b;
  return {};
}

size_t Buffer::Read(std::span<uint8_t> p) {
  size_t n = std::min(p.size(), Len());
  if (n) std::memcpy(p.data(), data_ + start_, n);
  start_ += n;
  return n;
}

Buffer Buffer::ToOwned() const {
  Buffer b = NewSize(Len());
  (void)b.Write(Bytes());
  return b;
}

void Buffer::Release() {
  if (!managed_ || refs_ > 0) return;
  Free();
}

pool::Slice Buffer::Leak() {
  // The slice begins at the area's start, so its length end_ counts the headroom as well as the
  // payload.
  pool::Slice s{data_, end_, size_};
  // Cleared first, because the assignment below calls Free, which would otherwise return the
  // leaked area to the pool.
  managed_ = false;
  *this = Buffer();
  return s;
}

void Buffer::Free() noexcept {
  if (managed_ && data_) (void)pool::Put(pool::Slice{data_, 0, size_});
  // With the record cleared, a later Release or the destructor finds nothing to return.
  data_ = nullptr;
  size_ = start_ = end_ = capacity_ = 0;
  refs_ = 0;
  managed_ = false;
}

void ReleaseMulti(std::vector<Buffer>& buffers) {
  for (auto& b : buffers) b.Release();
}

}  // namespace zarvo::buf
