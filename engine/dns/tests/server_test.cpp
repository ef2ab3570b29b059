// The handler chain, the service and the listener; dig is the client on
// the wire, the scripted responder the upstream.
#include "engine/dns/server.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "engine/component/resolver/table.h"
#include "engine/dns/tests/stub.h"
#include "engine/dns/tests/test_util.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::dns {
namespace {

using testutil::IP;
using namespace std::chrono_literals;
using testutil::Query;
using testutil::Stub;
using testutil::StubReply;
using zarvo::testing::Await;
using zarvo::testing::WaitUntil;

// Keeps real.test out of fake addressing, so in that mode it still gets its upstream address. The
// name is compared without the trailing dot.
struct Skip final : constant::DomainMatcher {
  bool MatchDomain(std::string_view d) const override { return d == "real.test"; }
};

// Upstream: big.test has 60 A records; fail.test SERVFAILs; every other A
// question gets 192.0.2.1 (TTL 120), AAAA 2001:db8::1, MX an empty answer.
StubReply Upstream(const Msg& q, bool) {
  const auto& qq = q.question[0];
  // Tested before the type, so this name fails for each question type; the tests use it with A and
  // MX.
  if (qq.name == "fail.test.") return {Stub::Code(q, dnsmsg::RcodeServerFailure)};
  if (qq.name == "big.test.") {
    std::vector<std::string> ips;
    for (int i = 1; i <= 60; ++i) ips.push_back("192.0.2." + std::to_string(i));
    return {Stub::Answer(q, ips)};
  }
  if (qq.qtype == dnsmsg::TypeA) return {Stub::Answer(q, {"192.0.2.1"}, 120)};
  if (qq.qtype == dnsmsg::TypeAAAA) return {Stub::Answer(q, {"2001:db8::1"}, 120)};
  return {Stub::Code(q, 0)};
}

// Runs the handler chain without sockets on the serving side: a hosts table, a resolver over the
// scripted upstream, and an enhancer that is made anew for each mode.
class Chain : public ::testing::Test {
 protected:
  void SetUp() override {
    trie::DomainTrie<resolver::HostValue> t;
    // The three hosts cover the different outcomes: addresses of both families, IPv6 only, and an
    // alias whose target must be resolved upstream.
    ASSERT_TRUE(t.Insert("h.test", *resolver::NewHostValue({"10.1.1.1", "fd00::1"})));
    ASSERT_TRUE(t.Insert("v6.test", *resolver::NewHostValue({"fd00::2"})));
    ASSERT_TRUE(t.Insert("alias.test", *resolver::NewHostValueByDomain("target.test")));
    resolver::EngineHosts().Store(std::make_shared<const resolver::Hosts>(std::move(t)));
    Config cfg;
    cfg.Main = {NameServer{"udp", up_.Addr()}};
    resolvers_ = NewResolver(cfg);
  }
  // The hosts table is not owned by the fixture, so it is emptied here to keep these names out of
  // later tests.
  void TearDown() override { resolver::EngineHosts().Store(nullptr); }

  // Builds fresh address pools on each call, so the first name asked in fake mode gets the same
  // address again. It also replaces enhancer_, so checks made through that member concern the
  // latest service only.
  ServicePtr Make(constant::DNSMode mode, bool ipv6 = true, bool hosts = true) {
    fakeip::PoolPtr pool = *fakeip::New(*netip::ParsePrefix("198.18.0.0/16"), 1000, false);
    fakeip::PoolPtr pool6 = *fakeip::New(*netip::ParsePrefix("fc00::/64"), 1000, false);
    fakeip::Skipper skip;
    skip.Host = {std::make_shared<Skip>()};
    enhancer_ = NewEnhancer(ipv6, mode, pool, pool6, skip, 0, hosts);
    return NewService(resolvers_, enhancer_);
  }

  // The kind is the label the chain reports for an answer. It tells apart results that look alike,
  // such as an empty answer from the hosts table and one from upstream.
  struct Served {
    Result<Msg> msg;
    std::string kind;
  };
  static Served Serve(ServicePtr s, Msg q) {
    return Await([](ServicePtr s, Msg q) -> Task<Served> {
      // ServeMsg writes here through a pointer, so the string must outlive the exchange and may be
      // read only after the await.
      std::string kind;
      auto ex = s->ServeMsg(Context::Background(), std::move(q), &kind);
      auto r = co_await std::move(ex);
      co_return Served{std::move(r), kind};
    }(std::move(s), std::move(q)));
  }
  // Joins the records with " | " in their order. An empty string means success without records,
  // since failures start with "error: ".
  static std::string Answers(const Result<Msg>& r) {
    if (!r) return "error: " + r.error().Text();
    std::string out;
    for (const auto& rr : r->answer) out += (out.empty() ? "" : " | ") + rr.String();
    return out;
  }

