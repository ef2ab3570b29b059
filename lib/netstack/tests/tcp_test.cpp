// The userspace TCP state machine on a manual clock: the tests play the
// client's side segment by segment and read what the connection answers.
#include "lib/netstack/tcp.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "engine/transport/congestion/tcp.h"
#include "lib/netstack/packet.h"

namespace zarvo::netstack {
namespace {

using namespace std::chrono_literals;
using State = TcpConnection::State;

struct Sent {
  TcpSegment seg;  // payload moved into data
  std::vector<uint8_t> data;
};

std::vector<uint8_t> Bytes(size_t n, uint8_t salt = 0) {
  std::vector<uint8_t> b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + salt);
  return b;
}

constexpr uint32_t kIss = 1000;
constexpr uint32_t kIrs = 5000;

class Tcp {
 public:
  explicit Tcp(TcpOptions o = {}) : opts(o) {}

  // The handshake from a SYN with these options; returns the SYN-ACK.
  Sent Open(std::optional<uint16_t> mss = 1460, std::optional<uint8_t> wscale = 7, uint16_t window = 65535) {
    TcpSegment syn;
    syn.seq = kIrs;
    syn.flags = kSYN;
    syn.window = window;
    syn.mss = mss;
    syn.wscale = wscale;
    c = TcpConnection::Accept(opts, syn, kIss, now);
    auto out = Take();
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? Sent{} : out[0];
  }
  // Open, then the ACK that completes it.
  void Establish(std::optional<uint8_t> wscale = 7, uint16_t window = 65535) {
    Open(1460, wscale, window);
    In(kIrs + 1, kIss + 1, kACK, window);
    ASSERT_EQ(c->state(), State::kEstablished);
  }

  void In(uint32_t seq, uint32_t ack, uint8_t flags, uint16_t window = 65535,
          std::span<const uint8_t> data = {}) {
    TcpSegment s;
    s.seq = seq;
    s.ack = ack;
    s.flags = flags;
    s.window = window;
    s.payload = data;
    c->Input(s, now);
  }
  // What the connection sends now.
  std::vector<Sent> Take() {
    std::vector<Sent> out;
    c->Output(now, [&](const TcpSegment& s) {
      Sent x{s, {s.payload.begin(), s.payload.end()}};
      x.seg.payload = {};
      out.push_back(std::move(x));
    });
    return out;
  }
  // Moves the clock on, running the timers that come due on the way; what
  // they sent is returned.
  std::vector<Sent> Advance(std::chrono::nanoseconds d) {
    const TcpTime end = now + d;
    std::vector<Sent> out;
    for (;;) {
      auto w = c->NextWake();
      if (!w || *w > end) break;
      now = std::max(now, *w);
      c->OnTimer(now);
      for (auto& s : Take()) out.push_back(std::move(s));
    }
    now = end;
    return out;
  }
  // Our next sequence number on the wire after the SYN, the peer's next.
  uint32_t mine = kIss + 1, theirs = kIrs + 1;

  TcpOptions opts;
  TcpTime now = TcpTime{} + 1h;
  std::unique_ptr<TcpConnection> c;
};

TEST(TcpHandshake, OptionsFromTheSynAndTheMtu) {
  struct Case {
    const char* name;
    uint32_t mtu;
    bool v6;
    std::optional<uint16_t> mss;
    std::optional<uint8_t> wscale;
    uint16_t want_mss_option;  // ours, from the MTU
    size_t want_send_mss;
    std::optional<uint8_t> want_scale;  // in the SYN-ACK
  } cases[] = {
      {"v4 1500", 1500, false, 1460, 7, 1460, 1460, 5},
      {"v6 1500", 1500, true, 1440, 7, 1440, 1440, 5},
      {"peer smaller", 9000, false, 1200, 2, 8960, 1200, 5},
      {"link smaller", 1280, false, 1460, 0, 1240, 1240, 5},
      {"no options v4", 1500, false, std::nullopt, std::nullopt, 1460, 536, std::nullopt},
      {"no options v6", 1500, true, std::nullopt, std::nullopt, 1440, 1220, std::nullopt},
  };
  for (const Case& k : cases) {
    TcpOptions o;
    o.mtu = k.mtu;
    o.ipv6 = k.v6;
    Tcp t(o);
    Sent sa = t.Open(k.mss, k.wscale);
    EXPECT_EQ(sa.seg.flags, kSYN | kACK) << k.name;
    EXPECT_EQ(sa.seg.seq, kIss) << k.name;
    EXPECT_EQ(sa.seg.ack, kIrs + 1) << k.name;
    EXPECT_EQ(sa.seg.mss, k.want_mss_option) << k.name;
    EXPECT_EQ(sa.seg.wscale, k.want_scale) << k.name;
    EXPECT_EQ(t.c->SendMss(), k.want_send_mss) << k.name;
    EXPECT_EQ(t.c->state(), State::kSynReceived) << k.name;
    EXPECT_FALSE(t.c->Established());
    t.In(kIrs + 1, kIss + 1, kACK);
    EXPECT_EQ(t.c->state(), State::kEstablished) << k.name;
  }
}

TEST(TcpHandshake, OnlyASynOpensAndALostSynAckIsSentAgainThenGivenUp) {
  Tcp t;
  for (uint8_t flags : {uint8_t(kSYN | kACK), uint8_t(kSYN | kRST), uint8_t(kSYN | kFIN), uint8_t(kACK)}) {
    TcpSegment s;
    s.flags = flags;
    EXPECT_EQ(TcpConnection::Accept(t.opts, s, kIss, t.now), nullptr) << int(flags);
  }
  t.Open();
  // The client sends its SYN again: the SYN-ACK is repeated.
  t.In(kIrs, 0, kSYN);
  auto again = t.Take();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].seg.flags, kSYN | kACK);
  // Nobody answers: 1 s, 2 s, 4 s, ... then the connection is dropped.
  auto out = t.Advance(1s);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].seg.flags, kSYN | kACK);
  EXPECT_EQ(t.Advance(1999ms).size(), 0u);
  EXPECT_EQ(t.Advance(1ms).size(), 1u);
  t.Advance(200s);
  EXPECT_TRUE(t.c->Closed());
  EXPECT_EQ(t.c->failure(), TcpConnection::Failure::kTimedOut);
  // An ACK for something else than our SYN gets a reset.
  Tcp u;
  u.Open();
  u.In(kIrs + 1, kIss + 77, kACK);
  auto rst = u.Take();
  ASSERT_EQ(rst.size(), 1u);
  EXPECT_EQ(rst[0].seg.flags, kRST);
  EXPECT_EQ(rst[0].seg.seq, kIss + 77);
  EXPECT_EQ(u.c->state(), State::kSynReceived);
}

