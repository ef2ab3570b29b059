// What a flow keeps of its handshake once the tunnel has it: the mixed
// port's peek buffer is given back and the inbound's tasks have ended, so a
// long-lived idle flow costs only what the tunnel and its relay cost.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/net/tests/test_util.h"
#include "engine/listener/config/config.h"
#include "engine/listener/mixed/mixed.h"

namespace zarvo::mixed {
namespace {

namespace asio = boost::asio;
using net::testutil::MakeTcpPair;
using zarvo::testing::RunOn;
using Bytes = std::vector<uint8_t>;
using async::Task;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Takes each flow and reads it to its end, as a relay would; tells the test
// which connection it got and, at the end, what it read.
class HoldingTunnel final : public constant::Tunnel {
 public:
  Task<void> HandleTCPConn(net::ConnPtr conn, constant::MetadataPtr) override {
    got_.set_value(conn);
    Bytes all;
    std::array<uint8_t, 256> buf;
    for (;;) {
      auto n = co_await conn->Read(buf);
      if (!n) break;
      all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    conn->Close();
    read_.set_value(std::move(all));
  }
  void HandleUDPPacket(constant::UDPPacketPtr p, constant::MetadataPtr) override { p->Drop(); }
  constant::NatTablePtr NatTable() const override { return nullptr; }

  std::future<net::ConnPtr> Got() { return got_.get_future(); }
  std::future<Bytes> ReadAll() { return read_.get_future(); }

 private:
  std::promise<net::ConnPtr> got_;
  std::promise<Bytes> read_;
};

// The client's side of a handshake: what it sends, then how many reply
// bytes it reads, step by step.
struct Step {
  Bytes send;
  size_t reply;
};

Task<Result<void>> Handshake(net::ConnPtr c, std::vector<Step> steps) {
  for (const auto& s : steps) {
    if (auto w = co_await c->Write(s.send); !w) co_return Fail(w.error());
    Bytes reply(s.reply);
    if (auto r = co_await net::ReadFull(c, reply); !r) co_return Fail(r.error());
  }
  co_return Result<void>{};
}

TEST(HandOver, FlowKeepsNoHandshakeState) {
  const std::string connect = "CONNECT 192.0.2.1:80 HTTP/1.1\r\nHost: 192.0.2.1:80\r\n\r\n";
  const size_t established = std::string("HTTP/1.1 200 Connection established\r\n\r\n").size();
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string early;  // sent with the request, before the reply is read
  };
  const std::vector<Case> cases = {
      {"CONNECT", {{B(connect), established}}, ""},
      {"CONNECT with early bytes", {{B(connect + "early"), established}}, "early"},
      {"SOCKS5", {{{5, 1, 0}, 2}, {{5, 1, 0, 1, 192, 0, 2, 1, 0, 80}, 10}}, ""},
      {"SOCKS4", {{{4, 1, 0, 80, 192, 0, 2, 1, 0}, 8}}, ""},
  };
  async::Runtime rt(1);
  auto ex = rt.ExecutorAt(0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pair = RunOn(ex, MakeTcpPair());
    // The test keeps the read buffer layer the port puts in front of the
    // accepted connection (New reuses it) to look at it afterwards.
    auto peek = std::make_shared<net::BufferedConn>(pair.b);
    auto tunnel = std::make_shared<HoldingTunnel>();
    auto got = tunnel->Got();
    auto read = tunnel->ReadAll();
    auto handler = asio::co_spawn(ex, HandleConn(peek, tunnel, lconfig::NilAuthStore(), {}), asio::use_future);
    auto shook = RunOn(ex, Handshake(pair.a, c.steps));
    ASSERT_TRUE(shook) << shook.error().Text();

    // The flow is live (the tunnel still reads it) and the handler has
    // ended, leaving nothing that holds the peek layer or its buffer.
    ASSERT_EQ(got.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_EQ(handler.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto flow = got.get();
    EXPECT_EQ(peek->BufferSize(), 0u);
    EXPECT_EQ(peek.use_count(), 1);
    if (c.early.empty()) {
      EXPECT_EQ(dynamic_cast<net::BufferedConn*>(flow.get()), nullptr);
    }

    // Early bytes first, then what follows; the flow ends with the client.
    auto rest = RunOn(ex, [](net::ConnPtr a) -> Task<Result<void>> {
      const Bytes later = B("later");
      auto w = co_await a->Write(later);
      if (!w) co_return Fail(w.error());
      co_return co_await a->CloseWrite();
    }(pair.a));
    ASSERT_TRUE(rest) << rest.error().Text();
    ASSERT_EQ(read.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(read.get(), B(c.early + "later"));
    pair.a->Close();
  }
}

}  // namespace
}  // namespace zarvo::mixed
