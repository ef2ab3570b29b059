// Coroutine helpers shared by the TLS tests.
#pragma once

#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/common/net/tcp.h"
#include "tests/support/coro.h"

namespace zarvo::ssl::testasync {

namespace asio = boost::asio;
using async::Task;

#define CO_ASSERT(cond) CO_ASSERT_TRUE(cond)

using ::zarvo::testing::RunOn;

// Starts a coroutine now (co_spawn with use_awaitable would start it only
// when awaited) and lets the caller await its result later.
template <class T>
struct Started {
  // Both fields are shared pointers so that the copy captured by the handler in Go and the copy
  // held by the caller see the same result and timer.
  std::shared_ptr<std::optional<T>> value;
  std::shared_ptr<asio::steady_timer> done;
  // Tests the value before each wait, so a task that has already finished returns without
  // suspending. The result is moved out, so call this once per Started.
  Task<T> Get() {
    while (!*value) co_await done->async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::move(**value);
  }
};

template <class T>
Started<T> Go(const async::Executor& ex, Task<T> task) {
  Started<T> s{std::make_shared<std::optional<T>>(),
               std::make_shared<asio::steady_timer>(ex, asio::steady_timer::time_point::max())};
  asio::co_spawn(ex, std::move(task), [s](std::exception_ptr, T r) {
    *s.value = std::move(r);
    // The timer's expiry is the far future, so this cancel is what wakes Get. The value must be
    // stored first because Get tests it again on waking.
    s.done->cancel();
  });
  return s;
}

struct Pair {
  net::ConnPtr a, b;
};

inline Task<Pair> TcpPair() {
  auto ex = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, which Addr then gives to the dial.
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  auto accept = asio::co_spawn(ex, (*l)->Accept(), asio::use_awaitable);
  auto a = co_await net::DialTcp((*l)->Addr());
  auto b = co_await std::move(accept);
  co_return Pair{*a, *b};
}

inline Task<Result<std::string>> ReadAll(net::ConnPtr c) {
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      // End of stream is the normal way out; other errors drop the bytes read so far.
      if (Is(n.error(), errs::EOF_())) co_return out;
      co_return Fail(n.error());
    }
    out.append(reinterpret_cast<char*>(buf.data()), *n);
  }
}

inline net::ConstBytes B(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace zarvo::ssl::testasync
