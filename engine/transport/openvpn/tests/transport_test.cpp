// The OpenVPN client's configuration, wire, link, control-packet protection,
// reliable control channel and packet multiplexer.
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/common/text/encoding.h"
#include "engine/transport/openvpn/config.h"
#include "engine/transport/openvpn/link.h"
#include "engine/transport/openvpn/packet.h"
#include "engine/transport/openvpn/protect.h"
#include "lib/crypto/stream.h"
#include "lib/tls/ssl/x509.h"
#include "tests/support/coro.h"
#include "tests/support/fault_conn.h"
#include "tests/support/mem_conn.h"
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
  EXPECT_EQ(one->WrappedKey, std::vector<uint8_t>{static_cast<uint8_t>(256 * 7)});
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

// --- packets ----------------------------------------------------------------

const SessionID kClientSession = {1, 2, 3, 4, 5, 6, 7, 8};
const SessionID kServerSession = {9, 10, 11, 12, 13, 14, 15, 16};

ControlPacket Control(Opcode op, std::vector<uint32_t> acks = {}, uint32_t msg = 0, size_t payload = 0) {
  ControlPacket p;
  p.Opcode = op;
  p.LocalSession = kClientSession;
  p.AckIDs = std::move(acks);
  if (!p.AckIDs.empty()) p.AckRemoteSession = kServerSession;
  p.MessageID = msg;
  p.Payload.assign(payload, 0xAB);
  return p;
}

TEST(Packet, OpcodesAndFirstByte) {
  EXPECT_EQ(OpcodeByte(Opcode::P_CONTROL_V1, 1), 0x21);
  EXPECT_EQ(OpcodeByte(Opcode::P_CONTROL_HARD_RESET_SERVER_V2, 0), 0x40);
  EXPECT_EQ(OpcodeByte(Opcode::P_CONTROL_HARD_RESET_CLIENT_V3, 0), 0x50);
  EXPECT_EQ(OpcodeByte(Opcode::P_CONTROL_V1, 9), 0x21);  // key id modulo 8
  std::string control;
  for (int v = 0; v < 32; ++v)
    if (IsControlOpcode(static_cast<Opcode>(v))) control += std::to_string(v) + " ";
  EXPECT_EQ(control, "1 2 3 4 5 7 8 10 11 ");
  EXPECT_FALSE(IsReliableOpcode(Opcode::P_ACK_V1));
  EXPECT_TRUE(IsReliableOpcode(Opcode::P_CONTROL_WKC_V1));
  EXPECT_EQ(String(Opcode::P_DATA_V2), "P_DATA_V2");
  EXPECT_EQ(String(static_cast<Opcode>(0)), "P_UNKNOWN");
  EXPECT_EQ(String(static_cast<Opcode>(12)), "P_UNKNOWN");
}

TEST(Packet, EncodesAndDecodesThePlainLayout) {
  const struct {
    ControlPacket p;
    size_t size;
  } rows[] = {
      {Control(Opcode::P_ACK_V1, {7}), 22},
      {Control(Opcode::P_ACK_V1), 10},
      {Control(Opcode::P_CONTROL_V1, {}, 3, 100), 114},
      {Control(Opcode::P_CONTROL_V1, {1, 2, 3, 4, 5, 6, 7, 8}, 0xFFFFFFFF, 1), 9 + 1 + 32 + 8 + 4 + 1},
      {Control(Opcode::P_CONTROL_HARD_RESET_CLIENT_V2), 14},
  };
  for (const auto& r : rows) {
    auto wire = r.p.Encode(nullptr, 5, 6);
    ASSERT_TRUE(wire) << wire.error().Text();
    EXPECT_EQ(wire->size(), r.size) << String(r.p.Opcode);
    auto d = DecodeControlPacket(nullptr, *wire);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(d->Packet.Opcode, r.p.Opcode);
    EXPECT_EQ(d->Packet.LocalSession, kClientSession);
    EXPECT_EQ(d->Packet.AckIDs, r.p.AckIDs);
    EXPECT_EQ(d->Packet.AckRemoteSession, r.p.AckRemoteSession);
    EXPECT_EQ(d->Packet.MessageID, r.p.MessageID);
    EXPECT_EQ(d->Packet.Payload, r.p.Payload);
    EXPECT_EQ(d->PacketID, 0u);
  }
  // A payload on an ack record is not written.
  auto ack = Control(Opcode::P_ACK_V1, {1}, 9, 5);
  EXPECT_EQ(ack.Encode(nullptr, 0, 0)->size(), 22u);
}

