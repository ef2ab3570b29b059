#include <gtest/gtest.h>

#include <openssl/x509.h>

#include <filesystem>
#include <thread>

#include "engine/common/net/tcp.h"
#include "engine/component/ca/ca.h"
#include "engine/constant/path/path.h"
#include "engine/ntp/clock.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/tests/testasync.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::ca {
namespace {

using namespace ssl::testasync;
using ssl::testcerts::KeyPair;
using ssl::testcerts::ReadFile;
using ssl::testcerts::TestCA;
using ssl::testcerts::WriteFile;

std::string FingerprintOf(const std::string& pem) {
  return CalculateFingerprint(ssl::ParseCertificatesPEM(pem).at(0)->Raw());
}

class CaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("openssl");
    ASSERT_TRUE(ca_.ok());
    good_ = ca_.Issue("good", "DNS:good.test");
    expired_other_ = ca_.Issue("expired", "DNS:elsewhere.test", "20200101000000Z", "20200201000000Z");
    path::Path().SetHomeDir(home_.path());
    path::Path().SetSafePaths({});
    detail::SetSwitchesForTesting(false, true);
    detail::SetBuiltinCAForTesting("");
    ResetCertificate();
    ntp::SetOffset({});
  }
  void TearDown() override { ntp::SetOffset({}); }

  // A handshake of a client with `opt` against our server presenting kp;
  // returns the client's outcome.
  Result<void> Dial(Option opt, const KeyPair& kp, const std::string& serverName) {
    auto cfg = GetTLSConfig(std::move(opt));
    if (!cfg) return Fail(cfg.error());
    (*cfg)->ServerName = serverName;
    auto scfg = std::make_shared<ssl::Config>();
    scfg->Certificates.push_back(*ssl::X509KeyPair(kp.cert_pem, kp.key_pem));
    return RunOn(rt_.ExecutorAt(0), [](ssl::ConfigPtr ccfg, ssl::ConfigPtr scfg) -> Task<Result<void>> {
      auto p = co_await TcpPair();
      auto srv = *ssl::Server(p.b, scfg);
      auto sh = Go(co_await asio::this_coro::executor, srv->Handshake());
      auto cli = ssl::Client(p.a, ccfg);
      if (!cli) co_return Fail(cli.error());
      auto r = co_await (*cli)->Handshake();
      (*cli)->Close();
      (void)co_await sh.Get();
      srv->Close();
      co_return r;
    }(*cfg, scfg));
  }

  async::Runtime rt_{1};
  TestCA ca_;
  KeyPair good_, expired_other_;
  testing::TempDir home_;
};

TEST_F(CaTest, PinForms) {
  auto der = ssl::ParseCertificatesPEM(good_.cert_pem).at(0);
  std::string fp = CalculateFingerprint(der->Raw());
  ASSERT_EQ(fp.size(), 64u);
  std::string colons, upper;
  for (size_t i = 0; i < fp.size(); i += 2) {
    if (i) colons += ':';
    colons += fp.substr(i, 2);
  }
  for (char c : colons) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& pin : {fp, colons, upper + " ", " " + fp + "\n"}) {
    auto v = NewFingerprintVerifier(pin, nullptr);
    ASSERT_TRUE(v.has_value()) << pin;
    EXPECT_TRUE((*v)({der}, "any.name").has_value()) << pin;
  }

  struct Bad {
    std::string pin, text;
  } bad[] = {
      {"chrome",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
       "`client-fingerprint`"},
      {"randomized",
       "`fingerprint` is used for TLS certificate pinning. If you need to specify the browser fingerprint, use "
       "`client-fingerprint`"},
      {"zz" + fp.substr(2), "fingerprint string decode error: encoding/hex: invalid byte: U+007A 'z'"},
      {fp.substr(1), "fingerprint string decode error: encoding/hex: odd length hex string"},
      {fp.substr(2), "fingerprint string length error,need sha256 fingerprint"},
      {"", "fingerprint string length error,need sha256 fingerprint"},
  };
  for (auto& b : bad) {
    auto v = NewFingerprintVerifier(b.pin, nullptr);
    ASSERT_FALSE(v.has_value()) << b.pin;
    EXPECT_EQ(v.error().Text(), b.text);
  }
  auto other = NewFingerprintVerifier(FingerprintOf(ca_.ca().cert_pem), nullptr);
  auto leaf_only = (*other)({der}, "good.test");
  ASSERT_FALSE(leaf_only.has_value());
  EXPECT_EQ(leaf_only.error().Text(), "certificate fingerprints do not match");
}

