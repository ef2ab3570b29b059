// The core's DNS listener: its address, the check before a start, and the
// listener itself answering dig over UDP and TCP through a real engine DNS
// service whose upstream is dnsmasq; bad packets never stop it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core-adapter/logs/core_log.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/dns_listener.h"
#include "core-adapter/runtime/local_listeners.h"
#include "core-adapter/runtime/tests/held_sockets.h"
#include "engine/adapter/inbound/listen.h"
#include "engine/common/net/tcp.h"
#include "engine/dns/server.h"
#include "lib/dnsmsg/msg.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter::runtime {
namespace {

using namespace logs;
using namespace protocol;
using namespace settings;

using namespace std::chrono_literals;
using async::Task;

std::string apiCode(const Error& e) {
  const APIError* a = AsAPIError(e);
  return a ? a->code : "(none)";
}
std::string apiMessage(const Error& e) {
  const APIError* a = AsAPIError(e);
  return a ? a->message : e.Text();
}

TEST(DNSListenerAddress, DefaultFollowsLANAccessAndAnExplicitAddressStays) {
  struct Case {
    std::optional<std::string> listen;
    bool lan;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false, "127.0.0.1:1053"}, {std::nullopt, true, "0.0.0.0:1053"},
      {"", true, "0.0.0.0:1053"},             {"127.0.0.1:5353", true, "127.0.0.1:5353"},
      {"0.0.0.0:53", false, "0.0.0.0:53"},    {"127.0.0.1:0", false, "127.0.0.1:0"},
  };
  for (const auto& c : cases) {
    CoreSettings s = defaultSettings();
    if (c.listen) {
      value::Mapping m;
      m.Set("listen", value::Value(*c.listen));
      s.DNS = std::move(m);
    }
    EXPECT_EQ(dnsListenAddress(s, c.lan), c.want) << c.listen.value_or("(none)") << " lan " << c.lan;
  }
}

using Held = heldsockets::HeldSockets;

TEST(DNSListenerPreflight, RulesAndBusyAddresses) {
  Held tcpHeld, udpHeld;
  const std::string tcpBusy = "127.0.0.1:" + std::to_string(tcpHeld.HoldTCP());
  const std::string udpBusy = "127.0.0.1:" + std::to_string(udpHeld.HoldUDP());
  const PortSettings noPorts{0, 0, 0, 0, 0};
  struct Case {
    std::string address;
    PortSettings ports;
    std::string code, message;  // empty code: passes
  };
  const std::vector<Case> cases = {
      {"127.0.0.1:0", PortSettings{1053, 0, 0, 0, 0}, "", ""},
      {"", noPorts, "", ""},
      {"localhost:1053", noPorts, "INVALID_SETTINGS", "DNS listen：必须使用明确 IP 地址，不能使用域名"},
      {"127.0.0.1:70000", noPorts, "INVALID_SETTINGS", "DNS listen：端口必须在 0～65535 之间"},
      {"127.0.0.1", noPorts, "INVALID_SETTINGS", "DNS listen：必须为 IP:端口，端口 0 表示禁用"},
      {"127.0.0.1:1053", PortSettings{1053, 0, 0, 0, 0}, "INVALID_PORT", "DNS 与本地代理不能使用同一非零端口"},
      {"127.0.0.1:1053", PortSettings{0, 0, 1053, 0, 0}, "INVALID_PORT", "DNS 与本地代理不能使用同一非零端口"},
      {tcpBusy, noPorts, "PORT_IN_USE", "DNS TCP 地址 " + tcpBusy + " 已被占用，请更换端口或关闭占用它的程序。"},
      {udpBusy, noPorts, "PORT_IN_USE", "DNS UDP 地址 " + udpBusy + " 已被占用，请更换端口或关闭占用它的程序。"},
  };
  for (const auto& c : cases) {
    CoreLog log;
    auto r = preflightDNSListener(log, c.address, c.ports, nullptr);
    if (c.code.empty()) {
      EXPECT_TRUE(r) << c.address << ": " << r.error().Text();
      continue;
    }
    ASSERT_FALSE(r) << c.address;
    EXPECT_EQ(apiCode(r.error()), c.code) << c.address;
    EXPECT_EQ(apiMessage(r.error()), c.message) << c.address;
  }
}

