/*
 * Builds the latch on a cancellable background context: Release cancels it, and both kinds of wait
 * end once it is done.
 */
#include "engine/common/once/latch.h"

#include <condition_variable>
#include <mutex>

namespace zarvo::once {

Latch::Latch() : Latch(async::WithCancel(async::Context::Background())) {}

void Latch::Release() const { cancel_(); }

bool Latch::Released() const { return ctx_.Done(); }

void Latch::Wait() const {
  if (ctx_.Done()) return;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  auto reg = ctx_.OnDone([&] {
    std::lock_guard lk(mu);
    done = true;
    // Notifying under mu keeps the waiter from leaving, and destroying cv, before this call is
    // over.
    cv.notify_one();
  });
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
}

async::Task<void> Latch::AsyncWait() const { return ctx_.Wait(); }

}  // namespace zarvo::once