TEST(Packet, RefusesWithTheDecodersTexts) {
  auto v1 = *Control(Opcode::P_CONTROL_V1, {4}, 2, 0).Encode(nullptr, 0, 0);
  auto ack = *Control(Opcode::P_ACK_V1, {4}).Encode(nullptr, 0, 0);
  auto with = [](std::vector<uint8_t> b, std::function<void(std::vector<uint8_t>&)> f) {
    f(b);
    return b;
  };
  const struct {
    std::vector<uint8_t> wire;
    std::string want;
  } rows[] = {
      {std::vector<uint8_t>(v1.begin(), v1.begin() + 9), "control packet too short"},
      {with(v1, [](auto& b) { b[0] = OpcodeByte(Opcode::P_DATA_V2, 0); }), "opcode P_DATA_V2 is not a control opcode"},
      {with(v1, [](auto& b) { b[0] = 0; }), "opcode P_UNKNOWN is not a control opcode"},
      {with(v1, [](auto& b) { b[9] = 9; }), "control ack array exceeds 8 entries"},
      {std::vector<uint8_t>(v1.begin(), v1.begin() + 12), "control ack array truncated"},
      {std::vector<uint8_t>(v1.begin(), v1.begin() + 20), "control ack remote session truncated"},
      {std::vector<uint8_t>(v1.begin(), v1.begin() + 25), "control message id truncated"},
      {with(ack, [](auto& b) { b.push_back(0); }), "ack packet has trailing payload"},
  };
  for (const auto& r : rows) {
    auto d = DecodeControlPacket(nullptr, r.wire);
    ASSERT_FALSE(d) << r.want;
    EXPECT_EQ(d.error().Text(), r.want);
  }
  // Ends right after its message id: an empty payload.
  auto bare = DecodeControlPacket(nullptr, std::vector<uint8_t>(v1.begin(), v1.begin() + 26));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->Packet.Payload.empty());
  EXPECT_EQ(DecodeControlPlain(Opcode::P_CONTROL_V1, {}).error().Text(), "control payload too short");

  auto nine = Control(Opcode::P_ACK_V1, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(nine.Encode(nullptr, 0, 0).error().Text(), "too many ack ids: 9");
  EXPECT_EQ(Control(Opcode::P_DATA_V2).Encode(nullptr, 0, 0).error().Text(),
            "opcode P_DATA_V2 is not a control opcode");
}

// --- control-packet protection -----------------------------------------------

std::vector<uint8_t> StaticKey(uint8_t seed) {
  std::vector<uint8_t> k(256);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 13);
  return k;
}

std::vector<uint8_t> Header(Opcode op = Opcode::P_ACK_V1) {
  std::vector<uint8_t> h{OpcodeByte(op, 0)};
  h.insert(h.end(), kClientSession.begin(), kClientSession.end());
  return h;
}