// Two connections back to back, an active and a passive one, on one clock:
// every segment one emits is handed to the other.
struct Pair {
  explicit Pair(TcpOptions client_opts = {}, TcpOptions server_opts = {})
      : server_opts(server_opts), client(TcpConnection::Connect(client_opts, 77, now)) {}
  // Moves segments until neither side has more to say; lost() drops one.
  void Pump(const std::function<bool(bool from_client, const TcpSegment&)>& lost = {}) {
    for (bool more = true; more;) {
      more = false;
      std::vector<std::pair<std::vector<uint8_t>, TcpSegment>> a, b;
      auto keep = [&](auto& into, bool from_client) {
        return [&into, &lost, from_client](const TcpSegment& seg) {
          if (lost && lost(from_client, seg)) return;
          into.emplace_back(std::vector<uint8_t>(seg.payload.begin(), seg.payload.end()), seg);
        };
      };
      client->Output(now, keep(a, true));
      if (server) server->Output(now, keep(b, false));
      for (auto& [data, seg] : a) {
        seg.payload = data;
        more = true;
        if (!server) {
          server = TcpConnection::Accept(server_opts, seg, 9000, now);
          continue;
        }
        server->Input(seg, now);
      }
      for (auto& [data, seg] : b) {
        seg.payload = data;
        more = true;
        client->Input(seg, now);
      }
    }
  }
  // Runs the timers of both up to now + d, pumping after each.
  void Advance(std::chrono::nanoseconds d, const std::function<bool(bool, const TcpSegment&)>& lost = {}) {
    const TcpTime end = now + d;
    Pump(lost);
    for (;;) {
      std::optional<TcpTime> w = client->NextWake();
      if (server && server->NextWake() && (!w || *server->NextWake() < *w)) w = server->NextWake();
      if (!w || *w > end) break;
      now = std::max(now, *w);
      client->OnTimer(now);
      if (server) server->OnTimer(now);
      Pump(lost);
    }
    now = end;
  }
  TcpTime now = TcpTime{} + 1h;
  TcpOptions server_opts;
  std::unique_ptr<TcpConnection> client, server;
};

TEST(TcpActiveOpen, HandshakeWithOurPassiveSideThenDataBothWays) {
  struct Case {
    const char* name;
    uint32_t client_mtu, server_mtu;
    bool v6;
    size_t want_mss;
  } cases[] = {
      {"v4", 1500, 1500, false, 1460},
      {"v6", 1500, 1500, true, 1440},
      {"server link smaller", 1500, 1280, false, 1240},
      {"client link smaller", 1408, 9000, true, 1348},
  };
  for (const Case& k : cases) {
    TcpOptions co, so;
    co.mtu = k.client_mtu;
    so.mtu = k.server_mtu;
    co.ipv6 = so.ipv6 = k.v6;
    Pair p(co, so);
    EXPECT_EQ(p.client->state(), State::kSynSent) << k.name;
    // Data written before the handshake waits for it.
    auto up = Bytes(100000, 1), down = Bytes(70000, 2);
    ASSERT_EQ(p.client->Write(up), up.size());
    std::vector<Sent> syn;
    p.client->Output(p.now, [&](const TcpSegment& seg) { syn.push_back({seg, {}}); });
    ASSERT_EQ(syn.size(), 1u) << k.name;
    EXPECT_EQ(syn[0].seg.flags, kSYN) << k.name;
    EXPECT_EQ(syn[0].seg.seq, 77u) << k.name;
    EXPECT_EQ(syn[0].seg.mss, k.client_mtu - (k.v6 ? 60 : 40)) << k.name;
    EXPECT_EQ(syn[0].seg.wscale, 5) << k.name;
    EXPECT_EQ(syn[0].seg.window, 65535) << k.name;
    p.server = TcpConnection::Accept(so, syn[0].seg, 9000, p.now);
    p.Pump();
    ASSERT_TRUE(p.client->Established()) << k.name;
    EXPECT_EQ(p.server->state(), State::kEstablished) << k.name;
    EXPECT_EQ(p.client->SendMss(), k.want_mss) << k.name;
    EXPECT_EQ(p.server->SendMss(), k.want_mss) << k.name;
    EXPECT_EQ(p.client->SendScale(), 5) << k.name;
    EXPECT_EQ(p.server->Write(down), down.size());
    std::vector<uint8_t> got_up, got_down, buf(65536);
    for (int i = 0; i < 100 && (got_up.size() < up.size() || got_down.size() < down.size()); ++i) {
      p.Advance(30ms);
      for (size_t n; (n = p.server->Read(buf)) > 0;) got_up.insert(got_up.end(), buf.begin(), buf.begin() + n);
      for (size_t n; (n = p.client->Read(buf)) > 0;)
        got_down.insert(got_down.end(), buf.begin(), buf.begin() + n);
    }
    EXPECT_EQ(got_up, up) << k.name;
    EXPECT_EQ(got_down, down) << k.name;
    EXPECT_EQ(p.client->Retransmits() + p.server->Retransmits(), 0u) << k.name;
    // A close from the dialling side ends both.
    p.client->Close(p.now);
    p.Pump();
    p.server->Close(p.now);
    p.Pump();
    EXPECT_EQ(p.client->state(), State::kTimeWait) << k.name;
    EXPECT_TRUE(p.server->Closed()) << k.name;
    EXPECT_EQ(p.server->failure(), TcpConnection::Failure::kNone) << k.name;
  }
}

TEST(TcpActiveOpen, AnswersToTheSyn) {
  using F = TcpConnection::Failure;
  struct Case {
    const char* name;
    uint8_t flags;
    uint32_t ack;  // relative to our SYN's sequence number
    std::optional<uint8_t> wscale;
    State want;
    F want_failure;
    std::optional<uint8_t> want_reply;  // flags of what we answer
  } cases[] = {
      {"syn-ack", kSYN | kACK, 1, 7, State::kEstablished, F::kNone, kACK},
      {"syn-ack without scaling", kSYN | kACK, 1, std::nullopt, State::kEstablished, F::kNone, kACK},
      {"refused", kRST | kACK, 1, std::nullopt, State::kClosed, F::kReset, std::nullopt},
      {"reset without ack ignored", kRST, 0, std::nullopt, State::kSynSent, F::kNone, std::nullopt},
      {"reset with a wrong ack ignored", kRST | kACK, 5, std::nullopt, State::kSynSent, F::kNone, std::nullopt},
      {"wrong ack gets a reset", kSYN | kACK, 5, 7, State::kSynSent, F::kNone, kRST},
      {"ack of nothing gets a reset", kACK, 0, std::nullopt, State::kSynSent, F::kNone, kRST},
      {"plain ack ignored", 0, 0, std::nullopt, State::kSynSent, F::kNone, std::nullopt},
      {"simultaneous open", kSYN, 0, 7, State::kSynReceived, F::kNone, kSYN | kACK},
  };
  for (const Case& k : cases) {
    Tcp t;
    t.c = TcpConnection::Connect(t.opts, kIss, t.now);
    ASSERT_EQ(t.Take().size(), 1u);
    TcpSegment s;
    s.seq = kIrs;
    s.ack = kIss + k.ack;
    s.flags = k.flags;
    s.window = 1000;
    s.mss = 1200;
    s.wscale = k.wscale;
    t.c->Input(s, t.now);
    EXPECT_EQ(t.c->state(), k.want) << k.name;
    EXPECT_EQ(t.c->failure(), k.want_failure) << k.name;
    auto out = t.Take();
    ASSERT_EQ(out.size(), k.want_reply ? 1u : 0u) << k.name;
    if (k.want_reply) {
      EXPECT_EQ(out[0].seg.flags, *k.want_reply) << k.name;
    }
    if (k.want_reply == kRST) {
      EXPECT_EQ(out[0].seg.seq, kIss + k.ack) << k.name;
    }
    if (k.want == State::kEstablished) {
      EXPECT_EQ(out[0].seg.ack, kIrs + 1) << k.name;
      EXPECT_EQ(out[0].seg.seq, kIss + 1) << k.name;
      EXPECT_EQ(t.c->SendMss(), 1200u) << k.name;
      // Without the peer's scale neither side scales.
      EXPECT_EQ(t.c->SendScale(), k.wscale ? 7 : 0) << k.name;
      EXPECT_EQ(t.c->ReceiveScale(), k.wscale ? 5 : 0) << k.name;
      EXPECT_EQ(t.c->SendWindow(), 1000u) << k.name;
    }
  }
}

