#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "engine/transport/sudoku/config.h"
#include "engine/transport/sudoku/crypto/record.h"
#include "engine/transport/sudoku/kip.h"
#include "lib/crypto/x25519.h"
#include "tests/support/coro.h"
#include "tests/support/mem_conn.h"

namespace zarvo::sudoku {
namespace {

using zarvo::testing::Await;
using zarvo::testing::MemConn;

std::vector<uint8_t> Framed(uint8_t type, std::vector<uint8_t> payload) {
  auto c = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
  EXPECT_TRUE(Await(WriteKIPMessage(c, type, std::move(payload))));
  EXPECT_EQ(c->writes().size(), 1u);
  return c->out;
}

TEST(SudokuKIP, Framing) {
  EXPECT_EQ(Framed(17, {}), (std::vector<uint8_t>{'k', 'i', 'p', 17, 0, 0}));
  auto big = Framed(16, std::vector<uint8_t>(65535, 7));
  EXPECT_EQ(big.size(), 65541u);
  EXPECT_EQ(big[4], 0xFF);
  auto c = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
  auto tooBig = Await(WriteKIPMessage(c, 16, std::vector<uint8_t>(65536)));
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().Text(), "kip protocol error: payload too large: 65536");
  EXPECT_TRUE(Is(tooBig.error(), ErrKIPProtocol()));
  EXPECT_TRUE(c->writes().empty());

  struct Case {
    std::vector<uint8_t> wire;
    const char* err;
  } cases[] = {
      {{'k', 'i', 'x', 1, 0, 0}, "kip protocol error: bad magic"},
      {{'k', 'i', 'p', 1, 0}, "unexpected EOF"},
      {{}, "EOF"},
      {{'k', 'i', 'p', 1, 0, 5, 1, 2}, "unexpected EOF"},
  };
  for (const auto& k : cases) {
    auto m = Await(
        ReadKIPMessage(std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), k.wire, 1)));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Text(), k.err);
  }
  auto m = Await(ReadKIPMessage(
      std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), Framed(2, {9, 8}), 1)));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Type, 2);
  EXPECT_EQ(m->Payload, (std::vector<uint8_t>{9, 8}));
}

TEST(SudokuKIP, Hellos) {
  KIPClientHello h;
  h.Timestamp = 1700000000;
  h.UserHash = {1, 2, 3, 4, 5, 6, 7, 8};
  h.Nonce.fill(0xAA);
  h.ClientPub.fill(0xBB);
  h.Features = kKIPFeatures;
  auto p = h.EncodePayload();
  ASSERT_EQ(p.size(), 68u);
  EXPECT_EQ(p[7], 1700000000 & 0xFF);
  EXPECT_EQ(p[67], 23);
  h.HasTableHint = true;
  h.TableHint = 0x01020304;
  p = h.EncodePayload();
  ASSERT_EQ(p.size(), 72u);
  EXPECT_EQ(p[71], 4);

  EXPECT_EQ(DecodeKIPClientHelloPayload(std::vector<uint8_t>(67)).error().Text(),
            "kip protocol error: client hello too short");
  auto d70 = DecodeKIPClientHelloPayload(std::vector<uint8_t>(p.begin(), p.begin() + 70));
  ASSERT_TRUE(d70);
  EXPECT_FALSE(d70->HasTableHint);
  auto long80 = p;
  long80.resize(80, 0xEE);
  auto d80 = DecodeKIPClientHelloPayload(long80);
  ASSERT_TRUE(d80);
  EXPECT_TRUE(d80->HasTableHint);
  EXPECT_EQ(d80->TableHint, 0x01020304u);
  EXPECT_EQ(d80->Timestamp, 1700000000);
  EXPECT_EQ(d80->Nonce, h.Nonce);

  KIPServerHello s;
  s.Nonce.fill(1);
  s.ServerPub.fill(2);
  s.SelectedFeats = 23;
  auto sp = s.EncodePayload();
  ASSERT_EQ(sp.size(), 52u);
  auto back = DecodeKIPServerHelloPayload(sp);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->ServerPub, s.ServerPub);
  for (size_t n : {51, 53}) {
    EXPECT_EQ(DecodeKIPServerHelloPayload(std::vector<uint8_t>(n)).error().Text(),
              fmt::format("kip protocol error: server hello bad len: {}", n));
  }
}