TEST(Protect, TLSAuthLayoutDirectionsAndTags) {
  const auto key = StaticKey(1);
  auto sha1 = NewTLSAuth(key, "", "sha1");
  ASSERT_TRUE(sha1);
  // One ack id under SHA1: 9 + 20 + 8 + 13.
  auto wire = Control(Opcode::P_ACK_V1, {7}).Encode(sha1->get(), 1, 1000);
  ASSERT_TRUE(wire);
  ASSERT_EQ(wire->size(), 50u);
  // The tag is the HMAC over id · time · header · body, the id and time first.
  std::vector<uint8_t> signed_part(wire->begin() + 29, wire->begin() + 37);
  signed_part.insert(signed_part.end(), wire->begin(), wire->begin() + 9);
  signed_part.insert(signed_part.end(), wire->begin() + 37, wire->end());
  auto want = crypto::Hmac(crypto::Digest::SHA1, ConstBytes(key).subspan(64, 20), signed_part);
  EXPECT_EQ(std::vector<uint8_t>(wire->begin() + 9, wire->begin() + 29), want);
  // No direction: the same key both ways.
  auto back = DecodeControlPacket(sha1->get(), *wire);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->PacketID, 1u);
  EXPECT_EQ(back->PacketTime, 1000u);
  EXPECT_EQ(back->Packet.AckIDs, std::vector<uint32_t>{7});
  // Every flipped bit fails.
  for (size_t i = 0; i < wire->size() * 8; ++i) {
    auto bad = *wire;
    bad[i / 8] ^= static_cast<uint8_t>(1u << (i % 8));
    auto u = (*sha1)->Unwrap(bad);
    ASSERT_FALSE(u) << "bit " << i;
    ASSERT_EQ(u.error().Text(), "tls-auth authentication failed");
  }
  EXPECT_EQ((*sha1)->Unwrap(std::vector<uint8_t>(37)).error().Text(), "tls-auth packet too short");
  EXPECT_EQ((*sha1)->Unwrap(std::vector<uint8_t>(38)).error().Text(), "tls-auth authentication failed");

  // Directions 1 (ours) and 0 (the server's) talk; 1 and 1 do not.
  auto ours = NewTLSAuth(key, "1", "SHA256"), theirs = NewTLSAuth(key, "0", ""), same = NewTLSAuth(key, "1", "");
  auto sent = (*ours)->Wrap(Header(), 2, 3, std::vector<uint8_t>{0});
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->size(), 9u + 32 + 8 + 1);
  EXPECT_TRUE((*theirs)->Unwrap(*sent));
  EXPECT_FALSE((*same)->Unwrap(*sent));
  EXPECT_TRUE((*ours)->Unwrap(*(*theirs)->Wrap(Header(), 2, 3, std::vector<uint8_t>{0})));

  const struct {
    size_t key;
    std::string dir, auth, want;
  } refused[] = {
      {255, "", "", "invalid tls-auth static key length 255, expected 256"},
      {256, "2", "", "invalid tls-auth key-direction \"2\", expected '0', '1', or ''"},
      {256, "01", "", "invalid tls-auth key-direction \"01\", expected '0', '1', or ''"},
      {256, "", "sha224", "tls-auth: unsupported openvpn auth \"SHA224\""},
  };
  for (const auto& r : refused) {
    auto t = NewTLSAuth(std::vector<uint8_t>(r.key), r.dir, r.auth);
    ASSERT_FALSE(t) << r.want;
    EXPECT_EQ(t.error().Text(), r.want);
  }
  EXPECT_EQ((*sha1)->Wrap(std::vector<uint8_t>(8), 1, 1, {}).error().Text(),
            "invalid tls-auth header length 8, expected 9");
}

