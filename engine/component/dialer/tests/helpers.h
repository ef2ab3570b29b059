// Shared pieces of the dialer tests.
#pragma once

#include <mutex>

#include "engine/common/net/conn.h"
#include "engine/component/resolver/resolver.h"
#include "tests/support/coro.h"

namespace zarvo::dialer::testing {

using zarvo::testing::Await;

// A resolver made of plain functions, recording what it was asked.
class FuncResolver final : public resolver::Resolver {
 public:
  using Fn = std::function<Result<resolver::IPs>(const std::string& host)>;
  // A function left unset makes its lookup fail with "no such host", so a test sets just the
  // families it wants answered.
  Fn v4, v6, all;
  std::vector<std::string> calls;
  // Guards calls inside Record. The functions above run after the lock is released, so they may
  // take their time or lock something themselves.
  std::mutex mu;

  bool Invalid() const override { return true; }
  async::Task<Result<std::vector<uint8_t>>> ExchangeContext(async::Context, std::vector<uint8_t>) override {
    co_return Fail(Error("not supported"));
  }
  async::Task<Result<resolver::IPs>> LookupIP(async::Context, std::string host) override {
    // Recorded before the answer is made, so failed lookups are listed too. The prefix tells the
    // lookups apart: LookupIPv6 of dual.test leaves "ip6 dual.test".
    Record("ip " + host);
    co_return all ? all(host) : Fail(Error("no such host"));
  }
  async::Task<Result<resolver::IPs>> LookupIPv4(async::Context, std::string host) override {
    Record("ip4 " + host);
    co_return v4 ? v4(host) : Fail(Error("no such host"));
  }
  async::Task<Result<resolver::IPs>> LookupIPv6(async::Context, std::string host) override {
    Record("ip6 " + host);
    co_return v6 ? v6(host) : Fail(Error("no such host"));
  }

 private:
  void Record(std::string s) {
    std::lock_guard lk(mu);
    calls.push_back(std::move(s));
  }
};

// For literals known to parse: the result is dereferenced unchecked.
inline netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

}  // namespace zarvo::dialer::testing
