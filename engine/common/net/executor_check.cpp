// The debug-build check that a connection is used on its own executor.
#include "engine/common/net/conn.h"

#ifndef NDEBUG

#include <cstdio>
#include <cstdlib>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace zarvo::net::detail {

namespace {

namespace asio = boost::asio;

template <class E>
std::optional<bool> RunningAs(const Executor& ex) {
  if (auto* e = ex.target<E>()) return e->running_in_this_thread();
  return std::nullopt;
}

// One of the executor kinds the engine makes; nothing for others.
std::optional<bool> RunningIn(const Executor& ex) {
  using IoEx = asio::io_context::executor_type;
  using TrackedIoEx = asio::io_context::basic_executor_type<std::allocator<void>, 4>;
  using PoolEx = asio::thread_pool::executor_type;
  for (auto r : {RunningAs<IoEx>(ex), RunningAs<TrackedIoEx>(ex), RunningAs<asio::strand<IoEx>>(ex),
                 RunningAs<asio::strand<Executor>>(ex), RunningAs<PoolEx>(ex)})
    if (r) return r;
  return std::nullopt;
}

}  // namespace

void CheckExecutor(const Conn& c) {
  Executor ex = c.GetExecutor();
  if (!ex) return;
  if (RunningIn(ex).value_or(true)) return;
  std::fprintf(stderr, "panic: connection used outside its executor\n");
  std::abort();
}

}  // namespace zarvo::net::detail

#endif
