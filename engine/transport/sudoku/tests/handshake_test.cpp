#include <gtest/gtest.h>

#include "engine/transport/sudoku/handshake.h"
#include "engine/transport/sudoku/obfs/httpmask/httpmask.h"
#include "engine/transport/sudoku/tests/sudoku_testutil.h"
#include "tests/support/coro.h"
#include "tests/support/mem_conn.h"

namespace zarvo::sudoku {
namespace {

namespace asio = boost::asio;
using testutil::BaseConfig;
using zarvo::testing::Await;

std::vector<TablePtr> Tables(std::string_view key, std::string_view type, std::vector<std::string> patterns,
                             bool server) {
  auto r = server ? NewServerTablesWithCustomPatterns(key, type, "", patterns)
                  : NewTablesWithCustomPatterns(key, type, "", patterns);
  EXPECT_TRUE(r) << r.error().Text();
  return *r;
}

struct Setting {
  const char* name;
  const char* type;
  std::vector<std::string> patterns;
  bool pure;
  const char* method;
  int64_t pmin, pmax;
  bool mask;
};

// One flow through a client and a server half: handshake, open-TCP, data
// both ways.
net::Task<void> RunFlow(Setting s) {
  auto pair = co_await testutil::MakeTcpPair();
  std::string seed = ClientAEADSeed("flow key");
  auto ccfg = BaseConfig("flow key", Tables(seed, s.type, s.patterns, false));
  auto scfg = BaseConfig("flow key", Tables(seed, s.type, s.patterns, true));
  for (auto* c : {&ccfg, &scfg}) {
    c->EnablePureDownlink = s.pure;
    c->AEADMethod = s.method;
    c->PaddingMin = s.pmin;
    c->PaddingMax = s.pmax;
    c->DisableHTTPMask = !s.mask;
  }
  auto guard = std::make_shared<ReplayGuard>();
  auto ex = co_await asio::this_coro::executor;
  auto server_side = [](net::ConnPtr raw, ProtocolConfig cfg,
                        std::shared_ptr<ReplayGuard> g) -> net::Task<Result<std::vector<uint8_t>>> {
    auto hs = co_await ServerHandshake(raw, cfg, g);
    if (!hs) co_return Fail(hs.error());
    auto sess = co_await ReadServerSession(hs->Conn, hs->Meta);
    if (!sess) co_return Fail(sess.error());
    if (sess->Target != "10.1.2.3:8080") co_return Fail(Error("wrong target " + sess->Target));
    std::vector<uint8_t> got(100000);
    if (auto r = co_await net::ReadFull(sess->Conn, got); !r) co_return Fail(r.error());
    for (auto& b : got) b ^= 0x5A;
    if (auto w = co_await sess->Conn->Write(got); !w) co_return Fail(w.error());
    co_return got;
  };
  testutil::Started<Result<std::vector<uint8_t>>> server(ex, server_side(pair.server, scfg, guard));
  auto rc = co_await ClientHandshake(pair.client, ccfg);
  CO_ASSERT_OK(rc);
  std::vector<uint8_t> addr;
  CO_ASSERT_OK(AppendAddress(addr, "10.1.2.3:8080"));
  CO_ASSERT_OK(co_await WriteKIPMessage(*rc, KIPTypeOpenTCP, addr));
  auto data = zarvo::testing::FillBytes(100000, 77);
  CO_ASSERT_OK(co_await (*rc)->Write(data));
  std::vector<uint8_t> back(100000);
  CO_ASSERT_OK(co_await net::ReadFull(*rc, back));
  auto echoed = co_await server.Get();
  CO_ASSERT_OK(echoed);
  for (auto& b : data) b ^= 0x5A;
  EXPECT_EQ(back, data) << s.name;
  (*rc)->Close();
}

TEST(SudokuHandshake, FlowsOverTheSettingsTable) {
  const Setting settings[] = {
      {"entropy packed", "prefer_entropy", {}, false, "chacha20-poly1305", 0, 0, true},
      {"entropy pure", "prefer_entropy", {}, true, "aes-128-gcm", 10, 30, false},
      {"ascii packed", "prefer_ascii", {}, false, "none", 100, 100, true},
      {"ascii pure", "prefer_ascii", {}, true, "chacha20-poly1305", 0, 0, false},
      {"up ascii down entropy packed", "up_ascii_down_entropy", {}, false, "aes-128-gcm", 10, 30, true},
      {"up entropy down ascii pure", "up_entropy_down_ascii", {}, true, "chacha20-poly1305", 100, 100, false},
      {"custom", "prefer_entropy", {"xpxvvpvv"}, false, "chacha20-poly1305", 10, 30, true},
      {"two customs probed", "prefer_entropy", {"xpxvvpvv", "vvppxxvv"}, true, "aes-128-gcm", 0, 0, true},
      {"two customs probed packed",
       "prefer_entropy",
       {"xpxvvpvv", "vvppxxvv"},
       false,
       "none",
       100,
       100,
       false},
  };
  for (const auto& s : settings) {
    SCOPED_TRACE(s.name);
    Await(RunFlow(s));
  }
}

TEST(SudokuHandshake, ResolveTableHint) {
  auto a1 = *sudokuobfs::NewTableWithCustom("k", "prefer_ascii", "");
  auto a2 = *sudokuobfs::NewTableWithCustom("k2", "prefer_ascii", "");
  auto e1 = *sudokuobfs::NewTableWithCustom("k", "prefer_entropy", "");
  KIPClientHello h;
  h.HasTableHint = true;
  std::vector<TablePtr> all{a1, a2, e1};
  h.TableHint = a1->Hint();
  EXPECT_EQ(ResolveClientHelloTable(a1, all, &h).value(), a1);
  h.TableHint = a2->Hint();
  EXPECT_EQ(ResolveClientHelloTable(a1, all, &h).value(), a2);
  h.TableHint = e1->Hint();
  EXPECT_EQ(ResolveClientHelloTable(a1, all, &h).error().Text(),
            fmt::format("table hint {} mismatches probed uplink table", e1->Hint()));
  h.TableHint = 12345;
  EXPECT_EQ(ResolveClientHelloTable(a1, all, &h).error().Text(), "unknown table hint: 12345");
  EXPECT_EQ(ResolveClientHelloTable(a1, {}, &h).error().Text(), "no table candidates");
  EXPECT_EQ(ResolveClientHelloTable(nullptr, all, &h).error().Text(), "nil selected table");
  h.HasTableHint = false;
  EXPECT_EQ(ResolveClientHelloTable(a1, all, &h).value(), a1);
}

struct ServerRun {
  Result<ServerHandshakeResult> result = Fail(Error("not run"));
  std::vector<uint8_t> sent;
};

// What the peer of a server handshake does: send fixed bytes, or run a
// client handshake.
struct ClientAction {
  std::vector<uint8_t> bytes;
  std::optional<ProtocolConfig> handshake;
  WallClock clock;
};

net::Task<bool> RunClient(std::shared_ptr<testutil::SentRecorder> c, ClientAction a) {
  if (!a.handshake) {
    auto w = co_await c->Write(a.bytes);
    co_return w.has_value();
  }
  auto rc = co_await ClientHandshake(c, *a.handshake, a.clock);
  co_return rc.has_value();
}

ClientAction Send(std::string_view s) { return {{s.begin(), s.end()}, std::nullopt, {}}; }
ClientAction Handshake(ProtocolConfig c, WallClock clock = {}) {
  return {{}, std::move(c), std::move(clock)};
}

// Runs a server handshake against what `client` does on the other end; the
// server's verdict ends the client's part (both ends are closed).
net::Task<ServerRun> AgainstServer(ProtocolConfig scfg, std::shared_ptr<ReplayGuard> guard, WallClock now,
                                   ClientAction client) {
  auto pair = co_await testutil::MakeTcpPair();
  auto rec = std::make_shared<testutil::SentRecorder>(pair.client);
  auto ex = co_await asio::this_coro::executor;
  testutil::Started<Result<ServerHandshakeResult>> server(ex, ServerHandshake(pair.server, scfg, guard, now));
  testutil::Started<bool> peer(ex, RunClient(rec, client));
  ServerRun run;
  run.result = co_await server.Get();
  pair.server->Close();
  (void)co_await peer.Get();
  pair.client->Close();
  run.sent = rec->Sent();
  co_return run;
}

std::vector<uint8_t> Recorded(const Error& e) {
  auto* s = AsSuspicious(e);
  EXPECT_NE(s, nullptr) << e.Text();
  return s ? s->Conn->GetBufferedAndRecorded() : std::vector<uint8_t>{};
}

TEST(SudokuHandshake, SuspiciousPathsCarryTheBytesTaken) {
  auto tables = Tables(ClientAEADSeed("right"), "", {}, true);
  auto scfg = BaseConfig("right", tables);
  scfg.DisableHTTPMask = true;
  scfg.HandshakeTimeoutSeconds = 2;
  auto guard = std::make_shared<ReplayGuard>();

  // A plain HTTP request with the mask off.
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\nUser-Agent: curl/7.88\r\n\r\n";
  auto run = Await(AgainstServer(scfg, guard, {}, Send(req)));
  ASSERT_FALSE(run.result);
  EXPECT_TRUE(run.result.error().Text().starts_with("handshake read failed: ")) << run.result.error().Text();
  EXPECT_EQ(Recorded(run.result.error()), run.sent);

  // A client with the wrong key: the server took exactly what it sent.
  auto wrong = BaseConfig("wrong", Tables(ClientAEADSeed("wrong"), "", {}, false));
  wrong.DisableHTTPMask = true;
  run = Await(AgainstServer(scfg, guard, {}, Handshake(wrong)));
  ASSERT_FALSE(run.result);
  EXPECT_NE(AsSuspicious(run.result.error()), nullptr) << run.result.error().Text();
  auto rec = Recorded(run.result.error());
  EXPECT_EQ(rec, run.sent);
}

TEST(SudokuHandshake, LegacyHeaderBoundAndNoHeader) {
  auto tables = Tables(ClientAEADSeed("k"), "", {}, true);
  auto scfg = BaseConfig("k", tables);
  auto guard = std::make_shared<ReplayGuard>();
  std::string drip = "POST /api HTTP/1.1\r\n";
  while (drip.size() < 40000) drip += "X-Pad: aaaaaaaaaaaaaaaaaaaaaaaa\r\n";
  auto run = Await(AgainstServer(scfg, guard, {}, Send(drip)));
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().Text(), "invalid http header: http header too large");
  auto rec = Recorded(run.result.error());
  ASSERT_LE(rec.size(), run.sent.size());
  EXPECT_TRUE(std::equal(rec.begin(), rec.end(), run.sent.begin()));
  EXPECT_GT(rec.size(), httpmask::kMaxHeaderBytes);

