// The overlay-node outbounds over scripted nodes of our own
// (tests/support/overlay_node.h): overlay addresses are loopback aliases.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/adapter/outbound/easytier.h"
#include "engine/adapter/outbound/tailscale.h"
#include "engine/common/net/udp.h"
#include "engine/common/value/yaml.h"
#include "engine/constant/path/path.h"
#include "engine/dns/overlay.h"
#include "engine/component/resolver/resolver.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx.h"
#include "tests/support/overlay_node.h"
#include "tests/support/peers.h"

namespace zarvo::outbound {
namespace {

using testing::Await;
using namespace std::chrono_literals;

// For literals known to parse: the result is dereferenced without a check.
netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

// Takes options from the same kind of text a profile holds: parse the YAML, then decode its
// mapping into O with keys written with dashes. An error from either step comes back in the
// Result, so a test can tell a bad entry from a refused construction.
template <class O>
Result<O> Decode(const std::string& yaml) {
  auto v = value::ParseYAML(yaml);
  if (!v) return Fail(v.error());
  O o;
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  structure::Decoder d(opt);
  if (auto r = d.Decode(v->AsMapping(), &o); !r) return Fail(r.error());
  return o;
}

// The engine's home folder for the test's length.
class Home {
 public:
  // The old folder is read in the initialiser list, before the body switches to the new one.
  // Declare a Home first in a test: locals declared later, such as the outbound, are then
  // destroyed while their state folder is still in place.
  Home() : old_(path::Path().HomeDir()) { path::Path().SetHomeDir(dir_.path()); }
  ~Home() { path::Path().SetHomeDir(old_); }
  const std::string& path() const { return dir_.path(); }

 private:
  testing::TempDir dir_;
  std::string old_;
};

// Records each wait of the supervising task and returns at once.
class RecordingSleeper final : public EasyTierSleeper {
 public:
  // True means "waited, go on" and false means "stopped". Since no time passes, a whole series of
  // back-offs runs at once, while a requested stop still ends the supervising task.
  bool Sleep(std::chrono::seconds d, std::stop_token stop) override {
    std::lock_guard l(mu);
    waits.push_back(static_cast<int>(d.count()));
    return !stop.stop_requested();
  }
  std::vector<int> Waits() const {
    // The supervising task appends while the test reads, so both sides take the lock and the
    // reader gets a copy.
    std::lock_guard l(mu);
    return waits;
  }
  mutable std::mutex mu;
  std::vector<int> waits;
};

// Waits on stop only: the supervising task stays in its first back-off.
class BlockingSleeper final : public EasyTierSleeper {
 public:
  // The predicate is constantly false, so wake-ups are ignored and only a stop request ends the
  // wait. Nothing is ever notified, which is why a local mutex and condition variable are enough.
  bool Sleep(std::chrono::seconds, std::stop_token stop) override {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock l(mu);
    cv.wait(l, stop, [] { return false; });
    return false;
  }
};

// Left without its closing brace, so that each test can add keys and then "}". The zone has
// capitals and a trailing dot on purpose, to show that it is normalised to lab.example, and the
// secret is a text that can be searched for in the log.
const std::string kEntry =
    "{name: et, network-name: lab, network-secret: 'sEcr3t-Value', hostname: me, peers: ['tcp://192.0.2.1:11010'], "
    "tld-dns-zone: Lab.Example.";

// An empty ip leaves DstIP unset, which makes the destination a name only.
constant::MetadataPtr Meta(std::string host, std::string ip, uint16_t port) {
  auto m = std::make_shared<constant::Metadata>();
  m->Host = std::move(host);
  if (!ip.empty()) m->DstIP = IP(ip);
  m->DstPort = port;
  return m;
}

// GET / through the outbound: "ok" when the page holds marker, else what
// came back or the dial's error.
std::string Fetch(ProxyAdapter& out, constant::MetadataPtr m, const std::string& marker) {
  auto c = Await(out.DialContext(async::Context::Background(), m));
  if (!c) return "error: " + c.error().Text();
  // With HTTP/1.0 and no keep-alive the server closes the connection after the page, and that is
  // what ends the read loop below.
  std::string req = "GET / HTTP/1.0\r\n\r\n";
  (void)Await((*c)->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(req.data()), req.size())));
  std::string got;
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    auto n = Await((*c)->Read(buf));
    // Any failed read ends the loop, the normal end of the stream included. A real error therefore
    // shows up as a page without the marker.
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  (*c)->Close();
  // When the marker is missing, the text received is returned, so the failed comparison prints
  // what the server sent.
  return got.find(marker) != std::string::npos ? "ok" : got;
}

