// A thread-safe queue with one coroutine consumer: producers (tasks on any
// thread, context callbacks, blocking jobs) push events, the consumer awaits
// them one at a time. Used where a caller waits for whichever of several
// things happens first (racing dials, a blocking lookup or a cancellation),
// without cancelling an operation that might already have delivered.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/async/runtime.h"

namespace zarvo::resolver::detail {

template <class T>
class EventQueue {
 public:
  // False when the consumer has gone (Close): the producer keeps what it
  // would have delivered and cleans it up itself.
  bool Push(T v) {
    std::move_only_function<void(T)> w;
    {
      std::lock_guard lk(mu_);
      if (closed_) return false;
      if (!waiter_) {
        items_.push_back(std::move(v));
        return true;
      }
      w = std::move(waiter_);
      waiter_ = nullptr;
    }
    w(std::move(v));
    return true;
  }

  // The next event; the consumer resumes on its own executor.
  async::Task<T> Receive() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(T)>(
        [this](auto handler) {
          std::unique_lock lk(mu_);
          if (!items_.empty()) {
            T v = std::move(items_.front());
            items_.pop_front();
            lk.unlock();
            Deliver(std::move(handler), std::move(v));
            return;
          }
          waiter_ = [h = std::move(handler)](T v) mutable { Deliver(std::move(h), std::move(v)); };
        },
        boost::asio::use_awaitable);
  }

  // The consumer is done: later pushes fail. Returns what was not taken.
  std::deque<T> Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    return std::exchange(items_, {});
  }

 private:
  template <class H>
  static void Deliver(H handler, T v) {
    auto ex = boost::asio::get_associated_executor(handler);
    boost::asio::post(ex, [h = std::move(handler), v = std::move(v)]() mutable { std::move(h)(std::move(v)); });
  }

  std::mutex mu_;
  std::deque<T> items_;
  bool closed_ = false;
  std::move_only_function<void(T)> waiter_;
};

}  // namespace zarvo::resolver::detail
