/*
 * Exercises the shared outbound base, the connection wrappers, the automatic close and the
 * built-in outbounds through their public calls. Metadata made by Dest goes into a dial, listen or
 * resolve call, and the checks look at both the result and what the call wrote back into that
 * metadata. Coroutine bodies run under Await, which hands their result back to the ordinary test
 * function. Resolver slots are shared by the whole engine, so tests that fill them use
 * ResolverScope to put the earlier resolvers back. Sockets stay on loopback, and held reads use
 * short timers.
 */
#include <atomic>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include <boost/asio/this_coro.hpp>

#include <gtest/gtest.h>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/builtin.h"
#include "engine/adapter/outbound/hooks.h"
#include "engine/common/async/timeout.h"
#include "engine/common/buf/buf.h"
#include "engine/common/net/tcp.h"
#include "engine/common/once/latch.h"
#include "engine/common/net/tests/test_util.h"
#include "engine/common/value/json.h"
#include "engine/component/resolver/resolver.h"
#include "tests/support/coro.h"

namespace zarvo::outbound {
namespace {

using namespace std::chrono_literals;
using zarvo::testing::Await;

// A default-constructed ip, passed as {}, stands for "no address known", so the adapter has just
// the host to go by.
MetadataPtr Dest(std::string host, netip::Addr ip, uint16_t port) {
  auto m = std::make_shared<Metadata>();
  m->Host = std::move(host);
  m->DstIP = ip;
  m->DstPort = port;
  return m;
}

// Later checks depend on these fixed values: the wrappers report the host part "proxy.example" as
// remote destination, and "pd" turns up in the provider chain.
BaseOption Named(std::string name, constant::AdapterType t = constant::AdapterType::Socks5) {
  BaseOption o;
  o.Name = std::move(name);
  o.Type = t;
  o.Addr = "proxy.example:1080";
  o.ProviderName = "pd";
  return o;
}

// ---- base ----

TEST(Base, DialOptionsInOrder) {
  // With nothing configured the list is empty, so a plain outbound adds nothing to a dial.
  EXPECT_TRUE(Base(Named("a")).DialOptions().empty());
  auto o = Named("a");
  o.Prefer = constant::DNSPrefer::IPv4Prefer;
  o.TFO = true;
  auto opts = Base(o).DialOptions();
  ASSERT_EQ(opts.size(), 2u);
  // Each option is applied alone to a fresh dialer::option. Applied together they would give the
  // same end state in either order, and the order is what is checked here.
  dialer::option first;
  opts[0](first);
  EXPECT_EQ(first.prefer, 4);
  EXPECT_FALSE(first.tfo);
  dialer::option second;
  opts[1](second);
  EXPECT_TRUE(second.tfo);
  EXPECT_EQ(second.prefer, 0);

  // o still has TFO set from above, which is why tfo is expected below without being set again.
  // IPv6Only ends up in network as 6, whereas IPv4Prefer ended up in prefer as 4.
  o.Interface = "lo";
  o.RoutingMark = 7;
  o.Prefer = constant::DNSPrefer::IPv6Only;
  o.MPTCP = true;
  auto all = dialer::applyOptions(Base(o).DialOptions());
  EXPECT_EQ(all.interfaceName, "lo");
  EXPECT_EQ(all.routingMark, 7);
  EXPECT_EQ(all.network, 6);
  EXPECT_TRUE(all.tfo);
  EXPECT_TRUE(all.mpTcp);
}

// The choice has a fixed precedence: DialerForAPI wins over DialerProxy, and the plain dialer is
// used when neither is set. The fields are filled in one after another without clearing the
// earlier one, so the last check has both set.
TEST(Base, NewDialerChoice) {
  BasicOption b;
  auto plain = b.NewDialer({dialer::WithRoutingMark(3)});
  auto* d = dynamic_cast<dialer::Dialer*>(plain.get());
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Opt.routingMark, 3);
  b.DialerProxy = "other";
  auto byName = b.NewDialer({});
  ASSERT_NE(byName, nullptr);
  EXPECT_EQ(dynamic_cast<dialer::Dialer*>(byName.get()), nullptr);
  b.DialerForAPI = plain;
  // The very same pointer comes back, so the options of this call (mark 9) are not applied to a
  // dialer supplied through DialerForAPI; plain keeps its mark 3.
  EXPECT_EQ(b.NewDialer({dialer::WithRoutingMark(9)}), plain);
}

TEST(Base, JsonHasIdThenType) {
  Base b(Named("a"));
  auto j = b.MarshalJSON();
  ASSERT_TRUE(j);
  // Compared as text, so the key order counts as well as the values.
  EXPECT_EQ(*j, "{\"id\":\"" + b.Id() + "\",\"type\":\"Socks5\"}");
  // The id belongs to the object, not to the name: two adapters called "a" differ.
  EXPECT_NE(Base(Named("a")).Id(), b.Id());
}

// An adapter that overrides neither operation answers both with ErrNoSupport as a result rather
// than by throwing. A new outbound type therefore has to override each operation it offers.
TEST(Base, InheritedOperationsRefuse) {
  auto b = std::make_shared<Base>(Named("a"));
  auto c = Await(b->DialContext(async::Context::Background(), Dest("x", {}, 1)));
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), ErrNoSupport()));
  auto p = Await(b->ListenPacketContext(async::Context::Background(), Dest("x", {}, 1)));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Text(), "no support");
  EXPECT_FALSE(b->SupportUOT());
  EXPECT_EQ(b->ProxyInfo().ProviderName, "pd");
}