  Stub up_{Upstream};
  Resolvers resolvers_;
  EnhancerPtr enhancer_;
};

TEST_F(Chain, LinksAnswerInTheirOrderAndConditions) {
  struct Case {
    constant::DNSMode mode;
    bool ipv6;
    std::string name;
    uint16_t type;
    std::string want;
    std::string kind;
  } cases[] = {
      {constant::DNSMode::Normal, true, "h.test.", dnsmsg::TypeA, "h.test.\t10\tIN\tA\t10.1.1.1", "host"},
      {constant::DNSMode::Normal, true, "h.test.", dnsmsg::TypeAAAA, "h.test.\t10\tIN\tAAAA\tfd00::1", "host"},
      {constant::DNSMode::Normal, true, "v6.test.", dnsmsg::TypeA, "", "host"},
      {constant::DNSMode::Normal, true, "alias.test.", dnsmsg::TypeA,
       "alias.test.\t10\tIN\tCNAME\ttarget.test. | target.test.\t120\tIN\tA\t192.0.2.1", "raw"},
      {constant::DNSMode::Normal, true, "alias.test.", dnsmsg::TypeCNAME, "alias.test.\t10\tIN\tCNAME\ttarget.test.",
       "host"},
      {constant::DNSMode::Normal, false, "r.test.", dnsmsg::TypeAAAA, "", "raw"},
      {constant::DNSMode::FakeIP, true, "f.test.", dnsmsg::TypeA, "f.test.\t1\tIN\tA\t198.18.0.4", "fakeip"},
      {constant::DNSMode::FakeIP, true, "f.test.", dnsmsg::TypeAAAA, "f.test.\t1\tIN\tAAAA\tfc00::4", "fakeip"},
      {constant::DNSMode::FakeIP, false, "f.test.", dnsmsg::TypeAAAA, "", ""},
      {constant::DNSMode::FakeIP, true, "f.test.", dnsmsg::TypeHTTPS, "", ""},
      {constant::DNSMode::FakeIP, true, "f.test.", dnsmsg::TypeMX, "", "raw"},
      {constant::DNSMode::FakeIP, true, "real.test.", dnsmsg::TypeA, "real.test.\t120\tIN\tA\t192.0.2.1", "raw"},
      {constant::DNSMode::FakeIP, false, "real.test.", dnsmsg::TypeAAAA, "", "raw"},
  };
  for (const auto& c : cases) {
    // A new service restarts the pools, which is why f.test gets the address ending in 4 in both
    // the A and the AAAA case. The resolver and its cache are shared, so the TTL of 120 relies on
    // no case repeating an earlier upstream question; a cached answer could show less time.
    auto s = Make(c.mode, c.ipv6);
    auto got = Serve(s, Query(c.name, c.type));
    ASSERT_TRUE(got.msg) << c.name;
    // The TTL also reveals the source: 10 for hosts, 1 for fake addresses, 120 for upstream. For
    // v6.test the hosts table answers an A question with no records and does not pass it on, and
    // r.test gets no AAAA record although upstream has one, because IPv6 is off.
    EXPECT_EQ(Answers(got.msg), c.want) << c.name << " " << c.type;
    EXPECT_EQ(got.kind, c.kind) << c.name << " " << c.type;
    EXPECT_EQ(got.msg->rcode, dnsmsg::RcodeSuccess);
    EXPECT_TRUE(got.msg->response);
  }
}

TEST_F(Chain, MappingRemembersGlobalAddressesOnly) {
  auto s = Make(constant::DNSMode::Mapping);
  ASSERT_TRUE(Serve(s, Query("m.test.", dnsmsg::TypeA)).msg);
  // The name is stored without its trailing dot.
  EXPECT_EQ(enhancer_->FindHostByIP(IP("192.0.2.1")).value_or("-"), "m.test");
  // Hosts answers are recorded too (the mapping exists in this mode).
  ASSERT_TRUE(Serve(s, Query("h.test.", dnsmsg::TypeA)).msg);
  EXPECT_EQ(enhancer_->FindHostByIP(IP("10.1.1.1")).value_or("-"), "h.test");

  // This call replaces enhancer_, so the next two checks look at the Normal mode one, which has no
  // mapping.
  auto normal = Make(constant::DNSMode::Normal);
  EXPECT_FALSE(enhancer_->mapping);
  EXPECT_FALSE(enhancer_->MappingEnabled());

  auto fake = Make(constant::DNSMode::FakeIP);
  ASSERT_TRUE(Serve(fake, Query("f.test.", dnsmsg::TypeA)).msg);
  EXPECT_TRUE(enhancer_->IsFakeIP(IP("198.18.0.4")));
  EXPECT_TRUE(enhancer_->IsExistFakeIP(IP("198.18.0.4")));
  EXPECT_FALSE(enhancer_->IsFakeIP(IP("198.18.0.1")));  // the gateway
  // The last address of the /16 is not treated as a fake one, although it lies inside the pool's
  // prefix.
  EXPECT_FALSE(enhancer_->IsFakeIP(IP("198.18.255.255")));
  EXPECT_EQ(enhancer_->FindHostByIP(IP("198.18.0.4")).value_or("-"), "f.test");
}

TEST_F(Chain, EdnsRecordAddedOnlyWhenMissing) {
  auto s = Make(constant::DNSMode::Normal);
  Msg q = Query("r.test.", dnsmsg::TypeA);
  dnsmsg::SetEdns0(q, 4096, true);
  auto r = Serve(s, q).msg;
  ASSERT_TRUE(r);
  const auto* opt = dnsmsg::IsEdns0(*r);
  ASSERT_NE(opt, nullptr);
  // The reply announces 1232 and not the 4096 of the request, while the DNSSEC flag is carried
  // over from the request.
  EXPECT_EQ(dnsmsg::OptUDPSize(*opt), 1232);
  EXPECT_TRUE(dnsmsg::OptDo(*opt));

  // A hosts answer is a copy of the request: its own OPT record stays, alone.
  Msg hq = Query("h.test.", dnsmsg::TypeA);
  dnsmsg::SetEdns0(hq, 4096, false);
  auto h = Serve(s, hq).msg;
  ASSERT_TRUE(h);
  int opts = 0;
  for (const auto& rr : h->extra) opts += rr.type == dnsmsg::TypeOPT;
  EXPECT_EQ(opts, 1);
  // Here 4096 comes back, in contrast to 1232 above: an OPT record already in the reply is neither
  // replaced nor adjusted.
  EXPECT_EQ(dnsmsg::OptUDPSize(*dnsmsg::IsEdns0(*h)), 4096);

  // A message without a question gives an error from the service itself, not a reply with a
  // failure code.
  Msg none;
  auto e = Serve(s, none).msg;
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "at least one question is required");
}

