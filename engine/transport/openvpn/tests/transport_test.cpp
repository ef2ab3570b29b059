// The OpenVPN client's configuration, wire, link, control-packet protection,
// reliable control channel and packet multiplexer.
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/common/text/encoding.h"
#include "engine/common/async/notifier.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/transport/openvpn/client.h"
#include "engine/transport/openvpn/config.h"
#include "engine/transport/openvpn/control.h"
#include "engine/transport/openvpn/data.h"
#include "engine/transport/openvpn/link.h"
#include "engine/transport/openvpn/mux.h"
#include "engine/transport/openvpn/packet.h"
#include "engine/transport/openvpn/protect.h"
#include "lib/crypto/random.h"
#include "lib/crypto/stream.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/x509.h"
#include "tests/support/coro.h"
#include "tests/support/fault_conn.h"
#include "tests/support/mem_conn.h"
#include "tests/support/peers.h"

namespace zarvo::openvpn {
namespace {

// The body is four arbitrary bytes, not a real certificate or key. ClientConfig tests built on it
// pass Prepare, so Prepare looks at the PEM framing and does not parse what is inside.
std::string Pem(std::string_view type) {
  const uint8_t some[] = {1, 2, 3, 4};
  return ssl::EncodePEM(type, some);
}

// A configuration that passes every check.
ClientConfig Valid() {
  // The fields left alone keep their defaults, which Prepare fills in or accepts. A test that
  // changes one field of this value can therefore put any error down to that change.
  ClientConfig c;
  c.RemoteHost = "vpn.example";
  c.RemotePort = 1194;
  c.CA = Pem("CERTIFICATE");
  c.Username = "user";
  return c;
}

// Builds an inline key file whose byte i has the value i modulo 256, so a decoder that loses or
// reorders bytes is noticed. For 256 bytes there are 512 hex digits, cut into 16 lines of 32. The
// comment lines and the blank line after each row are there for the decoder to skip. A size of 255
// keeps the framing right and makes only the length wrong.
std::string StaticKeyText(size_t bytes) {
  std::string hex;
  for (size_t i = 0; i < bytes; ++i) hex += fmt::format("{:02x}", i & 0xff);
  std::string out = "#\n# 2048 bit OpenVPN static key\n#\n-----BEGIN OpenVPN Static key V1-----\n";
  for (size_t i = 0; i < hex.size(); i += 32) out += hex.substr(i, 32) + "\n\n";
  return out + "-----END OpenVPN Static key V1-----\n";
}

// A file that cannot be opened gives an empty string and no error. Callers that need the file must
// check the command that made it, as the certificate fixtures do with their ok flag.
std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// openvpn --genkey <kind>: the key files users paste inline. A
// tls-crypt-v2 client key is made under a server key made first.
std::optional<std::string> GenKey(const std::string& kind) {
  // A missing program and a failed command both give nullopt, so a caller treats the two alike.
  // The key is read into a string before dir goes out of scope, so the result does not depend on
  // the temporary directory.
  auto prog = testing::FindProgram("openvpn");
  if (!prog) return std::nullopt;
  testing::TempDir dir;
  const std::string file = dir.File("key"), server = dir.File("server");
  std::string cmd = *prog + " --genkey " + kind + " " + file;
  // Two commands run in one shell line, joined so that the client key is attempted only after the
  // server key was written. The first carries its own redirection because the one appended below
  // binds to the last command alone.
  if (kind == "tls-crypt-v2-client")
    cmd = *prog + " --genkey tls-crypt-v2-server " + server + " >/dev/null 2>&1 && " + *prog + " --tls-crypt-v2 " +
          server + " --genkey tls-crypt-v2-client " + file;
  cmd += " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return ReadFile(file);
}

TEST(Config, NormalisesBeforeChecking) {
  // The first five fields go into the configuration and the last four are what Prepare must leave
  // there. Dev and the host have no wanted column, as every row ends with "tun" and the trimmed
  // address.
  struct Row {
    std::string proto, dev, cipher, auth, lzo;
    std::string want_proto, want_cipher, want_auth, want_lzo;
  };
  // The rows cover empty values, which take the defaults, and odd case, spaces and aliases. In the
  // second row "  TCP4-Client " becomes "tcp", "aes-cbc" becomes "AES-128-CBC", "sha-1" becomes
  // "SHA1" and " Adaptive " becomes "yes".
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
    // Prepare works in place: it rewrites the fields of c, and the expectations below read them
    // back from the same object.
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
  // A key that decodes, so the rows that set two protections at once fail on the conflict and not
  // on the key text.
  const std::string key = StaticKeyText(256);
  // Each edit breaks a valid configuration in one way, and the full text is compared because it
  // reaches the user. The quoted values also show what was normalised before the check: "bf-cbc"
  // is reported as "BF-CBC" and "sha-256" as "SHA-256", while the key direction " 1" is reported
  // with its space, so that field is not trimmed.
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
         // Cert and key are both set, otherwise the check that they come together would answer
         // first. The key is good PEM, which leaves the certificate as the one thing wrong.
         c.Cert = "cert";
         c.Key = Pem("PRIVATE KEY");
       },
       "inline <cert> block is not PEM"},
      {[](ClientConfig& c) {
         // The mirror of the row above: the certificate passes, so the check reaches the key.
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
  // A null pointer is answered with an error by both entry points and is not dereferenced.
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
    // The second Prepare runs on a configuration that was already prepared, so Prepare has to
    // accept its own output. With the user name gone, the certificate and key alone must satisfy
    // the authentication check.
    c.Username.clear();
    EXPECT_TRUE(Prepare(&c)) << dir;
  }
}

TEST(Config, DecodesStaticKeys) {
  auto k = DecodeStaticKey(StaticKeyText(256));
  ASSERT_TRUE(k) << k.error().Text();
  ASSERT_EQ(k->size(), 256u);
  // The first and last bytes pin the order and the extent of the decoded key: StaticKeyText gave
  // byte 0 the value 0 and byte 255 the value 255.
  EXPECT_EQ((*k)[0], 0);
  EXPECT_EQ((*k)[255], 255);
  EXPECT_EQ(DecodeStaticKey(StaticKeyText(255)).error().Text(), "invalid static key length 255, expected 256 bytes");
  // Windows line ends and a marker with another version suffix.
  std::string crlf = StaticKeyText(256);
  // After the insertion the carriage return sits at i and the newline at i + 1, so the step of two
  // lands behind both. A step of one would find the same newline again and never end.
  for (size_t i = 0; (i = crlf.find('\n', i)) != std::string::npos; i += 2) crlf.insert(i, "\r");
  auto v2 = crlf;
  // find returns the first match, which is in the BEGIN line, so the END line still says V1. The
  // decoder must accept a changed version there even though the two markers no longer agree.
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
  // Goes in as text and is compared as bytes: Prepare decodes TLSCrypt and leaves the result in
  // TLSCryptKey, which is what NewControlCryptor works from later.
  c.TLSCrypt = *secret;
  ASSERT_TRUE(Prepare(&c));
  EXPECT_EQ(c.TLSCryptKey, *real);
}

TEST(Config, DecodesTLSCryptV2ClientKeys) {
  // Makes a client key file of n bytes, byte i being 7 * i modulo 256. The length is the point:
  // the first 256 bytes are the key and whatever follows is the wrapped key.
  auto block = [](size_t n) {
    std::vector<uint8_t> b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7);
    return ssl::EncodePEM("OpenVPN tls-crypt-v2 client key", b);
  };
  // With exactly 256 bytes the key uses up the whole block and nothing is left to send to the
  // server, which is an error of its own.
  EXPECT_EQ(DecodeTLSCryptV2ClientKey(block(256)).error().Text(), "tls-crypt-v2 client PEM missing wrapped key");
  auto one = DecodeTLSCryptV2ClientKey(block(257));
  ASSERT_TRUE(one);
  EXPECT_EQ(one->Key.size(), 256u);
  // One byte past the key is the smallest wrapped key. Its index is 256, and 256 * 7 = 1792 is a
  // multiple of 256, so the expected byte is 0.
  EXPECT_EQ(one->WrappedKey, std::vector<uint8_t>{static_cast<uint8_t>(256 * 7)});
  EXPECT_EQ(DecodeTLSCryptV2ClientKey("no pem").error().Text(), "invalid tls-crypt-v2 client PEM");
  // Well-formed PEM with the wrong label gets the same answer as text that is no PEM at all.
  EXPECT_EQ(DecodeTLSCryptV2ClientKey(Pem("OpenVPN tls-crypt-v2 server key")).error().Text(),
            "invalid tls-crypt-v2 client PEM");

  auto real = GenKey("tls-crypt-v2-client");
  if (!real) ZARVO_SKIP_OR_FAIL_IN_CI("openvpn is not installed");
  ClientConfig c = Valid();
  c.TLSCryptV2 = *real;
  auto res = Prepare(&c);
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(c.TLSCryptV2Key.size(), 256u);
  // The length of the wrapped key is up to openvpn, so the test asks only that there is one. The
  // key in front of it has a fixed 256 bytes.
  EXPECT_FALSE(c.TLSCryptV2WrappedKey.empty());
}

TEST(Config, RemoteAddress) {
  ClientConfig c = Valid();
  EXPECT_EQ(c.RemoteAddress(), "vpn.example:1194");
  // An IPv6 host contains colons, so it needs brackets to keep the port apart from the address.
  c.RemoteHost = "2001:db8::1";
  EXPECT_EQ(c.RemoteAddress(), "[2001:db8::1]:1194");
}

TEST(Config, NegotiatesTheDataCipher) {
  using V = std::vector<std::string>;
  // The first three inputs are the client's side, the next two what the server pushed. Prepare is
  // not called here, so the lower-case names in the rows show that NegotiateCipher normalises for
  // itself: a fallback of "aes-cbc" gives "AES-128-CBC". When client and server share nothing, a
  // fallback is used if there is one. Without a client list, a fallback also wins over a different
  // pushed cipher.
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
    // The want column holds the cipher on success and the whole error text on failure, and ok says
    // which of the two it is.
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
// A third session, belonging to neither end, for packets that carry good keys and still must not
// be accepted.
const SessionID kStrangerSession = {7, 7, 7, 7, 7, 7, 7, 7};

// Builds a packet as the client would send it. The remote session is set only along with
// acknowledgements, because the wire has that field only behind a non-empty ack array. A decoded
// packet without acks must compare equal to the one that went in, so the field stays zero here
// too.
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
  // The first byte is the opcode in the upper five bits and the key id in the lower three.
  // P_CONTROL_V1 is 4, and 4 << 3 | 1 is 0x21.
  EXPECT_EQ(OpcodeByte(Opcode::P_CONTROL_V1, 1), 0x21);
  EXPECT_EQ(OpcodeByte(Opcode::P_CONTROL_HARD_RESET_SERVER_V2, 0), 0x40);
  EXPECT_EQ(OpcodeByte(Opcode::P_CONTROL_HARD_RESET_CLIENT_V3, 0), 0x50);
  EXPECT_EQ(OpcodeByte(Opcode::P_CONTROL_V1, 9), 0x21);  // key id modulo 8
  std::string control;
  // Runs through all 32 values that five bits can hold. Missing from the list are 6 and 9, the two
  // data opcodes, along with 0 and everything from 12 up.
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
  // The sizes follow from the layout: 1 byte of opcode, 8 of session, 1 of ack count, 4 per ack
  // id, 8 of remote session when there are acks, 4 of message id except on P_ACK_V1, then the
  // payload. One ack gives 9 + 1 + 4 + 8 = 22, and 100 bytes of payload without acks give 9 + 1 +
  // 4 + 100 = 114.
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
    // The 5 and 6 are a packet id and time that have no place in the plain layout. They are
    // dropped without an error, which is why the decoded PacketID is 0 below.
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
  // 22 is the size with one ack and nothing behind it, so neither the message id 9 nor the five
  // payload bytes were written.
  EXPECT_EQ(ack.Encode(nullptr, 0, 0)->size(), 22u);
}

TEST(Packet, RefusesWithTheDecodersTexts) {
  // This packet is 26 bytes long: opcode at 0, session at 1 to 8, ack count at 9, the ack id at 10
  // to 13, remote session at 14 to 21, message id at 22 to 25. The rows below cut it at 9, 12, 20
  // and 25 to end inside a different field each time, or change a byte at one of these places.
  auto v1 = *Control(Opcode::P_CONTROL_V1, {4}, 2, 0).Encode(nullptr, 0, 0);
  auto ack = *Control(Opcode::P_ACK_V1, {4}).Encode(nullptr, 0, 0);
  // Takes the packet by value, so a row edits its own copy and the good packet stays intact for
  // the next one.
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
  // DecodeControlPlain starts behind the nine header bytes. An empty body lacks even the ack
  // count, and that must be an error, not a read past the end.
  EXPECT_EQ(DecodeControlPlain(Opcode::P_CONTROL_V1, {}).error().Text(), "control payload too short");

  // The encoder keeps the same limit of eight as the decoder, so it cannot produce a packet that
  // the other side would refuse for its ack count.
  auto nine = Control(Opcode::P_ACK_V1, {1, 2, 3, 4, 5, 6, 7, 8, 9});
  EXPECT_EQ(nine.Encode(nullptr, 0, 0).error().Text(), "too many ack ids: 9");
  EXPECT_EQ(Control(Opcode::P_DATA_V2).Encode(nullptr, 0, 0).error().Text(),
            "opcode P_DATA_V2 is not a control opcode");
}