TEST(Base, SocksAddress) {
  struct Case {
    std::string host;
    std::string ip;
    uint16_t port;
    std::vector<uint8_t> want;
  };
  // Each encoding is a type byte (3 name, 1 IPv4, 4 IPv6), the address, then the port with its
  // high byte first: 443 = 1 * 256 + 187 gives 01 BB, and 8080 = 31 * 256 + 144 gives 1F 90. A
  // name carries its length in front, 0x0B for the 11 characters of example.com. With neither host
  // nor address the result is a name of length zero, not a failure.
  std::vector<Case> cases = {
      {"example.com", "", 443, {0x03, 0x0B, 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x01, 0xBB}},
      {"", "10.0.0.1", 53, {0x01, 0x0A, 0x00, 0x00, 0x01, 0x00, 0x35}},
      {"", "::1", 80, {0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x00, 0x50}},
      {"", "", 8080, {0x03, 0x00, 0x1F, 0x90}},
  };
  for (auto& c : cases) {
    netip::Addr ip;
    // An empty string leaves the default-constructed address in place, which selects the name
    // form.
    if (!c.ip.empty()) ip = *netip::ParseAddr(c.ip);
    auto got = serializesSocksAddr(*Dest(c.host, ip, c.port));
    ASSERT_TRUE(got) << c.host << c.ip;
    EXPECT_EQ(*got, c.want) << c.host << c.ip;
  }
  // The name's length has to fit in one byte: 255 is the longest accepted, and 256 is refused
  // instead of wrapping round to 0.
  EXPECT_TRUE(serializesSocksAddr(*Dest(std::string(255, 'a'), {}, 1)));
  EXPECT_FALSE(serializesSocksAddr(*Dest(std::string(256, 'a'), {}, 1)));
}

// Answers every name with one fixed address and counts the lookups.
class FixedResolver final : public resolver::Resolver {
 public:
  // The text must be a valid address literal, as the parse result is dereferenced at once.
  explicit FixedResolver(std::string ip) : ip_(*netip::ParseAddr(ip)) {}
  // Atomic, so that a lookup may count on one thread while the test reads on another.
  std::atomic<int> lookups{0};
  // True here does not keep the engine from using the resolver: the lookups in the tests below
  // still reach it.
  bool Invalid() const override { return true; }
  Task<Result<std::vector<uint8_t>>> ExchangeContext(Context, std::vector<uint8_t>) override {
    co_return Fail(Error("no exchange"));
  }
  Task<Result<resolver::IPs>> LookupIP(Context, std::string) override { return Answer(this); }
  Task<Result<resolver::IPs>> LookupIPv4(Context, std::string) override { return Answer(this); }
  Task<Result<resolver::IPs>> LookupIPv6(Context, std::string) override { return Answer(this); }

