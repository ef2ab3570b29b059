#include "tests/support/coro.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace zarvo::testing {

namespace asio = boost::asio;

async::Runtime& TestRuntime() {
  // Never destroyed: a coroutine may still hold an executor at exit.
  static async::Runtime* rt = new async::Runtime(2);
  return *rt;
}

namespace detail {

namespace {

// The coroutine's end, shared with its completion handler (which may run
// after RunFor has given up on it).
struct RunState {
  std::promise<void> done;
  std::exception_ptr error;
  asio::cancellation_signal cancel;
};

// A coroutine that has not ended after being cancelled gets this long.
constexpr auto kCancelGrace = std::chrono::seconds(10);

}  // namespace

void RunFor(const async::Executor& ex, async::Task<void> task, std::chrono::milliseconds limit) {
  auto st = std::make_shared<RunState>();
  auto ended = st->done.get_future();
  asio::co_spawn(ex, std::move(task), asio::bind_cancellation_slot(st->cancel.slot(), [st](std::exception_ptr e) {
                   st->error = e;
                   st->done.set_value();
                 }));
  if (ended.wait_for(limit) == std::future_status::ready) {
    if (st->error) std::rethrow_exception(st->error);
    return;
  }
  ADD_FAILURE() << "the coroutine did not finish within " << limit.count() << " ms";
  // Cancellation is emitted on the coroutine's own executor.
  asio::post(ex, [st] { st->cancel.emit(asio::cancellation_type::all); });
  if (ended.wait_for(kCancelGrace) != std::future_status::ready) {
    std::fprintf(stderr, "zarvo tests: a timed-out coroutine ignored cancellation; aborting\n");
    std::fflush(stderr);
    std::abort();
  }
  throw std::runtime_error("the coroutine timed out and was cancelled");
}

}  // namespace detail

}  // namespace zarvo::testing