TEST(DNSListenerStart, DisabledOpensNothingAndNoServiceFails) {
  CoreLog log;
  auto off = startDNSListener(log, "127.0.0.1:0", nullptr);
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, nullptr);
  auto none = startDNSListener(log, "127.0.0.1:1053", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(apiCode(none.error()), "DNS_LISTEN_FAILED");
  EXPECT_EQ(apiMessage(none.error()), "Harlun DNS 服务未就绪");
  EXPECT_TRUE(AsAPIError(none.error())->retryable);
}

TEST(DNSListenerBounds, BudgetPerListenerAndPerClientAndOneLogLinePerInterval) {
  DNSQueryBudget budget(3, 2);
  const auto a = *netip::ParseAddr("127.0.0.2"), b = *netip::ParseAddr("127.0.0.3");
  EXPECT_TRUE(budget.Acquire(a));
  EXPECT_TRUE(budget.Acquire(a));
  EXPECT_FALSE(budget.Acquire(a));  // the client's bound
  EXPECT_TRUE(budget.Acquire(b));
  EXPECT_FALSE(budget.Acquire(b));  // the listener's bound
  budget.Release(a);
  EXPECT_TRUE(budget.Acquire(b));
  for (auto c : {a, b, b}) budget.Release(c);
  EXPECT_EQ(budget.InFlight(), 0u);
  EXPECT_EQ(budget.Clients(), 0u);  // nothing kept for a client gone quiet

  DropLog drops(10s);
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  EXPECT_EQ(drops.Dropped(t0), 1u);
  EXPECT_EQ(drops.Dropped(t0 + 1s), 0u);
  EXPECT_EQ(drops.Dropped(t0 + 9s), 0u);
  EXPECT_EQ(drops.Dropped(t0 + 10s), 3u);  // the count since the last line
}

// The listener's read loop and the answering tasks of several I/O threads
// take and give back places at once: the bounds hold at every moment, and
// everything taken is given back.
TEST(DNSListenerBounds, BudgetHoldsUnderConcurrentAcquireAndRelease) {
  constexpr size_t kTotal = 12, kPerClient = 5;
  DNSQueryBudget budget(kTotal, kPerClient);
  const std::vector<netip::Addr> clients = {*netip::ParseAddr("127.0.0.2"), *netip::ParseAddr("127.0.0.3"),
                                            *netip::ParseAddr("::1")};
  std::atomic<size_t> held{0}, most{0};
  std::vector<std::atomic<size_t>> perClient(clients.size());
  std::atomic<bool> overClient{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        const size_t k = static_cast<size_t>(t + i) % clients.size();
        if (!budget.Acquire(clients[k])) continue;
        const size_t now = held.fetch_add(1) + 1;
        size_t seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        if (perClient[k].fetch_add(1) + 1 > kPerClient) overClient = true;
        perClient[k].fetch_sub(1);
        held.fetch_sub(1);
        budget.Release(clients[k]);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), kTotal);
  EXPECT_FALSE(overClient.load());
  EXPECT_EQ(budget.InFlight(), 0u);
  EXPECT_EQ(budget.Clients(), 0u);
}

// A service that fails every query, or throws.
struct BrokenService final : resolver::Service {
  std::atomic<bool> throws{false};
  Task<Result<std::vector<uint8_t>>> ServeMsg(async::Context, std::vector<uint8_t>) override {
    if (throws) throw std::runtime_error("service fault");
    co_return Fail(Error("upstream gone"));
  }
};