 private:
  // Shared by the three lookups, so the count covers them all, and the one fixed address comes
  // back whichever family was asked for.
  static Task<Result<resolver::IPs>> Answer(FixedResolver* self) {
    ++self->lookups;
    co_return resolver::IPs{self->ip_};
  }
  netip::Addr ip_;
};

// Puts resolvers into the engine's slots for one test.
struct ResolverScope {
  resolver::ResolverPtr main, direct;
  // The current resolvers are loaded in the initialiser list, before the body overwrites the
  // slots.
  ResolverScope(resolver::ResolverPtr m, resolver::ResolverPtr d)
      : main(resolver::EngineResolver().Load()), direct(resolver::DirectDialResolver().Load()) {
    resolver::EngineResolver().Store(std::move(m));
    resolver::DirectDialResolver().Store(std::move(d));
  }
  // Restoring in the destructor also covers a failed ASSERT, which returns from the test early and
  // would otherwise leave these resolvers in place for later tests.
  ~ResolverScope() {
    resolver::EngineResolver().Store(main);
    resolver::DirectDialResolver().Store(direct);
  }
};

// A literal address needs no name lookup. A missing port and a port above 65535 are both refused
// with an error, not replaced by a default or cut down to 16 bits.
TEST(Base, ResolveUDPAddr) {
  auto ok = Await(resolveUDPAddr(async::Context::Background(), "udp", "127.0.0.1:53", constant::DNSPrefer::DualStack));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->ToString(), "127.0.0.1:53");
  EXPECT_FALSE(Await(resolveUDPAddr(async::Context::Background(), "udp", "127.0.0.1", constant::DNSPrefer::DualStack)));
  EXPECT_FALSE(Await(resolveUDPAddr(async::Context::Background(), "udp", "127.0.0.1:99999", constant::DNSPrefer::DualStack)));
}

TEST(Builtins, DirectResolvesWithTheDirectResolver) {
  auto r = std::make_shared<FixedResolver>("192.0.2.7");
  // Made once, before either scope fills the slots. The two blocks give different outcomes for the
  // same object, so the slots are compared at the time of the call, not at construction.
  auto direct = NewDirect();
  {
    // One resolver for both: an address already known is kept.
    ResolverScope scope(r, r);
    // Both the host and an address are set, as they are once an earlier step has resolved the
    // name.
    auto m = Dest("example.com", *netip::ParseAddr("192.0.2.1"), 53);
    ASSERT_TRUE(Await(direct->ResolveUDP(async::Context::Background(), m)));
    EXPECT_EQ(m->DstIP.ToString(), "192.0.2.1");
    // A count of zero shows that no lookup took place, rather than one whose answer was ignored.
    EXPECT_EQ(r->lookups.load(), 0);
  }
  {
    // A separate direct resolver resolves the name again.
    auto other = std::make_shared<FixedResolver>("192.0.2.9");
    ResolverScope scope(other, r);
    auto m = Dest("example.com", *netip::ParseAddr("192.0.2.1"), 53);
    ASSERT_TRUE(Await(direct->ResolveUDP(async::Context::Background(), m)));
    // The address went from .1 to .7, the direct resolver's answer. An answer of .9 would mean
    // that the main resolver had been asked.
    EXPECT_EQ(m->DstIP.ToString(), "192.0.2.7");
    EXPECT_EQ(r->lookups.load(), 1);
  }
}

// ---- connection wrappers ----

TEST(Wrappers, SocketIsNotDeadlineWrappedButProtocolConnIs) {
  // Inside coroutines the CO_ forms of the checks are needed: gtest's ASSERT macros leave with a
  // plain return, which a coroutine may not contain.
  Await([]() -> Task<void> {
    auto pair = co_await net::testutil::MakeTcpPair();
    Base a(Named("A"));
    auto c = NewConn(pair.a, a);
    // A kernel socket is reached directly; anything else gets the emulation.
    CO_ASSERT_EQ(c->Upstream(), pair.a.get());
    EXPECT_TRUE(c->ReaderReplaceable());
    EXPECT_TRUE(c->WriterReplaceable());
    auto ex = co_await boost::asio::this_coro::executor;
    auto nop = detail::NewDropConn(ex, 1s);
    auto w = NewConn(nop, a);
    // Two steps lead down to nop: the first Upstream is the deadline layer put in between, and the
    // second is the connection itself. For the socket above a single step was enough.
    EXPECT_NE(w->Upstream(), nop.get());
    EXPECT_EQ(w->Upstream()->Upstream(), nop.get());
    pair.a->Close();
    pair.b->Close();
  }());
}

