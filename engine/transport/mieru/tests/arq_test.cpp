// The datagram carriage on a manual clock over a simulated network that
// loses, delays and reorders segments by a seeded generator.
#include <gtest/gtest.h>

#include <random>

#include "engine/transport/mieru/arq.h"

namespace zarvo::mieru {
namespace {

struct Lossy {
  double loss;
  Millis minDelay, maxDelay;  // a spread reorders
  uint32_t seed;
};

struct InFlight {
  Millis at;
  bool toServer;
  Segment seg;
};

struct Outcome {
  std::vector<uint8_t> upload, download;  // as delivered
  bool opened = false, clientSawResponse = false, serverClosed = false, clientClosed = false;
  bool failed = false;
  Millis finishedAt = 0;
};

// Runs a whole session: open, data both ways, close both ways; every
// datagram goes through the lossy network (encoded and decoded, so the
// metadata's wire form is what travels).
Outcome RunSession(const Lossy& net, const std::vector<uint8_t>& up, const std::vector<uint8_t>& down) {
  std::mt19937 rng(net.seed);
  std::uniform_real_distribution<double> coin(0, 1);
  std::uniform_int_distribution<Millis> delay(net.minDelay, net.maxDelay);
  Arq client(7, true), server(7, false);
  const auto key = UserKey("u", "p", 1700000000);
  std::vector<InFlight> wire;
  Outcome o;
  Millis now = 0;
  client.SendOpen(EncodeRequest(Request{1, "h", {}, 80}));
  client.Write(up);
  client.SendClose();
  auto send = [&](Arq& from, bool toServer) {
    for (auto& s : from.Output(now)) {
      if (coin(rng) < net.loss) continue;
      std::array<uint8_t, kNonceSize> nonce{};
      for (auto& b : nonce) b = static_cast<uint8_t>(rng());
      auto d = SealDatagram(key, nonce, s.md, s.payload, 0, 0);
      auto back = OpenDatagram(key, d);
      ASSERT_TRUE(back) << back.error().Text();
      wire.push_back({now + delay(rng), toServer, std::move(*back)});
    }
  };
  bool serverAnswered = false;
  for (int steps = 0; steps < 200000; ++steps) {
    send(client, true);
    send(server, false);
    for (auto& s : server.Receive()) {
      if (s.md.type == ProtocolType::kOpenSessionRequest) {
        o.opened = true;
        if (!serverAnswered) {
          serverAnswered = true;
          server.SendOpen({});
          server.Write(down);
          server.SendClose();
        }
      } else if (s.md.type == ProtocolType::kCloseSessionRequest) {
        o.serverClosed = true;
      } else {
        o.upload.insert(o.upload.end(), s.payload.begin(), s.payload.end());
      }
    }
    for (auto& s : client.Receive()) {
      if (s.md.type == ProtocolType::kOpenSessionResponse) {
        o.clientSawResponse = true;
      } else if (s.md.type == ProtocolType::kCloseSessionRequest) {
        o.clientClosed = true;
      } else {
        o.download.insert(o.download.end(), s.payload.begin(), s.payload.end());
      }
    }
    if (client.Failed() || server.Failed()) {
      o.failed = true;
      return o;
    }
    if (o.serverClosed && o.clientClosed && client.Idle() && server.Idle()) {
      o.finishedAt = now;
      return o;
    }
    // The next event: a delivery or a timer.
    std::optional<Millis> next;
    for (const auto& f : wire) next = next ? std::min(*next, f.at) : f.at;
    for (auto w : {client.NextWake(), server.NextWake()})
      if (w) next = next ? std::min(*next, *w) : *w;
    if (!next) break;
    now = std::max(now, *next);
    for (size_t i = 0; i < wire.size();) {
      if (wire[i].at <= now) {
        (wire[i].toServer ? server : client).Input(wire[i].seg, now);
        wire.erase(wire.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
  }
  o.failed = true;
  return o;
}

std::vector<uint8_t> Pattern(size_t n, uint8_t salt) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 31 + salt + i / 251);
  return v;
}

TEST(MieruArq, DeliversInOrderThroughLossAndReordering) {
  const auto up = Pattern(300000, 1), down = Pattern(500000, 2);
  const Lossy cases[] = {
      {0.0, 5, 5, 1},
      {0.05, 1, 30, 2},
      {0.05, 1, 30, 3},
      {0.20, 1, 80, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "loss " << c.loss << " seed " << c.seed);
    auto o = RunSession(c, up, down);
    ASSERT_FALSE(o.failed);
    EXPECT_TRUE(o.opened);
    EXPECT_TRUE(o.clientSawResponse);
    EXPECT_TRUE(o.serverClosed);
    EXPECT_TRUE(o.clientClosed);
    EXPECT_TRUE(o.upload == up);
    EXPECT_TRUE(o.download == down);
  }
}

TEST(MieruArq, SilentPeerFailsAfterTheRetries) {
  ArqOptions opt;
  opt.maxRetries = 3;
  Arq a(1, true, opt);
  a.SendOpen({1});
  Millis now = 0;
  int sends = 0;
  while (!a.Failed()) {
    sends += static_cast<int>(a.Output(now).size());
    auto w = a.NextWake();
    if (!w) break;
    now = *w;
  }
  EXPECT_TRUE(a.Failed());
  EXPECT_EQ(sends, 4);  // the first send and three retries
  // The timer doubled each time: 200, 400, 800, 1600.
  EXPECT_EQ(now, 200 + 400 + 800 + 1600);
}

TEST(MieruArq, DuplicatesAndFarSequencesAreNotDeliveredTwice) {
  Arq r(1, false);
  Segment s;
  s.md.type = ProtocolType::kDataClientToServer;
  s.md.sessionID = 1;
  s.md.seq = 0;
  s.payload = {1};
  r.Input(s, 0);
  r.Input(s, 0);  // a copy
  Segment far = s;
  far.md.seq = 100000;  // beyond the window
  r.Input(far, 0);
  auto got = r.Receive();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(r.NextExpected(), 1u);
  // The copy is answered: the sender learns its item arrived.
  auto out = r.Output(0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].md.type, ProtocolType::kAckServerToClient);
  EXPECT_EQ(out[0].md.unAckSeq, 1u);
}

TEST(MieruArq, UnreadItemsCloseTheWindowAndReadingReopensIt) {
  ArqOptions opt;
  opt.window = 8;
  Arq r(1, false, opt);
  Segment s;
  s.md.type = ProtocolType::kDataClientToServer;
  s.md.sessionID = 1;
  s.payload = {1};
  for (uint32_t i = 0; i < 8; ++i) {
    s.md.seq = i;
    r.Input(s, 0);
  }
  // Everything taken from the carriage but not yet read by the user.
  EXPECT_EQ(r.Receive().size(), 8u);
  r.SetBacklog(8);
  auto out = r.Output(0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].md.window, 0);
  EXPECT_TRUE(r.Output(0).empty());  // nothing owed
  // The user read: the peer hears of the room without new input.
  EXPECT_TRUE(r.SetBacklog(0));
  out = r.Output(0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].md.type, ProtocolType::kAckServerToClient);
  EXPECT_EQ(out[0].md.window, 8);
  EXPECT_EQ(out[0].md.unAckSeq, 8u);
}

}  // namespace
}  // namespace zarvo::mieru
