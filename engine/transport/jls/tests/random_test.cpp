// The random construction: authentication data, sealing and the check, with
// values computed independently (Python: hashlib + cryptography's AESGCM).
#include <gtest/gtest.h>

#include <numeric>

#include "engine/transport/jls/jls.h"

namespace zarvo::jls {
namespace {

std::vector<uint8_t> HelloMsg(uint8_t type, uint8_t fill, uint8_t tailStart) {
  std::vector<uint8_t> m{type, 0, 0, 42, 3, 3};
  m.insert(m.end(), 32, fill);
  for (uint8_t i = 0; i < 8; ++i) m.push_back(static_cast<uint8_t>(tailStart + i));
  return m;
}

std::string Hex(std::span<const uint8_t> b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

const RandomSource kNoRandom = [](std::span<uint8_t>) -> Result<void> { return Fail(Error("no entropy")); };

TEST(JLSAuthData, Shapes) {
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    bool client, ok;
  } cases[] = {
      {"client hello", HelloMsg(1, 0xaa, 0), true, true},
      {"server hello", HelloMsg(2, 0xbb, 8), false, true},
      {"server hello as client", HelloMsg(2, 0xbb, 8), true, false},
      {"client hello as server", HelloMsg(1, 0xaa, 0), false, false},
      {"exactly 38 bytes",
       {1, 0, 0, 34, 3, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
       true,
       false},
      {"length field too long",
       [] {
         auto m = HelloMsg(1, 0, 0);
         m[3] = 43;
         return m;
       }(),
       true, false},
      {"length field too short",
       [] {
         auto m = HelloMsg(1, 0, 0);
         m[3] = 41;
         return m;
       }(),
       true, false},
      {"empty", {}, true, false},
  };
  for (const auto& c : cases) {
    auto a = c.client ? ClientHelloAuthData(c.msg) : ServerHelloAuthData(c.msg);
    EXPECT_EQ(a.has_value(), c.ok) << c.name;
    if (!a) {
      EXPECT_TRUE(a.error().Text().starts_with("jls: ")) << c.name;
      continue;
    }
    ASSERT_EQ(a->size(), c.msg.size());
    for (size_t i = 0; i < a->size(); ++i)
      EXPECT_EQ((*a)[i], i >= 6 && i < 38 ? 0 : c.msg[i]) << c.name << " " << i;
  }
}

TEST(JLSRandom, SealsAndOpens) {
  auto a = ClientHelloAuthData(HelloMsg(1, 0xaa, 0));
  ASSERT_TRUE(a);
  std::vector<uint8_t> seed(16);
  std::iota(seed.begin(), seed.end(), 0);
  auto r = BuildFakeRandom("alice", "secret", seed, kNoRandom, *a);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Hex(*r), "554281de62262d3550cb4890001a242bf49eae5030fcf591f873500af01cd27d");

  EXPECT_TRUE(CheckFakeRandom("alice", "secret", *r, *a));
  struct Miss {
    const char* name;
    std::string user, pass;
    std::vector<uint8_t> random;
  } misses[] = {
      {"other user", "bob", "secret", {r->begin(), r->end()}},
      {"other password", "alice", "secret2", {r->begin(), r->end()}},
      {"31 bytes", "alice", "secret", {r->begin(), r->end() - 1}},
      {"33 bytes", "alice", "secret",
       [&] {
         std::vector<uint8_t> v(r->begin(), r->end());
         v.push_back(0);
         return v;
       }()},
      {"flipped tag", "alice", "secret",
       [&] {
         std::vector<uint8_t> v(r->begin(), r->end());
         v[31] ^= 1;
         return v;
       }()},
  };
  for (const auto& m : misses) EXPECT_FALSE(CheckFakeRandom(m.user, m.pass, m.random, *a)) << m.name;
  // Other authentication data (a different hello) does not open it either.
  auto other = ClientHelloAuthData(HelloMsg(1, 0xaa, 1));
  ASSERT_TRUE(other);
  EXPECT_FALSE(CheckFakeRandom("alice", "secret", *r, *other));
  // The random field itself is not part of the data.
  auto sameButRandom = ClientHelloAuthData(HelloMsg(1, 0x55, 0));
  ASSERT_TRUE(sameButRandom);
  EXPECT_TRUE(CheckFakeRandom("alice", "secret", *r, *sameButRandom));
}

TEST(JLSRandom, ServerRandomVector) {
  auto a = ServerHelloAuthData(HelloMsg(2, 0xbb, 8));
  ASSERT_TRUE(a);
  std::vector<uint8_t> seed(16, 9);
  auto r = BuildFakeRandom("alice", "secret", seed, kNoRandom, *a);
  ASSERT_TRUE(r);
  EXPECT_EQ(Hex(*r), "a608b0c7c6580454e4a58d390bdd17efe82d15d0eee24535f6fd4b17f48b3d57");
  EXPECT_TRUE(CheckFakeRandom("alice", "secret", *r, *a));
}

TEST(JLSRandom, SeedLength) {
  auto a = ClientHelloAuthData(HelloMsg(1, 0, 0));
  ASSERT_TRUE(a);
  for (size_t n : {0u, 15u, 17u, 32u}) {
    std::vector<uint8_t> seed(n);
    auto r = BuildFakeRandom("u", "p", seed, kNoRandom, *a);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().Text(), "jls: random seed must be 16 bytes");
  }
}

}  // namespace
}  // namespace zarvo::jls
