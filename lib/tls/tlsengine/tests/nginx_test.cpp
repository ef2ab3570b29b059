// Every browser preset against a real nginx (one TLS 1.3-only and one TLS
// 1.2-only server), with the ClientHello taken off the wire and held against
// what that browser version sends. The expectations below are written out by
// hand from the browsers' own hellos; they are deliberately not derived from
// the preset tables.
#include <algorithm>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "engine/common/async/runtime.h"
#include "lib/crypto/mlkem.h"
#include "engine/common/net/tcp.h"
#include "lib/tls/tlsengine/conn.h"
#include "lib/tls/tlsengine/record.h"
#include "lib/tls/tlsengine/tests/fixtures.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"

namespace zarvo::tlsengine {
namespace {

using hello::IsGrease;
using zarvo::testing::Peer;
using zarvo::testing::TempDir;

constexpr uint16_t G = 0x0a0a;  // a GREASE slot, any GREASE value
constexpr uint16_t kPadding = 21, kPsk = 41;
constexpr const char* kHost = "server.test";
constexpr const char* kBody = "zarvo nginx preset check\n";

// ---------------------------------------------------------------------------
// What each browser sends.

enum class Ech { None, Chrome, Firefox };

struct Browser {
  std::string name;  // the client-fingerprint name
  std::string client, version;
  std::vector<uint16_t> ciphers;
  std::vector<uint16_t> exts;  // without padding and pre_shared_key
  bool shuffled;               // all but the GREASE ends permuted per connection
  std::vector<uint16_t> groups, shares, versions, sigalgs;
  std::vector<uint16_t> cert_compression;  // empty: no compress_certificate
  Ech ech;
  bool psk;  // resumes with pre_shared_key
};

const std::vector<uint16_t> kChromeCiphers = {G,      0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                              0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kChromeSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601};
const std::vector<uint16_t> kFirefoxCiphers = {0x1301, 0x1303, 0x1302, 0xc02b, 0xc02f, 0xcca9,
                                               0xcca8, 0xc02c, 0xc030, 0xc00a, 0xc009, 0xc013,
                                               0xc014, 0x009c, 0x009d, 0x002f, 0x0035};
const std::vector<uint16_t> kFirefoxSigAlgs = {0x0403, 0x0503, 0x0603, 0x0804, 0x0805, 0x0806,
                                               0x0401, 0x0501, 0x0601, 0x0203, 0x0201};
// Apple's list really carries rsa_pss_rsae_sha384 twice.
const std::vector<uint16_t> kAppleSigAlgs = {0x0403, 0x0804, 0x0401, 0x0503, 0x0203, 0x0805,
                                             0x0805, 0x0501, 0x0806, 0x0601, 0x0201};
const std::vector<uint16_t> kSafari16Ciphers = {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9,
                                                0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
                                                0x009d, 0x009c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a};
const std::vector<uint16_t> kClassicGroups = {G, 29, 23, 24};
const std::vector<uint16_t> kTls13And12 = {G, 0x0304, 0x0303};
const std::vector<uint16_t> kTls13To10 = {G, 0x0304, 0x0303, 0x0302, 0x0301};

std::vector<uint16_t> ChromeExts(uint16_t alps, bool ech) {
  std::vector<uint16_t> v = {G, 0, 23, 0xff01, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, alps};
  if (ech) v.push_back(0xfe0d);
  v.push_back(G);
  return v;
}

const std::vector<Browser>& Browsers() {
  // clang-format off
  static const auto* b = new std::vector<Browser>{
      {"chrome", "Chrome", "133", kChromeCiphers, ChromeExts(17613, true), true, {G, 0x11ec, 29, 23, 24},
       {G, 0x11ec, 29}, kTls13And12, kChromeSigAlgs, {2}, Ech::Chrome, false},
      {"chrome120", "Chrome", "120", kChromeCiphers, ChromeExts(17513, true), true, kClassicGroups, {G, 29},
       kTls13And12, kChromeSigAlgs, {2}, Ech::Chrome, false},
      {"chrome_psk", "Chrome", "100_PSK", kChromeCiphers, ChromeExts(17513, false), false, kClassicGroups, {G, 29},
       kTls13And12, kChromeSigAlgs, {2}, Ech::None, true},
      {"chrome_psk_shuffle", "Chrome", "106", kChromeCiphers, ChromeExts(17513, false), true, kClassicGroups,
       {G, 29}, kTls13And12, kChromeSigAlgs, {2}, Ech::None, false},
      {"chrome_padding_psk_shuffle", "Chrome", "114_PSK", kChromeCiphers, ChromeExts(17513, false), true,
       kClassicGroups, {G, 29}, kTls13And12, kChromeSigAlgs, {2}, Ech::None, true},
      {"chrome_pq", "Chrome", "115_PQ", kChromeCiphers, ChromeExts(17513, false), true, {G, 0x6399, 29, 23, 24},
       {G, 0x6399, 29}, kTls13And12, kChromeSigAlgs, {2}, Ech::None, false},
      {"chrome_pq_psk", "Chrome", "115_PQ_PSK", kChromeCiphers, ChromeExts(17513, false), true,
       {G, 0x6399, 29, 23, 24}, {G, 0x6399, 29}, kTls13And12, kChromeSigAlgs, {2}, Ech::None, true},
      {"qq", "QQBrowser", "11.1", kChromeCiphers, ChromeExts(17513, false), false, kClassicGroups, {G, 29},
       kTls13And12, kChromeSigAlgs, {2}, Ech::None, false},
      // Chromium 85: still 3DES at the end, TLS 1.0-1.3 offered, no ALPS yet.
      {"edge", "Edge", "85",
       [] {
         auto c = kChromeCiphers;
         c.push_back(0x000a);
         return c;
       }(),
       {G, 0, 23, 0xff01, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, 27, G}, false, kClassicGroups, {G, 29}, kTls13To10,
       kChromeSigAlgs, {2}, Ech::None, false},
      {"360", "360Browser", "7.5",
       [] {
         auto c = kChromeCiphers;
         c.push_back(0x000a);
         return c;
       }(),
       {G, 0, 23, 0xff01, 10, 11, 35, 16, 5, 13, 18, 51, 45, 43, G}, false, kClassicGroups, {G, 29}, kTls13To10,
       kChromeSigAlgs, {}, Ech::None, false},
      // NSS: no GREASE but a GREASE ECH, two key shares (three with the
      // hybrid), signature_algorithms after supported_versions.
      {"firefox", "Firefox", "148", kFirefoxCiphers,
       {0, 23, 0xff01, 10, 11, 35, 16, 5, 34, 18, 51, 43, 13, 45, 28, 27, 0xfe0d}, false,
       {0x11ec, 29, 23, 24, 25, 0x100, 0x101}, {0x11ec, 29, 23}, {0x0304, 0x0303}, kFirefoxSigAlgs, {1, 2, 3},
       Ech::Firefox, false},
      {"firefox120", "Firefox", "120", kFirefoxCiphers, {0, 23, 0xff01, 10, 11, 35, 16, 5, 34, 51, 43, 13, 45, 28, 0xfe0d},
       false, {29, 23, 24, 25, 0x100, 0x101}, {29, 23}, {0x0304, 0x0303}, kFirefoxSigAlgs, {}, Ech::Firefox, false},
      {"safari", "Safari", "26.3",
       {G, 0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc00a, 0xc009, 0xc014, 0xc013,
        0x009d, 0x009c, 0x0035, 0x002f},
       {G, 0, 23, 0xff01, 10, 11, 16, 5, 13, 18, 51, 45, 43, 27, G}, false, {G, 0x11ec, 29, 23, 24, 25},
       {G, 0x11ec, 29}, kTls13And12, {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201},
       {1}, Ech::None, false},
      {"safari16", "Safari", "16.0", kSafari16Ciphers, {G, 0, 23, 0xff01, 10, 11, 16, 5, 13, 18, 51, 45, 43, 27, G},
       false, {G, 29, 23, 24, 25}, {G, 29}, kTls13To10, kAppleSigAlgs, {1}, Ech::None, false},
      {"ios", "iOS", "14",
       {G,      0x1301, 0x1302, 0x1303, 0xc02c, 0xc02b, 0xcca9, 0xc030, 0xc02f, 0xcca8, 0xc024, 0xc023, 0xc00a, 0xc009,
        0xc028, 0xc027, 0xc014, 0xc013, 0x009d, 0x009c, 0x003d, 0x003c, 0x0035, 0x002f, 0xc008, 0xc012, 0x000a},
       {G, 0, 23, 0xff01, 10, 11, 16, 5, 13, 18, 51, 45, 43, G}, false, {G, 29, 23, 24, 25}, {G, 29}, kTls13To10,
       kAppleSigAlgs, {}, Ech::None, false},
      // OkHttp over Conscrypt: BoringSSL without GREASE, session tickets on.
      {"android", "Android", "11",
       {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02c, 0xcca9, 0xc02f, 0xc030, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d,
        0x002f, 0x0035},
       {0, 23, 0xff01, 10, 11, 35, 16, 5, 13, 51, 45, 43}, false, {29, 23, 24}, {29}, {0x0304, 0x0303, 0x0302, 0x0301},
       {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601, 0x0201}, {}, Ech::None, false},
  };
  // clang-format on
  return *b;
}

// ---------------------------------------------------------------------------
// Checks on one hello as it crossed the wire.

std::vector<uint16_t> Norm(std::vector<uint16_t> v) {
  for (auto& x : v)
    if (IsGrease(x)) x = G;
  return v;
}

std::vector<uint8_t> U16List(int width, const std::vector<uint16_t>& v) {
  return hello::EncodeU16List(width, v);
}

// Fixed-content extensions that every browser here sends alike.
const std::map<uint16_t, std::vector<uint8_t>>& FixedContents() {
  static const auto* m = new std::map<uint16_t, std::vector<uint8_t>>{
      {5, {1, 0, 0, 0, 0}},                                // status_request: OCSP, no ids, no extensions
      {11, {1, 0}},                                        // ec_point_formats: uncompressed
      {0xff01, {0}},                                       // renegotiation_info: empty
      {23, {}},                                            // extended_master_secret
      {18, {}},                                            // signed_certificate_timestamp
      {45, {1, 1}},                                        // psk_key_exchange_modes: psk_dhe_ke
      {28, {0x40, 0x01}},                                  // record_size_limit 16385
      {34, U16List(2, {0x0403, 0x0503, 0x0603, 0x0203})},  // delegated_credentials
      {17513, {0, 3, 2, 'h', '2'}},                        // ALPS (old and new code points)
      {17613, {0, 3, 2, 'h', '2'}},
  };
  return *m;
}

// BoringSSL's and NSS's padding: a hello of 256..511 bytes (handshake header
// included) grows to 512, and the extension carries at least one byte.
void CheckPadding(const hello::ClientHello& ch, size_t wire_size) {
  const auto* pad = ch.Find(kPadding);
  size_t unpadded = wire_size - (pad ? 4 + pad->data.size() : 0);
  if (unpadded > 0xff && unpadded < 0x200) {
    ASSERT_NE(pad, nullptr) << "a " << unpadded << "-byte hello must be padded";
    EXPECT_EQ(wire_size, std::max<size_t>(0x200, unpadded + 5));
    EXPECT_TRUE(std::all_of(pad->data.begin(), pad->data.end(), [](uint8_t b) { return b == 0; }));
  } else {
    EXPECT_EQ(pad, nullptr) << "no padding for a " << unpadded << "-byte hello";
  }
}

void CheckEch(const hello::Extension& e, Ech kind) {
  hello::Reader r(e.data);
  uint8_t type = 0, config_id = 0;
  uint16_t kdf = 0, aead = 0;
  hello::ConstBytes enc, payload;
  ASSERT_TRUE(r.U8(type) && r.U16(kdf) && r.U16(aead) && r.U8(config_id) && r.Block(2, enc) &&
              r.Block(2, payload) && r.empty());
  EXPECT_EQ(type, 0);      // outer
  EXPECT_EQ(kdf, 0x0001);  // HKDF-SHA256
  EXPECT_TRUE(aead == 0x0001 || aead == 0x0003) << aead;
  EXPECT_EQ(enc.size(), 32u);  // an X25519 encapsulation
  if (kind == Ech::Chrome) {
    // BoringSSL mimics an inner hello of 128..224 bytes in steps of 32,
    // plus the AEAD tag.
    EXPECT_TRUE(payload.size() == 144 || payload.size() == 176 || payload.size() == 208 ||
                payload.size() == 240)
        << payload.size();
  } else {
    EXPECT_GT(payload.size(), 16u);
  }
}

void CheckKeyShare(const hello::KeyShareEntry& s) {
  switch (s.group) {
    case 29:
      EXPECT_EQ(s.key.size(), 32u);
      break;
    case 23:
      ASSERT_EQ(s.key.size(), 65u);
      EXPECT_EQ(s.key[0], 4);  // uncompressed point
      break;
    case 0x11ec: {
      // ML-KEM-768 encapsulation key, then the X25519 share; a server must
      // be able to answer it.
      ASSERT_EQ(s.key.size(), 1216u);
      auto ek = crypto::MlKem768EncapsulationKey::New(std::span(s.key).first(1184));
      EXPECT_TRUE(ek) << ek.error().Text();
      auto answer = crypto::X25519MlKem768Respond(s.key);
      EXPECT_TRUE(answer) << answer.error().Text();
      break;
    }
    case 0x6399:
      EXPECT_EQ(s.key.size(), 1216u);
      break;  // X25519 then Kyber768
    default:
      ADD_FAILURE() << "unexpected key share group " << s.group;
  }
}

// The GREASE rules of RFC 8701 as BoringSSL applies them.
void CheckGrease(const hello::ClientHello& ch) {
  std::vector<const hello::Extension*> grease;
  for (const auto& e : ch.extensions)
    if (IsGrease(e.type)) grease.push_back(&e);
  if (grease.empty()) return;
  ASSERT_EQ(grease.size(), 2u);
  EXPECT_EQ(grease[0], &ch.extensions.front());
  EXPECT_TRUE(grease[0]->data.empty());
  EXPECT_EQ(grease[1]->data, std::vector<uint8_t>{0});  // the last extension must not be empty
  EXPECT_NE(grease[0]->type, grease[1]->type);
  // The GREASE group of supported_groups is the one of key_share, with a
  // one-byte share.
  auto groups = ch.SupportedGroups().value_or(std::vector<uint16_t>{G});
  auto shares = ch.KeyShares().value_or(std::vector<hello::KeyShareEntry>{});
  for (const auto& s : shares) {
    if (!IsGrease(s.group)) continue;
    EXPECT_EQ(s.group, groups.front());
    EXPECT_EQ(s.key, std::vector<uint8_t>{0});
  }
}

// `wire`: the first record the client wrote (header included).
void CheckHello(const Browser& b, const std::vector<uint8_t>& wire, bool resuming) {
  ASSERT_GT(wire.size(), kRecordHeaderSize);
  EXPECT_EQ(wire[0], kHandshake);
  EXPECT_EQ(wire[1] << 8 | wire[2], 0x0301);  // browsers' first record version
  ASSERT_EQ(static_cast<size_t>(wire[3] << 8 | wire[4]), wire.size() - kRecordHeaderSize);
  auto msg = std::span(wire).subspan(kRecordHeaderSize);
  auto parsed = hello::ParseClientHello(msg);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  const auto& ch = *parsed;

  EXPECT_EQ(ch.legacy_version, 0x0303);
  EXPECT_EQ(ch.session_id.size(), 32u);
  EXPECT_EQ(ch.compression_methods, std::vector<uint8_t>{0});
  EXPECT_EQ(Norm(ch.cipher_suites), b.ciphers);

  std::vector<uint16_t> types;
  for (const auto& e : ch.extensions) types.push_back(IsGrease(e.type) ? G : e.type);
  // pre_shared_key last when resuming, padding right before it.
  if (b.psk && resuming) {
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.back(), kPsk);
    types.pop_back();
  }
  EXPECT_EQ(std::count(types.begin(), types.end(), kPsk), 0);
  if (!types.empty() && types.back() == kPadding) types.pop_back();
  EXPECT_EQ(std::count(types.begin(), types.end(), kPadding), 0) << "padding not at the end";
  if (b.shuffled) {
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), G);
    EXPECT_EQ(types.back(), G);
    auto got = types, want = b.exts;
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  } else {
    EXPECT_EQ(types, b.exts);
  }

  EXPECT_EQ(ch.ServerName(), kHost);
  EXPECT_EQ(ch.ALPN(), (std::vector<std::string>{"h2", "http/1.1"}));
  EXPECT_EQ(Norm(ch.SupportedGroups().value_or(std::vector<uint16_t>{})), b.groups);
  EXPECT_EQ(Norm(ch.SupportedVersions().value_or(std::vector<uint16_t>{})), b.versions);
  EXPECT_EQ(ch.SignatureAlgorithms(), b.sigalgs);
  auto shares = ch.KeyShares().value_or(std::vector<hello::KeyShareEntry>{});
  std::vector<uint16_t> share_groups;
  for (const auto& s : shares) {
    share_groups.push_back(IsGrease(s.group) ? G : s.group);
    if (!IsGrease(s.group)) CheckKeyShare(s);
  }
  EXPECT_EQ(share_groups, b.shares);
  CheckGrease(ch);

  for (const auto& e : ch.extensions) {
    SCOPED_TRACE(fmt::format("extension {}", e.type));
    if (auto it = FixedContents().find(e.type); it != FixedContents().end()) {
      EXPECT_EQ(e.data, it->second);
    }
    if (e.type == 35) {
      EXPECT_TRUE(e.data.empty());  // no TLS 1.2 ticket to offer here
    }
    if (e.type == 0xfe0d) CheckEch(e, b.ech);
  }
  if (b.cert_compression.empty()) {
    EXPECT_EQ(ch.Find(27), nullptr);
  } else if (const auto* cc = ch.Find(27)) {
    hello::Writer w;
    w.Block(1, [&] {
      for (auto a : b.cert_compression) w.U16(a);
    });
    EXPECT_EQ(cc->data, w.Take());
  }
  CheckPadding(ch, msg.size());
}