TEST(SudokuKIP, SeedsAndUserHash) {
  const std::string base = "5866666666666666666666666666666666666666666666666666666666666666";
  std::string upper = base;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(ch));
  const std::string priv1 = "01" + std::string(62, '0');
  const std::string split = priv1 + std::string(64, '0');
  const std::string nc = "12" + std::string(60, '0') + "80";
  struct Case {
    std::string key, client, server;
  } cases[] = {
      {"  free text  ", "free text", "free text"},
      {"", "", ""},
      {"   ", "", ""},
      {base, base, base},
      {upper, base, base},
      // 32 bytes that decode as a point are a public key, also 1 (the
      // identity) and a non-canonical y (2^255 - 1 = 18 mod p).
      {priv1, priv1, priv1},
      {std::string(64, 'f'), nc, nc},
      // The split private form (r = 1, k = 0) gives the base point.
      {split, base, base},
      {"abcd", "abcd", "abcd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ClientAEADSeed(c.key), c.client) << c.key;
    EXPECT_EQ(ServerAEADSeed(c.key), c.server) << c.key;
  }
  // A 32-byte master key that is no point: client and server (holding its
  // public point) derive the same seed.
  bool found = false;
  for (int k = 2; k < 64 && !found; ++k) {
    std::array<uint8_t, 32> raw{};
    raw[0] = static_cast<uint8_t>(k);
    if (edwards25519::Point::Decode(raw)) continue;
    found = true;
    std::string hex = fmt::format("{:02x}", k) + std::string(62, '0');
    auto pub = sudokucrypto::RecoverPublicKey(hex);
    ASSERT_TRUE(pub);
    std::string pubhex = sudokucrypto::EncodePoint(*pub);
    EXPECT_EQ(ClientAEADSeed(hex), pubhex);
    EXPECT_EQ(ServerAEADSeed(pubhex), pubhex);
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(KIPUserHashFromKey("  "), (std::array<uint8_t, 8>{}));
  // The hash is over the key as configured, not the seed: a private key and
  // its public point are different users.
  EXPECT_NE(KIPUserHashFromKey(priv1), KIPUserHashFromKey(base));
  EXPECT_EQ(KIPUserHashFromKey(base), KIPUserHashFromKey(upper));
  EXPECT_EQ(KIPUserHashFromKey(" text "), KIPUserHashFromKey("text"));
}

TEST(SudokuKIP, KeysAndSharedSecret) {
  auto psk = DerivePSKDirectionalBases("seed");
  EXPECT_EQ(psk.c2s.size(), 32u);
  EXPECT_NE(psk.c2s, psk.s2c);
  EXPECT_EQ(DerivePSKDirectionalBases("seed").c2s, psk.c2s);
  EXPECT_NE(DerivePSKDirectionalBases("seed2").c2s, psk.c2s);

  std::array<uint8_t, 32> a{}, b{};
  a[0] = 1;
  b[0] = 2;
  auto pa = zarvo::crypto::X25519PublicKey(a);
  auto pb = zarvo::crypto::X25519PublicKey(b);
  auto sab = X25519SharedSecret(&a, pb);
  auto sba = X25519SharedSecret(&b, pa);
  ASSERT_TRUE(sab && sba);
  EXPECT_EQ(*sab, *sba);
  std::array<uint8_t, 16> nonce{};
  auto k1 = DeriveSessionDirectionalBases("seed", *sab, nonce);
  nonce[0] = 1;
  auto k2 = DeriveSessionDirectionalBases("seed", *sab, nonce);
  ASSERT_TRUE(k1 && k2);
  EXPECT_NE(k1->c2s, k2->c2s);
  EXPECT_NE(k1->c2s, psk.c2s);

  EXPECT_EQ(X25519SharedSecret(nullptr, pb).error().Text(), "nil priv");
  EXPECT_TRUE(
      X25519SharedSecret(&a, std::vector<uint8_t>(31)).error().Text().starts_with("parse peer pub: "));
  std::array<uint8_t, 32> zero{};
  EXPECT_TRUE(X25519SharedSecret(&a, zero).error().Text().starts_with("ecdh: "));
}

TEST(SudokuKIP, ReplayGuard) {
  ReplayGuard g;
  auto t0 = ReplayGuard::Clock::time_point(std::chrono::seconds(1'700'000'000));
  std::array<uint8_t, 16> n1{}, n2{};
  n2[0] = 1;
  EXPECT_TRUE(g.Allow("u1", t0, n1));
  EXPECT_TRUE(g.Allow("u2", t0, n1));
  EXPECT_FALSE(g.Allow("u1", t0 + std::chrono::seconds(59), n1));
  EXPECT_TRUE(g.Allow("u1", t0 + std::chrono::seconds(1), n2));
  EXPECT_TRUE(g.Allow("u1", t0 + std::chrono::seconds(60), n1));
  EXPECT_TRUE(g.Allow("", t0, n1));
  EXPECT_FALSE(g.Allow("_", t0, n1));
  // Many random users, then silence: their sets go away.
  for (int i = 0; i < 1000; ++i) {
    std::array<uint8_t, 16> n{};
    n[1] = static_cast<uint8_t>(i);
    EXPECT_TRUE(g.Allow(fmt::format("user{}", i), t0 + std::chrono::seconds(61), n));
  }
  EXPECT_GE(g.Users(), 1000u);
  EXPECT_TRUE(g.Allow("late", t0 + std::chrono::seconds(200), n1));
  EXPECT_EQ(g.Users(), 1u);
  EXPECT_FALSE(g.Allow("late", t0 + std::chrono::seconds(201), n1));
}

// One user's set stays within its bound.
TEST(SudokuKIP, ReplayGuardBoundsOneUser) {
  ReplayGuard g;
  auto t0 = ReplayGuard::Clock::time_point(std::chrono::seconds(1'700'000'000));
  for (uint32_t i = 0; i < 10000; ++i) {
    std::array<uint8_t, 16> n{};
    std::memcpy(n.data(), &i, 4);
    EXPECT_TRUE(g.Allow("u", t0, n));
  }
  std::array<uint8_t, 16> last{};
  uint32_t i = 9999;
  std::memcpy(last.data(), &i, 4);
  EXPECT_FALSE(g.Allow("u", t0, last));
}

// Handshakes on many threads: each nonce of a user is accepted once.
TEST(SudokuKIP, ReplayGuardFromManyThreads) {
  ReplayGuard g;
  auto t0 = ReplayGuard::Clock::now();
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        std::array<uint8_t, 16> n{};
        n[0] = static_cast<uint8_t>(i);
        n[1] = static_cast<uint8_t>(i >> 8);
        auto now = t0;
        if (g.Allow(fmt::format("user{}", i % 7), now, n)) accepted.fetch_add(1);
        if (g.Allow(fmt::format("solo{}", t * 10000 + i), now, n)) accepted.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(accepted.load(), 2000 + 4 * 2000);
}

TEST(SudokuKIP, ReadServerSession) {
  std::vector<uint8_t> addr;
  ASSERT_TRUE(AppendAddress(addr, "1.2.3.4:80"));
  auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  struct Case {
    std::vector<uint8_t> wire;
    SessionType type;
    const char* target;
    const char* err;
  } cases[] = {
      {Framed(16, addr), SessionType::TCP, "1.2.3.4:80", nullptr},
      {Framed(17, {1, 2}), SessionType::Multiplex, "", nullptr},
      {cat({Framed(20, {1}), Framed(20, {}), Framed(18, {5})}), SessionType::UoT, "", nullptr},
      {Framed(16, {3}), SessionType::TCP, "",
       "decode target address failed: invalid address: type 3, 1 bytes"},
      {Framed(19, {}), SessionType::TCP, "", "unknown kip message: 19"},
      {Framed(20, {}), SessionType::TCP, "", "EOF"},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<MemConn>(zarvo::testing::TestRuntime().ExecutorAt(0), c.wire, 3);
    auto s = Await(ReadServerSession(conn, HandshakeMeta{"0011223344556677"}));
    if (c.err) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Type, c.type);
    EXPECT_EQ(s->Target, c.target);
    EXPECT_EQ(s->UserHash, "0011223344556677");
  }
  EXPECT_EQ(Await(ReadServerSession(nullptr, std::nullopt)).error().Text(), "nil conn");
}

}  // namespace
}  // namespace zarvo::sudoku