// --- control-packet protection -----------------------------------------------

std::vector<uint8_t> StaticKey(uint8_t seed) {
  // Since 13 is odd, the 256 bytes are all different, and the parts of the key that the
  // protections cut out differ from one another. A tag or cipher that used the wrong part would
  // not match. The seed keeps the keys of separate tests apart.
  std::vector<uint8_t> k(256);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + i * 13);
  return k;
}

std::vector<uint8_t> Header(Opcode op = Opcode::P_ACK_V1) {
  // Nine bytes, the opcode byte and the client's session: the part of a control packet that stays
  // readable under both kinds of protection.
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
  // The signed order is not the wire order. On the wire the header is at 0 to 8, the tag at 9 to
  // 28, the id and time at 29 to 36 and the body from 37. The id and time are already in the
  // vector, so the header and then the body go behind them.
  signed_part.insert(signed_part.end(), wire->begin(), wire->begin() + 9);
  signed_part.insert(signed_part.end(), wire->begin() + 37, wire->end());
  // Computed here without the class under test. Without a direction the HMAC key starts at byte 64
  // of the static key, and SHA1 uses 20 bytes of it.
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
    // Covers all 400 bits of the packet: header, tag, id, time and body. A field left out of the
    // signature would show up as a flip that still unwraps.
    auto bad = *wire;
    bad[i / 8] ^= static_cast<uint8_t>(1u << (i % 8));
    auto u = (*sha1)->Unwrap(bad);
    ASSERT_FALSE(u) << "bit " << i;
    ASSERT_EQ(u.error().Text(), "tls-auth authentication failed");
  }
  // Header, tag, id and time take 9 + 20 + 8 = 37 bytes, and at least one byte of body is required
  // behind them. So 37 is too short, while 38 passes the length check and fails on its tag.
  EXPECT_EQ((*sha1)->Unwrap(std::vector<uint8_t>(37)).error().Text(), "tls-auth packet too short");
  EXPECT_EQ((*sha1)->Unwrap(std::vector<uint8_t>(38)).error().Text(), "tls-auth authentication failed");

  // Directions 1 (ours) and 0 (the server's) talk; 1 and 1 do not.
  auto ours = NewTLSAuth(key, "1", "SHA256"), theirs = NewTLSAuth(key, "0", ""), same = NewTLSAuth(key, "1", "");
  auto sent = (*ours)->Wrap(Header(), 2, 3, std::vector<uint8_t>{0});
  ASSERT_TRUE(sent);
  // The tag is now 32 bytes long. The other side was made with an empty auth name and still reads
  // this packet, so an empty name means SHA256.
  EXPECT_EQ(sent->size(), 9u + 32 + 8 + 1);
  EXPECT_TRUE((*theirs)->Unwrap(*sent));
  // Two ends with the same direction sign and check with different parts of the key, so the packet
  // is refused even though both hold the same key file.
  EXPECT_FALSE((*same)->Unwrap(*sent));
  EXPECT_TRUE((*ours)->Unwrap(*(*theirs)->Wrap(Header(), 2, 3, std::vector<uint8_t>{0})));

  // The keys are zero-filled since only the length counts here. The name "sha224" comes back in
  // upper case, so it was normalised before it was looked up.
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
  // Wrap insists on the nine-byte header, because Unwrap finds the tag by its fixed offset.
  EXPECT_EQ((*sha1)->Wrap(std::vector<uint8_t>(8), 1, 1, {}).error().Text(),
            "invalid tls-auth header length 8, expected 9");
}

TEST(Protect, TLSCryptLayoutAndDirections) {
  const auto key = StaticKey(2);
  // The flag says which end this is. It selects the half of the key to send with and the half to
  // receive with, so a working pair has one true and one false.
  auto client = NewTLSCrypt(key, true), server = NewTLSCrypt(key, false);
  ASSERT_TRUE(client && server);
  auto p = Control(Opcode::P_CONTROL_V1, {3}, 4, 40);
  auto wire = p.Encode(client->get(), 9, 77);
  ASSERT_TRUE(wire);
  auto plain = *p.EncodePlain();
  // 49 is 9 of header, 8 of id and time and 32 of tag. CTR mode adds no padding, so the body keeps
  // its length.
  ASSERT_EQ(wire->size(), 49 + plain.size());
  // Key 1 goes out: the tag over header · id · time · plain body, and
  // AES-256-CTR from the tag's first 16 bytes.
  std::vector<uint8_t> tagged(wire->begin(), wire->begin() + 17);
  // Takes the first 17 wire bytes, header, id and time, and puts the unencrypted body behind them.
  // The tag covers the plain text, so it has to be computed before encrypting; the cipher also
  // needs it for its starting counter.
  tagged.insert(tagged.end(), plain.begin(), plain.end());
  // The client sends with the second 128 bytes of the static key. Inside that half the cipher key
  // is the first 32 bytes and the HMAC key the 32 bytes from offset 64.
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
  // Only encrypted body is touched here. As the tag covers the plain text, the receiver decrypts
  // first and then finds that the tag no longer fits.
  flipped.back() ^= 1;
  EXPECT_EQ((*server)->Unwrap(flipped).error().Text(), "tls-crypt authentication failed");
  // One byte less than header, id, time and tag need together. Unlike tls-auth, 49 bytes with
  // nothing behind them are accepted by Unwrap, as the next case shows.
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
  // For the same input v2 produces the same bytes as plain tls-crypt in the client's direction. It
  // differs in also holding the wrapped key, which Wrap does not append. The control channel tests
  // depend on this when they decode v2 packets with a plain TLSCrypt.
  EXPECT_EQ(*(*v2)->Wrap(Header(), 1, 1, plain), *(*client)->Wrap(Header(), 1, 1, plain));
}

TEST(Protect, TheConfigurationPicksOne) {
  ClientConfig c = Valid();
  // No protection is a success holding a null pointer, not an error. The encoder and decoder take
  // that null pointer as the plain layout.
  EXPECT_EQ(*NewControlCryptor(c), nullptr);
  // The decoded fields are set directly and the earlier ones are never cleared, so the test also
  // fixes the precedence: tls-crypt-v2 before tls-crypt before tls-auth. Prepare refuses such
  // mixtures when they come in as text.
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

// The TCP framing: a two-byte length, high byte first, then the packet. For n = 300 the length
// bytes are 0x01 and 0x2C.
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
  // A length of zero is an error of its own. A stream that ends inside the length, inside the body
  // or right behind the length is an unexpected end, which is kept apart from the ordinary end
  // between two frames tested further down.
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
    // Length and body go out in one write of 2 + 65,535 bytes. As separate writes they would be
    // counted separately above.
    CO_ASSERT_EQ(out->writes()[0].size(), 65537u);
    EXPECT_EQ(out->writes()[0][0], 0xFF);
    big.push_back(7);
    auto too_big = co_await io->WritePacket(big);
    CO_ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().Text(), "openvpn TCP packet too large: 65536");
    // The count has not moved, so the oversized packet left no half-written frame in the stream. A
    // stray length would make the peer misread all that follows.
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
    // The plain end of stream is reported here because no byte of a further frame had arrived.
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
  // A failed send counts as a lost datagram only if the link was made recoverable and the error is
  // of the unreachable kind. A closed socket and both forms of time-out stay what they are, even
  // on a recoverable link.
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
      // The dropped error wraps its cause, so a caller can ask either for the drop or for the
      // network error beneath it. This holds for all rows, wrapped or not.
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

// --- multiplexer --------------------------------------------------------------

// The far end of the link in memory: the test hands it the packets the
// client reads and sees every packet the client writes. Writes can be held
// (the bytes are "being written") or failed.
class TestLink final : public PacketIO {
 public:
  void Close() override {
    Change([&] { closed_ = true; });
  }
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }

  Task<Result<std::vector<uint8_t>>> ReadPacket() override {
    // Counted once per call, outside the loop. A second call means that the reader has finished
    // with the first packet and come back, and a test waits for exactly that.
    Change([&] { ++readCalls_; });
    for (;;) {
      // The generation is taken before the state is examined. A change that comes between the
      // check and the wait then moves the generation on and the wait returns, so no wake-up is
      // lost.
      const uint64_t gen = changed_.Generation();
      {
        std::lock_guard lk(mu_);
        // The order decides what the reader sees. After Close nothing more is handed out, even if
        // packets are queued. After End the queue is emptied first and only then the error is
        // given.
        if (closed_) co_return Fail(errs::Closed());
        if (!in_.empty()) {
          auto p = std::move(in_.front());
          in_.pop_front();
          co_return p;
        }
        if (end_) co_return Fail(*end_);
      }
      if (!co_await changed_.Wait(gen)) co_return Fail(errs::Canceled());
    }
  }

  Task<Result<void>> WritePacket(ConstBytes packet) override {
    // The argument is only a view, and a held write can sleep for a long time. The copy also gives
    // Written something of its own to keep.
    std::vector<uint8_t> copy(packet.begin(), packet.end());
    for (bool entered = false;;) {
      const uint64_t gen = changed_.Generation();
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return Fail(errs::Closed());
        // One use only: the error is cleared as it is returned, so the write after it goes through
        // again. It is looked at before the hold, so a write that is already held fails as well
        // once it is woken.
        if (failNext_) {
          Error e = *failNext_;
          failNext_.reset();
          co_return Fail(e);
        }
        if (!hold_) break;
        // A held write may pass here several times as it is woken, and it must be counted once.
        // The counter never goes down, so a test with several held writes waits for 1, then 2, and
        // so on.
        if (!entered) {
          entered = true;
          ++heldWrites_;
        }
      }
      changed_.Notify();
      if (!co_await changed_.Wait(gen)) co_return Fail(errs::Canceled());
    }
    // Reached only by a write that was neither refused nor held back. A packet in out_ is
    // therefore one the link really accepted, in the order of acceptance.
    Change([&] { out_.push_back(std::move(copy)); });
    co_return Result<void>();
  }

  void Push(std::vector<uint8_t> p) {
    Change([&] { in_.push_back(std::move(p)); });
  }
  void End(Error e) {
    Change([&] { end_ = e; });
  }
  void Hold(bool on) {
    Change([&] { hold_ = on; });
  }
  void FailNext(Error e) {
    Change([&] { failNext_ = e; });
  }
  std::vector<std::vector<uint8_t>> Written() const {
    std::lock_guard lk(mu_);
    return out_;
  }
  size_t WrittenCount() const {
    std::lock_guard lk(mu_);
    return out_.size();
  }
  // An index that has not been written yet throws. The scripted server first waits for
  // WrittenCount to exceed the index.
  std::vector<uint8_t> WrittenAt(size_t i) const {
    std::lock_guard lk(mu_);
    return out_.at(i);
  }
  size_t ReadCalls() const {
    std::lock_guard lk(mu_);
    return readCalls_;
  }
  size_t HeldWrites() const {
    std::lock_guard lk(mu_);
    return heldWrites_;
  }
  bool IsClosed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // Resumes once pred holds (the test's way to wait for an event).
  Task<void> Until(std::function<bool()> pred) {
    for (;;) {
      const uint64_t gen = changed_.Generation();
      if (pred()) co_return;
      // If the wait itself fails this returns although pred does not hold, so the caller's own
      // checks must follow.
      if (!co_await changed_.Wait(gen)) co_return;
    }
  }

 private:
  template <class F>
  void Change(F f) {
    {
      // The change is made under the lock and the notification is sent after the lock is released,
      // so a woken task can take the mutex at once and sees the new state.
      std::lock_guard lk(mu_);
      f();
    }
    changed_.Notify();
  }

  // Guards the fields that follow, as one of the tests writes from a second loop. It is mutable so
  // that the const getters can lock it.
  mutable std::mutex mu_;
  async::Notifier changed_;
  std::deque<std::vector<uint8_t>> in_;
  std::optional<Error> end_, failNext_;
  std::vector<std::vector<uint8_t>> out_;
  bool closed_ = false, hold_ = false;
  size_t readCalls_ = 0, heldWrites_ = 0;
};

std::shared_ptr<PacketMux> StartMux(PacketIOPtr link, const net::Executor& ex) {
  auto mux = std::make_shared<PacketMux>(link);
  // The mux is passed as a parameter and not captured. A coroutine keeps its parameters in its
  // frame, while the captures belong to the lambda object, which is gone after this statement.
  async::Spawn(ex, [](std::shared_ptr<PacketMux> m) -> Task<void> { co_await m->Run(); }(mux));
  return mux;
}

// The result of a spawned write, and its end.
struct Outcome {
  // Stays empty until the write has ended, so that "not finished" and "failed" can be told apart.
  std::optional<Result<void>> result;
  async::Notifier done;

  Task<Result<void>> Wait() {
    for (;;) {
      const uint64_t gen = done.Generation();
      if (result) co_return *result;
      if (!co_await done.Wait(gen)) co_return Fail(errs::Canceled());
    }
  }
};

