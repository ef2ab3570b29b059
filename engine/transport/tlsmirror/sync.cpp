#include "engine/transport/tlsmirror/sync.h"

namespace zarvo::tlsmirror {

namespace {

async::Arm ContextArm(async::Context c) {
  return [c](async::Wake w) -> async::Unregister {
    auto reg = c.OnDone([w] { w(); });
    return [reg = std::move(reg)]() mutable { reg.Release(); };
  };
}

// No stop at all: only the other source of the wait can end it.
async::Arm Never() {
  return [](async::Wake) -> async::Unregister { return {}; };
}

}  // namespace

async::Arm Event::Arm() const {
  auto gen = changed_.Generation();
  if (Fired()) {
    return [](async::Wake w) -> async::Unregister {
      w();
      return {};
    };
  }
  return changed_.After(gen);
}

std::optional<Error> Stops::Fired() const {
  for (const auto& c : ctxs_) {
    if (auto e = c.Err()) return e;
  }
  for (const auto& d : deadlines_) {
    if (d->Closed()) return errs::DeadlineExceeded();
  }
  return std::nullopt;
}

async::Arm Stops::Arm() const {
  std::optional<async::Arm> arm;
  auto add = [&arm](async::Arm a) {
    arm = arm ? async::Either(std::move(*arm), std::move(a)) : std::move(a);
  };
  for (const auto& c : ctxs_) {
    if (c.Cancellable()) add(ContextArm(c));
  }
  for (const auto& d : deadlines_) add(d->Closing());
  return arm ? std::move(*arm) : Never();
}

async::Task<Result<void>> WaitEvent(const Event* e, Stops s) {
  for (;;) {
    async::Arm ev = e->Arm();
    if (e->Fired()) co_return Result<void>{};
    if (auto err = s.Fired()) co_return Fail(*err);
    async::Arm arm = async::Either(std::move(ev), s.Arm());
    auto wait = async::WaitFor(std::move(arm));
    bool woke = co_await std::move(wait);
    if (!woke) co_return Fail(errs::Canceled());
  }
}

}  // namespace zarvo::tlsmirror