TEST(TcpActiveOpen, SynRetriedWithBackoffThenGivenUp) {
  Tcp t;
  t.c = TcpConnection::Connect(t.opts, kIss, t.now);
  ASSERT_EQ(t.Take().size(), 1u);
  // 1 s, then doubling: SYNs again at 1, 3, 7, 15, 31 s; given up at 63 s.
  const TcpTime start = t.now;
  std::vector<std::chrono::seconds> at;
  for (int i = 0; i < 10 && !t.c->Closed(); ++i) {
    auto w = t.c->NextWake();
    ASSERT_TRUE(w.has_value());
    auto out = t.Advance(*w - t.now);
    at.push_back(std::chrono::duration_cast<std::chrono::seconds>(t.now - start));
    if (!t.c->Closed()) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].seg.flags, kSYN);
      EXPECT_EQ(out[0].seg.seq, kIss);
    } else {
      EXPECT_TRUE(out.empty());  // nothing to reset
    }
  }
  EXPECT_EQ(at, (std::vector<std::chrono::seconds>{1s, 3s, 7s, 15s, 31s, 63s}));
  EXPECT_EQ(t.c->failure(), TcpConnection::Failure::kTimedOut);
  // A retried SYN's answer still completes the handshake, and gives no RTT
  // sample (Karn): the timeout stays the backed-off one's base.
  Tcp u;
  u.c = TcpConnection::Connect(u.opts, kIss, u.now);
  u.Take();
  u.Advance(1s);
  u.In(kIrs, kIss + 1, kSYN | kACK, 1000);
  EXPECT_TRUE(u.c->Established());
  EXPECT_EQ(u.c->Rto(), std::chrono::nanoseconds(1s));
  // Closing before an answer sends nothing.
  Tcp v;
  v.c = TcpConnection::Connect(v.opts, kIss, v.now);
  v.Take();
  v.c->Close(v.now);
  EXPECT_TRUE(v.Take().empty());
  EXPECT_EQ(v.c->failure(), TcpConnection::Failure::kAborted);
}

TEST(TcpKeepalive, SilentPeerIsProbedThenReset) {
  TcpOptions ka;
  ka.keepalive_idle = 15s;
  ka.keepalive_interval = 15s;
  ka.keepalive_count = 9;
  struct Case {
    const char* name;
    bool active;
    bool peer_answers;
  } cases[] = {
      {"dialled, silent peer", true, false},
      {"dialled, answering peer", true, true},
      {"accepted, silent peer", false, false},
  };
  for (const Case& k : cases) {
    Pair p(k.active ? ka : TcpOptions{}, k.active ? TcpOptions{} : ka);
    p.Pump();
    ASSERT_TRUE(p.server && p.server->Established()) << k.name;
    TcpConnection* mine = k.active ? p.client.get() : p.server.get();
    std::vector<std::pair<std::chrono::seconds, uint8_t>> sent;
    const TcpTime start = p.now;
    auto lost = [&](bool from_client, const TcpSegment& seg) {
      if (from_client == k.active) {
        sent.emplace_back(std::chrono::duration_cast<std::chrono::seconds>(p.now - start), seg.flags);
        return false;
      }
      return !k.peer_answers;
    };
    p.Advance(300s, lost);
    if (k.peer_answers) {
      EXPECT_EQ(mine->state(), State::kEstablished) << k.name;
      ASSERT_EQ(sent.size(), 20u) << k.name;  // one probe every 15 s of quiet
      EXPECT_EQ(sent.back().first, 300s) << k.name;
      continue;
    }
    // Probes at 15 s, then every 15 s: nine of them, then the reset at 150 s.
    ASSERT_EQ(sent.size(), 10u) << k.name;
    for (size_t i = 0; i < 9; ++i) {
      EXPECT_EQ(sent[i].first, std::chrono::seconds(15 * (i + 1))) << k.name << i;
      EXPECT_EQ(sent[i].second, kACK) << k.name << i;
    }
    EXPECT_EQ(sent[9].first, 150s) << k.name;
    EXPECT_EQ(sent[9].second, kRST | kACK) << k.name;
    EXPECT_TRUE(mine->Closed()) << k.name;
    EXPECT_EQ(mine->failure(), TcpConnection::Failure::kTimedOut) << k.name;
  }
  // Traffic keeps the probes away; none without the options.
  Pair q(ka, {});
  q.Pump();
  std::vector<uint8_t> buf(100);
  for (int i = 0; i < 20; ++i) {
    q.Advance(10s);
    ASSERT_EQ(q.server->Write(Bytes(10)), 10u);
    q.Pump();
    q.client->Read(buf);
  }
  EXPECT_EQ(q.client->state(), State::kEstablished);
  Pair r;
  r.Pump();
  EXPECT_FALSE(r.client->NextWake().has_value());
}