// A leaf pin trusts that certificate as it is; a CA pin still checks the
// leaf's name and validity at the engine clock.
TEST_F(CaTest, PinningOverTLS) {
  Option leaf_pin;
  leaf_pin.Fingerprint = FingerprintOf(expired_other_.cert_pem);
  EXPECT_TRUE(Dial(leaf_pin, expired_other_, "good.test").has_value());

  // The server sends only its leaf, so a CA pin needs the CA in the chain:
  // serve leaf + CA.
  KeyPair good_chain = good_;
  good_chain.cert_pem += ca_.ca().cert_pem;
  KeyPair expired_chain = expired_other_;
  expired_chain.cert_pem += ca_.ca().cert_pem;
  Option ca_pin;
  ca_pin.Fingerprint = FingerprintOf(ca_.ca().cert_pem);
  EXPECT_TRUE(Dial(ca_pin, good_chain, "good.test").has_value());
  auto wrong_name = Dial(ca_pin, good_chain, "other.test");
  ASSERT_FALSE(wrong_name.has_value());
  EXPECT_EQ(wrong_name.error().Text(), "x509: certificate is valid for good.test, not other.test");
  auto expired = Dial(ca_pin, expired_chain, "elsewhere.test");
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().Text().rfind("x509: certificate has expired or is not yet valid", 0), 0u);

  // The engine clock decides validity: 60 days ahead the 30-day leaf is over.
  ntp::SetOffset(std::chrono::hours(24 * 60));
  auto late = Dial(ca_pin, good_chain, "good.test");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text().rfind("x509: certificate has expired", 0), 0u) << late.error().Text();
  ntp::SetOffset({});

  // A name to verify instead of the name sent.
  ASSERT_TRUE(AddCertificate(ca_.ca().cert_pem).has_value());
  Option by_name;
  by_name.NameCertVerify = "good.test";
  EXPECT_TRUE(Dial(by_name, good_, "sent.example").has_value());
  auto other = ca_.Issue("b", "DNS:sent.example");
  auto refused = Dial(by_name, other, "sent.example");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Text(), "x509: certificate is valid for sent.example, not good.test");
  // Without options the shared pool and the sent name apply.
  EXPECT_TRUE(Dial(Option{}, good_, "good.test").has_value());
  EXPECT_FALSE(Dial(Option{}, good_, "other.test").has_value());

  EXPECT_EQ(NewNameCertVerifier(nullptr, "x", nullptr)({}).error().Text(), "tls: no peer certificates");
}

TEST_F(CaTest, SharedPool) {
  // System roots off and no built-in list: only custom CAs.
  EXPECT_EQ(GetCertPool()->Size(), 0u);
  EXPECT_FALSE(Dial(Option{}, good_, "good.test").has_value());
  EXPECT_EQ(AddCertificate("").error().Text(), "certificate is empty");
  EXPECT_EQ(AddCertificate("not a certificate").error().Text(), "add certificate failed");
  auto before = GetTLSConfig(Option{});
  auto der = ssl::ParseCertificatesPEM(ca_.ca().cert_pem).at(0)->Raw();
  ASSERT_TRUE(AddCertificate(std::string(der.begin(), der.end())).has_value());
  EXPECT_EQ(GetCertPool()->Size(), 1u);
  EXPECT_TRUE(Dial(Option{}, good_, "good.test").has_value());

  ResetCertificate();
  EXPECT_EQ(GetCertPool()->Size(), 0u);
  EXPECT_EQ((*before)->RootCAs->Size(), 1u);  // built before the reset
  EXPECT_EQ((*GetTLSConfig(Option{}))->RootCAs->Size(), 0u);

  // The built-in list joins the pool unless switched off.
  detail::SetBuiltinCAForTesting(ca_.ca().cert_pem);
  ResetCertificate();
  EXPECT_EQ(GetCertPool()->Size(), 1u);
  detail::SetSwitchesForTesting(true, true);
  ResetCertificate();
  EXPECT_EQ(GetCertPool()->Size(), 0u);

  for (auto v : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(detail::ParseSwitch(v)) << v;
  for (auto v : {"", "yes", "on", "tRUE", "0", "false"}) EXPECT_FALSE(detail::ParseSwitch(v)) << v;
}

TEST_F(CaTest, RandomKeyPairs) {
  struct Case {
    std::string type, want;
    int bits;
  } cases[] = {{"rsa", "RSA", 2048}, {"RSA", "RSA", 2048}, {"", "RSA", 2048},
               {"ed25519", "ED25519", 256}, {"p256", "EC", 256}, {"p384", "EC", 384}};
  for (auto& c : cases) {
    auto kp = NewRandomTLSKeyPair(c.type);
    ASSERT_TRUE(kp.has_value()) << c.type;
    auto pair = ssl::X509KeyPair(kp->Certificate, kp->PrivateKey);
    ASSERT_TRUE(pair.has_value()) << c.type;
    EXPECT_EQ(pair->PrivateKey->Type(), c.want) << c.type;
    EXPECT_EQ(pair->PrivateKey->Bits(), c.bits) << c.type;
    EXPECT_NE(kp->PrivateKey.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    EXPECT_EQ(kp->Fingerprint, CalculateFingerprint(pair->Chain[0]));
    EXPECT_TRUE(NewFingerprintVerifier(kp->Fingerprint, nullptr).has_value());
  }
  // Both texts empty: a random RSA pair, serial 1, one year each way.
  auto loader = NewTLSKeyPairLoader("", "");
  ASSERT_TRUE(loader.has_value());
  auto cert = (*loader)();
  EXPECT_EQ(cert->PrivateKey->Type(), "RSA");
  auto leaf = ssl::X509Cert::ParseDER(cert->Chain[0]);
  EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber((*leaf)->Native())), 1);
  auto now = std::chrono::system_clock::now();
  auto year = std::chrono::hours(8760);
  EXPECT_LT(std::chrono::abs((*leaf)->NotBefore() - (now - year)), std::chrono::minutes(1));
  EXPECT_LT(std::chrono::abs((*leaf)->NotAfter() - (now + year)), std::chrono::minutes(1));
}