TEST(EasyTierOutbound, ConstructionAndStateFolder) {
  Home home;
  auto o = Decode<EasyTierOption>(kEntry + ", dialer-proxy: relay, mtu: 1300}");
  ASSERT_TRUE(o) << o.error().Text();
  auto e = NewEasyTier(*o, {std::make_shared<testing::TestEasyTierLibrary>(), nullptr});
  ASSERT_TRUE(e) << e.error().Text();
  // Without a state-dir the folder is derived from the home folder and the proxy's name, so
  // differently named nodes do not share their state.
  EXPECT_EQ((*e)->stateDir(), home.path() + "/easytier/et");
  EXPECT_EQ((*e)->zone(), "lab.example");
  // An overlay node has no single server address; the network name is reported in its place.
  EXPECT_EQ((*e)->Addr(), "lab");
  EXPECT_EQ((*e)->ProxyInfo().DialerProxy, "relay");
  EXPECT_TRUE((*e)->IsL3Protocol(constant::Metadata{}));
  EXPECT_TRUE((*e)->configTOML().starts_with("instance_name = \"et\"\nhostname = \"me\"\ndhcp = true\n"));
  EXPECT_NE((*e)->configTOML().find("[flags]\nno_tun = true\nbind_device = false\nmtu = 1300\n"), std::string::npos);
  (void)(*e)->Close();

  // An absolute path outside the home folder is refused while the outbound is being built, before
  // any node could write there.
  auto unsafe = Decode<EasyTierOption>(kEntry + ", state-dir: /etc/zarvo-et}");
  ASSERT_TRUE(unsafe);
  auto refused = NewEasyTier(*unsafe, {});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("path is not subpath of home directory or SAFE_PATHS: /etc/zarvo-et"),
            std::string::npos);
  // This entry has neither peers nor listeners, so the node could not reach others and others
  // could not reach it. Construction fails instead of waiting for ever.
  auto noPeers = Decode<EasyTierOption>("{name: et, network-name: lab}");
  ASSERT_TRUE(noPeers);
  auto bad = NewEasyTier(*noPeers, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("easytier: peers is required when listeners are empty"));
}

// Starts that keep failing wait 1, 2, 4 ... 30 s; an instance that ends is
// restarted after 1 s, and the next back-off begins at 2 s. The instance
// id is kept in instance_id and handed to every later instance.
TEST(EasyTierOutbound, BackOffRestartAndInstanceId) {
  Home home;
  testing::LogCapture logs;
  auto lib = std::make_shared<testing::TestEasyTierLibrary>();
  // Seven starts fail and the eighth succeeds, enough to pass the point where the back-off stops
  // growing.
  lib->script().failHosts = 7;
  auto sleeper = std::make_shared<RecordingSleeper>();
  auto o = Decode<EasyTierOption>(kEntry + "}");
  ASSERT_TRUE(o);
  auto e = NewEasyTier(*o, {lib, sleeper});
  ASSERT_TRUE(e);
  auto m = Meta("", "127.77.0.9", 1);  // nothing listens: the dial itself fails
  // The dial triggers the start and waits through all the failed attempts. "connection refused"
  // then comes from the destination itself, which shows that the failed starts were not reported
  // to the flow.
  auto c = Await((*e)->DialContext(async::Context::Background(), m));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "connection refused");
  ASSERT_TRUE(lib->WaitStarted(1));
  // One wait for each failed start, doubling each time: after 16 the next would be 32, which is
  // held at 30 from then on.
  EXPECT_EQ(sleeper->Waits(), (std::vector<int>{1, 2, 4, 8, 16, 30, 30}));
  EXPECT_TRUE(logs.Has("[EasyTier](et) start failed: test host refused; retry in 1s"));
  EXPECT_TRUE(logs.Has("[EasyTier](et) start failed: test host refused; retry in 30s"));
  EXPECT_TRUE(logs.WaitFor("[EasyTier](et) instance inst-1 running"));

  const std::string idFile = (*e)->stateDir() + "/instance_id";
  std::ifstream in(idFile);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  // The id is stored with a newline behind it, yet the second instance is given plain "inst-1"
  // further down, so reading it back removes the line end.
  EXPECT_EQ(content, "inst-1\n");
  struct stat st {};
  ASSERT_EQ(::stat(idFile.c_str(), &st), 0);
  // Only the owner may read or write the id file, whatever the folder's mode is.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((*e)->stateDir().c_str(), &st), 0);
  // The mask can only be read by setting it, so it is set to 0 and put back at once. The folder's
  // expected mode depends on it: with a mask of 027, 0755 becomes 0750.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);

  lib->Push({"peer_added", "peer 42"});
  lib->Push({"route_changed", "r"});
  // Events reach the log from the supervising side, so the test waits for the line instead of
  // looking once.
  EXPECT_TRUE(logs.WaitFor("[EasyTier](et) peer_added: peer 42"));
  EXPECT_TRUE(logs.WaitFor("[EasyTier](et) route_changed: r"));
  {
    // The supervising task may be reading the script, so the change is made under the lock. The
    // block releases it before the instance is ended.
    auto l = lib->Lock();
    lib->script().failHosts = 1;
  }
  lib->EndInstance();
  ASSERT_TRUE(lib->WaitStarted(2));
  // The two new entries are the fixed 1 s before a restart and then 2 s after the one failed
  // start. The earlier 30 s is not carried over, because a successful start resets the back-off.
  EXPECT_EQ(sleeper->Waits(), (std::vector<int>{1, 2, 4, 8, 16, 30, 30, 1, 2}));
  EXPECT_TRUE(logs.Has("[EasyTier](et) instance stopped; restarting in 1s"));
  auto made = lib->made();
  ASSERT_EQ(made.size(), 2u);
  // The first instance gets an empty id, as none was stored yet; the second gets the stored one
  // and so keeps its identity. Failed starts do not appear in this list.
  EXPECT_EQ(made[0].id, "");
  EXPECT_EQ(made[1].id, "inst-1");
  EXPECT_EQ(made[1].name, "et");
  EXPECT_EQ(made[1].toml, (*e)->configTOML());
  (void)(*e)->Close();
  // The rendered text and the secret never reach the log.
  EXPECT_EQ(logs.All().find("sEcr3t-Value"), std::string::npos);
  // Searched after Close, so that lines written during shutdown are covered too.
  EXPECT_EQ(logs.All().find("network_secret"), std::string::npos);
}