TEST(TcpData, BothWaysWithDelayedAcks) {
  Tcp t;
  t.Establish();
  auto a = Bytes(1000, 1), b = Bytes(1000, 2), c = Bytes(500, 3);
  t.In(t.theirs, t.mine, kACK | kPSH, 65535, a);
  EXPECT_TRUE(t.Take().empty());  // the first segment's ACK waits
  t.In(t.theirs + 1000, t.mine, kACK | kPSH, 65535, b);
  auto ack = t.Take();  // the second makes it go
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].seg.ack, t.theirs + 2000);
  t.In(t.theirs + 2000, t.mine, kACK | kPSH, 65535, c);
  EXPECT_TRUE(t.Take().empty());
  auto late = t.Advance(20ms);  // the delayed ACK
  ASSERT_EQ(late.size(), 1u);
  EXPECT_EQ(late[0].seg.ack, t.theirs + 2500);
  std::vector<uint8_t> got(4000);
  ASSERT_EQ(t.c->Read(got), 2500u);
  got.resize(2500);
  std::vector<uint8_t> want = a;
  want.insert(want.end(), b.begin(), b.end());
  want.insert(want.end(), c.begin(), c.end());
  EXPECT_EQ(got, want);

  // Our side: 10 segments of initial window, then what the ACKs open.
  auto big = Bytes(30000, 9);
  EXPECT_EQ(t.c->Write(big), big.size());
  auto out = t.Take();
  size_t sent = 0;
  for (const auto& s : out) {
    EXPECT_LE(s.data.size(), 1460u);
    EXPECT_EQ(s.seg.seq, t.mine + sent);
    sent += s.data.size();
  }
  EXPECT_EQ(sent, 14600u);
  t.In(t.theirs + 2500, t.mine + 14600, kACK);
  for (const auto& s : t.Take()) sent += s.data.size();
  EXPECT_EQ(sent, big.size());  // slow start doubled the window
  t.In(t.theirs + 2500, t.mine + static_cast<uint32_t>(sent), kACK);
  EXPECT_EQ(t.c->BytesInFlight(), 0u);
  EXPECT_EQ(t.c->NextWake(), std::nullopt);
}

TEST(TcpData, OutOfOrderSegmentsAreHeldAndDuplicateAcksTellTheHole) {
  Tcp t;
  t.Establish();
  auto d = Bytes(3000, 4);
  std::span<const uint8_t> all(d);
  t.In(t.theirs + 2000, t.mine, kACK, 65535, all.subspan(2000, 1000));
  t.In(t.theirs + 1000, t.mine, kACK, 65535, all.subspan(1000, 1000));
  // Each one past the hole gets an ACK at once that names the hole.
  auto dup = t.Take();
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0].seg.ack, t.theirs);
  EXPECT_EQ(t.c->Readable(), 0u);
  EXPECT_EQ(t.c->OutOfOrderBytes(), 2000u);
  t.In(t.theirs, t.mine, kACK, 65535, all.first(1000));
  auto ack = t.Take();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].seg.ack, t.theirs + 3000);
  std::vector<uint8_t> got(3000);
  ASSERT_EQ(t.c->Read(got), 3000u);
  EXPECT_EQ(got, d);
  // An old segment again, and one that overlaps the edge.
  t.In(t.theirs, t.mine, kACK, 65535, all.first(1000));
  t.In(t.theirs + 2500, t.mine, kACK, 65535, Bytes(1000, 4));
  EXPECT_EQ(t.c->Readable(), 500u);
}

// Our segments cross a lossy path (a fixed seed picks the losses, both
// ways); the peer acknowledges cumulatively and holds what comes out of
// order. Every byte arrives once and in order.
TEST(TcpData, LossAndRetransmissionDeliverEverything) {
  for (CongestionKind cc : {CongestionKind::kCubic, CongestionKind::kReno}) {
    TcpOptions o;
    o.congestion = cc;
    Tcp t(o);
    t.Establish();
    std::mt19937 rng(42);
    std::uniform_real_distribution<double> p(0, 1);
    const auto data = Bytes(400000, 5);
    size_t written = 0;
    std::vector<uint8_t> peer;
    std::map<uint32_t, std::vector<uint8_t>> held;
    uint32_t peer_next = t.mine;
    std::vector<uint32_t> acks;
    int rounds = 0;
    std::vector<Sent> wire;
    while (peer.size() < data.size() && rounds++ < 20000) {
      written += t.c->Write(std::span(data).subspan(written));
      for (auto& s : t.Take()) wire.push_back(std::move(s));
      for (auto& s : wire) {
        if (p(rng) < 0.05 || s.data.empty()) continue;  // lost on the way
        if (s.seg.seq == peer_next) {
          peer.insert(peer.end(), s.data.begin(), s.data.end());
          peer_next += static_cast<uint32_t>(s.data.size());
          for (auto it = held.begin(); it != held.end() && it->first == peer_next; it = held.erase(it)) {
            peer.insert(peer.end(), it->second.begin(), it->second.end());
            peer_next += static_cast<uint32_t>(it->second.size());
          }
        } else if (static_cast<int32_t>(s.seg.seq - peer_next) > 0) {
          held.emplace(s.seg.seq, s.data);
        }
        if (p(rng) >= 0.05) acks.push_back(peer_next);
      }
      wire = t.Advance(10ms);  // one trip; what the timers sent meanwhile
      for (uint32_t a : acks) t.In(t.theirs, a, kACK);
      acks.clear();
    }
    ASSERT_EQ(peer.size(), data.size()) << int(cc);
    EXPECT_EQ(peer, data);
    EXPECT_GT(t.c->Retransmits(), 0u);
  }
}

TEST(TcpLoss, ThreeDuplicateAcksRetransmitAtOnce) {
  struct Case {
    CongestionKind cc;
    size_t want_ssthresh;  // from a flight of 10 segments (cwnd 14600)
  } cases[] = {{CongestionKind::kReno, 7300}, {CongestionKind::kCubic, 10220}};
  for (const Case& k : cases) {
    TcpOptions o;
    o.congestion = k.cc;
    Tcp t(o);
    t.Establish();
    auto d = Bytes(14600);
    t.c->Write(d);
    auto out = t.Take();
    ASSERT_EQ(out.size(), 10u);
    // The first segment is lost: the others' ACKs all name it.
    for (int i = 0; i < 3; ++i) t.In(t.theirs, t.mine, kACK);
    auto re = t.Take();
    ASSERT_EQ(re.size(), 1u);
    EXPECT_EQ(re[0].seg.seq, t.mine);
    EXPECT_EQ(re[0].data, out[0].data);
    EXPECT_EQ(t.c->Ssthresh(), k.want_ssthresh);
    EXPECT_EQ(t.c->Cwnd(), k.want_ssthresh + 3 * 1460);
    // The ACK of everything ends recovery at ssthresh.
    t.In(t.theirs, t.mine + 14600, kACK);
    EXPECT_EQ(t.c->Cwnd(), k.want_ssthresh);
    EXPECT_EQ(t.c->Retransmits(), 1u);
  }
}