class DNSListenerE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("dnsmasq") || !zarvo::testing::FindProgram("dig")) return;
    // Answers live 300 s, so the engine service caches them.
    std::vector<std::string> opts = {"--address=/site.test/192.0.2.7", "--local-ttl=300"};
    // Forty TXT records of 60 bytes: far beyond 512 bytes in one answer.
    for (int i = 0; i < 40; ++i) opts.push_back("--txt-record=big.test," + std::string(58, 'a') + std::to_string(10 + i));
    uint16_t port = 0;
    auto peer = zarvo::testing::StartDnsmasq(opts, &port, dir_.File("dnsmasq.log"));
    if (!peer) return;
    dnsmasq_ = new zarvo::testing::Peer(std::move(*peer));
    upstream_ = port;
  }
  static void TearDownTestSuite() {
    delete dnsmasq_;
    dnsmasq_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    ZARVO_REQUIRE_PROGRAM("dig");
    ASSERT_TRUE(dnsmasq_) << "dnsmasq did not start";
    dns::Config cfg;
    cfg.Main = {dns::NameServer{"udp", "127.0.0.1:" + std::to_string(upstream_)}};
    service_ = dns::NewService(dns::NewResolver(cfg),
                               dns::NewEnhancer(false, constant::DNSMode::Normal, nullptr, nullptr, {}, 0, false));
  }
  void TearDown() override { stopDNSListener(listener_); }

  // A port found free may be taken before the listener binds it: then
  // another one is tried.
  void Start(std::shared_ptr<resolver::Service> service) {
    for (int attempt = 0; attempt < 5 && !listener_; ++attempt) {
      port_ = zarvo::testing::FreeTcpUdpPort();
      address_ = "127.0.0.1:" + std::to_string(port_);
      auto l = startDNSListener(log_, address_, service);
      if (l) listener_ = *l;
    }
    ASSERT_TRUE(listener_);
  }
  std::string Dig(const std::string& args) {
    return zarvo::testing::ShellOutput("dig @127.0.0.1 -p " + std::to_string(port_) + " +time=5 +tries=1 " + args +
                                       " 2>&1");
  }

  static inline zarvo::testing::TempDir dir_;
  static inline zarvo::testing::Peer* dnsmasq_ = nullptr;
  static inline uint16_t upstream_ = 0;
  std::shared_ptr<resolver::Service> service_;
  DNSListenerPtr listener_;
  uint16_t port_ = 0;
  std::string address_;
  CoreLog log_;
};

TEST_F(DNSListenerE2E, AnswersOverUDPAndTCPAndTruncatesUDPOnly) {
  Start(service_);
  EXPECT_EQ(listener_->Address(), address_);
  EXPECT_EQ(Dig("site.test A +short"), "192.0.2.7\n");
  EXPECT_EQ(Dig("site.test A +short +tcp"), "192.0.2.7\n");
  auto small = Dig("big.test TXT +noedns +ignore");
  EXPECT_NE(small.find(" tc "), std::string::npos) << small;
  auto whole = Dig("big.test TXT +tcp +short");
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 40) << whole;
  auto sized = Dig("big.test TXT +bufsize=4096 +short +ignore");
  EXPECT_EQ(std::count(sized.begin(), sized.end(), '\n'), 40) << sized;
}

TEST_F(DNSListenerE2E, AFailingOrThrowingServiceGivesServfailWithTheQuestion) {
  auto broken = std::make_shared<BrokenService>();
  Start(broken);
  for (bool throws : {false, true}) {
    broken->throws = throws;
    for (const char* net : {"", "+tcp"}) {
      auto out = Dig(std::string("site.test MX ") + net);
      EXPECT_NE(out.find("status: SERVFAIL"), std::string::npos) << out;
      EXPECT_NE(out.find(";site.test.\t\t\tIN\tMX"), std::string::npos) << out;
    }
  }
  // A hot reload swaps the service under the running listener.
  listener_->SwapService(service_);
  EXPECT_EQ(Dig("site.test A +short"), "192.0.2.7\n");
}