TEST(Wrappers, ChainsGrowOutward) {
  Await([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    Base a(Named("A"));
    auto g = Named("G", constant::AdapterType::Selector);
    // An empty provider name is appended like any other, which keeps the two chains the same
    // length, entry matching entry.
    g.ProviderName = "";
    Base group(g);
    auto c = NewConn(detail::NewDropConn(ex, 1s), a);
    c->AppendToChains(group);
    // The outbound that made the connection comes first, and each group that picked it is appended
    // behind.
    EXPECT_EQ(c->Chains(), (constant::Chain{"A", "G"}));
    EXPECT_EQ(c->ProviderChains(), (constant::Chain{"pd", ""}));
    // No remote address: the host of the outbound's server.
    EXPECT_EQ(c->RemoteDestination(), "proxy.example");
    // The close hook adds a layer but no chain entry of its own; it passes on what the inner
    // connection reports.
    auto hooked = NewCloseHookConn(c, [] {});
    EXPECT_EQ(hooked->Chains(), (constant::Chain{"A", "G"}));
    co_return;
  }());
}

TEST(Wrappers, PacketLocalAddressesAreUnique) {
  Await([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto a = std::make_shared<Base>(Named("A"));
    auto p1 = NewPacketConn(detail::NewDnsPacketConn(ex), *a);
    auto p2 = NewPacketConn(detail::NewDnsPacketConn(ex), *a);
    auto l1 = PacketLocalAddr(*p1), l2 = PacketLocalAddr(*p2);
    EXPECT_EQ(l1.Network(), "A");
    EXPECT_NE(l1.String(), l2.String());
    EXPECT_EQ(l1.RawAddr().ToString(), "127.0.0.1:53");
    EXPECT_EQ(p1->RemoteDestination(), "proxy.example");
    p1->Close();
    p2->Close();
  }());
}

// ---- automatic close ----

class CountingClose final : public Base {
 public:
  // The counter is a bare pointer and must outlive the adapter, including a close that runs later
  // on another executor.
  CountingClose(std::atomic<int>* closes, std::shared_ptr<once::Latch> closed = nullptr)
      : Base(Named("C")), closes_(closes), closed_(std::move(closed)) {}
  Result<void> Close() override {
    // Counted before the latch is released, so a test woken by Wait already sees the new value.
    ++*closes_;
    if (closed_) closed_->Release();
    // Fails on purpose: a test can then see whether the result of the first close is passed on.
    return Fail(Error("boom"));
  }
  Task<Result<constant::ConnPtr>> DialContext(Context, MetadataPtr) override {
    auto ex = co_await boost::asio::this_coro::executor;
    // Passing *this makes the connection refer to this outbound, the link the lifetime test below
    // relies on.
    co_return NewConn(detail::NewDropConn(ex, 1s), *this);
  }

 private:
  std::atomic<int>* closes_;
  std::shared_ptr<once::Latch> closed_;
};

TEST(AutoClose, ExplicitCloseRunsOnceAndRepeatsItsResult) {
  std::atomic<int> closes{0};
  auto a = NewAutoCloseProxyAdapter(std::make_shared<CountingClose>(&closes));
  auto r1 = a->Close();
  auto r2 = a->Close();
  ASSERT_FALSE(r1);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r1.error().Text(), "boom");
  EXPECT_TRUE(r1.error().SameAs(r2.error()));
  // Each real close would fail with "boom", so equal texts alone would not show that the second
  // call did nothing. The count does.
  EXPECT_EQ(closes.load(), 1);
  a.reset();
}

