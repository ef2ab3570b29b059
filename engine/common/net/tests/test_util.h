// Helpers shared by the net tests.
#pragma once

#include <atomic>
#include <future>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/wrappers.h"
#include "tests/support/coro.h"

namespace zarvo::net::testutil {

namespace asio = boost::asio;

using ::zarvo::testing::RunOn;

struct TcpPair {
  ConnPtr a, b;  // a dialed, b accepted
};

// A connected pair of loopback TCP connections, both on ex.
inline Task<TcpPair> MakeTcpPair() {
  auto ex = co_await asio::this_coro::executor;
  auto l = TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  auto accept = asio::co_spawn(ex, (*l)->Accept(), asio::use_awaitable);
  auto a = co_await DialTcp((*l)->Addr());
  auto b = co_await std::move(accept);
  co_return TcpPair{*a, *b};
}

inline std::vector<uint8_t> RandomBytes(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Reads until the end of the stream.
inline Task<Result<std::vector<uint8_t>>> ReadAll(ConnPtr c) {
  std::vector<uint8_t> out, buf(16384);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      if (Is(n.error(), errs::EOF_())) co_return out;
      co_return Fail(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Counts the closes of a connection, and those that ran off its executor
// (io's): a context may end on any thread (a deadline on the timer thread),
// a close it causes must not.
class CloseSpy final : public ConnWrapper {
 public:
  CloseSpy(ConnPtr c, asio::io_context& io) : ConnWrapper(std::move(c)), io_(io) {}
  void Close() override {
    closes.fetch_add(1);
    if (!io_.get_executor().running_in_this_thread()) off_executor.fetch_add(1);
    ConnWrapper::Close();
  }
  std::atomic<int> closes{0}, off_executor{0};

 private:
  asio::io_context& io_;
};

}  // namespace zarvo::net::testutil