TEST_F(Chain, FailuresBecomeServfailOnTheWire) {
  zarvo::testing::LogCapture logs;
  auto s = Make(constant::DNSMode::Normal);
  Msg q = Query("fail.test.", dnsmsg::TypeA);
  // On the wire the service's error turns into a reply that keeps the id and the question, so the
  // asking side can match it to its query.
  auto wire = Await(ServeWire(s, *dnsmsg::Pack(q), true));
  ASSERT_TRUE(wire);
  auto m = dnsmsg::Unpack(*wire);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->rcode, dnsmsg::RcodeServerFailure);
  EXPECT_EQ(m->id, q.id);
  EXPECT_EQ(m->question, q.question);
  EXPECT_TRUE(logs.Has("[DNS Server] Exchange ;fail.test."));
  // Bytes that do not decode get no answer.
  EXPECT_FALSE(Await(ServeWire(s, {1, 2, 3}, true)));
}

// ---- the listener, with dig -----------------------------------------------------------

std::string Shell(const std::string& cmd) {
  std::string out;
  // Collects standard output only and ignores the exit status. If the command cannot be started
  // the result is empty, which then fails the caller's comparison.
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Puts a real server on a loopback port in front of the chain and queries it with dig.
class Listener : public Chain {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("dig");
    Chain::SetUp();
    port_ = zarvo::testing::FreeTcpUdpPort();
    addr_ = "127.0.0.1:" + std::to_string(port_);
  }
  void TearDown() override {
    // The server is stopped before the base class clears the hosts table, since the running
    // service answers from that table.
    ReCreateServer("", nullptr, nullptr);
    Chain::TearDown();
  }
  // A port found free may be taken before the listeners bind it: then
  // another one is tried.
  bool Start(ServicePtr s) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      ReCreateServer(addr_, NewPlainListenConfig(), s);
      // A taken port shows within moments; the next one is tried then.
      if (WaitUntil([] { return ServerUDPAddr().IsValid() && ServerTCPAddr().IsValid(); }, 5s)) return true;
      // Stops whatever did start, as one protocol may have bound while the other failed. The new
      // port is also written to addr_, because tests pass addr_ to ReCreateServer again later.
      ReCreateServer("", nullptr, nullptr);
      port_ = zarvo::testing::FreeTcpUdpPort();
      addr_ = "127.0.0.1:" + std::to_string(port_);
    }
    return false;
  }
  std::string Dig(const std::string& args) {
    // One try only, so a lost or failed query is not hidden by a retry. Error output is merged in,
    // so a failing comparison shows dig's own message.
    return Shell("dig @127.0.0.1 -p " + std::to_string(port_) + " +time=5 +tries=1 " + args + " 2>&1");
  }
  uint16_t port_ = 0;
  std::string addr_;
};

