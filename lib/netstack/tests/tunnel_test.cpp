// The tunnel-side stack against itself: two stacks back to back, each one's
// Read written into the other by a pump thread (a filter may look at or drop
// packets on the way), no namespace and no adapter.
#include "lib/netstack/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "engine/common/async/notifier.h"
#include "lib/netstack/packet.h"
#include "tests/support/coro.h"

namespace zarvo::netstack {
namespace {

using namespace std::chrono_literals;
using testing::Await;

// The parse result is dereferenced unchecked here and in AP, so both take only well-formed
// literals.
netip::Prefix P(const char* s) { return *netip::ParsePrefix(s); }
netip::AddrPort AP(const char* s) { return *netip::ParseAddrPort(s); }

// Every stack built here gets the same executor of the shared test runtime. Where two stacks face
// each other, the second is given seed 2 so that they do not start from the same seed.
TunnelStackOptions Options(std::vector<netip::Prefix> addrs, uint32_t mtu = 1400, uint32_t seed = 1) {
  TunnelStackOptions o;
  o.addresses = std::move(addrs);
  o.mtu = mtu;
  o.seed = seed;
  o.executors = [] { return testing::TestRuntime().ExecutorAt(1); };
  return o;
}

// Two stacks and the pumps between them.
class StackPair {
 public:
  using Filter = std::function<bool(bool a_to_b, std::span<const uint8_t> pkt)>;  // false drops
  explicit StackPair(TunnelStackOptions a = Options({P("10.9.0.1/24"), P("fd09::1/64")}),
                TunnelStackOptions b = Options({P("10.9.0.2/24"), P("fd09::2/64")}, 1400, 2), Filter f = {})
      : filter_(std::move(f)) {
    // The constructor parameters hide the members of the same name, hence this-> throughout the
    // body. Both stacks must exist and be started before the threads below, which dereference them
    // at once.
    this->a = std::move(*NewTunnelStack(std::move(a)));
    this->b = std::move(*NewTunnelStack(std::move(b)));
    EXPECT_TRUE(this->a->Start());
    EXPECT_TRUE(this->b->Start());
    ab_ = std::thread([this] { Pump(*this->a, *this->b, true); });
    ba_ = std::thread([this] { Pump(*this->b, *this->a, false); });
  }
  // Closing comes before joining: a pump leaves its loop only when Read fails, and Close is what
  // makes a waiting Read fail. Joining first would hang, and destroying a thread that is still
  // joinable would terminate the process.
  ~StackPair() {
    (void)a->Close();
    (void)b->Close();
    ab_.join();
    ba_.join();
  }
  std::unique_ptr<TunnelStack> a, b;

 private:
  void Pump(TunnelStack& from, TunnelStack& to, bool a_to_b) {
    constexpr size_t kOff = 16;
    // Each buffer has kOff bytes of headroom in front of the packet, and sizes counts the packet
    // alone. A 100-byte packet fills bytes 16 to 115, so the filter sees 100 bytes while Write
    // gets a 116-byte span and the same offset.
    std::vector<std::vector<uint8_t>> bufs(from.BatchSize(), std::vector<uint8_t>(65536 + kOff));
    std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
    std::vector<size_t> sizes(bufs.size());
    for (;;) {
      auto n = from.Read(spans, sizes, kOff);
      if (!n) return;
      // Rebuilt for each batch; its spans point into bufs, which the next Read overwrites. A
      // dropped packet is simply left out, so the batch may end up empty.
      std::vector<std::span<const uint8_t>> in;
      for (size_t i = 0; i < *n; ++i) {
        std::span<const uint8_t> pkt = std::span(bufs[i]).subspan(kOff, sizes[i]);
        if (!filter_ || filter_(a_to_b, pkt)) in.push_back(std::span(bufs[i]).first(kOff + sizes[i]));
      }
      (void)to.Write(in, kOff);
    }
  }
  Filter filter_;
  std::thread ab_, ba_;
};

// The salt sets the first byte and shifts the rest, so the two directions of a test carry
// different data: salt 1 gives 1, 14, 27 and salt 2 gives 2, 15, 28.
std::vector<uint8_t> Pattern(size_t n, uint8_t salt) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + salt);
  return b;
}

// Reads until the peer has closed its writing side. The error text "EOF" counts as success and
// yields what was gathered; any other error discards the bytes and is passed on.
async::Task<Result<std::vector<uint8_t>>> ReadAll(net::ConnPtr c) {
  std::vector<uint8_t> got, buf(16384);
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) {
      if (n.error().Text() == "EOF") co_return got;
      co_return Fail(n.error());
    }
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