Task<void> Spawned(std::shared_ptr<Outcome> out, Task<Result<void>> t) {
  auto r = co_await std::move(t);
  // The result is stored before the notification. Otherwise a waiter could wake, find nothing and
  // go back to sleep with no further notification to come.
  out->result = r;
  out->done.Notify();
}

// Resumes after the work already posted to this loop has run up to its
// next wait (the test loop is one thread, so posted coroutines run in order).
Task<void> Drain() {
  auto ex = co_await boost::asio::this_coro::executor;
  // Posting goes through the executor's queue even though this coroutine already runs there. That
  // is what places it behind the work posted earlier.
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

TEST(Mux, SortsByTheFirstByteAndDrainsAfterTheLinkFails) {
  Await([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto link = std::make_shared<TestLink>();
    auto mux = StartMux(link, ex);
    // The opcode is the byte shifted right by three. 0x20 and 0x28 are 4 and 5, control packets.
    // 0x30 and 0x48 are 6 and 9, data. 0x00 and 0xF8 are 0 and 31, which are no control opcodes
    // and therefore end up on the data side.
    for (uint8_t first : {0x20, 0x30, 0x48, 0x28, 0x00, 0xF8}) link->Push({first, 1});
    // An empty packet has no first byte to sort by. It turns up in neither queue below, and it
    // does not stop the reader.
    link->Push({});
    link->End(errs::EOF_());
    auto ctx = Context::Background();
    // The control packets are read first although the others were pushed between them. The two
    // queues are separate and each keeps its own order of arrival.
    for (uint8_t want : {0x20, 0x28}) {
      auto p = co_await mux->ReadPacket(ctx);
      CO_ASSERT_TRUE(p);
      EXPECT_EQ((*p)[0], want);
    }
    for (uint8_t want : {0x30, 0x48, 0x00, 0xF8}) {
      auto p = co_await mux->ReadData(ctx);
      CO_ASSERT_TRUE(p);
      EXPECT_EQ((*p)[0], want);
    }
    // The queues are empty now: the reader's error, which writes report too.
    auto end = co_await mux->ReadData(ctx);
    CO_ASSERT_FALSE(end);
    EXPECT_TRUE(Is(end.error(), errs::EOF_()));
    const std::vector<uint8_t> ack{0x28};
    // The write fails although nothing is wrong with writing as such: once the reader has ended,
    // its error is the one for the whole mux.
    auto w = co_await mux->WritePacket(ctx, ack);
    CO_ASSERT_FALSE(w);
    EXPECT_TRUE(Is(w.error(), errs::EOF_()));
    EXPECT_TRUE(link->IsClosed());

    // Close drains nothing: a queued packet is not handed out.
    auto link2 = std::make_shared<TestLink>();
    auto mux2 = StartMux(link2, ex);
    link2->Push({0x48});
    co_await link2->Until([&] { return link2->ReadCalls() >= 2; });  // queued, reader back for more
    mux2->Close();
    auto after = co_await mux2->ReadData(ctx);
    CO_ASSERT_FALSE(after);
    EXPECT_TRUE(Is(after.error(), errs::Closed()));
  }());
}

TEST(Mux, ControlWritersGoFirstAndCancellationsFollowTheirPolicy) {
  Await([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ctx = Context::Background();
    auto link = std::make_shared<TestLink>();
    auto mux = StartMux(link, ex);
    // With the link held, the first write stays active and all later writers have to queue behind
    // it. That makes the order in which they are let through visible.
    link->Hold(true);
    auto first = std::make_shared<Outcome>(), data = std::make_shared<Outcome>(),
         control = std::make_shared<Outcome>(), gone = std::make_shared<Outcome>();
    // The second byte is a label: 1 is the active write, 2 the waiting data, 3 the control packet
    // and 4 the write that gives up.
    const std::vector<uint8_t> a{0x48, 1}, d{0x48, 2}, c{0x20, 3}, g{0x48, 4};
    async::Spawn(ex, Spawned(first, mux->WriteData(ctx, a)));
    co_await link->Until([&] { return link->HeldWrites() == 1; });
    auto [wctx, wcancel] = async::WithCancel(ctx);
    // Spawned in this order on one loop, they wait in this order.
    async::Spawn(ex, Spawned(data, mux->WriteData(ctx, d)));
    async::Spawn(ex, Spawned(gone, mux->WriteData(wctx, g)));
    async::Spawn(ex, Spawned(control, mux->WritePacket(ctx, c)));
    // Lets the three spawned writers run up to their wait. Without it the cancellation could
    // strike a writer that has not queued yet, and a different case would be tested.
    co_await Drain();
    // A writer that gives up while waiting costs only its own write.
    wcancel();
    auto gave_up = co_await gone->Wait();
    CO_ASSERT_FALSE(gave_up);
    EXPECT_TRUE(Is(gave_up.error(), errs::Canceled()));
    link->Hold(false);
    auto r1 = co_await first->Wait();
    auto r2 = co_await data->Wait();
    auto r3 = co_await control->Wait();
    EXPECT_TRUE(r1 && r2 && r3);
    auto written = link->Written();
    // Three and not four: the cancelled writer never reached the link, and the mux went on serving
    // the others.
    CO_ASSERT_EQ(written.size(), 3u);
    EXPECT_EQ(written[0][1], 1);
    EXPECT_EQ(written[1][1], 3);  // control before the data writer that waited first
    EXPECT_EQ(written[2][1], 2);
    EXPECT_FALSE(mux->Closed());

    // A data write ignores a cancellation once its bytes are being written.
    link->Hold(true);
    auto [dctx, dcancel] = async::WithCancel(ctx);
    auto data_kept = std::make_shared<Outcome>();
    async::Spawn(ex, Spawned(data_kept, mux->WriteData(dctx, d)));
    co_await link->Until([&] { return link->HeldWrites() == 2; });
    // By now the link counts this write as held, so its bytes are on their way. Breaking it off
    // could not take them back, and the write has to report its real outcome.
    dcancel();
    link->Hold(false);
    auto r0 = co_await data_kept->Wait();
    EXPECT_TRUE(r0);
    EXPECT_FALSE(mux->Closed());

    // Cancelled while its bytes are being written: under the retransmitter's
    // policy with its own cause the write completes and the link stays.
    link->Hold(true);
    auto [rctx, rcancel] = async::WithCancel(ctx);
    auto kept = std::make_shared<Outcome>();
    async::Spawn(ex, Spawned(kept, mux->WritePacketAllowActiveStop(rctx, c)));
    co_await link->Until([&] { return link->HeldWrites() == 3; });
    // The cause matters. WritePacketAllowActiveStop tolerates this particular one in the middle of
    // a write, so stopping the retransmitter does not bring the session down.
    rcancel(errControlRetransmitterStopped());
    link->Hold(false);
    auto r4 = co_await kept->Wait();
    EXPECT_TRUE(r4);
    EXPECT_FALSE(mux->Closed());

    // The normal control policy ends the link with the cause.
    link->Hold(true);
    const Error cause("stopped by the test");
    auto [nctx, ncancel] = async::WithCancel(ctx);
    auto ended = std::make_shared<Outcome>();
    async::Spawn(ex, Spawned(ended, mux->WritePacket(nctx, c)));
    co_await link->Until([&] { return link->HeldWrites() == 4; });
    ncancel(cause);
    auto r5 = co_await ended->Wait();
    CO_ASSERT_FALSE(r5);
    // The writer gets the cause itself and not a general cancellation. The mux keeps the same
    // error as its terminal one, so later callers learn the same reason.
    EXPECT_TRUE(r5.error().SameAs(cause));
    EXPECT_TRUE(mux->Closed());
    EXPECT_TRUE(link->IsClosed());
    EXPECT_TRUE(mux->terminalError().SameAs(cause));
  }());
}

TEST(Mux, UnreachableIsFatalOnlyBeforeTheServersFirstReset) {
  Await([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ctx = Context::Background();
    const Error unreachable = Error::FromCode(std::make_error_code(std::errc::network_unreachable), "write");
    // 0x38 is opcode 7 with key id 0, the client's first reset.
    const std::vector<uint8_t> reset{0x38};
    for (bool after_reset : {false, true}) {
      auto link = std::make_shared<TestLink>();
      auto mux = StartMux(link, ex);
      if (after_reset) mux->markInitialPacketReceived();
      // The error is wrapped as a datagram link would wrap it, so the mux receives a drop and must
      // decide what to make of it. Before the server has answered, it unwraps the drop and ends
      // with the network error. Afterwards it reports the drop and stays open.
      link->FailNext(packetDroppedError(unreachable));
      auto w = co_await mux->WritePacket(ctx, reset);
      CO_ASSERT_FALSE(w);
      EXPECT_EQ(mux->Closed(), !after_reset);
      EXPECT_EQ(Is(w.error(), errPacketDropped()), after_reset);
      EXPECT_TRUE(Is(w.error(), std::errc::network_unreachable));
      if (!after_reset) {
        EXPECT_TRUE(mux->terminalError().SameAs(unreachable));
      }
      // Any other write error ends the link.
      link->FailNext(Error("broken"));
      // In the first round the mux is already closed and this write fails for that reason. In the
      // second round it is still open, and it is the "broken" error that closes it.
      auto broken = co_await mux->WriteData(ctx, reset);
      CO_ASSERT_FALSE(broken);
      EXPECT_TRUE(mux->Closed());
      mux->Close();
    }
  }());
}

// --- control channel ----------------------------------------------------------

// The server's side of the control channel, scripted by the test.
struct Server {
  std::shared_ptr<const ControlCryptor> crypt;  // in the server's direction
  // Incremented before use, so the first packet carries id 1. The id 0 is refused by the replay
  // check and must not appear.
  uint32_t packetID = 0;
  uint32_t packetTime = 5000;
  SessionID session = kServerSession;

  std::vector<uint8_t> Make(Opcode op, uint32_t msg, std::vector<uint32_t> acks = {}, uint8_t key = 0,
                            std::vector<uint8_t> payload = {}) {
    ControlPacket p;
    p.Opcode = op;
    p.KeyID = key;
    p.LocalSession = session;
    p.AckIDs = std::move(acks);
    if (!p.AckIDs.empty()) p.AckRemoteSession = kClientSession;
    p.MessageID = msg;
    p.Payload = std::move(payload);
    return *p.Encode(crypt.get(), ++packetID, packetTime);
  }
  // strip cuts the wrapped client key off the end, as it is neither encrypted nor covered by the
  // tag. A failure is recorded and an empty packet returned, because a function with a return
  // value cannot use the fatal assertions.
  DecodedControl Decode(const std::vector<uint8_t>& wire, size_t strip = 0) const {
    auto d = DecodeControlPacket(crypt.get(), ConstBytes(wire).first(wire.size() - strip));
    EXPECT_TRUE(d) << d.error().Text();
    return d ? *d : DecodedControl{};
  }
};

// A manual wall clock.
struct ManualClock {
  // The time lives behind a shared pointer, so copies of the clock and the functions made by Fn
  // all follow one Advance.
  std::shared_ptr<std::chrono::system_clock::time_point> now =
      std::make_shared<std::chrono::system_clock::time_point>(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1});
  WallClock Fn() const {
    return [n = now] { return *n; };
  }
  void Advance(std::chrono::nanoseconds d) { *now += d; }
};

struct Rig {
  std::shared_ptr<TestLink> link = std::make_shared<TestLink>();
  std::shared_ptr<PacketMux> mux;
  std::shared_ptr<ControlChannel> ch;
  Server server;
  Server stranger;  // another server session, same keys
  ManualClock clock;

  // kind: "" plain, "tls-auth", "tls-crypt", "tls-crypt-v2".
  Rig(const net::Executor& ex, const std::string& kind) {
    mux = StartMux(link, ex);
    std::shared_ptr<const ControlCryptor> mine;
    // Both ends are built from one static key, with opposite directions: "1" and true for the
    // client, "0" and false for the server.
    const auto key = StaticKey(7);
    if (kind == "tls-auth") {
      mine = *NewTLSAuth(key, "1", "SHA1");
      server.crypt = *NewTLSAuth(key, "0", "SHA1");
    } else if (kind == "tls-crypt") {
      mine = *NewTLSCrypt(key, true);
      server.crypt = *NewTLSCrypt(key, false);
    } else if (kind == "tls-crypt-v2") {
      mine = *NewTLSCryptV2(key, std::vector<uint8_t>{0xEE, 0xEE, 0xEE});
      // The server's side of v2 is plain tls-crypt with the same key, since the two wrap alike.
      // The wrapped key at the end of a reset is removed by Decode.
      server.crypt = *NewTLSCrypt(key, false);
    }
    // Copied after the protection is chosen, so the stranger's packets pass authentication. Its
    // packet id counter is its own from here on.
    stranger = server;
    stranger.session = kStrangerSession;
    ch = std::make_shared<ControlChannel>(mux, mine, kClientSession, clock.Fn(), clock.Fn());
  }
  ~Rig() { mux->Close(); }

