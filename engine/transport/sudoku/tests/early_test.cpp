// The early handshake: first flights built in memory on both sides, the
// server's checks (clock, replay, table), the session keys both ends put on
// the tunnel, and ServerHandshake taking such a tunnel as handshaken.
#include "engine/transport/sudoku/early.h"

#include <gtest/gtest.h>

#include "engine/transport/sudoku/tests/sudoku_testutil.h"
#include "engine/transport/sudoku/tunnel/tunnel.h"
#include "tests/support/coro.h"
#include "tests/support/mem_conn.h"

namespace zarvo::sudoku {
namespace {

using testutil::MakeTcpPair;
using zarvo::testing::Await;
using namespace std::chrono_literals;

constexpr const char* kKey = "early key";

std::vector<TablePtr> Tables(std::vector<std::string> patterns) {
  auto t = NewTablesWithCustomPatterns(ClientAEADSeed(kKey), "prefer_entropy", "", patterns);
  EXPECT_TRUE(t.has_value());
  return t ? *t : std::vector<TablePtr>{};
}

EarlyCodecConfig Client(bool pure = true) { return {ClientAEADSeed(kKey), "chacha20-poly1305", pure, 5, 15}; }
EarlyCodecConfig Server(bool pure = true) { return {ServerAEADSeed(kKey), "chacha20-poly1305", pure, 5, 15}; }

using Clock = std::chrono::system_clock;
const Clock::time_point kNow = Clock::time_point(std::chrono::seconds(1'800'000'000));

net::Task<Result<std::shared_ptr<EarlyClientState>>> ClientAt(TablePtr t, bool hint, Clock::time_point at,
                                                              bool pure = true) {
  WallClock clock = [at] { return at; };
  auto op = NewEarlyClientState(Client(pure), std::move(t), 0, hint, KIPUserHashFromKey(kKey), kKIPFeatures,
                                std::move(clock));
  co_return co_await std::move(op);
}

net::Task<void> ClockReplayAndTables() {
  auto tables = Tables({"xpxvvpvv", "vvppxxvv"});
  CO_ASSERT_EQ(tables.size(), 2u);
  auto guard = std::make_shared<ReplayGuard>();
  ReplayCheck check = [guard](const std::string& u, Clock::time_point t, const std::array<uint8_t, 16>& n) {
    return guard->Allow(u, t, n);
  };
  const WallClock now = [] { return kNow; };
  // 60 s old passes, 61 s does not (either way).
  for (auto [age, ok] :
       std::vector<std::pair<std::chrono::seconds, bool>>{{60s, true}, {61s, false}, {-61s, false}}) {
    auto c = co_await ClientAt(tables[0], false, kNow - age);
    CO_ASSERT_OK(c);
    std::vector<TablePtr> first = {tables[0]};
    auto s = co_await ProcessEarlyClientPayload(Server(), check, first, (*c)->RequestPayload, now);
    EXPECT_EQ(s.has_value(), ok) << age.count();
    if (!ok) {
      EXPECT_EQ(s.error().Text(), "time skew/replay");
    }
  }
  // The second table's client succeeds after the first table failed; the
  // same flight again is a replay.
  auto c = co_await ClientAt(tables[1], false, kNow);
  CO_ASSERT_OK(c);
  auto s = co_await ProcessEarlyClientPayload(Server(), check, tables, (*c)->RequestPayload, now);
  CO_ASSERT_OK(s);
  EXPECT_EQ((*s)->table, tables[1]);
  EXPECT_EQ((*s)->UserHash.size(), 16u);
  // (With both tables the first table's error would be reported.)
  std::vector<TablePtr> second = {tables[1]};
  auto again = co_await ProcessEarlyClientPayload(Server(), check, second, (*c)->RequestPayload, now);
  CO_ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Text(), "replay detected");
  // No matching table: the first table's error.
  auto other = Tables({"vvxxppvv"});
  auto none = co_await ProcessEarlyClientPayload(Server(), check, other, (*c)->RequestPayload, now);
  EXPECT_FALSE(none.has_value());
  std::vector<uint8_t> nothing;
  auto empty = co_await ProcessEarlyClientPayload(Server(), check, tables, nothing, now);
  EXPECT_EQ(empty.error().Text(), "empty early payload");
}

TEST(EarlyHandshake, ClockReplayAndTables) { Await(ClockReplayAndTables()); }

// Client and server derive the same keys; the tunnel then carries the
// session message first, which ServerHandshake leaves to the session read.
net::Task<void> SessionOverTheTunnel(bool pure) {
  auto tables = Tables({});
  CO_ASSERT_EQ(tables.size(), 1u);
  auto c =
      co_await NewEarlyClientState(Client(pure), tables[0], 0, false, KIPUserHashFromKey(kKey), kKIPFeatures);
  CO_ASSERT_OK(c);
  auto s = co_await ProcessEarlyClientPayload(Server(pure), nullptr, tables, (*c)->RequestPayload);
  CO_ASSERT_OK(s);
  EXPECT_FALSE((*c)->Ready());
  // Someone else's answer: a nonce that is not ours.
  auto stranger =
      co_await NewEarlyClientState(Client(pure), tables[0], 0, false, KIPUserHashFromKey(kKey), kKIPFeatures);
  CO_ASSERT_OK(stranger);
  auto mismatch = co_await (*stranger)->ProcessResponse((*s)->ResponsePayload);
  CO_ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Text(), "early handshake nonce mismatch");
  auto unready = co_await (*stranger)->WrapConn(nullptr);
  EXPECT_EQ(unready.error().Text(), "early handshake not completed");

  CO_ASSERT_OK(co_await (*c)->ProcessResponse((*s)->ResponsePayload));
  EXPECT_TRUE((*c)->Ready());
  auto pair = co_await MakeTcpPair();
  auto cw = co_await (*c)->WrapConn(pair.client);
  CO_ASSERT_OK(cw);
  auto sw = co_await (*s)->WrapConn(pair.server);
  CO_ASSERT_OK(sw);
  auto hash = EarlyHandshakeUserHash(**sw);
  CO_ASSERT_TRUE(hash.has_value());
  EXPECT_EQ(*hash, (*s)->UserHash);

  ProtocolConfig cfg = testutil::BaseConfig(kKey, tables);
  cfg.DisableHTTPMask = true;
  auto guard = std::make_shared<ReplayGuard>();
  auto hs = co_await ServerHandshake(*sw, cfg, guard);
  CO_ASSERT_OK(hs);
  EXPECT_EQ(hs->Meta.UserHash, *hash);
  std::vector<uint8_t> addr;
  CO_ASSERT_OK(AppendAddress(addr, "example.com:443"));
  CO_ASSERT_OK(co_await WriteKIPMessage(*cw, KIPTypeOpenTCP, addr));
  const std::string hi = "hello through the tunnel";
  CO_ASSERT_OK(
      co_await (*cw)->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(hi.data()), hi.size())));
  auto sess = co_await ReadServerSession(hs->Conn, hs->Meta);
  CO_ASSERT_OK(sess);
  EXPECT_EQ(sess->Target, "example.com:443");
  std::string got(hi.size(), '\0');
  CO_ASSERT_OK(
      co_await net::ReadFull(sess->Conn, net::Bytes(reinterpret_cast<uint8_t*>(got.data()), got.size())));
  EXPECT_EQ(got, hi);
  pair.client->Close();
  pair.server->Close();
}

