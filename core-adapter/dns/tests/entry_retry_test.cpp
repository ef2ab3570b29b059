#include "core-adapter/dns/entry_retry.h"

#include <gtest/gtest.h>

#include <atomic>

#include <fmt/ranges.h>

#include "core-adapter/dns/dial_trace_hooks.h"
#include "core-adapter/dns/dns_observation.h"
#include "core-adapter/dns/tests/dns_test_support.h"
#include "engine/adapter/tests/socks_type.h"
#include "engine/common/async/timer_queue.h"
#include "engine/common/value/yaml.h"
#include "engine/config/config.h"
#include "tests/support/coro.h"
#include "tests/support/loopback_peer.h"
#include "tests/support/peers.h"

namespace zarvo::coreadapter::coredns {
namespace {

using testutil::NS;

std::vector<netip::Addr> IPs(std::initializer_list<const char*> list) {
  std::vector<netip::Addr> out;
  for (const char* a : list) out.push_back(*netip::ParseAddr(a));
  return out;
}

TEST(NodeDialRound, CandidatesFilterAndRemember) {
  auto round = std::make_shared<nodeDialRound>();
  round->host = "node.example";
  round->excluded = std::make_shared<std::set<netip::Addr>>(std::set<netip::Addr>{IPs({"192.0.2.1"})[0]});
  round->allowed = std::set<netip::Addr>{IPs({"192.0.2.2"})[0], IPs({"192.0.2.3"})[0]};
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  round->cancel = cancel;
  auto scope = std::make_shared<dnsResolverScope>();

  // Excluded and not-allowed addresses drop out; a mapped IPv4 address is
  // taken as IPv4; each address is remembered once, in order.
  auto got = round->candidates(ctx, "Node.Example.", scope,
                               IPs({"192.0.2.1", "::ffff:192.0.2.3", "192.0.2.9", "192.0.2.2", "192.0.2.3"}));
  EXPECT_EQ(got, IPs({"192.0.2.3", "192.0.2.2", "192.0.2.3"}));
  {
    std::lock_guard lk(round->mu);
    EXPECT_EQ(round->eligible, IPs({"192.0.2.3", "192.0.2.2"}));
    EXPECT_EQ(round->scope, scope);
    EXPECT_TRUE(round->timer.has_value());
  }

  // Another host, or a round that has ended, gets the answer unchanged.
  const auto all = IPs({"192.0.2.1", "192.0.2.9"});
  EXPECT_EQ(round->candidates(ctx, "other.example", nullptr, all), all);
  {
    std::lock_guard lk(round->mu);
    round->closed = true;
    async::TimerQueue::Default().Cancel(*round->timer);
  }
  EXPECT_EQ(round->candidates(ctx, "node.example", nullptr, all), all);
  std::lock_guard lk(round->mu);
  EXPECT_EQ(round->eligible.size(), 2u);
}

// ---- dial rounds over real sockets ----------------------------------------------------

// Peers on 127.0.0.2 to 127.0.0.5 sharing one port: .2 takes TCP and fails
// the protocol ("N"), .3 passes it ("Y"), .4 and .5 refuse connections.
struct Peers {
  std::vector<zarvo::testing::LoopbackPeer> all;
  uint16_t port = 0;

  Peers() {
    for (int attempt = 0; attempt < 50 && all.empty(); ++attempt) {
      auto first = zarvo::testing::LoopbackPeer::Bind("127.0.0.2", 0, 'N');
      if (!first) continue;
      std::vector<zarvo::testing::LoopbackPeer> got{*first};
      const uint16_t p = first->port();
      for (auto [ip, answer] : std::vector<std::pair<const char*, std::optional<char>>>{
               {"127.0.0.3", 'Y'}, {"127.0.0.4", std::nullopt}, {"127.0.0.5", std::nullopt}}) {
        auto more = zarvo::testing::LoopbackPeer::Bind(ip, p, answer);
        if (!more) break;
        got.push_back(*more);
      }
      if (got.size() < 4) {
        for (auto& g : got) g.Stop();
        continue;
      }
      all = std::move(got);
      port = p;
    }
    for (auto& p : all) p.Start();
  }
  ~Peers() {
    for (auto& p : all) p.Stop();
  }
};

// The node-entry path of a dial: the proxy-server wrapper of a scope whose
// entry resolver answers node.example from a script.
struct EntryPath {
  std::shared_ptr<DNSRecordLog> log = std::make_shared<DNSRecordLog>();
  std::shared_ptr<dnsResolverScope> scope = std::make_shared<dnsResolverScope>();
  std::shared_ptr<observedResolver> proxy;
  std::shared_ptr<std::atomic<int>> asked = std::make_shared<std::atomic<int>>(0);
  async::CancelFunc end;