TEST(AutoClose, LastConnectionKeepsTheOutboundOpen) {
  std::atomic<int> closes{0};
  auto closed = std::make_shared<once::Latch>();
  auto a = NewAutoCloseProxyAdapter(std::make_shared<CountingClose>(&closes, closed));
  auto c = Await(a->DialContext(async::Context::Background(), Dest("x", {}, 1)));
  ASSERT_TRUE(c);
  // Watches the outbound's lifetime without extending it.
  std::weak_ptr<ProxyAdapter> weak = a;
  a.reset();
  // The connection still refers to the outbound.
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(closes.load(), 0);
  (*c)->Close();
  // c is a Result around the pointer, so this empties the shared pointer inside it. With the
  // connection goes the last reference to the outbound.
  c->reset();
  EXPECT_TRUE(weak.expired());
  closed->Wait();  // the close runs on an executor of its own
  EXPECT_EQ(closes.load(), 1);
}

// ---- built-ins ----

TEST(Builtins, Identities) {
  struct Case {
    std::shared_ptr<Base> a;
    std::string name;
    constant::AdapterType type;
    bool zeroId;
  };
  std::vector<Case> cases = {
      {NewDirect(), "DIRECT", constant::AdapterType::Direct, false},
      {NewCompatible(), "COMPATIBLE", constant::AdapterType::Compatible, false},
      {NewReject(), "REJECT", constant::AdapterType::Reject, false},
      {NewRejectDrop(), "REJECT-DROP", constant::AdapterType::RejectDrop, false},
      {NewPass(), "PASS", constant::AdapterType::Pass, true},
      {NewPassRule(), "PASS-RULE", constant::AdapterType::PassRule, true},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.a->Name(), c.name);
    EXPECT_EQ(c.a->Type(), c.type);
    EXPECT_TRUE(c.a->SupportUDP());
    // Both sides are booleans, so this checks two things: the pass types have the all-zero id, and
    // the other types do not.
    EXPECT_EQ(c.a->Id() == "00000000-0000-0000-0000-000000000000", c.zeroId) << c.name;
  }
  EXPECT_TRUE(NewDirect()->IsL3Protocol(Metadata{}));
  EXPECT_FALSE(NewReject()->IsL3Protocol(Metadata{}));
  RejectOption ro;
  ro.Name = "r";
  ro.Basic.ProviderName = "pd";
  // A provider name given in the option is not taken over: "pd" goes in and an empty name comes
  // out.
  EXPECT_EQ(NewRejectWithOption(ro)->ProxyInfo().ProviderName, "");
}

TEST(Builtins, RejectEndsAtOnceAndDropHolds) {
  Await([]() -> Task<void> {
    auto bg = async::Context::Background();
    auto reject = NewReject();
    auto md = Dest("x", {}, 1);
    auto rej = co_await reject->DialContext(bg, md);
    CO_ASSERT_OK(rej);
    auto b = buf::Buffer::NewSize(64);
    auto r = co_await (*rej)->ReadBuffer(&b);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), errs::EOF_()));
    uint8_t x[1] = {1};
    // A rejected connection refuses writes too, unlike the drop connection below, which reports
    // them as done.
    auto w = co_await (*rej)->Write(x);
    EXPECT_FALSE(w);

    // The drop hold is a timer: a short one for the test. Plain reads and
    // engine-buffer reads both wait for it; writes meanwhile are dropped.
    auto ex = co_await boost::asio::this_coro::executor;
    auto drop = NewConn(detail::NewDropConn(ex, 200ms), *NewRejectDrop());
    auto w2 = co_await drop->Write(x);
    EXPECT_TRUE(w2 && *w2 == 1u);
    auto start = std::chrono::steady_clock::now();
    auto pr = co_await drop->Read(x);
    EXPECT_TRUE(!pr && Is(pr.error(), errs::EOF_()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
    // The clock starts afresh because the hold applies to each read. If it ran from the
    // connection's creation, this second read would return at once.
    start = std::chrono::steady_clock::now();
    auto b2 = buf::Buffer::NewSize(64);
    auto dr = co_await drop->ReadBuffer(&b2);
    EXPECT_TRUE(!dr && Is(dr.error(), errs::EOF_()));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

    // Close ends a held read.
    auto rejectDrop = NewRejectDrop();
    auto drop2 = co_await rejectDrop->DialContext(bg, md);
    CO_ASSERT_OK(drop2);
    auto c2 = *drop2;
    // The connection is passed as a parameter, not captured. The lambda object is gone at the end
    // of this statement, while parameters are kept in the coroutine's own frame until it finishes.
    async::Spawn(ex, [](constant::ConnPtr c) -> Task<void> {
      c->Close();
      co_return;
    }(c2));
    auto b3 = buf::Buffer::NewSize(64);
    // This must end through the Close spawned above; whichever of the two runs first, the read has
    // to fail.
    auto cr = co_await c2->ReadBuffer(&b3);
    EXPECT_FALSE(cr);
  }());
}

