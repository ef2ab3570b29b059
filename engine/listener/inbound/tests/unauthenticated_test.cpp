// What every protocol server does with a client that has not authenticated:
// silence, a byte, a first flight cut just below or just past the header,
// a wrong key, a replayed session and a trickle all end the same way, a
// close at the deadline counted from the accept with not a byte written;
// and the bound of such clients per listener.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>

#include "engine/adapter/adapter.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/tests/test_util.h"
#include "engine/common/value/yaml.h"
#include "engine/listener/inbound/mieru.h"
#include "engine/listener/inbound/tests/any_port.h"
#include "tests/support/coro.h"
#include "tests/support/flow_recorder.h"
#include "tests/support/peers.h"
#include "tests/support/trojan_peer.h"

namespace zarvo::linbound {
namespace unauthenticated {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kDeadline = 1500ms;
// Past the deadline a probe stops waiting: the server held it too long.
constexpr auto kGrace = 6s;

value::Mapping Yaml(const std::string& text) {
  auto v = value::ParseYAML(text);
  EXPECT_TRUE(v) << text;
  return v ? v->AsMapping() : value::Mapping{};
}

struct Server {
  std::string name;
  std::string entry;  // the listener entry; listen, port and the hold are added
  size_t header = 0;  // bytes the server reads before its first key check
  std::string client;  // the matching proxy entry ("" when replays are not refused without TLS)
  // Entries that take no port 0 (mieru) are built from their option with a
  // socket factory that binds one of the system's choosing.
  bool anyPort = false;
};

const std::vector<Server>& Servers() {
  static const std::vector<Server> servers = {
      {"shadowsocks", "type: shadowsocks\ncipher: aes-128-gcm\npassword: pw\nudp: false\n", 16 + 18,
       "type: ss\ncipher: aes-128-gcm\npassword: pw\n"},
      {"shadowsocks-2022",
       "type: shadowsocks\ncipher: 2022-blake3-aes-128-gcm\npassword: AAECAwQFBgcICQoLDA0ODw==\nudp: false\n",
       16 + 27, "type: ss\ncipher: 2022-blake3-aes-128-gcm\npassword: AAECAwQFBgcICQoLDA0ODw==\n"},
      {"vmess", "type: vmess\nusers: [{username: u, uuid: b831381d-6324-4d53-ad4f-8cda48b30811, alterId: 0}]\n",
       16, "type: vmess\nuuid: b831381d-6324-4d53-ad4f-8cda48b30811\nalterId: 0\ncipher: aes-128-gcm\n"},
      // Without TLS nothing in these protocols tells a replay apart.
      {"vless", "type: vless\nusers: [{uuid: b831381d-6324-4d53-ad4f-8cda48b30811}]\nallow-insecure: true\n",
       1 + 16, ""},
      {"trojan", "type: trojan\nusers: [{username: u, password: pw}]\nallow-insecure: true\n", 56, ""},
      {"snell", "type: snell\npsk: pw\nversion: 4\n", 16 + 23, "type: snell\npsk: pw\nversion: 4\n"},
      {"anytls", "type: anytls\nusers: {u: pw}\nallow-insecure: true\n", 32, ""},
      {"mieru", "", mieru::kNonceSize + mieru::kSealedMetadataSize,
       "type: mieru\ntransport: TCP\nusername: alice\npassword: secret\n", true},
      {"sudoku", "type: sudoku\nkey: k\n", 16, "type: sudoku\nkey: k\n"},
  };
  return servers;
}

// A probe: what it sends at once, and whether it then goes on one byte at
// a time until the server ends the connection.
struct Probe {
  std::string row;
  std::vector<uint8_t> first;
  bool trickle = false;
};

std::vector<Probe> Probes(const Server& s, const std::vector<uint8_t>& replay) {
  std::vector<Probe> rows = {
      {"silence", {}},
      {"1 byte", net::testutil::RandomBytes(1, 1)},
      {"below the header", net::testutil::RandomBytes(s.header - 1, 2)},
      {"past the header", net::testutil::RandomBytes(s.header + 1, 3)},
      {"wrong key", net::testutil::RandomBytes(1024, 4)},
      {"trickle", net::testutil::RandomBytes(1, 5), true},
  };
  if (!replay.empty()) rows.push_back({"replay", replay});
  return rows;
}

struct Outcome {
  Clock::duration elapsed{};
  size_t received = 0;
};

// Sends the probe and reads until the server ends the connection (or the
// probe gives up past the grace).
async::Task<Outcome> Send(netip::AddrPort at, Probe p) {
  const auto start = Clock::now();
  auto dialled = co_await net::DialTcp(at);
  if (!dialled) co_return Outcome{Clock::now() - start, 0};
  net::ConnPtr c = *dialled;
  (void)c->SetReadDeadline(start + kDeadline + kGrace);
  if (!p.first.empty()) (void)co_await c->Write(p.first);
  Outcome out;
  std::vector<uint8_t> buf(4096);
  for (uint32_t i = 0;; ++i) {
    if (p.trickle) (void)c->SetReadDeadline(Clock::now() + kDeadline / 8);
    auto n = co_await c->Read(buf);
    if (n) {
      out.received += *n;
      continue;
    }
    // The trickle's own pause: one more byte, unless the probe is over.
    if (p.trickle && Clock::now() < start + kDeadline + kGrace && Is(n.error(), errs::DeadlineExceeded())) {
      const uint8_t b[] = {static_cast<uint8_t>(i)};
      (void)co_await c->Write(b);
      continue;
    }
    break;
  }
  out.elapsed = Clock::now() - start;
  c->Close();
  co_return out;
}

// Runs every task on the test runtime at once and waits for them all.
template <class T>
std::vector<T> RunAll(std::vector<async::Task<T>> tasks) {
  auto results = std::make_shared<std::vector<T>>(tasks.size());
  auto left = std::make_shared<std::atomic<size_t>>(tasks.size());
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  for (size_t i = 0; i < tasks.size(); ++i) {
    auto one = [](async::Task<T> t, std::shared_ptr<std::vector<T>> results, size_t i,
                  std::shared_ptr<std::atomic<size_t>> left,
                  std::shared_ptr<std::promise<void>> done) -> async::Task<void> {
      T v = co_await std::move(t);
      (*results)[i] = std::move(v);
      if (left->fetch_sub(1) == 1) done->set_value();
    };
    async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(i % 2), one(std::move(tasks[i]), results, i, left, done));
  }
  EXPECT_EQ(finished.wait_for(kDeadline + kGrace + 30s), std::future_status::ready);
  return *results;
}

// One flow through a client: dialled, "hello" sent, and the first answer
// read (an error when the server closed without one).
async::Task<Result<std::vector<uint8_t>>> Exchange(constant::ProxyPtr p) {
  auto m = std::make_shared<constant::Metadata>();
  m->NetWork = constant::NetWork::TCP;
  m->Host = "served.example";
  m->DstPort = 80;
  auto dial = p->DialContext(async::Context::Background(), m);
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  const uint8_t hello[] = {'h', 'e', 'l', 'l', 'o'};
  if (auto w = co_await (*c)->Write(hello); !w) co_return Fail(w.error());
  std::vector<uint8_t> buf(64);
  auto n = co_await (*c)->Read(buf);
  (*c)->Close();
  if (!n) co_return Fail(n.error());
  buf.resize(*n);
  co_return buf;
}

// A relay in front of a server that keeps what the client sent until the
// server first answered: a whole first flight of a session that opened.
struct Recorder {
  std::shared_ptr<net::TcpListener> listener;
  std::shared_ptr<std::promise<std::vector<uint8_t>>> flight = std::make_shared<std::promise<std::vector<uint8_t>>>();
};

async::Task<void> Pump(net::ConnPtr from, net::ConnPtr to, std::shared_ptr<std::vector<uint8_t>> keep,
                       std::shared_ptr<std::promise<std::vector<uint8_t>>> answered) {
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await from->Read(buf);
    if (!n) break;
    const net::ConstBytes got(buf.data(), *n);
    if (keep) keep->insert(keep->end(), got.begin(), got.end());
    if (answered) {
      answered->set_value(*keep);
      answered = nullptr;
    }
    if (!co_await to->Write(got)) break;
  }
  from->Close();
  to->Close();
}

