// The OpenVPN client's configuration, wire, link, control-packet protection,
// reliable control channel and packet multiplexer.
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/common/text/encoding.h"
#include "engine/transport/openvpn/config.h"
#include "lib/tls/ssl/x509.h"
#include "tests/support/peers.h"

namespace zarvo::openvpn {
namespace {

std::string Pem(std::string_view type) {
  const uint8_t some[] = {1, 2, 3, 4};
  return ssl::EncodePEM(type, some);
}

// A configuration that passes every check.
ClientConfig Valid() {
  ClientConfig c;
  c.RemoteHost = "vpn.example";
  c.RemotePort = 1194;
  c.CA = Pem("CERTIFICATE");
  c.Username = "user";
  return c;
}

std::string StaticKeyText(size_t bytes) {
  std::string hex;
  for (size_t i = 0; i < bytes; ++i) hex += fmt::format("{:02x}", i & 0xff);
  std::string out = "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n";
  for (size_t i = 0; i < hex.size(); i += 32) out += hex.substr(i, 32) + "\n\n";
  return out + "-----END OpenVPN Static key V1-----\n";
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// openvpn --genkey <kind>: the key files users paste inline. A
// tls-crypt-v2 client key is made under a server key made first.
std::optional<std::string> GenKey(const std::string& kind) {
  auto prog = testing::FindProgram("openvpn");
  if (!prog) return std::nullopt;
  testing::TempDir dir;
  const std::string file = dir.File("key"), server = dir.File("server");
  std::string cmd = *prog + " --genkey " + kind + " " + file;
  if (kind == "tls-crypt-v2-client")
    cmd = *prog + " --genkey tls-crypt-v2-server " + server + " >/dev/null 2>&1 && " + *prog + " --tls-crypt-v2 " +
          server + " --genkey tls-crypt-v2-client " + file;
  cmd += " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return ReadFile(file);
}

TEST(Config, NormalisesBeforeChecking) {
  struct Row {
    std::string proto, dev, cipher, auth, lzo;
    std::string want_proto, want_cipher, want_auth, want_lzo;
  };
  const Row rows[] = {
      {"", "", "", "", "", "udp", "AES-128-GCM", "SHA256", ""},
      {"  TCP4-Client ", "TUN", "aes-cbc", "sha-1", " Adaptive ", "tcp", "AES-128-CBC", "SHA1", "yes"},
      {"udp4", " tun ", "chacha20-poly1305", "sha512", "YES", "udp", "CHACHA20-POLY1305", "SHA512", "yes"},
      {"tcp-client", "tun", "aes-256-gcm", "md5", "no", "tcp", "AES-256-GCM", "MD5", "no"},
  };
  for (const auto& r : rows) {
    ClientConfig c = Valid();
    c.RemoteHost = "  10.0.0.1 ";
    c.Proto = r.proto;
    c.Dev = r.dev;
    c.Cipher = r.cipher;
    c.Auth = r.auth;
    c.CompLZO = r.lzo;
    auto res = Prepare(&c);
    ASSERT_TRUE(res) << r.proto << ": " << res.error().Text();
    EXPECT_EQ(c.RemoteHost, "10.0.0.1");
    EXPECT_EQ(c.Proto, r.want_proto);
    EXPECT_EQ(c.Dev, "tun");
    EXPECT_EQ(c.Cipher, r.want_cipher);
    EXPECT_EQ(c.Auth, r.want_auth);
    EXPECT_EQ(c.CompLZO, r.want_lzo);
  }
}

TEST(Config, ChecksInOrderWithTheirTexts) {
  using Edit = std::function<void(ClientConfig&)>;
  const std::string key = StaticKeyText(256);
  const struct {
    Edit edit;
    std::string want;
  } rows[] = {
      {[](ClientConfig& c) { c.RemotePort = 0; }, "openvpn config requires remote host and port"},
      {[](ClientConfig& c) { c.RemoteHost = "  "; }, "openvpn config requires remote host and port"},
      {[](ClientConfig& c) { c.Dev = "tap"; }, "unsupported openvpn dev \"tap\": only dev tun is supported"},
      {[](ClientConfig& c) { c.Proto = "udp6"; },
       "unsupported openvpn proto \"udp6\": only udp and tcp are supported"},
      {[](ClientConfig& c) { c.Cipher = "bf-cbc"; },
       "unsupported openvpn cipher \"BF-CBC\": only AES-128-GCM, AES-192-GCM, AES-256-GCM, AES-128-CBC, "
       "AES-192-CBC, AES-256-CBC and CHACHA20-POLY1305 are supported"},
      {[](ClientConfig& c) { c.Auth = "sha-256"; },
       "unsupported openvpn auth \"SHA-256\": only MD5, SHA1, SHA256, SHA384 and SHA512 are supported"},
      {[](ClientConfig& c) { c.KeyDirection = " 1"; },
       "unsupported openvpn key-direction \" 1\": only '1' and '0' are supported"},
      {[&](ClientConfig& c) { c.TLSAuth = c.TLSCrypt = key; }, "openvpn tls-auth and tls-crypt are mutually exclusive"},
      {[&](ClientConfig& c) { c.TLSAuth = c.TLSCryptV2 = key; },
       "openvpn tls-crypt-v2 is mutually exclusive with tls-auth and tls-crypt"},
      {[&](ClientConfig& c) { c.TLSCrypt = c.TLSCryptV2 = key; },
       "openvpn tls-crypt-v2 is mutually exclusive with tls-auth and tls-crypt"},
      {[](ClientConfig& c) { c.CA = " \n"; }, "openvpn config requires inline <ca> block"},
      {[](ClientConfig& c) { c.CA = "MIIB"; }, "inline <ca> block is not PEM"},
      {[](ClientConfig& c) { c.Cert = Pem("CERTIFICATE"); },
       "openvpn cert and key must both be set when using client certificate auth"},
      {[](ClientConfig& c) { c.Key = Pem("PRIVATE KEY"); },
       "openvpn cert and key must both be set when using client certificate auth"},
      {[](ClientConfig& c) {
         c.Cert = "cert";
         c.Key = Pem("PRIVATE KEY");
       },
       "inline <cert> block is not PEM"},
      {[](ClientConfig& c) {
         c.Cert = Pem("CERTIFICATE");
         c.Key = "key";
       },
       "inline <key> block is not PEM"},
      {[](ClientConfig& c) { c.Username = " "; }, "openvpn requires either cert+key or username (auth-user-pass)"},
      {[](ClientConfig& c) { c.PingInterval = -std::chrono::seconds(1); }, "openvpn ping interval must be positive"},
      {[](ClientConfig& c) { c.PingRestart = -Duration(1); }, "openvpn ping restart must be positive"},
      {[](ClientConfig& c) { c.TransitionWindow = -Duration(1); },
       "openvpn transition window must be non-negative"},
      {[](ClientConfig& c) { c.TLSAuth = "00"; },
       "parse tls-auth key: invalid static key length 1, expected 256 bytes"},
      {[](ClientConfig& c) { c.TLSCrypt = "zz"; }, "parse tls-crypt key: encoding/hex: invalid byte: U+007A 'z'"},
      {[](ClientConfig& c) { c.TLSCryptV2 = Pem("CERTIFICATE"); },
       "parse tls-crypt-v2 client key: invalid tls-crypt-v2 client PEM"},
  };
  for (const auto& r : rows) {
    ClientConfig c = Valid();
    r.edit(c);
    auto res = Prepare(&c);
    ASSERT_FALSE(res) << r.want;
    EXPECT_EQ(res.error().Text(), r.want);
  }
  EXPECT_EQ(Prepare(nullptr).error().Text(), "nil openvpn client config");
  EXPECT_EQ(ValidateInstallScriptSubset(nullptr).error().Text(), "nil openvpn client config");

  // What passes: the three key directions, zero durations, a certificate
  // beside a user name, a certificate without one.
  for (std::string dir : {"", "0", "1"}) {
    ClientConfig c = Valid();
    c.KeyDirection = dir;
    c.Cert = Pem("CERTIFICATE");
    c.Key = Pem("PRIVATE KEY");
    EXPECT_TRUE(Prepare(&c)) << dir;
    c.Username.clear();
    EXPECT_TRUE(Prepare(&c)) << dir;
  }
}

TEST(Config, DecodesStaticKeys) {
  auto k = DecodeStaticKey(StaticKeyText(256));
  ASSERT_TRUE(k) << k.error().Text();
  ASSERT_EQ(k->size(), 256u);
  EXPECT_EQ((*k)[0], 0);
  EXPECT_EQ((*k)[255], 255);
  EXPECT_EQ(DecodeStaticKey(StaticKeyText(255)).error().Text(), "invalid static key length 255, expected 256 bytes");
  // Windows line ends and a marker with another version suffix.
  std::string crlf = StaticKeyText(256);
  for (size_t i = 0; (i = crlf.find('\n', i)) != std::string::npos; i += 2) crlf.insert(i, "\r");
  auto v2 = crlf;
  v2.replace(v2.find("key V1"), 6, "key V2");
  auto k2 = DecodeStaticKey(v2);
  ASSERT_TRUE(k2) << k2.error().Text();
  EXPECT_EQ(*k2, *k);

  // The files openvpn itself writes.
  auto secret = GenKey("secret");
  if (!secret) ZARVO_SKIP_OR_FAIL_IN_CI("openvpn is not installed");
  auto real = DecodeStaticKey(*secret);
  ASSERT_TRUE(real) << real.error().Text();
  EXPECT_EQ(real->size(), 256u);
  ClientConfig c = Valid();
  c.TLSCrypt = *secret;
  ASSERT_TRUE(Prepare(&c));
  EXPECT_EQ(c.TLSCryptKey, *real);
}

TEST(Config, DecodesTLSCryptV2ClientKeys) {
  auto block = [](size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7);
    return ssl::EncodePEM("OpenVPN tls-crypt-v2 client key", b);
  };
  EXPECT_EQ(DecodeTLSCryptV2ClientKey(block(256)).error().Text(), "tls-crypt-v2 client PEM missing wrapped key");
  auto one = DecodeTLSCryptV2ClientKey(block(257));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Key.size(), 256u);
  EXPECT_EQ(one->WrappedKey, Bytes{static_cast<uint8_t>(256 * 7)});
  EXPECT_EQ(DecodeTLSCryptV2ClientKey("no pem").error().Text(), "invalid tls-crypt-v2 client PEM");
  EXPECT_EQ(DecodeTLSCryptV2ClientKey(Pem("OpenVPN tls-crypt-v2 server key")).error().Text(),
            "invalid tls-crypt-v2 client PEM");