TEST(Builtins, RejectPacketsAndRematch) {
  Await([]() -> Task<void> {
    auto m = Dest("x", {}, 53);
    m->NetWork = constant::NetWork::UDP;
    auto bg = async::Context::Background();
    auto reject = NewReject();
    auto pc = co_await reject->ListenPacketContext(bg, m);
    CO_ASSERT_OK(pc);
    // Listening wrote an address into the caller's metadata, which held just a name before.
    EXPECT_EQ(m->DstIP.ToString(), "0.0.0.0");
    uint8_t d[10] = {};
    auto w = co_await (*pc)->WriteTo(d, netip::AddrPort(netip::Addr::V4Loopback(), 1));
    CO_ASSERT_OK(w);
    // Packets are discarded but reported as sent in full, so the sender sees no error; reading, in
    // contrast, fails.
    EXPECT_EQ(*w, 10u);
    auto r = co_await (*pc)->ReadFrom(d);
    EXPECT_FALSE(r);
    EXPECT_EQ((*pc)->LocalAddr().ToString(), "0.0.0.0:0");

    // With neither target set a rematch would have no effect, so construction refuses it and names
    // the outbound in the message.
    RematchOption none;
    none.Name = "rm";
    auto bad = NewRematch(none);
    CO_ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Text(), "rematch rm requires at least one of target-rematch-name or target-sub-rule");
    RematchOption sub = none;
    sub.TargetSubRule = "sub1";
    auto rm = NewRematch(sub);
    CO_ASSERT_OK(rm);
    auto md = Dest("x", {}, 1);
    md->RematchName = "keep";
    auto c = co_await (*rm)->DialContext(bg, md);
    CO_ASSERT_OK(c);
    // Only the configured target is written: there is no target name, so "keep" survives, while
    // the sub-rule is set.
    EXPECT_EQ(md->RematchName, "keep");
    EXPECT_EQ(md->SpecialRules, "sub1");
  }());
}

TEST(Builtins, DnsPacketConnection) {
  Await([]() -> Task<void> {
    auto m = Dest("", {}, 53);
    auto dns = NewDnsWithOption(DnsOption{{}, "dns"});
    auto bg = async::Context::Background();
    auto pc = co_await dns->ListenPacketContext(bg, m);
    CO_ASSERT_OK(pc);
    EXPECT_EQ(m->DstIP.ToString(), "127.0.0.2");
    EXPECT_EQ(PacketLocalAddr(**pc).RawAddr().ToString(), "127.0.0.1:53");
    std::vector<uint8_t> big(2049, 0);
    auto w = co_await (*pc)->WriteTo(big, netip::AddrPort(netip::Addr::V4Loopback(), 53));
    CO_ASSERT_OK(w);
    // The whole length is reported as written, although these zero bytes are no meaningful query.
    EXPECT_EQ(*w, 2049u);
    (*pc)->Close();
    uint8_t b[16];
    auto r = co_await (*pc)->ReadFrom(b);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), errs::Closed()));
    auto w2 = co_await (*pc)->WriteTo(b, netip::AddrPort(netip::Addr::V4Loopback(), 53));
    EXPECT_TRUE(!w2 && Is(w2.error(), errs::Closed()));
  }());
}