TEST(EasyTierOutbound, DialsByNameAddressAndOutsideName) {
  ZARVO_REQUIRE_PROGRAM("nginx");
  Home home;
  testing::TempDir www, conf;
  std::ofstream(www.File("index.html")) << "from-the-overlay";
  uint16_t web = 0;
  auto nginx = testing::StartNginxServers(
      conf.path(),
      [&](uint16_t p) { return testing::NginxServerOn(p, www.path(), {"127.0.0.1", "127.77.0.2"}); },
      &web);
  ASSERT_TRUE(nginx);
  auto lib = std::make_shared<testing::TestEasyTierLibrary>();
  // Addresses are numbers with the first octet highest: 0x7f4d0002 is 7f.4d.00.02, or 127.77.0.2.
  // "noaddr" is a node that is listed but has no address yet.
  lib->script().routes = {{"web", 0x7f4d0002}, {"noaddr", std::nullopt}};
  auto e = NewEasyTier(*Decode<EasyTierOption>(kEntry + ", udp: true}"), {lib, std::make_shared<RecordingSleeper>()});
  ASSERT_TRUE(e);
  auto bg = async::Context::Background();

  auto get = [&](constant::MetadataPtr m) { return Fetch(**e, m, "from-the-overlay"); };
  // The name is matched without regard to case, and the zone suffix is optional, as the next line
  // shows.
  EXPECT_EQ(get(Meta("WEB.lab.example", "", web)), "ok");
  EXPECT_EQ(get(Meta("web", "", web)), "ok");
  EXPECT_EQ(get(Meta("", "127.77.0.2", web)), "ok");
  // An IPv4 address written in IPv6 form is unwrapped and dialled as IPv4. A real IPv6 address, as
  // in the next check, is refused before any dial.
  EXPECT_EQ(get(Meta("", "::ffff:127.77.0.2", web)), "ok");
  EXPECT_EQ(get(Meta("", "fd00::2", web)), "error: easytier: overlay dial supports IPv4 only");

  // A name in the zone that no node has never reaches outside DNS; an
  // outside name does, for IPv4, and is then dialled inside the overlay.
  class Outside final : public resolver::Resolver {
   public:
    bool Invalid() const override { return true; }
    Task<Result<std::vector<uint8_t>>> ExchangeContext(Context, std::vector<uint8_t>) override {
      co_return Fail(Error("unused"));
    }
    Task<Result<resolver::IPs>> LookupIP(Context, std::string) override { co_return Fail(Error("unused")); }
    // The only lookup that answers, because the overlay dials IPv4 alone; a lookup of another kind
    // would fail with "unused". Each name is recorded first, so a lookup without an answer counts
    // as well.
    Task<Result<resolver::IPs>> LookupIPv4(Context, std::string host) override {
      asked.push_back(host);
      if (host == "outside.test") co_return resolver::IPs{netip::Addr::V4({127, 77, 0, 2})};
      // An empty list is a success without addresses, a different case from an error; for "noaddr"
      // it leads to the "no IPv4 address" text below.
      co_return resolver::IPs{};
    }
    Task<Result<resolver::IPs>> LookupIPv6(Context, std::string) override { co_return Fail(Error("unused")); }
    std::vector<std::string> asked;
  };
  auto outside = std::make_shared<Outside>();
  // The slot is shared by the whole engine and is put back a few lines below. Only EXPECT checks
  // stand in between: an ASSERT would return early and leave this resolver in place for other
  // tests.
  auto old = resolver::ProxyServerAddrResolver().Load();
  resolver::ProxyServerAddrResolver().Store(outside);
  EXPECT_EQ(get(Meta("nope.lab.example", "", web)),
            "error: easytier: overlay hostname \"nope.lab.example\" was not found");
  EXPECT_EQ(get(Meta("noaddr", "", web)), "error: easytier: resolve \"noaddr\": no IPv4 address");
  EXPECT_EQ(get(Meta("outside.test", "", web)), "ok");
  resolver::ProxyServerAddrResolver().Store(old);
  // "nope.lab.example" is missing because it lies inside the zone and is settled there. "noaddr"
  // was asked for: it is a bare name, and its node had no address to offer.
  EXPECT_EQ(outside->asked, (std::vector<std::string>{"noaddr", "outside.test"}));
  const std::string to = "tcp4 127.77.0.2:" + std::to_string(web);
  // Five dials for the five pages fetched: two by node name, two by address and one by outside
  // name, all ending at the same address. The refused requests never got as far as the library.
  EXPECT_EQ(lib->dials(), (std::vector<std::string>(5, to)));

  // UDP leaves from the own overlay address.
  auto peer = net::UdpConn::Listen(testing::TestRuntime().ExecutorAt(0), {IP("127.77.0.2"), 0});
  ASSERT_TRUE(peer);
  auto pm = Meta("web", "", (*peer)->LocalAddr().port());
  auto pc = Await((*e)->ListenPacketContext(bg, pm));
  ASSERT_TRUE(pc) << pc.error().Text();
  // The name was resolved inside the overlay, and the address was written back into the caller's
  // metadata.
  EXPECT_EQ(pm->DstIP, IP("127.77.0.2"));
  const std::string hi = "hi";
  auto sent = Await((*pc)->WriteTo(net::ConstBytes(reinterpret_cast<const uint8_t*>(hi.data()), hi.size()),
                                   netip::Destination((*peer)->LocalAddr())));
  ASSERT_TRUE(sent) << sent.error().Text();
  std::array<uint8_t, 16> buf{};
  auto got = Await((*peer)->ReadFrom(buf));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->from.addr(), IP("127.77.0.1"));
  (*pc)->Close();
  (*peer)->Close();
  auto v6 = Meta("", "fd00::1", 53);
  // UDP applies the same IPv4 rule as the dials, already at the resolving step.
  auto refused = Await((*e)->ResolveUDP(bg, v6));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "easytier: overlay dial supports IPv4 only");
  (void)(*e)->Close();
}