async::Task<void> Record(std::shared_ptr<net::TcpListener> l, netip::AddrPort server,
                         std::shared_ptr<std::promise<std::vector<uint8_t>>> flight) {
  auto c = co_await l->Accept();
  if (!c) co_return;
  auto s = co_await net::DialTcp(server);
  if (!s) co_return;
  auto sent = std::make_shared<std::vector<uint8_t>>();
  async::Spawn((*c)->GetExecutor(), Pump(*c, *s, sent, nullptr));
  co_await Pump(*s, *c, sent, flight);
}

// One session through the server's own client, through a recorder; the
// client's bytes until the server's first answer.
std::vector<uint8_t> RecordFlight(const Server& s, netip::AddrPort server) {
  auto opened = net::TcpListener::Listen(zarvo::testing::TestRuntime().ExecutorAt(0),
                                         {netip::Addr::V4Loopback(), 0});
  EXPECT_TRUE(opened);
  if (!opened) return {};
  std::shared_ptr<net::TcpListener> listener = std::move(*opened);
  auto flight = std::make_shared<std::promise<std::vector<uint8_t>>>();
  auto recorded = flight->get_future();
  async::Spawn(zarvo::testing::TestRuntime().ExecutorAt(0), Record(listener, server, flight));
  const auto port = std::to_string(listener->Addr().port());
  auto proxy = adapter::ParseProxy(Yaml("name: c\nserver: 127.0.0.1\nport: " + port + "\n" + s.client));
  EXPECT_TRUE(proxy) << s.name << ": " << (proxy ? "" : proxy.error().Text());
  if (!proxy) return {};
  auto answer = zarvo::testing::Await(Exchange(*proxy));
  EXPECT_TRUE(answer) << s.name << ": " << (answer ? "" : answer.error().Text());
  if (answer) {
    EXPECT_EQ(std::string(answer->begin(), answer->end()), "ok") << s.name;
  }
  if (recorded.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << s.name << ": no flight recorded";
    return {};
  }
  listener->Close();
  return recorded.get();
}

