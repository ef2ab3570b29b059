// NewV2rayObfs against the engine's own WebSocket server half on loopback:
// what rides on the upgraded stream with the mux layer on and off, in both
// upgrade modes, and the TLS server name a "Host" header sets.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/transport/v2ray-plugin/v2rayplugin.h"
#include "engine/transport/vmess/tests/ws_support.h"
#include "tests/support/coro.h"

namespace zarvo::v2rayplugin {
namespace {

using net::ConnPtr;
using net::Task;
using zarvo::testing::Await;
using Vec = std::vector<uint8_t>;

Task<void> ReadInto(ConnPtr up, size_t n, std::shared_ptr<std::string> got) {
  *got = co_await vmess::testutil::ReadN(up, n);
}

Task<Result<ConnPtr>> WriteHello(ConnPtr raw, Option opt) {
  auto bg = async::Context::Background();
  auto c = co_await NewV2rayObfs(bg, raw, opt);
  if (!c) co_return Fail(c.error());
  const std::string hello = "hello";
  if (auto w = co_await (*c)->Write(vmess::testutil::Bytes(hello)); !w) co_return Fail(w.error());
  co_return *c;
}

// The first n bytes the server half receives after the client wrote
// "hello" through the transport made by opt.
Task<std::string> ServerSees(Option opt, size_t n) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto p = co_await vmess::testutil::MakeTcpPair();
  auto seen = std::make_shared<vmess::testutil::Seen>();
  auto got = std::make_shared<std::string>();
  auto then = [got, n](ConnPtr up) { return ReadInto(up, n, got); };
  auto serve = vmess::testutil::ServeOne(p.b, seen, then);
  auto client = WriteHello(p.a, opt);
  auto c = co_await (std::move(serve) && std::move(client));
  if (!c) co_return "error: " + c.error().Text();
  (*c)->Close();
  co_return *got;
}

TEST(NewV2rayObfs, MuxOnAndOffInBothUpgradeModes) {
  const std::string opening("\x00\x0C\x00\x00\x01\x00\x01\x00\x00\x01\x7F\x00\x00\x01", 14);
  const std::string frame = std::string("\x00\x04\x00\x00\x02\x01\x00\x05", 8) + "hello";
  for (bool upgrade : {false, true})
    for (bool mux : {true, false}) {
      SCOPED_TRACE(std::string(upgrade ? "http upgrade" : "websocket") + (mux ? " mux" : ""));
      Option o;
      o.Host = "h.example";
      o.Path = "/ws";
      o.Mux = mux;
      o.V2rayHttpUpgrade = upgrade;
      const std::string want = mux ? opening + frame : "hello";
      EXPECT_EQ(Await(ServerSees(o, want.size())), want);
    }
}

// The ClientHello a TLS transport sends names the "Host" header's value
// when there is one, else Host.
Task<std::string> FirstBytes(ConnPtr c) {
  Vec buf(4096);
  auto n = co_await c->Read(buf);
  c->Close();
  if (!n) co_return "";
  co_return std::string(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
}

Task<std::string> HelloBytes(Option opt) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto p = co_await vmess::testutil::MakeTcpPair();
  auto bg = async::Context::Background();
  auto read = FirstBytes(p.b);
  auto client = NewV2rayObfs(bg, p.a, opt);
  auto [hello, dial] = co_await (std::move(read) && std::move(client));
  (void)dial;
  co_return hello;
}

TEST(NewV2rayObfs, TLSServerNameFromTheHostHeader) {
  Option o;
  o.Host = "plain.example";
  o.TLS = true;
  o.SkipCertVerify = true;
  auto hello = Await(HelloBytes(o));
  EXPECT_NE(hello.find("plain.example"), std::string::npos);
  EXPECT_NE(hello.find("http/1.1"), std::string::npos);
  o.Headers = {{"host", "header.example"}};
  hello = Await(HelloBytes(o));
  EXPECT_NE(hello.find("header.example"), std::string::npos);
  EXPECT_EQ(hello.find("plain.example"), std::string::npos);
}

TEST(NewV2rayObfs, CertificateSettingsFailBeforeAnyByte) {
  Option o;
  o.Host = "h.example";
  o.TLS = true;
  o.Fingerprint = "not-hex";
  auto r = Await([](Option o) -> Task<Result<ConnPtr>> {
    auto p = co_await vmess::testutil::MakeTcpPair();
    auto bg = async::Context::Background();
    co_return co_await NewV2rayObfs(bg, p.a, o);
  }(o));
  EXPECT_FALSE(r.has_value());
}

}  // namespace
}  // namespace zarvo::v2rayplugin