// ---------------------------------------------------------------------------
// nginx and the client.

using fixtures::ReadPemAsDer;
using fixtures::Sh;

struct Outcome {
  Result<void> result;
  std::string reply;
  ConnectionState state;
  std::vector<uint8_t> first_record;  // what the client wrote first
};

class NginxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!zarvo::testing::FindProgram("nginx") || !zarvo::testing::FindProgram("openssl")) return;
    dir_ = new TempDir();
    const auto& d = dir_->path();
    ASSERT_TRUE(fixtures::MakeTestPki(d, "Zarvo-Test-CA", {{"server", fixtures::kKeyP256, kHost}}));
    ASSERT_EQ(0, Sh("mkdir -p " + d + "/www"));
    std::ofstream(dir_->File("www/index.txt")) << kBody;
    ca_der_ = new std::vector<uint8_t>(ReadPemAsDer(dir_->File("ca.pem")));
    // A port taken between the probe and nginx's bind: try again.
    for (int attempt = 0; attempt < 3 && !nginx_; ++attempt) {
      port13_ = zarvo::testing::FreeTcpPort();
      port12_ = zarvo::testing::FreeTcpPort();
      if (port12_ == port13_) continue;
      WriteConfig();
      auto p = Peer::Start({"nginx", "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"},
                           dir_->File("nginx.out"));
      if (p && zarvo::testing::WaitForTcpPort(port13_, std::chrono::seconds(5)) &&
          zarvo::testing::WaitForTcpPort(port12_, std::chrono::seconds(5)) && p->Running())
        nginx_ = new Peer(std::move(*p));
    }
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    delete ca_der_;
    ca_der_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }

  static void WriteConfig() {
    const auto& d = dir_->path();
    // The groups are named: the machine's OpenSSL configuration may put
    // others first, and with the server's order nginx would take its pick.
    std::string server = fmt::format(R"(
    ssl_ecdh_curve X25519:prime256v1:secp384r1;
    ssl_certificate {0}/server.pem;
    ssl_certificate_key {0}/server.key;
    root {0}/www;
    location / {{ try_files /index.txt =404; }})",
                                     d);
    std::ofstream(dir_->File("nginx.conf")) << zarvo::testing::NginxConfig(d, fmt::format(R"(
  server {{
    listen 127.0.0.1:{0} ssl;
    ssl_protocols TLSv1.3;{2}
  }}
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_protocols TLSv1.2;
    # ChaCha20 first and the server's order, so TLS 1.2 runs ChaCha20 and
    # TLS 1.3 (the client's order) AES-GCM.
    ssl_ciphers ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384;
    ssl_prefer_server_ciphers on;{2}
  }})",
                                                                                          port13_, port12_, server));
  }

  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_NE(nginx_, nullptr) << "nginx did not start; see " << (dir_ ? dir_->File("error.log") : "");
  }

  Config ClientConfig(hello::HelloID id) {
    Config c;
    c.server_name = kHost;
    c.hello_id = std::move(id);
    c.verify_peer = fixtures::VerifierFor(*ca_der_);
    return c;
  }

  // Dials, handshakes, sends a GET and reads the reply to its end.
  Outcome Get(uint16_t port, Config cfg) {
    auto records = std::make_shared<std::vector<std::vector<uint8_t>>>();
    cfg.record_observer = [records](RecordDirection d, std::span<const uint8_t> rec) {
      if (d == RecordDirection::Write && records->empty()) records->emplace_back(rec.begin(), rec.end());
    };
    auto task = [](uint16_t port, Config cfg) -> net::Task<Outcome> {
      Outcome o{Result<void>{}, {}, {}, {}};
      auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
      if (!tcp) {
        o.result = Fail(tcp.error());
        co_return o;
      }
      auto conn = TlsConn::Client(*tcp, std::move(cfg));
      o.result = co_await conn->Handshake();
      o.state = conn->GetConnectionState();
      if (!o.result) co_return o;
      std::string req = fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", kHost);
      auto w = co_await conn->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
      if (!w) {
        o.result = Fail(w.error());
        co_return o;
      }
      std::vector<uint8_t> buf(4096);
      for (;;) {
        auto n = co_await conn->Read(buf);
        if (!n) {
          if (!Is(n.error(), errs::EOF_())) o.result = Fail(n.error());
          break;
        }
        o.reply.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      conn->Close();
      co_return o;
    };
    auto o = fixtures::RunOn(rt_.NextExecutor(), task(port, std::move(cfg)));
    if (!records->empty()) o.first_record = std::move(records->front());
    return o;
  }

  static void CheckReply(const Outcome& o) {
    EXPECT_TRUE(o.reply.starts_with("HTTP/1.1 200 OK\r\n")) << o.reply.substr(0, 200);
    EXPECT_TRUE(o.reply.ends_with(std::string("\r\n\r\n") + kBody)) << o.reply;
  }

  static inline TempDir* dir_ = nullptr;
  static inline std::vector<uint8_t>* ca_der_ = nullptr;
  static inline Peer* nginx_ = nullptr;
  static inline uint16_t port13_ = 0, port12_ = 0;
  async::Runtime rt_{1};
};

