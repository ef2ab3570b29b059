#include "engine/common/httputils/httputils.h"

#include <gtest/gtest.h>

#include "engine/common/net/wrappers.h"

namespace zarvo::httputils {
namespace {

TEST(HttpUtilsTest, SetAddrFromRequest) {
  struct Case {
    std::string remote;
    bool with_local;
    std::optional<std::string> want_remote, want_local;
  };
  std::vector<Case> cases = {
      {"[::ffff:10.0.0.1]:443", true, "10.0.0.1:443", "127.0.0.1:8080"},
      {"[2001:db8::1]:80", false, "[2001:db8::1]:80", std::nullopt},
      {"", false, std::nullopt, std::nullopt},
      {"10.0.0.1", true, std::nullopt, "127.0.0.1:8080"},  // no port: a parse error
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.remote);
    NetAddr a;
    auto ctx = async::Context::Background();
    if (c.with_local)
      ctx = async::WithValue(ctx, LocalAddrContextKey, netip::AddrPort(netip::Addr::V4Loopback(), 8080));
    SetAddrFromRequest(a, c.remote, ctx);
    auto r = a.RemoteAddr();
    auto l = a.LocalAddr();
    EXPECT_EQ(r ? std::optional(r->ToString()) : std::nullopt, c.want_remote);
    EXPECT_EQ(l ? std::optional(l->ToString()) : std::nullopt, c.want_local);
  }
  // A name instead of an IP: an address without IP.
  NetAddr a;
  SetAddrFromRequest(a, "host.test:80", async::Context::Background());
  ASSERT_TRUE(a.RemoteAddr());
  EXPECT_FALSE(a.RemoteAddr()->addr().IsValid());
  EXPECT_EQ(a.RemoteAddr()->port(), 80);
}

// A connection that only has addresses.
class AddrConn final : public net::Conn {
 public:
  AddrConn(netip::AddrPort l, netip::AddrPort r) : l_(l), r_(r) {}
  net::Task<Result<size_t>> Read(net::Bytes) override { co_return Fail(errs::EOF_()); }
  net::Task<Result<size_t>> Write(net::ConstBytes b) override { co_return b.size(); }
  void Close() override {}
  netip::AddrPort LocalAddr() const override { return l_; }
  netip::AddrPort RemoteAddr() const override { return r_; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return {}; }

 private:
  netip::AddrPort l_, r_;
};

TEST(HttpUtilsTest, AddrContextRecordsEachUsedConnection) {
  auto outer_calls = std::make_shared<int>(0);
  ClientTrace outer{[outer_calls](const net::Conn&) { ++*outer_calls; }};
  auto base = async::WithValue(async::Context::Background(), ClientTraceContextKey, outer);
  auto addr = std::make_shared<NetAddr>();
  auto ctx = NewAddrContext(addr, base);
  EXPECT_FALSE(addr->LocalAddr());
  AddrConn first({netip::Addr::V4Loopback(), 1000}, {netip::Addr::V4Loopback(), 443});
  AddrConn pooled({netip::Addr::V4Loopback(), 2000}, {netip::Addr::V6Loopback(), 8443});
  TraceGotConn(ctx, first);
  EXPECT_EQ(addr->LocalAddr()->ToString(), "127.0.0.1:1000");
  TraceGotConn(ctx, pooled);
  EXPECT_EQ(addr->LocalAddr()->ToString(), "127.0.0.1:2000");
  EXPECT_EQ(addr->RemoteAddr()->ToString(), "[::1]:8443");
  EXPECT_EQ(*outer_calls, 2);
  TraceGotConn(async::Context::Background(), first);  // no hook: nothing
}

class FullTransport : public Transport,
                      public IdleConnectionsCloser,
                      public Http2ConnectionsCloser,
                      public TransportCloser {
 public:
  std::vector<std::string> calls;
  void CloseIdleConnections() override { calls.push_back("idle"); }
  void CloseHttp2Connections() override { calls.push_back("h2"); }
  Result<void> Close() override {
    calls.push_back("close");
    return Fail(Error("ignored"));
  }
};
class IdleOnly : public Transport, public IdleConnectionsCloser {
 public:
  int n = 0;
  void CloseIdleConnections() override { ++n; }
};

TEST(HttpUtilsTest, CloseTransportUsesWhatIsOffered) {
  FullTransport full;
  CloseTransport(&full);
  EXPECT_EQ(full.calls, (std::vector<std::string>{"idle", "h2", "close"}));
  IdleOnly idle;
  CloseTransport(&idle);
  EXPECT_EQ(idle.n, 1);
  Transport bare;
  CloseTransport(&bare);
  CloseTransport(nullptr);
}

}  // namespace
}  // namespace zarvo::httputils
