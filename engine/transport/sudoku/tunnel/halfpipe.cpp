#include "engine/transport/sudoku/tunnel/halfpipe.h"

#include <cstring>
#include <mutex>

#include "engine/common/async/mutex.h"
#include "engine/common/async/notifier.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/deadline/deadline.h"

namespace zarvo::sudokutunnel {

namespace {

using net::Task;
using Clock = std::chrono::steady_clock;

// One direction: the writer's offer, taken by readers in place.
struct Direction {
  std::mutex mu;
  async::Notifier changed;
  bool offering = false;
  const uint8_t* data = nullptr;
  size_t left = 0;
  bool writerClosed = false;
  bool readerClosed = false;
};

// A deadline that waiters re-read whenever it changes.
struct PipeDeadline {
  std::mutex mu;
  net::Deadline at;
  net::Deadline Get() {
    std::lock_guard lk(mu);
    return at;
  }
  void Set(net::Deadline d) {
    std::lock_guard lk(mu);
    at = d;
  }
};

bool Passed(const net::Deadline& d) { return d && *d <= Clock::now(); }

Task<void> WaitChange(std::shared_ptr<Direction> dir, uint64_t gen) { (void)co_await dir->changed.Wait(gen); }

// Waits for a change of dir or the deadline, whichever comes first.
Task<void> WaitChangeOrDeadline(std::shared_ptr<Direction> dir, uint64_t gen, net::Deadline d) {
  if (!d) co_return co_await WaitChange(dir, gen);
  const auto left = *d - Clock::now();
  if (left <= Clock::duration::zero()) co_return;
  auto wait = WaitChange(dir, gen);
  (void)co_await async::detail::RaceTimer(left, std::move(wait));
}

class End final : public HalfPipeConn {
 public:
  End(std::shared_ptr<Direction> in, std::shared_ptr<Direction> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  Task<Result<size_t>> Read(net::Bytes p) override {
    for (;;) {
      uint64_t gen = in_->changed.Generation();
      {
        std::lock_guard lk(in_->mu);
        if (in_->readerClosed) co_return Fail(net::deadline::ErrClosedPipe());
        if (in_->offering) {
          // An empty read only learns that a writer is there.
          if (p.empty()) co_return 0;
          const size_t n = std::min(p.size(), in_->left);
          if (n) std::memcpy(p.data(), in_->data, n);
          in_->data += n;
          in_->left -= n;
          if (in_->left == 0) in_->offering = false;
          in_->changed.Notify();
          co_return n;
        }
        if (in_->writerClosed) co_return Fail(errs::EOF_());
      }
      const net::Deadline d = readDeadline_.Get();
      if (Passed(d)) co_return Fail(errs::DeadlineExceeded());
      co_await WaitChangeOrDeadline(in_, gen, d);
    }
  }

  Task<Result<size_t>> Write(net::ConstBytes p) override {
    {
      std::lock_guard lk(out_->mu);
      if (out_->writerClosed || out_->readerClosed) co_return Fail(net::deadline::ErrClosedPipe());
    }
    if (Passed(writeDeadline_.Get())) co_return Fail(errs::DeadlineExceeded());
    auto hold = co_await wrMu_.Hold();
    if (!hold) co_return Fail(errs::Canceled());
    {
      std::lock_guard lk(out_->mu);
      out_->offering = true;
      out_->data = p.data();
      out_->left = p.size();
    }
    out_->changed.Notify();
    for (;;) {
      uint64_t gen = out_->changed.Generation();
      std::optional<Error> fail;
      {
        std::lock_guard lk(out_->mu);
        if (!out_->offering) co_return p.size();
        if (out_->writerClosed || out_->readerClosed) fail = net::deadline::ErrClosedPipe();
        if (!fail && Passed(writeDeadline_.Get())) fail = errs::DeadlineExceeded();
        if (fail) {
          // Withdraw the rest of the offer: the reader may not touch this
          // buffer once the write has returned.
          out_->offering = false;
          out_->data = nullptr;
          out_->left = 0;
        }
      }
      if (fail) co_return Fail(*fail);
      co_await WaitChangeOrDeadline(out_, gen, writeDeadline_.Get());
    }
  }

  Task<Result<void>> CloseWrite() override {
    CloseWriteNow();
    co_return Result<void>{};
  }
  void CloseWriteNow() override { Mark(out_, &Direction::writerClosed); }
  void CloseRead() override { Mark(in_, &Direction::readerClosed); }
  void Close() override {
    CloseRead();
    CloseWriteNow();
  }
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  std::string LocalAddrString() const override { return "pipe"; }
  std::string RemoteAddrString() const override { return "pipe"; }
  Result<void> SetReadDeadline(net::Deadline d) override {
    readDeadline_.Set(d);
    in_->changed.Notify();
    return {};
  }
  Result<void> SetWriteDeadline(net::Deadline d) override {
    writeDeadline_.Set(d);
    out_->changed.Notify();
    return {};
  }
  net::Executor GetExecutor() const override { return {}; }

 private:
  static void Mark(const std::shared_ptr<Direction>& d, bool Direction::*flag) {
    {
      std::lock_guard lk(d->mu);
      if ((*d).*flag) return;
      (*d).*flag = true;
    }
    d->changed.Notify();
  }

  std::shared_ptr<Direction> in_, out_;
  async::Mutex wrMu_;
  PipeDeadline readDeadline_, writeDeadline_;
};

}  // namespace

std::pair<std::shared_ptr<HalfPipeConn>, std::shared_ptr<HalfPipeConn>> NewHalfPipe() {
  auto ab = std::make_shared<Direction>(), ba = std::make_shared<Direction>();
  return {std::make_shared<End>(ba, ab), std::make_shared<End>(ab, ba)};
}

}  // namespace zarvo::sudokutunnel
