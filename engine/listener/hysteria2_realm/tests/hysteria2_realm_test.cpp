// The realm rendezvous server with curl as its HTTP client: the error
// table (realm name before credentials, bearer rules, body limit, address
// and hex checks, unknown paths and methods), a register / heartbeat /
// event stream / connect / connects round trip, the per-IP limit behind a
// trusted forwarding header, the in-flight and event-buffer limits, and a
// session's end on a manual clock; and our own realm client on both ends
// (a server's registration and a client's connect) against it, with coturn
// as their STUN server.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/common/value/json.h"
#include "engine/listener/hysteria2_realm/hysteria2_realm.h"
#include "engine/transport/hysteria2/realm.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace zarvo::hysteria2_realm {
namespace {

using zarvo::testing::ShellOutput;

const std::string kNonce(32, 'a'), kObfs(64, 'B');

struct Realm {
  std::shared_ptr<std::atomic<int64_t>> offset = std::make_shared<std::atomic<int64_t>>(0);  // seconds
  sing::MultiAddrListenerPtr l;
  std::string base;

  explicit Realm(std::string token = "tok", int perIP = 4, std::string header = "",
                 std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
    Hysteria2RealmServer cfg;
    cfg.Enable = true;
    cfg.Listen = "127.0.0.1:0";
    cfg.Token = std::move(token);
    cfg.MaxRealms = 65536;
    cfg.MaxRealmsPerIP = perIP;
    cfg.TrustedProxyHeader = std::move(header);
    Clocks c;
    const auto start = std::chrono::steady_clock::now();
    auto off = offset;
    c.Now = [start, off] { return start + std::chrono::seconds(off->load()); };
    c.ConnectWait = wait;
    c.ReapEvery = std::chrono::milliseconds(20);
    auto r = New(cfg, nullptr, nullptr, {}, c);
    EXPECT_TRUE(r) << r.error().Text();
    if (!r) return;
    l = *r;
    base = "http://" + l->AddrList().at(0).ToString();
  }
  ~Realm() {
    if (l) (void)l->Close();
  }
  // curl's answer: the body, a blank line, the status.
  std::string Call(const std::string& method, const std::string& path, const std::string& body = "",
                   const std::string& token = "", const std::string& extra = "") const {
    std::string cmd = "curl -s -m 20 -X " + method + " -w '\\n%{http_code}' ";
    if (!token.empty()) cmd += "-H " + Q("Authorization: " + token) + " ";
    if (!body.empty()) cmd += "--data-binary " + Q(body) + " ";
    return ShellOutput(cmd + extra + " " + Q(base + path));
  }
  static std::string Q(const std::string& s) { return "'" + s + "'"; }
  std::string Register(const std::string& realm, const std::string& extra = "") const {
    auto out = Call("POST", "/v1/" + realm, R"({"addresses":["1.2.3.4:5"]})", "Bearer tok", extra);
    auto v = value::ParseJSON(out.substr(0, out.rfind('\n')));
    if (!v || !v->IsMapping() || !v->Find("session_id")) return "";
    return v->Find("session_id")->AsString();
  }
};

std::string Err(const std::string& code, const std::string& message, int status) {
  return "{\"error\":\"" + code + "\",\"message\":\"" + message + "\"}\n\n" + std::to_string(status);
}

TEST(RealmServer, ErrorTable) {
  Realm r;
  ASSERT_TRUE(r.l);
  const std::string token = "Bearer " + r.Register("taken");
  ASSERT_GT(token.size(), 7u);
  const std::string other = "Bearer " + r.Register("other");
  const std::string addr1 = R"({"addresses":["1.2.3.4:5"]})";
  std::string nine = R"({"addresses":[)";
  for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + "\"1.2.3.4:" + std::to_string(i) + "\"";
  nine += "]}";
  const std::string big = R"({"addresses":["1.2.3.4:5"],"pad":")" + std::string(5000, 'x') + "\"}";
  struct {
    std::string method, path, body, token, want;
  } cases[] = {
      {"POST", "/v1/" + std::string(65, 'a'), addr1, "Bearer tok", Err("bad_request", "invalid realm name", 400)},
      {"DELETE", "/v1/_x", "", "", Err("bad_request", "invalid realm name", 400)},
      {"GET", "/v1/-x/events", "", "", Err("bad_request", "invalid realm name", 400)},
      {"POST", "/v1/r1", addr1, "bearer tok", Err("invalid_token", "invalid realm token", 401)},
      {"POST", "/v1/r1", addr1, "Bearer tok2", Err("invalid_token", "invalid realm token", 401)},
      {"POST", "/v1/r1", big, "Bearer tok", Err("bad_request", "invalid json", 400)},
      {"POST", "/v1/r1", "{", "Bearer tok", Err("bad_request", "invalid json", 400)},
      {"POST", "/v1/r1", nine, "Bearer tok", Err("bad_request", "too many addresses (max 8)", 400)},
      {"POST", "/v1/r1", R"({"addresses":[]})", "Bearer tok", Err("bad_request", "at least one address required", 400)},
      {"POST", "/v1/r1", R"({"addresses":["example.com:80"]})", "Bearer tok",
       Err("bad_request", "invalid address: example.com:80", 400)},
      {"POST", "/v1/taken", addr1, "Bearer tok", Err("realm_taken", "realm already registered", 409)},
      {"POST", "/v1/taken/connect", R"({"addresses":["[::1]:0"],"nonce":"abc","obfs":")" + kObfs + "\"}",
       "Bearer tok", Err("bad_request", "nonce must be 32 hex characters", 400)},
      {"POST", "/v1/taken/connect",
       R"({"addresses":["[::1]:0"],"nonce":")" + kNonce + R"(","obfs":")" + std::string(63, 'a') + "g\"}",
       "Bearer tok", Err("bad_request", "obfs must be valid hex", 400)},
      {"POST", "/v1/nobody/connect",
       R"({"addresses":["1.1.1.1:1"],"nonce":")" + kNonce + R"(","obfs":")" + kObfs + "\"}", "Bearer tok",
       Err("realm_not_found", "realm not registered", 404)},
      {"POST", "/v1/taken/connects/xyz", addr1, "", Err("bad_request", "nonce must be 32 hex characters", 400)},
      {"POST", "/v1/taken/connects/" + kNonce, addr1, token,
       Err("attempt_not_found", "no pending attempt for nonce", 404)},
      {"DELETE", "/v1/taken", "", other, Err("invalid_token", "invalid session token", 401)},
      {"POST", "/v1/taken/heartbeat", "", "Bearer tok", Err("invalid_token", "invalid session token", 401)},
      {"POST", "/v1/taken/heartbeat", R"({"addresses":[]})", token,
       Err("bad_request", "at least one address required", 400)},
      {"PUT", "/v1/abc", "", "", Err("bad_request", "method not allowed", 405)},
      {"GET", "/v1/abc/connect", "", "", Err("bad_request", "method not allowed", 405)},
      {"GET", "/v2/abc", "", "", Err("not_found", "unknown path", 404)},
      {"GET", "/v1/abc/nothing", "", "", Err("not_found", "unknown path", 404)},
      // A heartbeat with no body, or a null list, keeps the addresses.
      {"POST", "/v1/taken/heartbeat", "", token, "{\"ttl\":60}\n\n200"},
      {"POST", "/v1/taken/heartbeat", R"({"addresses":null})", token, "{\"ttl\":60}\n\n200"},
      {"DELETE", "/v1/taken", "", token, "\n204"},
      {"DELETE", "/v1/taken", "", token, Err("invalid_token", "invalid session token", 401)},
  };
  for (const auto& c : cases) EXPECT_EQ(r.Call(c.method, c.path, c.body, c.token), c.want) << c.method << " " << c.path;

  // Without a token nothing registers or connects, whatever is sent.
  Realm closed("");
  ASSERT_TRUE(closed.l);
  for (const char* t : {"", "Bearer ", "Bearer tok"})
    EXPECT_EQ(closed.Call("POST", "/v1/r", addr1, t), Err("invalid_token", "invalid realm token", 401)) << t;
}

