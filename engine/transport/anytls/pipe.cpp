#include "engine/transport/anytls/pipe.h"

#include <cstring>

#include "engine/common/async/context.h"
#include "engine/common/async/timeout.h"
#include "engine/common/async/wait.h"

namespace zarvo::anytls {

Error Pipe::ReadCloseError() const {
  if (!rerr_ && werr_) return *werr_;
  return net::deadline::ErrClosedPipe();
}

Error Pipe::WriteCloseError() const {
  if (!werr_ && rerr_) return *rerr_;
  return net::deadline::ErrClosedPipe();
}

bool Pipe::Done() const {
  std::lock_guard lk(mu_);
  return done_;
}

Task<Result<size_t>> Pipe::Read(net::Bytes b) {
  for (;;) {
    uint64_t gen = changed_.Generation();
    auto sig = read_deadline_.Wait();
    {
      std::lock_guard lk(mu_);
      if (done_) co_return Fail(ReadCloseError());
      if (offering_) {
        size_t n = std::min(b.size(), offer_len_);
        if (n > 0) std::memcpy(b.data(), offer_, n);
        offer_ += n;
        offer_len_ -= n;
        if (offer_len_ == 0) offering_ = false;
        changed_.Notify();
        co_return n;
      }
    }
    if (sig->Closed()) co_return Fail(errs::DeadlineExceeded());
    auto arm = async::Either(changed_.After(gen), sig->Closing());
    if (!co_await async::WaitFor(std::move(arm))) co_return Fail(errs::Canceled());
  }
}

Task<Result<size_t>> Pipe::Write(net::ConstBytes d, size_t* taken) {
  if (taken) *taken = 0;
  {
    std::lock_guard lk(mu_);
    if (done_) co_return Fail(WriteCloseError());
  }
  if (write_deadline_.Wait()->Closed()) co_return Fail(errs::DeadlineExceeded());
  auto hold = co_await wr_mu_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  {
    std::lock_guard lk(mu_);
    if (done_) co_return Fail(WriteCloseError());
    offering_ = true;
    offer_ = d.data();
    offer_len_ = d.size();
  }
  changed_.Notify();
  // Withdraws the offer; what was not taken by then stays unwritten.
  auto withdraw = [&]() {
    std::lock_guard lk(mu_);
    size_t n = d.size() - offer_len_;
    offering_ = false;
    offer_ = nullptr;
    offer_len_ = 0;
    if (taken) *taken = n;
    return n;
  };
  for (;;) {
    uint64_t gen = changed_.Generation();
    auto sig = write_deadline_.Wait();
    std::optional<Error> fail;
    {
      std::lock_guard lk(mu_);
      if (!offering_) {
        if (taken) *taken = d.size();
        co_return d.size();
      }
      if (done_) fail = WriteCloseError();
    }
    if (!fail && sig->Closed()) fail = errs::DeadlineExceeded();
    if (fail) {
      withdraw();
      co_return Fail(*fail);
    }
    auto arm = async::Either(changed_.After(gen), sig->Closing());
    if (!co_await async::WaitFor(std::move(arm))) {
      withdraw();
      co_return Fail(errs::Canceled());
    }
  }
}

void Pipe::CloseRead(std::optional<Error> e) {
  {
    std::lock_guard lk(mu_);
    if (!rerr_) rerr_ = e ? *e : net::deadline::ErrClosedPipe();
    done_ = true;
  }
  changed_.Notify();
}

void Pipe::CloseWrite(std::optional<Error> e) {
  {
    std::lock_guard lk(mu_);
    if (!werr_) werr_ = e ? *e : errs::EOF_();
    done_ = true;
  }
  changed_.Notify();
}

Result<void> Pipe::SetReadDeadline(net::Deadline d) {
  if (Done()) return Fail(net::deadline::ErrClosedPipe());
  read_deadline_.Set(d);
  return {};
}

Result<void> Pipe::SetWriteDeadline(net::Deadline d) {
  if (Done()) return Fail(net::deadline::ErrClosedPipe());
  write_deadline_.Set(d);
  return {};
}

namespace {

Task<void> RunWatcher(async::Context ctx, std::chrono::steady_clock::duration d,
                      std::shared_ptr<std::function<void()>> action) {
  auto slept = co_await async::Sleep(ctx, d);
  if (slept) (*action)();
}

}  // namespace

StopFunc NewDeadlineWatcher(const net::Executor& ex, std::chrono::steady_clock::duration d,
                            std::function<void()> action) {
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  async::Spawn(ex, RunWatcher(ctx, d, std::make_shared<std::function<void()>>(std::move(action))));
  return [cancel = std::move(cancel)] { cancel(); };
}

}  // namespace zarvo::anytls
