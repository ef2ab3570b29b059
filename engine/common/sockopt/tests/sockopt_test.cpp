#include "engine/common/sockopt/sockopt.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/common/net/udp.h"

namespace zarvo::sockopt {
namespace {

namespace asio = boost::asio;

platform::SocketHandle H(auto& s) { return static_cast<platform::SocketHandle>(s.native_handle()); }

// A packet connection of a user-space stack: no socket behind it.
class UserSpacePacketConn final : public net::PacketConn {
 public:
  explicit UserSpacePacketConn(net::Executor ex) : ex_(std::move(ex)) {}
  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes) override { co_return Fail(errs::EOF_()); }
  net::Task<Result<size_t>> WriteTo(net::ConstBytes b, netip::Destination) override { co_return b.size(); }
  void Close() override {}
  netip::AddrPort LocalAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

 private:
  net::Executor ex_;
};

TEST(Sockopt, ReuseAddrAndMark) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.open(asio::ip::tcp::v4());
  ASSERT_TRUE(RawConnReuseaddr(RawConn(H(s))));
  EXPECT_TRUE(platform::ReadSocketOptions(H(s))->reuseaddr);
  ASSERT_TRUE(RawConnMark(RawConn(H(s)), 0x1234));
  EXPECT_EQ(platform::ReadSocketOptions(H(s))->mark, 0x1234u);
  // A socket that is gone: the access error.
  EXPECT_TRUE(Is(RawConnReuseaddr(RawConn()).error(), std::errc::bad_file_descriptor));
  // The step's own error wins over a good access.
  EXPECT_FALSE(RawConnReuseaddr(RawConn(987654)));
}

TEST(Sockopt, UDPReuseaddr) {
  asio::io_context io;
  UserSpacePacketConn user(io.get_executor());
  EXPECT_TRUE(UDPReuseaddr(user));
  auto udp = net::UdpConn::Listen(io.get_executor(), {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(udp);
  ASSERT_TRUE(UDPReuseaddr(**udp));
  EXPECT_TRUE(platform::ReadSocketOptions(H((*udp)->Socket()))->reuseaddr);
}

TEST(Sockopt, ControlStepsChainInOrderAndStopAtAnError) {
  std::vector<int> ran;
  ControlFn chain;
  auto step = [&ran](int id, bool ok) -> ControlFn {
    return [&ran, id, ok](const async::Context&, std::string_view, std::string_view, const RawConn&) -> Result<void> {
      ran.push_back(id);
      if (!ok) return Fail(Error("step " + std::to_string(id)));
      return {};
    };
  };
  AddControl(chain, step(1, true));
  AddControl(chain, step(2, false));
  AddControl(chain, step(3, true));
  auto r = chain(async::Context::Background(), "tcp4", "1.2.3.4:80", RawConn());
  EXPECT_EQ(r.error().Text(), "step 2");
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

TEST(Sockopt, KeepAliveEffectiveValues) {
  asio::io_context io;
  struct Case {
    std::chrono::nanoseconds keep_alive;
    KeepAliveConfig cfg;
    bool on;
    int idle, intvl, cnt;
  };
  using std::chrono::seconds;
  const Case cases[] = {
      {{}, {true, {}, {}, 0}, true, 15, 15, 9},
      {{}, {true, seconds(30), seconds(10), 0}, true, 30, 10, 9},
      {{}, {true, std::chrono::milliseconds(1500), seconds(1), 4}, true, 2, 1, 4},
      {seconds(-1), {false, seconds(30), seconds(10), 0}, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    asio::ip::tcp::socket s(io);
    s.open(asio::ip::tcp::v4());
    ASSERT_TRUE(ApplyKeepAlive(H(s), c.keep_alive, c.cfg));
    auto o = *platform::ReadSocketOptions(H(s));
    EXPECT_EQ(o.keepalive, c.on);
    if (c.on) {
      EXPECT_EQ(o.keepidle, c.idle);
      EXPECT_EQ(o.keepintvl, c.intvl);
      EXPECT_EQ(o.keepcnt, c.cnt);
    }
  }
}

TEST(Sockopt, UnicastIfByteOrders) {
  EXPECT_EQ(platform::UnicastIf4Bytes(5), (std::array<uint8_t, 4>{0, 0, 0, 5}));
  EXPECT_EQ(platform::UnicastIf6Bytes(5), (std::array<uint8_t, 4>{5, 0, 0, 0}));
}

}  // namespace
}  // namespace zarvo::sockopt
