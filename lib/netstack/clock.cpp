/*
 * Gives the stack its default time source, the steady clock, with two kinds of timer: resettable
 * ones on a given executor, and one-shot callbacks on the default timer queue, cancelled by id.
 */
#include <boost/asio/steady_timer.hpp>

#include "engine/common/async/timer_queue.h"
#include "lib/netstack/stack.h"

namespace zarvo::netstack {

namespace {

class AsioTimer final : public StackClock::Timer {
 public:
  explicit AsioTimer(async::Executor ex) : timer_(std::move(ex)) {}
  void SetAt(TcpTime at, std::function<void()> fn) override {
    // Setting a new expiry aborts a wait still pending, whose handler then gets an error and skips
    // its fn. A wait that has already completed and is queued still runs.
    timer_.expires_at(at);
    timer_.async_wait([fn = std::move(fn)](boost::system::error_code ec) {
      if (!ec) fn();
    });
  }
  void Cancel() override { timer_.cancel(); }

 private:
  boost::asio::steady_timer timer_;
};

class SteadyClock final : public StackClock {
 public:
  TcpTime Now() const override { return std::chrono::steady_clock::now(); }
  std::unique_ptr<Timer> NewTimer(async::Executor ex) override {
    return std::make_unique<AsioTimer>(std::move(ex));
  }
  uint64_t Schedule(TcpTime at, std::function<void()> fn) override {
    return async::TimerQueue::Default().Schedule(at, std::move(fn));
  }
  void Cancel(uint64_t id) override { async::TimerQueue::Default().Cancel(id); }
};

}  // namespace

StackClockPtr SteadyStackClock() { return std::make_shared<SteadyClock>(); }

}  // namespace zarvo::netstack
