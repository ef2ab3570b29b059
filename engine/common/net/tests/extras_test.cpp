// WebSocket helpers, the engine-buffer operations, the capability queries
// and closing a listener from a foreign thread.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/buf/buf.h"
#include "engine/common/net/tests/test_util.h"
#include "engine/common/net/websocket.h"
#include "engine/common/net/wrappers.h"

namespace zarvo::net {
namespace {

namespace asio = boost::asio;
using testutil::MakeTcpPair;
using testutil::RunOn;

TEST(WebSocketTest, SecAccept) {
  // The sample of RFC 6455, section 1.3.
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_EQ(GetWebSocketSecAccept("dGhlIHNhbXBsZSBub25jZQ==extra"), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  EXPECT_NE(GetWebSocketSecAccept("short"), GetWebSocketSecAccept("short2"));
  EXPECT_EQ(GetWebSocketSecAccept("").size(), 28u);
}

TEST(WebSocketTest, Sha1MatchesOpenSsl) {
  auto hex = [](std::span<const uint8_t> d) {
    std::string out;
    for (uint8_t b : d) out += fmt::format("{:02x}", b);
    return out;
  };
  auto str = [](std::string_view s) { return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()); };
  // FIPS 180 examples.
  EXPECT_EQ(hex(detail::Sha1(str("abc"))), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(hex(detail::Sha1(str(""))), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(hex(detail::Sha1(str("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  // Every tail length around the one- and two-block padding edges, and
  // several blocks.
  auto data = testutil::RandomBytes(700, 7);
  for (size_t n = 0; n <= data.size(); ++n) {
    std::array<uint8_t, SHA_DIGEST_LENGTH> want{};
    SHA1(data.data(), n, want.data());
    ASSERT_EQ(hex(detail::Sha1(std::span(data.data(), n))), hex(want)) << n;
  }
}

TEST(WebSocketTest, MaskStartsAtPhaseZeroAndRoundTrips) {
  const uint32_t key = 0x44332211;  // wire mask bytes 11 22 33 44
  const uint8_t mask[4] = {0x11, 0x22, 0x33, 0x44};
  for (size_t n : {0, 1, 3, 4, 7, 8, 9, 15, 16, 129, 1000}) {
    SCOPED_TRACE(n);
    auto orig = testutil::RandomBytes(n, static_cast<uint32_t>(n));
    auto p = orig;
    MaskWebSocket(key, p);
    for (size_t i = 0; i < n; ++i) ASSERT_EQ(p[i], orig[i] ^ mask[i % 4]) << i;
    MaskWebSocket(key, p);
    EXPECT_EQ(p, orig);
  }
}

// A layer that knows whether its own handshake is pending.
class Pending final : public TransparentWrapper {
 public:
  Pending(ConnPtr c, bool need) : TransparentWrapper(std::move(c)), need_(need) {}
  bool NeedHandshake() const override { return need_; }
  bool NeedAdditionalReadDeadline() const override { return need_; }

 private:
  bool need_;
};

// An opaque layer.
class Opaque final : public ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
};

TEST(WrapperTest, CapabilitiesAreAskedThroughTheInterface) {
  async::Runtime rt(1);
  auto p = RunOn(rt.ExecutorAt(0), MakeTcpPair());
  using Query = bool (*)(const Conn*);
  struct Case {
    const char* name;
    Query query;
  };
  for (auto [name, query] : {Case{"NeedHandshake", [](const Conn* c) { return NeedHandshake(c); }},
                             Case{"NeedAdditionalReadDeadline", [](const Conn* c) {
                                    return NeedAdditionalReadDeadline(c);
                                  }}}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(query(p.a.get()));
    EXPECT_FALSE(query(static_cast<const Conn*>(nullptr)));
    // Through transparent and opaque layers alike, two deep.
    ConnPtr two_deep = std::make_shared<Opaque>(std::make_shared<RefConn>(std::make_shared<Pending>(p.a, true), nullptr));
    EXPECT_TRUE(query(two_deep.get()));
    // The first layer that answers decides.
    auto done_above = std::make_shared<Pending>(std::make_shared<Pending>(p.a, true), false);
    EXPECT_FALSE(query(done_above.get()));
  }
  p.a->Close();
  p.b->Close();
}

TEST(WrapperTest, CustomAddrKeepsTheRealAddress) {
  CustomAddr a("Socks5", "udp-peer|1.2.3.4:5", {netip::Addr::V4Loopback(), 5});
  EXPECT_EQ(a.Network(), "Socks5");
  EXPECT_EQ(a.String(), "udp-peer|1.2.3.4:5");
  EXPECT_EQ(a.RawAddr().ToString(), "127.0.0.1:5");
}

// A response check that passes and says it ran.
Task<Result<void>> MarkChecked(std::shared_ptr<bool> checked) {
  *checked = true;
  co_return Result<void>{};
}

TEST(BufferOpsTest, ReadAndWriteBuffersThroughWrappers) {
  async::Runtime rt(1);
  auto r = RunOn(rt.ExecutorAt(0), []() -> Task<std::string> {
    auto [a, b] = co_await MakeTcpPair();
    // WriteBuffer sends the payload only (not the headroom).
    auto out = buf::Buffer::NewWithHeadroom(4, 16, 0);
    (void)out.WriteString("world");
    auto w = co_await a->WriteBuffer(std::move(out));
    EXPECT_TRUE(w);
    // ReadBuffer on a BufferedConn returns the pushed-back bytes first.
    auto bc = BufferedConn::New(b);
    std::vector<uint8_t> hello = {'h', 'e', 'l', 'l', 'o', ' '};
    bc->PrependData(hello);
    auto in = buf::NewSize(64);
    std::string got;
    while (got.size() < 11) {
      auto n = co_await bc->ReadBuffer(&in);
      if (!n) co_return n.error().Text();
      got.assign(reinterpret_cast<char*>(in.Bytes().data()), in.Len());
    }
    // CachedConn and EarlyConn: held bytes, then the response check, come
    // before the connection's bytes.
    auto cached = NewCachedConn(b, {'h', 'e', 'l', 'd', ' '});
    auto checked = std::make_shared<bool>(false);
    auto early = NewEarlyConn(cached, [checked] { return MarkChecked(checked); });
    std::vector<uint8_t> fresh{'n', 'e', 'w'};
    (void)co_await a->Write(fresh);
    auto in2 = buf::NewSize(64);
    while (in2.Len() < 8) {
      auto n = co_await early->ReadBuffer(&in2);
      if (!n) co_return n.error().Text();
    }
    EXPECT_TRUE(*checked);
    std::string got2(reinterpret_cast<char*>(in2.Bytes().data()), in2.Len());
    const std::string want2 = "held new";
    EXPECT_EQ(got2, want2);
    // A full buffer is refused.
    auto full = buf::Buffer::NewWithHeadroom(0, 0, 0);
    auto e = co_await bc->ReadBuffer(&full);
    EXPECT_FALSE(e);
    if (!e) {
      EXPECT_TRUE(Is(e.error(), buf::ErrShortBuffer()));
    }
    a->Close();
    b->Close();
    co_return got;
  }());
  EXPECT_EQ(r, "hello world");
}

TEST(ListenerTest, CloseFromAnotherThreadEndsPendingAccept) {
  async::Runtime rt(1);
  for (int i = 0; i < 20; ++i) {
    auto l = TcpListener::Listen(rt.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(l);
    std::unique_ptr<TcpListener> owned = std::move(*l);
    auto accept = asio::co_spawn(rt.ExecutorAt(0), owned->Accept(), asio::use_future);
    // From this (foreign) thread, while the accept may still be starting;
    // the listener is then destroyed here too.
    owned->Close();
    owned.reset();
    auto r = accept.get();
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), errs::Closed())) << r.error().Text();
  }
}

}  // namespace
}  // namespace zarvo::net

#include "engine/common/net/asio_endpoint.h"

namespace zarvo::net {
namespace {

TEST(EndpointTest, Ipv6ScopeTravelsAsZone) {
  auto ll = *netip::ParseAddr("fe80::1");
  boost::asio::ip::udp::endpoint ep(boost::asio::ip::address_v6(ll.As16(), 3), 53);
  auto ap = FromEndpoint(ep);
  EXPECT_EQ(ap.addr().Zone(), "3");
  EXPECT_EQ(ap.ToString(), "[fe80::1%3]:53");
  auto back = ToEndpoint<boost::asio::ip::udp::endpoint>(ap);
  EXPECT_EQ(back.address().to_v6().scope_id(), 3u);
  // A named zone is the interface's index; "lo" exists on every machine here.
  auto named = ToAsio(*netip::ParseAddr("fe80::1%lo"));
  EXPECT_NE(named.to_v6().scope_id(), 0u);
  // No scope, no zone; IPv4 unchanged.
  EXPECT_EQ(FromAsio(boost::asio::ip::make_address("fe80::2")).Zone(), "");
  EXPECT_EQ(FromAsio(boost::asio::ip::make_address("10.1.2.3")).ToString(), "10.1.2.3");
}

}  // namespace
}  // namespace zarvo::net