TEST_F(CaTest, KeyPairLoaderPathsAndReload) {
  auto other = ca_.Issue("other", "DNS:other.test");
  // Inline texts that do not belong together are then tried as paths.
  auto mismatch = NewTLSKeyPairLoader(good_.cert_pem, other.key_pem);
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Text().rfind(
                "parse certificate failed, maybe format error:tls: private key does not match public key, or path "
                "error: open ",
                0),
            0u)
      << mismatch.error().Text();

  // Relative paths live under the home directory.
  WriteFile(home_.File("c.pem"), good_.cert_pem);
  WriteFile(home_.File("k.pem"), good_.key_pem);
  auto loader = NewTLSKeyPairLoader("c.pem", "k.pem");
  ASSERT_TRUE(loader.has_value()) << loader.error().Text();
  EXPECT_EQ((*loader)()->Leaf->DNSNames().front(), "good.test");

  // A certificate path outside the safe paths is refused by name.
  testing::TempDir outside;
  WriteFile(outside.File("c.pem"), good_.cert_pem);
  auto refused = NewTLSKeyPairLoader(outside.File("c.pem"), "k.pem");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().Text().find("path is not subpath of home directory or SAFE_PATHS: " + outside.File("c.pem") +
                                        " \n allowed paths: [" + home_.path() + "]"),
            std::string::npos)
      << refused.error().Text();
  ASSERT_NE(As<path::ErrNotSafePath>(refused.error()), nullptr);

  // A valid rewrite is picked up after the quiet time...
  WriteFile(home_.File("c.pem"), other.cert_pem);
  WriteFile(home_.File("k.pem"), other.key_pem);
  auto waitFor = [&](const std::string& name) {
    return zarvo::testing::WaitUntil([&] { return (*loader)()->Leaf->DNSNames().front() == name; });
  };
  EXPECT_TRUE(waitFor("other.test"));
  // ...a bad one (mismatched pair) keeps the last good pair.
  WriteFile(home_.File("c.pem"), good_.cert_pem);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ((*loader)()->Leaf->DNSNames().front(), "other.test");
  // Completing the pair makes it good again.
  WriteFile(home_.File("k.pem"), good_.key_pem);
  EXPECT_TRUE(waitFor("good.test"));
}

