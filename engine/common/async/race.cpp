// The one instantiation of Asio's awaitable operators behind Bind, Timeout
// (and so Sleep).
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/async/timeout.h"

namespace zarvo::async {

namespace detail {

Task<bool> RaceContext(Context ctx, Task<void> op) {
  using namespace asio::experimental::awaitable_operators;
  auto end = ctx.Wait();
  auto both = std::move(op) || std::move(end);
  auto r = co_await std::move(both);
  co_return r.index() == 0;
}

Task<bool> RaceTimer(Clock::duration limit, Task<void> op) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto expired = timer.async_wait(asio::use_awaitable);
  auto both = std::move(op) || std::move(expired);
  auto r = co_await std::move(both);
  co_return r.index() == 0;
}

}  // namespace detail

}  // namespace zarvo::async