  // In the legacy class a client without a header is served too.
  auto ccfg = BaseConfig("k", Tables(ClientAEADSeed("k"), "", {}, false));
  ccfg.DisableHTTPMask = true;
  run = Await(AgainstServer(scfg, guard, {}, Handshake(ccfg)));
  EXPECT_TRUE(run.result) << run.result.error().Text();
}

TEST(SudokuHandshake, ClockAndReplay) {
  auto key = "clock key";
  auto scfg = BaseConfig(key, Tables(ClientAEADSeed(key), "", {}, true));
  auto ccfg = BaseConfig(key, Tables(ClientAEADSeed(key), "", {}, false));
  auto guard = std::make_shared<ReplayGuard>();
  auto base = std::chrono::system_clock::now();
  struct Case {
    int skew;
    bool ok;
  } cases[] = {{60, true}, {-60, true}, {61, false}, {-61, false}};
  for (const auto& c : cases) {
    WallClock client_clock = [base, s = c.skew] { return base + std::chrono::seconds(s); };
    WallClock server_clock = [base] { return base; };
    auto run = Await(AgainstServer(scfg, guard, server_clock, Handshake(ccfg, client_clock)));
    if (c.ok) {
      EXPECT_TRUE(run.result) << c.skew << " " << run.result.error().Text();
    } else {
      ASSERT_FALSE(run.result) << c.skew;
      EXPECT_EQ(run.result.error().Text(), "time skew/replay");
      EXPECT_NE(AsSuspicious(run.result.error()), nullptr);
    }
  }
  // Replaying a client's opening bytes on another connection.
  auto first = Await(AgainstServer(scfg, guard, {}, Handshake(ccfg)));
  ASSERT_TRUE(first.result);
  auto replay = Await(AgainstServer(scfg, guard, {}, ClientAction{first.sent, std::nullopt, {}}));
  ASSERT_FALSE(replay.result);
  EXPECT_EQ(replay.result.error().Text(), "replay");
}

TEST(SudokuHandshake, ServerPlainErrors) {
  auto cfg = BaseConfig("k", {});
  auto guard = std::make_shared<ReplayGuard>();
  auto c = std::make_shared<zarvo::testing::MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
  auto r = Await(ServerHandshake(c, cfg, guard));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid config: table cannot be nil (or provide tables)");
  EXPECT_EQ(AsSuspicious(r.error()), nullptr);
  EXPECT_EQ(Await(ServerHandshake(nullptr, cfg, guard)).error().Text(), "nil conn");
}

}  // namespace
}  // namespace zarvo::sudoku