  // The client's reset, then the server's answer accepted.
  Task<void> Handshake() {
    auto ctx = Context::Background();
    auto sent = co_await ch->SendReset(ctx);
    EXPECT_TRUE(sent);
    // The server's reset has message id 0 and acknowledges message 0, the client's reset. The read
    // below accepts it, and that leaves one acknowledgement due. The tests that count
    // acknowledgements include this one.
    link->Push(server.Make(Opcode::P_CONTROL_HARD_RESET_SERVER_V2, 0, {0}));
    auto got = co_await ch->read(ctx, false);
    EXPECT_TRUE(got);
    EXPECT_EQ(ch->RemoteSessionID(), kServerSession);
  }
  std::vector<std::vector<uint8_t>> Written() const { return link->Written(); }
};

// Message ids in order of arrival, when 1 is the next one expected. 12 is the furthest that is
// still held, and 13 falls outside.
constexpr uint32_t kOrder[] = {2, 13, 12, 1};

TEST(Control, OrdersHoldsAndAcknowledges) {
  Await([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ctx = Context::Background();
    Rig rig(ex, "tls-crypt");
    // Ignored while the server's session is unknown: a reset with message
    // id 1, one of another key id, packets of no session or acknowledging
    // another client, garbage.
    rig.link->Push(rig.server.Make(Opcode::P_CONTROL_HARD_RESET_SERVER_V2, 1));
    rig.link->Push(rig.server.Make(Opcode::P_CONTROL_HARD_RESET_SERVER_V2, 0, {}, 1));
    rig.link->Push(rig.server.Make(Opcode::P_CONTROL_V1, 0, {}, 0, {1}));
    // The first byte makes the mux sort it as control, and 60 bytes are more than the 49 that
    // tls-crypt needs. So it gets as far as the authentication and fails there.
    rig.link->Push(std::vector<uint8_t>(60, 0x20));
    co_await rig.Handshake();
    // None of them got an answer: our reset is all that went out.
    EXPECT_EQ(rig.Written().size(), 1u);
    auto first = rig.server.Decode(rig.Written()[0]);
    EXPECT_EQ(first.Packet.Opcode, Opcode::P_CONTROL_HARD_RESET_CLIENT_V2);
    EXPECT_EQ(first.PacketID, 1u);

    // 2 held, 13 beyond the window (dropped unacknowledged), 12 held, 1
    // delivered, then 2 from the hold without the link.
    for (size_t i = 0; i < std::size(kOrder); ++i) {
      const uint32_t m = kOrder[i];
      rig.link->Push(rig.server.Make(Opcode::P_CONTROL_V1, m, {}, 0, std::vector<uint8_t>(1, uint8_t(m))));
    }
    auto one = co_await rig.ch->read(ctx, false);
    CO_ASSERT_TRUE(one);
    EXPECT_EQ(one->MessageID, 1u);
    // Taken between the two reads. If message 2 had not come out of the hold, the count would have
    // to rise.
    const size_t reads = rig.link->ReadCalls();
    auto two = co_await rig.ch->read(ctx, false);
    CO_ASSERT_TRUE(two);
    EXPECT_EQ(two->MessageID, 2u);
    EXPECT_EQ(rig.link->ReadCalls(), reads);
    CO_ASSERT_TRUE(co_await rig.ch->SendAck(ctx));
    auto ack = rig.server.Decode(rig.Written().back());
    EXPECT_EQ(ack.Packet.Opcode, Opcode::P_ACK_V1);
    // The order of arrival, not of delivery: the server's reset, then 2, 12 and 1. 13 is absent,
    // so the server will send it again.
    EXPECT_EQ(ack.Packet.AckIDs, (std::vector<uint32_t>{0, 2, 12, 1}));
    EXPECT_TRUE(ack.Packet.AckRemoteSession == kServerSession);

    // A duplicate is acknowledged again, never delivered twice; a packet of
    // another session is dropped.
    rig.link->Push(rig.stranger.Make(Opcode::P_CONTROL_V1, 3));
    // Message 1 was delivered before, and its acknowledgement may have been lost. It becomes due
    // again, and the read goes on to message 3.
    rig.link->Push(rig.server.Make(Opcode::P_CONTROL_V1, 1));
    rig.link->Push(rig.server.Make(Opcode::P_CONTROL_V1, 3));
    auto three = co_await rig.ch->read(ctx, false);
    CO_ASSERT_TRUE(three);
    EXPECT_EQ(three->MessageID, 3u);
    EXPECT_EQ(rig.ch->PendingACKs(), 2u);
    // A reliable packet repeats the newest acknowledgements, 4 at most.
    std::vector<uint8_t> nine(1, 9);
    CO_ASSERT_TRUE(co_await rig.ch->Send(ctx, Opcode::P_CONTROL_V1, nine));
    auto sent = rig.server.Decode(rig.Written().back());
    // The two that are due, 1 and 3, come first. Ids sent before fill the rest: 0 and 2 fit, 1 is
    // not repeated, and 12 no longer has room. The message id is 1 because the client's reset used
    // 0.
    EXPECT_EQ(sent.Packet.AckIDs, (std::vector<uint32_t>{1, 3, 0, 2}));
    EXPECT_EQ(sent.Packet.MessageID, 1u);
  }());
}

TEST(Control, StandaloneAcksCarryFourPlainOrEightProtected) {
  for (std::string kind : {"", "tls-auth"}) {
    const std::vector<size_t> want = kind.empty() ? std::vector<size_t>{4, 4, 2} : std::vector<size_t>{8, 2};
    Await([kind, want]() -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      auto ctx = Context::Background();
      Rig rig(ex, kind);
      co_await rig.Handshake();
      // Nine messages and the server's reset make ten acknowledgements. Split by the limit that
      // gives 4, 4 and 2 without protection, or 8 and 2 with it.
      for (uint32_t m = 1; m <= 9; ++m) rig.link->Push(rig.server.Make(Opcode::P_CONTROL_V1, m, {}, 0, {1}));
      for (uint32_t m = 1; m <= 9; ++m) CO_ASSERT_TRUE(co_await rig.ch->read(ctx, false));
      CO_ASSERT_EQ(rig.ch->PendingACKs(), 10u);
      const size_t before = rig.Written().size();
      while (rig.ch->PendingACKs() > 0) CO_ASSERT_TRUE(co_await rig.ch->SendAck(ctx));
      // Each P_ACK_V1 also repeats recent ids; count the ones it adds.
      std::vector<size_t> sizes;
      std::set<uint32_t> seen;
      auto written = rig.Written();
      for (size_t i = before; i < written.size(); ++i) {
        auto d = rig.server.Decode(written[i]);
        EXPECT_EQ(d.Packet.Opcode, Opcode::P_ACK_V1);
        EXPECT_LE(d.Packet.AckIDs.size(), kind.empty() ? 4u : 8u);
        size_t added = 0;
        // insert reports true only for an id not met before, so repeated ids are left out and
        // sizes shows the progress that each packet made.
        for (uint32_t id : d.Packet.AckIDs) added += seen.insert(id).second ? 1 : 0;
        sizes.push_back(added);
      }
      EXPECT_EQ(sizes, want) << kind;
      EXPECT_EQ(seen.size(), 10u);
    }());
  }
}

TEST(Control, PacketIDsTimeAndTheWrappedClientKey) {
  Await([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ctx = Context::Background();
    Rig rig(ex, "tls-crypt-v2");
    const size_t wkc = 3;
    CO_ASSERT_TRUE(co_await rig.ch->SendReset(ctx));
    rig.clock.Advance(std::chrono::seconds(100));
    // The reset has not been acknowledged, so it is still pending and goes out again. The copy is
    // wrapped anew with packet id 2; with the old id the server would take it for a replay.
    CO_ASSERT_TRUE(co_await rig.ch->RetransmitPending(ctx));
    auto w = rig.Written();
    CO_ASSERT_EQ(w.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      EXPECT_EQ(std::vector<uint8_t>(w[i].end() - wkc, w[i].end()), (std::vector<uint8_t>{0xEE, 0xEE, 0xEE}));
      auto d = rig.server.Decode(w[i], wkc);
      EXPECT_EQ(d.Packet.Opcode, Opcode::P_CONTROL_HARD_RESET_CLIENT_V3);
      EXPECT_EQ(d.PacketID, i + 1);
    }
    // The clock moved on by 100 seconds between the first packet and the soft reset below, and
    // still both carry this time. The channel fixes its packet time once and lets the packet id do
    // the counting.
    const uint32_t t0 = rig.server.Decode(w[0], wkc).PacketTime;
    EXPECT_EQ(t0, uint32_t(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}.time_since_epoch())
                               .count()));
    // A later key: message ids start over, the packet id and time run on,
    // and a soft reset carries no wrapped key.
    rig.link->Push(rig.server.Make(Opcode::P_CONTROL_HARD_RESET_SERVER_V2, 0, {0}));
    CO_ASSERT_TRUE(co_await rig.ch->read(ctx, false));
    // From here the channel works under key id 1. The numbering of messages belongs to the key and
    // starts at 0 again, while the packet id belongs to the protection and continues with 3.
    rig.ch->AdoptKeyID(1);
    std::vector<uint8_t> none;
    CO_ASSERT_TRUE(co_await rig.ch->Send(ctx, Opcode::P_CONTROL_SOFT_RESET_V1, none));
    auto soft = rig.server.Decode(rig.Written().back());
    EXPECT_EQ(soft.Packet.Opcode, Opcode::P_CONTROL_SOFT_RESET_V1);
    EXPECT_EQ(soft.Packet.KeyID, 1);
    EXPECT_EQ(soft.Packet.MessageID, 0u);
    EXPECT_EQ(soft.PacketID, 3u);
    EXPECT_EQ(soft.PacketTime, t0);
    // An acknowledgement has no message id, so it could never be acknowledged and would stay
    // pending for good. Send refuses it.
    auto refused = co_await rig.ch->Send(ctx, Opcode::P_ACK_V1, none);
    CO_ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().Text(), "opcode P_ACK_V1 cannot carry a reliable message");
  }());
}

TEST(Control, ReplayWindow) {
  using std::chrono::seconds;
  const auto t0 = std::chrono::system_clock::time_point(std::chrono::sys_days{std::chrono::year{2026} / 1 / 1});
  struct Step {
    uint32_t id, time;
    int at;  // seconds after t0
    std::string want;  // "" accepted
  };
  // The second run shows the limits for a highest id of 100: 37 is 63 behind and passes, 36 is 64
  // behind and is stale. A smaller packet time is refused whatever the id. A larger one starts the
  // window over, so id 1 is good again.
  const std::vector<std::vector<Step>> runs = {
      {{0, 10, 0, "openvpn control replay: packet id 0"}},
      {{100, 10, 0, ""},
       {37, 10, 1, ""},
       {36, 10, 2, "openvpn control replay: stale packet id 36"},
       {100, 10, 3, "openvpn control replay: replayed or expired packet id 100"},
       {9, 9, 4, "openvpn control replay: timestamp backtrack 9 < 10"},
       {1, 11, 5, ""}},
      // Slot 5 (id 5) is seen at t0; id 10 at 10 s; at 16 s id 5's slot and
      // every older one expire, so a late first copy of id 3 is dropped,
      // while id 8 (newer than the expired slot) still passes.
      {{5, 10, 0, ""},
       {10, 10, 10, ""},
       {3, 10, 16, "openvpn control replay: replayed or expired packet id 3"},
       {8, 10, 16, ""},
       {4, 10, 16, "openvpn control replay: replayed or expired packet id 4"}},
  };
  for (const auto& run : runs) {
    // A run starts with a fresh state and its steps build on one another, so the order of the
    // steps matters.
    replayState st;
    for (const auto& s : run) {
      auto r = st.check(s.id, s.time, t0 + seconds(s.at));
      if (s.want.empty()) {
        EXPECT_TRUE(r) << s.id << ": " << r.error().Text();
      } else {
        ASSERT_FALSE(r) << s.want;
        EXPECT_EQ(r.error().Text(), s.want);
      }
    }
  }
}

TEST(Control, ReplayedProtectedPacketsAreDropped) {
  Await([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ctx = Context::Background();
    Rig rig(ex, "tls-auth");
    co_await rig.Handshake();
    // Wrapped once and pushed twice, so the second copy is the same down to its packet id. Calling
    // Make again would give it a new id and test a duplicate message instead.
    auto m1 = rig.server.Make(Opcode::P_CONTROL_V1, 1, {}, 0, {1});
    rig.link->Push(m1);
    rig.link->Push(m1);  // the same packet id again
    // Takes the time from 5000 down to 4999 for one packet. The +2 below brings it to 5001, newer
    // than anything seen, and there the packet id may begin at 1 again.
    rig.server.packetTime -= 1;
    rig.link->Push(rig.server.Make(Opcode::P_CONTROL_V1, 2, {}, 0, {2}));  // an older time
    rig.server.packetTime += 2;
    rig.server.packetID = 0;
    rig.link->Push(rig.server.Make(Opcode::P_CONTROL_V1, 2, {}, 0, {3}));  // a newer time: id 1 again
    auto a = co_await rig.ch->read(ctx, false);
    auto b = co_await rig.ch->read(ctx, false);
    CO_ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Payload, std::vector<uint8_t>{1});
    // Two packets carried message 2. The payload 3 shows that the one with the older time was
    // discarded before the reliable layer could take it.
    EXPECT_EQ(b->Payload, std::vector<uint8_t>{3});
    // Due: the server's reset (0) and the two delivered messages; the
    // replayed copy of 1 was not even acknowledged.
    EXPECT_EQ(rig.ch->PendingACKs(), 3u);
  }());
}

