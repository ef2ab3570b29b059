/*
 * Moves bytes from a writing coroutine to a reading one through a string guarded by a mutex. A
 * side that cannot go on notes the notifier's generation under the lock, lets the lock go and
 * waits for a change past that generation. Each change of state is followed by a Notify, which
 * wakes the other side to look at the state again.
 */
#include "engine/component/http/body_pipe.h"

#include <algorithm>

#include "engine/common/net/deadline/deadline.h"

namespace zarvo::http {

Task<Result<size_t>> BodyPipe::Read(net::Bytes b) {
  for (;;) {
    uint64_t gen;
    {
      std::lock_guard lk(mu_);
      if (readClosed_) co_return Fail(net::deadline::ErrClosedPipe());
      if (pos_ < buf_.size()) {
        size_t n = std::min(b.size(), buf_.size() - pos_);
        std::copy_n(buf_.data() + pos_, n, b.data());
        pos_ += n;
        if (pos_ == buf_.size()) {
          buf_.clear();
          pos_ = 0;
        }
        changed_.Notify();
        co_return n;
      }
      // Tested after the buffer, so the reader gets the bytes written before a close or an error
      // first.
      if (writeErr_) co_return Fail(*writeErr_);
      if (writeClosed_) co_return Fail(errs::EOF_());
      // Taken under the lock: a change that slips in before the wait has then already moved the
      // generation on.
      gen = changed_.Generation();
    }
    if (!co_await changed_.Wait(gen)) co_return Fail(errs::Canceled());
  }
}

void BodyPipe::Close() {
  {
    std::lock_guard lk(mu_);
    readClosed_ = true;
  }
  changed_.Notify();
}

Task<Result<size_t>> BodyPipe::Write(net::ConstBytes b) {
  size_t done = 0;
  while (done < b.size()) {
    uint64_t gen;
    {
      std::lock_guard lk(mu_);
      if (readClosed_ || writeClosed_ || writeErr_) co_return Fail(net::deadline::ErrClosedPipe());
      // Counts unread bytes: with 60 KiB in buf_ and pos_ at 20 KiB, 40 KiB are unread and 24 KiB
      // may be added.
      size_t room = kCapacity > buf_.size() - pos_ ? kCapacity - (buf_.size() - pos_) : 0;
      if (room > 0) {
        // Read bytes are dropped once they outweigh the unread ones: a
        // reader that never quite catches up must not keep the whole stream.
        if (pos_ > 0 && pos_ >= buf_.size() - pos_) {
          buf_.erase(0, pos_);
          pos_ = 0;
        }
        size_t n = std::min(room, b.size() - done);
        buf_.append(reinterpret_cast<const char*>(b.data()) + done, n);
        done += n;
        changed_.Notify();
        continue;
      }
      gen = changed_.Generation();
    }
    if (!co_await changed_.Wait(gen)) co_return Fail(errs::Canceled());
  }
  co_return done;
}

std::optional<Error> BodyPipe::CloseWriteEnd() {
  {
    std::lock_guard lk(mu_);
    writeClosed_ = true;
  }
  changed_.Notify();
  return std::nullopt;
}

void BodyPipe::CloseWithError(Error err) {
  {
    std::lock_guard lk(mu_);
    // The first error stays; later ones are dropped.
    if (!writeErr_) writeErr_ = std::move(err);
  }
  changed_.Notify();
}

}  // namespace zarvo::http