TEST(TunnelStack, TcpBothFamiliesThroughAListener) {
  StackPair p;
  struct Case {
    const char* name;
    const char* listen;  // on b
    const char* dial;
    const char* want_local;  // the dialler's own end, address part
  } cases[] = {
      {"v4 on the address", "10.9.0.2:80", "10.9.0.2:80", "10.9.0.1"},
      {"v6 on any address", "[::]:81", "[fd09::2]:81", "fd09::1"},
      {"v4-mapped remote dialled as v4", "0.0.0.0:82", "[::ffff:10.9.0.2]:82", "10.9.0.1"},
  };
  for (const Case& k : cases) {
    auto l = p.b->ListenTCP(AP(k.listen));
    ASSERT_TRUE(l) << k.name << l.error().Text();
    Await([&]() -> async::Task<void> {
      // At 1400 bytes a packet, each pattern needs well over a hundred segments, so one packet
      // cannot carry a direction.
      auto up = Pattern(300000, 1), down = Pattern(200000, 2);
      auto dialing = p.a->DialTCP(async::Context::Background(), {}, AP(k.dial));
      auto c = co_await std::move(dialing);
      CO_ASSERT_OK(c);
      EXPECT_EQ((*c)->LocalAddr().addr().ToString(), k.want_local) << k.name;
      EXPECT_GE((*c)->LocalAddr().port(), 32768) << k.name;
      auto s = co_await (*l)->Accept();
      CO_ASSERT_OK(s);
      EXPECT_EQ((*s)->RemoteAddr(), (*c)->LocalAddr()) << k.name;
      EXPECT_EQ((*s)->LocalAddr(), (*c)->RemoteAddr().addr().Is4In6()
                                       ? netip::AddrPort((*c)->RemoteAddr().addr().Unmap(), 0)
                                       : (*c)->RemoteAddr())
          << k.name;
      // Both ways at once, then half-closes.
      // The server half runs on the accepted connection's executor; the
      // flag hands its result over.
      auto server = std::make_shared<std::optional<Result<std::vector<uint8_t>>>>();
      // Shared ownership keeps the result slot and the flag alive for the server half even if this
      // coroutine ends first.
      auto finished = std::make_shared<std::atomic<bool>>(false);
      async::Notifier done;
      // The lambda captures nothing and takes everything by value. Parameters are kept in the
      // coroutine frame, whereas captures would live in the closure, a temporary that is gone once
      // this statement ends.
      async::Spawn((*s)->GetExecutor(), [](net::ConnPtr s, std::vector<uint8_t> down,
                          std::shared_ptr<std::optional<Result<std::vector<uint8_t>>>> out,
                          std::shared_ptr<std::atomic<bool>> finished, async::Notifier done) -> async::Task<void> {
        // Neither half reads before its own Write has finished, so at least one of the two Writes
        // must complete with nobody reading at the far end. Making both patterns much larger could
        // leave the halves waiting for each other.
        auto w = co_await s->Write(down);
        EXPECT_TRUE(w);
        (void)co_await s->CloseWrite();
        *out = co_await ReadAll(s);
        s->Close();
        // Set only after the result is stored: whoever sees true may read *out without a lock.
        // Notify comes last, so a woken waiter finds the flag already set.
        finished->store(true);
        done.Notify();
      }(*s, down, server, finished, done));
      auto w = co_await (*c)->Write(up);
      CO_ASSERT_OK(w);
      CO_ASSERT_OK(co_await (*c)->CloseWrite());
      auto got = co_await ReadAll(*c);
      CO_ASSERT_OK(got);
      EXPECT_EQ(*got, down) << k.name;
      (*c)->Close();
      for (;;) {
        // The generation is taken before the flag is tested. A Notify that lands between the test
        // and the Wait then belongs to a later generation and is not missed.
        uint64_t gen = done.Generation();
        if (finished->load()) break;
        co_await done.Wait(gen);
      }
      CO_ASSERT_OK(**server);
      EXPECT_EQ(***server, up) << k.name;
    }());
    (*l)->Close();
  }
}