TEST(EasyTierOutbound, OverlayDNSAnswers) {
  Home home;
  auto lib = std::make_shared<testing::TestEasyTierLibrary>();
  lib->script().routes = {{"web", 0x7f4d0002}};
  auto e = NewEasyTier(*Decode<EasyTierOption>(kEntry + "}"), {lib, std::make_shared<RecordingSleeper>()});
  ASSERT_TRUE(e);
  // The client knows the outbound by its name only and holds no reference to it.
  auto client = dns::NewEasyTierDnsClient("et");
  EXPECT_EQ(client->Address(), "easytier://et");
  auto ask = [&](std::string name, uint16_t type) {
    dnsmsg::Msg q;
    dnsmsg::SetQuestion(q, std::move(name), type);
    // Set here to show that the flag is copied from the question into the answer.
    q.checking_disabled = true;
    return Await(client->ExchangeContext(async::Context::Background(), q));
  };
  struct Case {
    std::string name;
    uint16_t type;
    int rcode;
    std::string answer;  // the one record's text, empty for none
  };
  const Case cases[] = {
      {"web.lab.example.", dnsmsg::TypeA, 0, "web.lab.example.\t60\tIN\tA\t127.77.0.2"},
      {"ME.", dnsmsg::TypeA, 0, "ME.\t60\tIN\tA\t127.77.0.1"},
      {"nope.lab.example.", dnsmsg::TypeA, 3, ""},
      {"web.lab.example.", dnsmsg::TypeAAAA, 0, ""},
      {"web.lab.example.", dnsmsg::TypeMX, 0, ""},
      {"2.0.77.127.in-addr.arpa.", dnsmsg::TypePTR, 0, "2.0.77.127.in-addr.arpa.\t60\tIN\tPTR\tweb.lab.example."},
      {"9.0.77.127.in-addr.arpa.", dnsmsg::TypePTR, 3, ""},
      {"x.9.0.77.127.in-addr.arpa.", dnsmsg::TypePTR, 3, ""},
  };
  for (const auto& c : cases) {
    auto r = ask(c.name, c.type);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_TRUE(r->response && r->authoritative && r->recursion_available && r->recursion_desired &&
                r->checking_disabled)
        << c.name;
    EXPECT_EQ(r->rcode, c.rcode) << c.name;
    ASSERT_EQ(r->question.size(), 1u);
    // The question comes back as it was asked, with its capitals kept, as some clients compare the
    // two.
    EXPECT_EQ(r->question[0].name, c.name);
    if (c.answer.empty()) {
      EXPECT_TRUE(r->answer.empty()) << c.name;
    } else {
      ASSERT_EQ(r->answer.size(), 1u) << c.name;
      EXPECT_EQ(r->answer[0].String(), c.answer);
    }
  }
  // A message without a question gives an error, not an empty answer.
  dnsmsg::Msg empty;
  auto none = Await(client->ExchangeContext(async::Context::Background(), empty));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "should have one question at least");
  (void)(*e)->Close();
  // Close removed the registration.
  auto gone = ask("web.lab.example.", dnsmsg::TypeA);
  // The same client object worked before Close, so the outbound is looked up again for each query,
  // not once when the client is made.
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().Text(), "proxy \"et\" does not provide EasyTier DNS");
}

