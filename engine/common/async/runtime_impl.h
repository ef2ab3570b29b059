#pragma once
// Template parts of runtime.h.

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarvo::async {

namespace detail {
// f lives in the frame of a named coroutine, moved in by its constructor.
// GCC 12 mishandles a capturing lambda coroutine made as a temporary inside
// a co_await (a string the callable held was freed at an address inside
// the awaiting frame), so neither is used here.
template <class F>
auto CallOffloaded(F f) -> Task<decltype(f())> {
  co_return f();
}
}  // namespace detail

// Not a coroutine itself: the returned operation starts f on the pool when
// awaited, and co_spawn's completion resumes the caller on its own
// executor.
template <class F>
auto Offload(F f) -> Task<decltype(f())> {
  auto pool = Runtime::Default().BlockingExecutor();
  return asio::co_spawn(pool, detail::CallOffloaded(std::move(f)), asio::use_awaitable);
}

}  // namespace zarvo::async
