// Two of our devices facing each other on a manual clock, with seeded
// randomness: every datagram one emits is handed to the other by the test.
// Then one device against wireguard-go: the binary enters a network
// namespace of its own as it loads, wireguard-go runs a TUN there with
// 10.77.0.1/24 and fd77::1/64, and the test's own sockets on those
// addresses answer what our device and the tunnel-side stack send.
#include "lib/wireguard/device.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "lib/crypto/random.h"
#include "lib/crypto/x25519.h"
#include "lib/netstack/tunnel.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::wireguard {
namespace {

using namespace std::chrono_literals;

// Runs during static initialisation, before main, because unshare moves just the calling thread:
// threads started later inherit the new namespace, while ones already running would stay in the
// old. False means the system refused, and the interop test then skips or fails.
const bool kInOwnNamespace = ::unshare(CLONE_NEWNET) == 0;

// Two lower-case digits per byte, leading zero kept (0x0b gives "0b"), which is the form IpcSet
// reads keys in.
std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// The same seed gives the same key on every run, so two sides can share a secret by naming one
// seed, as Duo does with KeyOf(9) for the preshared key.
Key KeyOf(uint8_t seed) {
  Key k;
  std::mt19937 r(seed);
  for (auto& b : k) b = static_cast<uint8_t>(r());
  return k;
}

// An IPv4 packet of n payload bytes from src to dst (only what the device
// reads is filled).
std::vector<uint8_t> Ip4(const char* src, const char* dst, size_t n = 20) {
  std::vector<uint8_t> p(20 + n, 0xab);
  // Version 4 and a header of five 32-bit words, which is the 20 bytes reserved above.
  p[0] = 0x45;
  // Total length, high byte first: n = 1000 makes 1020 bytes, stored as 0x03 0xfc.
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  // The results are dereferenced unchecked, so src and dst must be valid IPv4 text.
  auto s = netip::ParseAddr(src)->As4(), d = netip::ParseAddr(dst)->As4();
  std::copy(s.begin(), s.end(), p.begin() + 12);
  std::copy(d.begin(), d.end(), p.begin() + 16);
  return p;
}

// One device with its own random stream and the address its datagrams seem to come from. The
// random callback holds this, so a Side has to stay where it was built; a copy or move would leave
// the callback pointing at the old object.
struct Side {
  Side(uint8_t seed, std::shared_ptr<std::chrono::system_clock::time_point> wall)
      : rng(seed), dev(KeyOf(seed), DeviceEnv{[this](std::span<uint8_t> b) {
                                               for (auto& x : b) x = static_cast<uint8_t>(rng());
                                             },
                                             [wall] { return *wall; }}) {}
  // Declared before dev so that it is already seeded if the device draws random bytes while being
  // built.
  std::mt19937 rng;
  Device dev;
  // Passed by the test as the source of this side's datagrams; the device itself is not told it.
  netip::AddrPort addr;
};

// Two sides joined by an imaginary network. Send and Run exchange datagrams without letting time
// pass, and Advance moves the clocks. The packets that come out of the devices on the way pile up
// in a_got and b_got across calls, so a test that counts from zero again has to clear them.
class Duo {
 public:
  Duo() : wall(std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::time_point{} +
                                                                          std::chrono::hours(500000))),
          a(1, wall), b(2, wall) {
    a.addr = *netip::ParseAddrPort("192.0.2.1:51820");
    b.addr = *netip::ParseAddrPort("192.0.2.2:51820");
    PeerConfig to_b;
    to_b.public_key = b.dev.PublicKey();
    // Both sides need the same preshared key, or the handshake between them fails.
    to_b.preshared_key = KeyOf(9);
    to_b.allowed_ips = {*netip::ParsePrefix("10.0.0.2/32")};
    to_b.endpoint = b.addr;
    a.dev.AddPeer(to_b);
    PeerConfig to_a;
    to_a.public_key = a.dev.PublicKey();
    to_a.preshared_key = KeyOf(9);
    to_a.allowed_ips = {*netip::ParsePrefix("10.0.0.1/32")};
    b.dev.AddPeer(to_a);  // no endpoint: b learns it from a
  }
  // Hands every datagram across until both are quiet; returns what passed
  // (from a: true) with its size.
  std::vector<std::pair<bool, size_t>> Run(Output& from_a, Output& from_b,
                                           const std::function<bool(bool, std::vector<uint8_t>&)>& keep = {}) {
    // Works in rounds: what both sides emitted goes in, and the answers become the next round's
    // input. The caller's outputs are used up on the way and hold no datagrams at the end.
    std::vector<std::pair<bool, size_t>> seen;
    while (!from_a.datagrams.empty() || !from_b.datagrams.empty()) {
      Output na, nb;
      for (auto& d : from_a.datagrams) {
        seen.emplace_back(true, d.bytes.size());
        // A keep that returns false loses the datagram in transit, yet it still counts in the
        // returned list. The bytes are passed by mutable reference, so keep can also alter them
        // before delivery.
        if (!keep || keep(true, d.bytes)) b.dev.Receive(d.bytes, a.addr, now, nb);
      }
      for (auto& d : from_b.datagrams) {
        seen.emplace_back(false, d.bytes.size());
        if (!keep || keep(false, d.bytes)) a.dev.Receive(d.bytes, b.addr, now, na);
      }
      // Packets are gathered each round because na and nb end with it; only their datagrams are
      // carried on.
      for (auto& p : na.packets) a_got.push_back(p);
      for (auto& p : nb.packets) b_got.push_back(p);
      from_a.datagrams = std::move(na.datagrams);
      from_b.datagrams = std::move(nb.datagrams);
    }
    return seen;
  }
  // Runs both devices' timers up to now + d.
  std::vector<std::pair<bool, size_t>> Advance(std::chrono::nanoseconds d,
                                               const std::function<bool(bool, std::vector<uint8_t>&)>& keep = {}) {
    // Jumps from one wake-up to the next instead of ticking, so each timer fires at exactly its
    // own time and its datagrams are delivered at that instant. Whatever those deliveries schedule
    // is seen by the next pass.
    const Time end = now + d;
    std::vector<std::pair<bool, size_t>> seen;
    for (;;) {
      auto wa = a.dev.NextWake(), wb = b.dev.NextWake();
      std::optional<Time> w = wa;
      // Takes the earlier of the two wake-ups, where a device without a timer has none to offer.
      if (wb && (!w || *wb < *w)) w = wb;
      // A timer due exactly at the end still runs, which lets a test check a limit to the second.
      if (!w || *w > end) break;
      *wall += *w - now;
      // The monotonic and the wall clock move by the same step, so handshake timestamps grow along
      // with the timers.
      now = *w;
      Output oa, ob;
      // Both devices are called although perhaps just one is due.
      a.dev.OnTimer(now, oa);
      b.dev.OnTimer(now, ob);
      for (auto& s : Run(oa, ob, keep)) seen.push_back(s);
    }
    *wall += end - now;
    // The clock ends at now + d even when no timer was left to run.
    now = end;
    return seen;
  }
  // a sends one packet to b and everything is carried.
  std::vector<std::pair<bool, size_t>> Send(const std::vector<uint8_t>& pkt,
                                            const std::function<bool(bool, std::vector<uint8_t>&)>& keep = {}) {
    Output oa, ob;
    a.dev.SendPacket(pkt, now, oa);
    return Run(oa, ob, keep);
  }