TEST(RealmServer, RegisterEventsConnectRoundTrip) {
  Realm r("tok", 4, "", std::chrono::milliseconds(400));
  ASSERT_TRUE(r.l);
  const std::string token = r.Register("home");
  ASSERT_EQ(token.size(), 32u);
  zarvo::testing::TempDir dir;
  // The event stream in the background, until the session ends.
  const std::string events = dir.File("events");
  ShellOutput("(curl -s -N -m 20 -H 'Authorization: Bearer " + token + "' " + r.base +
              "/v1/home/events > " + events + " 2>&1 &)");
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
    return r.Call("POST", "/v1/home/heartbeat", "", "Bearer " + token) == "{\"ttl\":60}\n\n200" &&
           ShellOutput("cat " + events).find("heartbeat_ack") != std::string::npos;
  }));
  // A connect with no answer comes back with the registered addresses.
  const std::string connect =
      R"({"addresses":["9.9.9.9:9"],"nonce":")" + kNonce + R"(","obfs":")" + kObfs + "\"}";
  EXPECT_EQ(r.Call("POST", "/v1/home/connect", connect, "Bearer tok"),
            R"({"addresses":["1.2.3.4:5"],"nonce":")" + kNonce + R"(","obfs":")" + kObfs + "\"}\n\n200");
  // One answered through connects/{nonce}: those addresses, at once.
  const std::string nonce2(32, 'c');
  const std::string out = dir.File("connect");
  ShellOutput(std::string("(curl -s -m 20 -w '\\n%{http_code}' -X POST -H 'Authorization: Bearer tok' --data-binary '") +
              R"({"addresses":["9.9.9.9:9"],"nonce":")" + nonce2 + R"(","obfs":")" + kObfs + "\"}' " + r.base +
              "/v1/home/connect > " + out + " &)");
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
    return r.Call("POST", "/v1/home/connects/" + nonce2, R"({"addresses":["5.6.7.8:9"]})", "Bearer " + token) ==
           "\n204";
  }));
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return ShellOutput("cat " + out).find("200") != std::string::npos; }));
  EXPECT_EQ(ShellOutput("cat " + out),
            R"({"addresses":["5.6.7.8:9"],"nonce":")" + nonce2 + R"(","obfs":")" + kObfs + "\"}\n\n200");
  // The stream saw both punches in the SSE form.
  const std::string punch = "event: punch\ndata: {\"addresses\":[\"9.9.9.9:9\"],\"nonce\":\"" + kNonce +
                            "\",\"obfs\":\"" + kObfs + "\"}\n\n";
  EXPECT_NE(ShellOutput("cat " + events).find(punch), std::string::npos) << ShellOutput("cat " + events);
  EXPECT_NE(ShellOutput("cat " + events).find("event: heartbeat_ack\ndata: {\"ttl\":60}\n\n"), std::string::npos);

  // A deregistration while a connect waits answers it 404.
  const std::string nonce3(32, 'd');
  ShellOutput(std::string("(curl -s -m 20 -w '\\n%{http_code}' -X POST -H 'Authorization: Bearer tok' --data-binary '") +
              R"({"addresses":["9.9.9.9:9"],"nonce":")" + nonce3 + R"(","obfs":")" + kObfs + "\"}' " + r.base +
              "/v1/home/connect > " + out + " &)");
  ASSERT_TRUE(zarvo::testing::WaitUntil(
      [&] { return ShellOutput("cat " + events).find(nonce3) != std::string::npos; }));
  EXPECT_EQ(r.Call("DELETE", "/v1/home", "", "Bearer " + token), "\n204");
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return ShellOutput("cat " + out).find("404") != std::string::npos; }));
  EXPECT_EQ(ShellOutput("cat " + out), Err("realm_not_found", "realm not registered", 404));
}