TEST(TcpLoss, TimeoutBacksOffAndRttSetsTheTimeout) {
  TcpOptions o;
  o.min_rto = 200ms;
  Tcp t(o);
  t.Establish();
  EXPECT_EQ(t.c->Rto(), 200ms);  // the handshake took no time: the floor
  // A measured round trip of 100 ms: SRTT 100, RTTVAR 50 -> 300 ms.
  Tcp u(o);
  u.Open();
  u.now += 100ms;
  u.In(kIrs + 1, kIss + 1, kACK);
  EXPECT_EQ(u.c->Rto(), 300ms);
  auto d = Bytes(100);
  u.c->Write(d);
  ASSERT_EQ(u.Take().size(), 1u);
  // Unanswered: 300 ms, then 600 ms, then 1200 ms.
  std::vector<TcpTime> when;
  TcpTime start = u.now;
  for (int i = 0; i < 3; ++i)
    for (auto& s : u.Advance(std::chrono::milliseconds(300 << i))) {
      EXPECT_EQ(s.seg.seq, kIss + 1);
      when.push_back(u.now);
    }
  ASSERT_EQ(when.size(), 3u);
  EXPECT_EQ(when[0] - start, 300ms);
  EXPECT_EQ(when[1] - start, 900ms);
  EXPECT_EQ(when[2] - start, 2100ms);
  EXPECT_EQ(u.c->Cwnd(), 1460u);  // one segment after a timeout
  // The ACK brings the timeout back from the backoff.
  u.In(kIrs + 1, kIss + 101, kACK);
  EXPECT_EQ(u.c->Rto(), 300ms);
  // A connection nobody answers gives up with a reset.
  u.c->Write(d);
  u.Take();
  auto rest = u.Advance(1h);
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().seg.flags & kRST, kRST);
  EXPECT_EQ(u.c->failure(), TcpConnection::Failure::kTimedOut);
}

TEST(TcpWindow, ScalingBothWays) {
  Tcp t;
  t.Open(1460, 2, 65535);
  t.In(kIrs + 1, kIss + 1, kACK, 1095);
  EXPECT_EQ(t.c->SendWindow(), 4380u);  // 1095 << 2
  // Ours: 1 MiB of room advertised >> 5.
  t.In(kIrs + 1, kIss + 1, kACK | kPSH, 1095, Bytes(10));
  t.In(kIrs + 11, kIss + 1, kACK | kPSH, 1095, Bytes(10));
  auto ack = t.Take();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].seg.window, (1048576 - 20) >> 5);
  // The peer's window limits what goes out.
  t.c->Write(Bytes(10000));
  size_t sent = 0;
  for (auto& s : t.Take()) sent += s.data.size();
  EXPECT_EQ(sent, 4380u);
  // Without the option, no scaling: at most 65535.
  Tcp u;
  u.Open(1460, std::nullopt);
  u.In(kIrs + 1, kIss + 1, kACK, 1000);
  EXPECT_EQ(u.c->SendWindow(), 1000u);
  u.In(kIrs + 1, kIss + 1, kACK | kPSH, 1000, Bytes(10));
  u.In(kIrs + 11, kIss + 1, kACK | kPSH, 1000, Bytes(10));
  auto a2 = u.Take();
  ASSERT_EQ(a2.size(), 1u);
  EXPECT_EQ(a2[0].seg.window, 65535);
}

TEST(TcpWindow, ZeroWindowIsProbedAndReopens) {
  Tcp t;
  t.Establish();
  t.c->Write(Bytes(1000));
  ASSERT_EQ(t.Take().size(), 1u);
  t.In(t.theirs, t.mine + 1000, kACK, 0);  // all taken, window closed
  EXPECT_EQ(t.c->SendWindow(), 0u);
  t.c->Write(Bytes(500));
  EXPECT_TRUE(t.Take().empty());
  // Probes at the timeout, backing off; each is a bare segment below the
  // window that makes the peer answer with its window.
  auto p1 = t.Advance(1s);
  ASSERT_EQ(p1.size(), 1u);
  EXPECT_EQ(p1[0].seg.seq, t.mine + 999);
  EXPECT_TRUE(p1[0].data.empty());
  t.In(t.theirs, t.mine + 1000, kACK, 0);
  EXPECT_EQ(t.Advance(1999ms).size(), 0u);
  EXPECT_EQ(t.Advance(1ms).size(), 1u);
  // The window opens: the data goes.
  t.In(t.theirs, t.mine + 1000, kACK, 100);
  auto out = t.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data.size(), 500u);  // 100 << 7 of window
}

TEST(TcpWindow, AClosedConnectionStopsProbingAShutWindow) {
  Tcp t;
  t.Establish();
  t.c->Write(Bytes(1000));
  t.Take();
  t.In(t.theirs, t.mine + 1000, kACK, 0);
  t.c->Write(Bytes(500));
  t.c->Close(t.now);
  EXPECT_TRUE(t.Take().empty());
  // The peer answers every probe, with its window still shut.
  int probes = 0;
  for (int round = 0; !t.c->Closed() && round < 100; ++round) {
    auto out = t.Advance(61s);
    for (const auto& s : out)
      if (!(s.seg.flags & kRST)) ++probes;
    if (!t.c->Closed()) t.In(t.theirs, t.mine + 1000, kACK, 0);
  }
  EXPECT_TRUE(t.c->Closed());
  EXPECT_EQ(t.c->failure(), TcpConnection::Failure::kTimedOut);
  EXPECT_EQ(probes, 12);
}

TEST(TcpWindow, BoundedBuffersPushBack) {
  TcpOptions o;
  o.receive_buffer = 8192;
  o.send_buffer = 4096;
  Tcp t(o);
  t.Establish();
  // The sender may not pass what we advertised: the rest is cut.
  auto d = Bytes(12000);
  t.In(t.theirs, t.mine, kACK, 65535, std::span(d).first(6000));
  t.In(t.theirs + 6000, t.mine, kACK, 65535, std::span(d).subspan(6000));
  EXPECT_EQ(t.c->Readable(), 8192u);
  auto ack = t.Take();
  ASSERT_FALSE(ack.empty());
  EXPECT_EQ(ack.back().seg.ack, t.theirs + 8192);
  EXPECT_EQ(ack.back().seg.window, 0);
  // Reading opens the window and says so.
  std::vector<uint8_t> b(8192);
  ASSERT_EQ(t.c->Read(b), 8192u);
  auto upd = t.Take();
  ASSERT_EQ(upd.size(), 1u);
  EXPECT_GT(upd[0].seg.window, 0);
  // The send buffer takes what fits.
  EXPECT_EQ(t.c->Write(Bytes(10000)), 4096u);
  EXPECT_EQ(t.c->Write(Bytes(10)), 0u);
  EXPECT_EQ(t.c->WriteRoom(), 0u);
}

TEST(TcpClose, PeerFinFirst) {
  Tcp t;
  t.Establish();
  t.In(t.theirs, t.mine, kACK | kFIN, 65535, Bytes(10));
  EXPECT_EQ(t.c->state(), State::kCloseWait);
  auto ack = t.Take();
  ASSERT_EQ(ack.size(), 1u);
  EXPECT_EQ(ack[0].seg.ack, t.theirs + 11);
  EXPECT_FALSE(t.c->ReadClosed());  // ten bytes still to read
  std::vector<uint8_t> b(20);
  EXPECT_EQ(t.c->Read(b), 10u);
  EXPECT_TRUE(t.c->ReadClosed());
  // We still write, then end.
  t.c->Write(Bytes(5));
  t.c->Shutdown();
  auto out = t.Take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].seg.flags, kFIN | kACK);
  EXPECT_EQ(out[1].seg.seq, t.mine + 5);
  EXPECT_EQ(t.c->state(), State::kLastAck);
  t.In(t.theirs + 11, t.mine + 6, kACK);
  EXPECT_TRUE(t.c->Closed());
  EXPECT_EQ(t.c->failure(), TcpConnection::Failure::kNone);
}

