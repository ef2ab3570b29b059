// The pieces without sockets: settings and presets, the packet ciphers,
// Reed-Solomon and the FEC decoder, Snappy framing, KCP on a manual clock.
#include <gtest/gtest.h>

#include <random>

#include "engine/transport/kcptun/config.h"
#include "engine/transport/kcptun/crypt.h"
#include "engine/transport/kcptun/fec.h"
#include "engine/transport/kcptun/kcp.h"
#include "engine/transport/kcptun/snappy_frame.h"
#include "tests/support/log_capture.h"

namespace zarvo::kcptun {
namespace {

using Vec = std::vector<uint8_t>;

// Drives each part directly with bytes made in memory, so that a failure points at one part and
// not at the network. The input comes from a seeded generator whose sequence the C++ standard
// fixes, so a failing case repeats exactly. The tests share no state: each builds its own config,
// cipher, codec or KCP ends. Those that walk a table put the row's name in the trace. The loss and
// the time in the KCP test are counters stepped by hand, so no test waits for a real clock.
Vec Bytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  Vec v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST(KcptunConfig, EmptyGetsDefaults) {
  Config c;
  FillDefaults(c);
  EXPECT_EQ(c.Key, "our own phrase");
  EXPECT_EQ(c.Crypt, "aes");
  EXPECT_EQ(c.Mode, "fast");
  // These are the values of the "fast" preset, not of the bare fields: the manual rows of the next
  // test show that an untouched Config has interval 50, resend 0 and congestion control left on.
  EXPECT_EQ(std::tie(c.NoDelay, c.Interval, c.Resend, c.NoCongestion), std::make_tuple(0, 30, 2, 1));
  EXPECT_EQ(c.Conn, 1);
  EXPECT_EQ(std::tie(c.SndWnd, c.RcvWnd, c.MTU), std::make_tuple(128, 512, 1350));
  EXPECT_EQ(std::tie(c.DataShard, c.ParityShard), std::make_tuple(10, 3));
  EXPECT_EQ(std::tie(c.SockBuf, c.SmuxBuf, c.StreamBuf), std::make_tuple(4194304, 4194304, 2097152));
  EXPECT_EQ(std::tie(c.SmuxVer, c.FrameSize, c.KeepAlive, c.ScavengeTTL), std::make_tuple(1, 8192, 10, 600));
  auto s = SmuxConfig(c);
  EXPECT_EQ(s.Version, 1);
  EXPECT_EQ(s.KeepAliveTimeout, std::chrono::seconds(30));
  EXPECT_TRUE(smux::VerifyConfig(s));
  // The default cipher adds no tag, so a sealed packet is as long as the plain one.
  EXPECT_EQ(NewBlock(c)->TagSize(), 0u);
}

TEST(KcptunConfig, ModesAndWarnings) {
  struct Case {
    const char* name;
    Config in;
    std::tuple<int, int, int, int> timing;  // nodelay, interval, resend, nc
    int smuxver;
    // The timeout is not simply three times the interval: 10 and 20 both give 30 seconds, while 40
    // gives 120.
    std::chrono::seconds ka_timeout;
    std::vector<const char*> warnings;
  };
  // Each row starts from an untouched Config and changes only what it is about, so the other
  // expected values are defaults or come from the preset.
  auto with = [](auto f) {
    Config c;
    f(c);
    return c;
  };
  // A preset overwrites the timing fields, while "manual" and unknown names leave them alone:
  // "Fast2" keeps its interval of 15 and the bare resend of 0. The autoexpire row warns because
  // 300 is below the default scavengettl of 600.
  const Case cases[] = {
      {"normal", with([](Config& c) { c.Mode = "normal"; }), {0, 40, 2, 1}, 1, std::chrono::seconds(30), {}},
      {"fast3", with([](Config& c) { c.Mode = "fast3"; }), {1, 10, 2, 1}, 1, std::chrono::seconds(30), {}},
      {"manual keeps its values, interval 50",
       with([](Config& c) {
         c.Mode = "manual";
         c.Resend = 5;
       }),
       {0, 50, 5, 0},
       1,
       std::chrono::seconds(30),
       {}},
      {"a capital letter is no preset",
       with([](Config& c) {
         c.Mode = "Fast2";
         c.Interval = 15;
       }),
       {0, 15, 0, 0},
       1,
       std::chrono::seconds(30),
       {}},
      {"smux 3 becomes 2",
       with([](Config& c) { c.SmuxVer = 3; }),
       {0, 30, 2, 1},
       2,
       std::chrono::seconds(30),
       {"unsupported smux version: 3"}},
      {"keepalive 40",
       with([](Config& c) { c.KeepAlive = 40; }),
       {0, 30, 2, 1},
       1,
       std::chrono::seconds(120),
       {}},
      {"keepalive 20",
       with([](Config& c) { c.KeepAlive = 20; }),
       {0, 30, 2, 1},
       1,
       std::chrono::seconds(30),
       {}},
      {"autoexpire below the ttl",
       with([](Config& c) { c.AutoExpire = 300; }),
       {0, 30, 2, 1},
       1,
       std::chrono::seconds(30),
       {"WARNING: scavengettl is bigger than autoexpire, connections may race hard to use bandwidth.",
        "Try limiting scavengettl to a smaller value."}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Made before the calls that may log, and anew for each row, so that a warning counts for its
    // own row.
    zarvo::testing::LogCapture logs;
    Config c = k.in;
    FillDefaults(c);
    EXPECT_EQ(std::tie(c.NoDelay, c.Interval, c.Resend, c.NoCongestion), k.timing);
    EXPECT_EQ(c.SmuxVer, k.smuxver);
    EXPECT_EQ(SmuxConfig(c).KeepAliveTimeout, k.ka_timeout);
    for (const char* w : k.warnings) EXPECT_TRUE(logs.Has(w)) << w;
    // A row without warnings is checked only for the absence of these two, not for a silent log.
    if (k.warnings.empty()) {
      EXPECT_FALSE(logs.Has("scavengettl"));
      EXPECT_FALSE(logs.Has("smux version"));
    }
  }
}

// Every crypt restores what it sealed and changes it on the way; unknown
// names are AES-256; "null" has no cipher; a forged GCM packet fails.
TEST(KcptunCrypt, Ciphers) {
  const char* names[] = {"aes",     "aes-128", "aes-192", "aes-128-gcm", "salsa20", "blowfish",
                         "twofish", "cast5",   "3des",    "tea",         "xtea",    "xor",
                         "none",    "null",    "sm4",     "AES"};
  for (const char* n : names) {
    SCOPED_TRACE(n);
    Config c;
    c.Crypt = n;
    FillDefaults(c);
    auto block = NewBlock(c);
    // "null" gives no cipher object at all, so users of NewBlock must expect a null pointer.
    // "none" does give one and goes through the round trip below.
    if (std::string(n) == "null") {
      EXPECT_EQ(block, nullptr);
      continue;
    }
    ASSERT_NE(block, nullptr);
    // The fallback is also written back: afterwards the config itself names "aes", not the unknown
    // crypt.
    if (std::string(n) == "sm4" || std::string(n) == "AES") {
      EXPECT_EQ(c.Crypt, "aes");
    }
    // None of these lengths is a multiple of 8 or 16 (21 is 16 + 5, 1350 is 84 * 16 + 6), so the
    // short tail after the last whole block is tested each time. All exceed 16, as the comparison
    // below starts at that byte.
    for (size_t len : {size_t{20}, size_t{21}, size_t{1350}}) {
      Vec plain = Bytes(len, static_cast<uint32_t>(len));
      Vec p = plain;
      // Encrypt works in place and cannot grow the buffer, so the caller makes room for the tag at
      // the end.
      p.resize(len + block->TagSize());
      block->Encrypt(p);
      if (std::string(n) != "none") {
        EXPECT_NE(Vec(p.begin() + 16, p.begin() + static_cast<long>(len)),
                  Vec(plain.begin() + 16, plain.end()));
      }
      ASSERT_TRUE(block->Decrypt(p));
      p.resize(len);
      EXPECT_EQ(p, plain);
    }
    // Only a cipher with a tag can notice a changed packet. Here the tag's room is part of the 100
    // bytes, and a single flipped bit at byte 40 must make Decrypt fail.
    if (block->TagSize() > 0) {
      Vec p = Bytes(100, 1);
      block->Encrypt(p);
      p[40] ^= 1;
      EXPECT_FALSE(block->Decrypt(p));
    }
  }
}

// The systematic code of the peers: parity of ten data shards rebuilds
// any three lost ones, and the decoder hands back exactly the lost shards.
TEST(KcptunFec, RebuildsLostShards) {
  for (const auto& lost : {std::vector<int>{0}, {3, 7}, {0, 5, 9}, {8, 9, 10}}) {
    FecEncoder enc(10, 3, 0);
    std::vector<Vec> packets;
    std::vector<Vec> parity;
    for (int i = 0; i < 10; ++i) {
      // Bodies grow from 30 to 183 bytes, so the shards differ in length and the shorter ones must
      // be padded for the parity.
      Vec p(fecHeaderSizePlus2 + 30 + i * 17);
      auto body = Bytes(p.size() - fecHeaderSizePlus2, 100 + i);
      std::copy(body.begin(), body.end(), p.begin() + fecHeaderSizePlus2);
      // Encode also fills in the header and length field of p, so the packet is stored only after
      // this call. Parity comes back with the tenth shard; the earlier calls return nothing.
      auto ps = enc.Encode(p);
      packets.push_back(p);
      if (!ps.empty()) parity = ps;
    }
    ASSERT_EQ(parity.size(), 3u);
    FecDecoder dec(10, 3);
    std::vector<Vec> recovered;
    auto feed = [&](const Vec& p) {
      for (auto& r : dec.Decode(p, 0)) recovered.push_back(r);
    };
    std::vector<Vec> want;
    for (int i = 0; i < 10; ++i) {
      if (std::find(lost.begin(), lost.end(), i) != lost.end()) {
        // Taken from behind the FEC header, so the expected bytes begin with the length field.
        // That field counts its own two bytes: shard 0 with its body of 30 says 32.
        want.emplace_back(packets[i].begin() + fecHeaderSize, packets[i].end());
      } else {
        feed(packets[i]);
      }
    }
    // Any ten of the thirteen shards are enough. With 3 and 7 lost, the second parity shard
    // completes the set, and the third must not deliver the same shards again, or the size check
    // fails.
    for (const auto& p : parity) feed(p);
    ASSERT_EQ(recovered.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      // Rebuilt shards carry zero padding up to the longest; the length
      // field tells where the KCP bytes end.
      size_t sz = recovered[i][0] | (recovered[i][1] << 8);
      ASSERT_EQ(sz, want[i].size());
      EXPECT_EQ(Vec(recovered[i].begin(), recovered[i].begin() + static_cast<long>(sz)), want[i]);
    }
  }
}

TEST(KcptunSnappy, FramingRoundTripAndFaults) {
  SnappyFrameWriter w;
  Vec text(200000, 'a');
  Vec random = Bytes(70000, 5);
  Vec framed;
  // The framing format allows at most 65536 plain bytes in a chunk, so this text has to be split
  // into at least four. The same writer then goes on with data that does not compress.
  w.Append(text, framed);
  w.Append(random, framed);
  EXPECT_LT(framed.size(), text.size());  // compressible data was compressed
  SnappyFrameReader r;
  Vec out;
  // Pieces of 999 bytes cut chunks at arbitrary places. Decode must take an unfinished chunk as
  // success, keep it for the next Feed and append only what is complete.
  for (size_t i = 0; i < framed.size(); i += 999) {
    r.Feed(std::span(framed).subspan(i, std::min<size_t>(999, framed.size() - i)));
    ASSERT_TRUE(r.Decode(out));
  }
  Vec want = text;
  want.insert(want.end(), random.begin(), random.end());
  EXPECT_EQ(out, want);

  const Vec magic{0xff, 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'Y'};
  auto with_magic = [&](Vec tail) {
    Vec v = magic;
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  struct Case {
    const char* name;
    Vec bytes;
    const char* error;  // empty: fine
  };
  // The first two rows hold the same chunk, whose length 5 covers four checksum bytes and one data
  // byte. Without the identifier it is refused at once; with it, the zero checksum does not fit
  // 'x'. Unknown chunk types split by range: 2 must be refused, 0x80 may be skipped.
  const Case cases[] = {
      {"no stream identifier", {1, 5, 0, 0, 0, 0, 0, 0, 'x'}, "snappy: corrupt input"},
      {"bad checksum", with_magic({1, 5, 0, 0, 0, 0, 0, 0, 'x'}), "snappy: corrupt input"},
      {"reserved chunk", with_magic({2, 0, 0, 0}), "snappy: unsupported input"},
      {"skippable chunk", with_magic({0x80, 2, 0, 0, 9, 9}), ""},
      {"padding", with_magic({0xfe, 1, 0, 0, 0}), ""},
      {"wrong identifier", {0xff, 6, 0, 0, 's', 'N', 'a', 'P', 'p', 'y'}, "snappy: corrupt input"},
      {"bad block", with_magic({0, 6, 0, 0, 0, 0, 0, 0, 0xff, 0xff}), "snappy: corrupt input"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SnappyFrameReader rd;
    rd.Feed(k.bytes);
    Vec o;
    auto res = rd.Decode(o);
    if (std::string(k.error).empty()) {
      EXPECT_TRUE(res);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().Text(), k.error);
      // Nothing is fed in between, so this failure can only come from the remembered error.
      EXPECT_FALSE(rd.Decode(o));  // the error stays
    }
  }
}

// Two KCP ends on a manual clock over a link that drops every fifth packet
// one way and every seventh the other: the stream arrives whole and in
// order.
TEST(KcptunKcp, LossyLinkManualClock) {
  std::deque<Vec> to_b, to_a;
  int count_ab = 0, count_ba = 0;
  // Packets are copied into a queue, not handed straight to the other end, so neither end's Input
  // runs inside the Update that sends.
  KCP a(7, [&](std::span<uint8_t> p) {
    if (++count_ab % 5 != 0) to_b.emplace_back(p.begin(), p.end());
  });
  KCP b(7, [&](std::span<uint8_t> p) {
    if (++count_ba % 7 != 0) to_a.emplace_back(p.begin(), p.end());
  });
  for (KCP* k : {&a, &b}) {
    k->SetStream(true);
    // No-delay mode, an internal interval of 10 ms, fast resend after two skipping acks, and no
    // congestion window, so that the regular losses do not throttle the sender.
    k->NoDelay(1, 10, 2, 1);
    k->WndSize(128, 128);
  }
  Vec data = Bytes(300000, 11);
  for (size_t i = 0; i < data.size(); i += 4000)
    a.Send(std::span(data).subspan(i, std::min<size_t>(4000, data.size() - i)));
  Vec got;
  Vec buf(70000);
  // 256 ms before the 32-bit wrap. At 5 ms a step, step 52 brings the clock to 4, so times must be
  // compared by their signed difference.
  uint32_t now = 0xFFFFFF00u;  // the clock wraps on the way
  // Having all the data is not enough: acks are lost too, so the loop runs until a has nothing
  // unacknowledged. The bound of 20000 steps, 100 seconds of this clock, turns a stall into a
  // failed comparison instead of a hang.
  for (int step = 0; step < 20000 && (got.size() < data.size() || a.WaitSnd() > 0); ++step) {
    now += 5;
    a.Update(now);
    b.Update(now);
    while (!to_b.empty()) {
      b.Input(to_b.front(), true, false, now);
      to_b.pop_front();
    }
    while (!to_a.empty()) {
      a.Input(to_a.front(), true, false, now);
      to_a.pop_front();
    }
    for (int n; (n = b.Recv(buf)) > 0;) got.insert(got.end(), buf.begin(), buf.begin() + n);
  }
  EXPECT_EQ(got, data);
  EXPECT_EQ(a.WaitSnd(), 0);
}

TEST(KcptunKcp, HostileSegments) {
  std::vector<Vec> out;
  KCP k(1, [&](std::span<uint8_t> p) { out.emplace_back(p.begin(), p.end()); });
  Vec seg(24, 0);
  seg[0] = 1;  // conv 1
  struct Case {
    const char* name;
    Vec bytes;
    int want;
  };
  auto with = [&](int at, uint8_t v) {
    Vec s = seg;
    s[at] = v;
    return s;
  };
  // The command is a valid one, so only the length can be the reason for the refusal.
  Vec too_long = with(4, IKCP_CMD_PUSH);
  too_long[20] = 100;  // claims 100 data bytes, has none
  // All rows go to the same KCP object: the four refused inputs must leave it able to accept the
  // last one.
  const Case cases[] = {
      {"short", Vec(10, 0), -1},
      {"other conversation", with(0, 2), -1},
      {"unknown command", with(4, 99), -3},
      {"length past the end", too_long, -2},
      {"window probe", with(4, IKCP_CMD_WASK), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(k.Input(c.bytes, true, false, 0), c.want);
  }
}

}  // namespace
}  // namespace zarvo::kcptun