  auto real = GenKey("tls-crypt-v2-client");
  if (!real) ZARVO_SKIP_OR_FAIL_IN_CI("openvpn is not installed");
  ClientConfig c = Valid();
  c.TLSCryptV2 = *real;
  auto res = Prepare(&c);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(c.TLSCryptV2Key.size(), 256u);
  EXPECT_FALSE(c.TLSCryptV2WrappedKey.empty());
}

TEST(Config, RemoteAddress) {
  ClientConfig c = Valid();
  EXPECT_EQ(c.RemoteAddress(), "vpn.example:1194");
  c.RemoteHost = "2001:db8::1";
  EXPECT_EQ(c.RemoteAddress(), "[2001:db8::1]:1194");
}

TEST(Config, NegotiatesTheDataCipher) {
  using V = std::vector<std::string>;
  const struct {
    V client_list;
    std::string cipher, fallback;
    V server_list;
    std::string server_cipher;
    std::string want;  // or the error text
    bool ok;
  } rows[] = {
      // Nothing pushed: the configured cipher.
      {{}, "AES-256-CBC", "", {}, "", "AES-256-CBC", true},
      // A client list: the server's order wins.
      {{"AES-256-GCM", "AES-128-GCM"}, "AES-128-GCM", "", {"aes-128-gcm", "AES-256-GCM"}, "", "AES-128-GCM", true},
      {{"AES-256-GCM"}, "AES-128-GCM", "", {}, "aes-256-gcm", "AES-256-GCM", true},
      {{"AES-256-GCM"}, "AES-128-GCM", "aes-cbc", {"CHACHA20-POLY1305"}, "", "AES-128-CBC", true},
      {{"AES-256-GCM", "AES-128-GCM"}, "AES-128-GCM", "", {"CHACHA20-POLY1305", "BF-CBC"}, "",
       "no common data cipher between client [AES-256-GCM AES-128-GCM] and server [CHACHA20-POLY1305 BF-CBC]", false},
      // No client list, a pushed cipher.
      {{}, "AES-128-GCM", "", {}, "AES-256-CBC", "AES-256-CBC", true},
      {{}, "AES-128-GCM", "", {}, "aes-128-gcm", "AES-128-GCM", true},
      {{}, "AES-128-GCM", "AES-192-GCM", {}, "AES-256-CBC", "AES-192-GCM", true},
      {{}, "AES-128-GCM", "", {}, "bf-cbc", "server pushed unsupported cipher \"bf-cbc\"", false},
      // No client list, no pushed cipher, a server list.
      {{}, "AES-128-GCM", "", {"BF-CBC", "aes-256-gcm", "AES-192-GCM"}, "", "AES-256-GCM", true},
      {{}, "AES-128-GCM", "AES-128-CBC", {"BF-CBC", "AES-256-GCM"}, "", "AES-128-CBC", true},
      {{}, "AES-128-GCM", "", {"BF-CBC", "DES-CBC"}, "", "AES-128-GCM", true},
  };
  for (const auto& r : rows) {
    ClientConfig c = Valid();
    c.DataCiphers = r.client_list;
    c.Cipher = r.cipher;
    c.FallbackCipher = r.fallback;
    auto got = c.NegotiateCipher(r.server_list, r.server_cipher);
    if (r.ok) {
      ASSERT_TRUE(got) << r.want << ": " << got.error().Text();
      EXPECT_EQ(*got, r.want);
    } else {
      ASSERT_FALSE(got) << r.want;
      EXPECT_EQ(got.error().Text(), r.want);
    }
  }
}

}  // namespace
}  // namespace zarvo::openvpn