TEST(RealmServer, LimitsAndExpiry) {
  Realm r("tok", 4, "X-Forwarded-For", std::chrono::seconds(30));
  ASSERT_TRUE(r.l);
  // The forwarded address counts: a list's first, IPv4-mapped as IPv4.
  std::vector<std::string> tokens;
  for (int i = 0; i < 4; ++i) {
    const char* hdr = i % 2 ? "-H 'X-Forwarded-For: 198.51.100.9, 10.0.0.1'" : "-H 'X-Forwarded-For: ::ffff:198.51.100.9'";
    tokens.push_back(r.Register("ip" + std::to_string(i), hdr));
    ASSERT_EQ(tokens.back().size(), 32u) << i;
  }
  EXPECT_EQ(r.Call("POST", "/v1/ip4", R"({"addresses":["1.2.3.4:5"]})", "Bearer tok",
                   "-H 'X-Forwarded-For: 198.51.100.9'"),
            Err("ip_limit_reached", "per-ip realm limit reached", 429));
  EXPECT_EQ(r.Register("elsewhere", "-H 'X-Forwarded-For: 203.0.113.1'").size(), 32u);
  EXPECT_EQ(r.Call("DELETE", "/v1/ip0", "", "Bearer " + tokens[0]), "\n204");
  EXPECT_EQ(r.Register("ip4", "-H 'X-Forwarded-For: 198.51.100.9'").size(), 32u);

  // Sixteen events wait unread: the next connect finds the buffer full.
  const std::string home = r.Register("home");
  for (int i = 0; i < 16; ++i) r.Call("POST", "/v1/home/heartbeat", "", "Bearer " + home);
  EXPECT_EQ(r.Call("POST", "/v1/home/connect",
                   R"({"addresses":["9.9.9.9:9"],"nonce":")" + kNonce + R"(","obfs":")" + kObfs + "\"}", "Bearer tok"),
            Err("rate_limited", "server event buffer full", 503));

  // Sixteen connects in flight: a seventeenth, or a repeated nonce, is refused.
  const std::string busy = r.Register("busy");
  zarvo::testing::TempDir dir;
  // The server's event stream shows when all sixteen wait.
  const std::string events = dir.File("events");
  ShellOutput("(curl -s -N -m 40 -H 'Authorization: Bearer " + busy + "' " + r.base + "/v1/busy/events > " +
              events + " 2>&1 &)");
  for (int i = 0; i < 16; ++i) {
    char n[40];
    std::snprintf(n, sizeof n, "%032x", i);
    ShellOutput(std::string("(curl -s -m 40 -o /dev/null -X POST -H 'Authorization: Bearer tok' --data-binary '") +
                R"({"addresses":["9.9.9.9:9"],"nonce":")" + std::string(n) + R"(","obfs":")" + kObfs + "\"}' " +
                r.base + "/v1/busy/connect > /dev/null 2>&1 &)");
  }
  const std::string nonce17(32, 'e');
  const std::string body17 = R"({"addresses":["9.9.9.9:9"],"nonce":")" + nonce17 + R"(","obfs":")" + kObfs + "\"}";
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
    const std::string seen = ShellOutput("cat " + events);
    size_t n = 0;
    for (size_t at = seen.find("event: punch"); at != std::string::npos; at = seen.find("event: punch", at + 1)) ++n;
    return n == 16;
  }));
  EXPECT_EQ(r.Call("POST", "/v1/busy/connect", body17, "Bearer tok"),
            Err("rate_limited", "too many in-flight connect attempts", 503));
  char first[40];
  std::snprintf(first, sizeof first, "%032x", 0);
  EXPECT_EQ(r.Call("POST", "/v1/busy/connect",
                   R"({"addresses":["9.9.9.9:9"],"nonce":")" + std::string(first) + R"(","obfs":")" + kObfs + "\"}",
                   "Bearer tok"),
            Err("rate_limited", "too many in-flight connect attempts", 503));
  EXPECT_EQ(r.Call("DELETE", "/v1/busy", "", "Bearer " + busy), "\n204");  // ends the sixteen

  // Past its lifetime a session is refused at once, and its realm stays
  // taken until the reaper ends it; then it registers afresh.
  r.offset->store(61);
  EXPECT_EQ(r.Call("POST", "/v1/home/heartbeat", "", "Bearer " + home),
            Err("invalid_token", "invalid session token", 401));
  std::string again;
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
    again = r.Register("home");
    return !again.empty();
  }));
  EXPECT_NE(again, home);
}

