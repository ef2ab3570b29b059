// Races an operation against a context or a time limit. The loser is
// cancelled through Asio's per-operation cancellation and awaited, so nothing
// is left running when these return.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/async/context.h"

namespace zarvo::async {

// Runs op until it finishes or ctx ends; in the second case op is cancelled
// and the result is ctx's error.
template <class T>
Task<Result<T>> Bind(Context ctx, Task<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (auto e = ctx.Err()) co_return Fail(*e);
  auto waiter = ctx.Wait();
  auto r = co_await (std::move(op) || std::move(waiter));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  if (auto e = ctx.Err()) co_return Fail(*e);
  co_return Fail(errs::Canceled());
}

// Runs op with a time limit; past it, op is cancelled and the result is
// errs::DeadlineExceeded() ("i/o timeout").
template <class T>
Task<Result<T>> Timeout(Clock::duration limit, Task<Result<T>> op) {
  using namespace boost::asio::experimental::awaitable_operators;
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto wait = timer.async_wait(boost::asio::use_awaitable);
  auto r = co_await (std::move(op) || std::move(wait));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  co_return Fail(errs::DeadlineExceeded());
}

// Sleeps for d, or less when ctx ends first (then returns ctx's error).
Task<Result<void>> Sleep(Context ctx, Clock::duration d);

}  // namespace zarvo::async
