#pragma once
// Template parts of runtime.h.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zarvo::async {

template <class F>
auto Offload(F f) -> Task<decltype(f())> {
  using R = decltype(f());
  auto pool = Runtime::Default().BlockingExecutor();
  // co_spawn onto the pool resumes the caller on its own executor once the
  // result is ready.
  co_return co_await asio::co_spawn(
      pool, [f = std::move(f)]() mutable -> Task<R> { co_return f(); }, asio::use_awaitable);
}

}  // namespace zarvo::async