TEST_F(DNSListenerE2E, BadPacketsNeverStopIt) {
  Start(service_);
  const netip::AddrPort to = listener_->UDPAddr();
  // A valid query of the right shape, cut short; garbage; an oversized
  // datagram; an empty one.
  const std::vector<uint8_t> header = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::vector<std::vector<uint8_t>> bad = {
      {header.begin(), header.begin() + 7},
      header,
      std::vector<uint8_t>(header.begin(), header.end()),
      std::vector<uint8_t>(300, 0xff),
      std::vector<uint8_t>(60000, 0x41),
      {},
  };
  bad[2].insert(bad[2].end(), {0x03, 'a', 'b'});  // a name running off the end
  zarvo::testing::Await([](std::vector<std::vector<uint8_t>> bad, netip::AddrPort to) -> Task<void> {
    inbound::ListenConfig lc;
    auto u = lc.ListenPacketNow("udp", "127.0.0.1:0");
    if (!u) co_return;
    for (const auto& b : bad) {
      auto w = (*u)->WriteTo(b, netip::Destination(to));
      (void)co_await std::move(w);
    }
    (*u)->Close();
    for (const auto& b : bad) {
      auto c = co_await net::DialTcp(to);
      if (!c) continue;
      std::vector<uint8_t> frame = {static_cast<uint8_t>(b.size() >> 8), static_cast<uint8_t>(b.size())};
      frame.insert(frame.end(), b.begin(), b.end());
      auto w = (*c)->Write(frame);
      (void)co_await std::move(w);
      (*c)->Close();
    }
    // A frame that announces more than it sends, then hangs up.
    auto c = co_await net::DialTcp(to);
    if (c) {
      const std::vector<uint8_t> partial = {0xff, 0xff, 0x00, 0x01};
      auto w = (*c)->Write(partial);
      (void)co_await std::move(w);
      (*c)->Close();
    }
  }(bad, to));
  EXPECT_EQ(Dig("site.test A +short"), "192.0.2.7\n");
  EXPECT_EQ(Dig("site.test A +short +tcp"), "192.0.2.7\n");
}

// A query of one question, in wire form.
std::vector<uint8_t> queryWire(const std::string& name, uint16_t id, int edns = 0) {
  dnsmsg::Msg q;
  dnsmsg::SetQuestion(q, name, dnsmsg::TypeA);
  q.id = id;
  if (edns) dnsmsg::SetEdns0(q, static_cast<uint16_t>(edns), false);
  return *dnsmsg::Pack(q);
}

TEST_F(DNSListenerE2E, CacheHitsAnsweredAtOnceAreTheFullPathsBytes) {
  // dnsmasq's answer, once cached, given at once and the full way.
  for (int edns : {0, 1232}) {
    SCOPED_TRACE(edns);
    ASSERT_TRUE(zarvo::testing::Await(answerDNSQuery(service_, queryWire("site.test.", 1, edns), true)));
    const auto q = queryWire("site.test.", 0x4242, edns);
    std::array<uint8_t, 2048> out{};
    const size_t n = service_->AnswerNow(q, true, out);
    ASSERT_NE(n, 0u);
    const auto full = zarvo::testing::Await(answerDNSQuery(service_, q, true));
    ASSERT_TRUE(full);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(n)), *full);
  }
}

TEST_F(DNSListenerE2E, ManyClientsAreAllAnsweredAcrossTheSharedSockets) {
  Start(service_);
  const netip::AddrPort to = listener_->UDPAddr();
  // Sixteen client sockets (spread over the listener's sockets by their
  // ports), four queries each: the first asks upstream, the rest are
  // answered from the cache, in batches.
  // Plain blocking sockets on the test's thread; a reply that never comes
  // ends the wait after 10 s and counts as missing.
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(to.port());
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<int> clients;
  for (int k = 0; k < 16; ++k) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    const timeval limit{10, 0};
    ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit), 0);
  }
  for (size_t k = 0; k < clients.size(); ++k)
    for (uint16_t j = 0; j < 4; ++j) {
      const auto q = queryWire("site.test.", static_cast<uint16_t>(k << 8 | j));
      ASSERT_EQ(
          ::sendto(clients[k], q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&dst), sizeof dst),
          static_cast<ssize_t>(q.size()));
    }
  size_t answered = 0;
  std::vector<uint8_t> buf(2048);
  for (size_t k = 0; k < clients.size(); ++k) {
    for (int j = 0; j < 4; ++j) {
      const ssize_t n = ::recv(clients[k], buf.data(), buf.size(), 0);
      if (n <= 0) break;
      auto m = dnsmsg::Unpack(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      if (m && (m->id >> 8) == k && !m->answer.empty()) ++answered;
    }
    ::close(clients[k]);
  }
  EXPECT_EQ(answered, 64u);
}

