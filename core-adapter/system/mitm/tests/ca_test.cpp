#include <gtest/gtest.h>

#include <fstream>

#include "core-adapter/system/mitm/ca.h"
#include "core-adapter/system/mitm/tests/mitm_support.h"
#include "engine/common/text/encoding.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter::mitm {
namespace {

using std::chrono::hours;

void writeFile(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string pemFile(const testutil::DataDir& d, const std::string& name, std::string_view der) {
  std::string path = d.File(name + ".der");
  writeFile(path, der);
  zarvo::testing::ShellOutput("openssl x509 -inform der -in " + path + " -out " + d.File(name + ".pem"));
  return d.File(name + ".pem");
}

TEST(MitmCA, CertificateAsTheToolsReadIt) {
  testutil::DataDir d;
  auto ca = generateMitmCA(Clock::now());
  ASSERT_TRUE(ca) << ca.error().Text();
  std::string pem = pemFile(d, "ca", ca->der);
  std::string text = zarvo::testing::ShellOutput("openssl x509 -noout -text -nameopt utf8 -in " + pem);
  for (const char* want : {"Version: 3", "ASN1 OID: prime256v1", "Signature Algorithm: ecdsa-with-SHA256",
                           "Subject: CN=Zarvo 本机 HTTPS 调试 CA", "Issuer: CN=Zarvo 本机 HTTPS 调试 CA",
                           "X509v3 Basic Constraints: critical\n                CA:TRUE, pathlen:0",
                           "X509v3 Key Usage: critical\n                Certificate Sign\n",
                           "X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n",
                           "X509v3 Subject Key Identifier"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_EQ(text.find("Authority Key Identifier"), std::string::npos);
  // 20 bytes with the top bit clear (a leading zero byte may shorten it).
  std::string serial = zarvo::testing::ShellOutput("openssl x509 -noout -serial -in " + pem);
  ASSERT_GE(serial.size(), 8u);
  std::string hex = serial.substr(7, serial.find('\n') - 7);
  EXPECT_LE(hex.size(), 40u) << hex;
  if (hex.size() == 40) {
    EXPECT_LT(std::stoi(hex.substr(0, 1), nullptr, 16), 8) << hex;
  }
  // The fingerprint the summary gives is the tool's, without separators.
  mitmSettings s;
  s.certificate = ca->der;
  auto info = certificateInfo(s);
  ASSERT_TRUE(info && *info);
  std::string fp = zarvo::testing::ShellOutput("openssl x509 -noout -fingerprint -sha256 -in " + pem);
  std::erase(fp, ':');
  EXPECT_EQ(fp, "sha256 Fingerprint=" + (*info)->fingerprint + "\n");
  EXPECT_EQ((*info)->fingerprint.size(), 64u);
}

TEST(MitmCA, ValidityOneCalendarYearFromFiveMinutesBefore) {
  // 29 February moves to 1 March, as adding a year to a date does.
  auto at = std::chrono::sys_days(std::chrono::year(2028) / 2 / 29) + hours(12);
  auto ca = generateMitmCA(at);
  ASSERT_TRUE(ca);
  mitmSettings s;
  s.certificate = ca->der;
  auto info = certificateInfo(s);
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->notAfter, "2029-03-01T12:00:00Z");
  testutil::DataDir d;
  std::string start =
      zarvo::testing::ShellOutput("openssl x509 -noout -startdate -in " + pemFile(d, "ca", ca->der));
  EXPECT_EQ(start, "notBefore=Feb 29 11:55:00 2028 GMT\n");
}

TEST(MitmCA, LeafVerifiesUnderTheCAAndEndsWithIt) {
  testutil::DataDir d;
  mitmSettings s;
  // Made a year less an hour ago: the leaf's day is cut at the CA's end.
  auto now = Clock::now();
  ASSERT_TRUE(createCertificate(s, now - hours(24 * 365) + hours(1)));
  auto ca = openCA(s, now);
  ASSERT_TRUE(ca) << ca.error().Text();
  auto leaf = issueMitmLeaf(**ca, "localhost", now);
  ASSERT_TRUE(leaf) << leaf.error().Text();
  ASSERT_EQ(leaf->Chain.size(), 1u);
  std::string caPem = pemFile(d, "ca", s.certificate);
  std::string leafPem = pemFile(d, "leaf", std::string(leaf->Chain[0].begin(), leaf->Chain[0].end()));
  EXPECT_EQ(zarvo::testing::ShellOutput("openssl verify -purpose sslserver -CAfile " + caPem + " " + leafPem +
                                        " 2>&1"),
            leafPem + ": OK\n");
  std::string text = zarvo::testing::ShellOutput("openssl x509 -noout -text -in " + leafPem);
  for (const char* want : {"Subject: \n", "DNS:localhost", "CA:FALSE", "Digital Signature\n",
                           "TLS Web Server Authentication", "X509v3 Authority Key Identifier"})
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  EXPECT_EQ(zarvo::testing::ShellOutput("openssl x509 -noout -enddate -in " + leafPem),
            zarvo::testing::ShellOutput("openssl x509 -noout -enddate -in " + caPem));
  // Every leaf has its own key.
  auto other = issueMitmLeaf(**ca, "localhost", now);
  ASSERT_TRUE(other);
  EXPECT_NE(other->Chain[0], leaf->Chain[0]);
}

TEST(MitmCA, OpeningRefusals) {
  testutil::DataDir d;
  auto now = Clock::now();
  mitmSettings s, second;
  ASSERT_TRUE(createCertificate(s, now));
  ASSERT_TRUE(createCertificate(second, now));
  mitmSettings mixed = s;
  mixed.protectedKey = second.protectedKey;
  mitmSettings none;
  struct Case {
    const char* name;
    const mitmSettings* settings;
    Clock::time_point at;
    std::string want;
  };
  const Case cases[] = {
      {"no certificate", &none, now, "证书缺失或过期"},
      {"expired", &s, now + hours(24 * 367), "证书缺失或过期"},
      {"not yet valid", &s, now - hours(1), "证书缺失或过期"},
      {"another CA's key", &mixed, now, "证书和私钥不匹配"},
  };
  for (const auto& c : cases) {
    auto r = openCA(*c.settings, c.at);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want) << c.name;
  }
  // A key sealed for another user (another key file) does not open.
  platform::SetProtectionKeyPath(d.File("other.key"));
  EXPECT_FALSE(openCA(s, now));
}

TEST(MitmCA, KeyProtectionLimits) {
  testutil::DataDir d;
  for (size_t n : {size_t{0}, size_t{32769}}) {
    for (bool protect : {true, false}) {
      auto r = mitmKeyDPAPI(std::string(n, 'k'), protect);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "CA 私钥不可用");
    }
  }
  EXPECT_TRUE(mitmKeyDPAPI(std::string(32768, 'k'), true));
  auto sealed = mitmKeyDPAPI("key", true);
  ASSERT_TRUE(sealed);
  auto plain = mitmKeyDPAPI(*sealed, false);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "key");
}

TEST(MitmCA, SummaryRefusesWhatIsNoCA) {
  testutil::DataDir d;
  mitmSettings s;
  ASSERT_TRUE(createCertificate(s, Clock::now()));
  auto ca = openCA(s, Clock::now());
  ASSERT_TRUE(ca);
  auto leaf = issueMitmLeaf(**ca, "example.com", Clock::now());
  ASSERT_TRUE(leaf);
  for (std::string der : {std::string("junk"), std::string(leaf->Chain[0].begin(), leaf->Chain[0].end()),
                          s.certificate + "x"}) {
    mitmSettings bad;
    bad.certificate = der;
    auto info = certificateInfo(bad);
    ASSERT_FALSE(info);
    EXPECT_EQ(testutil::ErrorOf(info.error()), "MITM_CERTIFICATE: HTTPS 调试证书无效，请重新生成");
  }
  auto exported = exportMitmCertificate(d.path(), mitmSettings{});
  ASSERT_FALSE(exported);
  EXPECT_EQ(testutil::ErrorOf(exported.error()), "MITM_CERTIFICATE: 请先生成 HTTPS 调试证书");
}

}  // namespace
}  // namespace zarvo::coreadapter::mitm