TEST(TunnelStack, DialFailures) {
  // b answers only on port 80 of its v4 address; a has no IPv6 address.
  StackPair p(Options({P("10.9.0.1/32")}), Options({P("10.9.0.2/24"), P("fd09::2/64")}, 1400, 2));
  auto l = p.b->ListenTCP(AP("10.9.0.2:80"));
  ASSERT_TRUE(l);
  struct Case {
    const char* name;
    const char* dial;
    const char* want;
  } cases[] = {
      {"no listener", "10.9.0.2:81", "connection refused"},
      {"no address of the family", "[fd09::2]:80", "no IPv6 address on this stack"},
      {"port zero", "10.9.0.2:0", "cannot assign requested address"},
  };
  for (const Case& k : cases) {
    // This context has no deadline, so each of these errors has to come from the stacks
    // themselves.
    auto r = Await(p.a->DialTCP(async::Context::Background(), {}, AP(k.dial)));
    ASSERT_FALSE(r) << k.name;
    EXPECT_EQ(r.error().Text(), k.want) << k.name;
  }
  // Nobody there (the address is not b's, so b drops the SYN): the dial
  // ends with its context.
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), 200ms);
  auto r = Await(p.a->DialTCP(ctx, {}, AP("10.9.0.3:80")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "context deadline exceeded");
  cancel();
  // A port held by a flow in TIME-WAIT is not given again.
  auto c = Await(p.a->DialTCP(async::Context::Background(), {}, AP("10.9.0.2:80")));
  ASSERT_TRUE(c);
  // Copied before the close, then passed as the local address of the second dial. With an empty
  // local address the stack would pick a port itself and the clash would not arise.
  const netip::AddrPort own = (*c)->LocalAddr();
  auto s = Await((*l)->Accept());
  ASSERT_TRUE(s);
  (*c)->Close();  // a closes first: a's end lingers
  (*s)->Close();
  auto again = Await(p.a->DialTCP(async::Context::Background(), own, AP("10.9.0.2:80")));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "address already in use");
}

TEST(TunnelStack, EphemeralPortsAreRandomAndDistinct) {
  StackPair p;
  auto l = p.b->ListenTCP(AP("10.9.0.2:80"));
  ASSERT_TRUE(l);
  // A repeated port collapses in the set, so 40 entries prove that no two dials shared one.
  // Nothing accepts on l, so each dial must complete while its connection still waits there.
  std::set<uint16_t> ports;
  std::vector<net::ConnPtr> held;
  for (int i = 0; i < 40; ++i) {
    auto c = Await(p.a->DialTCP(async::Context::Background(), {}, AP("10.9.0.2:80")));
    ASSERT_TRUE(c);
    ports.insert((*c)->LocalAddr().port());
    // Holding the connections keeps their ports in use for the whole loop.
    held.push_back(*c);
  }
  EXPECT_EQ(ports.size(), 40u);
  // Not a run of neighbours.
  EXPECT_GT(*ports.rbegin() - *ports.begin(), 1000);
}

TEST(TunnelStack, UdpSocketsAndFragments) {
  // The filter updates these from both pump threads. They are declared before p so that they
  // outlive the pumps, which p's destructor joins.
  std::mutex mu;
  size_t largest = 0, fragments = 0;
  StackPair p(Options({P("10.9.0.1/24"), P("fd09::1/64")}), Options({P("10.9.0.2/24"), P("fd09::2/64")}, 1400, 2),
         [&](bool, std::span<const uint8_t> pkt) {
           auto ip = ParseIP(pkt);
           std::lock_guard lock(mu);
           largest = std::max(largest, pkt.size());
           if (ip && ip->fragment) ++fragments;
           return true;
         });
  auto server = p.b->ListenUDP({});
  ASSERT_TRUE(server);
  const uint16_t port = (*server)->LocalAddr().port();
  EXPECT_GE(port, 32768);
  struct Case {
    const char* name;
    std::string to;
    size_t size;
    bool fragmented;
  } cases[] = {
      {"v4 small", "10.9.0.2:" + std::to_string(port), 100, false},
      {"v4 in fragments", "10.9.0.2:" + std::to_string(port), 20000, true},
      {"v6 in fragments", "[fd09::2]:" + std::to_string(port), 30000, true},
  };
  // The 20000-byte case is 20008 bytes with its UDP header. An IPv4 fragment at MTU 1400 carries
  // at most 1376 bytes unless it is the last, so at least 15 are needed. The 100-byte case makes a
  // 128-byte packet and stays whole.
  for (const Case& k : cases) {
    {
      std::lock_guard lock(mu);
      largest = fragments = 0;
    }
    auto c = p.a->DialUDP({}, AP(k.to.c_str()));
    ASSERT_TRUE(c) << k.name;
    Await([&]() -> async::Task<void> {
      auto data = Pattern(k.size, 3);
      // The empty destination stands for the peer given to DialUDP.
      auto w = co_await (*c)->WriteTo(data, {});
      CO_ASSERT_OK(w);
      std::vector<uint8_t> buf(65536);
      auto r = co_await (*server)->ReadFrom(buf);
      CO_ASSERT_OK(r);
      EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.begin() + r->size), data) << k.name;
      EXPECT_EQ(r->from.ToAddrPort(), (*c)->LocalAddr()) << k.name;
      // The answer goes back to the connected socket.
      auto back = co_await (*server)->WriteTo(std::span(data).first(50), r->from);
      CO_ASSERT_OK(back);
      auto r2 = co_await (*c)->ReadFrom(buf);
      CO_ASSERT_OK(r2);
      EXPECT_EQ(r2->size, 50u) << k.name;
      EXPECT_EQ(r2->from.ToAddrPort(), AP(k.to.c_str())) << k.name;
      // A connected socket sends nowhere else.
      auto other = co_await (*c)->WriteTo(data, netip::Destination(AP("10.9.0.2:9")));
      EXPECT_FALSE(other) << k.name;
    }());
    std::lock_guard lock(mu);
    EXPECT_LE(largest, 1400u) << k.name;
    EXPECT_EQ(fragments > 0, k.fragmented) << k.name;
    (*c)->Close();
  }
  // A datagram to an unbound port, or to an address b does not own, is
  // dropped; the socket reads the next good one.
  auto c = p.a->ListenUDP({});
  ASSERT_TRUE(c);
  Await([&]() -> async::Task<void> {
    // The three lengths tell the datagrams apart: reading 12 bytes first shows that neither the
    // 10-byte nor the 11-byte one reached the server socket.
    const auto unbound = Pattern(10, 0), foreign = Pattern(11, 0), good = Pattern(12, 0);
    CO_ASSERT_OK(co_await (*c)->WriteTo(unbound, netip::Destination(AP("10.9.0.2:9"))));
    CO_ASSERT_OK(co_await (*c)->WriteTo(foreign, netip::Destination(AP("10.9.0.3:9"))));
    std::string to = "10.9.0.2:" + std::to_string(port);
    CO_ASSERT_OK(co_await (*c)->WriteTo(good, netip::Destination(AP(to.c_str()))));
    std::vector<uint8_t> buf(100);
    auto r = co_await (*server)->ReadFrom(buf);
    CO_ASSERT_OK(r);
    EXPECT_EQ(r->size, 12u);
  }());
}