TEST(Control, SoftResetsAndParkedTLS) {
  Await([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ctx = Context::Background();
    Rig rig(ex, "tls-crypt");
    co_await rig.Handshake();
    // In normal mode the server's soft reset for key 1 is parked with its
    // receive time, and the read goes on to the next message.
    rig.link->Push(rig.server.Make(Opcode::P_CONTROL_SOFT_RESET_V1, 0, {}, 1));
    rig.link->Push(rig.server.Make(Opcode::P_CONTROL_V1, 1, {}, 0, {5}));
    auto next = co_await rig.ch->read(ctx, false);
    CO_ASSERT_TRUE(next);
    EXPECT_EQ(next->MessageID, 1u);
    // The clock moves after the soft reset was received and before it is collected. The receive
    // time checked below must be the earlier moment.
    rig.clock.Advance(std::chrono::seconds(3));
    auto soft = co_await rig.ch->waitForSoftReset(ctx);
    CO_ASSERT_TRUE(soft);
    EXPECT_EQ(soft->KeyID, 1);
    EXPECT_EQ(soft->receivedAt, *rig.clock.now - std::chrono::seconds(3));

    // Waiting for the next one: TLS bytes of the current key come first and
    // are parked; ReadAll hands them back before the held messages.
    rig.link->Push(rig.server.Make(Opcode::P_CONTROL_V1, 3, {}, 0, {7}));
    // Message 3 is pushed before 2, so it goes into the hold. 2 is the next in order and is the
    // one that gets parked and ends the wait.
    rig.link->Push(rig.server.Make(Opcode::P_CONTROL_V1, 2, {}, 0, {6}));
    auto parked = co_await rig.ch->waitForSoftReset(ctx);
    CO_ASSERT_FALSE(parked);
    EXPECT_TRUE(Is(parked.error(), errParkedTLSControlPayload()));
    // Gives the parked payload first and then the held message 3, which puts the TLS bytes back in
    // their proper order. The second call finds nothing left.
    auto all = rig.ch->ReadAll();
    CO_ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].Payload, std::vector<uint8_t>{6});
    EXPECT_EQ(all[1].MessageID, 3u);
    EXPECT_TRUE(rig.ch->ReadAll().empty());
  }());
}

TEST(Control, ControlConnChunksBuffersAndRestartsOnANewDeadline) {
  Await([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto ctx = Context::Background();
    Rig rig(ex, "");
    co_await rig.Handshake();
    auto conn = std::make_shared<ControlConn>(rig.ch, ex);
    // 2500 bytes are more than two chunks of 1100, so the write is split into 1100, 1100 and 300.
    // It still reports the full length to the TLS layer.
    std::vector<uint8_t> tls(2500, 0x16);
    auto n = co_await conn->Write(tls);
    CO_ASSERT_TRUE(n);
    EXPECT_EQ(*n, 2500u);
    std::vector<size_t> sizes;
    auto w = rig.Written();
    for (size_t i = 1; i < w.size(); ++i) {
      auto d = rig.server.Decode(w[i]);
      if (d.Packet.Opcode == Opcode::P_CONTROL_V1) sizes.push_back(d.Packet.Payload.size());
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{1100, 1100, 300}));

    // A read that waits starts over when a new read deadline is set, and
    // then gets the packet instead of failing.
    struct Pending {
      // Shared between the test and the spawned read. The buffer must outlive the read, which
      // writes into it at a time the test does not control.
      std::optional<Result<size_t>> result;
      std::vector<uint8_t> buf = std::vector<uint8_t>(100);
      async::Notifier done;
    };
    auto pending = std::make_shared<Pending>();
    async::Spawn(ex, [](std::shared_ptr<ControlConn> c, std::shared_ptr<Pending> p) -> Task<void> {
      auto r = co_await c->Read(p->buf);
      p->result = r;
      p->done.Notify();
    }(conn, pending));
    // The generation is noted before the read gets a chance to run. With the test of result
    // further down this covers a read that ends early as well as one that ends late.
    const uint64_t gen = pending->done.Generation();
    // Lets the read begin to wait, so that the new deadline meets a read in progress and not one
    // that has yet to start.
    co_await Drain();
    CO_ASSERT_TRUE(conn->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::hours(1)));
    rig.link->Push(rig.server.Make(Opcode::P_CONTROL_V1, 1, {}, 0, std::vector<uint8_t>(1100, 0x17)));
    if (!pending->result) co_await pending->done.Wait(gen);
    CO_ASSERT_TRUE(pending->result.has_value());
    CO_ASSERT_TRUE(*pending->result);
    // The message has 1100 bytes and the buffer takes 100. The other 1000 stay in the connection
    // and are collected in the loop below without another packet.
    EXPECT_EQ(**pending->result, 100u);
    // The rest comes from the buffer, in reads of any size.
    size_t total = 100;
    std::vector<uint8_t> more(700);
    while (total < 1100) {
      auto r = co_await conn->Read(more);
      CO_ASSERT_TRUE(r);
      total += *r;
    }
    EXPECT_EQ(total, 1100u);
    // A deadline that has passed: the read fails with the time-out.
    CO_ASSERT_TRUE(conn->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
    auto late = co_await conn->Read(more);
    CO_ASSERT_FALSE(late);
    EXPECT_TRUE(Is(late.error(), errs::DeadlineExceeded()));
    // A write deadline that has passed fails the write at once; the
    // message stays pending and goes out with the next retransmission.
    CO_ASSERT_TRUE(co_await rig.ch->SendAck(ctx));
    // No acknowledgement is left due that might be written on its own, so the count of packets
    // taken next can change only through the write under test.
    CO_ASSERT_EQ(rig.ch->PendingACKs(), 0u);
    CO_ASSERT_TRUE(conn->SetWriteDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)));
    const size_t before = rig.Written().size();
    auto timed_out = co_await conn->Write(more);
    CO_ASSERT_FALSE(timed_out);
    EXPECT_TRUE(Is(timed_out.error(), errs::DeadlineExceeded()));
    EXPECT_EQ(rig.Written().size(), before);
    // An empty deadline removes the limit. It would otherwise still be in the past.
    CO_ASSERT_TRUE(conn->SetWriteDeadline(std::nullopt));
    CO_ASSERT_TRUE(co_await rig.ch->RetransmitPending(ctx));
    bool resent = false;
    auto all = rig.Written();
    // Looks for the payload by its size of 700. The three chunks of the first write were never
    // acknowledged and are resent too, but none of them has that size.
    for (size_t i = before; i < all.size(); ++i) resent = resent || rig.server.Decode(all[i]).Packet.Payload.size() == 700;
    EXPECT_TRUE(resent);
    // Closed, then reset for a new epoch.
    conn->Close();
    auto closed = co_await conn->Read(more);
    CO_ASSERT_FALSE(closed);
    EXPECT_TRUE(Is(closed.error(), errs::Closed()));
    conn->Reset();
    // Puts bytes straight into the read buffer. The read that follows succeeds on a connection
    // that was closed, so Reset has cleared both the closed state and the old contents.
    conn->UnsafeFeed(std::vector<uint8_t>{1, 2});
    auto fed = co_await conn->Read(more);
    CO_ASSERT_TRUE(fed);
    EXPECT_EQ(*fed, 2u);
  }());
}

// --- against openvpn 2.6 ----------------------------------------------------------

// A UDP socket that talks to one peer, as a connection (unconnected
// underneath, so that the server not being up yet loses a datagram instead
// of failing the socket).
class UdpPeer final : public net::Conn {
 public:
  UdpPeer(std::shared_ptr<net::UdpConn> sock, netip::AddrPort peer) : sock_(std::move(sock)), peer_(peer) {}
  Task<Result<size_t>> Read(net::Bytes buf) override {
    for (;;) {
      auto d = co_await sock_->ReadFrom(buf);
      if (!d) co_return Fail(d.error());
      // Datagrams from any other address are thrown away and the loop reads again into the same
      // buffer. A connected socket would filter these itself.
      if (d->from == netip::Destination(peer_)) co_return d->size;
    }
  }
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    auto n = co_await sock_->WriteTo(buf, netip::Destination(peer_));
    co_return n;
  }
  void Close() override { sock_->Close(); }
  netip::AddrPort LocalAddr() const override { return sock_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return peer_; }
  // The deadlines go to the socket, so a read that keeps discarding foreign datagrams still ends
  // on time.
  Result<void> SetReadDeadline(net::Deadline d) override { return sock_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return sock_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return sock_->GetExecutor(); }

 private:
  std::shared_ptr<net::UdpConn> sock_;
  netip::AddrPort peer_;
};

// A CA, a server certificate for server authentication and a client one,
// made by openssl; the static keys by openvpn.
struct Pki {
  testing::TempDir dir;
  // Set by the exit status of one chain of commands, in which any failing step stops the rest. The
  // tests look at it before they use a file.
  bool ok = false;
  Pki() {
    const std::string d = dir.path();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    const std::string cmd =
        "cd " + d + " && openssl req -x509" + ec + "-keyout ca.key -out ca.crt -days 2 -subj /CN=ca &&"
        " openssl req" + ec + "-keyout server.key -out server.csr -subj /CN=server &&"
        " openssl req" + ec + "-keyout client.key -out client.csr -subj /CN=client &&"
        " printf 'extendedKeyUsage=serverAuth\\n' > server.ext && printf 'extendedKeyUsage=clientAuth\\n' > client.ext &&"
        " openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2"
        " -extfile server.ext &&"
        " openssl x509 -req -in client.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out client.crt -days 2"
        " -extfile client.ext &&"
        " openvpn --genkey secret ta.key && openvpn --genkey tls-crypt-v2-server v2s.key &&"
        " openvpn --tls-crypt-v2 v2s.key --genkey tls-crypt-v2-client v2c.key";
    ok = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
  }
  std::string File(const std::string& name) const { return dir.File(name); }
};

struct InteropRow {
  std::string name;
  bool tcp;
  // These have to fit the client's edit in the same row: for tls-auth the server takes direction 0
  // and the client 1.
  std::vector<std::string> serverFlags;  // the protection on the server's side
  std::function<void(ClientConfig&, const Pki&)> client;
};

