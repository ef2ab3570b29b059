// A one-shot signal that threads and coroutines can wait for: released once,
// it lets every present and later waiter through.
#pragma once

#include "engine/common/async/context.h"

namespace zarvo::once {

class Latch {
 public:
  Latch();
  // Lets every waiter through; later calls do nothing.
  void Release() const;
  bool Released() const;
  // Blocks the calling thread until released.
  void Wait() const;
  // Resumes the awaiting coroutine (on its executor) once released. A
  // cancelled wait (the loser of a race) ends early; Released() tells.
  async::Task<void> AsyncWait() const;

 private:
  explicit Latch(std::pair<async::Context, async::CancelFunc> p)
      : ctx_(std::move(p.first)), cancel_(std::move(p.second)) {}
  async::Context ctx_;
  async::CancelFunc cancel_;
};

}  // namespace zarvo::once