// A standard query for example.com A.
std::vector<uint8_t> Query(uint16_t id) {
  // The 12-byte header: id with its high byte first (0x1234 gives 12 34), flags 01 00 for
  // "recursion desired", then one question and no records.
  std::vector<uint8_t> q = {uint8_t(id >> 8), uint8_t(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  for (const char* label : {"example", "com"}) {
    q.push_back(static_cast<uint8_t>(std::strlen(label)));
    q.insert(q.end(), label, label + std::strlen(label));
  }
  // The zero byte ends the name; type A and class IN follow as two bytes each.
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

TEST(Builtins, DnsPacketAnswersWithoutCopyAndBoundsQueries) {
  Await([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pc = detail::NewDnsPacketConn(ex);
    netip::Destination to(netip::Addr::V4Loopback(), 53);
    auto q = Query(0x1234);
    CO_ASSERT_OK(co_await pc->WriteTo(q, to));
    // No DNS service runs here: the answer is a server failure for the query.
    auto d = co_await pc->WaitReadFrom();
    CO_ASSERT_OK(d);
    // A DNS header is 12 bytes long, so this has to hold before single bytes are read below.
    CO_ASSERT_TRUE(d->data.size() >= 12);
    EXPECT_EQ(d->data[0], 0x12);
    EXPECT_EQ(d->data[1], 0x34);
    // The low four bits of the fourth byte are the response code, and 2 is a server failure.
    EXPECT_EQ(d->data[3] & 0x0f, 2);
    EXPECT_TRUE(static_cast<bool>(d->release));

    // A writer that never reads: the queries waiting for the one reply
    // slot stay bounded; the rest are dropped as written.
    for (int i = 0; i < 3 * kDnsMaxInFlight; ++i) {
      auto qi = Query(static_cast<uint16_t>(i));
      auto w = co_await pc->WriteTo(qi, to);
      CO_ASSERT_OK(w);
      EXPECT_EQ(*w, qi.size());
      // Checked in each round, since a single check after the loop would miss a limit passed on
      // the way.
      EXPECT_LE(detail::DnsInFlight(pc), kDnsMaxInFlight);
    }
    // Closing releases every query still waiting.
    auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), std::chrono::seconds(10));
    pc->Close();
    while (detail::DnsInFlight(pc) > 0 && !ctx.Done()) (void)co_await async::Sleep(ctx, 1ms);
    EXPECT_EQ(detail::DnsInFlight(pc), 0);
    cancel();
  }());
}

TEST(Builtins, DirectDialsAndRefusesItsOwnLoop) {
  Await([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Port 0 lets the system pick a free port, which is read back below.
    auto ln = net::TcpListener::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0));
    CO_ASSERT_OK(ln);
    auto port = (*ln)->Addr().port();
    auto direct = NewDirect();
    auto bg = async::Context::Background();
    auto md = Dest("", netip::Addr::V4Loopback(), port);
    auto c = co_await direct->DialContext(bg, md);
    CO_ASSERT_OK(c);
    // The dial can complete before this call, because the kernel finishes the handshake for a
    // listening socket by itself.
    auto accepted = co_await (*ln)->Accept();
    CO_ASSERT_OK(accepted);
    EXPECT_EQ((*c)->Chains(), (constant::Chain{"DIRECT"}));
    EXPECT_EQ((*c)->RemoteDestination(), "127.0.0.1");
    uint8_t msg[3] = {'a', 'b', 'c'};
    CO_ASSERT_OK(co_await (*c)->Write(msg));
    uint8_t got[3];
    // A stream may deliver the three bytes in pieces, so a single read would not be enough.
    CO_ASSERT_OK(co_await net::ReadFull(*accepted, got));
    EXPECT_EQ(std::string(got, got + 3), "abc");

    // A flow that comes from the local end of that connection is a loop.
    auto loop = Dest("", netip::Addr::V4Loopback(), port);
    loop->SrcIP = (*c)->LocalAddr().addr();
    loop->SrcPort = (*c)->LocalAddr().port();
    // The refusal is checked only where a detector exists; without one this part is skipped.
    if (loopback::NewDetector()) {
      auto refused = co_await direct->DialContext(bg, loop);
      CO_ASSERT_FALSE(refused);
      EXPECT_TRUE(Is(refused.error(), loopback::ErrReject()));
    }
    (*c)->Close();
    (*accepted)->Close();
    (*ln)->Close();
  }());
}

}  // namespace
}  // namespace zarvo::outbound