TEST(TunnelStack, CreationPacketsAndClose) {
  struct Case {
    const char* name;
    uint32_t mtu;
    std::string congestion;
    std::optional<uint32_t> want_mtu;  // nothing: refused
  } cases[] = {
      {"mtu 0 is 1500", 0, "", 1500}, {"mtu 68", 68, "reno", 68},      {"mtu 40", 40, "", std::nullopt},
      {"mtu 65536", 65536, "", std::nullopt}, {"cubic", 1408, "cubic", 1408},
  };
  for (const Case& k : cases) {
    auto o = Options({P("10.9.0.1/24")}, k.mtu);
    o.congestion = k.congestion;
    auto s = NewTunnelStack(o);
    // Stopping on a mismatch makes both dereferences below valid: past this line, a stack exists
    // exactly when an MTU is expected.
    ASSERT_EQ(s.has_value(), k.want_mtu.has_value()) << k.name;
    if (s) {
      EXPECT_EQ((*s)->MTU(), *k.want_mtu) << k.name;
    }
  }
  auto none = NewTunnelStack(Options({}));
  EXPECT_FALSE(none);
  // A segment of no flow gets a reset; one to another address nothing.
  auto s = std::move(*NewTunnelStack(Options({P("10.9.0.1/24")})));
  ASSERT_TRUE(s->Start());
  EXPECT_GE(s->BatchSize(), 1u);
  TcpSegment syn;
  syn.seq = 5;
  syn.flags = kSYN;
  syn.window = 1000;
  // The foreign address goes first. Had the stack answered it, that reset would be read ahead of
  // the proper one, and the count or source address checked below would be wrong.
  for (const char* dst : {"10.9.0.5", "10.9.0.1"}) {
    auto bytes = EncodeTcpSegment(4000, 80, syn);
    auto pkt = BuildIP(*netip::ParseAddr("10.9.0.2"), *netip::ParseAddr(dst), kProtoTCP, bytes, size_t{16});
    std::span<const uint8_t> one[] = {pkt};
    ASSERT_TRUE(s->Write(one, 0));
  }
  std::vector<uint8_t> buf(2000);
  std::span<uint8_t> bufs[] = {buf};
  size_t sizes[1];
  auto n = s->Read(bufs, sizes, 0);
  ASSERT_TRUE(n);
  ASSERT_EQ(*n, 1u);
  auto ip = ParseIP(std::span(buf).first(sizes[0]));
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->src.ToString(), "10.9.0.1");
  auto seg = ParseTcpSegment(ip->Transport(buf));
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->flags, kRST | kACK);
  // A SYN takes up one sequence number, so the reset acknowledges 5 + 1.
  EXPECT_EQ(seg->ack, 6u);
  // A Read waiting for packets ends with Close.
  std::thread closer([&] { (void)s->Close(); });
  EXPECT_FALSE(s->Read(bufs, sizes, 0));
  closer.join();
  std::span<const uint8_t> one[] = {buf};
  EXPECT_FALSE(s->Write(one, 0));
  EXPECT_FALSE(s->ListenUDP({}));
}

}  // namespace
}  // namespace zarvo::netstack