  // Must precede a and b: members are built in order of declaration, and both sides copy this
  // pointer.
  std::shared_ptr<std::chrono::system_clock::time_point> wall;
  Side a, b;
  Time now = Time{} + 1000h;
  std::vector<std::vector<uint8_t>> a_got, b_got;
};

TEST(WireGuardNoise, ProtocolConstants) {
  // The size less one leaves out the terminating zero, which is not part of the hashed text.
  Key c = Hash(std::span(reinterpret_cast<const uint8_t*>(kConstruction), sizeof kConstruction - 1));
  EXPECT_EQ(Hex(c), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  Key h = Hash(c, std::span(reinterpret_cast<const uint8_t*>(kIdentifier), sizeof kIdentifier - 1));
  EXPECT_EQ(Hex(h), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
  // TAI64N: 2^62 + 10 + seconds, then nanoseconds.
  auto ts = Timestamp(std::chrono::system_clock::time_point{} + 1s + 5ns);
  // 2^62 + 10 + 1 is 0x400000000000000b in eight bytes, and the 5 ns fill the last four.
  EXPECT_EQ(Hex(ts), "400000000000000b00000005");
}

// Follows one session through its life: the first packet has to wait for the handshake, the answer
// goes out at once, and the silence after it brings a keep-alive.
TEST(WireGuardDevice, HandshakeThenDataBothWays) {
  Duo d;
  auto seen = d.Send(Ip4("10.0.0.1", "10.0.0.2", 33));
  // Initiation, response, then the waiting packet (53 bytes, padded to 64).
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0], std::make_pair(true, size_t{148}));
  EXPECT_EQ(seen[1], std::make_pair(false, size_t{92}));
  EXPECT_EQ(seen[2], std::make_pair(true, size_t{16 + 64 + 16}));
  ASSERT_EQ(d.b_got.size(), 1u);
  EXPECT_EQ(d.b_got[0], Ip4("10.0.0.1", "10.0.0.2", 33));
  EXPECT_TRUE(d.a.dev.HasSession(0, d.now));
  EXPECT_TRUE(d.b.dev.HasSession(0, d.now));
  // b answers to the endpoint it learnt.
  Output ob, oa;
  d.b.dev.SendPacket(Ip4("10.0.0.2", "10.0.0.1", 1000), d.now, ob);
  // The session exists by now, so the packet leaves directly with no handshake before it.
  ASSERT_EQ(ob.datagrams.size(), 1u);
  EXPECT_EQ(ob.datagrams[0].to, d.a.addr);
  d.Run(oa, ob);
  ASSERT_EQ(d.a_got.size(), 1u);
  EXPECT_EQ(d.a_got[0], Ip4("10.0.0.2", "10.0.0.1", 1000));
  // a got data and sent none back: a keep-alive of 32 bytes after 10 s.
  auto ka = d.Advance(11s);
  // Just one side owes a keep-alive: b's data already answered what it had received from a.
  ASSERT_EQ(ka.size(), 1u);
  EXPECT_EQ(ka[0], std::make_pair(true, kKeepaliveSize));
}

