// Runs a coroutine on another executor and resumes the caller on its own,
// with the caller's cancellation carried across.
//
// Awaiting asio::co_spawn(ex, t, use_awaitable) directly is unsafe when ex
// runs on another thread and the caller can be cancelled (a race, a
// timeout): Asio's bridge posts the cancellation to ex with a pointer into
// its own slot storage, and when t finishes first, the caller's thread frees
// that storage before the posted emit runs. On keeps the bridge's signal in
// state it shares with every posted emit, and an emit that arrives after t
// has finished does nothing.
//
// The invariant: the signal reaching t is emitted only on ex, under the
// state's lock, and never once t has finished.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <type_traits>

#include "engine/common/async/context.h"

namespace zarvo::async {

namespace detail {

struct HopState {
  std::mutex mu;
  bool done = false;
  boost::asio::cancellation_signal signal;

  void Emit(boost::asio::cancellation_type t) {
    std::lock_guard lock(mu);
    if (!done) signal.emit(t);
  }
  void Finish() {
    std::lock_guard lock(mu);
    done = true;
  }
};

// t on the target executor; marks the state finished before the result
// travels back to the caller.
template <class T>
Task<T> Guarded(std::shared_ptr<HopState> s, Task<T> t) {
  struct Finish {
    HopState* s;
    ~Finish() { s->Finish(); }
  } finish{s.get()};
  if constexpr (std::is_void_v<T>) {
    co_await std::move(t);
  } else {
    co_return co_await std::move(t);
  }
}

}  // namespace detail

// Runs t on ex and returns its result where the caller runs. A cancellation
// of the caller (its race lost, its time up) reaches t on ex.
template <class T>
Task<T> On(Executor ex, Task<T> t) {
  namespace asio = boost::asio;
  auto state = std::make_shared<detail::HopState>();
  asio::cancellation_state cs = co_await asio::this_coro::cancellation_state;
  // The caller's slot is free while it runs; Asio clears it again when the
  // result arrives, which drops this handler (posted emits keep the state).
  asio::cancellation_slot slot = cs.slot();
  if (slot.is_connected()) {
    slot.assign([state, ex](asio::cancellation_type type) {
      asio::dispatch(ex, [state, type] { state->Emit(type); });
    });
  }
  auto op = asio::co_spawn(ex, detail::Guarded<T>(state, std::move(t)),
                           asio::bind_cancellation_slot(state->signal.slot(), asio::use_awaitable));
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
  } else {
    co_return co_await std::move(op);
  }
}

}  // namespace zarvo::async