// Flows waiting for a node that does not come are released by Close.
TEST(EasyTierOutbound, CloseReleasesWaiters) {
  Home home;
  auto lib = std::make_shared<testing::TestEasyTierLibrary>();
  // More failures than this test can use up: the sleeper holds the task in its first back-off, so
  // the node never comes up.
  lib->script().failHosts = 1000;
  auto e = NewEasyTier(*Decode<EasyTierOption>(kEntry + "}"), {lib, std::make_shared<BlockingSleeper>()});
  ASSERT_TRUE(e);
  auto ex = testing::TestRuntime().ExecutorAt(0);
  // Spawned with a future because Await would block this thread on a dial that cannot end before
  // the Close below.
  auto fut = boost::asio::co_spawn(ex, (*e)->DialContext(async::Context::Background(), Meta("web", "", 80)),
                                   boost::asio::use_future);
  // Once the first start failed, the dial is waiting (or about to).
  ASSERT_TRUE(lib->WaitHostAttempts(1));
  (void)(*e)->Close();
  // Returns only when Close has woken the waiting dial; if it did not, the test would hang here.
  auto c = fut.get();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "easytier outbound closed");
  // A dial made after Close gets the same error and does not start the node again.
  auto later = Await((*e)->DialContext(async::Context::Background(), Meta("web", "", 80)));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "easytier outbound closed");
}

TEST(EasyTierOutbound, ProductBuildFailsAtOnce) {
  Home home;
  // No library is passed, so the build's own is used. Construction still succeeds, and a profile
  // with such an entry can load; the error appears at the first use, for dials and DNS alike.
  auto e = NewEasyTier(*Decode<EasyTierOption>(kEntry + "}"));
  ASSERT_TRUE(e);
  auto c = Await((*e)->DialContext(async::Context::Background(), Meta("web", "", 80)));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "easytier: node library is not available in this build");
  dnsmsg::Msg q;
  dnsmsg::SetQuestion(q, "web.lab.example.", dnsmsg::TypeA);
  auto r = Await(dns::NewEasyTierDnsClient("et")->ExchangeContext(async::Context::Background(), q));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "easytier: node library is not available in this build");
  (void)(*e)->Close();
}

// ---- Tailscale ----

using TS = platform::tailnet::State;
using Prefs = platform::tailnet::MaskedPrefs;

TEST(TailscaleOutbound, PreferenceEdits) {
  // first is what can be sent as soon as the node starts. needsStatus says that the exit node must
  // first be looked up in the status of a running backend.
  struct Case {
    std::string entry;
    Prefs first;
    bool needsStatus;
  };
  // A setting that is left out and one set to false are different: only the second is sent.
  // "auto:any" can be sent straight away, while "auto:" with nothing behind it counts as a node
  // name. When a named node has to wait, its LAN access waits with it, so first stays empty for
  // "gw"; accept-routes does not depend on the node and goes at once.
  const Case cases[] = {
      {"{name: ts}", {}, false},
      {"{name: ts, accept-routes: false}", {.RouteAll = false}, false},
      {"{name: ts, exit-node: 'auto:any', exit-node-allow-lan-access: true}",
       {.AutoExitNode = "any", .ExitNodeAllowLANAccess = true}, false},
      {"{name: ts, exit-node: 'auto:'}", {}, true},
      {"{name: ts, exit-node: gw, exit-node-allow-lan-access: true}", {}, true},
      {"{name: ts, exit-node: 100.64.0.9, accept-routes: true}", {.RouteAll = true}, true},
      {"{name: ts, exit-node-allow-lan-access: false}", {.ExitNodeAllowLANAccess = false}, false},
  };
  for (const auto& c : cases) {
    auto o = Decode<TailscaleOption>(c.entry);
    ASSERT_TRUE(o) << c.entry;
    auto p = buildTailscaleMaskedPrefs(*o);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, c.first) << c.entry;
    EXPECT_EQ(tailscaleExitNodeNeedsStatus(*o), c.needsStatus) << c.entry;
  }
}