struct Started {
  constant::InboundListenerPtr inbound;
  netip::AddrPort at;
};

Result<constant::InboundListenerPtr> Build(const Server& s, const std::string& extra) {
  if (!s.anyPort) return ParseListener(Yaml("name: probe\nlisten: 127.0.0.1\nport: 0\n" + s.entry + extra));
  auto opt = std::make_shared<MieruOption>();
  opt->base.NameStr = "probe";
  opt->base.Listen = "127.0.0.1";
  opt->base.Port = "7";
  opt->base.ListenConfigForAPI = std::make_shared<inboundtest::AnyPortListenConfig>(net::AuthHoldOptions{.deadline = kDeadline});
  opt->Transport = "TCP";
  opt->Users = {{"alice", "secret"}};
  auto m = Mieru::New(opt);
  if (!m) return Fail(m.error());
  return constant::InboundListenerPtr(*m);
}

Started Start(const Server& s, const std::string& extra, constant::TunnelPtr tunnel) {
  auto l = Build(s, extra);
  EXPECT_TRUE(l) << s.name << ": " << (l ? "" : l.error().Text());
  if (!l) return {};
  auto r = (*l)->Listen(tunnel);
  EXPECT_TRUE(r) << s.name << ": " << (r ? "" : r.error().Text());
  if (!r) return {};
  Started out{*l, {}};
  if (auto m = std::dynamic_pointer_cast<Mieru>(*l)) {
    out.at = m->Server().Addrs().at(0);
  } else {
    auto ap = netip::ParseAddrPort((*l)->Address());
    EXPECT_TRUE(ap) << s.name << ": " << (*l)->Address();
    if (ap) out.at = *ap;
  }
  return out;
}