namespace zarvo::sudoku {
namespace {

// The client hello as the server would read it from what a client sent.
net::Task<Result<KIPClientHello>> HelloSent(std::vector<uint8_t> wire, TablePtr table, std::string key) {
  auto src =
      std::make_shared<zarvo::testing::MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), std::move(wire));
  auto up = std::make_shared<sudokuobfs::Conn>(src, table, 0, 0, false);
  auto psk = DerivePSKDirectionalBases(ServerAEADSeed(key));
  auto rc = sudokucrypto::RecordConn::New(up, "chacha20-poly1305", psk.s2c, psk.c2s);
  if (!rc) co_return Fail(rc.error());
  auto m = co_await ReadKIPMessage(*rc);
  if (!m) co_return Fail(m.error());
  if (m->Type != KIPTypeClientHello) co_return Fail(Error("not a hello"));
  if (m->Payload.size() != 68 && m->Payload.size() != 72) co_return Fail(Error("hello of odd size"));
  co_return DecodeKIPClientHelloPayload(m->Payload);
}

// One table: a 68-byte hello without hint; two: 72 bytes with the hint of
// the table the client picked.
TEST(SudokuHandshake, HelloCarriesTheHintOnlyWithSeveralTables) {
  std::string seed = ClientAEADSeed("hint key");
  for (size_t count : {1, 2}) {
    std::vector<std::string> patterns =
        count == 1 ? std::vector<std::string>{} : std::vector<std::string>{"xpxvvpvv", "vvppxxvv"};
    auto tables = Tables(seed, "", patterns, false);
    ASSERT_EQ(tables.size(), count);
    auto cfg = BaseConfig("hint key", tables);
    cfg.DisableHTTPMask = true;
    auto sink = std::make_shared<zarvo::testing::MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
    auto rc = Await(ClientHandshake(sink, cfg));
    ASSERT_FALSE(rc);
    EXPECT_TRUE(rc.error().Text().starts_with("read server hello failed: ")) << rc.error().Text();
    EXPECT_TRUE(sink->closed());
    int decoded = 0;
    for (const auto& t : tables) {
      auto h = Await(HelloSent(sink->out, t, "hint key"));
      if (!h) continue;
      ++decoded;
      EXPECT_EQ(h->HasTableHint, count > 1);
      if (count > 1) {
        EXPECT_EQ(h->TableHint, t->Hint());
      }
      EXPECT_EQ(h->Features, kKIPFeatures);
      EXPECT_EQ(h->UserHash, KIPUserHashFromKey("hint key"));
    }
    EXPECT_EQ(decoded, 1);
  }
}

}  // namespace
}  // namespace zarvo::sudoku