TEST_F(NginxTest, EveryPresetOverTls13) {
  for (const auto& b : Browsers()) {
    SCOPED_TRACE(b.name);
    ASSERT_TRUE(hello::HasPreset(b.client, b.version));
    auto o = Get(port13_, ClientConfig({b.client, b.version}));
    ASSERT_TRUE(o.result) << o.result.error().Text();
    CheckReply(o);
    EXPECT_EQ(o.state.version, hello::kVersionTLS13);
    EXPECT_EQ(o.state.cipher_suite, 0x1301);  // every browser here lists AES-128-GCM first
    EXPECT_EQ(o.state.negotiated_protocol, "http/1.1");
    // nginx's OpenSSL knows neither hybrid group: X25519 is taken, no retry.
    EXPECT_EQ(o.state.key_share_group, hello::kX25519);
    EXPECT_FALSE(o.state.hello_retry);
    CheckHello(b, o.first_record, false);
  }
}

TEST_F(NginxTest, EveryPresetOverTls12) {
  for (const auto& b : Browsers()) {
    SCOPED_TRACE(b.name);
    auto o = Get(port12_, ClientConfig({b.client, b.version}));
    ASSERT_TRUE(o.result) << o.result.error().Text();
    CheckReply(o);
    EXPECT_EQ(o.state.version, hello::kVersionTLS12);
    EXPECT_EQ(o.state.cipher_suite, 0xcca9);
    EXPECT_EQ(o.state.negotiated_protocol, "http/1.1");
    EXPECT_EQ(o.state.key_share_group, hello::kX25519);
    CheckHello(b, o.first_record, false);
  }
}