// First spoils an initiation in one place per case and expects neither a reply nor a session. Then
// it uses a working session to replay and forge messages, and to send packets that the allowed IPs
// exclude.
TEST(WireGuardDevice, BadInputIsDroppedSilently) {
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&, const Key& mac1_key)> spoil;  // of a's initiation
  } cases[] = {
      {"unknown type", [](auto& m, const Key&) { m[0] = 9; }},
      {"reserved byte set", [](auto& m, const Key&) { m[2] = 1; }},
      {"short", [](auto& m, const Key&) { m.pop_back(); }},
      {"long", [](auto& m, const Key&) { m.push_back(0); }},
      {"bad mac1", [](auto& m, const Key&) { m[120] ^= 1; }},
      {"bad static, mac1 mended", [](auto& m, const Key& k) {
         // Byte 50 lies in the encrypted static key. Since mac1 covers the first 116 bytes, it is
         // computed again and put back at 116, so the message passes that check and has to be
         // refused at decryption. Without the new MAC this case would test the same thing as "bad
         // mac1".
         m[50] ^= 1;
         Mac mac = KeyedMac(k, std::span(m).first(116));
         std::copy(mac.begin(), mac.end(), m.begin() + 116);
       }},
  };
  for (const Case& k : cases) {
    // A fresh pair per case, so no handshake state left by one can hide the outcome of the next.
    Duo d;
    Output oa, ob;
    d.a.dev.SendPacket(Ip4("10.0.0.1", "10.0.0.2"), d.now, oa);
    ASSERT_EQ(oa.datagrams.size(), 1u);
    auto m = oa.datagrams[0].bytes;
    const char label[] = "mac1----";
    // The mac1 key is the hash of the label and the receiver's public key, hence b's key for a
    // message that a sends. The length 8 leaves out the terminating zero.
    k.spoil(m, Hash(std::span(reinterpret_cast<const uint8_t*>(label), 8), d.b.dev.PublicKey()));
    d.b.dev.Receive(m, d.a.addr, d.now, ob);
    EXPECT_TRUE(ob.datagrams.empty()) << k.name;
    EXPECT_FALSE(d.b.dev.HasSession(0, d.now)) << k.name;
  }
  // A replayed initiation, a response nobody waits for, replayed and
  // unknown transport messages, and a packet from outside a's allowed IPs.
  Duo d;
  // Keeps a's side of a good exchange as raw bytes: index 0 is the initiation and index 1 the data
  // message.
  std::vector<std::vector<uint8_t>> from_a;
  d.Send(Ip4("10.0.0.1", "10.0.0.2"), [&](bool a_side, std::vector<uint8_t>& m) {
    if (a_side) from_a.push_back(m);
    return true;
  });
  ASSERT_EQ(from_a.size(), 2u);
  ASSERT_EQ(d.b_got.size(), 1u);
  Output ob, oa;
  d.b.dev.Receive(from_a[0], d.a.addr, d.now, ob);  // the initiation again
  EXPECT_TRUE(ob.datagrams.empty());
  d.b.dev.Receive(from_a[1], d.a.addr, d.now, ob);  // the data again
  auto unknown = from_a[1];
  // Byte 4 starts the receiver index of a transport message, so b is asked for a session it does
  // not have.
  unknown[4] ^= 0xff;
  d.b.dev.Receive(unknown, d.a.addr, d.now, ob);
  // Covers both the replayed and the altered message, as they were received into the same output.
  EXPECT_TRUE(ob.packets.empty());
  Output ob2;
  d.b.dev.SendPacket(Ip4("10.0.0.2", "10.0.0.1"), d.now, ob2);
  // Dresses a data message up as a response: 40 bytes of packet pad to 48 and make 80 with header
  // and tag, resize adds zeros up to 92, and the type byte is replaced. Size and type then fit,
  // but a has no handshake waiting for it.
  auto resp_like = ob2.datagrams[0].bytes;
  resp_like.resize(kResponseSize);
  resp_like[0] = kResponse;
  d.a.dev.Receive(resp_like, d.b.addr, d.now, oa);
  EXPECT_TRUE(oa.datagrams.empty());
  d.Send(Ip4("10.0.0.7", "10.0.0.2"));  // a routes it (destination), b refuses the source
  // Still the one packet from the first Send.
  EXPECT_EQ(d.b_got.size(), 1u);
  Output none;
  d.a.dev.SendPacket(Ip4("10.0.0.1", "10.0.0.99"), d.now, none);  // no peer holds it
  EXPECT_TRUE(none.datagrams.empty());
}

// With load switched on, b answers the first initiation with a cookie instead of a response. The
// exchange has to recover by itself, with b still under load, once a retries.
TEST(WireGuardDevice, CookieUnderLoadThenMac2) {
  Duo d;
  d.b.dev.SetUnderLoad(true);
  auto seen = d.Send(Ip4("10.0.0.1", "10.0.0.2"));
  // The initiation and the cookie reply, then quiet: a stores the cookie and does not retry at
  // once.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::make_pair(false, kCookieReplySize));
  EXPECT_TRUE(d.a.dev.HoldsCookie(0));
  EXPECT_FALSE(d.a.dev.HasSession(0, d.now));
  // The retry carries mac2 and goes through.
  auto retry = d.Advance(6s);
  ASSERT_GE(retry.size(), 3u);
  EXPECT_EQ(retry[0], std::make_pair(true, kInitiationSize));
  EXPECT_EQ(retry[1], std::make_pair(false, kResponseSize));
  // The packet handed over before the cookie was held back all the while and arrives after the
  // retry.
  EXPECT_EQ(d.b_got.size(), 1u);
}