TEST(Unauthenticated, EveryProbeEndsAtTheDeadlineWithoutAByte) {
  const std::string hold = "auth-timeout: " + std::to_string(kDeadline.count()) + "ms\n";
  auto flows = std::make_shared<zarvo::testing::FlowRecorder>();
  std::vector<Started> started;
  std::vector<std::string> labels;
  std::vector<async::Task<Outcome>> tasks;
  for (const auto& s : Servers()) {
    started.push_back(Start(s, hold, flows));
    if (!started.back().inbound) continue;
    const auto replay = s.client.empty() ? std::vector<uint8_t>{} : RecordFlight(s, started.back().at);
    for (auto& p : Probes(s, replay)) {
      labels.push_back(s.name + ", " + p.row);
      tasks.push_back(Send(started.back().at, std::move(p)));
    }
  }
  const size_t served = flows->TCP().size();
  auto outcomes = RunAll(std::move(tasks));
  for (size_t i = 0; i < outcomes.size(); ++i) {
    SCOPED_TRACE(labels[i]);
    EXPECT_EQ(outcomes[i].received, 0u);
    EXPECT_GE(outcomes[i].elapsed, kDeadline);
    EXPECT_LT(outcomes[i].elapsed, kDeadline + kGrace);
  }
  // No probe, the replays included, became a flow.
  EXPECT_EQ(flows->TCP().size(), served);
  for (auto& s : started) {
    if (s.inbound) {
      EXPECT_TRUE(s.inbound->Close());
    }
  }
}

// A Snell session recorded once and sent again three times: the target saw
// the one request, and not one replay got a byte back.
TEST(Unauthenticated, SnellRefusesReplays) {
  const Server& snell = *std::find_if(Servers().begin(), Servers().end(), [](const Server& s) { return s.name == "snell"; });
  auto flows = std::make_shared<zarvo::testing::FlowRecorder>();
  auto started = Start(snell, "auth-timeout: " + std::to_string(kDeadline.count()) + "ms\n", flows);
  ASSERT_TRUE(started.inbound);
  const auto flight = RecordFlight(snell, started.at);
  ASSERT_FALSE(flight.empty());
  ASSERT_EQ(flows->TCP().size(), 1u);
  std::vector<async::Task<Outcome>> replays;
  for (int i = 0; i < 3; ++i) replays.push_back(Send(started.at, Probe{"replay", flight}));
  for (const auto& o : RunAll(std::move(replays))) {
    EXPECT_EQ(o.received, 0u);
    EXPECT_GE(o.elapsed, kDeadline);
  }
  EXPECT_EQ(flows->TCP().size(), 1u);
  EXPECT_TRUE(started.inbound->Close());
}

