#include "engine/common/async/timeout.h"

namespace zarvo::async {

namespace {
Task<Result<void>> TimerWait(Clock::duration d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  auto [ec] = co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return Fail(errs::Canceled());
  co_return Result<void>{};
}
}  // namespace

Task<Result<void>> Sleep(Context ctx, Clock::duration d) {
  return Bind(ctx, TimerWait(d));
}

}  // namespace zarvo::async