TEST_F(CaTest, LoadCertificates) {
  auto inline_pool = LoadCertificates(ca_.ca().cert_pem + good_.cert_pem);
  ASSERT_TRUE(inline_pool.has_value());
  EXPECT_EQ((*inline_pool)->Size(), 2u);
  WriteFile(home_.File("ca.pem"), ca_.ca().cert_pem);
  EXPECT_EQ((*LoadCertificates("ca.pem"))->Size(), 1u);
  // A readable file without a certificate is refused, naming the file: an
  // empty pool would make every later verification fail for another reason.
  for (const std::string& contents : {std::string(), std::string("nothing here"), good_.key_pem}) {
    WriteFile(home_.File("empty.pem"), contents);
    auto empty = LoadCertificates("empty.pem");
    ASSERT_FALSE(empty.has_value()) << contents;
    EXPECT_EQ(empty.error().Text(),
              "parse certificate failed, maybe format error:invalid certificate: empty.pem, or path error: "
              "no certificate found in " +
                  home_.File("empty.pem"))
        << contents;
  }
  auto missing = LoadCertificates("missing.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Text(),
            "parse certificate failed, maybe format error:invalid certificate: missing.pem, or path error: open " +
                home_.File("missing.pem") + ": no such file or directory");
}

TEST_F(CaTest, ClientCertificateFromOption) {
  auto client = ca_.Issue("client", "DNS:client.test");
  Option opt;
  opt.Certificate = client.cert_pem;
  opt.PrivateKey = client.key_pem;
  auto cfg = GetTLSConfig(opt);
  ASSERT_TRUE(cfg.has_value());
  ASSERT_TRUE((*cfg)->GetClientCertificate);
  auto got = (*cfg)->GetClientCertificate({});
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)->Leaf->DNSNames().front(), "client.test");
  opt.PrivateKey = "nope.key";
  EXPECT_FALSE(GetTLSConfig(opt).has_value());
  // Zero trust without a built-in list: no roots entry (system roots apply).
  Option zt;
  zt.ZeroTrust = true;
  EXPECT_EQ((*GetTLSConfig(zt))->RootCAs, nullptr);
}

// A wrong pin refuses the server inside certificate verification: the
// server sees a failed handshake and never our certificate. openssl
// s_server asks for a client certificate and logs each one it checks.
TEST_F(CaTest, WrongPinEndsTheHandshakeBeforeOurCertificate) {
  auto client = ca_.Issue("pinclient", "DNS:client.test");
  const std::string log = home_.path() + "/s_server.log";
  uint16_t port = testing::FreeTcpPort();
  auto peer = testing::Peer::Start(
      {"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert", good_.cert_path,
       "-key", good_.key_path, "-Verify", "1", "-CAfile", ca_.ca().cert_path, "-rev"},
      log);
  ASSERT_TRUE(peer);
  ASSERT_TRUE(testing::WaitForTcpPort(port));
  // One connection with the pin; the server's reversed echo of a line.
  auto dial = [&](const std::string& pin) -> Result<std::string> {
    Option opt;
    opt.Fingerprint = pin;
    opt.Certificate = client.cert_pem;
    opt.PrivateKey = client.key_pem;
    auto cfg = GetTLSConfig(std::move(opt));
    if (!cfg) return Fail(cfg.error());
    (*cfg)->ServerName = "good.test";
    return RunOn(rt_.ExecutorAt(0), [](ssl::ConfigPtr cfg, uint16_t port) -> Task<Result<std::string>> {
      auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
      if (!tcp) co_return Fail(tcp.error());
      auto c = ssl::Client(*tcp, cfg);
      if (!c) co_return Fail(c.error());
      std::string line = "pinned\n", got;
      auto w = co_await (*c)->Write(std::span(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
      std::vector<uint8_t> buf(64);
      while (w && got.find('\n') == std::string::npos) {
        auto n = co_await (*c)->Read(buf);
        if (!n) {
          (*c)->Close();
          co_return Fail(n.error());
        }
        got.append(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      }
      (*c)->Close();
      if (!w) co_return Fail(w.error());
      co_return got;
    }(*cfg, port));
  };
  auto wrong = dial(FingerprintOf(expired_other_.cert_pem));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().Text(), "certificate fingerprints do not match");
  // The server takes one connection at a time: once the second one echoes,
  // it has logged all of the first.
  auto right = dial(FingerprintOf(good_.cert_pem));
  ASSERT_TRUE(right.has_value()) << right.error().Text();
  EXPECT_EQ(*right, "dennip\n");
  const std::string text = ReadFile(log);
  size_t seen = 0;
  const std::string checked = "depth=0 CN = pinclient";
  for (size_t at = text.find(checked); at != std::string::npos; at = text.find(checked, at + 1)) ++seen;
  EXPECT_EQ(seen, 1u) << text;  // the right pin's handshake only
  EXPECT_NE(text.find("alert handshake failure"), std::string::npos) << text;
}

}  // namespace
}  // namespace zarvo::ca
