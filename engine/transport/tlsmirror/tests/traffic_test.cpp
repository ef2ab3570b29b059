#include <gtest/gtest.h>

#include "engine/common/text/encoding.h"
#include "engine/transport/tlsmirror/client.h"
#include "engine/transport/tlsmirror/enrollment.h"
#include "engine/transport/tlsmirror/tests/testutil.h"

namespace zarvo::tlsmirror {
namespace {

using namespace testutil;
using zarvo::testing::Await;

TEST(TrafficGenerator, HostHeader) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"a.test", "a.test"},
               {"a.test:8443", "a.test"},
               {"[::1]:443", "::1"},
               {"[::1]", "::1"},
               {"::1", "::1"}};
  for (const auto& c : cases) EXPECT_EQ(TrafficHostHeader(c.in), c.want) << c.in;
}

TEST(TrafficGenerator, NextStep) {
  TrafficStep none;
  EXPECT_EQ(*ChooseNextTrafficStep(3, none), std::make_pair(int64_t(4), false));
  TrafficStep zero;
  zero.NextStep = {{0, 1}};
  EXPECT_EQ(ChooseNextTrafficStep(0, zero).error().Text(), "tlsmirror: invalid next-step weight total 0");
  TrafficStep negative;
  negative.NextStep = {{2, 1}, {-5, 0}};
  EXPECT_EQ(ChooseNextTrafficStep(0, negative).error().Text(),
            "tlsmirror: invalid next-step weight total -3");
  // Only candidates with weight can be chosen, whatever the draw.
  TrafficStep one;
  one.NextStep = {{0, 7}, {5, -1}, {0, 9}};
  for (int i = 0; i < 20; ++i) EXPECT_EQ(*ChooseNextTrafficStep(0, one), std::make_pair(int64_t(-1), true));
}

// A client refuses up front what would fail on every dial, or stop its
// generator at a step with no candidate that can be drawn.
TEST(TrafficGenerator, ClientConfigChecks) {
  const std::string key = text::StdEncoding.EncodeToString(TestKey());
  auto steps = [](std::vector<std::vector<TrafficTransferCandidate>> next) {
    auto g = std::make_shared<TrafficGenerator>();
    for (auto& n : next) g->Steps.push_back(TrafficStep{.NextStep = std::move(n)});
    return g;
  };
  struct Case {
    const char* name;
    std::string key;
    std::shared_ptr<const TrafficGenerator> gen;
    std::string err;
  } cases[] = {
      {"no generator", key, nullptr, ""},
      {"following steps and a drawable jump", key, steps({{}, {{0, 0}, {1, 0}}}), ""},
      {"key without padding", key.substr(0, key.size() - 1), nullptr,
       "tlsmirror primary key must be standard base64 and decode to 32 bytes"},
      {"weight 0", key, steps({{}, {{0, 0}}}), "tlsmirror: invalid next-step weight total 0"},
      {"negative total", key, steps({{{2, 1}, {-5, 0}}}), "tlsmirror: invalid next-step weight total -3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.PrimaryKey = c.key;
    cfg.EmbeddedTrafficGenerator = c.gen;
    auto r = CheckClientConfig(cfg);
    EXPECT_EQ(r ? std::string() : r.error().Text(), c.err);
  }
}

// An ALPN the generator has no transport for closes the carrier; so does a
// position outside the list after the last step.
TEST(TrafficGenerator, UnknownALPNClosesTheCarrier) {
  Await([]() -> async::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto [a, b] = net::deadline::Pipe(ex);
    auto gen = std::make_shared<TrafficGenerator>();
    gen->Steps.resize(1);
    auto recall = std::make_shared<Event>();
    const auto bg = Context::Background();
    const std::string alpn = "spdy/3";
    co_await RunTrafficGenerator(bg, a, gen, alpn, nullptr, recall);
    Buf one(1);
    auto r = co_await b->Read(net::Bytes(one));
    EXPECT_FALSE(r);
  }());
}

// A step or choice that fails ends the generator and leaves the carrier
// open, over HTTP/1.1 as well: the hidden connection still rides it.
TEST(TrafficGenerator, ErrorsLeaveTheCarrierOpen) {
  struct Case {
    const char* name;
    std::string answer;
    int32_t weight;
  } cases[] = {
      {"no candidate can be drawn", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 0},
      {"an answer that is not HTTP", "SSH-2.0-x\r\n\r\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Await([](Case c) -> async::Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto [a, b] = net::deadline::Pipe(ex);
      // The site: reads one request head and answers it.
      async::Spawn(ex, [](net::ConnPtr site, std::string answer) -> async::Task<void> {
        std::string head;
        Buf one(1);
        while (head.find("\r\n\r\n") == std::string::npos) {
          if (!co_await site->Read(net::Bytes(one))) co_return;
          head.push_back(char(one[0]));
        }
        const net::ConstBytes bytes(reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
        (void)co_await site->Write(bytes);
      }(b, c.answer));
      auto gen = std::make_shared<TrafficGenerator>();
      gen->Steps.push_back(TrafficStep{.Host = "cover.test", .NextStep = {{c.weight, 0}}});
      auto recall = std::make_shared<Event>();
      const auto bg = Context::Background();
      const std::string alpn = "http/1.1";
      co_await RunTrafficGenerator(bg, a, gen, alpn, nullptr, recall);
      // The pipe hands a write over only to a reader.
      async::Spawn(ex, [](net::ConnPtr site) -> async::Task<void> {
        const uint8_t x[] = {'x'};
        (void)co_await site->Write(x);
      }(b));
      Buf got(1);
      auto n = co_await a->Read(net::Bytes(got));
      CO_ASSERT_OK(n);
      EXPECT_EQ(got[0], 'x');
    }(c));
  }
}

TEST(Dial, RefusesBeforeAnyByte) {
  Await([]() -> async::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    const auto bg = Context::Background();
    ClientConfig cc;
    cc.Config.PrimaryKey = text::StdEncoding.EncodeToString(TestKey());
    {
      auto [a, b] = net::deadline::Pipe(ex);
      auto r = co_await Dial(bg, a, cc);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(),
                "tlsmirror: server-name is required when certificate verification is enabled");
    }
    {
      cc.Config.ConnectionEnrolment.emplace();
      cc.ServerName = "cover.test";
      auto id = *DeriveEnrollmentServerIdentifier(TestKey());
      auto [a, b] = net::deadline::Pipe(ex);
      auto marked = WithLoopbackProtection(bg, id, true);
      auto r = co_await Dial(marked, a, cc);
      CO_ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "tlsmirror: loopback protection refused dialing to self");
      Buf one(1);
      EXPECT_FALSE(co_await b->Read(net::Bytes(one)));  // the network connection was closed
    }
    cc.Config.PrimaryKey.clear();
    auto [a, b] = net::deadline::Pipe(ex);
    auto r = co_await Dial(bg, a, cc);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "missing tlsmirror primary key");
  }());
}

}  // namespace
}  // namespace zarvo::tlsmirror
