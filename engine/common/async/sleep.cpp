/*
 * Sleeps by handing Bind a timer wait on the awaiting coroutine's executor, together with the
 * context that may end it early.
 */
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/async/timeout.h"

namespace zarvo::async {

namespace {
Task<Result<void>> TimerWait(Clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  // as_tuple delivers a cancelled wait as ec instead of throwing.
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return Fail(errs::Canceled());
  co_return Result<void>{};
}
}  // namespace

Task<Result<void>> Sleep(Context ctx, Clock::duration d) { return Bind(std::move(ctx), TimerWait(d)); }

}  // namespace zarvo::async