TEST_F(Listener, AnswersOverUdpAndTcp) {
  ASSERT_TRUE(Start(Make(constant::DNSMode::FakeIP)));
  EXPECT_EQ(Dig("h.test A +short"), "10.1.1.1\n");
  EXPECT_EQ(Dig("real.test A +short +tcp"), "192.0.2.1\n");
  EXPECT_EQ(Dig("f.test A +short"), "198.18.0.4\n");
  // The second question for f.test gets the same fake address as the first. The TTL is left out of
  // the output, which explains the three tabs in a row.
  EXPECT_EQ(Dig("f.test A +noall +answer +nottlid"), "f.test.\t\t\tIN\tA\t198.18.0.4\n");
  auto fail = Dig("fail.test MX +noedns");
  EXPECT_NE(fail.find("status: SERVFAIL"), std::string::npos) << fail;
  EXPECT_NE(fail.find(";fail.test.\t\t\tIN\tMX"), std::string::npos) << fail;
  // Several queries over one TCP connection.
  auto two = Dig("+tcp +keepopen +short h.test A real.test A");
  // The answers must arrive in the order of the questions.
  EXPECT_EQ(two, "10.1.1.1\n192.0.2.1\n");
}

TEST_F(Listener, TruncationFollowsTheRequestsSize) {
  ASSERT_TRUE(Start(Make(constant::DNSMode::Normal)));
  // Without EDNS a UDP reply is limited to 512 bytes, and 60 A records need at least 16 bytes
  // each, 960 in all. +ignore stops dig from repeating a truncated query over TCP, which would
  // hide the flag.
  auto small = Dig("big.test A +noedns +ignore");
  EXPECT_NE(small.find("flags: qr aa tc rd;"), std::string::npos) << small;
  auto whole = Dig("big.test A +tcp +short");
  EXPECT_EQ(std::count(whole.begin(), whole.end(), '\n'), 60);
  // Even with the name written out in full, an A record for big.test takes 24 bytes, so 60 of them
  // need 1440 and fit well within 4096.
  auto sized = Dig("big.test A +bufsize=4096 +short +ignore");
  EXPECT_EQ(std::count(sized.begin(), sized.end(), '\n'), 60);
  auto dnssec = Dig("real.test A +dnssec");
  EXPECT_NE(dnssec.find("; EDNS: version: 0, flags: do; udp: 1232"), std::string::npos) << dnssec;
}

TEST_F(Listener, SameAddressSwapsTheServiceOnly) {
  ASSERT_TRUE(Start(Make(constant::DNSMode::Normal)));
  auto udp = ServerUDPAddr();
  // Normal mode passes f.test upstream. The same question after the swap gives a fake address,
  // which proves that the new service is the one answering.
  EXPECT_EQ(Dig("f.test A +short"), "192.0.2.1\n");
  ReCreateServer(addr_, NewPlainListenConfig(), Make(constant::DNSMode::FakeIP));
  // Read at once, without waiting for a start, because the listening socket has to stay as it was.
  EXPECT_EQ(ServerUDPAddr(), udp);
  EXPECT_EQ(Dig("f.test A +short"), "198.18.0.4\n");
}

TEST_F(Listener, PortZeroStopsSilentlyAndBadAddressesLog) {
  ASSERT_TRUE(Start(Make(constant::DNSMode::Normal)));
  // Created after Start, so the messages of the normal start do not count and the log can be
  // expected to be empty.
  zarvo::testing::LogCapture logs;
  ReCreateServer("127.0.0.1:0", NewPlainListenConfig(), Make(constant::DNSMode::Normal));
  // Port zero also stops the server that was already running.
  EXPECT_FALSE(ServerUDPAddr().IsValid());
  EXPECT_EQ(logs.All(), "");
  ReCreateServer("127.0.0.1", NewPlainListenConfig(), Make(constant::DNSMode::Normal));
  EXPECT_TRUE(logs.Has("Start DNS server error: address 127.0.0.1: missing port in address"));
}

TEST_F(Listener, OneFailedListenerLeavesTheOtherRunning) {
  boost::asio::io_context io;
  // Occupies only the TCP side of the port; UDP with the same number stays free. The context never
  // has to run, since binding and listening happen in the constructor.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), port_});
  zarvo::testing::LogCapture logs;
  // Start is not used here: it waits for both protocols and would move on to another port.
  ReCreateServer(addr_, NewPlainListenConfig(), Make(constant::DNSMode::Normal));
  ASSERT_TRUE(WaitUntil([] { return ServerUDPAddr().IsValid(); }));
  EXPECT_TRUE(logs.WaitFor("Start DNS server(TCP) error: "));
  // dig uses UDP by default, so this goes through the listener that did start.
  EXPECT_EQ(Dig("h.test A +short"), "10.1.1.1\n");
}

}  // namespace
}  // namespace zarvo::dns