TEST(TailscaleOutbound, ConstructionSettings) {
  Home home;
  testing::LogCapture logs;
  auto lib = std::make_shared<testing::TestTailnetLibrary>();
  auto o = Decode<TailscaleOption>(
      "{name: ts, hostname: box, auth-key: tskey-SECRET-1, control-url: 'https://ctl.example', ephemeral: true, "
      "dialer-proxy: relay}");
  ASSERT_TRUE(o);
  auto t = NewTailscale(*o, {lib});
  ASSERT_TRUE(t) << t.error().Text();
  auto rec = lib->record();
  // Building the outbound creates the node with its settings but does not start it.
  EXPECT_EQ(rec.nodes, 1);
  EXPECT_EQ(rec.starts, 0);  // nothing starts before the first flow
  // Unlike EasyTier's folder, the default one does not contain the proxy's name.
  EXPECT_EQ(rec.settings.dir, home.path() + "/tailscale");
  EXPECT_EQ(rec.settings.hostname, "box");
  EXPECT_EQ(rec.settings.authKey, "tskey-SECRET-1");
  EXPECT_EQ(rec.settings.controlURL, "https://ctl.example");
  EXPECT_TRUE(rec.settings.ephemeral);
  EXPECT_EQ(rec.settings.ipnVersion, "1.102.3-harlun-1.10.0");
  EXPECT_TRUE(rec.settings.noLogsNoSupport);
  EXPECT_TRUE(rec.settings.dialer);
  EXPECT_EQ((*t)->Addr(), "https://ctl.example");
  EXPECT_EQ((*t)->ProxyInfo().DialerProxy, "relay");
  // Calls the callback as the node would, to show that its lines reach the engine's log with the
  // proxy's name in front.
  rec.settings.userLog("logged in");
  EXPECT_TRUE(logs.WaitFor("[Tailscale](ts) logged in"));
  (void)(*t)->Close();
  // A fragment is searched for instead of the whole key, so a partly printed key is found too.
  EXPECT_EQ(logs.All().find("SECRET"), std::string::npos);

  auto unsafe = Decode<TailscaleOption>("{name: ts, state-dir: /var/zarvo-ts}");
  ASSERT_TRUE(unsafe);
  // The same folder rule as for EasyTier: a path outside the home folder is refused at
  // construction.
  auto refused = NewTailscale(*unsafe, {lib});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("path is not subpath of home directory or SAFE_PATHS: /var/zarvo-ts"),
            std::string::npos);
}

