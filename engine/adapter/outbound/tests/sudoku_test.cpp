// The Sudoku outbound's option checks and precedence, the settings of one
// flow, and a dial cancelled while the server stays silent.
#include <gtest/gtest.h>

#include "engine/adapter/outbound/sudoku.h"
#include "engine/common/net/tcp.h"
#include "tests/support/coro.h"

namespace zarvo::outbound {
namespace {

using zarvo::testing::Await;

SudokuOption SudokuBase() {
  SudokuOption o;
  o.Name = "s";
  o.Server = "127.0.0.1";
  o.Port = 8443;
  o.Key = "outbound test key";
  return o;
}

TEST(SudokuOutbound, ChecksInOrderWithTheirTexts) {
  struct Case {
    std::function<void(SudokuOption&)> edit;
    std::string err;
  };
  const Case cases[] = {
      {[](SudokuOption& o) { o.Server.clear(), o.Port = 0; }, "server is required"},
      {[](SudokuOption& o) { o.Port = 0, o.Key.clear(); }, "invalid port: 0"},
      {[](SudokuOption& o) { o.Port = 70000; }, "invalid port: 70000"},
      {[](SudokuOption& o) { o.Key.clear(), o.TableType = "bad"; }, "key is required"},
      {[](SudokuOption& o) { o.TableType = "prefer_nothing"; },
       sudoku::NormalizeTableType("prefer_nothing").error().Text()},
      {[](SudokuOption& o) { o.CustomTable = "xxxxxxxx"; }, "build table(s) failed: "},
      {[](SudokuOption& o) { o.PaddingMin = 40, o.PaddingMax = 20; },
       "padding-max (20) must be >= padding-min (40)"},
      {[](SudokuOption& o) { o.AEADMethod = "rot13"; }, "invalid aead-method: rot13"},
      {[](SudokuOption& o) { o.Multiplex = "sometimes"; }, "invalid multiplex: "},
      {[](SudokuOption& o) { o.HTTPMaskMode = "carrier-pigeon"; }, "invalid http-mask-mode: carrier-pigeon"},
  };
  for (const auto& c : cases) {
    SudokuOption o = SudokuBase();
    c.edit(o);
    auto r = NewSudoku(o);
    ASSERT_FALSE(r) << c.err;
    EXPECT_TRUE(r.error().Text().starts_with(c.err)) << r.error().Text() << " / " << c.err;
  }
}

TEST(SudokuOutbound, SettingsAndTheirPrecedence) {
  struct Case {
    const char* name;
    std::function<void(SudokuOption&)> edit;
    int64_t min, max;
    bool maskOff;
  };
  const Case cases[] = {
      {"defaults", [](SudokuOption&) {}, 10, 30, false},
      {"only max below 10", [](SudokuOption& o) { o.PaddingMax = 5; }, 5, 5, false},
      {"only min above 30", [](SudokuOption& o) { o.PaddingMin = 50; }, 50, 50, false},
      {"mask off", [](SudokuOption& o) { o.HTTPMask = false; }, 10, 30, true},
      {"record without disable leaves the mask on",
       [](SudokuOption& o) { o.HTTPMask = false, o.HTTPMaskOptions.emplace(); }, 10, 30, false},
      {"record multiplex off wins",
       [](SudokuOption& o) {
         o.Multiplex = "on", o.HTTPMaskMultiplex = "auto";
         o.HTTPMaskOptions.emplace().Multiplex = " off ";
       },
       10, 30, false},
  };
  for (const auto& c : cases) {
    SudokuOption o = SudokuBase();
    c.edit(o);
    auto r = NewSudoku(o);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    const auto& conf = (*r)->BaseConf();
    EXPECT_EQ(conf.PaddingMin, c.min) << c.name;
    EXPECT_EQ(conf.PaddingMax, c.max) << c.name;
    EXPECT_EQ(conf.DisableHTTPMask, c.maskOff) << c.name;
    EXPECT_EQ(conf.AEADMethod, "chacha20-poly1305") << c.name;
    EXPECT_TRUE(conf.EnablePureDownlink) << c.name;
    EXPECT_EQ(conf.HandshakeTimeoutSeconds, 5) << c.name;
  }
  // "http-mask-multiplex" wins over "multiplex"; only "on" makes the
  // multiplex dialer.
  SudokuOption o = SudokuBase();
  o.Multiplex = "on";
  o.HTTPMaskMultiplex = " auto";
  auto r = NewSudoku(o);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->BaseConf().MultiplexMode(), "auto");
  EXPECT_FALSE((*r)->MuxDialer());
  o.HTTPMaskMultiplex.clear();
  auto on = NewSudoku(o);
  ASSERT_TRUE(on);
  EXPECT_TRUE((*on)->MuxDialer());
  EXPECT_TRUE((*on)->Close());

  o = SudokuBase();
  o.Server = "::1";
  auto v6 = NewSudoku(o);
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)->BaseConf().ServerAddress, "[::1]:8443");
  EXPECT_EQ((*v6)->Addr(), "[::1]:8443");
  EXPECT_TRUE((*v6)->SupportUOT());
}

TEST(SudokuOutbound, FlowSettings) {
  auto s = NewSudoku(SudokuBase());
  ASSERT_TRUE(s);
  constant::Metadata m;
  m.Host = "example.com";
  m.DstIP = *netip::ParseAddr("192.0.2.1");
  m.DstPort = 443;
  auto c = (*s)->buildConfig(m);
  ASSERT_TRUE(c);
  // The name, not an address already resolved.
  EXPECT_EQ(c->TargetAddress, "example.com:443");
  m.DstPort = 0;
  auto bad = (*s)->buildConfig(m);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "invalid metadata for sudoku outbound");
}

// A server that accepts and says nothing: cancelling the dial closes the
// connection and returns the context's error.
TEST(SudokuOutbound, CancelledDialClosesTheConnection) {
  Await([]() -> net::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    CO_ASSERT_OK(l);
    std::shared_ptr<net::TcpListener> listener(std::move(*l));
    SudokuOption o = SudokuBase();
    o.Port = listener->Addr().port();
    auto s = NewSudoku(o);
    CO_ASSERT_OK(s);
    auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), std::chrono::milliseconds(300));
    auto m = std::make_shared<constant::Metadata>();
    m->Host = "example.com";
    m->DstPort = 80;
    auto dial = (*s)->DialContext(ctx, m);
    auto got = co_await std::move(dial);
    CO_ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), errs::ContextDeadline())) << got.error().Text();
    // The server side reads on to the end of the stream.
    auto peer = co_await listener->Accept();
    CO_ASSERT_OK(peer);
    uint8_t b[4096];
    for (;;) {
      auto n = co_await (*peer)->Read(b);
      if (!n) break;
    }
    cancel();
    listener->Close();
  }());
}

}  // namespace
}  // namespace zarvo::outbound