TEST(Protect, TLSCryptLayoutAndDirections) {
  const auto key = StaticKey(2);
  auto client = NewTLSCrypt(key, true), server = NewTLSCrypt(key, false);
  ASSERT_TRUE(client && server);
  auto p = Control(Opcode::P_CONTROL_V1, {3}, 4, 40);
  auto wire = p.Encode(client->get(), 9, 77);
  ASSERT_TRUE(wire);
  auto plain = *p.EncodePlain();
  ASSERT_EQ(wire->size(), 49 + plain.size());
  // Key 1 goes out: the tag over header · id · time · plain body, and
  // AES-256-CTR from the tag's first 16 bytes.
  std::vector<uint8_t> tagged(wire->begin(), wire->begin() + 17);
  tagged.insert(tagged.end(), plain.begin(), plain.end());
  const ConstBytes out_key = ConstBytes(key).subspan(128);
  auto tag = crypto::Hmac(crypto::Digest::SHA256, out_key.subspan(64, 32), tagged);
  EXPECT_EQ(std::vector<uint8_t>(wire->begin() + 17, wire->begin() + 49), tag);
  auto ctr = crypto::NewAesCtr(out_key.first(32), ConstBytes(tag).first(16));
  std::vector<uint8_t> sealed(plain.size());
  (*ctr)->XorKeyStream(sealed, plain);
  EXPECT_EQ(std::vector<uint8_t>(wire->begin() + 49, wire->end()), sealed);

  auto back = DecodeControlPacket(server->get(), *wire);
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->PacketID, 9u);
  EXPECT_EQ(back->PacketTime, 77u);
  EXPECT_EQ(back->Packet.Payload, p.Payload);
  // Both sides in the server's direction: nothing authenticates.
  EXPECT_EQ((*server)->Unwrap(*(*server)->Wrap(Header(), 1, 1, plain)).error().Text(),
            "tls-crypt authentication failed");
  auto flipped = *wire;
  flipped.back() ^= 1;
  EXPECT_EQ((*server)->Unwrap(flipped).error().Text(), "tls-crypt authentication failed");
  EXPECT_EQ((*server)->Unwrap(std::vector<uint8_t>(48)).error().Text(), "tls-crypt packet too short");
  // 49 bytes with a good tag: an empty body, which the decoder refuses.
  auto empty = (*client)->Wrap(Header(), 1, 1, {});
  ASSERT_EQ(empty->size(), 49u);
  EXPECT_EQ(DecodeControlPacket(server->get(), *empty).error().Text(), "control payload too short");

  EXPECT_EQ(NewTLSCrypt(std::vector<uint8_t>(10), true).error().Text(),
            "invalid tls-crypt static key length 10, expected 256");
  EXPECT_EQ(NewTLSCryptV2(std::vector<uint8_t>(255), std::vector<uint8_t>{1}).error().Text(),
            "invalid tls-crypt-v2 key material length 255, expected 256");
  EXPECT_EQ(NewTLSCryptV2(key, {}).error().Text(), "missing wrapped tls-crypt-v2 client key");
  auto v2 = NewTLSCryptV2(key, std::vector<uint8_t>{1, 2, 3});
  ASSERT_TRUE(v2);
  EXPECT_EQ(std::vector<uint8_t>((*v2)->WrappedClientKey().begin(), (*v2)->WrappedClientKey().end()),
            (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_EQ(*(*v2)->Wrap(Header(), 1, 1, plain), *(*client)->Wrap(Header(), 1, 1, plain));
}

TEST(Protect, TheConfigurationPicksOne) {
  ClientConfig c = Valid();
  EXPECT_EQ(*NewControlCryptor(c), nullptr);
  c.TLSAuthKey = StaticKey(3);
  EXPECT_NE(dynamic_cast<const TLSAuth*>(NewControlCryptor(c)->get()), nullptr);
  c.TLSCryptKey = StaticKey(4);
  EXPECT_NE(dynamic_cast<const TLSCrypt*>(NewControlCryptor(c)->get()), nullptr);
  c.TLSCryptV2Key = StaticKey(5);
  c.TLSCryptV2WrappedKey = {1};
  EXPECT_NE(dynamic_cast<const TLSCryptV2*>(NewControlCryptor(c)->get()), nullptr);
}

// --- link -------------------------------------------------------------------

using testing::Await;
using testing::MemConn;

std::vector<uint8_t> Frame(size_t n, uint8_t fill) {
  std::vector<uint8_t> f{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
  f.insert(f.end(), n, fill);
  return f;
}

TEST(Link, TCPFraming) {
  struct Bad {
    std::vector<uint8_t> wire;
    std::string want;
  };
  const std::vector<Bad> bad = {
      {{0, 0, 1}, "empty openvpn TCP packet"},
      {{0}, errs::UnexpectedEOF().Text()},
      {{0, 5, 1, 2}, errs::UnexpectedEOF().Text()},
      {{0, 5}, errs::UnexpectedEOF().Text()},
  };
  Await([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Writes: 65,535 bytes is the largest frame; one more is refused
    // before anything is written.
    auto out = std::make_shared<MemConn>(ex);
    auto io = NewStreamPacketIO(out);
    std::vector<uint8_t> big(65535, 7);
    CO_ASSERT_TRUE(co_await io->WritePacket(big));
    CO_ASSERT_EQ(out->writes().size(), 1u);
    CO_ASSERT_EQ(out->writes()[0].size(), 65537u);
    EXPECT_EQ(out->writes()[0][0], 0xFF);
    big.push_back(7);
    auto too_big = co_await io->WritePacket(big);
    CO_ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().Text(), "openvpn TCP packet too large: 65536");
    EXPECT_EQ(out->writes().size(), 1u);

    // Reads: whole frames, then the end of the stream at a boundary.
    std::vector<uint8_t> wire = Frame(3, 1);
    auto second = Frame(300, 2);
    wire.insert(wire.end(), second.begin(), second.end());
    auto in = NewStreamPacketIO(std::make_shared<MemConn>(ex, wire, 7));
    auto a = co_await in->ReadPacket();
    CO_ASSERT_TRUE(a);
    EXPECT_EQ(*a, std::vector<uint8_t>(3, 1));
    auto b = co_await in->ReadPacket();
    CO_ASSERT_TRUE(b);
    EXPECT_EQ(b->size(), 300u);
    auto end = co_await in->ReadPacket();
    CO_ASSERT_FALSE(end);
    EXPECT_TRUE(Is(end.error(), errs::EOF_()));

    for (const auto& r : bad) {
      auto c = NewStreamPacketIO(std::make_shared<MemConn>(ex, r.wire));
      auto got = co_await c->ReadPacket();
      CO_ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), r.want);
    }
  }());
}