// Many flows, one start; the exit node by name is applied once the backend
// runs, with the LAN access beside it; dials leave from the node's address
// of the destination's family, names through the tailnet's DNS.
TEST(TailscaleOutbound, OneStartExitNodeAndDials) {
  ZARVO_REQUIRE_PROGRAM("nginx");
  Home home;
  testing::TempDir www, conf;
  std::ofstream(www.File("index.html")) << "tailnet-page";
  uint16_t web = 0;
  // The page is served on both loopback families, so that the source address can be checked for
  // IPv4 and IPv6 dials.
  auto nginx = testing::StartNginxServers(
      conf.path(), [&](uint16_t p) { return testing::NginxServerOn(p, www.path(), {"127.0.0.1", "[::1]"}); }, &web);
  ASSERT_TRUE(nginx);
  auto lib = std::make_shared<testing::TestTailnetLibrary>();
  // The profile names the exit node "gw", while the backend wants its id. This peer supplies the
  // link from "gw" to "n7".
  lib->script().status.peers = {{"n7", "gw", {"100.64.0.7"}, true}};
  lib->script().dns = testing::TailnetAnswers({{"web.tail.example.", "127.0.0.1"}});
  auto o = Decode<TailscaleOption>("{name: ts, udp: true, exit-node: gw, exit-node-allow-lan-access: true}");
  ASSERT_TRUE(o);
  auto t = NewTailscale(*o, {lib});
  ASSERT_TRUE(t);
  auto bg = async::Context::Background();
  auto ex = testing::TestRuntime().ExecutorAt(0);
  // The flows are kept as futures because all four have to be waiting before the first state is
  // pushed; run one by one, the first would block the test.
  std::vector<std::future<Result<constant::ConnPtr>>> flows;
  for (int i = 0; i < 4; ++i)
    flows.push_back(boost::asio::co_spawn(ex, (*t)->DialContext(bg, Meta("", "127.0.0.1", web)), boost::asio::use_future));
  ASSERT_TRUE(lib->WaitStarts(1));
  lib->PushState(std::nullopt);      // a notification without a state
  lib->PushState(TS::NoState);       // the initial value
  lib->PushState(TS::Starting);      // the first real state: flows go on
  for (auto& f : flows) {
    auto c = f.get();
    ASSERT_TRUE(c) << c.error().Text();
    (*c)->Close();
  }
  EXPECT_TRUE(lib->record().edits.empty());  // nothing to send at start
  lib->PushState(TS::Running);
  // The edit is sent in the background once the backend runs, so the test waits for it before it
  // reads the record.
  ASSERT_TRUE(lib->WaitEdits(1));
  auto rec = lib->record();
  EXPECT_EQ(rec.starts, 1);
  EXPECT_EQ(rec.statusReads, 1);
  // One edit carries both fields, so the exit node never takes effect without the LAN setting that
  // belongs to it.
  EXPECT_EQ(rec.edits, (std::vector<Prefs>{{.ExitNodeID = "n7", .ExitNodeAllowLANAccess = true}}));

  auto get = [&](constant::MetadataPtr m) { return Fetch(**t, m, "tailnet-page"); };
  {  // IPv6 on, as a profile with "ipv6: true" sets it.
    // Leaving the block sets IPv6 to disabled, a fixed value and not the one found on entry, so
    // later checks run without it even if a check in the block fails.
    struct IPv6On {
      IPv6On() { resolver::SetDisableIPv6(false); }
      ~IPv6On() { resolver::SetDisableIPv6(true); }
    } on;
    EXPECT_EQ(get(Meta("", "::1", web)), "ok");
  }
  EXPECT_EQ(get(Meta("web.tail.example", "", web)), "ok");
  const std::string p = std::to_string(web);
  // Read again, since the earlier record was taken before these two fetches.
  rec = lib->record();
  EXPECT_EQ(rec.dials.back(), "127.78.0.1 -> 127.0.0.1:" + p);
  EXPECT_EQ(rec.dials[rec.dials.size() - 2], "::1 -> [::1]:" + p);
  EXPECT_EQ(rec.starts, 1);

  // A UDP flow to an IPv6 destination listens on the node's IPv6 address.
  auto pm = Meta("", "::1", 53);
  auto pc = Await((*t)->ListenPacketContext(bg, pm));
  ASSERT_TRUE(pc) << pc.error().Text();
  EXPECT_EQ((*pc)->LocalAddr().addr(), IP("::1"));
  (*pc)->Close();
  (void)(*t)->Close();
  EXPECT_EQ(lib->record().closes, 1);
}

TEST(TailscaleOutbound, TailnetDNS) {
  Home home;
  auto lib = std::make_shared<testing::TestTailnetLibrary>();
  lib->script().dns = [](const std::string& name, const std::string&) {
    dnsmsg::Msg m;
    // An id that does not belong to the query, to show below that the client puts the caller's own
    // id into the answer.
    m.id = 999;
    m.response = true;
    m.question.push_back({name, dnsmsg::TypeA});
    m.answer.push_back(dnsmsg::RR::Make(name, 30, dnsmsg::A{IP("100.64.0.2")}));
    return *dnsmsg::Pack(m);
  };
  auto t = NewTailscale(*Decode<TailscaleOption>("{name: ts, accept-routes: true}"), {lib});
  ASSERT_TRUE(t);
  // Pushed before anything has started. The first query starts the node, and the state is already
  // there when it waits for one.
  lib->PushState(TS::Running);
  auto client = dns::NewTailscaleDnsClient("ts");
  EXPECT_EQ(client->Address(), "tailscale://ts");
  dnsmsg::Msg q;
  dnsmsg::SetQuestion(q, "box.tail.example.", dnsmsg::TypeA);
  auto r = Await(client->ExchangeContext(async::Context::Background(), q));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->id, q.id);
  ASSERT_EQ(r->answer.size(), 1u);
  EXPECT_EQ(r->answer[0].String(), "box.tail.example.\t30\tIN\tA\t100.64.0.2");
  // The backend is asked with the type as text, "A", not as a number.
  EXPECT_EQ(lib->record().queries, (std::vector<std::string>{"box.tail.example. A"}));
  EXPECT_EQ(lib->record().edits, (std::vector<Prefs>{{.RouteAll = true}}));  // sent with the start
  dnsmsg::Msg odd;
  // A type number without a known name is refused with an error that quotes the number.
  dnsmsg::SetQuestion(odd, "box.tail.example.", 9999);
  auto unsupported = Await(client->ExchangeContext(async::Context::Background(), odd));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().Text(), "unsupported query type: 9999");
  auto none = Await(client->ExchangeContext(async::Context::Background(), dnsmsg::Msg{}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "should have one question at least");
  // The engine resolver over the transport answers lookups.
  auto ips = Await((*t)->dnsResolver()->LookupIPv4(async::Context::Background(), "box.tail.example"));
  ASSERT_TRUE(ips) << ips.error().Text();
  EXPECT_EQ(*ips, (std::vector<netip::Addr>{IP("100.64.0.2")}));
  (void)(*t)->Close();
}