// An acceptor that fails as a process out of descriptors does, a given
// number of times, before it hands out the real listener's connections; it
// notes when each Accept was asked for.
class StarvedListener final : public net::Listener {
 public:
  StarvedListener(std::shared_ptr<net::Listener> real, int failures) : real_(std::move(real)), failures_(failures) {}
  Task<Result<net::ConnPtr>> Accept() override {
    {
      std::lock_guard lk(mu_);
      calls_.push_back(std::chrono::steady_clock::now());
      if (failures_ > 0) {
        --failures_;
        co_return Fail(Error::FromErrno(EMFILE));
      }
    }
    auto a = real_->Accept();
    co_return co_await std::move(a);
  }
  void Close() override { real_->Close(); }
  netip::AddrPort Addr() const override { return real_->Addr(); }
  std::vector<std::chrono::steady_clock::time_point> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::shared_ptr<net::Listener> real_;
  std::mutex mu_;
  int failures_;
  std::vector<std::chrono::steady_clock::time_point> calls_;
};

TEST_F(DNSListenerE2E, AcceptBacksOffWhileDescriptorsRunOutAndServesAfterwards) {
  inbound::ListenConfig lc;
  auto tcp = lc.ListenNow("tcp", "127.0.0.1:0");
  ASSERT_TRUE(tcp);
  auto udp = lc.ListenPacketNow("udp", "127.0.0.1:0");
  ASSERT_TRUE(udp);
  constexpr int kFailures = 6;
  auto starved = std::make_shared<StarvedListener>(*tcp, kFailures);
  auto l = serveDNSListener(log_, "127.0.0.1:0", starved, *udp, service_);
  ASSERT_TRUE(l);
  listener_ = *l;
  port_ = listener_->TCPAddr().port();

  // The client waits in the backlog while the loop backs off, and is
  // answered once accepting works again.
  EXPECT_EQ(Dig("site.test A +short +tcp"), "192.0.2.7\n");
  const auto calls = starved->Calls();
  ASSERT_GE(calls.size(), static_cast<size_t>(kFailures + 1));
  // Each retry waits at least the back-off's step: 5 ms, doubling. A loop
  // that retried at once would ask again within microseconds.
  auto step = 5ms;
  for (int i = 1; i <= kFailures; ++i, step *= 2)
    EXPECT_GE(calls[i] - calls[i - 1], step) << "retry " << i;
}

TEST_F(DNSListenerE2E, RunningListenerSkipsTheBindAndStopFreesTheAddress) {
  Start(service_);
  const PortSettings noPorts{0, 0, 0, 0, 0};
  // Same address, and the same port on another address: no test bind.
  EXPECT_TRUE(preflightDNSListener(log_, address_, noPorts, listener_.get()));
  EXPECT_TRUE(preflightDNSListener(log_, "0.0.0.0:" + std::to_string(port_), noPorts, listener_.get()));
  auto busy = preflightDNSListener(log_, address_, noPorts, nullptr);
  ASSERT_FALSE(busy);
  EXPECT_EQ(apiCode(busy.error()), "PORT_IN_USE");
  // A second listener on the same address fails with the start's code.
  auto second = startDNSListener(log_, address_, service_);
  ASSERT_FALSE(second);
  EXPECT_EQ(apiCode(second.error()), "PORT_IN_USE");

  // An open TCP client does not hold the stop up.
  auto idle = zarvo::testing::Await(net::DialTcp(listener_->TCPAddr()));
  ASSERT_TRUE(idle);
  stopDNSListener(listener_);
  EXPECT_EQ(listener_, nullptr);
  EXPECT_TRUE(preflightDNSListener(log_, address_, noPorts, nullptr));
  (*idle)->Close();
}

}  // namespace
}  // namespace zarvo::coreadapter::runtime