// Measures the handshake timers from outside, by the times of the datagrams and the count of
// initiations. Each block builds its own pair, so its clock and sessions start afresh.
TEST(WireGuardDevice, TimersOnAManualClock) {
  {
    // Nobody answers: an initiation every 5 s plus at most 1/3 s, for 90 s.
    Duo d;
    const Time start = d.now;
    std::vector<std::chrono::milliseconds> at;
    // Loses the datagrams of both sides and notes when a sent its own, in milliseconds from the
    // start.
    auto drop = [&](bool a_side, std::vector<uint8_t>&) {
      if (a_side) at.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d.now - start));
      return false;
    };
    d.Send(Ip4("10.0.0.1", "10.0.0.2"), drop);
    d.Advance(200s, drop);
    // Retries at the slowest pace still make 17: sixteen gaps of 5.333 s end at 85.3 s, inside the
    // 90 s. At the fastest pace the attempts at 0, 5 and so on up to 85 s make 18.
    ASSERT_GE(at.size(), 17u);
    ASSERT_LE(at.size(), 19u);
    for (size_t i = 1; i < at.size(); ++i) {
      EXPECT_GE(at[i] - at[i - 1], 5000ms) << i;
      EXPECT_LE(at[i] - at[i - 1], 5333ms) << i;
    }
    EXPECT_LT(at.back(), 90000ms);
    // After giving up, a has no timer left at all, so an idle device would not keep waking its
    // owner.
    EXPECT_FALSE(d.a.dev.NextWake().has_value());
  }
  {
    // Rekey on send after 120 s; sessions rejected after 180 s.
    Duo d;
    d.Send(Ip4("10.0.0.1", "10.0.0.2"));
    EXPECT_EQ(d.a.dev.HandshakesSent(0), 1u);
    d.Advance(100s);
    d.Send(Ip4("10.0.0.1", "10.0.0.2"));
    // At 100 s the session is younger than the 120 s limit, so sending starts no new handshake.
    EXPECT_EQ(d.a.dev.HandshakesSent(0), 1u);
    // Brings the session to 121 s, just past the limit.
    d.Advance(21s);
    auto seen = d.Send(Ip4("10.0.0.1", "10.0.0.2"));
    EXPECT_EQ(d.a.dev.HandshakesSent(0), 2u);
    // All three packets arrived, including the one whose sending started the second handshake.
    EXPECT_EQ(d.b_got.size(), 3u);
    // Without traffic both sessions age out.
    Duo e;
    e.Send(Ip4("10.0.0.1", "10.0.0.2"));
    // Everything sent meanwhile is lost, so no new handshake can complete and refresh the sessions
    // before they pass 180 s.
    e.Advance(181s, [](bool, std::vector<uint8_t>&) { return false; });
    EXPECT_FALSE(e.a.dev.HasSession(0, e.now));
    EXPECT_FALSE(e.b.dev.HasSession(0, e.now));
  }
}

// 540 s after the last handshake with no new one, both sides forget the
// session keys; the next packet makes a new handshake.
TEST(WireGuardDevice, KeysWipedAfterThreeRejectTimes) {
  // Checks the wipe from both sides of its limit, then that a device without keys can start again,
  // and last that a later handshake postpones the wipe.
  Duo d;
  d.Send(Ip4("10.0.0.1", "10.0.0.2"));
  ASSERT_TRUE(d.a.dev.HoldsKeys(0));
  ASSERT_TRUE(d.b.dev.HoldsKeys(0));
  // Loses whatever the timers send, so that no handshake completes while the time passes.
  auto quiet = [](bool, std::vector<uint8_t>&) { return false; };
  // At 539 s the sessions have long been too old for use, yet their keys are still held. HoldsKeys
  // and HasSession therefore answer different questions.
  d.Advance(kZeroKeysAfter - 1s, quiet);
  EXPECT_TRUE(d.a.dev.HoldsKeys(0));
  EXPECT_TRUE(d.b.dev.HoldsKeys(0));
  // Reaches 540 s exactly; Advance runs a timer that is due at its end.
  d.Advance(1s, quiet);
  EXPECT_FALSE(d.a.dev.HoldsKeys(0));
  EXPECT_FALSE(d.b.dev.HoldsKeys(0));
  EXPECT_EQ(kZeroKeysAfter, 540s);
  // Read here rather than assumed to be 1, since initiations sent and lost during the wait would
  // count too.
  const uint64_t before = d.a.dev.HandshakesSent(0);
  d.b_got.clear();
  d.Send(Ip4("10.0.0.1", "10.0.0.2"));
  EXPECT_EQ(d.a.dev.HandshakesSent(0), before + 1);
  EXPECT_EQ(d.b_got.size(), 1u);
  // A handshake in between moves the wipe on.
  Duo e;
  e.Send(Ip4("10.0.0.1", "10.0.0.2"));
  e.Advance(300s, quiet);
  e.Send(Ip4("10.0.0.1", "10.0.0.2"));  // a new handshake (the session is past 180 s)
  e.Advance(300s, quiet);
  // The clock stands at 600 s. The first handshake alone would have had its keys wiped at 540 s,
  // but the second, at 300 s, moved that to 840 s.
  EXPECT_TRUE(e.a.dev.HoldsKeys(0));
  // Goes to 841 s, one second past the moved limit.
  e.Advance(241s, quiet);
  EXPECT_FALSE(e.a.dev.HoldsKeys(0));
}

// All steps run on one window, so their order matters: each result depends on the counters
// accepted before it. Once 5000 is in, 2953 is 2047 behind and still fits, while 2952 is 2048
// behind and is refused. For the same reason 6 fails at the end, although it was not seen before.
// Late counters inside the window, such as 3 after 5 or 4999 after 5000, pass once.
TEST(WireGuardReplay, Window) {
  ReplayWindow w;
  struct Step {
    uint64_t counter;
    bool want;
  } steps[] = {
      {0, true},    {0, false},    {5, true},     {3, true},      {3, false},         {5000, true},
      {5000 - 2047, true}, {5000 - 2048, false}, {4999, true}, {kRejectAfterMessages, false}, {6, false},
  };
  for (const Step& s : steps) EXPECT_EQ(w.Accept(s.counter), s.want) << s.counter;
}