  // answers[i] is the A answer of the i-th upstream exchange (the last one
  // repeats); AAAA questions get no address.
  explicit EntryPath(std::vector<std::vector<std::string>> answers, uint16_t port) {
    auto asked = this->asked;
    testutil::ScriptedUpstream::Script script = [answers,
                                                 asked](const dnsmsg::Msg& q) -> Result<dnsmsg::Msg> {
      dnsmsg::Msg r;
      dnsmsg::SetRcode(r, q, dnsmsg::RcodeSuccess);
      if (q.question.front().qtype != dnsmsg::TypeA) return r;
      const size_t i = std::min<size_t>(asked->fetch_add(1), answers.size() - 1);
      for (const auto& a : answers[i]) r.answer.push_back(testutil::ARecord(q.question.front().name, a, 60));
      return r;
    };
    auto set = newEntryServers(
        {NS("udp", "127.0.0.1:1")}, {}, entryServerMode::kEntry, {},
        [script](auto&, auto&) { return std::make_shared<testutil::ScriptedUpstream>(script); });
    auto [life, cancel] = async::WithCancel(async::Context::Background());
    end = cancel;
    scope->entry = std::make_shared<entryDNSResolver>(life, set, entryServerList{}, nullptr, nullptr);
    scope->cancel = cancel;
    scope->nodes = std::make_shared<entryDomainIndex>(
        entryDomainIndex::ProxyMap{{"n", testutil::MakeNode("n", "node.example:" + std::to_string(port))}},
        entryDomainIndex::ProviderMap{});
    log->setDNSResolverScope(scope);
    proxy = makeObservedResolver(std::make_shared<testutil::NoResolver>(), {log, [] { return true; }}, scope,
                                 "proxy");
  }
  ~EntryPath() { end(); }
};

// One dial through the wire: TCP to the node, then the peer's byte decides.
async::Task<Result<constant::ConnPtr>> protocolDial(std::shared_ptr<nodeRetryWire> wire,
                                                    std::shared_ptr<outbound::Base> adapter,
                                                    async::Context ctx, std::string address,
                                                    std::shared_ptr<std::atomic<int>> rounds) {
  ++*rounds;
  auto dial = wire->DialContext(std::move(ctx), "tcp", std::move(address));
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  uint8_t b = 0;
  auto read = (*c)->Read(net::Bytes(&b, 1));
  auto r = co_await std::move(read);
  if (!r || b != 'Y') {
    (*c)->Close();
    co_return Fail(Error("protocol rejected"));
  }
  co_return outbound::NewConn(*c, *adapter);
}

// A dial trace that writes down what the DNS side tells it.
struct HookLog final : dialTraceHooks {
  const dnsResolverScope* scope = nullptr;
  std::mutex mu;
  std::vector<std::string> lines;
  bool tracesScope(const dnsResolverScope* s) const override { return s == scope; }
  bool lookup(std::string_view host, std::string_view type, std::string_view source) override {
    std::lock_guard lk(mu);
    lines.push_back(fmt::format("lookup {} {} {}", host, type, source));
    return true;
  }
  void endLookup(std::chrono::system_clock::time_point, std::string_view type, const std::vector<netip::Addr>& answers,
                 const Error* err) override {
    std::lock_guard lk(mu);
    std::string joined;
    for (const auto& a : answers) joined += " " + a.ToString();
    lines.push_back(fmt::format("end {}{}{}", type, joined, err ? " error" : ""));
  }
  void protocolRejected(const netip::Addr& ip, const Error& err) override {
    std::lock_guard lk(mu);
    lines.push_back(fmt::format("rejected {} {}", ip.ToString(), err.Text()));
  }
};

struct RetryCase {
  const char* name;
  std::vector<std::vector<std::string>> answers;
  bool ok;
  int rounds;
  int exchanges;  // upstream A exchanges: 2 when the dial refreshed
};

TEST(EstablishNodeStream, RoundsExcludeFailedPeersAndRefreshOnce) {
  Peers peers;
  ASSERT_FALSE(peers.all.empty()) << "no shared port on 127.0.0.2-5";
  const std::vector<RetryCase> cases = {
      // TCP to .2 works and the protocol fails: the next round has only .3.
      {"protocol rejected, then the other address", {{"127.0.0.2", "127.0.0.3"}}, true, 2, 1},
      // Both refuse TCP: all excluded, resolved again, the new address wins.
      {"no TCP, refresh finds a new address",
       {{"127.0.0.4", "127.0.0.5"}, {"127.0.0.5", "127.0.0.3"}},
       true,
       2,
       2},
      // The fresh answer holds only excluded addresses: the lookup fails,
      // and the dial returns the errors of both rounds.
      {"no TCP, refresh finds nothing new", {{"127.0.0.4"}, {"127.0.0.4"}}, false, 2, 2},
  };
  auto adapter = std::make_shared<outbound::Base>(outbound::BaseOption{.Name = "n"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EntryPath path(c.answers, peers.port);
    auto wire = std::make_shared<nodeRetryWire>(dialer::NewDialer({dialer::WithResolver(path.proxy)}),
                                                "node.example");
    auto rounds = std::make_shared<std::atomic<int>>(0);
    const std::string address = "node.example:" + std::to_string(peers.port);
    nodeDialFunc<constant::ConnPtr> dial = [wire, adapter, address, rounds](async::Context ctx) {
      return protocolDial(wire, adapter, std::move(ctx), address, rounds);
    };
    auto hooks = std::make_shared<HookLog>();
    hooks->scope = path.scope.get();
    auto traced = async::WithValue(async::Context::Background(), diagnosisDialTraceKey, dialTraceHooksPtr(hooks));
    auto got = zarvo::testing::Await(establishNodeStream(traced, "node.example", dial));
    EXPECT_EQ(got.has_value(), c.ok);
    EXPECT_EQ(rounds->load(), c.rounds);
    // The entry lookups of every round reach the trace through the node
    // resolver; a peer that took TCP and refused the protocol is told.
    const auto& first = c.answers.front();
    ASSERT_GE(hooks->lines.size(), 2u);
    EXPECT_EQ(hooks->lines[0].rfind("lookup node.example A", 0) == 0 ||
                  hooks->lines[0].rfind("lookup node.example AAAA", 0) == 0,
              true)
        << hooks->lines[0];
    EXPECT_NE(hooks->lines[0].find("Harlun 节点解析器"), std::string::npos);
    const bool rejected = std::any_of(hooks->lines.begin(), hooks->lines.end(), [](const std::string& l) {
      return l == "rejected 127.0.0.2 protocol rejected";
    });
    EXPECT_EQ(rejected, first.front() == "127.0.0.2") << fmt::format("{}", fmt::join(hooks->lines, "\n"));
    EXPECT_EQ(path.asked->load(), c.exchanges);
    if (got) {
      EXPECT_EQ((*got)->RemoteAddr().addr().ToString(), "127.0.0.3");
      (*got)->Close();
    } else {
      // One line per round.
      const std::string text = got.error().Text();
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), c.rounds - 1) << text;
      EXPECT_NE(text.find("couldn't find ip"), std::string::npos) << text;
    }
  }
}

// The system resolver's node lookups inside a traced round reach the trace
// with their own source label; other hosts do not.
TEST(ObservedSystemResolver, TracedRoundLookups) {
  auto hooks = std::make_shared<HookLog>();
  auto round = std::make_shared<nodeDialRound>();
  round->host = "node.example";
  auto ctx = async::WithValue(async::Context::Background(), nodeRetryKey, round);
  ctx = async::WithValue(ctx, diagnosisDialTraceKey, dialTraceHooksPtr(hooks));
  auto system = std::make_shared<observedSystemResolver>(std::make_shared<testutil::NoResolver>());
  EXPECT_FALSE(zarvo::testing::Await(system->LookupIPv4(ctx, "node.example")));
  EXPECT_FALSE(zarvo::testing::Await(system->LookupIPv4(ctx, "other.example")));
  EXPECT_EQ(hooks->lines, (std::vector<std::string>{"lookup node.example A Harlun 系统 DNS", "end A error"}));
}

// A failure before any TCP attempt (here: the node's name resolves to
// nothing) ends the dial after its only round, with that round's error.
TEST(EstablishNodeStream, NoAttemptNoRetry) {
  EntryPath path({{}}, 1);
  auto wire =
      std::make_shared<nodeRetryWire>(dialer::NewDialer({dialer::WithResolver(path.proxy)}), "node.example");
  auto rounds = std::make_shared<std::atomic<int>>(0);
  auto adapter = std::make_shared<outbound::Base>(outbound::BaseOption{.Name = "n"});
  nodeDialFunc<constant::ConnPtr> dial = [wire, adapter, rounds](async::Context ctx) {
    return protocolDial(wire, adapter, std::move(ctx), "node.example:1", rounds);
  };
  auto got = zarvo::testing::Await(establishNodeStream(async::Context::Background(), "node.example", dial));
  ASSERT_FALSE(got);
  EXPECT_EQ(rounds->load(), 1);
  EXPECT_EQ(got.error().Text().find('\n'), std::string::npos);
}

// ---- a SOCKS5 node through danted ----------------------------------------------------

// Puts a resolver into the engine's proxy-server slot for one scope of the
// test; the node's dialer resolves its server through that slot.
struct ProxyServerSlot {
  resolver::ResolverPtr saved = resolver::ProxyServerAddrResolver().Load();
  explicit ProxyServerSlot(resolver::ResolverPtr r) {
    resolver::ProxyServerAddrResolver().Store(std::move(r));
  }
  ~ProxyServerSlot() { resolver::ProxyServerAddrResolver().Store(saved); }
};

// A dial through the node and the first byte the stream brings.
async::Task<Result<uint8_t>> dialAndRead(constant::ProxyPtr node, constant::MetadataPtr md) {
  auto dial = node->DialContext(async::Context::Background(), md);
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  uint8_t b = 0;
  auto read = (*c)->Read(net::Bytes(&b, 1));
  auto r = co_await std::move(read);
  (*c)->Close();
  if (!r) co_return Fail(r.error());
  co_return b;
}

// The test SOCKS5 type's node on node.example, wrapped for retries as the
// profile preparation does, against danted on 127.0.0.1; on danted's port
// 127.0.0.2 refuses connections and 127.0.0.4 takes TCP and closes after
// one byte, so the SOCKS greeting fails there. The same node unwrapped
// fails wherever the first address fails.
TEST(RetryNodeAdapter, SocksNodeThroughDantedRetriesEntryAddresses) {
  ZARVO_REQUIRE_PROGRAM("danted");
  adapter::testing::RegisterTestSocks();
  zarvo::testing::TempDir dir;
  std::optional<zarvo::testing::Peer> dante;
  std::vector<zarvo::testing::LoopbackPeer> others;
  uint16_t port = 0;
  for (int attempt = 0; attempt < 5 && !dante; ++attempt) {
    auto d = zarvo::testing::StartDante(dir.path(), &port);
    ASSERT_TRUE(d) << "danted did not start";
    auto refused = zarvo::testing::LoopbackPeer::Bind("127.0.0.2", port, std::nullopt);
    auto rejecting = zarvo::testing::LoopbackPeer::Bind("127.0.0.4", port, 'N');
    if (refused && rejecting) {
      dante.emplace(std::move(*d));
      others = {*refused, *rejecting};
      break;
    }
    if (refused) refused->Stop();
    if (rejecting) rejecting->Stop();
  }
  ASSERT_TRUE(dante) << "no port free on 127.0.0.1, .2 and .4 at once";
  for (auto& o : others) o.Start();
  auto target = zarvo::testing::LoopbackPeer::Bind("127.0.0.1", 0, 'Y');
  ASSERT_TRUE(target);
  target->Start();

  struct Case {
    const char* name;
    std::vector<std::vector<std::string>> answers;
    int exchanges;  // upstream A exchanges: 2 when the dial refreshed
    bool plainOk;
  } cases[] = {
      {"TCP up, SOCKS rejected, then danted", {{"127.0.0.4", "127.0.0.1"}}, 1, false},
      {"refused, then danted", {{"127.0.0.2", "127.0.0.1"}}, 1, true},
      {"the only address refused, the refresh finds danted", {{"127.0.0.2"}, {"127.0.0.1"}}, 2, false},
      {"the only address rejects SOCKS, the refresh finds danted", {{"127.0.0.4"}, {"127.0.0.1"}}, 2, false},
  };
  auto md = std::make_shared<constant::Metadata>();
  md->DstIP = *netip::ParseAddr("127.0.0.1");
  md->DstPort = target->port();
  for (const auto& c : cases) {
    for (bool wrapped : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (wrapped ? ", wrapped" : ", unwrapped"));
      EntryPath path(c.answers, port);
      ProxyServerSlot slot(path.proxy);
      value::Mapping m{{"name", "n"}, {"type", "test-socks5"}, {"server", "node.example"}, {"port", port}};
      auto proxy = adapter::ParseProxy(m);
      ASSERT_TRUE(proxy) << proxy.error().Text();
      constant::ProxyPtr p = *proxy;
      if (wrapped) {
        ASSERT_TRUE(installNodeEntryRetry(p, m, nullptr));
      }
      // The stream runs through danted to the target, which sends one byte.
      auto got = zarvo::testing::Await(dialAndRead(p, md));
      ASSERT_EQ(got.has_value(), wrapped || c.plainOk) << (got ? "" : got.error().Text());
      if (!got) continue;
      EXPECT_EQ(*got, 'Y');
      if (wrapped) {
        EXPECT_EQ(path.asked->load(), c.exchanges);
      }
    }
  }
  for (auto& o : others) o.Stop();
  target->Stop();
}