// Our side up to a finished TLS handshake: the hard resets, the reliable
// channel under the protection, TLS over ControlConn. The server then waits
// for key method 2, which is not this channel's business.
Task<void> HandshakeWithOpenVPN(InteropRow row, std::shared_ptr<const Pki> pki_ptr, uint16_t port) {
  // The row and the shared pointer are parameters by value, so the coroutine frame owns them and
  // they last until the handshake has ended.
  const Pki& pki = *pki_ptr;
  auto ex = co_await boost::asio::this_coro::executor;
  ClientConfig cfg;
  cfg.RemoteHost = "127.0.0.1";
  cfg.RemotePort = port;
  cfg.Proto = row.tcp ? "tcp" : "udp";
  cfg.CA = ReadFile(pki.File("ca.crt"));
  cfg.Cert = ReadFile(pki.File("client.crt"));
  cfg.Key = ReadFile(pki.File("client.key"));
  // Runs before Prepare, since Prepare is what turns the key text into the bytes the protection
  // needs. No user name is set: the certificate and key are the client's identity here.
  row.client(cfg, pki);
  auto prepared = Prepare(&cfg);
  CO_ASSERT_TRUE(prepared) << prepared.error().Text();
  auto crypt = NewControlCryptor(cfg);
  CO_ASSERT_TRUE(crypt);

  const auto server = netip::AddrPort(netip::Addr::V4Loopback(), port);
  PacketIOPtr link;
  if (row.tcp) {
    // The server takes one connection in this mode (a probe would use it
    // up), so the dial itself waits for the listener.
    auto c = co_await net::DialTcp(server);
    const Context background = Context::Background();
    // At most 100 further attempts, 100 ms apart, so the server has about ten seconds to start
    // listening.
    for (int i = 0; !c && i < 100; ++i) {
      (void)co_await async::Sleep(background, std::chrono::milliseconds(100));
      c = co_await net::DialTcp(server);
    }
    CO_ASSERT_TRUE(c) << c.error().Text();
    link = NewStreamPacketIO(*c);
  } else {
    auto sock = net::UdpConn::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0));
    CO_ASSERT_TRUE(sock);
    // The flag makes unreachable errors count as lost datagrams, which the retransmission makes
    // good. The stream link above has no such option.
    link = NewDatagramPacketIO(std::make_shared<UdpPeer>(*sock, server), true);
  }
  auto mux = StartMux(link, ex);
  SessionID local;
  crypto::RandomFill(local);
  auto ch = std::make_shared<ControlChannel>(mux, *crypt, local);
  // There are two contexts on purpose. life runs until stop is called and belongs to the helpers;
  // ctx is derived from it and adds the 30 seconds for the handshake. A time-out therefore fails
  // the handshake and leaves the helpers to be stopped in order.
  auto [life, stop] = async::WithCancel(Context::Background());
  auto [ctx, cancel] = async::WithTimeout(life, std::chrono::seconds(30));

  // The session's helpers: the acknowledgement flusher, and over UDP the
  // one-second retransmission.
  auto flusher = std::make_shared<Outcome>(), resender = std::make_shared<Outcome>();
  async::Spawn(ex, Spawned(flusher, [](std::shared_ptr<ControlChannel> ch, Context ctx) -> Task<Result<void>> {
    for (;;) {
      // Noted before the queue is emptied. An acknowledgement that becomes due after the inner
      // loop has ended moves the generation on, and the wait below returns at once.
      const uint64_t gen = ch->AckWake().Generation();
      while (ch->PendingACKs() > 0) {
        auto r = co_await ch->SendAck(ctx);
        if (!r) co_return r;
      }
      async::Arm arm = async::Either(ch->AckWake().After(gen), ContextEnds(ctx));
      if (!co_await async::WaitFor(std::move(arm)) || ctx.Done()) co_return Result<void>();
    }
  }(ch, life)));
  async::Spawn(ex, Spawned(resender, [](std::shared_ptr<ControlChannel> ch, Context ctx, bool tcp) -> Task<Result<void>> {
    // Over TCP the loop is not entered and the task ends straight away, since the stream already
    // delivers reliably.
    while (!tcp) {
      auto slept = co_await async::Sleep(ctx, std::chrono::seconds(1));
      // An interrupted sleep means that the session is ending. This is the normal way out and not
      // an error.
      if (!slept) co_return Result<void>();
      auto r = co_await ch->RetransmitPending(ctx);
      if (!r) co_return r;
    }
    co_return Result<void>();
  }(ch, life, row.tcp)));

  auto sent = co_await ch->SendReset(ctx);
  EXPECT_TRUE(sent) << (sent ? "" : sent.error().Text());
  auto reset = co_await ch->read(ctx, false);
  EXPECT_TRUE(reset) << row.name << ": " << (reset ? "" : reset.error().Text());
  // From where the helpers were spawned the checks do not leave the function. Returning early
  // would skip the stop, the close and the two waits at the end and leave tasks running.
  if (reset) {
    EXPECT_EQ(reset->Opcode, Opcode::P_CONTROL_HARD_RESET_SERVER_V2);
    EXPECT_FALSE(IsZero(ch->RemoteSessionID()));

    auto conn = std::make_shared<ControlConn>(ch, ex);
    auto tls_cfg = std::make_shared<ssl::Config>();
    auto pair = ssl::X509KeyPair(cfg.Cert, cfg.Key);
    EXPECT_TRUE(pair);
    if (pair) tls_cfg->Certificates.push_back(*pair);
    tls_cfg->InsecureSkipVerify = true;  // the session checks the chain itself
    auto tls = ssl::Client(conn, tls_cfg);
    EXPECT_TRUE(tls);
    if (tls) {
      auto hs = co_await (*tls)->HandshakeContext(ctx);
      EXPECT_TRUE(hs) << row.name << ": " << (hs ? "" : hs.error().Text());
    }
  }
  // First the helpers are told to end, then the mux is closed so that nothing stays blocked on the
  // link, and then both are waited for. After that no task uses the channel.
  stop();
  mux->Close();
  (void)co_await flusher->Wait();
  (void)co_await resender->Wait();
}

TEST(Interop, ControlChannelCarriesTLSToOpenVPN) {
  if (!testing::FindProgram("openvpn") || !testing::FindProgram("openssl"))
    ZARVO_SKIP_OR_FAIL_IN_CI("openvpn or openssl is not installed");
  auto pki_ptr = std::make_shared<const Pki>();
  const Pki& pki = *pki_ptr;
  ASSERT_TRUE(pki.ok);
  const std::vector<InteropRow> rows = {
      {"udp, no protection", false, {}, [](ClientConfig&, const Pki&) {}},
      {"tcp, tls-auth", true, {"--tls-auth", pki.File("ta.key"), "0", "--auth", "SHA256"},
       [](ClientConfig& c, const Pki& p) {
         c.TLSAuth = ReadFile(p.File("ta.key"));
         c.KeyDirection = "1";
       }},
      {"udp, tls-crypt", false, {"--tls-crypt", pki.File("ta.key")},
       [](ClientConfig& c, const Pki& p) { c.TLSCrypt = ReadFile(p.File("ta.key")); }},
      {"udp, tls-crypt-v2", false, {"--tls-crypt-v2", pki.File("v2s.key")},
       [](ClientConfig& c, const Pki& p) { c.TLSCryptV2 = ReadFile(p.File("v2c.key")); }},
  };
  for (const auto& row : rows) {
    // Chosen anew for each row, so a server from the row before that is still shutting down cannot
    // answer this one.
    const uint16_t port = row.tcp ? testing::FreeTcpPort() : testing::FreeUdpPort();
    ASSERT_NE(port, 0);
    std::vector<std::string> argv = {"openvpn",  "--tls-server", "--dev",      "null",
                                     "--proto",  row.tcp ? "tcp-server" : "udp", "--local", "127.0.0.1",
                                     "--lport",  std::to_string(port),           "--ca",    pki.File("ca.crt"),
                                     "--cert",   pki.File("server.crt"),         "--key",   pki.File("server.key"),
                                     "--dh",     "none",                         "--verb",  "4"};
    argv.insert(argv.end(), row.serverFlags.begin(), row.serverFlags.end());
    const std::string log = pki.File("server-" + std::to_string(port) + ".log");
    auto peer = testing::Peer::Start(argv, log);
    ASSERT_TRUE(peer);
    // Remembers earlier failures, so that the server's log is added for the row that went wrong
    // first and not for the rows after it.
    const bool failed_before = HasFailure();
    // Longer than the 30 seconds inside and the wait for the listener together. A slow handshake
    // is reported by its own time-out and not by this outer limit.
    Await(HandshakeWithOpenVPN(row, pki_ptr, port), std::chrono::seconds(60));
    if (HasFailure() && !failed_before) ADD_FAILURE() << row.name << ", the server's log:\n" << ReadFile(log);
  }
}

// --- session --------------------------------------------------------------------

// A CA, a server certificate for server authentication (named for another
// host: the session checks no name) and one that lacks the usage.
struct SessionPki {
  testing::TempDir dir;
  bool ok = false;
  std::string ca, serverCert, serverKey, badCert, badKey;
  SessionPki() {
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes ";
    // The loop makes two pairs in the same way except for the extended key usage: serverAuth for
    // "server", clientAuth for "bad". The exit in the loop is needed because a shell loop returns
    // only the status of its last round.
    const std::string cmd =
        "cd " + dir.path() + " && openssl req -x509" + ec + "-keyout ca.key -out ca.crt -days 2 -subj /CN=ca &&" +
        " for n in server bad; do openssl req" + ec + "-keyout $n.key -out $n.csr -subj /CN=elsewhere.example &&" +
        " if [ $n = server ]; then u=serverAuth; else u=clientAuth; fi && echo extendedKeyUsage=$u > $n.ext &&" +
        " openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $n.crt -days 2" +
        " -extfile $n.ext || exit 1; done";
    ok = std::system((cmd + " >/dev/null 2>&1").c_str()) == 0;
    ca = ReadFile(dir.File("ca.crt"));
    serverCert = ReadFile(dir.File("server.crt"));
    serverKey = ReadFile(dir.File("server.key"));
    badCert = ReadFile(dir.File("bad.crt"));
    badKey = ReadFile(dir.File("bad.key"));
  }
};

const SessionPki& Certs() {
  // Created on first use and kept until the program ends, so openssl runs once for all session
  // tests.
  static const SessionPki pki;
  return pki;
}

// What the scripted server does; texts are its control messages (each
// sent with its zero byte).
struct Script {
  bool v1Reset = false;
  // The resets are still counted and their sender remembered, but nothing is sent back, as if the
  // server were unreachable.
  bool silent = false;
  bool badCert = false;
  std::vector<std::string> withRecord;   // in the same TLS write as its key method 2 record
  std::vector<std::string> afterRequest;  // one write each, after the PUSH_REQUEST
  std::string cipher = "AES-256-GCM";
  uint32_t peerID = kNoPeerID;
};

// The server half of a session over the test link, without protection:
// acknowledges every client message, runs TLS over an in-memory pipe per
// key epoch, answers key method 2 and derives the data keys as the client
// does, in the other direction.
class ScriptedServer : public std::enable_shared_from_this<ScriptedServer> {
 public:
  ScriptedServer(std::shared_ptr<TestLink> link, net::Executor ex, Script script)
      : link_(std::move(link)), ex_(std::move(ex)), script_(std::move(script)) {}