TEST(RealmServer, RefusesABadPatternAndFreesItsAddressesOnFailure) {
  Hysteria2RealmServer cfg;
  cfg.Listen = "127.0.0.1:0";
  cfg.RealmNamePattern = "(";
  auto r = New(cfg, nullptr, nullptr, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text().rfind("invalid realm name pattern \"(\": error parsing regexp: ", 0), 0u)
      << r.error().Text();
  // The second address is taken: the first is closed again.
  const uint16_t a = zarvo::testing::FreeTcpPort();
  Hysteria2RealmServer holder;
  holder.Listen = "127.0.0.1:" + std::to_string(zarvo::testing::FreeTcpPort());
  auto h = New(holder, nullptr, nullptr, {});
  ASSERT_TRUE(h);
  cfg.RealmNamePattern.clear();
  cfg.Listen = "127.0.0.1:" + std::to_string(a) + "," + holder.Listen;
  EXPECT_FALSE(New(cfg, nullptr, nullptr, {}));
  cfg.Listen = "127.0.0.1:" + std::to_string(a);
  auto again = New(cfg, nullptr, nullptr, {});
  EXPECT_TRUE(again) << "the first address stayed open";
  if (again) (void)(*again)->Close();
  (void)(*h)->Close();
}

// Stands in for the QUIC endpoint that reads a server's socket: what the
// realm layer lets through is counted.
async::Task<void> Drain(hysteria2::RealmConnPtr rc, std::shared_ptr<std::atomic<int>> passed) {
  std::vector<uint8_t> buf(2048);
  for (;;) {
    auto r = co_await rc->ReadFrom(buf);
    if (!r) co_return;
    ++*passed;
  }
}