TEST(TcpClose, OurFinFirstThenTimeWait) {
  Tcp t;
  t.Establish();
  t.c->Shutdown();
  auto fin = t.Take();
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].seg.flags, kFIN | kACK);
  EXPECT_EQ(t.c->state(), State::kFinWait1);
  EXPECT_EQ(t.c->Write(Bytes(3)), 0u);  // the write side is closed
  // The half-close keeps the read side: data still arrives.
  t.In(t.theirs, t.mine + 1, kACK, 65535, Bytes(4));
  EXPECT_EQ(t.c->state(), State::kFinWait2);
  EXPECT_EQ(t.c->Readable(), 4u);
  t.In(t.theirs + 4, t.mine + 1, kACK | kFIN);
  EXPECT_EQ(t.c->state(), State::kTimeWait);
  EXPECT_EQ(t.Take().size(), 1u);
  // A FIN again (our ACK was lost) gets its ACK again.
  t.Advance(10s);
  t.In(t.theirs + 4, t.mine + 1, kACK | kFIN);
  EXPECT_EQ(t.Take().size(), 1u);
  t.Advance(29s);
  EXPECT_EQ(t.c->state(), State::kTimeWait);
  t.Advance(1s);
  EXPECT_TRUE(t.c->Closed());
  // A lost FIN is sent again by the timer.
  Tcp u;
  u.Establish();
  u.c->Shutdown();
  ASSERT_EQ(u.Take().size(), 1u);
  auto re = u.Advance(1s);
  ASSERT_EQ(re.size(), 1u);
  EXPECT_EQ(re[0].seg.flags, kFIN | kACK);
  EXPECT_EQ(re[0].seg.seq, u.mine);
}

TEST(TcpClose, BothAtOnceAndFullCloseLimits) {
  Tcp t;
  t.Establish();
  t.c->Shutdown();
  t.Take();
  t.In(t.theirs, t.mine, kACK | kFIN);  // theirs crossed ours
  EXPECT_EQ(t.c->state(), State::kClosing);
  t.In(t.theirs + 1, t.mine + 1, kACK);
  EXPECT_EQ(t.c->state(), State::kTimeWait);

  // A full close whose peer never sends its FIN ends after FIN-WAIT-2's time.
  Tcp u;
  u.Establish();
  u.c->Close(u.now);
  u.Take();
  u.In(u.theirs, u.mine + 1, kACK);
  EXPECT_EQ(u.c->state(), State::kFinWait2);
  u.Advance(60s);
  EXPECT_TRUE(u.c->Closed());

  // Data after a full close, or unread at it, is answered by a reset.
  Tcp v;
  v.Establish();
  v.c->Close(v.now);
  v.Take();
  v.In(v.theirs, v.mine + 1, kACK, 65535, Bytes(5));
  auto r = v.Take();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].seg.flags & kRST, kRST);
  Tcp w;
  w.Establish();
  w.In(w.theirs, w.mine, kACK, 65535, Bytes(5));
  w.c->Close(w.now);
  auto r2 = w.Take();
  ASSERT_EQ(r2.size(), 1u);
  EXPECT_EQ(r2[0].seg.flags & kRST, kRST);
  EXPECT_EQ(r2[0].seg.seq, w.mine);
}

// Found by the fuzz target: a half-close before the handshake completed
// sent data from before the first sequence number.
TEST(TcpClose, HalfCloseBeforeTheHandshakeWaitsForIt) {
  Tcp t;
  t.Open();
  t.c->Write(Bytes(10));
  t.c->Shutdown();
  EXPECT_EQ(t.c->state(), State::kSynReceived);
  EXPECT_TRUE(t.Take().empty());
  t.In(kIrs + 1, kIss + 1, kACK);
  EXPECT_EQ(t.c->state(), State::kFinWait1);
  auto out = t.Take();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].seg.seq, kIss + 1);
  EXPECT_EQ(out[0].data, Bytes(10));
  EXPECT_EQ(out[1].seg.flags, kFIN | kACK);
  EXPECT_EQ(out[1].seg.seq, kIss + 11);
}

TEST(TcpReset, OnlyAtTheWindowEdge) {
  struct Case {
    const char* name;
    int32_t offset;  // from rcv_nxt
    uint8_t flags;
    bool closes, challenge;
  } cases[] = {
      {"rst at edge", 0, kRST, true, false},           {"rst in window", 100, kRST, false, true},
      {"rst out of window", -100, kRST, false, false}, {"rst far out", 1 << 30, kRST | kACK, false, false},
      {"syn in window", 0, kSYN, false, true},         {"syn ack", 50, kSYN | kACK, false, true},
  };
  for (const Case& k : cases) {
    Tcp t;
    t.Establish();
    t.In(t.theirs + static_cast<uint32_t>(k.offset), t.mine, k.flags);
    EXPECT_EQ(t.c->Closed(), k.closes) << k.name;
    auto out = t.Take();
    EXPECT_EQ(!out.empty(), k.challenge) << k.name;
    if (k.challenge) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0].seg.flags, kACK) << k.name;
      EXPECT_EQ(out[0].seg.ack, t.theirs) << k.name;
    }
    if (k.closes) {
      EXPECT_EQ(t.c->failure(), TcpConnection::Failure::kReset);
    }
  }
}

TEST(TcpHostile, SegmentsThatMakeNoSenseChangeNothing) {
  Tcp t;
  t.Establish();
  // An ACK of data never sent: answered, not believed.
  t.In(t.theirs, t.mine + 5000, kACK);
  auto out = t.Take();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(t.c->BytesInFlight(), 0u);
  // No ACK bit: dropped.
  t.In(t.theirs, t.mine, kPSH, 65535, Bytes(10));
  EXPECT_EQ(t.c->Readable(), 0u);
  // Far out of the window: an ACK, nothing kept.
  t.In(t.theirs + (1u << 31), t.mine, kACK, 65535, Bytes(10));
  EXPECT_EQ(t.c->OutOfOrderBytes(), 0u);
  EXPECT_EQ(t.c->state(), State::kEstablished);

  // A storm of random segments (fixed seed): the buffers stay within their
  // bounds and the machine stays sound.
  TcpOptions o;
  o.receive_buffer = 65536;
  Tcp s(o);
  s.Establish();
  std::mt19937 rng(7);
  auto junk = Bytes(3000);
  for (int i = 0; i < 20000 && !s.c->Closed(); ++i) {
    uint32_t seq = s.theirs + static_cast<uint32_t>(rng() % 200000) - 50000;
    uint32_t ack = s.mine + static_cast<uint32_t>(rng() % 4000) - 2000;
    auto flags = static_cast<uint8_t>(rng() & (kACK | kPSH | kFIN | (i % 97 == 0 ? kRST | kSYN : 0)));
    size_t n = rng() % junk.size();
    s.In(seq, ack, flags, static_cast<uint16_t>(rng()), std::span(junk).first(n));
    if (i % 50 == 0) s.c->Write(std::span(junk).first(n));
    s.Take();
    if (i % 10 == 0) s.Advance(std::chrono::milliseconds(rng() % 2000));
    if (i % 7 == 0) {
      std::vector<uint8_t> b(4096);
      s.c->Read(b);
    }
    ASSERT_LE(s.c->Readable() + s.c->OutOfOrderBytes(), 2 * o.receive_buffer);
    ASSERT_LE(s.c->Buffered(), o.send_buffer);
  }
}