// Drives IpcSet through one device: a full configuration, an update, and a removal at the end. The
// failing texts in between go to devices of their own, so they cannot disturb its state.
TEST(WireGuardIpc, ConfigurationText) {
  const std::string priv = Hex(KeyOf(30)), pub = Hex(crypto::X25519PublicKey(KeyOf(31))), psk = Hex(KeyOf(32));
  auto env = DeviceEnv{[](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), 1); },
                       [] { return std::chrono::system_clock::time_point{}; }};
  // Starts with another private key, so the public key read back below proves that the private_key
  // line took effect.
  Device d(KeyOf(1), env);
  ASSERT_TRUE(d.IpcSet("private_key=" + priv + "\nlisten_port=0\npublic_key=" + pub + "\npreshared_key=" + psk +
                       "\nendpoint=[::ffff:127.0.0.1]:51820\nallowed_ip=10.0.0.9/24\nallowed_ip=::/0\n"
                       "persistent_keepalive_interval=25\n"));
  EXPECT_EQ(d.PublicKey(), crypto::X25519PublicKey(KeyOf(30)));
  ASSERT_EQ(d.Peers(), 1u);
  EXPECT_EQ(Hex(d.PeerAt(0).public_key), pub);
  EXPECT_EQ(Hex(d.PeerAt(0).preshared_key), psk);
  // The mapped form given in the text has been reduced to plain IPv4.
  EXPECT_EQ(d.PeerAt(0).endpoint->ToString(), "127.0.0.1:51820");
  ASSERT_EQ(d.PeerAt(0).allowed_ips.size(), 2u);
  EXPECT_EQ(d.PeerAt(0).allowed_ips[0].ToString(), "10.0.0.0/24");
  EXPECT_EQ(d.PeerAt(0).persistent_keepalive, 25s);
  // An update moves the endpoint of a known peer and makes no new one.
  const std::string other = Hex(crypto::X25519PublicKey(KeyOf(33)));
  // Two sections: the first finds its peer and changes its endpoint. The second names an unknown
  // key, so the peer made for it is dropped again by update_only and its endpoint line is passed
  // over.
  ASSERT_TRUE(d.IpcSet("public_key=" + pub + "\nupdate_only=true\nendpoint=192.0.2.7:1\npublic_key=" + other +
                       "\nupdate_only=true\nendpoint=192.0.2.8:1\n"));
  ASSERT_EQ(d.Peers(), 1u);
  EXPECT_EQ(d.PeerAt(0).endpoint->ToString(), "192.0.2.7:1");
  // An update without replace_allowed_ips leaves the list as it was.
  EXPECT_EQ(d.PeerAt(0).allowed_ips.size(), 2u);
  // Failures name the key, never the value.
  struct Case {
    // Here secret is a piece of the offending value that must not show up in the error; an empty
    // one skips that check. The bad private key keeps its 64 characters and fails on the digits
    // "zz", while the preshared key has 65 and fails on length. The h1 line is unknown because it
    // stands after a public_key, where device keys are no longer accepted.
    std::string text, want, secret;
  } cases[] = {
      {"private_key=" + priv.substr(2) + "zz", "IpcSet: invalid value for key private_key", priv.substr(2, 40)},
      {"public_key=" + pub + "\npreshared_key=" + psk + "0", "IpcSet: invalid value for key preshared_key",
       psk.substr(0, 40)},
      {"public_key=" + pub + "\nendpoint=nowhere", "IpcSet: invalid value for key endpoint", "nowhere"},
      {"public_key=" + pub + "\nallowed_ip=10.0.0.0/33", "IpcSet: invalid value for key allowed_ip", "/33"},
      {"public_key=" + pub + "\nprotocol_version=2", "IpcSet: invalid value for key protocol_version", ""},
      {"bogus=3", "IpcSet: unknown key bogus", ""},
      {"public_key=" + pub + "\nh1=5", "IpcSet: unknown key h1", ""},
      {"private_key" + priv, "IpcSet: a line without '='", priv.substr(0, 40)},
  };
  for (const Case& k : cases) {
    // A failing text may leave its earlier lines applied, so each case gets a new device.
    Device e(KeyOf(1), env);
    auto r = e.IpcSet(k.text);
    ASSERT_FALSE(r) << k.want;
    EXPECT_EQ(r.error().Text(), k.want);
    if (!k.secret.empty()) {
      EXPECT_EQ(r.error().Text().find(k.secret), std::string::npos) << k.want;
    }
  }
  // A removal ends the peer.
  ASSERT_TRUE(d.IpcSet("public_key=" + pub + "\nremove=true\n"));
  EXPECT_EQ(d.Peers(), 0u);
}

// Gives both sides the same junk, padding and message types, and looks at the raw datagrams to see
// each setting in its place. Then it checks that one-sided settings stop the traffic and that
// ambiguous ones are refused.
TEST(WireGuardAmnezia, FirstGenerationOursToOurs) {
  const std::string awg = "jc=3\njmin=10\njmax=50\ns1=15\ns2=20\nh1=123456\nh2=234567\nh3=345678\nh4=456789\n";
  Duo d;
  ASSERT_TRUE(d.a.dev.IpcSet(awg));
  ASSERT_TRUE(d.b.dev.IpcSet(awg));
  // Copies are taken as the datagrams pass, each with its direction; returning true lets them
  // through.
  std::vector<std::pair<bool, std::vector<uint8_t>>> wire;
  d.Send(Ip4("10.0.0.1", "10.0.0.2"), [&](bool a_side, std::vector<uint8_t>& m) {
    wire.emplace_back(a_side, m);
    return true;
  });
  ASSERT_EQ(d.b_got.size(), 1u);
  // Three junk datagrams, the initiation behind 15 bytes, the response
  // behind 20, then data, each type replaced.
  ASSERT_EQ(wire.size(), 6u);
  // Junk lengths are random between jmin and jmax, so the test checks the range and no exact size.
  for (int i = 0; i < 3; ++i) {
    EXPECT_GE(wire[i].second.size(), 10u);
    EXPECT_LE(wire[i].second.size(), 50u);
  }
  // Reads the four-byte message type, low byte first, at the offset where the padding ends.
  auto le32 = [](const std::vector<uint8_t>& m, size_t off) {
    return uint32_t{m[off]} | uint32_t{m[off + 1]} << 8 | uint32_t{m[off + 2]} << 16 | uint32_t{m[off + 3]} << 24;
  };
  EXPECT_EQ(wire[3].second.size(), 15 + kInitiationSize);
  // The type sits behind the s1 bytes of padding, not at the front of the datagram.
  EXPECT_EQ(le32(wire[3].second, 15), 123456u);
  EXPECT_EQ(wire[4].second.size(), 20 + kResponseSize);
  EXPECT_EQ(le32(wire[4].second, 20), 234567u);
  // Data messages carry no padding, so their type is at offset 0.
  EXPECT_EQ(le32(wire[5].second, 0), 456789u);
  // A plain device and an AmneziaWG one do not understand each other.
  Duo e;
  ASSERT_TRUE(e.b.dev.IpcSet(awg));
  // Here a stays plain while b expects the changed types, so the initiation goes unanswered and
  // the packet keeps waiting.
  e.Send(Ip4("10.0.0.1", "10.0.0.2"));
  EXPECT_TRUE(e.b_got.empty());
  // Settings that cannot tell messages apart are refused.
  for (const char* bad : {"h1=5\nh2=5", "jmin=60\njmax=50", "s1=0\ns2=56", "jc=500"}) {
    Device x(KeyOf(1), DeviceEnv{[](std::span<uint8_t> b) { std::fill(b.begin(), b.end(), 1); },
                                 [] { return std::chrono::system_clock::time_point{}; }});
    EXPECT_FALSE(x.IpcSet(bad)) << bad;
  }
}

