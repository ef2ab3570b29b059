#include <algorithm>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "lib/crypto/kyber.h"
#include "lib/crypto/mlkem.h"
#include "lib/crypto/x25519.h"
#include "lib/tls/hello/hello.h"
#include "lib/tls/hello/presets.h"

namespace zarvo::tlsengine::hello {
namespace {

constexpr uint16_t G = 0x0a0a;  // any GREASE value in the expectations

std::vector<uint16_t> NormalizeGrease(std::vector<uint16_t> v) {
  for (auto& x : v)
    if (IsGrease(x)) x = G;
  return v;
}

std::vector<uint16_t> Types(const ClientHello& ch) {
  std::vector<uint16_t> t;
  for (auto& e : ch.extensions) t.push_back(IsGrease(e.type) ? G : e.type);
  return t;
}

struct Expect {
  std::string client, version;
  std::vector<uint16_t> ciphers;
  std::vector<uint16_t> ext_order;  // without padding (present only when needed)
  bool shuffled;
  std::vector<uint16_t> groups;
  std::vector<uint16_t> shares;
  std::vector<uint16_t> versions;
  std::vector<std::string> alpn;
};

const std::vector<uint16_t> kChromeCiphers = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                              0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
std::vector<uint16_t> ChromeOrder(uint16_t alps, bool ech) {
  std::vector<uint16_t> v = {G, 0, 23, 0xff01, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, alps};
  if (ech) v.push_back(0xfe0d);
  v.push_back(G);
  return v;
}
const std::vector<uint16_t> kClassicGroups = {G, 29, 23, 24};

std::vector<Expect> Expectations() {
  std::vector<uint16_t> firefox_ciphers = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9, 0xcca8, 0xc02c, 0xc030,
                                           0xc00a, 0xc009, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
  std::vector<uint16_t> old_chromium = {G, 0, 23, 0xff01, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43};
  auto with = [](std::vector<uint16_t> v, std::vector<uint16_t> tail) {
    v.insert(v.end(), tail.begin(), tail.end());
    return v;
  };
  std::vector<uint16_t> apple = {G, 0, 23, 0xff01, 10, 11, 16, 5, 13, 18, 51, 45, 43};
  return {
      {"Chrome", "133", kChromeCiphers, ChromeOrder(17613, true), true, {G, 0x11ec, 29, 23, 24}, {G, 0x11ec, 29},
       {G, 0x0304, 0x0303}, {"h2", "http/1.1"}},
      {"Chrome", "120", kChromeCiphers, ChromeOrder(17513, true), true, kClassicGroups, {G, 29}, {G, 0x0304, 0x0303},
       {"h2", "http/1.1"}},
      {"Chrome", "100_PSK", kChromeCiphers, ChromeOrder(17513, false), false, kClassicGroups, {G, 29},
       {G, 0x0304, 0x0303}, {"h2", "http/1.1"}},
      {"Chrome", "106", kChromeCiphers, ChromeOrder(17513, false), true, kClassicGroups, {G, 29}, {G, 0x0304, 0x0303},
       {"h2", "http/1.1"}},
      {"Chrome", "114_PSK", kChromeCiphers, ChromeOrder(17513, false), true, kClassicGroups, {G, 29},
       {G, 0x0304, 0x0303}, {"h2", "http/1.1"}},
      {"Chrome", "115_PQ", kChromeCiphers, ChromeOrder(17513, false), true, {G, 0x6399, 29, 23, 24}, {G, 0x6399, 29},
       {G, 0x0304, 0x0303}, {"h2", "http/1.1"}},
      {"Chrome", "115_PQ_PSK", kChromeCiphers, ChromeOrder(17513, false), true, {G, 0x6399, 29, 23, 24},
       {G, 0x6399, 29}, {G, 0x0304, 0x0303}, {"h2", "http/1.1"}},
      {"QQBrowser", "11.1", kChromeCiphers, ChromeOrder(17513, false), false, kClassicGroups, {G, 29},
       {G, 0x0304, 0x0303}, {"h2", "http/1.1"}},
      {"Edge", "85", with(kChromeCiphers, {0x000a}), with(old_chromium, {27, G}), false, kClassicGroups, {G, 29},
       {G, 0x0304, 0x0303, 0x0302, 0x0301}, {"h2", "http/1.1"}},
      {"360Browser", "7.5", with(kChromeCiphers, {0x000a}), with(old_chromium, {G}), false, kClassicGroups, {G, 29},
       {G, 0x0304, 0x0303, 0x0302, 0x0301}, {"h2", "http/1.1"}},
      {"Firefox", "148", firefox_ciphers, {0, 23, 0xff01, 10, 11, 35, 16, 5, 34, 18, 51, 43, 13, 45, 28, 27, 0xfe0d},
       false,
       {0x11ec, 29, 23, 24, 25, 0x100, 0x101}, {0x11ec, 29, 23}, {0x0304, 0x0303}, {"h2", "http/1.1"}},
      {"Firefox", "120", firefox_ciphers, {0, 23, 0xff01, 10, 11, 35, 16, 5, 34, 51, 43, 13, 45, 28, 0xfe0d}, false,
       {29, 23, 24, 25, 0x100, 0x101}, {29, 23}, {0x0304, 0x0303}, {"h2", "http/1.1"}},
      {"Safari", "26.3",
       {G, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
        0x009d, 0x009c, 0x0035, 0x002f},
       with(apple, {27, G}), false, {G, 0x11ec, 29, 23, 24, 25}, {G, 0x11ec, 29}, {G, 0x0304, 0x0303},
       {"h2", "http/1.1"}},
      {"Safari", "16.0",
       {G, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
        0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
       with(apple, {27, G}), false, {G, 29, 23, 24, 25}, {G, 29}, {G, 0x0304, 0x0303, 0x0302, 0x0301},
       {"h2", "http/1.1"}},
      {"iOS", "14",
       {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc024, 0xc023, 0xc00a, 0xc009,
        0xc028, 0xc027, 0xc014, 0xc013, 0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
       with(apple, {G}), false, {G, 29, 23, 24, 25}, {G, 29}, {G, 0x0304, 0x0303, 0x0302, 0x0301}, {"h2", "http/1.1"}},
      {"Android", "11",
       {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f,
        0x0035},
       {0, 23, 0xff01, 10, 11, 35, 16, 5, 13, 51, 45, 43}, false, {29, 23, 24}, {29}, {0x0304, 0x0303, 0x0302, 0x0301},
       {"h2", "http/1.1"}},
  };
}

TEST(Presets, EveryPresetMatchesItsTable) {
  auto exp = Expectations();
  std::set<std::pair<std::string, std::string>> covered;
  for (const auto& e : exp) covered.insert({e.client, e.version});
  for (const auto& id : PresetIDs()) EXPECT_TRUE(covered.contains(id)) << id.first << " " << id.second;

  for (const auto& e : exp) {
    SCOPED_TRACE(e.client + " " + e.version);
    auto b = BuildClientHello({e.client, e.version}, {.server_name = "example.com"});
    ASSERT_TRUE(b) << b.error().Text();
    auto raw = b->hello.Marshal();
    auto ch = ParseClientHello(raw);
    ASSERT_TRUE(ch) << ch.error().Text();
    EXPECT_EQ(ch->Marshal(), raw);  // parse and serialise again: same bytes
    EXPECT_EQ(ch->legacy_version, 0x0303);
    EXPECT_EQ(ch->session_id.size(), 32u);
    EXPECT_EQ(NormalizeGrease(ch->cipher_suites), e.ciphers);
    EXPECT_EQ(ch->compression_methods, std::vector<uint8_t>{0});

    auto types = Types(*ch);
    std::erase(types, uint16_t{kExtPadding});
    if (e.shuffled) {
      // GREASE keeps the first and last place; the rest is a permutation.
      ASSERT_FALSE(types.empty());
      EXPECT_EQ(types.front(), G);
      EXPECT_EQ(types.back(), G);
      auto a = types, b2 = e.ext_order;
      std::sort(a.begin(), a.end());
      std::sort(b2.begin(), b2.end());
      EXPECT_EQ(a, b2);
    } else {
      EXPECT_EQ(types, e.ext_order);
    }
    // Padding: BoringSSL's rule, never a length in 256..511.
    if (ch->Find(kExtPadding)) {
      EXPECT_EQ(raw.size(), 512u);
    }
    EXPECT_FALSE(raw.size() > 0xff + 4 && raw.size() < 0x200 && ch->boring_padding);
    EXPECT_EQ(ch->ServerName(), "example.com");
    EXPECT_EQ(ch->ALPN(), e.alpn);
    EXPECT_EQ(NormalizeGrease(*ch->SupportedGroups()), e.groups);
    EXPECT_EQ(NormalizeGrease(*ch->SupportedVersions()), e.versions);
    auto shares = *ch->KeyShares();
    std::vector<uint16_t> share_groups;
    for (auto& s : shares) share_groups.push_back(IsGrease(s.group) ? G : s.group);
    EXPECT_EQ(share_groups, e.shares);
    // The GREASE key share uses the GREASE group; each real share has its key.
    for (auto& s : shares) {
      if (IsGrease(s.group)) {
        EXPECT_EQ(s.group, ch->SupportedGroups()->front());
        EXPECT_EQ(s.key, std::vector<uint8_t>{0});
        continue;
      }
      auto k = std::find_if(b->keys.begin(), b->keys.end(), [&](auto& k) { return k.group == s.group; });
      ASSERT_NE(k, b->keys.end());
      EXPECT_EQ(k->public_key, s.key);
      size_t want = s.group == kX25519 ? 32 : s.group == kSecp256r1 ? 65 : s.group == kSecp384r1 ? 97 : 1216;
      EXPECT_EQ(s.key.size(), want);
    }
    // Two GREASE extensions differ and the second carries one zero byte.
    std::vector<const Extension*> grease;
    for (auto& x : ch->extensions)
      if (IsGrease(x.type)) grease.push_back(&x);
    if (grease.size() == 2) {
      EXPECT_NE(grease[0]->type, grease[1]->type);
      EXPECT_TRUE(grease[0]->data.empty());
      EXPECT_EQ(grease[1]->data, std::vector<uint8_t>{0});
    }
  }
}

TEST(Presets, ShuffledOrderVariesPerConnection) {
  std::set<std::vector<uint16_t>> orders;
  for (int i = 0; i < 8; ++i) orders.insert(Types(BuildClientHello({"Chrome", "120"}, {})->hello));
  EXPECT_GT(orders.size(), 1u);
  std::set<std::vector<uint16_t>> fixed;
  for (int i = 0; i < 4; ++i) fixed.insert(Types(BuildClientHello({"Firefox", "120"}, {})->hello));
  EXPECT_EQ(fixed.size(), 1u);
}

TEST(Presets, RandomizedShapeFollowsSeed) {
  auto seed = std::make_shared<Seed>(NewSeed());
  auto w = std::make_shared<Weights>();
  w->TLSVersMax_Set_VersionTLS13 = 1.0;
  w->FirstKeyShare_Set_CurveP256 = 0.0;
  HelloID id{kRandomizedClient, "0", seed, w};
  auto a = BuildClientHello(id, {.server_name = "a.example"});
  auto b = BuildClientHello(id, {.server_name = "a.example"});
  ASSERT_TRUE(a && b);
  auto ta = Types(a->hello), tb = Types(b->hello);
  std::erase(ta, uint16_t{kExtPadding});
  std::erase(tb, uint16_t{kExtPadding});
  EXPECT_EQ(ta, tb);
  EXPECT_EQ(NormalizeGrease(a->hello.cipher_suites), NormalizeGrease(b->hello.cipher_suites));
  EXPECT_NE(a->hello.random, b->hello.random);
  // TLS 1.3 always, and never P-256 as the first key share.
  auto v = *a->hello.SupportedVersions();
  EXPECT_NE(std::find(v.begin(), v.end(), kVersionTLS13), v.end());
  auto ks = *a->hello.KeyShares();
  auto first = std::find_if(ks.begin(), ks.end(), [](auto& k) { return !IsGrease(k.group); });
  ASSERT_NE(first, ks.end());
  EXPECT_NE(first->group, kSecp256r1);
  // Different seeds give different shapes (nearly always).
  std::set<std::vector<uint16_t>> shapes;
  for (int i = 0; i < 6; ++i) {
    HelloID other{kRandomizedClient, "0", std::make_shared<Seed>(NewSeed()), w};
    shapes.insert(Types(BuildClientHello(other, {})->hello));
  }
  EXPECT_GT(shapes.size(), 1u);
}

TEST(Presets, ServerNameAndAlpnOptions) {
  auto ip = BuildClientHello({"Chrome", "120"}, {.server_name = "192.0.2.1"});
  ASSERT_TRUE(ip);
  EXPECT_EQ(ip->hello.Find(kExtServerName), nullptr);
  auto v6 = BuildClientHello({"Chrome", "120"}, {.server_name = "[2001:db8::1]"});
  EXPECT_EQ(v6->hello.Find(kExtServerName), nullptr);
  auto h1 = BuildClientHello({"Firefox", "120"}, {.alpn = std::vector<std::string>{"http/1.1"}});
  EXPECT_EQ(h1->hello.ALPN(), std::vector<std::string>{"http/1.1"});
  auto none = BuildClientHello({"Firefox", "120"}, {.alpn = std::vector<std::string>{}});
  EXPECT_EQ(none->hello.Find(kExtALPN), nullptr);
  EXPECT_FALSE(BuildClientHello({"Chrome", "1"}, {}));
}

TEST(Edits, AlpnRemoveGroupAndPaddingRecomputed) {
  auto b = BuildClientHello({"Chrome", "133"}, {.server_name = "example.com"});
  ASSERT_TRUE(b);
  auto& ch = b->hello;
  auto before = *ch.SupportedGroups();
  ch.RemoveGroup(kX25519MLKEM768);
  SyncKeys(*b);
  auto after = *ch.SupportedGroups();
  std::erase(before, uint16_t{kX25519MLKEM768});
  EXPECT_EQ(after, before);
  auto remaining = *ch.KeyShares();
  for (auto& k : remaining) EXPECT_NE(k.group, kX25519MLKEM768);
  ASSERT_EQ(b->keys.size(), 1u);
  EXPECT_EQ(b->keys[0].group, kX25519);
  // The padding extension follows edits: a padded hello stays at 512.
  auto p = BuildClientHello({"Chrome", "106"}, {.server_name = "example.com"});
  ASSERT_EQ(p->hello.Marshal().size(), 512u);
  auto pad_before = ParseClientHello(p->hello.Marshal())->Find(kExtPadding)->data.size();
  p->hello.SetALPN({"http/1.1"});
  auto raw = p->hello.Marshal();
  EXPECT_EQ(raw.size(), 512u);
  EXPECT_EQ(ParseClientHello(raw)->ALPN(), std::vector<std::string>{"http/1.1"});
  EXPECT_EQ(ParseClientHello(raw)->Find(kExtPadding)->data.size(), pad_before + 3);

  // A long server name pushes it past 512: the padding extension goes away.
  auto big = BuildClientHello({"Chrome", "120"}, {.server_name = std::string(300, 'a') + ".example"});
  auto braw = big->hello.Marshal();
  EXPECT_GT(braw.size(), 512u);
  EXPECT_EQ(ParseClientHello(braw)->Find(kExtPadding), nullptr);

  // Session id edits land at the documented offset.
  std::fill(ch.session_id.begin(), ch.session_id.end(), 0xab);
  auto edited = ch.Marshal();
  EXPECT_EQ(edited[kClientHelloSessionIdOffset - 1], 32);
  EXPECT_EQ(edited[kClientHelloSessionIdOffset], 0xab);
  EXPECT_EQ(edited[kClientHelloSessionIdOffset + 31], 0xab);
}

TEST(Parse, RejectsMalformedHellos) {
  auto good = BuildClientHello({"Firefox", "120"}, {.server_name = "x.example"})->hello.Marshal();
  ASSERT_TRUE(ParseClientHello(good));
  // Truncated at every length.
  for (size_t n = 0; n < good.size(); n += 7)
    EXPECT_FALSE(ParseClientHello(ConstBytes(good).first(n))) << n;
  // Trailing byte inside the message.
  auto extra = good;
  extra.push_back(0);
  EXPECT_FALSE(ParseClientHello(extra));
  // Duplicate extension; pre_shared_key not last.
  auto ch = *ParseClientHello(good);
  auto dup = ch;
  dup.extensions.push_back(dup.extensions[0]);
  EXPECT_FALSE(ParseClientHello(dup.Marshal()));
  auto psk = ch;
  psk.extensions.insert(psk.extensions.begin(), Extension{kExtPreSharedKey, {0, 0, 0, 0}});
  EXPECT_FALSE(ParseClientHello(psk.Marshal()));
  // Wrong message type.
  auto wrong = good;
  wrong[0] = kServerHello;
  EXPECT_FALSE(ParseClientHello(wrong));
}

// What the fuzz target checks, on mutated real hellos (clang cannot build
// the target yet): whatever parses serialises back to the same bytes.
TEST(Parse, MutatedHellosRoundTrip) {
  std::mt19937 rng(11);
  int parsed = 0;
  for (int i = 0; i < 3000; ++i) {
    auto m = BuildClientHello({i % 2 ? "Chrome" : "Safari", i % 2 ? "120" : "16.0"}, {.server_name = "a.test"})
                 ->hello.Marshal();
    for (int k = 0; k < 1 + i % 3; ++k) {
      size_t at = rng() % m.size();
      if (rng() % 3 == 0)
        m.erase(m.begin() + static_cast<std::ptrdiff_t>(at));
      else
        m[at] ^= static_cast<uint8_t>(1 + rng() % 255);
    }
    if (auto ch = ParseClientHello(m)) {
      ++parsed;
      (void)ch->KeyShares();
      (void)ch->ALPN();
      (void)ch->ServerName();
      ASSERT_EQ(ch->Marshal(), m);
    }
    auto sh = ParseServerHello(m);
    if (sh) {
      ASSERT_EQ(sh->Marshal(), m);
    }
  }
  EXPECT_GT(parsed, 0);
}

TEST(Parse, ServerHelloAndRetryRequest) {
  ServerHello sh;
  sh.legacy_version = 0x0303;
  sh.random = kHelloRetryRequestRandom;
  sh.session_id.assign(32, 7);
  sh.cipher_suite = 0x1301;
  sh.extensions = {{kExtSupportedVersions, {0x03, 0x04}}, {kExtKeyShare, {0x00, 0x17}}};
  auto raw = sh.Marshal();
  auto p = ParseServerHello(raw);
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->IsHelloRetryRequest());
  EXPECT_EQ(p->Version(), kVersionTLS13);
  EXPECT_EQ(p->cipher_suite, 0x1301);
  EXPECT_EQ(p->Marshal(), raw);
  raw.pop_back();
  EXPECT_FALSE(ParseServerHello(raw));
}

TEST(KeyShares, AgreementOnEveryClassicGroup) {
  for (uint16_t g : {kX25519, kSecp256r1, kSecp384r1, kSecp521r1}) {
    auto a = GenerateKeyShare(g), b = GenerateKeyShare(g);
    ASSERT_TRUE(a && b) << g;
    auto s1 = SharedSecret(*a, b->public_key), s2 = SharedSecret(*b, a->public_key);
    ASSERT_TRUE(s1 && s2) << g;
    EXPECT_EQ(*s1, *s2);
    EXPECT_FALSE(SharedSecret(*a, std::vector<uint8_t>(5, 1))) << g;
  }
  auto x = GenerateKeyShare(kX25519);
  EXPECT_FALSE(X25519(x->private_key, std::vector<uint8_t>(32, 0)));  // low-order point
  // The hybrid share agrees with a server's answer to it.
  auto hy = GenerateKeyShare(kX25519MLKEM768);
  ASSERT_TRUE(hy);
  EXPECT_EQ(hy->public_key.size(), 1216u);
  auto answer = crypto::X25519MlKem768Respond(hy->public_key);
  ASSERT_TRUE(answer);
  auto mine = SharedSecret(*hy, answer->server_share);
  ASSERT_TRUE(mine) << mine.error().Text();
  EXPECT_EQ(*mine, std::vector<uint8_t>(answer->shared_secret.begin(), answer->shared_secret.end()));
  // The Kyber draft share: X25519 first, then a real Kyber768 public key.
  auto h = GenerateKeyShare(kX25519Kyber768Draft00);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->public_key.size(), 1216u);
  ASSERT_NE(h->X25519Private(), nullptr);
  ASSERT_EQ(h->private_key.size(), 32u);
  const auto x_pub = crypto::X25519PublicKey(std::span<const uint8_t, 32>(h->private_key.data(), 32));
  EXPECT_TRUE(std::equal(x_pub.begin(), x_pub.end(), h->public_key.begin()));
  const auto kyber = crypto::Kyber768PrivateKey::FromSeed(h->mlkem_private);
  ASSERT_TRUE(kyber);
  EXPECT_TRUE(std::equal(h->public_key.begin() + 32, h->public_key.end(), kyber->PublicKey().Bytes().begin()));
  // Its lattice half's coefficients are all below q, as a strict server wants.
  for (size_t i = 32; i < 32 + 1152; i += 3) {
    unsigned a = h->public_key[i] | (h->public_key[i + 1] & 0x0f) << 8;
    unsigned b = h->public_key[i + 1] >> 4 | h->public_key[i + 2] << 4;
    ASSERT_LT(a, 3329u);
    ASSERT_LT(b, 3329u);
  }
}

// Client share -> the server's encapsulation -> the client's completion, for
// both KEM hybrids, and the layout of the Kyber draft group's secret.
TEST(KeyShares, HybridGroupsComplete) {
  for (uint16_t g : {kX25519MLKEM768, kX25519Kyber768Draft00}) {
    SCOPED_TRACE(g);
    auto client = GenerateKeyShare(g);
    ASSERT_TRUE(client);
    auto server = EncapsulateKeyShare(g, client->public_key);
    ASSERT_TRUE(server) << server.error().Text();
    EXPECT_EQ(server->share.size(), 1120u);
    ASSERT_EQ(server->secret.size(), 64u);
    auto mine = SharedSecret(*client, server->share);
    ASSERT_TRUE(mine) << mine.error().Text();
    EXPECT_EQ(*mine, server->secret);
  }

  auto client = GenerateKeyShare(kX25519Kyber768Draft00);
  ASSERT_TRUE(client);
  auto server = EncapsulateKeyShare(kX25519Kyber768Draft00, client->public_key);
  ASSERT_TRUE(server);
  const ConstBytes share(server->share);
  auto x = X25519(client->private_key, share.first(32));
  ASSERT_TRUE(x);
  const auto k = crypto::Kyber768PrivateKey::FromSeed(client->mlkem_private)->Decapsulate(share.subspan(32));
  ASSERT_TRUE(k);
  std::vector<uint8_t> expected = *x;
  expected.insert(expected.end(), k->begin(), k->end());
  EXPECT_EQ(server->secret, expected);

  // A tampered ciphertext is implicitly rejected: no error, but the Kyber
  // half of the secret differs while the X25519 half stays.
  auto tampered = server->share;
  tampered[500] ^= 1;
  auto bad = SharedSecret(*client, tampered);
  ASSERT_TRUE(bad);
  EXPECT_TRUE(std::equal(bad->begin(), bad->begin() + 32, server->secret.begin()));
  EXPECT_FALSE(std::equal(bad->begin() + 32, bad->end(), server->secret.begin() + 32));
}

TEST(KeyShares, HybridGroupsRejectBadShares) {
  auto client = GenerateKeyShare(kX25519Kyber768Draft00);
  ASSERT_TRUE(client);
  const auto& pub = client->public_key;
  auto zero_x = pub;
  std::fill(zero_x.begin(), zero_x.begin() + 32, 0);
  // The first Kyber coefficient set to 4095: the draft group takes it (the
  // submission reduced it), FIPS 203 refuses such a key.
  auto big = pub;
  big[32] = 0xff;
  big[33] |= 0x0f;
  auto mlkem_big = GenerateKeyShare(kX25519MLKEM768)->public_key;
  mlkem_big[0] = 0xff;
  mlkem_big[1] |= 0x0f;
  struct Case {
    const char* name;
    uint16_t group;
    std::vector<uint8_t> share;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"short", kX25519Kyber768Draft00, {pub.begin(), pub.end() - 1}, "tls: invalid hybrid key share"},
      {"long", kX25519Kyber768Draft00, [&] { auto v = pub; v.push_back(0); return v; }(),
       "tls: invalid hybrid key share"},
      {"low-order X25519", kX25519Kyber768Draft00, zero_x, "tls: key share: key agreement failed"},
      {"coefficient past q", kX25519Kyber768Draft00, big, nullptr},
      {"ML-KEM coefficient past q", kX25519MLKEM768, mlkem_big, "mlkem768: invalid encapsulation key"},
      {"not a KEM group", kX25519, std::vector<uint8_t>(32, 9), "tls: unsupported key share group 0x1d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = EncapsulateKeyShare(c.group, c.share);
    if (!c.error) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }

  // The client's side of a bad server share.
  auto server = EncapsulateKeyShare(kX25519Kyber768Draft00, pub);
  ASSERT_TRUE(server);
  EXPECT_EQ(SharedSecret(*client, ConstBytes(server->share).first(1119)).error().Text(),
            "tls: invalid hybrid key share");
  auto zero_server = server->share;
  std::fill(zero_server.begin(), zero_server.begin() + 32, 0);
  EXPECT_FALSE(SharedSecret(*client, zero_server));
}

}  // namespace
}  // namespace zarvo::tlsengine::hello