TEST(TcpCongestion, NamesAndGrowth) {
  bool unknown = true;
  EXPECT_EQ(ParseCongestion("", &unknown), CongestionKind::kCubic);
  EXPECT_FALSE(unknown);
  EXPECT_EQ(ParseCongestion("cubic", &unknown), CongestionKind::kCubic);
  EXPECT_EQ(ParseCongestion("reno", &unknown), CongestionKind::kReno);
  EXPECT_FALSE(unknown);
  EXPECT_EQ(ParseCongestion("bbr", &unknown), CongestionKind::kCubic);
  EXPECT_TRUE(unknown);
  // Past slow start Reno adds one segment per window; CUBIC comes back to
  // its old maximum after a loss within a few seconds.
  auto reno = NewCongestionControl(CongestionKind::kReno, 1000);
  reno->ssthresh = 10000;
  reno->cwnd = 10000;
  TcpTime now{};
  reno->OnAck(10000, now, 100ms);
  EXPECT_EQ(reno->cwnd, 11000u);
  auto cubic = NewCongestionControl(CongestionKind::kCubic, 1000);
  cubic->cwnd = 100000;
  cubic->OnLoss(100000, now);
  cubic->cwnd = cubic->ssthresh;
  EXPECT_EQ(cubic->cwnd, 70000u);
  // Concave below the old maximum (K is 4.2 s here), convex past it.
  for (int i = 0; i < 200; ++i) {
    now += 10ms;
    cubic->OnAck(cubic->cwnd / 10, now, 100ms);
  }
  EXPECT_GT(cubic->cwnd, 90000u);
  EXPECT_LT(cubic->cwnd, 100000u);
  for (int i = 0; i < 400; ++i) {
    now += 10ms;
    cubic->OnAck(cubic->cwnd / 10, now, 100ms);
  }
  EXPECT_GT(cubic->cwnd, 100000u);
}

TEST(TcpWire, SegmentRoundTripAndBadOptions) {
  TcpSegment s;
  s.seq = 0x01020304;
  s.ack = 0x0a0b0c0d;
  s.flags = kSYN | kACK;
  s.window = 1234;
  s.mss = 1460;
  s.wscale = 7;
  auto data = Bytes(17);
  s.payload = data;
  auto b = EncodeTcpSegment(1111, 2222, s);
  auto back = ParseTcpSegment(b);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->seq, s.seq);
  EXPECT_EQ(back->ack, s.ack);
  EXPECT_EQ(back->flags, s.flags);
  EXPECT_EQ(back->window, 1234);
  EXPECT_EQ(back->mss, 1460);
  EXPECT_EQ(back->wscale, 7);
  EXPECT_EQ(std::vector<uint8_t>(back->payload.begin(), back->payload.end()), data);
  // An option whose length runs past the header ends the options only.
  std::vector<uint8_t> bad(24, 0);
  bad[12] = 6 << 4;
  bad[20] = 2;
  bad[21] = 40;
  auto p = ParseTcpSegment(bad);
  ASSERT_TRUE(p.has_value());
  EXPECT_FALSE(p->mss.has_value());
  bad[21] = 0;  // a zero length never loops
  EXPECT_TRUE(ParseTcpSegment(bad).has_value());
  EXPECT_FALSE(ParseTcpSegment(std::span(bad).first(19)).has_value());
}

// ---- the BBR senders under the TCP -------------------------------------------

namespace bbr_link {

// A sender over a drop-tail bottleneck in memory: one way 20 ms each
// direction, 1.25 MB/s, a queue of 400 KB (eight times the 50 KB path),
// a receiver that acknowledges every segment cumulatively and keeps what
// comes out of order. With a loss episode, the first five segments sent
// from the middle of the second half on are lost.
struct Result {
  size_t delivered = 0;  // in the second half
  size_t max_queue = 0;  // bytes waiting at the bottleneck, second half
  size_t drops = 0;      // at the queue
  uint64_t retransmits = 0;
};

Result Run(TcpOptions o, std::chrono::seconds length, bool loss_episode) {
  constexpr double kRate = 1.25e6;  // bytes per second
  constexpr auto kDelay = 20ms;
  constexpr size_t kQueue = 400'000;
  Tcp t(o);
  t.Establish(7, 65535);  // 8 MB of window: the link is the limit
  const auto chunk = Bytes(1 << 16, 3);
  const TcpTime start = t.now, half = start + length / 2, end = start + length;
  const TcpTime lose_from = start + length * 3 / 4;
  int to_lose = loss_episode ? 5 : 0;
  TcpTime link_free = start;
  std::multimap<TcpTime, std::pair<uint32_t, size_t>> at_peer;  // arrivals: seq, length
  std::multimap<TcpTime, uint32_t> at_sender;                   // ACKs
  std::map<uint32_t, size_t> held;
  uint32_t peer_next = t.mine;
  Result r;
  auto send = [&] {
    while (t.c->WriteRoom() > 0) t.c->Write(chunk);
    for (auto& s : t.Take()) {
      if (s.data.empty()) continue;
      if (t.now >= lose_from && to_lose > 0) {
        --to_lose;
        continue;
      }
      const TcpTime from = std::max(t.now, link_free);
      const auto backlog = static_cast<size_t>(std::chrono::duration<double>(from - t.now).count() * kRate);
      if (t.now >= half) r.max_queue = std::max(r.max_queue, backlog);
      if (backlog + s.data.size() > kQueue) {
        ++r.drops;
        continue;
      }
      link_free = from + std::chrono::nanoseconds(static_cast<int64_t>(1e9 * double(s.data.size()) / kRate));
      at_peer.emplace(link_free + kDelay, std::pair{s.seg.seq, s.data.size()});
    }
  };
  send();
  while (t.now < end) {
    TcpTime next = end;
    if (!at_peer.empty()) next = std::min(next, at_peer.begin()->first);
    if (!at_sender.empty()) next = std::min(next, at_sender.begin()->first);
    if (auto w = t.c->NextWake()) next = std::min(next, std::max(*w, t.now));
    t.now = next;
    while (!at_peer.empty() && at_peer.begin()->first <= t.now) {
      auto [seq, len] = at_peer.begin()->second;
      at_peer.erase(at_peer.begin());
      if (seq == peer_next) {
        peer_next += static_cast<uint32_t>(len);
        if (t.now >= half) r.delivered += len;
        for (auto it = held.begin(); it != held.end() && it->first == peer_next; it = held.erase(it)) {
          peer_next += static_cast<uint32_t>(it->second);
          if (t.now >= half) r.delivered += it->second;
        }
      } else if (static_cast<int32_t>(seq - peer_next) > 0) {
        held.emplace(seq, len);
      }
      at_sender.emplace(t.now + kDelay, peer_next);
    }
    while (!at_sender.empty() && at_sender.begin()->first <= t.now) {
      t.In(t.theirs, at_sender.begin()->second, kACK);
      at_sender.erase(at_sender.begin());
    }
    if (auto w = t.c->NextWake(); w && *w <= t.now) t.c->OnTimer(t.now);
    send();
  }
  EXPECT_EQ(t.c->state(), State::kEstablished);
  r.retransmits = t.c->Retransmits();
  return r;
}

}  // namespace bbr_link

