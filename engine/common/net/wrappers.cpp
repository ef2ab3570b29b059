/*
 * Implements connection layers that hold bytes back, report traffic, or gate reads on a response.
 * The buffering layers serve what they hold before they touch the connection below, and ReadCached
 * hands the rest over so that a relay can go around them. Positions and buffers have no lock and
 * rely on use from the connection's executor, which the read paths check. The early-response state
 * is different: it is shared between callers on several threads and guarded by a mutex.
 */
#include "engine/common/net/wrappers.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "engine/common/buf/buf.h"
#include "engine/common/net/notifier.h"

namespace zarvo::net {

const Error& ErrBufferFull() {
  static const Error e("bufio: buffer full");
  return e;
}

const Error& ErrInvalidUnreadByte() {
  static const Error e("bufio: invalid use of UnreadByte");
  return e;
}

namespace {

// The smallest power of two not below n.
size_t GrowSize(size_t n) {
  // bit_ceil is undefined when the result does not fit in size_t, so huge sizes pass through
  // unrounded.
  if (n > (size_t{1} << 62)) return n;
  return std::bit_ceil(n);
}

// Copies held bytes into b's free space; how many.
size_t CopyHeld(buf::Buffer* b, ConstBytes held) {
  // Takes what fits; the caller advances its own position by the returned count and keeps the
  // rest.
  size_t n = std::min(b->FreeLen(), held.size());
  std::memcpy(b->Extend(n).data(), held.data(), n);
  return n;
}

}  // namespace

namespace {

// The length is taken before the write: the buffer goes with it.
Task<Result<void>> WatchedWriteBuffer(Conn* self, Conn* below, buf::Buffer b) {
  size_t n = b.Len();
  auto w = co_await below->WriteBuffer(std::move(b));
  if (w) self->OnRelayed(Conn::Moved::kWritten, n);
  co_return w;
}

}  // namespace

Task<Result<void>> WriteThroughWrapper::WriteBuffer(buf::Buffer b) {
  detail::CheckExecutor(*this);
  // This is not a coroutine, so the executor check runs at the call, and an unwatched write
  // returns the lower task without a frame of its own.
  if (WatchesRelay()) return WatchedWriteBuffer(this, conn_.get(), std::move(b));
  return conn_->WriteBuffer(std::move(b));
}

Task<Result<size_t>> WriteThroughWrapper::WatchedWrite(ConstBytes buf) {
  // The qualified call goes to the base version directly, without virtual dispatch back to this
  // class.
  auto n = co_await ConnWrapper::Write(buf);
  if (n) OnRelayed(Moved::kWritten, *n);
  co_return n;
}

Task<Result<size_t>> TransparentWrapper::ReadBuffer(buf::Buffer* b) {
  detail::CheckExecutor(*this);
  if (WatchesRelay()) return WatchedReadBuffer(b);
  return conn_->ReadBuffer(b);
}

Task<Result<size_t>> TransparentWrapper::WatchedRead(Bytes buf) {
  auto n = co_await ConnWrapper::Read(buf);
  if (n) OnRelayed(Moved::kRead, *n);
  co_return n;
}

Task<Result<size_t>> TransparentWrapper::WatchedReadBuffer(buf::Buffer* b) {
  auto n = co_await conn_->ReadBuffer(b);
  if (n) OnRelayed(Moved::kRead, *n);
  co_return n;
}

std::shared_ptr<BufferedConn> BufferedConn::New(ConnPtr c) {
  // Reuses an outermost BufferedConn, so bytes it already holds are not hidden under a second
  // buffer.
  if (auto b = std::dynamic_pointer_cast<BufferedConn>(c)) return b;
  return std::make_shared<BufferedConn>(std::move(c));
}

ConnPtr BufferedConn::WithUnread(ConnPtr c, std::vector<uint8_t> unread) {
  if (unread.empty()) return c;
  // Sized to hold all of unread even when that is more than the default; the spare space takes
  // later reads.
  auto b = std::make_shared<BufferedConn>(std::move(c), std::max(kDefaultSize, unread.size()));
  std::memcpy(b->buf_.data(), unread.data(), unread.size());
  b->w_ = unread.size();
  b->peeked_ = true;
  return b;
}

ConnPtr BufferedConn::Unwrap(ConnPtr c) {
  while (auto bc = std::dynamic_pointer_cast<BufferedConn>(c)) {
    // Bytes still held would be lost with the layer, so unwrapping stops here and returns it.
    if (bc->Buffered() != 0) break;
    (void)bc->ReadCached();  // empty: detaches and frees the buffer
    c = bc->conn();
  }
  return c;
}

BufferedConn::BufferedConn(ConnPtr c, size_t size) : WriteThroughWrapper(std::move(c)), buf_(size) {}

Task<Result<void>> BufferedConn::Fill() {
  // Slides the unread bytes to the front to free space at the end: with r_ 2 and w_ 9, seven bytes
  // move and w_ becomes 7. Views from an earlier Peek are no longer valid after this.
  if (r_ > 0) {
    std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  if (w_ >= buf_.size()) co_return Fail(ErrBufferFull());
  auto n = co_await conn_->Read(Bytes(buf_.data() + w_, buf_.size() - w_));
  if (!n) co_return Fail(n.error());
  w_ += *n;
  co_return Result<void>{};
}

Task<Result<size_t>> BufferedConn::Read(Bytes p) {
  detail::CheckExecutor(*this);
  if (detached_) co_return co_await conn_->Read(p);
  // Returns before the refill below, so an empty read cannot wait on the connection.
  if (p.empty()) co_return size_t{0};
  if (r_ == w_) {
    // A large read goes straight to the connection: nothing to hold back.
    if (p.size() >= buf_.size()) {
      auto n = co_await conn_->Read(p);
      // Remembered because these bytes bypass buf_, and UnreadByte could not find the last one
      // otherwise.
      if (n && *n > 0) last_byte_ = p[*n - 1];
      co_return n;
    }
    r_ = w_ = 0;
    auto n = co_await conn_->Read(Bytes(buf_.data(), buf_.size()));
    if (!n) co_return Fail(n.error());
    w_ = *n;
  }
  // Gives out what is held, even if less than asked, and does not start another read to fill p.
  size_t n = std::min(p.size(), w_ - r_);
  std::memcpy(p.data(), buf_.data() + r_, n);
  r_ += n;
  last_byte_ = buf_[r_ - 1];
  co_return n;
}

Task<Result<size_t>> BufferedConn::ReadBuffer(buf::Buffer* b) {
  detail::CheckExecutor(*this);
  if (detached_ || r_ == w_) co_return co_await conn_->ReadBuffer(b);
  // Without this, a full target would get a success of 0 bytes while data is still held.
  if (b->FreeLen() == 0) co_return Fail(buf::ErrShortBuffer());
  size_t n = CopyHeld(b, ConstBytes(buf_.data() + r_, w_ - r_));
  r_ += n;
  last_byte_ = buf_[r_ - 1];
  co_return n;
}

Task<Result<uint8_t>> BufferedConn::ReadByte() {
  uint8_t b = 0;
  auto n = co_await Read(Bytes(&b, 1));
  if (!n) co_return Fail(n.error());
  co_return b;
}

Result<void> BufferedConn::UnreadByte() {
  if (detached_ || last_byte_ < 0) return Fail(ErrInvalidUnreadByte());
  if (r_ > 0) {
    --r_;
  } else {
    // The last byte came through a direct read: make room in front.
    if (w_ >= buf_.size()) return Fail(ErrInvalidUnreadByte());
    // Reached with r_ at 0, so any held bytes move up by one to let the returned byte come first.
    std::memmove(buf_.data() + 1, buf_.data(), w_);
    ++w_;
  }
  // Written even when r_ only stepped back: after a direct read, that slot still holds an older
  // byte.
  buf_[r_] = static_cast<uint8_t>(last_byte_);
  last_byte_ = -1;
  return {};
}

Task<Result<ConstBytes>> BufferedConn::Peek(size_t n) {
  peeked_ = true;
  last_byte_ = -1;
  if (detached_) co_return Fail(ErrBufferFull());
  // Refused up front, since Fill cannot gather more than the buffer's size.
  if (n > buf_.size()) co_return Fail(ErrBufferFull());
  while (w_ - r_ < n) {
    if (auto f = co_await Fill(); !f) co_return Fail(f.error());
  }
  // The view points into buf_, so use it before the next call that reads or changes the buffer.
  co_return ConstBytes(buf_.data() + r_, n);
}

Task<Result<size_t>> BufferedConn::Discard(size_t n) {
  last_byte_ = -1;
  size_t done = 0;
  while (done < n) {
    if (detached_) co_return Fail(ErrBufferFull());
    if (r_ == w_) {
      if (auto f = co_await Fill(); !f) co_return Fail(f.error());
    }
    // Drops in steps, so n may exceed the buffer size. If a later Fill fails, the bytes dropped so
    // far stay dropped.
    size_t k = std::min(n - done, w_ - r_);
    r_ += k;
    done += k;
  }
  co_return done;
}

void BufferedConn::Resize(size_t size) {
  std::vector<uint8_t> nb(size);
  // The new size must be at least the unread count, as this copies all of it.
  if (w_ > r_) std::memcpy(nb.data(), buf_.data() + r_, w_ - r_);
  w_ -= r_;
  r_ = 0;
  buf_.swap(nb);
}

void BufferedConn::Grow(size_t n) {
  if (buf_.size() >= n) return;
  Resize(GrowSize(n));
}

// Puts data before the unread bytes, using the consumed space in front if it is large enough, else
// shifting within the buffer, else allocating. With size 8, r_ 2 and w_ 5, three bytes do not fit
// in front; the unread three move to offset 3 and w_ becomes 6. The data must not point into this
// buffer.
void BufferedConn::PrependData(ConstBytes data) {
  size_t l = data.size();
  if (l == 0) return;
  // A detached connection starts serving from its buffer again, or the pushed-back bytes would be
  // bypassed.
  detached_ = false;
  if (r_ >= l) {
    r_ -= l;
    std::memcpy(buf_.data() + r_, data.data(), l);
  } else {
    size_t unread = w_ - r_;
    size_t need = l + unread;
    if (buf_.size() < need) {
      std::vector<uint8_t> nb(GrowSize(need));
      // A released buffer has no data pointer: copy only what is there.
      if (unread > 0) std::memcpy(nb.data() + l, buf_.data() + r_, unread);
      buf_.swap(nb);
    } else if (unread > 0) {
      std::memmove(buf_.data() + l, buf_.data() + r_, unread);
    }
    std::memcpy(buf_.data(), data.data(), l);
    r_ = 0;
    w_ = need;
  }
  last_byte_ = -1;
}

// Works in two steps: the first call returns the held bytes and marks them read, and a call that
// finds none detaches the buffer. The returned view dies with that buffer, so use it before
// calling again.
ConstBytes BufferedConn::ReadCached() {
  if (detached_) return {};
  if (r_ == w_) {
    // Reads go straight to the connection from now on: the buffer is
    // given back, so a long-lived relayed flow does not keep it.
    detached_ = true;
    std::vector<uint8_t>().swap(buf_);
    r_ = w_ = 0;
    return {};
  }
  ConstBytes out(buf_.data() + r_, w_ - r_);
  r_ = w_;
  last_byte_ = -1;
  return out;
}

void CachedConn::Consume(size_t n) {
  pos_ += n;
  if (pos_ == data_.size()) {
    data_.clear();
    // clear keeps the capacity; this asks for the memory back once the held bytes are used up.
    data_.shrink_to_fit();
    pos_ = 0;
  }
}

Task<Result<size_t>> CachedConn::Read(Bytes p) {
  detail::CheckExecutor(*this);
  if (pos_ < data_.size()) {
    size_t n = std::min(p.size(), data_.size() - pos_);
    // The copy comes before Consume, which may release data_.
    std::memcpy(p.data(), data_.data() + pos_, n);
    Consume(n);
    co_return n;
  }
  co_return co_await conn_->Read(p);
}

Task<Result<size_t>> CachedConn::ReadBuffer(buf::Buffer* b) {
  detail::CheckExecutor(*this);
  if (pos_ >= data_.size()) co_return co_await conn_->ReadBuffer(b);
  if (b->FreeLen() == 0) co_return Fail(buf::ErrShortBuffer());
  size_t n = CopyHeld(b, ConstBytes(data_.data() + pos_, data_.size() - pos_));
  Consume(n);
  co_return n;
}

ConstBytes CachedConn::ReadCached() {
  if (pos_ >= data_.size()) return {};
  // Moving the storage to handed_ keeps the returned view valid while data_ becomes empty. Later
  // reads go straight to the connection.
  handed_ = std::move(data_);
  size_t from = pos_;
  data_.clear();
  pos_ = 0;
  return ConstBytes(handed_.data() + from, handed_.size() - from);
}

// Held by shared_ptr so that a running Response can outlive the connection. The phase moves from
// pending to running to done under mu, and the caller that makes the first move is the one that
// runs f.
struct EarlyConn::State {
  std::mutex mu;
  ResponseFunc f;
  enum { kPending, kRunning, kDone } phase = kPending;
  std::optional<Error> err;
  Notifier done;
};

EarlyConn::EarlyConn(ConnPtr c, ResponseFunc f) : WriteThroughWrapper(std::move(c)), st_(std::make_shared<State>()) {
  st_->f = std::move(f);
}

bool EarlyConn::Success() const {
  std::lock_guard lk(st_->mu);
  // Also false while the response has not finished, so false does not mean that it failed.
  return st_->phase == State::kDone && !st_->err;
}

Task<Result<void>> EarlyConn::Response() {
  auto st = st_;
  for (;;) {
    // Taken before the phase is checked, so that a Notify landing between the check and the Wait
    // is not missed.
    uint64_t gen = st->done.Generation();
    bool run = false;
    {
      std::lock_guard lk(st->mu);
      if (st->phase == State::kDone) {
        if (st->err) co_return Fail(*st->err);
        co_return Result<void>{};
      }
      if (st->phase == State::kPending) {
        st->phase = State::kRunning;
        run = true;
      }
    }
    if (run) {
      // Awaited without the mutex, so other callers can look at the phase and go on to wait.
      auto r = co_await st->f();
      {
        std::lock_guard lk(st->mu);
        st->phase = State::kDone;
        if (!r) st->err = r.error();
        // Releases whatever the function captured, as it will not run again.
        st->f = nullptr;
      }
      // Sent after the phase is done, so a woken caller loops and finds the stored outcome.
      st->done.Notify();
      co_return r;
    }
    co_await st->done.Wait(gen);
  }
}

Task<Result<size_t>> EarlyConn::Read(Bytes p) {
  detail::CheckExecutor(*this);
  // The first read triggers the response if nobody has; later ones get the stored result, and a
  // failure keeps them off the connection.
  if (auto r = co_await Response(); !r) co_return Fail(r.error());
  co_return co_await conn_->Read(p);
}

Task<Result<size_t>> EarlyConn::ReadBuffer(buf::Buffer* b) {
  detail::CheckExecutor(*this);
  if (auto r = co_await Response(); !r) co_return Fail(r.error());
  co_return co_await conn_->ReadBuffer(b);
}

Task<Result<size_t>> BindPacketConn::Read(Bytes p) {
  // One read takes one datagram, from any sender, and the sender's address is dropped.
  auto d = co_await pc_->ReadFrom(p);
  if (!d) co_return Fail(d.error());
  co_return d->size;
}

netip::AddrPort BindPacketConn::LocalAddr() const {
  auto a = pc_->LocalAddr();
  // Gives callers a well-formed address even when the packet connection has none to report.
  if (!a.IsValid()) return {netip::Addr::V4Unspecified(), 0};
  return a;
}

}  // namespace zarvo::net
