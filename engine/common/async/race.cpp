// The race behind Bind, Timeout and Sleep, compiled once: Asio's awaitable
// operators are instantiated here only, for one pair of types (two
// Task<void>), which every race shares.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/async/timeout.h"

namespace zarvo::async {

namespace detail {

namespace {

// Waits for d; *expired tells whether the time ran out (rather than the
// wait being cancelled).
Task<void> Expire(Clock::duration d, bool* expired) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  *expired = !ec;
}

}  // namespace

Task<bool> RaceContext(Context ctx, Task<void> op) {
  using namespace asio::experimental::awaitable_operators;
  auto end = ctx.Wait();
  auto both = std::move(op) || std::move(end);
  auto r = co_await std::move(both);
  co_return r.index() == 0;
}

Task<bool> RaceTimer(Clock::duration limit, Task<void> op) {
  using namespace asio::experimental::awaitable_operators;
  bool expired = false;
  auto timer = Expire(limit, &expired);
  auto both = std::move(op) || std::move(timer);
  auto r = co_await std::move(both);
  co_return r.index() == 0;
}

}  // namespace detail

Task<Result<void>> Sleep(Context ctx, Clock::duration d) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  bool expired = false;
  auto timer = detail::Expire(d, &expired);
  auto race = detail::RaceContext(ctx, std::move(timer));
  co_await std::move(race);
  if (expired) co_return Result<void>{};
  if (auto e = ctx.Err()) co_return Fail(*e);
  co_return Fail(errs::Canceled());
}

}  // namespace zarvo::async