// The resuming presets offer the ticket nginx sent as pre_shared_key, last.
TEST_F(NginxTest, PskPresetsResume) {
  for (const auto& b : Browsers()) {
    if (!b.psk) continue;
    SCOPED_TRACE(b.name);
    auto cfg = ClientConfig({b.client, b.version});
    cfg.session_cache = NewSessionCache(4);
    auto first = Get(port13_, cfg);
    ASSERT_TRUE(first.result) << first.result.error().Text();
    EXPECT_FALSE(first.state.did_resume);
    auto second = Get(port13_, cfg);
    ASSERT_TRUE(second.result) << second.result.error().Text();
    CheckReply(second);
    EXPECT_TRUE(second.state.did_resume);
    CheckHello(b, second.first_record, true);
  }
}

// The randomized generator with the engine's weights (TLS 1.3 always, never
// P-256 first) and fixed seeds: each seed's shape holds across connections
// and both servers accept every shape.
TEST_F(NginxTest, RandomizedHellosWithFixedSeeds) {
  auto weights = std::make_shared<hello::Weights>(hello::DefaultWeights());
  weights->TLSVersMax_Set_VersionTLS13 = 1.0;
  weights->FirstKeyShare_Set_CurveP256 = 0.0;
  const std::vector<uint16_t> known_ciphers = {0x1301, 0x1302, 0x1303, 0xc02b, 0xc02f, 0xc02c, 0xc030,
                                               0xcca9, 0xcca8, 0xc013, 0xc014, 0x009c, 0x009d};
  const std::vector<uint16_t> known_exts = {0, 5, 10, 11, 13, 16, 17513, 18, 21, 23, 35, 43, 45, 51, 0xff01};
  for (uint8_t s : {1, 2, 3, 4, 5, 6}) {
    auto seed = std::make_shared<hello::Seed>();
    seed->fill(static_cast<uint8_t>(s * 37));
    (*seed)[0] = s;
    hello::HelloID id{hello::kRandomizedClient, "0", seed, weights};
    SCOPED_TRACE(fmt::format("seed {}", s));
    std::vector<std::vector<uint16_t>> shapes;
    for (uint16_t port : {port13_, port12_}) {
      auto o = Get(port, ClientConfig(id));
      ASSERT_TRUE(o.result) << o.result.error().Text();
      CheckReply(o);
      EXPECT_EQ(o.state.version, port == port13_ ? hello::kVersionTLS13 : hello::kVersionTLS12);
      auto ch = hello::ParseClientHello(std::span(o.first_record).subspan(kRecordHeaderSize));
      ASSERT_TRUE(ch) << ch.error().Text();
      std::vector<uint16_t> shape = Norm(ch->cipher_suites);
      shape.push_back(0);  // separator
      for (const auto& e : ch->extensions) {
        uint16_t t = IsGrease(e.type) ? G : e.type;
        if (t == kPadding) continue;  // present or not by length
        shape.push_back(t);
        if (t != G) {
          EXPECT_NE(std::find(known_exts.begin(), known_exts.end(), t), known_exts.end()) << t;
        }
        if (auto it = FixedContents().find(t); it != FixedContents().end()) {
          EXPECT_EQ(e.data, it->second) << t;
        }
      }
      shapes.push_back(shape);
      for (auto c : ch->cipher_suites)
        if (!IsGrease(c)) {
          EXPECT_NE(std::find(known_ciphers.begin(), known_ciphers.end(), c), known_ciphers.end()) << c;
        }
      auto versions = ch->SupportedVersions().value_or(std::vector<uint16_t>{});
      EXPECT_NE(std::find(versions.begin(), versions.end(), hello::kVersionTLS13), versions.end());
      auto shares = ch->KeyShares().value_or(std::vector<hello::KeyShareEntry>{});
      auto first = std::find_if(shares.begin(), shares.end(), [](auto& k) { return !IsGrease(k.group); });
      ASSERT_NE(first, shares.end());
      EXPECT_EQ(first->group, hello::kX25519);
      for (const auto& k : shares)
        if (!IsGrease(k.group)) CheckKeyShare(k);
      CheckGrease(*ch);
      if (ch->Find(kPadding)) CheckPadding(*ch, o.first_record.size() - kRecordHeaderSize);
    }
    EXPECT_EQ(shapes[0], shapes[1]);
  }
}

}  // namespace
}  // namespace zarvo::tlsengine