TEST(Link, UDPSendErrors) {
  const Error unreachable = Error::FromCode(std::make_error_code(std::errc::network_unreachable), "write");
  struct Row {
    bool recoverable;
    Error err;
    bool dropped;
  };
  const std::vector<Row> rows = {
      {true, unreachable, true},
      {true, errs::Closed(), false},
      {true, errs::DeadlineExceeded(), false},
      {true, Error::FromCode(std::make_error_code(std::errc::timed_out)), false},
      {false, unreachable, false},
  };
  Await([&]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    for (const auto& r : rows) {
      auto conn = std::make_shared<testing::FaultConn>(std::make_shared<MemConn>(ex));
      conn->FailWrite(1, r.err);
      auto io = NewDatagramPacketIO(conn, r.recoverable);
      const std::vector<uint8_t> ack{0x28};
      auto res = co_await io->WritePacket(ack);
      CO_ASSERT_FALSE(res);
      EXPECT_EQ(Is(res.error(), errPacketDropped()), r.dropped) << r.err.Text();
      EXPECT_TRUE(Is(res.error(), r.err));
      if (r.dropped) {
        EXPECT_EQ(res.error().Text(), "openvpn packet dropped: " + r.err.Text());
        EXPECT_TRUE(Is(res.error(), std::errc::network_unreachable));
      } else {
        EXPECT_EQ(res.error().Text(), r.err.Text());
      }
    }
    // One datagram per read, each in its own buffer.
    const std::vector<uint8_t> three{1, 2, 3};
    auto in = NewDatagramPacketIO(std::make_shared<MemConn>(ex, three), false);
    auto p = co_await in->ReadPacket();
    CO_ASSERT_TRUE(p);
    EXPECT_EQ(*p, (std::vector<uint8_t>{1, 2, 3}));
  }());
}

}  // namespace
}  // namespace zarvo::openvpn