TEST(TailscaleOutbound, FailuresAndClose) {
  Home home;
  auto bg = async::Context::Background();
  {  // A start failure is remembered.
    auto lib = std::make_shared<testing::TestTailnetLibrary>();
    lib->script().startError = "login refused";
    auto t = NewTailscale(*Decode<TailscaleOption>("{name: ts}"), {lib});
    // The second round shows that the error is kept: the dial fails with the same text, while the
    // number of starts stays at one.
    for (int i = 0; i < 2; ++i) {
      auto c = Await((*t)->DialContext(bg, Meta("", "127.0.0.1", 80)));
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().Text(), "login refused");
    }
    EXPECT_EQ(lib->record().starts, 1);
    (void)(*t)->Close();
  }
  {  // Closed before use: no node starts.
    auto lib = std::make_shared<testing::TestTailnetLibrary>();
    auto t = NewTailscale(*Decode<TailscaleOption>("{name: ts}"), {lib});
    (void)(*t)->Close();
    auto c = Await((*t)->DialContext(bg, Meta("", "127.0.0.1", 80)));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "tailscale outbound closed");
    EXPECT_EQ(lib->record().starts, 0);
    // A node that never started has nothing to close, so the library sees no close call either.
    EXPECT_EQ(lib->record().closes, 0);
  }
  {  // A dial whose context ends while the node logs in gets that context's
     // error; the start goes on for later flows.
    auto lib = std::make_shared<testing::TestTailnetLibrary>();
    auto t = NewTailscale(*Decode<TailscaleOption>("{name: ts}"), {lib});
    auto [ctx, cancel] = async::WithCancel(bg);
    auto ex = testing::TestRuntime().ExecutorAt(0);
    auto fut = boost::asio::co_spawn(ex, (*t)->DialContext(ctx, Meta("", "127.0.0.1", 80)), boost::asio::use_future);
    // The cancel must find the dial waiting for the login. Cancelling before the start would test
    // another path, in which no node had been started.
    ASSERT_TRUE(lib->WaitStarts(1));
    cancel();
    auto c = fut.get();
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "context canceled");
    // NeedsLogin is a state too, and it is enough to let waiting flows go on. That this wait
    // succeeds shows that the cancelled dial did not take the start down with it.
    lib->PushState(TS::NeedsLogin);
    auto later = Await((*t)->ensureStarted(bg));
    EXPECT_TRUE(later) << later.error().Text();
    (void)(*t)->Close();
  }
  {  // "auto:" alone is a node name, set from the status once running.
    testing::LogCapture logs;
    auto lib = std::make_shared<testing::TestTailnetLibrary>();
    auto t = NewTailscale(*Decode<TailscaleOption>("{name: ts, exit-node: 'auto:'}"), {lib});
    lib->PushState(TS::Running);
    // The start succeeds even though the exit node cannot be set. That failure is only logged, so
    // flows go on without an exit node.
    ASSERT_TRUE(Await((*t)->ensureStarted(bg)));
    EXPECT_TRUE(logs.WaitFor("[Tailscale](ts) set exit node failed: invalid exit node auto:"));
    (void)(*t)->Close();
  }
  {  // This build: the node cannot start.
    auto t = NewTailscale(*Decode<TailscaleOption>("{name: ts}"));
    // As with EasyTier, building the outbound works without a usable library, and the error is
    // reported by each later dial and DNS query.
    ASSERT_TRUE(t);
    auto c = Await((*t)->DialContext(bg, Meta("", "127.0.0.1", 80)));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().Text(), "Tailscale node is not available in this build");
    dnsmsg::Msg q;
    dnsmsg::SetQuestion(q, "box.tail.example.", dnsmsg::TypeA);
    auto r = Await(dns::NewTailscaleDnsClient("ts")->ExchangeContext(bg, q));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "Tailscale node is not available in this build");
    (void)(*t)->Close();
  }
}

}  // namespace
}  // namespace zarvo::outbound