// ---- installing ---------------------------------------------------------------------

value::Mapping Node(const std::string& yaml) { return value::ParseYAML(yaml)->AsMapping(); }

TEST(InstallNodeEntryRetry, WrapsOnlyDomainNodesOfListedTypes) {
  adapter::testing::RegisterTestSocks();
  struct Case {
    const char* yaml;
    bool wrapped;
  } cases[] = {
      {"{name: a, type: test-socks5, server: node.example, port: 1080}", true},
      {"{name: b, type: test-socks5, server: 192.0.2.1, port: 1080}", false},
      {"{name: c, type: test-socks5, server: node.example, port: 1080, dialer-proxy: other}", false},
      {"{name: d, type: direct}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml);
    auto mapping = Node(c.yaml);
    auto proxy = adapter::ParseProxy(mapping);
    ASSERT_TRUE(proxy) << proxy.error().Text();
    constant::ProxyPtr p = *proxy;
    const auto before = (*proxy)->Adapter();
    ASSERT_TRUE(installNodeEntryRetry(p, mapping, nullptr));
    auto retry = std::dynamic_pointer_cast<retryNodeAdapter>((*proxy)->Adapter());
    EXPECT_EQ(retry != nullptr, c.wrapped);
    if (!c.wrapped) {
      EXPECT_EQ((*proxy)->Adapter(), before);
      continue;
    }
    EXPECT_EQ(retry->host(), "node.example");
    EXPECT_EQ(retry->Name(), "a");
    // Installing again (a renaming) wraps a freshly built adapter, never a
    // retrying one inside another.
    ASSERT_TRUE(installNodeEntryRetry(p, mapping, nullptr));
    auto again = std::dynamic_pointer_cast<retryNodeAdapter>((*proxy)->Adapter());
    ASSERT_NE(again, nullptr);
    EXPECT_NE(again, retry);
    EXPECT_EQ(std::dynamic_pointer_cast<retryNodeAdapter>(again->inner()), nullptr);
  }
}

TEST(InstallEntryRetries, ErrorsOfTheTextAndOfRebuilding) {
  adapter::testing::RegisterTestSocks();
  config::Config cfg;
  auto good = Node("{name: a, type: test-socks5, server: node.example, port: 1080}");
  auto proxy = adapter::ParseProxy(good);
  ASSERT_TRUE(proxy);
  cfg.Proxies["a"] = *proxy;

  EXPECT_FALSE(installEntryRetries(cfg, "proxies: [1, 2]", nullptr));
  EXPECT_FALSE(installEntryRetries(cfg, "proxies: {a: 1}", nullptr));
  EXPECT_FALSE(installEntryRetries(cfg, "proxies: [", nullptr));
  // A mapping the node can no longer be built from: the error, the node as it was.
  const auto before = (*proxy)->Adapter();
  auto bad = installEntryRetries(
      cfg, "proxies: [{name: a, type: test-socks5, server: node.example, port: x}]", nullptr);
  EXPECT_FALSE(bad);
  EXPECT_EQ((*proxy)->Adapter(), before);
  // Names missing from the configuration are skipped.
  EXPECT_TRUE(installEntryRetries(cfg, "proxies: [{name: zz, type: test-socks5, server: h.example, port: 1}]",
                                  nullptr));
  EXPECT_TRUE(installEntryRetries(
      cfg, "proxies: [{name: a, type: test-socks5, server: node.example, port: 1080}]", nullptr));
  EXPECT_NE(std::dynamic_pointer_cast<retryNodeAdapter>((*proxy)->Adapter()), nullptr);
}

}  // namespace
}  // namespace zarvo::coreadapter::coredns