TcpOptions WithController(const char* name) {
  TcpOptions o;
  o.send_buffer = 1 << 20;
  if (std::string_view(name) == "cubic") return o;
  std::mt19937_64 rng(7);
  o.congestion_factory = congestion::NewTcpCongestion(name, [rng]() mutable { return rng(); });
  return o;
}

// Both BBRs fill the bottleneck without standing in its queue, also across
// a loss episode; CUBIC over the same link fills the queue until it drops.
TEST(TcpBBR, FillsTheBottleneckWithoutFillingItsQueue) {
  struct Case {
    const char* name;
    bool loss_episode;
    double min_share;  // of the link's rate, second half
    size_t max_queue;  // bytes; the path holds 50 KB, the queue 400 KB
    bool drops;
  } cases[] = {
      {"bbr", false, 0.8, 250'000, false},
      {"bbr3", false, 0.9, 100'000, false},
      {"bbr", true, 0.75, 250'000, false},
      // The cumulative ACK after the hole acknowledges a burst: the
      // aggregation allowance widens the window for a while.
      {"bbr3", true, 0.85, 250'000, false},
      // Drop-tail losses come many to a window; without SACK it recovers
      // slowly, so only the queue is compared.
      {"cubic", false, 0, 400'000, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.name) + (k.loss_episode ? " with a loss episode" : ""));
    auto r = bbr_link::Run(WithController(k.name), 20s, k.loss_episode);
    const double share = double(r.delivered) / (1.25e6 * 10);
    EXPECT_GE(share, k.min_share);
    EXPECT_LE(r.max_queue, k.max_queue);
    if (k.drops) {
      EXPECT_GT(r.max_queue, 390'000u);
    }
    EXPECT_EQ(r.drops > 0, k.drops) << r.drops;
    EXPECT_EQ(r.retransmits > 0, k.drops || k.loss_episode);
  }
}

// After one round trip, BBR's pacer lets out a burst and holds the rest of
// the window for its timer, spread over time; CUBIC sends the window at
// once.
TEST(TcpBBR, PacingSpreadsTheWindow) {
  for (const char* name : {"bbr3", "bbr", "cubic"}) {
    SCOPED_TRACE(name);
    Tcp t(WithController(name));
    t.Open();
    t.now += 100ms;
    t.In(kIrs + 1, kIss + 1, kACK);
    const auto d = Bytes(1 << 20);
    t.c->Write(d);
    const size_t first = t.Take().size();
    EXPECT_GT(first, 0u);
    // The whole flight acknowledged a round trip later.
    t.now += 100ms;
    t.In(t.theirs, t.mine + static_cast<uint32_t>(first * 1460), kACK);
    const size_t window = t.c->Cwnd() / 1460;
    const size_t burst = t.Take().size();
    std::set<TcpTime> when;
    size_t later = 0;
    const TcpTime from = t.now;
    while (burst + later < window && t.now < from + 100ms) {
      auto w = t.c->NextWake();
      ASSERT_TRUE(w);
      t.now = *w;
      t.c->OnTimer(t.now);
      for (auto& s : t.Take()) {
        (void)s;
        ++later;
        when.insert(t.now);
      }
    }
    if (std::string_view(name) == "cubic") {
      EXPECT_EQ(burst, window);
      EXPECT_EQ(later, 0u);
    } else {
      EXPECT_GT(window, burst);
      EXPECT_LT(burst, window);
      EXPECT_GE(burst + later, window);  // the pacer let the rest go within the round trip
      EXPECT_GT(when.size(), 2u);
    }
  }
}

// Two holes in one flight: the fast retransmit loses the first segment,
// the retransmission after the partial ACK the second (sent after the
// first's retransmission, which sits behind it in the adapter's queue).
// The window stays the controller's: no NewReno inflation.
TEST(TcpBBR, HolesReportedLostOnce) {
  for (const char* name : {"bbr", "bbr3"}) {
    SCOPED_TRACE(name);
    TcpOptions o = WithController(name);
    congestion::TcpBBR* cc = nullptr;
    o.congestion_factory = [&cc, make = o.congestion_factory](size_t mss) {
      auto c = make(mss);
      cc = dynamic_cast<congestion::TcpBBR*>(c.get());
      return c;
    };
    Tcp t(o);
    t.Establish();
    ASSERT_NE(cc, nullptr);
    const auto d = Bytes(10 * 1460);
    t.c->Write(d);
    uint32_t high = t.mine;  // the end of what went out
    auto take = [&] {
      auto out = t.Take();
      for (const auto& s : out) high = std::max(high, s.seg.seq + static_cast<uint32_t>(s.data.size()));
      return out;
    };
    const auto out = take();
    ASSERT_GE(out.size(), 4u);
    const uint32_t sent = high;
    for (int i = 0; i < 3; ++i) t.In(t.theirs, t.mine, kACK);
    auto re = take();
    ASSERT_FALSE(re.empty());
    EXPECT_EQ(re[0].seg.seq, t.mine);
    EXPECT_EQ(cc->Lost(), 1460);
    EXPECT_EQ(t.c->Cwnd(), size_t(cc->Sender().GetCongestionWindow()));
    // The third segment was lost too: a partial ACK up to it.
    t.In(t.theirs, t.mine + 2 * 1460, kACK);
    re = take();
    ASSERT_FALSE(re.empty());
    EXPECT_EQ(re[0].seg.seq, t.mine + 2 * 1460);
    EXPECT_EQ(cc->Lost(), 2 * 1460);
    // The first flight all there: none of it is left out or lost twice.
    t.In(t.theirs, sent, kACK);
    EXPECT_EQ(cc->InFlight(), high - sent);
    EXPECT_EQ(cc->Lost(), 2 * 1460);
    EXPECT_EQ(t.c->Retransmits(), 2u);
    EXPECT_EQ(t.c->Cwnd(), size_t(cc->Sender().GetCongestionWindow()));
  }
}

}  // namespace
}  // namespace zarvo::netstack
