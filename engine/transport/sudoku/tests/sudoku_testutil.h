// Shared helpers of the Sudoku stack tests: loopback TCP pairs, a client
// connection that records what it sent, and settings records.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <mutex>

#include "engine/common/async/notifier.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/wrappers.h"
#include "engine/transport/sudoku/config.h"
#include "tests/support/coro.h"

namespace zarvo::sudoku::testutil {

namespace asio = boost::asio;

struct TcpPair {
  net::ConnPtr client, server;
};

inline net::Task<TcpPair> MakeTcpPair() {
  auto ex = co_await asio::this_coro::executor;
  auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  auto accept = asio::co_spawn(ex, (*l)->Accept(), asio::use_awaitable);
  auto a = co_await net::DialTcp((*l)->Addr());
  auto b = co_await std::move(accept);
  co_return TcpPair{*a, *b};
}

// A coroutine started at once (co_spawn with use_awaitable would start it
// only when awaited), whose result is awaited later.
template <class T>
class Started {
 public:
  Started(const net::Executor& ex, net::Task<T> t) : st_(std::make_shared<State>()) {
    async::Spawn(ex, Run(st_, std::move(t)));
  }
  net::Task<T> Get() {
    for (;;) {
      uint64_t gen = st_->done.Generation();
      {
        std::lock_guard lk(st_->mu);
        if (st_->value) co_return std::move(*st_->value);
      }
      co_await st_->done.Wait(gen);
    }
  }

 private:
  struct State {
    std::mutex mu;
    std::optional<T> value;
    async::Notifier done;
  };
  static net::Task<void> Run(std::shared_ptr<State> st, net::Task<T> t) {
    T v = co_await std::move(t);
    {
      std::lock_guard lk(st->mu);
      st->value.emplace(std::move(v));
    }
    st->done.Notify();
  }
  std::shared_ptr<State> st_;
};

// Records every byte written through it.
class SentRecorder final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  net::Task<Result<size_t>> Write(net::ConstBytes p) override {
    {
      std::lock_guard lk(mu_);
      sent_.insert(sent_.end(), p.begin(), p.end());
    }
    return conn_->Write(p);
  }
  std::vector<uint8_t> Sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<uint8_t> sent_;
};

inline ProtocolConfig BaseConfig(std::string key, std::vector<TablePtr> tables) {
  ProtocolConfig c;
  c.Key = std::move(key);
  c.AEADMethod = "chacha20-poly1305";
  c.Tables = std::move(tables);
  c.ServerAddress = "sudoku.example:443";
  c.TargetAddress = "127.0.0.1:80";
  return c;
}

}  // namespace zarvo::sudoku::testutil