TEST(EarlyHandshake, SessionOverTheTunnelPure) { Await(SessionOverTheTunnel(true)); }
TEST(EarlyHandshake, SessionOverTheTunnelPacked) { Await(SessionOverTheTunnel(false)); }

// A recorded tunnel opening replayed: the server's hook refuses the first
// flight it has seen, so the replay gets the unknown-path answer and no
// session; the first one got an "ed=" line.
TEST(EarlyHandshake, ReplayedOpeningIsRefused) {
  auto tables = Tables({});
  ProtocolConfig cfg = testutil::BaseConfig(kKey, tables);
  cfg.HTTPMaskMode = "stream";
  cfg.PaddingMin = 5;
  cfg.PaddingMax = 15;
  cfg.EnablePureDownlink = true;
  auto srv = HTTPMaskTunnelServer::New(cfg, false, std::make_shared<ReplayGuard>());
  ASSERT_TRUE(srv->tunnel());
  auto c = Await(NewEarlyClientState(Client(), tables[0], 0, false, KIPUserHashFromKey(kKey), kKIPFeatures));
  ASSERT_TRUE(c.has_value());
  const std::string req = "GET /session?ed=" + sudokutunnel::EncodeEarlyData((*c)->RequestPayload) +
                          " HTTP/1.1\r\nHost: a\r\nX-Sudoku-Tunnel: stream\r\n\r\n";
  std::vector<std::string> answers;
  for (int i = 0; i < 2; ++i) {
    auto conn = std::make_shared<zarvo::testing::MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0),
                                                          std::vector<uint8_t>(req.begin(), req.end()));
    auto w = Await(srv->WrapConn(conn));
    ASSERT_TRUE(w.has_value());
    answers.emplace_back(conn->out.begin(), conn->out.end());
    if (i == 0) {
      ASSERT_FALSE(w->handled);
      ASSERT_TRUE(w->cfg.has_value());
      EXPECT_TRUE(w->cfg->DisableHTTPMask);
      EXPECT_GE(w->cfg->HandshakeTimeoutSeconds, 15);
      ASSERT_TRUE(EarlyHandshakeUserHash(*w->conn).has_value());
      w->conn->Close();
    } else {
      EXPECT_TRUE(w->handled);
    }
  }
  EXPECT_NE(answers[0].find("\ned="), std::string::npos) << answers[0];
  EXPECT_TRUE(answers[1].starts_with("HTTP/1.1 404 Not Found\r\n")) << answers[1];
}

TEST(EarlyHandshake, DialRefusesNonTunnelModes) {
  ProtocolConfig cfg = testutil::BaseConfig(kKey, Tables({}));
  cfg.HTTPMaskMode = "legacy";
  auto r = Await(DialHTTPMaskTunnel(async::Context::Background(), "127.0.0.1:1", cfg, nullptr, nullptr));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "http-mask-mode=\"legacy\" does not use http tunnel");
  cfg.DisableHTTPMask = true;
  cfg.HTTPMaskMode = "stream";
  r = Await(DialHTTPMaskTunnel(async::Context::Background(), "127.0.0.1:1", cfg, nullptr, nullptr));
  EXPECT_EQ(r.error().Text(), "http mask is disabled");
}

}  // namespace
}  // namespace zarvo::sudoku