// ---- against wireguard-go ------------------------------------------------------

std::string Base64(std::span<const uint8_t> b) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string s;
  for (size_t i = 0; i < b.size(); i += 3) {
    // Packs up to three bytes into 24 bits, with zeros for the missing ones, and cuts them into
    // four groups of six. A 32-byte key is ten full triples and two bytes over, which gives 44
    // characters with a single '=' at the end.
    uint32_t v = uint32_t{b[i]} << 16 | (i + 1 < b.size() ? uint32_t{b[i + 1]} << 8 : 0) |
                 (i + 2 < b.size() ? b[i + 2] : 0);
    s += t[v >> 18 & 63];
    s += t[v >> 12 & 63];
    s += i + 1 < b.size() ? t[v >> 6 & 63] : '=';
    s += i + 2 < b.size() ? t[v & 63] : '=';
  }
  return s;
}

// Returns what the command wrote to standard output, newline included. The exit status is dropped,
// and a command that could not be started gives an empty string, so callers check the text itself.
std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
  ::pclose(f);
  return out;
}

// Writes the address into ss in the form the socket calls take and returns the length that goes
// with its family. The port is put in network order, and fields not set here stay zero from the
// clearing.
socklen_t Sock(const netip::AddrPort& ap, sockaddr_storage& ss) {
  ss = {};
  if (ap.addr().Is4()) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(ap.port());
    auto b = ap.addr().As4();
    std::memcpy(&a->sin_addr, b.data(), 4);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(ap.port());
  std::memcpy(&a->sin6_addr, ap.addr().As16().data(), 16);
  return sizeof *a;
}

// Our device between a loopback UDP socket and the tunnel-side stack, on
// the steady clock: one thread carries the stack's packets out, one the
// datagrams in (and runs the timers).
class Tunnel {
 public:
  Tunnel(const Key& priv, PeerConfig peer, netstack::TunnelStack& stack)
      : dev_(priv, DeviceEnv{[](std::span<uint8_t> b) { (void)crypto::RandomFill(b); },
                             [] { return std::chrono::system_clock::now(); }}),
        stack_(stack) {
    // The peer is added before the threads start, so this call needs no lock.
    dev_.AddPeer(std::move(peer));
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss;
    // Port 0 lets the kernel pick a free one, which Port() reads back.
    socklen_t len = Sock(*netip::ParseAddrPort("127.0.0.1:0"), ss);
    ::bind(udp_, reinterpret_cast<sockaddr*>(&ss), len);
    // The threads come last because both use the device and the socket from their first step.
    out_ = std::thread([this] { Out(); });
    in_ = std::thread([this] { In(); });
  }
  ~Tunnel() {
    // The flag ends In at its next pass, and closing the stack makes the blocked Read in Out fail.
    // Both threads are joined before the socket is closed, so neither can use a closed descriptor.
    // The stack is closed as well and cannot be used after the tunnel.
    stop_ = true;
    (void)stack_.Close();
    out_.join();
    in_.join();
    ::close(udp_);
  }

 private:
  // Called by both threads without the lock. Each passes an Output of its own, so they share
  // nothing here but the socket and the stack.
  void Send(Output& o) {
    for (auto& d : o.datagrams) {
      sockaddr_storage ss;
      socklen_t len = Sock(d.to, ss);
      ::sendto(udp_, d.bytes.data(), d.bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), len);
    }
    for (auto& p : o.packets) {
      // Write takes a batch of packets, and this is a batch of one.
      std::span<const uint8_t> one[] = {p};
      (void)stack_.Write(one, 0);
    }
  }
  void Out() {
    // The spans point into these buffers, which therefore are not resized for as long as the loop
    // runs.
    std::vector<std::vector<uint8_t>> bufs(stack_.BatchSize(), std::vector<uint8_t>(65536));
    std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
    std::vector<size_t> sizes(bufs.size());
    for (;;) {
      auto n = stack_.Read(spans, sizes, 0);
      // A failed read, as after Close in the destructor, is how this thread ends.
      if (!n) return;
      Output o;
      {
        // The device is shared with the receiving thread. The lock covers just the work on it and
        // is released before Send, so a slow socket or stack does not hold up the other thread.
        std::lock_guard lock(mu_);
        for (size_t i = 0; i < *n; ++i)
          dev_.SendPacket(std::span(bufs[i]).first(sizes[i]), std::chrono::steady_clock::now(), o);
      }
      Send(o);
    }
  }
  void In() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd p{udp_, POLLIN, 0};
      // The 20 ms limit matters when nothing arrives: it bounds both how late a timer can run and
      // how long the destructor waits for this thread.
      int r = ::poll(&p, 1, 20);
      Output o;
      {
        std::lock_guard lock(mu_);
        // Taken after the lock, as in Out. Were it read before, the other thread could get in
        // first with a later time and the device would see the clock go back.
        const auto now = std::chrono::steady_clock::now();
        if (r > 0) {
          sockaddr_storage ss;
          socklen_t len = sizeof ss;
          ssize_t n = ::recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
          auto* a = reinterpret_cast<sockaddr_in*>(&ss);
          if (n > 0 && ss.ss_family == AF_INET) {
            std::array<uint8_t, 4> ip;
            std::memcpy(ip.data(), &a->sin_addr, 4);
            dev_.Receive(std::span(buf).first(static_cast<size_t>(n)),
                         netip::AddrPort(netip::Addr::V4(ip), ntohs(a->sin_port)), now, o);
          }
        }
        // Runs on every pass, whether or not a datagram came, without asking the device when it is
        // due.
        dev_.OnTimer(now, o);
      }
      Send(o);
    }
  }

  // Guards dev_, which both threads call.
  std::mutex mu_;
  Device dev_;
  netstack::TunnelStack& stack_;
  int udp_ = -1;
  std::atomic<bool> stop_{false};
  std::thread out_, in_;

 public:
  // The port the kernel chose at bind, in host order; the test gives it to wireguard-go as our
  // endpoint.
  uint16_t Port() const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
};

