// Our client against our server: every security with AEAD and legacy
// headers, padding and authenticated length, TCP and UDP; the server's
// refusals (random bytes, replayed or stale auth IDs, legacy headers for a
// user without alter ids), which answer nothing and keep the connection
// open; and the legacy table's renewal task.
#include <gtest/gtest.h>

#include "engine/common/net/tcp.h"
#include "engine/transport/vmess/protocol/client.h"
#include "engine/transport/vmess/protocol/service.h"
#include "engine/transport/vmess/protocol/tests/support.h"
#include "tests/support/coro.h"

namespace zarvo::vmessproto {
namespace {

using ::zarvo::testing::Await;
using ::zarvo::testing::TestRuntime;
using namespace testutil;
using namespace std::chrono_literals;

constexpr const char* kUser0 = "b831381d-6324-4d53-ad4f-8cda48b30811";
constexpr const char* kUser4 = "27848739-7e62-4138-9fd3-098a63964b6b";

struct Fixture {
  explicit Fixture(Clock now = {}) {
    service = Service::New(&handler, {.now = now});
    EXPECT_TRUE(service->UpdateUsers({"zero", "four"}, {kUser0, kUser4}, {0, 4}));
    server.emplace(TestRuntime().ExecutorAt(0), service);
  }
  ~Fixture() {
    server.reset();
    service->Close();
  }
  TestHandler handler;
  std::shared_ptr<Service> service;
  std::optional<Server> server;
};

Task<std::string> EchoOnce(ClientPtr client, netip::AddrPort server, bool udp, bool early,
                           std::string payload) {
  auto tcp = co_await net::DialTcp(server);
  if (!tcp) co_return "dial: " + tcp.error().Text();
  netip::Destination dst = netip::Destination::Name("echo.test", 7);
  net::ConnPtr c;
  if (early) {
    c = udp ? client->DialEarlyPacketConn(*tcp, dst) : client->DialEarlyConn(*tcp, dst);
  } else {
    Result<net::ConnPtr> r = Fail(Error("unset"));
    if (udp) {
      r = co_await client->DialPacketConn(*tcp, dst);
    } else {
      r = co_await client->DialConn(*tcp, dst);
    }
    if (!r) co_return "request: " + r.error().Text();
    c = *r;
  }
  auto w = co_await c->Write(AsSpan(payload));
  if (!w) co_return "write: " + w.error().Text();
  std::string got;
  std::vector<uint8_t> buf(70000);
  while (got.size() < payload.size()) {
    auto n = co_await c->Read(buf);
    if (!n) co_return got + "<error: " + n.error().Text();
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (udp) break;
  }
  // The end chunk, then the server's end.
  if (!udp) {
    (void)co_await c->CloseWrite();
    auto n = co_await c->Read(buf);
    if (n || !Is(n.error(), errs::EOF_())) got += "<no end>";
  }
  c->Close();
  co_return got;
}

TEST(Server, EverySecurityAndOptionWithOurClient) {
  Fixture f;
  const std::string payload = std::string(30000, 'p') + "end";
  for (const char* sec : {"aes-128-gcm", "chacha20-poly1305", "none", "zero", "aes-128-cfb"})
    for (int alter : {0, 4})
      for (int opts = 0; opts < 3; ++opts)
        for (bool udp : {false, true}) {
          SCOPED_TRACE(::testing::Message()
                       << sec << " alter " << alter << " opts " << opts << " udp " << udp);
          auto client = Client::New(alter ? kUser4 : kUser0, sec, alter,
                                    {.global_padding = opts == 1, .authenticated_length = opts == 2});
          ASSERT_TRUE(client);
          EXPECT_EQ(Await(EchoOnce(*client, f.server->addr(), udp, opts == 1, payload)), payload);
        }
  auto seen = f.handler.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().destination, netip::Destination::Name("echo.test", 7));
  EXPECT_EQ(seen.front().user, "zero");
  EXPECT_EQ(seen.back().user, "four");
}

// Writes first, then expects silence: no byte back, and the connection
// still open when the read deadline passes.
Task<std::string> ExpectSilence(netip::AddrPort server, std::vector<uint8_t> first) {
  auto tcp = co_await net::DialTcp(server);
  if (!tcp) co_return "dial: " + tcp.error().Text();
  net::ConnPtr c = *tcp;
  auto w = co_await c->Write(first);
  if (!w) co_return "write: " + w.error().Text();
  (void)c->SetReadDeadline(std::chrono::steady_clock::now() + 1s);
  std::vector<uint8_t> buf(100);
  auto n = co_await c->Read(buf);
  c->Close();
  if (n) co_return "answered " + std::to_string(*n) + " bytes";
  if (!Is(n.error(), errs::DeadlineExceeded())) co_return "closed: " + n.error().Text();
  co_return "silent";
}

// The first flight a client sends for a request (its header and one chunk).
Task<std::vector<uint8_t>> FirstFlight(ClientPtr client) {
  auto l = net::TcpListener::Listen(TestRuntime().ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  if (!l) co_return std::vector<uint8_t>();
  auto tcp = co_await net::DialTcp((*l)->Addr());
  auto in = co_await (*l)->Accept();
  if (!tcp || !in) co_return std::vector<uint8_t>();
  net::ConnPtr c = client->DialEarlyConn(*tcp, netip::Destination::Name("echo.test", 7));
  (void)co_await c->Write(AsSpan("hello"));
  std::vector<uint8_t> buf(4096);
  auto n = co_await (*in)->Read(buf);
  c->Close();
  (*in)->Close();
  if (!n) co_return std::vector<uint8_t>();
  buf.resize(*n);
  co_return buf;
}

TEST(Server, RefusedClientsGetNoAnswerAndStayOpen) {
  const auto fixed = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  Fixture f([fixed] { return fixed; });
  auto at = [](std::chrono::system_clock::time_point t) -> Clock { return [t] { return t; }; };

  auto same = Client::New(kUser0, "aes-128-gcm", 0, {.now = at(fixed)});
  auto stale = Client::New(kUser0, "aes-128-gcm", 0, {.now = at(fixed + 121s)});
  auto edge = Client::New(kUser0, "aes-128-gcm", 0, {.now = at(fixed - 120s)});
  // Legacy header for the user whose alter id is 0.
  auto legacy_for_zero = Client::New(kUser0, "aes-128-gcm", 2, {.now = at(fixed)});
  ASSERT_TRUE(same && stale && edge && legacy_for_zero);

  std::vector<uint8_t> replayed = Await(FirstFlight(*same));
  ASSERT_FALSE(replayed.empty());
  std::vector<uint8_t> random(200);
  for (size_t i = 0; i < random.size(); ++i) random[i] = static_cast<uint8_t>(i * 131 + 7);

  // The first use of a flight is served; the same flight again is a replay.
  EXPECT_TRUE(Await(ExpectSilence(f.server->addr(), replayed)).starts_with("answered"));
  const struct {
    const char* name;
    std::vector<uint8_t> flight;
  } cases[] = {
      {"replayed auth ID", replayed},
      {"121 s off", Await(FirstFlight(*stale))},
      {"legacy header, alter id 0", Await(FirstFlight(*legacy_for_zero))},
      {"random bytes", random},
      {"a few bytes", {1, 2, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(Await(ExpectSilence(f.server->addr(), c.flight)), "silent") << c.name;
  // 120 s off is still inside the window.
  EXPECT_TRUE(Await(ExpectSilence(f.server->addr(), Await(FirstFlight(*edge)))).starts_with("answered"));
}

// A server that answers the request with the given bytes and ends.
Task<std::string> ClientReadsAnswer(ClientPtr client, std::vector<uint8_t> answer) {
  auto l = net::TcpListener::Listen(TestRuntime().ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  if (!l) co_return "listen";
  auto tcp = co_await net::DialTcp((*l)->Addr());
  auto in = co_await (*l)->Accept();
  if (!tcp || !in) co_return "pair";
  auto c = co_await client->DialConn(*tcp, netip::Destination::Name("echo.test", 7));
  if (!c) co_return "request: " + c.error().Text();
  (void)co_await (*in)->Write(answer);
  // Half-closed only: the request stays unread, and a full close would
  // reset the connection.
  (void)co_await (*in)->CloseWrite();
  std::vector<uint8_t> buf(100);
  auto n = co_await (*c)->Read(buf);
  std::string out = n ? "read " + std::to_string(*n) : n.error().Text();
  // The failure stays: a second read reports it again.
  auto again = co_await (*c)->Read(buf);
  if (again || again.error().Text() != out)
    out += " / then " + (again ? std::string("data") : again.error().Text());
  (*c)->Close();
  (*in)->Close();
  co_return out;
}

TEST(Client, GarbageResponseHeadersEndTheFlowWithTheDecodeError) {
  auto aead = Client::New(kUser0, "aes-128-gcm", 0);
  auto legacy = Client::New(kUser4, "aes-128-gcm", 4);
  ASSERT_TRUE(aead && legacy);
  std::vector<uint8_t> garbage(64);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37 + 11);
  EXPECT_EQ(Await(ClientReadsAnswer(*aead, garbage)), "cipher: message authentication failed");
  // The legacy response has no tag: its check byte decides.
  EXPECT_EQ(Await(ClientReadsAnswer(*legacy, garbage)), "vmess: unexpected response header");
  // Cut inside the sealed length.
  EXPECT_EQ(Await(ClientReadsAnswer(*aead, {1, 2, 3})), "unexpected EOF");
}

TEST(Server, RenewalTaskOnlyWithAlterIdsAndCloseStopsIt) {
  TestHandler h;
  auto none = Service::New(&h);
  ASSERT_TRUE(none->UpdateUsers({"a"}, {kUser0}, {0}));
  none->Start(TestRuntime().ExecutorAt(0));
  EXPECT_FALSE(none->Renewing());

  auto legacy = Service::New(&h);
  ASSERT_TRUE(legacy->UpdateUsers({"a", "b"}, {kUser0, kUser4}, {0, 1}));
  legacy->Start(TestRuntime().ExecutorAt(0));
  EXPECT_TRUE(legacy->Renewing());
  legacy->Close();
  EXPECT_FALSE(legacy->Renewing());
  legacy->Close();

  EXPECT_FALSE(none->UpdateUsers({"a"}, {kUser0, kUser4}, {0, 0}));
}

}  // namespace
}  // namespace zarvo::vmessproto