  // Kept out of the constructor because shared_from_this works only once a shared pointer owns the
  // object. The tasks hold such pointers and keep the server alive while they run.
  void Start() {
    Run(Serve(shared_from_this()));
    Run(Epoch(shared_from_this(), 0));
  }
  // Ends every pipe and waits for the server's tasks to end.
  Task<void> Stop() {
    // Closing the pipes makes pending TLS reads fail, and closing the link ends Serve. The tasks
    // then run out by themselves and the last one brings running_ to 0. An epoch entry may exist
    // without pipes, hence the null checks.
    for (auto& [k, e] : epochs_) {
      if (e.near) e.near->Close();
      if (e.far) e.far->Close();
    }
    link_->Close();
    co_await Until([&] { return running_ == 0; });
  }
  // Resumes once pred holds, tested after each change of the server's state.
  Task<void> Until(std::function<bool()> pred) {
    for (;;) {
      const uint64_t gen = changed_.Generation();
      if (pred()) co_return;
      if (!co_await changed_.Wait(gen)) co_return;
    }
  }
  // The server's soft reset for the next key id; the epoch behind it runs
  // on its own.
  void SoftReset() {
    // Derived from key_, which changes only when the client's own soft reset arrives. Until then
    // Say and SendData go on using the old key.
    const uint8_t next = static_cast<uint8_t>(key_ + 1);
    Run(Epoch(shared_from_this(), next));
    Send(Opcode::P_CONTROL_SOFT_RESET_V1, next, {});
  }
  // A control message on the current epoch's TLS session.
  Task<void> Say(std::string text) {
    auto t = epochs_[key_].tls;
    // The zero byte ends a control message; the client would otherwise wait for more text.
    text.push_back('\0');
    (void)co_await t->Write(ConstBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  // A data packet under key k (the current one by default).
  void SendData(ConstBytes payload, std::optional<uint8_t> k = std::nullopt) {
    // The data channel of an epoch exists only after key method 2 has been answered on it, so a
    // test waits for the key before it sends under it.
    auto& dc = epochs_[k.value_or(key_)].data;
    link_->Push(*dc->Encrypt(payload));
  }

  size_t Resets() const { return resets_; }
  size_t PushRequests() const { return pushRequests_; }
  std::optional<Error> EpochError() const { return epochError_; }
  std::string ClientUser(uint8_t k) const { return epochs_.at(k).user; }
  std::string ClientPass(uint8_t k) const { return epochs_.at(k).pass; }
  // The key id of the client's latest data packet.
  std::optional<uint8_t> LastDataKey() const { return lastDataKey_; }
  // The payloads of the client's first 16 data packets, with their key ids.
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> Data() const { return data_; }

 private:
  struct EpochState {
    // far is the end the server's TLS works on. What the client sent is written into near, and
    // what TLS wants to send is read from near.
    std::shared_ptr<net::deadline::PipeConn> near, far;  // near carries the client's TLS bytes
    std::shared_ptr<ssl::TlsConn> tls;
    std::unique_ptr<DataChannel> data;
    // Message ids count per epoch: recvNext is the one message accepted next, sendNext the id for
    // the next one to send.
    uint32_t recvNext = 0, sendNext = 0;
    std::string user, pass;
  };

  void Run(Task<void> t) {
    // Counted before the task is spawned. If the task counted itself, Stop could see zero while
    // one was still waiting to start.
    ++running_;
    async::Spawn(ex_, [](std::shared_ptr<ScriptedServer> self, Task<void> t) -> Task<void> {
      co_await std::move(t);
      --self->running_;
      self->changed_.Notify();
    }(shared_from_this(), std::move(t)));
  }

  void Send(Opcode op, uint8_t key, std::vector<uint8_t> payload, std::vector<uint32_t> acks = {}) {
    ControlPacket p;
    p.Opcode = op;
    p.KeyID = key;
    p.LocalSession = kServerSession;
    p.AckIDs = std::move(acks);
    if (!p.AckIDs.empty()) p.AckRemoteSession = client_;
    // An acknowledgement takes no message id. Using one up would leave a gap that the client waits
    // for forever.
    if (op != Opcode::P_ACK_V1) p.MessageID = epochs_[key].sendNext++;
    p.Payload = std::move(payload);
    link_->Push(*p.Encode(nullptr, 0, 0));
  }

  static Task<void> Serve(std::shared_ptr<ScriptedServer> self) {
    for (size_t seen = 0;;) {
      // seen counts the packets already handled. The list of written packets only grows, so none
      // is lost if several arrive before this task runs again.
      co_await self->link_->Until([&] { return self->link_->IsClosed() || self->link_->WrittenCount() > seen; });
      if (self->link_->IsClosed()) co_return;
      const auto wire = self->link_->WrittenAt(seen++);
      const auto op = static_cast<Opcode>(wire[0] >> 3);
      if (op == Opcode::P_DATA_V1 || op == Opcode::P_DATA_V2) {
        auto& e = self->epochs_[wire[0] & 7];
        // A packet for a key that has not been derived, or one that does not decrypt, is ignored
        // without a trace.
        if (e.data)
          if (auto plain = e.data->Decrypt(wire)) {
            self->lastDataKey_ = wire[0] & 7;
            // The list is capped because one test sends thousands of packets. The latest key id
            // above is still kept up to date past the cap.
            if (self->data_.size() < 16) self->data_.emplace_back(wire[0] & 7, std::move(*plain));
          }
        self->changed_.Notify();
        continue;
      }
      auto d = DecodeControlPacket(nullptr, wire);
      if (!d) continue;
      const ControlPacket& p = d->Packet;
      if (p.Opcode == Opcode::P_CONTROL_HARD_RESET_CLIENT_V2) {
        ++self->resets_;
        // The client's session is learned here. It goes into the acknowledgements and later into
        // the derivation of the data keys.
        self->client_ = p.LocalSession;
        // The reset itself was message 0, so the first message with TLS bytes must be number 1.
        self->epochs_[0].recvNext = 1;
        if (self->script_.silent) continue;
        // Only the first reset is answered with a reset. A repeated one gets a bare
        // acknowledgement, since a second server reset would use up another message id.
        if (self->resets_ == 1)
          self->Send(self->script_.v1Reset ? Opcode::P_CONTROL_HARD_RESET_SERVER_V1
                                           : Opcode::P_CONTROL_HARD_RESET_SERVER_V2,
                     0, {}, {p.MessageID});
        else
          self->Send(Opcode::P_ACK_V1, 0, {}, {p.MessageID});
        continue;
      }
      if (p.Opcode == Opcode::P_ACK_V1) continue;
      // Acknowledged before it is examined, so a repeated message is acknowledged again and the
      // client stops resending it.
      self->Send(Opcode::P_ACK_V1, p.KeyID, {}, {p.MessageID});
      auto& e = self->epochs_[p.KeyID];
      if (p.Opcode == Opcode::P_CONTROL_SOFT_RESET_V1) {
        // The client's answer to a soft reset makes the new key the current one. Its message is
        // the first of the epoch, so the TLS bytes start with the number after it.
        self->key_ = p.KeyID;
        e.recvNext = p.MessageID + 1;
        self->changed_.Notify();
        continue;
      }
      // Passes on only the message that is next in line, so a repeated one cannot put the same
      // bytes into the TLS stream twice.
      if (p.MessageID != e.recvNext || p.Payload.empty()) continue;
      ++e.recvNext;
      while (!e.near) co_await Drain();
      (void)co_await e.near->Write(p.Payload);
    }
  }

  // The server's TLS output of one epoch, cut into control messages.
  static Task<void> Pump(std::shared_ptr<ScriptedServer> self, uint8_t k) {
    auto near = self->epochs_[k].near;
    std::vector<uint8_t> buf(kControlChunk);
    for (;;) {
      auto n = co_await near->Read(buf);
      // The pipe was closed, which is how Stop ends this task.
      if (!n) co_return;
      self->Send(Opcode::P_CONTROL_V1, k, std::vector<uint8_t>(buf.begin(), buf.begin() + *n));
    }
  }

  using Whole = std::function<std::optional<size_t>(std::string_view)>;
  static Task<Result<std::string>> ReadUntil(ssl::TlsConn* t, Whole whole) {
    std::string buf;
    std::vector<uint8_t> tmp(4096);
    // whole is asked about everything collected so far, since a TLS read may end anywhere in a
    // message. All bytes read are returned, including any beyond the end that whole found.
    while (!whole(buf)) {
      auto n = co_await t->Read(tmp);
      if (!n) co_return Fail(n.error());
      buf.append(reinterpret_cast<const char*>(tmp.data()), *n);
    }
    co_return buf;
  }

  static Task<void> Epoch(std::shared_ptr<ScriptedServer> self, uint8_t k) {
    auto fail = [&](const Error& e) { self->epochError_ = e; };
    auto pipe = net::deadline::Pipe(self->ex_);
    // The reference stays good across the suspensions below, because a std::map does not move its
    // elements when other epochs are added.
    auto& e = self->epochs_[k];
    e.near = pipe.a;
    e.far = pipe.b;
    // Started after near is set, as Pump fetches it once at its beginning. It has to run before
    // the handshake, which cannot proceed while nobody forwards the server's output.
    self->Run(Pump(self, k));
    const auto& pki = Certs();
    auto cfg = std::make_shared<ssl::Config>();
    cfg->Certificates.push_back(*ssl::X509KeyPair(self->script_.badCert ? pki.badCert : pki.serverCert,
                                                 self->script_.badCert ? pki.badKey : pki.serverKey));
    auto tls = ssl::Server(e.far, cfg);
    if (!tls) co_return fail(tls.error());
    e.tls = *tls;
    auto t = *tls;
    if (auto hs = co_await t->Handshake(); !hs) co_return fail(hs.error());

    // The client's record: fixed part, then four strings.
    const Whole recordEnd = [](std::string_view b) -> std::optional<size_t> {
      // The fixed part is four zero bytes and the method byte, 48 bytes of pre-master secret and
      // two randoms of 32: 5 + 48 + 64 = 117. Each of the four strings has a two-byte length in
      // front. If a length is not there yet, or the end lies beyond the data, the answer is to
      // read more.
      size_t off = 5 + 48 + 64;
      for (int i = 0; i < 4; ++i) {
        if (b.size() < off + 2) return std::nullopt;
        off += 2 + (size_t(uint8_t(b[off])) << 8 | uint8_t(b[off + 1]));
      }
      return b.size() >= off ? std::optional<size_t>(off) : std::nullopt;
    };
    auto record = co_await ReadUntil(t.get(), recordEnd);
    if (!record) co_return fail(record.error());
    KeySource2 src;
    // The three secrets follow one another: the pre-master at 5, the first random at 5 + 48 = 53,
    // the second at 53 + 32 = 85, and the strings begin at 117.
    std::memcpy(src.Client.PreMaster.data(), record->data() + 5, 48);
    std::memcpy(src.Client.Random1.data(), record->data() + 53, 32);
    std::memcpy(src.Client.Random2.data(), record->data() + 85, 32);
    // Fixed values make the runs repeatable. The key id goes into the first random, so the
    // server's part differs from one epoch to the next.
    for (size_t i = 0; i < 32; ++i) src.Server.Random1[i] = uint8_t(i + k), src.Server.Random2[i] = uint8_t(0x80 + i);
    std::vector<std::string> strings;
    for (size_t off = 117, i = 0; i < 4; ++i) {
      const size_t len = size_t(uint8_t((*record)[off])) << 8 | uint8_t((*record)[off + 1]);
      // The length includes the closing zero byte, which is left out here: a length of 5 gives
      // four characters. A length of 0 stands for no string at all, and len - 1 must not be
      // computed for it.
      strings.push_back(len ? record->substr(off + 2, len - 1) : "");
      off += 2 + len;
    }
    // The strings come in a fixed order, the options first, then the user name and the password.
    e.user = strings[1];
    e.pass = strings[2];

    // The length is given because the text starts with zero bytes. Without it the string would end
    // before its first character. The server's record has no pre-master secret, so its two randoms
    // follow directly.
    std::string out("\0\0\0\0\x02", 5);
    out.append(reinterpret_cast<const char*>(src.Server.Random1.data()), 32);
    out.append(reinterpret_cast<const char*>(src.Server.Random2.data()), 32);
    for (const std::string& str : {std::string("V4,dev-type tun"), std::string(), std::string(), std::string()}) {
      // An empty string is sent as length 1 and a zero byte, not as length 0.
      const size_t len = str.size() + 1;
      out.push_back(char(len >> 8));
      out.push_back(char(len & 0xFF));
      out += str;
      out.push_back('\0');
    }
    // These messages go behind the record in the same write. The client may then receive both in
    // one read and must not lose what follows the record.
    if (k == 0)
      for (const auto& m : self->script_.withRecord) out += m + std::string(1, '\0');
    if (auto w = co_await t->Write(ConstBytes(reinterpret_cast<const uint8_t*>(out.data()), out.size())); !w)
      co_return fail(w.error());

    auto km = DeriveClientKeyMaterial(src, self->client_, kServerSession, 32);
    shortenCipherKeys(*km, self->script_.cipher);
    KeyMaterial theirs;
    // The derivation gives the client's view. What the client receives with is what the server
    // sends with, so the two directions are exchanged.
    theirs.SendCipherKey = km->RecvCipherKey;
    theirs.SendHMACKey = km->RecvHMACKey;
    theirs.RecvCipherKey = km->SendCipherKey;
    theirs.RecvHMACKey = km->SendHMACKey;
    auto dc = NewDataChannel(&theirs, self->script_.cipher, "", self->script_.peerID, k);
    if (!dc) co_return fail(dc.error());
    e.data = std::move(*dc);
    self->changed_.Notify();
    // The exchange of the push request belongs to the first key. Later epochs end here and leave
    // only their data channel and TLS session behind.
    if (k != 0) co_return;

    // The search includes the zero byte, 12 letters and the terminator making 13, so a request
    // that is only partly there does not count.
    const Whole request = [](std::string_view b) -> std::optional<size_t> {
      return b.find(std::string_view("PUSH_REQUEST\0", 13)) != std::string_view::npos ? std::optional<size_t>(0)
                                                                                       : std::nullopt;
    };
    auto req = co_await ReadUntil(t.get(), request);
    if (!req) co_return fail(req.error());
    ++self->pushRequests_;
    self->changed_.Notify();
    for (const auto& m : self->script_.afterRequest) co_await self->Say(m);
    // A second request would be counted here.
    auto more = co_await ReadUntil(t.get(), request);
    // Normally this read ends with an error when Stop closes the pipe, and the count stays at one.
    // That is why the count is checked only after Finish.
    if (more) ++self->pushRequests_;
    self->changed_.Notify();
  }

  std::shared_ptr<TestLink> link_;
  net::Executor ex_;
  Script script_;
  SessionID client_{};
  uint8_t key_ = 0;
  size_t resets_ = 0, pushRequests_ = 0;
  std::map<uint8_t, EpochState> epochs_;
  std::optional<Error> epochError_;
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> data_;
  size_t running_ = 0;
  std::optional<uint8_t> lastDataKey_;
  async::Notifier changed_;
};

struct SessionRig {
  std::shared_ptr<TestLink> link = std::make_shared<TestLink>();
  std::shared_ptr<ScriptedServer> server;
  std::shared_ptr<Client> client;
  // The time the client sees moves only when a test changes it, so expiry and idle times can be
  // checked exactly and without waiting.
  std::shared_ptr<SteadyClock::time_point> now = std::make_shared<SteadyClock::time_point>(SteadyClock::now());

  // proto "tcp" keeps the session's timers out of the way.
  SessionRig(const net::Executor& ex, Script script, std::string proto = "tcp",
          std::function<void(ClientConfig&)> edit = {}) {
    server = std::make_shared<ScriptedServer>(link, ex, std::move(script));
    server->Start();
    auto cfg = std::make_shared<ClientConfig>();
    cfg->RemoteHost = "127.0.0.1";
    cfg->RemotePort = 1194;
    cfg->Proto = proto;
    cfg->CA = Certs().ca;
    cfg->Username = " user ";
    cfg->Password = "secret";
    // The test's change is applied before Prepare, so it is checked and normalised like any other
    // setting. The user name above has spaces around it for the same reason: the server must see
    // it trimmed.
    if (edit) edit(*cfg);
    EXPECT_TRUE(Prepare(cfg.get()));
    ClientOptions opts;
    opts.Executor = ex;
    opts.Now = [n = now] { return *n; };
    opts.Rand = [](Bytes b) -> Result<void> {
      // The local session id first, then key sources: fixed, so runs repeat.
      static_assert(sizeof(kClientSession) == 8);
      for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7 + 1);
      // A request for eight bytes is taken as the one for the session id and gets the fixed client
      // session. The scripted packets and the key derivation then match on both sides.
      if (b.size() == 8) std::copy(kClientSession.begin(), kClientSession.end(), b.begin());
      return {};
    };
    auto c = NewClient(cfg, link, opts);
    EXPECT_TRUE(c);
    client = *c;
  }
  // Ends both halves and waits until no task of either is left.
  Task<void> Finish() {
    // The client is closed first, then the server is stopped. Background tasks hold their own
    // pointers to the client, so the loop below runs until the rig's pointer is the only one left.
    client->Close();
    co_await server->Stop();
    while (client.use_count() > 1) co_await Drain();
  }
};

// The session tests need the certificates openssl makes.
class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::FindProgram("openssl")) ZARVO_SKIP_OR_FAIL_IN_CI("openssl is not installed");
    ASSERT_TRUE(Certs().ok);
  }
};

constexpr std::string_view kReply = "PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,peer-id 3,cipher AES-256-GCM";