// Echoes every stream and datagram that reaches a socket of the kernel.
class KernelEcho {
 public:
  // Opens a TCP and a UDP socket on each address with a thread for each socket. Failures are
  // reported with EXPECT because the ASSERT macros return from the function, which a constructor
  // does not allow.
  explicit KernelEcho(const std::vector<std::string>& addrs) {
    EXPECT_EQ(::pipe2(stop_, O_CLOEXEC), 0);
    for (const auto& a : addrs) {
      auto ap = *netip::ParseAddrPort(a);
      sockaddr_storage ss;
      socklen_t len = Sock(ap, ss);
      int t = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(t, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      EXPECT_EQ(::bind(t, reinterpret_cast<sockaddr*>(&ss), len), 0) << a;
      ::listen(t, 16);
      int u = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      EXPECT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&ss), len), 0) << a;
      fds_.push_back(t);
      fds_.push_back(u);
      // Holds the listener by value. The shutdown in the destructor makes accept fail, and that
      // ends the loop.
      threads_.emplace_back([t] {
        for (;;) {
          int c = ::accept(t, nullptr, nullptr);
          if (c < 0) return;
          // Each connection gets a thread of its own, which ends when the client closes or the
          // connection breaks. It is detached and holds nothing but the descriptor, so the echo
          // object may go before it does.
          std::thread([c] {
            char b[65536];
            ssize_t n;
            while ((n = ::recv(c, b, sizeof b, 0)) > 0) ::send(c, b, static_cast<size_t>(n), MSG_NOSIGNAL);
            ::close(c);
          }).detach();
        }
      });
      threads_.emplace_back([u, stop = stop_[0]] {
        char b[65536];
        for (;;) {
          // A UDP socket's shutdown wakes no reader: the pipe does.
          pollfd p[2] = {{u, POLLIN, 0}, {stop, POLLIN, 0}};
          // Closing the write end of the pipe raises a hang-up on the read end, so any event there
          // means stop, even though no byte was written.
          if (::poll(p, 2, -1) < 0 || p[1].revents) return;
          sockaddr_storage from;
          socklen_t fl = sizeof from;
          ssize_t n = ::recvfrom(u, b, sizeof b, 0, reinterpret_cast<sockaddr*>(&from), &fl);
          if (n < 0) return;
          ::sendto(u, b, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
        }
      });
    }
  }
  ~KernelEcho() {
    ::close(stop_[1]);
    // Wakes the accept threads. Descriptors are closed after the joins, since a number freed
    // earlier could be given to another file while a thread still uses it.
    for (int f : fds_) ::shutdown(f, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int f : fds_) ::close(f);
    ::close(stop_[0]);
  }

 private:
  int stop_[2] = {-1, -1};
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// Puts our device and stack on one end and wireguard-go with the kernel's own sockets on the
// other, both in this namespace. Setup order matters: the interface must exist before wg
// configures it, its addresses before the echo can bind to them, and its port must be known before
// our peer gets an endpoint.
TEST(WireGuardInterop, OurDeviceAndStackAgainstWireguardGo) {
  if (!kInOwnNamespace) ZARVO_SKIP_OR_FAIL_IN_CI("network namespaces are refused here (unshare)");
  if (::access("/dev/net/tun", R_OK | W_OK) != 0) ZARVO_SKIP_OR_FAIL_IN_CI("/dev/net/tun is not usable");
  ZARVO_REQUIRE_PROGRAM("wireguard-go");
  ZARVO_REQUIRE_PROGRAM("wg");
  // A new namespace starts with its loopback down, and the encrypted datagrams of both ends travel
  // over 127.0.0.1.
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  testing::TempDir dir;
  // The UAPI socket folder is shared by every namespace: the name is ours.
  const std::string name = "wgz" + std::to_string(::getpid());
  ::setenv("WG_PROCESS_FOREGROUND", "1", 1);
  auto server = testing::Peer::Start({"wireguard-go", "-f", name}, dir.File("wg.log"));
  ASSERT_TRUE(server);
  // wireguard-go tells nothing when it is ready: its interface and control
  // socket appearing are the sign.
  ASSERT_TRUE(testing::WaitUntil([&] {
    // Both signs are needed: the interface for the ip commands, the socket for wg.
    return ::if_nametoindex(name.c_str()) != 0 &&
           ::access(("/var/run/wireguard/" + name + ".sock").c_str(), F_OK) == 0;
  })) << Shell("cat " + dir.File("wg.log"));
  const Key server_priv = KeyOf(70), our_priv = KeyOf(71);
  const Key server_pub = crypto::X25519PublicKey(server_priv), our_pub = crypto::X25519PublicKey(our_priv);
  const Key psk = KeyOf(72);
  // wg takes secret keys from files. The temporary stream is destroyed at the end of the
  // statement, so the file is written out and closed before wg reads it.
  std::ofstream(dir.File("key")) << Base64(server_priv) << "\n";
  std::ofstream(dir.File("psk")) << Base64(psk) << "\n";
  // Port 0 leaves the choice to the system; the real one is asked for further down. No endpoint
  // for our device is given yet, as its socket does not exist.
  ASSERT_EQ(std::system(("wg set " + name + " private-key " + dir.File("key") + " listen-port 0 peer " +
                         Base64(our_pub) + " preshared-key " + dir.File("psk") +
                         " allowed-ips 10.77.0.2/32,fd77::2/128")
                            .c_str()),
            0);
  // The nodad option makes the IPv6 address usable at once; while duplicate detection runs,
  // binding to it would fail.
  ASSERT_EQ(std::system(("ip addr add 10.77.0.1/24 dev " + name + " && ip addr add fd77::1/64 dev " + name +
                         " nodad && ip link set " + name + " mtu 1420 up")
                            .c_str()),
            0);
  // A failed command gives no digits and so 0, which the next line catches.
  const int wg_port = std::atoi(Shell("wg show " + name + " listen-port").c_str());
  ASSERT_GT(wg_port, 0);
  KernelEcho echo({"10.77.0.1:7000", "[fd77::1]:7000"});

  netstack::TunnelStackOptions so;
  so.addresses = {*netip::ParsePrefix("10.77.0.2/32"), *netip::ParsePrefix("fd77::2/128")};
  // The same as the interface's MTU set above, so neither end sends packets too big for the other.
  so.mtu = 1420;
  so.executors = [] { return testing::TestRuntime().ExecutorAt(0); };
  auto stack = std::move(*netstack::NewTunnelStack(so));
  ASSERT_TRUE(stack->Start());
  PeerConfig peer;
  peer.public_key = server_pub;
  peer.preshared_key = psk;
  // Whole networks, as these must cover the addresses the kernel's sockets answer from.
  peer.allowed_ips = {*netip::ParsePrefix("10.77.0.0/24"), *netip::ParsePrefix("fd77::/64")};
  peer.endpoint = netip::AddrPort(netip::Addr::V4Loopback(), static_cast<uint16_t>(wg_port));
  {
    // This block makes the tunnel go before the stack it refers to; leaving it stops the threads
    // and closes the stack.
    Tunnel tunnel(our_priv, peer, *stack);
    // wireguard-go initiates: a datagram from the kernel to our socket
    // makes it start the handshake, our device answers as the responder.
    auto listen = stack->ListenUDP(*netip::ParseAddrPort("0.0.0.0:9000"));
    ASSERT_TRUE(listen);
    // Tells wireguard-go where our device listens. Until now it had no address to send an
    // initiation to.
    ASSERT_EQ(std::system(("wg set " + name + " peer " + Base64(our_pub) + " endpoint 127.0.0.1:" +
                           std::to_string(tunnel.Port()))
                              .c_str()),
              0);
    {
      int k = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_storage ss;
      socklen_t len = Sock(*netip::ParseAddrPort("10.77.0.2:9000"), ss);
      ASSERT_EQ(::sendto(k, "hello", 5, 0, reinterpret_cast<sockaddr*>(&ss), len), 5);
      ::close(k);
    }
    // The coroutine reaches its captures through the closure, a temporary that dies with this
    // statement, so the task has to be finished when Await returns.
    testing::Await([&]() -> async::Task<void> {
      std::vector<uint8_t> buf(100);
      auto r = co_await (*listen)->ReadFrom(buf);
      CO_ASSERT_OK(r);
      EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(r->size)), "hello");
      // The sender did not bind, so the kernel picked the TUN's own address as the source.
      EXPECT_EQ(r->from.addr().ToString(), "10.77.0.1");
    }());
    (*listen)->Close();
    // The same exchange over IPv4 and then IPv6, both inside the one session.
    for (const char* to : {"10.77.0.1:7000", "[fd77::1]:7000"}) {
      testing::Await([&]() -> async::Task<void> {
        auto dial = stack->DialTCP(async::Context::Background(), {}, *netip::ParseAddrPort(to));
        auto c = co_await std::move(dial);
        CO_ASSERT_OK(c);
        std::vector<uint8_t> data(200000);
        // The bytes repeat every 256 positions, since 31 is odd, so lost or swapped pieces show up
        // in the comparison unless they shift the data by a multiple of 256.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
        CO_ASSERT_OK(co_await (*c)->Write(data));
        std::vector<uint8_t> got, buf(16384);
        // A read may return any part of the stream, so the pieces are gathered until the full
        // length is back.
        while (got.size() < data.size()) {
          auto n = co_await (*c)->Read(buf);
          CO_ASSERT_OK(n);
          got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        EXPECT_EQ(got, data) << to;
        (*c)->Close();
        // A datagram larger than the tunnel's MTU, in fragments both ways.
        auto u = stack->DialUDP({}, *netip::ParseAddrPort(to));
        CO_ASSERT_OK(u);
        // With its UDP header this is 3008 bytes. At an MTU of 1420 an IPv4 fragment carries 1400
        // of them, so it takes three.
        std::vector<uint8_t> dgram(3000, 0x5a);
        CO_ASSERT_OK(co_await (*u)->WriteTo(dgram, {}));
        auto r = co_await (*u)->ReadFrom(buf);
        CO_ASSERT_OK(r);
        EXPECT_EQ(r->size, dgram.size()) << to;
        (*u)->Close();
      }());
    }
  }
  // wireguard-go saw our handshake.
  EXPECT_NE(Shell("wg show " + name + " latest-handshakes").find(Base64(our_pub)), std::string::npos);
}

}  // namespace
}  // namespace zarvo::wireguard