// Behind TLS a wrong key or password still closes at once, as the servers
// have always done; a client that stays silent is closed at the deadline.
TEST(Unauthenticated, BehindTLSSilenceWaitsForTheDeadlineAndAWrongKeyClosesAtOnce) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  zarvo::testing::TempDir dir;
  ASSERT_TRUE(zarvo::testing::MakeTestCertificate(dir.path(), "localhost"));
  // The PEM texts as YAML block scalars.
  auto block = [&](const std::string& key, const std::string& file) {
    std::ifstream f(dir.File(file));
    std::string out = key + ": |\n", line;
    while (std::getline(f, line)) out += "  " + line + "\n";
    return out;
  };
  const std::string tls = block("certificate", "localhost.crt") + block("private-key", "localhost.key") +
                          "auth-timeout: " + std::to_string(kDeadline.count()) + "ms\n";
  const std::string verify = "sni: localhost\nskip-cert-verify: true\n";
  const std::vector<Server> servers = {
      {"trojan", "type: trojan\nusers: [{username: u, password: pw}]\n", 0,
       "type: trojan\npassword: wrong\n" + verify},
      {"vless", "type: vless\nusers: [{uuid: b831381d-6324-4d53-ad4f-8cda48b30811}]\n", 0,
       "type: vless\nuuid: 0bd6a2a9-5d4b-4bd0-8f8c-3ad50e06f0b1\ntls: true\nservername: localhost\n"
       "skip-cert-verify: true\n"},
      {"anytls", "type: anytls\nusers: {u: pw}\n", 0, "type: anytls\npassword: wrong\n" + verify},
  };
  auto flows = std::make_shared<zarvo::testing::FlowRecorder>();
  for (const auto& s : servers) {
    SCOPED_TRACE(s.name);
    auto started = Start(s, tls, flows);
    ASSERT_TRUE(started.inbound);
    std::vector<async::Task<Outcome>> silent;
    silent.push_back(Send(started.at, Probe{"silence", {}}));
    auto proxy = adapter::ParseProxy(
        Yaml("name: c\nserver: 127.0.0.1\nport: " + std::to_string(started.at.port()) + "\n" + s.client));
    ASSERT_TRUE(proxy) << proxy.error().Text();
    const auto start = Clock::now();
    auto refused = zarvo::testing::Await(Exchange(*proxy));
    EXPECT_TRUE(!refused || refused->empty());
    EXPECT_LT(Clock::now() - start, kDeadline);
    const auto outcome = RunAll(std::move(silent)).at(0);
    EXPECT_EQ(outcome.received, 0u);
    EXPECT_GE(outcome.elapsed, kDeadline);
    EXPECT_LT(outcome.elapsed, kDeadline + kGrace);
    EXPECT_TRUE(started.inbound->Close());
  }
  EXPECT_TRUE(flows->TCP().empty());
}

// The two keys of every listener entry that set the hold.
TEST(Unauthenticated, EntryKeysSetTheHold) {
  const struct {
    std::string timeout;
    int limit;
    std::string error;  // empty: accepted
    std::chrono::nanoseconds wantDeadline;
    size_t wantLimit;
  } cases[] = {
      {"", 0, "", 60s, 1024},
      {"250ms", 3, "", 250ms, 3},
      {"2m", 0, "", 120s, 1024},
      {"5", 0, "time: missing unit in duration \"5\"", {}, 0},
      {"0s", 0, "auth-timeout must be positive: 0s", {}, 0},
      {"", -1, "max-unauthenticated must not be negative: -1", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout + " " + std::to_string(c.limit));
    BaseOption b;
    b.AuthTimeout = c.timeout;
    b.MaxUnauthenticated = c.limit;
    auto o = b.AuthHold();
    if (!c.error.empty()) {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(o) << o.error().Text();
    EXPECT_EQ(o->deadline, c.wantDeadline);
    EXPECT_EQ(o->limit, c.wantLimit);
    EXPECT_EQ(b.ListenConfig()->AuthHold().limit, c.wantLimit);
  }
  // The entry's keys reach the option, and a bad value refuses the entry.
  auto bad = ParseListener(Yaml("name: t\ntype: snell\npsk: pw\nauth-timeout: 0s\n"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "auth-timeout must be positive: 0s");
  auto limit = ParseListener(Yaml("name: t\ntype: snell\npsk: pw\nmax-unauthenticated: -2\n"));
  ASSERT_FALSE(limit);
  EXPECT_EQ(limit.error().Text(), "max-unauthenticated must not be negative: -2");
}

}  // namespace unauthenticated
}  // namespace zarvo::linbound