async::Task<Result<net::ConnPtr>> DialPlain(async::Context, std::string address) {
  auto ap = netip::ParseAddrPort(address);
  if (!ap) co_return Fail(ap.error());
  auto c = co_await net::DialTcp(*ap);
  if (!c) co_return Fail(c.error());
  co_return net::ConnPtr(*c);
}

hysteria2::RealmConfig Ours(const Realm& r, uint16_t stun, uint64_t seed) {
  hysteria2::RealmConfig c;
  c.ServerURL = r.base + "/";
  c.Token = "tok";
  c.RealmID = "home";
  c.STUNServers = {"127.0.0.1:" + std::to_string(stun)};
  auto http = hysteria2::RealmHTTPClient(c.ServerURL, DialPlain, nullptr);
  EXPECT_TRUE(http);
  if (http) c.HTTP = *http;
  auto rng = std::make_shared<std::mt19937_64>(seed);
  c.Random = [rng] { return (*rng)(); };
  c.Timers.Heartbeat = std::chrono::milliseconds(100);
  c.Timers.Retry = std::chrono::milliseconds(100);
  c.Timers.PunchEvery = std::chrono::milliseconds(50);
  c.Timers.PunchWait = std::chrono::seconds(10);  // ends at the server's first punch
  c.Timers.PunchRounds = 3;
  return c;
}

TEST(RealmServer, OurServerAndClientMeetThroughIt) {
  ZARVO_REQUIRE_PROGRAM("turnserver");
  zarvo::testing::TempDir dir;
  uint16_t stun = 0;
  auto peer = zarvo::testing::StartStunServer(dir.path(), &stun);
  ASSERT_TRUE(peer) << "turnserver did not start";
  // A connect the server does not answer would wait past the client's own
  // limit: the connect coming back shows the answer through connects/{nonce}.
  Realm r("tok", 4, "", std::chrono::seconds(60));
  ASSERT_TRUE(r.l);
  auto& rt = zarvo::testing::TestRuntime();
  auto sock = net::UdpConn::Listen(rt.ExecutorAt(1), {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(sock);
  const netip::AddrPort serverAddr = (*sock)->LocalAddr();
  auto serverConn = std::make_shared<hysteria2::RealmConn>(*sock);
  auto passed = std::make_shared<std::atomic<int>>(0);
  async::Spawn(rt.ExecutorAt(1), Drain(serverConn, passed));
  auto agent = std::make_shared<hysteria2::RealmAgent>(Ours(r, stun, 1),
                                                       std::vector<hysteria2::RealmConnPtr>{serverConn});
  agent->Start(rt.ExecutorAt(1));
  // Registered with what STUN saw, heartbeats well inside the lifetime.
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return agent->Heartbeats() >= 2; }));
  EXPECT_EQ(agent->Registrations(), 1);
  const std::string session = agent->Session();
  ASSERT_EQ(session.size(), 32u);

  auto csock = net::UdpConn::Listen(rt.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(csock);
  auto path =
      zarvo::testing::Await(hysteria2::RealmConnect(async::Context::Background(), Ours(r, stun, 2), *csock));
  ASSERT_TRUE(path) << path.error().Text();
  EXPECT_EQ(path->Server, serverAddr);
  EXPECT_EQ(path->ServerAddresses, std::vector<std::string>{serverAddr.ToString()});
  EXPECT_TRUE(path->Punched);
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return agent->Punches() == 1; }));
  // STUN answers and the client's punches never reach the endpoint.
  EXPECT_EQ(passed->load(), 0);
  path->Conn->Close();

  // Without a registration a client learns it plainly.
  auto other = Ours(r, stun, 3);
  other.RealmID = "nobody";
  auto lone = net::UdpConn::Listen(rt.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(lone);
  auto refused = zarvo::testing::Await(hysteria2::RealmConnect(async::Context::Background(), other, *lone));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "hysteria2: realm: connect: 404 realm not registered");

  // A session ended behind the agent's back: it registers afresh.
  EXPECT_EQ(r.Call("DELETE", "/v1/home", "", "Bearer " + session), "\n204");
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return agent->Registrations() == 2; }));
  EXPECT_NE(agent->Session(), session);
  // Closed, the agent deregisters: the realm is free again.
  agent->Close();
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return r.Register("home").size() == 32; }));
  serverConn->Close();
}

}  // namespace
}  // namespace zarvo::hysteria2_realm