TEST_F(SessionTest, HandshakeOutcomes) {
  struct Row {
    std::string name;
    Script script;
    std::string want;  // empty: the handshake succeeds
    std::vector<std::string> prefixes, routes;
  };
  const std::string reply(kReply);
  const std::vector<Row> rows = {
      {"reply after the request", {.afterRequest = {reply}}, "", {"10.8.0.2/24"}, {}},
      {"reply in the records of key method 2", {.withRecord = {reply}}, "", {"10.8.0.2/24"}, {}},
      {"continued reply",
       {.afterRequest = {"PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0,push-continuation 2",
                         "PUSH_REPLY,route 10.9.0.0 255.255.0.0,push-continuation 1"}},
       "",
       {"10.8.0.2/24"},
       {"10.9.0.0/16"}},
      {"authentication pending, then the reply", {.afterRequest = {"AUTH_PENDING,timeout 20", reply}}, "",
       {"10.8.0.2/24"}, {}},
      {"ipv6 only", {.afterRequest = {"PUSH_REPLY,ifconfig-ipv6 fd00::2/64 fd00::1"}}, "", {"fd00::2/64"}, {}},
      {"authentication pending runs out", {.afterRequest = {"AUTH_PENDING,timeout 1"}}, "read push reply: i/o timeout"},
      {"authentication failed", {.afterRequest = {"AUTH_FAILED,bad password", reply}},
       "openvpn authentication failed: AUTH_FAILED,bad password"},
      {"no address", {.afterRequest = {"PUSH_REPLY,route 10.9.0.0 255.255.0.0"}},
       "openvpn push reply missing ifconfig address"},
      {"key method 1", {.v1Reset = true}, "openvpn server replied with unsupported key method 1 reset"},
      {"certificate without server authentication", {.badCert = true, .afterRequest = {reply}},
       "openvpn tls handshake: x509: unsuitable certificate purpose"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Await([](Row r) -> Task<void> {
      auto ex = co_await boost::asio::this_coro::executor;
      SessionRig s(ex, r.script);
      // An outer limit for rows that hang. The row whose pending time runs out ends long before
      // it, by the one second the server named.
      auto [ctx, cancel] = async::WithTimeout(Context::Background(), std::chrono::seconds(20));
      auto got = co_await s.client->Handshake(ctx);
      if (!r.want.empty()) {
        EXPECT_FALSE(got);
        if (!got) {
          // Only the beginning is compared, as the end of some texts, such as the TLS failure,
          // comes from lower layers.
          EXPECT_TRUE(got.error().Text().starts_with(r.want)) << got.error().Text();
        }
        co_await s.Finish();
        co_return;
      }
      EXPECT_TRUE(got) << got.error().Text();
      if (!got) co_return co_await s.Finish();
      std::vector<std::string> prefixes, routes;
      for (const auto& p : got->Prefixes) prefixes.push_back(p.ToString());
      for (const auto& p : got->Routes) routes.push_back(p.ToString());
      EXPECT_EQ(prefixes, r.prefixes);
      EXPECT_EQ(routes, r.routes);
      // Needed for the reply that comes with the key record: the handshake can then finish before
      // the server has read the request, and the checks below would be too early.
      co_await s.server->Until([&] { return s.server->PushRequests() > 0; });
      EXPECT_EQ(s.server->ClientUser(0), "user");
      EXPECT_EQ(s.server->ClientPass(0), "secret");
      EXPECT_FALSE(s.server->EpochError());
      co_await s.Finish();
      // Checked after Finish, when the server's tasks have ended and no late second request can
      // change the number.
      EXPECT_EQ(s.server->PushRequests(), 1u);  // the request went out once
    }(r));
  }
}

// Over UDP a silent server gets the hard reset again every second until
// the caller gives up; over TCP it is sent once.
TEST_F(SessionTest, HardResetResentOverUDPUntilTheContextEnds) {
  Await([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    SessionRig s(ex, {.silent = true}, "udp");
    auto [ctx, cancel] = async::WithCancel(Context::Background());
    auto out = std::make_shared<std::optional<Result<PushReply>>>();
    auto done = std::make_shared<async::Notifier>();
    async::Spawn(ex, [](std::shared_ptr<Client> c, Context ctx, decltype(out) out, decltype(done) done) -> Task<void> {
      *out = co_await c->Handshake(ctx);
      done->Notify();
    }(s.client, ctx, out, done));
    // Two packets are the first reset and one repetition, which is the "1 retransmits" in the
    // error below. Cancelling after the second one makes the number certain.
    co_await s.link->Until([&] { return s.link->Written().size() >= 2; });
    cancel();
    while (!*out) co_await done->Wait(done->Generation());
    CO_ASSERT_FALSE(**out);
    EXPECT_EQ((*out)->error().Text(), "read hard reset response after 1 retransmits: context canceled");
    co_await s.Finish();
  }());
}

// The first byte says IPv4 with a header of five words. The tag tells the packets of a test apart,
// so a comparison shows which one arrived.
std::vector<uint8_t> IPPacket(uint8_t tag) { return {0x45, 0, 0, 20, tag, 1, 2, 3}; }

// Data both ways, the ping dropped and counted as traffic, the send key
// kept until the server shows it has the new one, the old key's window.
TEST_F(SessionTest, DataKeysAcrossARenegotiation) {
  Await([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    // The peer id of 3 equals the one in kReply. The client adopts it from the reply, and the
    // server's data channel has to be made with the same value.
    SessionRig s(ex, {.afterRequest = {std::string(kReply)}, .peerID = 3}, "tcp",
              [](ClientConfig& c) { c.TransitionWindow = std::chrono::seconds(100), c.TransitionWindowSet = true; });
    auto bg = Context::Background();
    const std::vector<uint8_t> p0 = IPPacket(0), p1 = IPPacket(1), p3 = IPPacket(3), p5 = IPPacket(5);
    // Before the handshake there is no key. The packet is refused and not queued, and so p0 is
    // missing from the list at the end.
    auto before = co_await s.client->writeDataPacket(bg, p0, true);
    EXPECT_EQ(before.error().Text(), "openvpn data channel is not ready");
    CO_ASSERT_OK(co_await s.client->Handshake(bg));
    EXPECT_EQ(s.client->NegotiatedCipher(), "AES-256-GCM");

    CO_ASSERT_OK(co_await s.client->writeDataPacket(bg, p1, true));
    const int64_t idle = s.client->LastReceiveNano();
    EXPECT_GE(idle, int64_t{3600} * 1000000000);
    *s.now += std::chrono::seconds(1);
    s.server->SendData(kPingPayload);
    s.server->SendData(IPPacket(2));
    auto got = co_await s.client->ReadIPPacket(bg);
    CO_ASSERT_OK(got);
    EXPECT_EQ(*got, IPPacket(2));
    // Exactly one second later, since the clock was moved by hand. The read gave the packet behind
    // the ping, so the ping itself never reaches the reader.
    EXPECT_EQ(s.client->LastReceiveNano(), idle + 1000000000);

    // A pushed auth-token is the password of the next key method 2 record.
    const std::string token = "PUSH_REPLY,auth-token tok123,peer-id 3";
    co_await s.server->Say(token);
    // The server renegotiates; the client keeps sending under key 0 until
    // a packet under key 1 arrives.
    s.server->SoftReset();
    // Waits until the client has the keys of the new epoch. That alone does not change the key it
    // sends with, as the next write shows.
    co_await s.client->WaitForKey(1);
    CO_ASSERT_OK(co_await s.client->writeDataPacket(bg, p3, true));
    // The first packet under key 1 proves that the server has the key too. From then on the client
    // may send with it, and p5 below goes out under key 1.
    s.server->SendData(IPPacket(4), 1);
    got = co_await s.client->ReadIPPacket(bg);
    CO_ASSERT_OK(got);
    EXPECT_EQ(*got, IPPacket(4));
    CO_ASSERT_OK(co_await s.client->writeDataPacket(bg, p5, true));
    // Key 0 still opens inside its window, not after it.
    s.server->SendData(IPPacket(6), 0);
    got = co_await s.client->ReadIPPacket(bg);
    CO_ASSERT_OK(got);
    EXPECT_EQ(*got, IPPacket(6));
    *s.now += std::chrono::seconds(101);
    s.server->SendData(IPPacket(7), 0);
    // 101 seconds are past the window of 100, so packet 7 under key 0 is dropped in silence.
    // Packet 8 is pushed behind it so that the read has something to return, and getting 8 shows
    // that 7 was skipped.
    s.server->SendData(IPPacket(8), 1);
    got = co_await s.client->ReadIPPacket(bg);
    CO_ASSERT_OK(got);
    EXPECT_EQ(*got, IPPacket(8));

    EXPECT_EQ(s.server->ClientUser(1), "user");
    EXPECT_EQ(s.server->ClientPass(1), "tok123");

    // Without evidence from the server the send key moves 60 s after the
    // soft reset arrived.
    s.server->SoftReset();
    co_await s.client->WaitForKey(2);
    const std::vector<uint8_t> p10 = IPPacket(10), p11 = IPPacket(11);
    // This time the server sends nothing under the new key. The packet still goes out under key 1,
    // and only the one after the 61 seconds uses key 2.
    CO_ASSERT_OK(co_await s.client->writeDataPacket(bg, p10, true));
    *s.now += std::chrono::seconds(61);
    CO_ASSERT_OK(co_await s.client->writeDataPacket(bg, p11, true));

    // Five packets were accepted for sending: 1, 3, 5, 10 and 11. The link is read by another
    // task, so the test waits for the last one before it compares keys and order.
    co_await s.server->Until([&] { return s.server->Data().size() >= 5; });
    const auto data = s.server->Data();
    const std::vector<std::pair<uint8_t, std::vector<uint8_t>>> want = {
        {0, IPPacket(1)}, {0, IPPacket(3)}, {1, IPPacket(5)}, {1, IPPacket(10)}, {2, IPPacket(11)}};
    EXPECT_EQ(data, want);
    EXPECT_FALSE(s.client->LastRekeyErr());
    co_await s.Finish();
  }());
}

// A server message after the handshake ends the session; the reader
// learns why.
TEST_F(SessionTest, ServerRestartEndsTheSession) {
  Await([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    SessionRig s(ex, {.afterRequest = {std::string(kReply)}});
    auto bg = Context::Background();
    CO_ASSERT_OK(co_await s.client->Handshake(bg));
    const std::string restart = "RESTART";
    co_await s.server->Say(restart);
    // The read is started after the message was sent and has no data to return. It ends with the
    // reason why the session was closed.
    auto got = co_await s.client->ReadIPPacket(bg);
    CO_ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(),
              "use of closed network connection: consume parked rekey push: "
              "openvpn server terminated the control session: RESTART");
    // The outermost error is still the closed connection, so callers that test only for that keep
    // working, while the text carries the server's message.
    EXPECT_TRUE(Is(got.error(), errs::Closed()));
    co_await s.Finish();
  }());
}

// Writers on the runtime's other loop keep sending while the watcher on
// this one renegotiates and the flusher acknowledges: every write succeeds
// and the send key moves to the new key once the server used it.
TEST_F(SessionTest, WritersOnAnotherLoopDuringARenegotiation) {
  Await([]() -> Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    SessionRig s(ex, {.afterRequest = {std::string(kReply)}, .peerID = 3});
    auto bg = Context::Background();
    CO_ASSERT_OK(co_await s.client->Handshake(bg));
    // Atomic because it is set on this loop and read on the other one.
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::shared_ptr<Outcome>> writers;
    for (uint8_t w = 0; w < 2; ++w) {
      writers.push_back(std::make_shared<Outcome>());
      auto loop = [](std::shared_ptr<Client> c, std::shared_ptr<std::atomic<bool>> stop, uint8_t w) -> Task<Result<void>> {
        // The limit ends the writers even if a failed check makes the test return without setting
        // stop.
        for (int i = 0; i < 20000 && !stop->load(); ++i) {
          const auto ctx = Context::Background();
          const auto packet = IPPacket(w);
          auto r = co_await c->writeDataPacket(ctx, packet, true);
          if (!r) co_return r;
        }
        co_return Result<void>();
      };
      // The second loop of the test runtime is used, so these writes really run beside the key
      // change instead of taking turns with it on one loop.
      async::Spawn(testing::TestRuntime().ExecutorAt(1), Spawned(writers.back(), loop(s.client, stop, w)));
    }
    s.server->SoftReset();
    co_await s.client->WaitForKey(1);
    // The client needs to see a packet under key 1 before it changes its send key. The read that
    // follows makes sure the packet has been processed.
    s.server->SendData(IPPacket(9), 1);
    auto got = co_await s.client->ReadIPPacket(bg);
    CO_ASSERT_OK(got);
    // The writers must still be running here, as it is their next packet under key 1 that lets
    // this wait end. Only then are they told to stop.
    co_await s.server->Until([&] { return s.server->LastDataKey() == 1; });
    stop->store(true);
    for (auto& w : writers) {
      auto r = co_await w->Wait();
      EXPECT_TRUE(r) << r.error().Text();
    }
    EXPECT_FALSE(s.client->LastRekeyErr());
    co_await s.Finish();
  }());
}

}  // namespace
}  // namespace zarvo::openvpn
