// A wake-up signal for coroutines on any thread (a condition variable
// without the lock): a waiter reads Generation() while it checks its
// condition, then waits for a Notify() that comes after that reading, so no
// wake-up between the check and the wait is lost. Cancelling the waiting
// operation (the loser of a race, a closed context) resumes it at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/net/conn.h"

namespace zarvo::net {

class Notifier {
 public:
  uint64_t Generation() const {
    std::lock_guard lk(st_->mu);
    return st_->gen;
  }

  // Wakes every waiter.
  void Notify() {
    std::map<uint64_t, std::function<void()>> ws;
    {
      std::lock_guard lk(st_->mu);
      ++st_->gen;
      ws.swap(st_->waiters);
    }
    for (auto& [id, f] : ws) f();
  }

  // Resumes after a Notify() later than gen, or when cancelled.
  Task<void> Wait(uint64_t gen) { return WaitOn(st_, gen); }

 private:
  struct State {
    std::mutex mu;
    uint64_t gen = 0;
    uint64_t next_id = 1;
    std::map<uint64_t, std::function<void()>> waiters;
  };

  // The initiation of one wait. It holds only plain pointers: GCC 12 may
  // destroy temporaries inside a co_await expression twice, so nothing with
  // a destructor rides in the awaited expression.
  struct WaitInit {
    State* st;
    uint64_t gen;

    template <class Handler>
    void operator()(Handler handler) const {
      namespace asio = boost::asio;
      struct Op {
        std::mutex mu;
        std::optional<Handler> h;
      };
      auto op = std::make_shared<Op>();
      auto slot = asio::get_associated_cancellation_slot(handler);
      auto ex = asio::get_associated_executor(handler);
      op->h.emplace(std::move(handler));
      auto complete = [op, ex, slot]() mutable {
        std::optional<Handler> h;
        {
          std::lock_guard lk(op->mu);
          if (!op->h) return;
          h.emplace(std::move(*op->h));
          op->h.reset();
        }
        asio::post(ex, [h = std::move(*h), slot]() mutable {
          if (slot.is_connected()) slot.clear();
          std::move(h)();
        });
      };
      uint64_t id = 0;
      {
        std::lock_guard lk(st->mu);
        if (st->gen == gen) {
          id = st->next_id++;
          st->waiters.emplace(id, complete);
        }
      }
      if (id == 0) {
        complete();
        return;
      }
      if (slot.is_connected()) {
        // The waiting frame keeps the state alive until the handler runs.
        State* s = st;
        slot.assign([s, id, complete](asio::cancellation_type) mutable {
          {
            std::lock_guard lk(s->mu);
            s->waiters.erase(id);
          }
          complete();
        });
      }
    }
  };

  static Task<void> WaitOn(std::shared_ptr<State> st, uint64_t gen) {
    namespace asio = boost::asio;
    WaitInit init{st.get(), gen};
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(init, asio::use_awaitable);
  }

  std::shared_ptr<State> st_ = std::make_shared<State>();
};

}  // namespace zarvo::net
