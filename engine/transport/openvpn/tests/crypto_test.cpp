// Key method 2 records and the key derivation (checked against OpenSSL's
// own TLS 1.0 PRF), the data channel (packets taken apart with plain
// OpenSSL calls, round trips over every cipher and digest, the replay
// window touched only after authentication), the LZO framing against real
// LZO1X output, and the server's control messages and PUSH_REPLY.
#include <gtest/gtest.h>
#include <lzo/lzo1x.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "engine/transport/openvpn/data.h"
#include "engine/transport/openvpn/keys.h"
#include "engine/transport/openvpn/lzo.h"
#include "tests/support/mem_conn.h"
#include "engine/transport/openvpn/push.h"
#include "lib/crypto/kdf.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::openvpn {

// Reaches the sending counter, so that packets with chosen ids can be made.
struct DataChannelAccess {
  // The counter holds the id sent last, so the next Encrypt uses id + 1: a fresh channel numbers
  // its first packet 1, and setting 99 here makes the next packet carry 100.
  static void SetLastSent(DataChannel& dc, uint32_t id) { dc.sendPacketID_ = id; }
};

namespace {

using Vec = std::vector<uint8_t>;
using namespace std::chrono_literals;

// Tests call this a second time with the same arguments to rebuild the bytes they expect, so the
// result has to depend on n and seed alone.
Vec Seeded(size_t n, uint32_t seed) { return zarvo::testing::FillBytes(n, seed); }

// The parts are views, so temporaries written inside the braces stay valid only until the full
// expression ends. The result is a copy of its own, and an empty part adds nothing.
Vec Cat(std::initializer_list<ConstBytes> parts) {
  Vec out;
  for (ConstBytes p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The copy follows the length of the view. Text with a zero byte inside needs a view built with an
// explicit length, since one made from a plain literal stops at the first zero.
Vec Str(std::string_view s) { return Vec(s.begin(), s.end()); }

// A string in the record's form: length, text, the zero byte.
Vec KStr(std::string_view s) {
  // The big-endian length counts the closing zero: "o" becomes 0, 2, 'o', 0 (4 bytes) and ""
  // becomes 0, 1, 0 (3 bytes). The consumed counts below are built from these sizes.
  Vec v{static_cast<uint8_t>((s.size() + 1) >> 8), static_cast<uint8_t>(s.size() + 1)};
  v.insert(v.end(), s.begin(), s.end());
  v.push_back(0);
  return v;
}

// The fixed part of a server record: four zero bytes, the method byte and two 32-byte randoms, 69
// bytes in total. The first string therefore starts at offset 69. A client record also has the
// 48-byte pre-master, which moves its strings to offset 117.
Vec ServerHead(uint8_t method = 2) {
  Vec v{0, 0, 0, 0, method};
  Vec r = Seeded(64, 7);
  v.insert(v.end(), r.begin(), r.end());
  return v;
}

// An independent reference for the PRF. OpenSSL's TLS1-PRF has no label parameter, so the label is
// put in front of the seed; the digest name MD5-SHA1 selects the TLS 1.0 construction, which
// combines the two hashes.
Vec OraclePRF(ConstBytes secret, std::string_view label, ConstBytes seed, size_t n) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  // The context takes its own reference to the KDF, so the fetched handle can be released at once.
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  EVP_KDF_free(kdf);
  Vec s = Cat({Str(label), seed}), out(n);
  char md[] = "MD5-SHA1";
  // The parameters hold pointers and no copies: md, s and the secret must outlive the derive call.
  // A length of 0 for the digest name lets OpenSSL measure the string itself.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, md, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, s.data(), s.size()), OSSL_PARAM_construct_end()};
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), n, params), 1);
  EVP_KDF_CTX_free(ctx);
  return out;
}

// Success becomes "<ok>", so a test that expects an error text fails with a readable difference
// and never asks a successful result for its error.
std::string ErrText(const auto& r) { return r ? std::string("<ok>") : r.error().Text(); }

// ---- key method 2 ----

TEST(KeyMethod2, ClientRecordLayout) {
  Vec calls;
  // The source fills each request with the number of the call, counted from 0, and notes the size
  // asked for. The bytes in the finished record then tell which call produced which field.
  RandomSource rnd = [&, n = 0](Bytes out) mutable {
    for (auto& b : out) b = static_cast<uint8_t>(n);
    calls.push_back(static_cast<uint8_t>(out.size()));
    ++n;
    return Result<void>{};
  };
  auto rec = NewClientKeyMethod2Record("A", "", "", "", rnd);
  ASSERT_TRUE(rec);
  EXPECT_EQ(calls, (Vec{48, 32, 32}));
  auto b = MarshalClient(&*rec);
  ASSERT_TRUE(b);
  // 117 is 4 prefix bytes, the method byte, the 48-byte pre-master and two 32-byte randoms. "A"
  // then takes 4 bytes, and the three empty strings take 2 each, because the client writes an
  // empty string as length 0 with no closing zero.
  ASSERT_EQ(b->size(), 117u + 4 + 6);
  EXPECT_EQ(Vec(b->begin(), b->begin() + 5), (Vec{0, 0, 0, 0, 2}));
  // Offsets 5, 53 (5 + 48) and 85 (53 + 32) are the first bytes of the three random fields, and
  // the values 0, 1 and 2 prove that they were drawn in that order.
  EXPECT_EQ((*b)[5], 0);
  EXPECT_EQ((*b)[53], 1);
  EXPECT_EQ((*b)[85], 2);
  EXPECT_EQ(Vec(b->begin() + 117, b->end()), (Vec{0, 2, 'A', 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(ErrText(MarshalClient(nullptr)), "nil key method 2 record");

  // A text past 65,534 bytes is cut so that its length field still fits.
  auto big = NewClientKeyMethod2Record(std::string(70000, 'x'), "", "u", "p");
  ASSERT_TRUE(big);
  auto bb = MarshalClient(&*big);
  // The 70000 characters are cut to 65534; with the closing zero that is 65535, the largest value
  // two length bytes can hold. The strings after it must stay intact, which the total size below
  // confirms: 4 bytes each for "u" and "p", and 2 for the empty one.
  EXPECT_EQ((*bb)[117], 0xFF);
  EXPECT_EQ((*bb)[118], 0xFF);
  EXPECT_EQ(bb->size(), 117u + 2 + 65535 + 4 + 4 + 2);

  const Error boom("rand broke");
  auto bad = NewClientKeyMethod2Record("A", "", "", "", [&](Bytes) -> Result<void> { return Fail(boom); });
  ASSERT_FALSE(bad);
  // The error of the random source has to come back as the same object and not wrapped, and no
  // record may be made from partly filled randoms.
  EXPECT_TRUE(bad.error().SameAs(boom));
}

TEST(KeyMethod2, ServerRecordParse) {
  // The explicit length 19 keeps the closing zero byte: the text alone has 18 characters.
  const Vec push = Str(std::string_view("PUSH_REPLY,ping 10\0", 19));
  const Vec full = Cat({ServerHead(), KStr("V4,opts"), KStr("user"), KStr("pass"), KStr("IV_VER=2")});
  // One row per input. The first two failures are a record one byte below the 69-byte minimum and
  // a prefix that isn't zero. Method 0x12 parses because only its low four bits count. Where
  // strings are left out before a push reply, consumed stops before the reply, so the reply stays
  // for the next reader. In the junk row the bytes 0x01 'g' read as a length of 359, more than is
  // left, and no known keyword follows, so it counts as truncated.
  struct Case {
    const char* name;
    Vec in;
    std::string err;  // empty: parses
    // Counted from the start of the input. In the row with a lone zero byte before the push it is
    // 69 + 4 + 4 = 77: the zero isn't counted as part of the record.
    size_t consumed = 0;
    std::string options, username, peerInfo;
  } cases[] = {
      {"68 bytes", Vec(68), "key method 2 packet too short"},
      {"prefix", Cat({Vec{0, 0, 1, 0, 2}, Seeded(64, 1), KStr("o")}), "invalid key method 2 prefix"},
      {"method 1", Cat({ServerHead(1), KStr("o")}), "unsupported key method 1"},
      {"high bits ignored", Cat({ServerHead(0x12), KStr("o"), KStr(""), KStr(""), KStr("")}), "", 69 + 4 + 9, "o"},
      {"no options", ServerHead(), "read options: openvpn string truncated"},
      {"full", full, "", full.size(), "V4,opts", "user", "IV_VER=2"},
      {"omitted trailing strings before a push", Cat({ServerHead(), KStr("o"), push}), "", 69 + 4, "o"},
      {"omitted trailing strings, nothing after", Cat({ServerHead(), KStr("o")}), "openvpn string truncated"},
      {"zero bytes then a push", Cat({ServerHead(), KStr("o"), KStr("u"), Vec{0}, push}), "", 69 + 4 + 4, "o", "u"},
      {"junk after options", Cat({ServerHead(), KStr("o"), Str("\x01garbage")}), "openvpn string truncated"},
      {"empty and unterminated strings",
       Cat({ServerHead(), KStr("o"), Vec{0, 0}, Vec{0, 2, 'a', 'b'}, Vec{0, 0}}), "", 69 + 4 + 2 + 4 + 2, "o", "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseServerKeyMethod2RecordConsumed(c.in);
    if (!c.err.empty()) {
      // A failing row ends here, because r holds no record that the checks below could read.
      EXPECT_EQ(ErrText(r), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->Consumed, c.consumed);
    EXPECT_EQ(r->Record.Options, c.options);
    EXPECT_EQ(r->Record.Username, c.username);
    EXPECT_EQ(r->Record.PeerInfo, c.peerInfo);
    // The server randoms are the bytes 5 to 36 and 37 to 68, straight after the method byte.
    EXPECT_TRUE(std::equal(c.in.begin() + 5, c.in.begin() + 37, r->Record.Sources.Server.Random1.begin()));
    EXPECT_TRUE(std::equal(c.in.begin() + 37, c.in.begin() + 69, r->Record.Sources.Server.Random2.begin()));
  }
  EXPECT_EQ(ParseServerKeyMethod2RecordConsumed(Cat({ServerHead(), KStr("o")})).error().Text(),
            "openvpn string truncated");
  EXPECT_TRUE(Is(ParseServerKeyMethod2RecordConsumed(ServerHead()).error(), ErrStringTruncated()));
  EXPECT_TRUE(Is(ParseServerKeyMethod2RecordConsumed(Vec(10)).error(), ErrKeyMethod2TooShort()));
  // A string whose last byte isn't zero keeps that byte: length 2 with 'a', 'b' gives "ab", while
  // the usual form would lose its closing zero.
  EXPECT_EQ(ParseServerKeyMethod2RecordConsumed(Cat({ServerHead(), Vec{0, 2, 'a', 'b'}, Vec{0, 0}, Vec{0, 0}, Vec{0, 0}}))
                ->Record.Options,
            "ab");

  // The strict test wants all four strings; the tolerant parse does not.
  EXPECT_FALSE(RecordComplete(Cat({ServerHead(), KStr("o"), push})));
  // One missing byte at the end is enough to make the record incomplete, here the closing zero of
  // the peer info.
  EXPECT_FALSE(RecordComplete(Vec(full.begin(), full.end() - 1)));
  EXPECT_FALSE(RecordComplete(Cat({ServerHead(1), KStr("o"), KStr(""), KStr(""), KStr("")})));
  // The result is the length of the record, so bytes of a following message don't change it.
  EXPECT_EQ(RecordComplete(Cat({full, push})), full.size());
  // Method 0x32 passes because its low four bits are 2, and four empty strings of two length bytes
  // give 69 + 8 = 77.
  EXPECT_EQ(RecordComplete(Cat({ServerHead(0x32), Vec{0, 0, 0, 0, 0, 0, 0, 0}})), 77u);
}

TEST(KeyMethod2, RecordArrivingInPieces) {
  const std::string push("PUSH_REPLY,ifconfig 10.8.0.2 255.255.255.0", 43);
  // The record itself is 69 + 7 + 3 + 3 + 11 = 93 bytes: the head, "V4,o", two empty strings and
  // "IV_VER=x", each string with its two length bytes and its closing zero.
  const Vec stream = Cat({ServerHead(), KStr("V4,o"), KStr(""), KStr(""), KStr("IV_VER=x"), Str(push), Vec{0}});
  const size_t record = stream.size() - push.size() - 1;
  // Every cut before the end of the record asks for more bytes (the length
  // bytes of the strings still to come are no control message); from there
  // on the record is whole and the push reply stays behind it.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    // The call has three outcomes: an error for a stream that can never become a record, an empty
    // value for "read more", and a finished record. At cut 92 it must still ask for more, at 93 it
    // must deliver.
    auto r = takeServerKeyMethod2Record(ConstBytes(stream).first(cut));
    ASSERT_TRUE(r) << cut << ": " << r.error().Text();
    if (cut < record) {
      EXPECT_FALSE(r->has_value()) << cut;
    } else {
      ASSERT_TRUE(r->has_value()) << cut;
      // Consumed stays at 93 for the longer cuts too. A reader that dropped more than this would
      // lose the start of the push reply.
      EXPECT_EQ((*r)->Consumed, record);
      EXPECT_EQ((*r)->Record.PeerInfo, "IV_VER=x");
    }
  }
  // A wrong method or prefix is reported at once, although the strings of this record are
  // incomplete. Treated as "read more", it would leave the reader waiting for bytes that can't
  // help.
  EXPECT_EQ(ErrText(takeServerKeyMethod2Record(Cat({ServerHead(1), KStr("o")}))), "unsupported key method 1");
  EXPECT_EQ(ErrText(takeServerKeyMethod2Record(Cat({Vec{9}, Vec(80)}))), "invalid key method 2 prefix");
}

TEST(KeyMethod2, FollowingControlMessage) {
  // Leading zero bytes are skipped before the keyword is looked for, which is why the first row
  // still matches. The comparison is case-sensitive, needs the whole keyword ("PUSH" alone isn't
  // one) and allows no other byte in front of it.
  const std::pair<std::string_view, bool> cases[] = {
      {std::string_view("\0\0PUSH_REPLY,x", 14), true}, {"AUTH_FAILED", true}, {"INFO_PRE,x", true},
      {"INFO", true}, {"RESTART", true}, {"HALT", true}, {"EXIT", true}, {"CR_RESPONSE,x", true},
      {"PUSH_REQUEST", true}, {"AUTH_PENDING", true}, {std::string_view("\0\0", 2), false}, {"", false},
      {"push_reply", false}, {"\x01PUSH_REPLY", false}, {"PUSH", false}};
  for (auto [in, want] : cases) EXPECT_EQ(detail::looksLikeFollowingTLSControl(Str(in)), want) << in;
}

TEST(KeyMethod2, PRFMatchesOpenSSL) {
  // Even and odd secret lengths: the odd one shares its middle byte.
  for (size_t len : {48u, 47u, 1u}) {
    const Vec secret = Seeded(len, 11);
    const Vec a = Seeded(32, 12), b = Seeded(13, 13);
    // The seed is passed in three parts, one of them empty, and must act like their concatenation.
    // 200 output bytes are 12.5 MD5 blocks but exactly 10 SHA-1 blocks, so the cut inside a last
    // block is covered as well. With a secret of one byte, both halves are that same byte.
    EXPECT_EQ(detail::openvpnPRF(secret, "label", {a, {}, b}, 200), OraclePRF(secret, "label", Cat({a, b}), 200))
        << len;
  }
}

TEST(KeyMethod2, DeriveClientKeyMaterial) {
  KeySource2 src;
  auto fill = [](auto& arr, uint32_t seed) {
    Vec v = Seeded(arr.size(), seed);
    std::copy(v.begin(), v.end(), arr.begin());
  };
  // Each source has its own seed, so two of them swapped inside the derivation would change the
  // keys.
  fill(src.Client.PreMaster, 1), fill(src.Client.Random1, 2), fill(src.Client.Random2, 3);
  fill(src.Server.Random1, 4), fill(src.Server.Random2, 5);
  const std::array<uint8_t, 8> cs{1, 2, 3, 4, 5, 6, 7, 8}, ss{9, 10, 11, 12, 13, 14, 15, 16};
  // The derivation has two steps: the pre-master and both first randoms give a 48-byte master, and
  // the master with both second randoms and both session ids gives a 256-byte block. The client's
  // value comes before the server's in each seed, and another order gives other keys.
  const Vec master = OraclePRF(src.Client.PreMaster, "OpenVPN master secret",
                               Cat({src.Client.Random1, src.Server.Random1}), 48);
  const Vec block = OraclePRF(master, "OpenVPN key expansion",
                              Cat({src.Client.Random2, src.Server.Random2, cs, ss}), 256);
  for (size_t kl : {16u, 24u, 32u}) {
    auto km = DeriveClientKeyMaterial(src, cs, ss, kl);
    ASSERT_TRUE(km);
    // The block falls into four slots of 64 bytes: send cipher key, send HMAC key, receive cipher
    // key, receive HMAC key. A cipher key takes the first kl bytes of its slot, so for 16 the
    // receive key is bytes 128 to 143, and the HMAC keys take their slots whole.
    EXPECT_EQ(km->SendCipherKey, Vec(block.begin(), block.begin() + kl));
    EXPECT_EQ(km->SendHMACKey, Vec(block.begin() + 64, block.begin() + 128));
    EXPECT_EQ(km->RecvCipherKey, Vec(block.begin() + 128, block.begin() + 128 + kl));
    EXPECT_EQ(km->RecvHMACKey, Vec(block.begin() + 192, block.end()));
  }
  EXPECT_EQ(ErrText(DeriveClientKeyMaterial(src, cs, ss, 20)), "unsupported data cipher key length 20");
}

TEST(KeyMethod2, OptionsStringAndPeerInfo) {
  // The strings are compared whole, since the order of the fields counts too. comp-lzo appears
  // with "yes" and is left out with "no"; tcp and udp differ in both the proto field and link-mtu.
  EXPECT_EQ(InstallScriptOptionsString("tcp", "AES-256-GCM", "SHA256", "yes"),
            "V4,dev-type tun,link-mtu 1544,tun-mtu 1500,proto TCPv4_CLIENT,comp-lzo,cipher AES-256-GCM,auth "
            "SHA256,keysize 256,key-method 2,tls-client");
  EXPECT_EQ(InstallScriptOptionsString("udp", "AES-192-GCM", "SHA1", "no"),
            "V4,dev-type tun,link-mtu 1550,tun-mtu 1500,proto UDPv4,cipher AES-192-GCM,auth SHA1,keysize 128,"
            "key-method 2,tls-client");
  EXPECT_NE(InstallScriptOptionsString("udp", "CHACHA20-POLY1305", "SHA1", "").find("keysize 256"),
            std::string::npos);

  using Map = std::map<std::string, std::string>;
  // The user's map mixes names that the builder sets itself with free ones. IV_PROTO and
  // IV_CIPHERS from the map lose to the builder's values. An IV_VER in the map replaces the
  // default even when it is empty. IV_LZO=0 shows up just when compression is off; otherwise the
  // builder's IV_LZO=1 stands alone.
  const Map user{{"UV_B", "2"}, {"IV_PROTO", "1"}, {"UV_A", "1"}, {"IV_LZO", "0"}, {"IV_CIPHERS", "x"},
                 {"IV_VER", ""}, {"Za", "z"}};
  // The names are trimmed, put in upper case and joined in the given order, and "AES-CBC" is
  // announced as AES-128-CBC.
  const std::vector<std::string> two{" aes-256-gcm", "AES-CBC", "CHACHA20-POLY1305"};
  struct Case {
    std::vector<std::string> list;
    std::string lzo;
    const Map* map;
    std::string want;
  } cases[] = {
      {{}, "no", nullptr, "IV_VER=harlun-openvpn\nIV_PROTO=22\nIV_CIPHERS=AES-128-GCM\n"},
      {two, "yes", nullptr,
       "IV_VER=harlun-openvpn\nIV_PROTO=22\nIV_LZO=1\nIV_CIPHERS=AES-256-GCM:AES-128-CBC:CHACHA20-POLY1305\n"},
      {{}, "yes", &user, "IV_VER=\nIV_PROTO=22\nIV_LZO=1\nIV_CIPHERS=AES-128-GCM\nUV_A=1\nUV_B=2\nZa=z\n"},
      {{}, "no", &user, "IV_VER=\nIV_PROTO=22\nIV_CIPHERS=AES-128-GCM\nIV_LZO=0\nUV_A=1\nUV_B=2\nZa=z\n"},
  };
  // With an empty list the single cipher of the first argument is announced instead. The remaining
  // map entries follow the builder's own lines in sorted order.
  for (const Case& c : cases) EXPECT_EQ(InstallScriptPeerInfo("AES-128-GCM", c.list, c.lzo, c.map), c.want);
}

TEST(KeyMethod2, EpochRecordFromConfig) {
  ClientConfig cfg;
  cfg.Proto = "tcp";
  cfg.Cipher = "AES-256-GCM";
  cfg.Auth = "SHA512";
  cfg.CompLZO = "yes";
  cfg.PeerInfo = {{"UV_X", "1"}};
  // Reads the strings of a client record back from offset 117 to its end. A failed read must leave
  // the loop, because there is no new offset to continue from.
  const auto strings = [](const Vec& b) {
    std::vector<std::string> out;
    for (size_t off = 117; off < b.size();) {
      auto s = detail::readOpenVPNString(b, off);
      EXPECT_TRUE(s);
      if (!s) break;
      out.push_back(s->Text);
      off = s->Offset;
    }
    return out;
  };
  auto plain = BuildClientKeyMethod2(cfg, "alice", "pw");
  ASSERT_TRUE(plain);
  // On the wire the order is options, user name, password, peer info.
  EXPECT_EQ(strings(plain->Bytes),
            (std::vector<std::string>{InstallScriptOptionsString("tcp", "AES-256-GCM", "SHA512", "yes"), "alice",
                                      "pw", InstallScriptPeerInfo("AES-256-GCM", {}, "yes", &cfg.PeerInfo)}));
  // With a list present, its first entry replaces Cipher in the options string. AES-256-GCM is
  // still configured, yet the options, the peer info and keyMethod2Cipher now lead with
  // CHACHA20-POLY1305.
  cfg.DataCiphers = {" chacha20-poly1305", "AES-128-GCM"};
  auto listed = BuildClientKeyMethod2(cfg, "", "token");
  ASSERT_TRUE(listed);
  const auto got = strings(listed->Bytes);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_NE(got[0].find(",cipher CHACHA20-POLY1305,auth SHA512,keysize 256,"), std::string::npos);
  EXPECT_EQ(got[3], "IV_VER=harlun-openvpn\nIV_PROTO=22\nIV_LZO=1\nIV_CIPHERS=CHACHA20-POLY1305:AES-128-GCM\nUV_X=1\n");
  EXPECT_EQ(keyMethod2Cipher(cfg), "CHACHA20-POLY1305");
  // Fresh key sources every epoch.
  EXPECT_NE(plain->Record.Sources.Client.PreMaster, listed->Record.Sources.Client.PreMaster);

  const std::pair<const char*, size_t> lengths[] = {{"AES-256-CBC", 32}, {"AES-256-GCM", 32},
                                                    {"CHACHA20-POLY1305", 32}, {"AES-192-CBC", 24},
                                                    {"AES-192-GCM", 24}, {"AES-128-GCM", 16},
                                                    {"AES-CBC", 16}, {"BF-CBC", 16}};
  for (auto [cipher, n] : lengths) {
    KeyMaterial km;
    km.SendCipherKey = Seeded(32, 1), km.RecvCipherKey = Seeded(32, 2), km.SendHMACKey = Seeded(64, 3);
    // The keys start at 32 bytes and are cut from the end to the length the cipher needs, so what
    // remains is the front of the old key. The 64-byte HMAC key isn't shortened.
    shortenCipherKeys(km, cipher);
    const Vec full = Seeded(32, 1);
    EXPECT_EQ(km.SendCipherKey, Vec(full.begin(), full.begin() + static_cast<ptrdiff_t>(n))) << cipher;
    EXPECT_EQ(km.RecvCipherKey.size(), n);
    EXPECT_EQ(km.SendHMACKey.size(), 64u);
  }
}

// ---- data channel ----

KeyMaterial Material(size_t keyLen, uint32_t seed) {
  // Four different seeds give four different keys, so a channel that mixed up its directions, or
  // its cipher and HMAC keys, could not pass the round trips.
  KeyMaterial km;
  km.SendCipherKey = Seeded(keyLen, seed);
  km.SendHMACKey = Seeded(64, seed + 1);
  km.RecvCipherKey = Seeded(keyLen, seed + 2);
  km.RecvHMACKey = Seeded(64, seed + 3);
  return km;
}

// The server's view of the same keys.
KeyMaterial Mirror(const KeyMaterial& km) {
  // What one side sends with, the other receives with, so send and receive change places for the
  // cipher key and the HMAC key alike. Mirroring twice gives back the first set.
  KeyMaterial m;
  m.SendCipherKey = km.RecvCipherKey;
  m.SendHMACKey = km.RecvHMACKey;
  m.RecvCipherKey = km.SendCipherKey;
  m.RecvHMACKey = km.SendHMACKey;
  return m;
}

// Goes by parts of the name: 256 or a leading CHACHA means 32 bytes, 192 means 24, and the rest,
// such as "AES-CBC" without a size, 16. It checks nothing, so an unknown name also gives 16.
size_t KeyLenOf(std::string_view cipher) {
  if (cipher.find("256") != std::string_view::npos || cipher.starts_with("CHACHA")) return 32;
  if (cipher.find("192") != std::string_view::npos) return 24;
  return 16;
}

// Both ends of one session, built from mirrored keys. The Pair owns the channels, so the pointers
// in it live as long as it does.
struct Pair {
  std::unique_ptr<DataChannel> client, server;
};

Pair MakePair(std::string_view cipher, std::string_view auth, uint32_t peerID, uint8_t keyID) {
  // Both channels outlive km and mirror, which end with this function, so they must not go on
  // using the pointers they are built from.
  const KeyMaterial km = Material(KeyLenOf(cipher), 100);
  auto c = NewDataChannel(&km, cipher, auth, peerID, keyID);
  const KeyMaterial mirror = Mirror(km);
  auto s = NewDataChannel(&mirror, cipher, auth, peerID, keyID);
  EXPECT_TRUE(c && s) << ErrText(c) << ErrText(s);
  return {std::move(*c), std::move(*s)};
}

// A name that is neither ChaCha20 nor ends in GCM is taken as CBC, with the key size from
// KeyLenOf.
const EVP_CIPHER* EvpFor(std::string_view cipher) {
  if (cipher == "CHACHA20-POLY1305") return EVP_chacha20_poly1305();
  if (cipher.ends_with("GCM"))
    return KeyLenOf(cipher) == 16 ? EVP_aes_128_gcm() : KeyLenOf(cipher) == 24 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
  return KeyLenOf(cipher) == 16 ? EVP_aes_128_cbc() : KeyLenOf(cipher) == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
}

// Opens an AEAD packet with plain OpenSSL calls, as the protocol lays it
// out: nonce = packet id · 8 HMAC-key bytes, tag before the ciphertext.
std::optional<Vec> OpenAEAD(std::string_view cipher, const KeyMaterial& km, ConstBytes pkt, size_t hdr) {
  Vec nonce = Cat({pkt.subspan(hdr, 4), ConstBytes(km.SendHMACKey).first(8)});
  // With the 4-byte header the authenticated data is the header and the packet id, 8 bytes. With
  // the 1-byte header it is the packet id alone, so that header byte isn't covered by the tag.
  const Vec ad = hdr == 4 ? Vec(pkt.begin(), pkt.begin() + 8) : Vec(pkt.begin() + 1, pkt.begin() + 5);
  // After the header come 4 bytes of id, 16 bytes of tag and then the ciphertext, so pkt must have
  // at least hdr + 20 bytes.
  const ConstBytes tag = pkt.subspan(hdr + 4, 16), ct = pkt.subspan(hdr + 20);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Vec out(ct.size());
  int n = 0;
  // The order is set by the EVP interface: key and nonce, additional data with a null output, the
  // ciphertext, and the tag before the final call, which is the one that fails on a mismatch. The
  // final call adds no bytes for these ciphers, so out has the size of the ciphertext.
  bool ok = EVP_DecryptInit_ex(ctx, EvpFor(cipher), nullptr, km.SendCipherKey.data(), nonce.data()) == 1 &&
            EVP_DecryptUpdate(ctx, nullptr, &n, ad.data(), static_cast<int>(ad.size())) == 1 &&
            EVP_DecryptUpdate(ctx, out.data(), &n, ct.data(), static_cast<int>(ct.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, 16, const_cast<uint8_t*>(tag.data())) == 1 &&
            EVP_DecryptFinal_ex(ctx, out.data() + n, &n) == 1;
  // Released before ok is looked at, so the failure path frees the context too.
  EVP_CIPHER_CTX_free(ctx);
  if (!ok) return std::nullopt;
  return out;
}

// CBC with plain OpenSSL calls: the server's key and HMAC over any
// whole-block plaintext, so that malformed but authentic packets can be made.
Vec SealCBC(std::string_view cipher, crypto::Digest d, const KeyMaterial& km, ConstBytes header, ConstBytes iv,
            ConstBytes plain) {
  // Encrypts with the receive keys of km, so a channel built from km itself, the client, can open
  // the result.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Vec ct(plain.size());
  int n = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, EvpFor(cipher), nullptr, km.RecvCipherKey.data(), iv.data()), 1);
  // Without OpenSSL's padding the plaintext goes through as it is. It must therefore be a multiple
  // of 16 bytes, and the caller writes the padding bytes, right or wrong, by hand.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, ct.data(), &n, plain.data(), static_cast<int>(plain.size())), 1);
  EVP_CIPHER_CTX_free(ctx);
  // The HMAC covers the IV and the ciphertext but not the header. It uses as many key bytes as the
  // digest is long and stands before the IV in the packet.
  const Vec body = Cat({iv, ct});
  const Vec mac = crypto::Hmac(d, ConstBytes(km.RecvHMACKey).first(crypto::DigestSize(d)), body);
  return Cat({header, mac, body});
}

TEST(DataChannel, HeaderAndAEADLayout) {
  // The first header byte is the opcode shifted left by three plus the low three bits of the key
  // id: 6 * 8 + 2 = 0x32 without a peer id, 9 * 8 + 1 = 0x49 with one. Key id 9 also gives 1. Peer
  // ids are sent as 24 bits, so 0x01ABCDEF loses its top byte.
  struct Case {
    std::string cipher;
    uint32_t peer;
    uint8_t key;
    Vec header;
  } cases[] = {{"AES-128-GCM", kNoPeerID, 2, {0x32}},
               {"AES-256-GCM", 5, 1, {0x49, 0, 0, 5}},
               {"AES-192-GCM", 0x01ABCDEF, 9, {0x49, 0xAB, 0xCD, 0xEF}},
               {"CHACHA20-POLY1305", 7, 0, {0x48, 0, 0, 7}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cipher);
    const KeyMaterial km = Material(KeyLenOf(c.cipher), 100);
    auto dc = NewDataChannel(&km, c.cipher, "SHA256", c.peer, c.key);
    ASSERT_TRUE(dc);
    EXPECT_EQ(Vec((*dc)->Header().begin(), (*dc)->Header().end()), c.header);
    const Vec payload = Seeded(100, 3);
    // Two packets in a row show that the id starts at 1 and rises by one. The size is the header
    // plus 4 bytes of id, 16 of tag and the 100 of payload.
    for (uint8_t id = 1; id <= 2; ++id) {
      auto pkt = (*dc)->Encrypt(payload);
      ASSERT_TRUE(pkt);
      ASSERT_EQ(pkt->size(), c.header.size() + 120);
      EXPECT_EQ(Vec(pkt->begin(), pkt->begin() + c.header.size() + 4), Cat({c.header, Vec{0, 0, 0, id}}));
      EXPECT_EQ(OpenAEAD(c.cipher, km, *pkt, c.header.size()), payload);
      // The header is authenticated.
      Vec bad = *pkt;
      bad[0] ^= 1;
      // Tampering can be detected here for the 4-byte header alone, because the 1-byte header
      // isn't part of the authenticated data.
      if (c.header.size() == 4) {
        EXPECT_FALSE(OpenAEAD(c.cipher, km, bad, 4));
      }
    }
  }
}

TEST(DataChannel, CBCLayout) {
  const KeyMaterial km = Material(16, 200);
  auto dc = NewDataChannel(&km, "AES-128-CBC", "SHA1", kNoPeerID, 3);
  ASSERT_TRUE(dc);
  // Twelve bytes plus the 4-byte packet id fill one block exactly. PKCS#7 must then add a whole
  // block of sixteen 0x10 bytes, so the ciphertext has 32 bytes and the packet 1 + 20 (HMAC) + 16
  // (IV) + 32 = 69.
  const Vec payload = Seeded(12, 4);
  auto pkt = (*dc)->Encrypt(payload);
  ASSERT_TRUE(pkt);
  ASSERT_EQ(pkt->size(), 1u + 68);
  EXPECT_EQ((*pkt)[0], 0x33);
  // The HMAC input starts at offset 21, after the header byte and the 20-byte SHA-1 value. The key
  // for it is the first 20 of the 64 HMAC key bytes.
  const ConstBytes body = ConstBytes(*pkt).subspan(21);
  EXPECT_EQ(Vec(pkt->begin() + 1, pkt->begin() + 21), crypto::Hmac(crypto::Digest::SHA1,
                                                                    ConstBytes(km.SendHMACKey).first(20), body));
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Vec plain(32);
  int n = 0;
  EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, km.SendCipherKey.data(), body.data());
  // Padding removal is off so that the padding bytes appear in plain and can be compared.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, plain.data(), &n, body.data() + 16, 32);
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(plain, Cat({Vec{0, 0, 0, 1}, payload, Vec(16, 0x10)}));
}

TEST(DataChannel, RoundTripEveryCipherAndDigest) {
  const std::pair<const char*, const char*> suites[] = {
      {"AES-128-GCM", "SHA256"}, {"AES-192-GCM", "SHA256"}, {"AES-256-GCM", "MD5"},
      {"CHACHA20-POLY1305", "SHA1"}, {"AES-CBC", "MD5"}, {"AES-128-CBC", "SHA1"},
      {"AES-192-CBC", "SHA256"}, {"AES-256-CBC", "SHA384"}, {"AES-256-CBC", "SHA512"}};
  for (auto [cipher, auth] : suites) {
    for (uint32_t peer : {kNoPeerID, 77u}) {
      SCOPED_TRACE(std::string(cipher) + "/" + auth + "/" + std::to_string(peer));
      Pair p = MakePair(cipher, auth, peer, 5);
      // The lengths lie around the CBC block edge. With the 4-byte packet id, 11 makes 15 bytes
      // and needs one byte of padding, while 12 makes 16 and needs a full extra block.
      for (size_t len : {1u, 11u, 12u, 15u, 16u, 1400u}) {
        const Vec payload = Seeded(len, static_cast<uint32_t>(len));
        auto up = p.client->Encrypt(payload);
        ASSERT_TRUE(up);
        auto got = p.server->Decrypt(*up);
        ASSERT_TRUE(got) << got.error().Text();
        EXPECT_EQ(*got, payload);
        auto down = p.server->Encrypt(payload);
        ASSERT_TRUE(down);
        EXPECT_EQ(p.client->Decrypt(*down), payload);
        // Each direction has its own key: a client never takes its own packets.
        EXPECT_FALSE(p.client->Decrypt(*up));
      }
    }
  }
}

TEST(DataChannel, AuthenticationBeforeReplayWindow) {
  for (const char* cipher : {"AES-256-GCM", "AES-256-CBC"}) {
    SCOPED_TRACE(cipher);
    Pair p = MakePair(cipher, "SHA256", 9, 0);
    auto pkt = p.client->Encrypt(Seeded(40, 1));
    ASSERT_TRUE(pkt);
    Vec bad = *pkt;
    // The last byte belongs to the ciphertext in both formats, since the tag or HMAC stands before
    // it.
    bad.back() ^= 0x80;
    auto r = p.server->Decrypt(bad);
    ASSERT_FALSE(r);
    if (std::string_view(cipher).ends_with("CBC"))
      EXPECT_EQ(r.error().Text(), "openvpn CBC data packet HMAC authentication failed");
    else
      EXPECT_EQ(r.error().Text(), "cipher: message authentication failed");
    // The forged copy did not take the id: the real one still passes once.
    EXPECT_TRUE(p.server->Decrypt(*pkt));
    // This refusal shows that the genuine packet, unlike the forged one, was entered in the
    // window.
    EXPECT_EQ(ErrText(p.server->Decrypt(*pkt)), "openvpn replayed data packet id 1");
  }
}

TEST(DataChannel, ReplayWindow) {
  Pair p = MakePair("AES-128-GCM", "SHA256", kNoPeerID, 0);
  auto packetWithID = [&](uint32_t id) {
    // Each call makes a new packet with a valid tag, even for an id used before. Where a step is
    // refused, the cause is the window and not the authentication.
    DataChannelAccess::SetLastSent(*p.client, id - 1);
    auto pkt = p.client->Encrypt(Seeded(20, id));
    EXPECT_TRUE(pkt);
    return pkt ? *pkt : Vec{};
  };
  // The window reaches back 63 ids from the highest one seen. After 100, id 37 still passes and 36
  // is too old; after 164 the edge moves on, so 101 passes once and 100 is out. Ids inside the
  // window may come in any order, but each is taken a single time. The jump to the last id pushes
  // 165 far out of it.
  const std::pair<uint32_t, bool> steps[] = {
      {10, true}, {12, true}, {11, true}, {11, false}, {12, false}, {100, true}, {36, false}, {37, true},
      {37, false}, {99, true}, {164, true}, {101, true}, {101, false}, {100, false}, {kLastDataPacketID, true},
      {165, false}};
  for (auto [id, ok] : steps) {
    auto r = p.server->Decrypt(packetWithID(id));
    EXPECT_EQ(r.has_value(), ok) << id;
    if (!ok) {
      EXPECT_EQ(ErrText(r), "openvpn replayed data packet id " + std::to_string(id));
    }
  }
}

TEST(DataChannel, PacketIDThreshold) {
  Pair p = MakePair("CHACHA20-POLY1305", "SHA256", kNoPeerID, 0);
  // The counter is set one below the limit, so the next packet takes the last permitted id,
  // 0xFF000000. The call after that must fail and make no packet, well before the 32-bit id could
  // wrap and repeat.
  DataChannelAccess::SetLastSent(*p.client, kLastDataPacketID - 1);
  auto last = p.client->Encrypt(Vec{1});
  ASSERT_TRUE(last);
  EXPECT_EQ(Vec(last->begin() + 1, last->begin() + 5), (Vec{0xFF, 0, 0, 0}));
  auto over = p.client->Encrypt(Vec{1});
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), ErrPacketIDThreshold()));
  EXPECT_EQ(over.error().Text(), "openvpn data packet id reached rekey threshold");
}

TEST(DataChannel, MalformedPackets) {
  const KeyMaterial km = Material(32, 300);
  const KeyMaterial mirror = Mirror(km);
  auto cbc = NewDataChannel(&km, "AES-256-CBC", "SHA256", kNoPeerID, 0);
  auto gcm = NewDataChannel(&km, "AES-256-GCM", "SHA256", kNoPeerID, 0);
  ASSERT_TRUE(cbc && gcm);
  const Vec iv = Seeded(16, 5), h{0x30};
  // These packets carry a valid HMAC, so Decrypt gets past authentication and reaches the check
  // that the row is about.
  auto authentic = [&](ConstBytes plain) {
    return SealCBC("AES-256-CBC", crypto::Digest::SHA256, km, h, iv, plain);
  };
  // Too short means 20 bytes or fewer after the AEAD header, and for CBC with SHA-256 fewer than
  // 64: HMAC, IV and one block. An extra byte breaks the HMAC first, so that error wins over the
  // bad length. A padding value must be 1 to 16 and fill all its places: 2 after a 7, 0 and 17 are
  // refused. In the last row 13 padding bytes leave 3, one less than a packet id.
  struct Case {
    const char* name;
    DataChannel* dc;
    Vec pkt;
    std::string err;
  } cases[] = {
      {"empty", cbc->get(), {}, "empty openvpn data packet"},
      {"v2 without peer id", gcm->get(), {0x48, 0, 0}, "openvpn P_DATA_V2 packet missing peer id"},
      {"control opcode", gcm->get(), {0x20, 1, 2, 3}, "not an openvpn data packet: P_CONTROL_V1"},
      {"unknown opcode", gcm->get(), {0xF8}, "not an openvpn data packet: P_UNKNOWN"},
      {"aead short", gcm->get(), Vec(1 + 20, 0x30), "openvpn data packet too short"},
      {"cbc short", cbc->get(), Vec(1 + 32 + 31, 0x30), "openvpn CBC data packet too short"},
      {"cbc odd length", cbc->get(), Cat({authentic(Vec(16, 1)), Vec{0}}),
       "openvpn CBC data packet HMAC authentication failed"},
      {"cbc bad padding", cbc->get(), authentic(Cat({Vec{0, 0, 0, 1}, Vec(11, 7), Vec{2}})),
       "invalid openvpn CBC padding"},
      {"cbc zero padding", cbc->get(), authentic(Cat({Vec(15, 0), Vec{0}})), "invalid openvpn CBC padding"},
      {"cbc padding too long", cbc->get(), authentic(Vec(16, 17)), "invalid openvpn CBC padding"},
      {"cbc no packet id", cbc->get(), authentic(Cat({Vec{1, 2, 3}, Vec(13, 13)})),
       "openvpn CBC plaintext missing packet id"},
  };
  for (const Case& c : cases) EXPECT_EQ(ErrText(c.dc->Decrypt(c.pkt)), c.err) << c.name;
  // An authentic body that is not whole blocks.
  Vec odd = authentic(Vec(16, 16));
  // The extra byte makes the ciphertext 17 bytes long. The HMAC is then computed again over the IV
  // and the longer ciphertext and written back behind the header byte; with the old one the packet
  // would fail authentication and not reach the length check.
  odd.push_back(0);
  const ConstBytes body = ConstBytes(odd).subspan(1 + 32);
  const Vec mac = crypto::Hmac(crypto::Digest::SHA256, ConstBytes(km.RecvHMACKey).first(32), body);
  std::copy(mac.begin(), mac.end(), odd.begin() + 1);
  EXPECT_EQ(ErrText((*cbc)->Decrypt(odd)), "invalid openvpn CBC ciphertext length");
  // A well-formed packet made outside decrypts, so the cases above fail
  // for what they break and nothing else.
  EXPECT_EQ((*cbc)->Decrypt(authentic(Cat({Vec{0, 0, 0, 9}, Vec{'o', 'k'}, Vec(10, 10)}))), Str("ok"));
}

TEST(DataChannel, Construction) {
  const KeyMaterial k16 = Material(16, 1), k20 = Material(20, 1);
  // Seven bytes are one less than the 8 that an AEAD cipher takes as implicit IV, and also too few
  // for an HMAC key.
  KeyMaterial shortHMAC = Material(32, 1);
  shortHMAC.SendHMACKey.resize(7);
  // 63 bytes are too few for SHA-512, which needs 64, but enough for SHA-384 with 48. The last row
  // must therefore succeed with the same keys.
  KeyMaterial shortCBC = Material(32, 1);
  shortCBC.RecvHMACKey.resize(63);
  // The key lengths are checked for the chosen cipher and digest, and names are matched exactly:
  // lower case is refused. An empty err marks the row that must build.
  struct Case {
    const KeyMaterial* km;
    const char* cipher;
    const char* auth;
    std::string err;
  } cases[] = {
      {nullptr, "AES-128-GCM", "SHA256", "nil openvpn key material"},
      {&k16, "BF-CBC", "SHA256", "unsupported openvpn cipher \"BF-CBC\""},
      {&k16, "aes-128-gcm", "SHA256", "unsupported openvpn cipher \"aes-128-gcm\""},
      {&k16, "AES-128-CBC", "SHA224", "unsupported openvpn auth \"SHA224\""},
      {&k20, "AES-128-GCM", "SHA256", "create send cipher: crypto/aes: invalid key size 20"},
      {&k20, "AES-128-CBC", "SHA256", "create send cipher: crypto/aes: invalid key size 20"},
      {&k16, "CHACHA20-POLY1305", "SHA256", "create send cipher: chacha20poly1305: bad key length"},
      {&shortHMAC, "AES-256-GCM", "SHA256", "openvpn implicit IV keys are too short"},
      {&shortHMAC, "AES-256-CBC", "SHA1", "openvpn HMAC keys are too short"},
      {&shortCBC, "AES-256-CBC", "SHA512", "openvpn HMAC keys are too short"},
      {&shortCBC, "AES-256-CBC", "SHA384", ""},
  };
  for (const Case& c : cases) {
    auto dc = NewDataChannel(c.km, c.cipher, c.auth, kNoPeerID, 0);
    EXPECT_EQ(dc ? std::string() : dc.error().Text(), c.err) << c.cipher << " " << c.auth;
  }
  EXPECT_EQ(ErrText(newDataChannelAuth("sha1")), "unsupported openvpn auth \"sha1\"");
  EXPECT_EQ(newDataChannelAuth("SHA384")->Size, 48u);
}

TEST(DataChannel, CBCRandomSource) {
  const KeyMaterial km = Material(16, 9);
  size_t refills = 0;
  const Error broke("no entropy");
  bool fail = false;
  // The source sees fail and refills by reference, so the test can make it break later, while the
  // channel is in use.
  auto dc = NewDataChannel(&km, "AES-128-CBC", "SHA256", kNoPeerID, 0, [&](Bytes out) -> Result<void> {
    if (fail) return Fail(broke);
    ++refills;
    EXPECT_EQ(out.size(), 32768u);
    // IV number k is filled with the low byte of k, which makes its place in the buffer readable
    // in the packet. 32768 bytes are 2048 IVs of 16 bytes.
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i / 16);
    return {};
  });
  ASSERT_TRUE(dc);
  // 2048 IVs per refill, each taken in order from the buffer.
  for (int i = 0; i < 2049; ++i) {
    auto pkt = (*dc)->Encrypt(Vec{1});
    ASSERT_TRUE(pkt);
    // The IV starts after the header byte and the 32-byte SHA-256 HMAC. Packet 2048, counted from
    // 0, shows 0 again because it takes the first IV of the second refill.
    EXPECT_EQ((*pkt)[1 + 32], static_cast<uint8_t>(i % 2048)) << i;
  }
  EXPECT_EQ(refills, 2u);
  fail = true;
  // The loop above has used one IV of the second buffer, so 2047 are left and need no new
  // randomness. The packet after them asks for a refill, and the error of the source comes back
  // unchanged.
  for (int i = 0; i < 2047; ++i) ASSERT_TRUE((*dc)->Encrypt(Vec{1}));
  auto r = (*dc)->Encrypt(Vec{1});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().SameAs(broke));
}

TEST(DataChannel, PeerEvidence) {
  Pair p = MakePair("AES-128-GCM", "SHA256", kNoPeerID, 0);
  // The mark starts unset and belongs to one channel: setting it on the client doesn't show on the
  // server.
  EXPECT_FALSE(p.client->PeerActive());
  p.client->MarkPeerActive();
  EXPECT_TRUE(p.client->PeerActive());
  EXPECT_FALSE(p.server->PeerActive());
}

// The sending loop and the receiving loop use one channel at once.
TEST(DataChannel, SendAndReceiveOnTwoThreads) {
  for (const char* cipher : {"AES-256-GCM", "AES-128-CBC"}) {
    SCOPED_TRACE(cipher);
    Pair p = MakePair(cipher, "SHA1", 3, 2);
    constexpr int kPackets = 500;
    std::vector<Vec> sent, fromServer;
    // The server's packets are made before the thread starts, so the two threads share nothing but
    // the client channel.
    for (int i = 0; i < kPackets; ++i) fromServer.push_back(*p.server->Encrypt(Seeded(64, static_cast<uint32_t>(i))));
    // A plain int is enough: the reader alone changes it, and the test reads it after join.
    int received = 0;
    std::thread reader([&] {
      for (const Vec& pkt : fromServer) {
        if (p.client->Decrypt(pkt)) ++received;
        p.client->MarkPeerActive();
      }
    });
    for (int i = 0; i < kPackets; ++i) {
      // Encrypt here overlaps with Decrypt on the other thread, and PeerActive is read while the
      // reader sets it. Neither direction may disturb the keys or counters of the other.
      sent.push_back(*p.client->Encrypt(Seeded(64, static_cast<uint32_t>(i))));
      (void)p.client->PeerActive();
    }
    reader.join();
    EXPECT_EQ(received, kPackets);
    // The packets are opened in the order sent, so their ids rise and the replay window refuses
    // none. A damaged or repeated id from the shared channel would show up here.
    for (int i = 0; i < kPackets; ++i) EXPECT_EQ(p.server->Decrypt(sent[i]), Seeded(64, static_cast<uint32_t>(i)));
  }
}

TEST(DataChannel, PKCS7Unpad) {
  // The input must be a non-empty multiple of 16 bytes. Its last byte n must be 1 to 16, and the
  // last n bytes must all equal n: the ending 1, 2 fails because n is 2 and the byte before it is
  // 1. Sixteen bytes of 16 are valid and leave nothing.
  const std::pair<Vec, std::string> cases[] = {
      {{}, "invalid openvpn CBC padding length"},
      {Vec(15, 1), "invalid openvpn CBC padding length"},
      {Vec(16, 16), ""},
      {Cat({Vec(15, 9), Vec{1}}), ""},
      {Cat({Vec(14, 9), Vec{1, 2}}), "invalid openvpn CBC padding"},
      {Vec(32, 0), "invalid openvpn CBC padding"},
  };
  for (const auto& [in, err] : cases) {
    Vec v = in;
    auto r = detail::pkcs7Unpad(v);
    EXPECT_EQ(r ? std::string() : r.error().Text(), err);
  }
  Vec v = Cat({Vec{7, 7, 7}, Vec(13, 13)});
  ASSERT_TRUE(detail::pkcs7Unpad(v));
  // The vector is shortened in place: 13 of the 16 bytes go and the three in front stay.
  EXPECT_EQ(v, (Vec{7, 7, 7}));
}

// ---- data packets against openvpn 2.6 ----

// A UDP relay between an openvpn client and an openvpn server on loopback.
// It keeps the server's data packets and drops the client's, so that the
// server's replay window has seen none of the ids our own packets carry,
// and it sends our packets to the server from the client's address.
class Relay {
 public:
  explicit Relay(uint16_t serverPort) {
    toClient_ = Bind();
    toServer_ = Bind();
    server_.sin_family = AF_INET;
    server_.sin_port = htons(serverPort);
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(pipe(stop_), 0);
    // The thread comes last, since Run reads the sockets, the server address and the pipe from its
    // first step on.
    thread_ = std::thread([this] { Run(); });
  }
  ~Relay() {
    (void)!write(stop_[1], "x", 1);
    thread_.join();
    for (int fd : {toClient_, toServer_, stop_[0], stop_[1]}) close(fd);
  }
  // Bind leaves the port to the kernel, so the number has to be asked for afterwards. It is the
  // port the client is told to connect to.
  uint16_t ClientPort() const {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    getsockname(toClient_, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  // Returns a copy taken under the lock. The caller can walk through it while the thread goes on
  // adding packets.
  std::vector<Vec> ServerData() {
    std::lock_guard lk(mu_);
    return serverData_;
  }
  // Called from the relay thread and from the test. Both send from toServer_, the one address
  // under which the server knows its client; server_ doesn't change after the constructor.
  void SendToServer(const Vec& pkt) {
    sendto(toServer_, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&server_), sizeof server_);
  }

 private:
  static int Bind() {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  // The opcode is the upper five bits of the first byte: 6 is a data packet without a peer id, 9
  // one with it.
  static bool IsData(const Vec& p) { return !p.empty() && ((p[0] >> 3) == 6 || (p[0] >> 3) == 9); }

  void Run() {
    pollfd fds[] = {{toClient_, POLLIN, 0}, {toServer_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
    sockaddr_in client{};
    bool haveClient = false;
    Vec buf(65536);
    while (poll(fds, 3, -1) > 0 && !(fds[2].revents & POLLIN)) {
      if (fds[0].revents & POLLIN) {
        // n is reset for each call because recvfrom overwrites it. The client's address is learned
        // here, from its own datagrams, and is needed before anything can be sent back.
        socklen_t n = sizeof client;
        ssize_t got = recvfrom(toClient_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&client), &n);
        haveClient = got >= 0;
        // Control packets pass so that the TLS session can come up and stay up. The client's data
        // packets end here.
        if (got > 0 && !IsData(Vec(buf.begin(), buf.begin() + got))) SendToServer(Vec(buf.begin(), buf.begin() + got));
      }
      if (fds[1].revents & POLLIN) {
        ssize_t got = recv(toServer_, buf.data(), buf.size(), 0);
        if (got <= 0) continue;
        Vec pkt(buf.begin(), buf.begin() + got);
        if (IsData(pkt)) {
          std::lock_guard lk(mu_);
          // The server's data packets are kept and also forwarded, so the client can open them and
          // log its receive keys.
          serverData_.push_back(pkt);
        }
        if (haveClient)
          sendto(toClient_, pkt.data(), pkt.size(), 0, reinterpret_cast<const sockaddr*>(&client), sizeof client);
      }
    }
  }

  int toClient_ = -1, toServer_ = -1, stop_[2] = {-1, -1};
  sockaddr_in server_{};
  // Guards serverData_, the one member that the relay thread writes while the test reads it.
  std::mutex mu_;
  std::vector<Vec> serverData_;
  std::thread thread_;
};

// The file is read anew on each call, so it suits polling. A log that doesn't exist yet gives an
// empty text.
std::string LogText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The hex after "<prefix>...: " on the first line that has it.
std::optional<Vec> LoggedHex(const std::string& log, const std::string& prefix) {
  const size_t at = log.find(prefix);
  if (at == std::string::npos) return std::nullopt;
  // The colon must stand on the same line as the prefix; otherwise hex from a later line could be
  // taken for the key.
  const size_t colon = log.find(": ", at), end = log.find('\n', at);
  if (colon == std::string::npos || colon > end) return std::nullopt;
  Vec out;
  std::string digits;
  for (char c : log.substr(colon + 2, end - colon - 2))
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  // Two digits make one byte, after spaces and other characters have been dropped: "0a 1b" gives
  // 0x0A, 0x1B. A single digit left at the end is ignored.
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The real peer's data packets: openvpn 2.6 in point-to-point TLS mode on
// both ends (no tun: --dev null) with keep-alive pings, logging its data
// keys. Our channel, built from the client's keys, opens the server's pings
// and the server takes ours ("RECEIVED PING PACKET": the client's own pings
// never reach it).
TEST(DataChannelInterop, PingsBothWaysWithOpenVPN) {
  ZARVO_REQUIRE_PROGRAM("openvpn");
  ZARVO_REQUIRE_PROGRAM("openssl");
  char tmpl[] = "/tmp/zarvo-ovpn-data-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // A failed ASSERT leaves the test early, so the directory with its keys and logs is removed by a
  // destructor. The processes and the relay live in the loop below and are gone by then.
  struct Cleanup {
    std::string dir;
    ~Cleanup() { (void)!std::system(("rm -rf " + dir).c_str()); }
  } cleanup{dir};
  // Makes a short-lived CA and two certificates, one with the server and one with the client
  // usage. The exit 1 is needed because a shell loop reports the status of its last round, which
  // would hide a failure for srv.
  const std::string mk =
      "(cd " + dir + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=ca"
      " && for n in srv cli; do openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=$n &&"
      " if [ $n = srv ]; then u=serverAuth; else u=clientAuth; fi && echo extendedKeyUsage=$u > $n.ext &&"
      " openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $n.crt -days 2 -extfile $n.ext"
      " || exit 1; done) >/dev/null 2>&1";
  ASSERT_EQ(std::system(mk.c_str()), 0);

  struct Row {
    std::string cipher, auth;
  } rows[] = {{"AES-256-GCM", "SHA256"}, {"CHACHA20-POLY1305", "SHA1"}, {"AES-128-CBC", "SHA256"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.cipher);
    const bool cbc = row.cipher.ends_with("CBC");
    const std::string tag = dir + "/" + row.cipher, srvLog = tag + ".srv.log", cliLog = tag + ".cli.log";
    // A single entry in data-ciphers leaves the negotiation no other choice than the cipher of the
    // row. A ping per second supplies the data packets, and the high log level writes out the keys
    // that LoggedHex reads.
    const std::vector<std::string> common = {"--dev", "null", "--proto", "udp", "--ca", dir + "/ca.crt",
                                             "--data-ciphers", row.cipher, "--auth", row.auth, "--ping", "1",
                                             "--verb", "11"};
    auto withCommon = [&](std::vector<std::string> v) {
      // The shared options go in behind the program name, which must stay first, so v can't be
      // empty.
      v.insert(v.begin() + 1, common.begin(), common.end());
      return v;
    };
    // The port is free when chosen; a server that lost it to someone else
    // gets another.
    std::optional<testing::Peer> server;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 3 && !server; ++attempt) {
      port = testing::FreeUdpPort();
      auto started = testing::Peer::Start(withCommon({"openvpn", "--local", "127.0.0.1", "--lport", std::to_string(port),
                                                "--tls-server", "--cert", dir + "/srv.crt", "--key",
                                                dir + "/srv.key", "--dh", "none"}),
                                    srvLog);
      ASSERT_TRUE(started);
      server.emplace(std::move(*started));
      // The wait also ends when the process has exited, so a lost port leads to the next attempt
      // without running into the time limit.
      if (!testing::WaitUntil([&] {
            const std::string l = LogText(srvLog);
            return l.find("link local (bound)") != std::string::npos || !server->Running();
          }) ||
          !server->Running())
        server.reset();
    }
    ASSERT_TRUE(server) << LogText(srvLog);
    // The relay needs the server's final port, and the client needs the relay's. At the end of the
    // round they go in reverse: client, relay, server.
    Relay relay(port);
    auto client = testing::Peer::Start(
        withCommon({"openvpn", "--remote", "127.0.0.1", std::to_string(relay.ClientPort()), "--nobind",
                    "--tls-client", "--cert", dir + "/cli.crt", "--key",
                    dir + "/cli.key"}),
        cliLog);
    ASSERT_TRUE(client);
    // The two cipher kinds log their secrets under different labels: CBC has an HMAC key, an AEAD
    // cipher the nonce that contains the implicit IV.
    const std::string iv = cbc ? "Master Encrypt (hmac" : "ENCRYPT IV:";
    const std::string riv = cbc ? "Master Decrypt (hmac" : "DECRYPT IV:";
    // Waits for everything that the steps below take for granted: a finished handshake, a logged
    // line for each direction and at least two data packets of the server.
    ASSERT_TRUE(testing::WaitUntil([&] {
      const std::string l = LogText(cliLog);
      return l.find("Initialization Sequence Completed") != std::string::npos && l.find(riv) != std::string::npos &&
             l.find(iv) != std::string::npos && relay.ServerData().size() >= 2;
    })) << LogText(cliLog).substr(0, 4000);
    const std::string log = LogText(cliLog);
    // The peer id is assigned by the server during negotiation. It becomes part of the packet
    // header, so our channel must use the same one.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(log, m, std::regex("NCP negotiation result: [^\n]*peer-id (\\d+)"))) << log;
    const uint32_t peerID = static_cast<uint32_t>(std::stoul(m[1]));

    KeyMaterial km;
    km.SendCipherKey = *LoggedHex(log, "Master Encrypt (cipher");
    km.RecvCipherKey = *LoggedHex(log, "Master Decrypt (cipher");
    Vec sendIV = *LoggedHex(log, iv), recvIV = *LoggedHex(log, riv);
    // The logged nonce is the packet id and the implicit IV.
    km.SendHMACKey = cbc ? sendIV : Vec(sendIV.begin() + 4, sendIV.end());
    km.RecvHMACKey = cbc ? recvIV : Vec(recvIV.begin() + 4, recvIV.end());
    ASSERT_EQ(km.SendCipherKey.size(), dataCipherKeyLength(row.cipher));
    auto ours = NewDataChannel(&km, row.cipher, row.auth, peerID, 0);
    ASSERT_TRUE(ours) << ours.error().Text();

    int opened = 0;
    for (const Vec& pkt : relay.ServerData()) {
      auto plain = (*ours)->Decrypt(pkt);
      ASSERT_TRUE(plain) << plain.error().Text();
      EXPECT_EQ(*plain, Vec(kPingPayload.begin(), kPingPayload.end()));
      ++opened;
    }
    EXPECT_GE(opened, 2);
    // Must hold before our own packets go out. It proves that none of the client's pings got past
    // the relay, so the line awaited below can come from ours alone.
    EXPECT_EQ(LogText(srvLog).find("RECEIVED PING PACKET"), std::string::npos);
    // The new channel numbers these 1 and 2. The server accepts them because the relay kept the
    // client's packets with such ids away from it.
    for (int i = 0; i < 2; ++i) relay.SendToServer(*(*ours)->Encrypt(kPingPayload));
    EXPECT_TRUE(testing::WaitUntil(
        [&] { return LogText(srvLog).find("RECEIVED PING PACKET") != std::string::npos; }))
        << LogText(srvLog).substr(LogText(srvLog).size() > 6000 ? LogText(srvLog).size() - 6000 : 0);
  }
}

// ---- LZO framing ----

Vec Compress(ConstBytes in) {
  // LZO1X-1 needs this work memory from its caller. The output is sized for data that doesn't
  // shrink and grows by up to a sixteenth plus a fixed rest.
  std::vector<uint8_t> wrk(LZO1X_1_MEM_COMPRESS);
  Vec out(in.size() + in.size() / 16 + 64 + 3);
  // n carries the buffer size in and the compressed length out, and out is cut to it before the
  // marker byte goes in front.
  lzo_uint n = out.size();
  EXPECT_EQ(lzo1x_1_compress(in.data(), in.size(), out.data(), &n, wrk.data()), LZO_E_OK);
  out.resize(n);
  return Cat({Vec{kLZOCompressed}, out});
}

TEST(LZO, Framing) {
  ASSERT_EQ(lzo_init(), LZO_E_OK);
  Vec ip = Cat({Vec{0x45, 0}, Seeded(18, 1), Vec(1000, 'a'), Str("tail")});
  const Vec packed = Compress(ip);
  // Makes sure that the 1024-byte packet, mostly one repeated letter, really is compressed;
  // otherwise the next check would say little about the decompressor.
  ASSERT_LT(packed.size(), ip.size() / 2);
  EXPECT_EQ(lzo1xDecompressSafe(packed), ip);
  EXPECT_EQ(lzo1xDecompressSafe(Cat({Vec{kLZOUncompressed}, ip})), ip);
  // A marker with nothing behind it is an empty packet in both forms and no error, in contrast to
  // an input without a marker.
  EXPECT_EQ(lzo1xDecompressSafe(Vec{kLZOUncompressed}), Vec{});
  EXPECT_EQ(lzo1xDecompressSafe(Vec{kLZOCompressed}), Vec{});
  EXPECT_EQ(lzoFrameUncompressed(ip), Cat({Vec{0xFA}, ip}));
  // The largest IP packet still comes out; one byte more is a bomb.
  EXPECT_EQ(lzo1xDecompressSafe(Compress(Vec(kMaxLZOOutput, 0)))->size(), kMaxLZOOutput);
  // The bad inputs are nothing at all, two unknown markers (0x45 is the start of a bare IP
  // packet), output one byte and far beyond the limit, a cut stream, a byte left over after the
  // stream, and random data. They all end in the same error, so the caller can't tell them apart.
  const Vec bad[] = {{}, {0x00}, {0x45, 1, 2}, Compress(Vec(kMaxLZOOutput + 1, 0)),
                     Compress(Vec(1 << 20, 0)), Vec(packed.begin(), packed.end() - 3), Cat({packed, Vec{0}}),
                     Cat({Vec{kLZOCompressed}, Seeded(64, 2)})};
  for (const Vec& b : bad) {
    auto r = lzo1xDecompressSafe(b);
    ASSERT_FALSE(r) << b.size();
    EXPECT_TRUE(r.error().SameAs(ErrLZODecompression()));
    EXPECT_EQ(r.error().Text(), "lzo decompression failed");
  }
}

// ---- control messages and PUSH_REPLY ----

std::string Msgs(std::initializer_list<std::string_view> m, std::string_view rest = {}) {
  std::string s;
  // Each message gets its zero byte and rest gets none, so rest stands for a message that is still
  // arriving.
  for (auto x : m) (s += x) += '\0';
  return s += rest;
}

TEST(Push, SplitAndErrors) {
  // The text is held in a named string because the split result consists of views into it.
  const std::string split = Msgs({"A", "", "B"}, "C");
  const auto sp = splitControlMessages(split);
  EXPECT_EQ(sp.Messages, (std::vector<std::string_view>{"A", "", "B"}));
  EXPECT_EQ(sp.Rest, "C");

  // AUTH_FAILED wins wherever it stands; otherwise the first message with an error decides, so the
  // bad peer-id is reported and not the RESTART after it. White space at the end is trimmed. A
  // message without its zero byte isn't looked at, and a route with an unusable mask is no error.
  const std::pair<std::string, std::string> cases[] = {
      {Msgs({"PUSH_REPLY,ping 10", "AUTH_FAILED,bad password \n"}),
       "openvpn authentication failed: AUTH_FAILED,bad password"},
      {Msgs({"RESTART,server going down", "AUTH_FAILED"}), "openvpn authentication failed: AUTH_FAILED"},
      {Msgs({"INFO,x", "HALT  "}), "openvpn server terminated the control session: HALT"},
      {Msgs({"EXIT"}), "openvpn server terminated the control session: EXIT"},
      {Msgs({"PUSH_REPLY,peer-id 16777216", "RESTART"}),
       "invalid openvpn push reply: parse pushed peer-id \"16777216\": strconv.ParseUint: parsing "
       "\"16777216\": value out of range"},
      {Msgs({"PUSH_REPLY,ping 10"}, "AUTH_FAILED"), ""},
      {Msgs({"PUSH_REPLY,route 10.0.0.0 255.0.255.0"}), ""},
  };
  for (const auto& [buf, want] : cases) {
    auto e = controlMessageError(buf);
    EXPECT_EQ(e ? e->Text() : "", want);
  }
  // The keyword must open the message.
  EXPECT_FALSE(controlMessageError(Msgs({" AUTH_FAILED"})));
  auto e = controlMessageError(Msgs({"AUTH_FAILED,x"}));
  EXPECT_TRUE(Is(*e, ErrAuthFailed()));
  // The first finished AUTH_FAILED supplies the text, here with its trailing space trimmed. The
  // second one has no zero byte and doesn't count.
  const std::string late = Msgs({"PUSH_REPLY,ping 1", "AUTH_FAILED,late "}, "AUTH_FAILED,unfinished");
  EXPECT_TRUE(authFailedMsg(late));
  EXPECT_EQ(authFailedError(late).Text(), "openvpn authentication failed: AUTH_FAILED,late");
  EXPECT_FALSE(authFailedMsg("AUTH_FAILED,unfinished"));
  EXPECT_TRUE(Is(*controlMessageError(Msgs({"RESTART"})), ErrServerTerminated()));
}

TEST(Push, ParseOptions) {
  // Valid options are mixed with ones to be skipped: a route with a gapped mask, one without a
  // mask, a bad IPv6 route, a bad DNS address, an unknown name in another case and empty entries.
  // None of them may spoil the rest of the reply.
  std::string msg =
      "PUSH_REPLY,route 10.1.0.0 255.255.0.0,route 10.1.0.0 255.255.0.0, route 10.0.0.0 255.0.255.0,"
      "route 1.2.3.4,route-ipv6 fd00::/64,route-ipv6 bad,ifconfig 10.8.0.6 255.255.255.0,"
      "ifconfig 10.8.0.2 255.0.255.0,ifconfig 10.8.0.10 10.8.0.9,ifconfig-ipv6 fd00::2/64 fd00::1,"
      "dhcp-option DNS 10.8.0.1,dhcp-option DNS fd00::53,dhcp-option DOMAIN example.test,dhcp-option DNS bad,"
      "peer-id 16777215,peer-id 3,cipher  AES-256-GCM ,data-ciphers AES-256-GCM::AES-128-GCM: extra,"
      "ncp-ciphers CHACHA20-POLY1305,auth-token tok123,auth-token-user dXNlcg,block-ipv6,redirect-gateway def1,"
      "Route 9.9.9.9 255.255.255.255,ping 10,,  ,push-continuation 1";
  // Zero bytes at the end are removed before parsing, so neither the last option nor Raw contains
  // them.
  msg.append(2, '\0');
  auto r = parsePushReplyInner(msg);
  ASSERT_TRUE(r) << r.error().Text();
  auto pfx = [](std::string_view s) { return *netip::ParsePrefix(s); };
  // Parsing keeps duplicates, so the same route appears twice; they are dropped later, when
  // replies are merged.
  EXPECT_EQ(r->Routes, (std::vector<netip::Prefix>{pfx("10.1.0.0/16"), pfx("10.1.0.0/16"), pfx("fd00::/64")}));
  EXPECT_EQ(r->Prefixes, (std::vector<netip::Prefix>{pfx("10.8.0.6/24"), pfx("10.8.0.2/32"), pfx("10.8.0.10/32"),
                                                     pfx("fd00::2/64")}));
  EXPECT_EQ(r->DNS, (std::vector<netip::Addr>{*netip::ParseAddr("10.8.0.1"), *netip::ParseAddr("fd00::53")}));
  // The last peer-id wins.
  EXPECT_EQ(r->PeerID, 3u);
  EXPECT_EQ(r->Cipher, "AES-256-GCM");
  // data-ciphers and ncp-ciphers add to one list in the order they arrive. Empty names between
  // colons are dropped, and so is the separate word after the list.
  EXPECT_EQ(r->DataCiphers, (std::vector<std::string>{"AES-256-GCM", "AES-128-GCM", "CHACHA20-POLY1305"}));
  EXPECT_EQ(r->AuthTokenPass, "tok123");
  EXPECT_EQ(r->AuthTokenUser, "user");
  EXPECT_TRUE(r->BlockIPv6 && r->Redirect && r->HasPushReply);
  EXPECT_EQ(r->PushContinuation, 1);
  EXPECT_TRUE(r->Raw.starts_with("PUSH_REPLY,route") && r->Raw.ends_with("push-continuation 1"));
  // 16777215 is the largest 24-bit id and equals the default, so a server that pushes it and one
  // that pushes none look the same afterwards.
  EXPECT_EQ(parsePushReplyInner("PUSH_REPLY,peer-id 16777215")->PeerID, 0xFFFFFFu);
  EXPECT_EQ(parsePushReplyInner("PUSH_REPLY")->PeerID, 0xFFFFFFu);

  // Some faults end the parse where others are skipped: peer ids outside 0 to 16777215, a
  // push-continuation other than 1 or 2, a broken ifconfig address and a token user that isn't
  // Base64. The value is quoted when there is exactly one; with none or two the short text is
  // used.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"PUSH_REPLY,peer-id 16777216",
       "parse pushed peer-id \"16777216\": strconv.ParseUint: parsing \"16777216\": value out of range"},
      {"PUSH_REPLY,peer-id -1", "parse pushed peer-id \"-1\": strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"PUSH_REPLY,push-continuation 3", "invalid push-continuation \"3\""},
      {"PUSH_REPLY,push-continuation x", "invalid push-continuation \"x\""},
      {"PUSH_REPLY,push-continuation", "invalid push-continuation"},
      {"PUSH_REPLY,push-continuation 1 2", "invalid push-continuation"},
      {"PUSH_REPLY,ifconfig 10.8.0.x 255.255.255.0",
       "parse pushed ipv4 address \"10.8.0.x\": ParseAddr(\"10.8.0.x\"): unexpected character (at \"x\")"},
      {"PUSH_REPLY,ifconfig 10.8.0.2 ::1", "openvpn ifconfig requires ipv4 address and mask"},
      {"PUSH_REPLY,ifconfig-ipv6 fd00::2", "parse pushed ipv6 address \"fd00::2\": netip.ParsePrefix(\"fd00::2\"): "
                                           "no '/'"},
      {"PUSH_REPLY,auth-token-user !!!", "decode auth-token-user: illegal base64 data at input byte 0"},
      {"push_reply,ping 1", "unexpected openvpn push message \"push_reply,ping 1\""},
  };
  for (auto [in, want] : bad) EXPECT_EQ(ErrText(parsePushReplyInner(in)), want) << in;
}

TEST(Push, AddressHelpers) {
  EXPECT_EQ(ErrText(parseIPv4Route("10.0.0.0", "255.0.255.0")), "invalid route mask \"255.0.255.0\"");
  EXPECT_EQ(ErrText(parseIPv4Route("::", "255.0.0.0")), "openvpn route requires ipv4 address and mask");
  EXPECT_EQ(parseIPv4Route("10.1.2.3", "255.255.0.0")->ToString(), "10.1.2.3/16");
  EXPECT_TRUE(ErrText(parseIPv4Route("10.0.0.0", "x")).starts_with("parse route mask \"x\": "));
  EXPECT_EQ(parseIPv4Ifconfig("10.8.0.6", "10.8.0.5")->ToString(), "10.8.0.6/32");
  const std::tuple<const char*, int, bool> masks[] = {{"255.255.255.255", 32, true}, {"0.0.0.0", 0, true},
                                                      {"255.255.254.0", 23, true}, {"255.0.255.0", 16, false},
                                                      {"0.0.0.1", 1, false}};
  for (auto [m, bits, contiguous] : masks) {
    const MaskSize s = ipv4MaskSize(*netip::ParseAddr(m));
    EXPECT_EQ(s.Bits, bits) << m;
    EXPECT_EQ(s.Contiguous, contiguous) << m;
  }
  // Base64 is accepted with and without its padding. The variant for the token user also trims
  // white space around the text.
  EXPECT_EQ(decodeBase64Auth("dXNlcg=="), "user");
  EXPECT_EQ(decodeBase64Auth("dXNlcg"), "user");
  EXPECT_EQ(decodeAuthTokenUser("  dXNlcg \n"), "user");
}

TEST(Push, AuthPending) {
  // The wait is 60 s by default and 1800 s at most, and a number too large to hold counts as the
  // maximum. The last valid time-out wins, so "timeout x" after 10 leaves 10. The option must be
  // exactly two words; "timeout 10 extra" is ignored and the default stays.
  const std::pair<std::string_view, std::chrono::seconds> cases[] = {
      {"AUTH_PENDING", 60s},
      {"AUTH_PENDING,timeout 30", 30s},
      {"AUTH_PENDING,timeout 5000", 1800s},
      {"AUTH_PENDING,timeout 99999999999999999999999", 1800s},
      {"AUTH_PENDING,timeout soon", 60s},
      {"AUTH_PENDING,timeout 10,timeout 20", 20s},
      {"AUTH_PENDING,timeout 10,timeout x", 10s},
      {"AUTH_PENDING,timeout 10 extra,msg", 60s},
      {"AUTH_PENDING,,timeout 7", 7s},
  };
  for (auto [in, want] : cases) {
    auto r = parseAuthPendingTimeout(in);
    ASSERT_TRUE(r) << in;
    EXPECT_EQ(r->AuthPendingTimeout, want) << in;
    EXPECT_TRUE(r->hasAuthPending);
    // A notice is no push reply. Whoever waits for one can tell the two apart by this flag even
    // though both use the same record.
    EXPECT_FALSE(r->HasPushReply);
  }
  EXPECT_EQ(ErrText(parseAuthPendingTimeout("PUSH_REPLY")), "not an auth pending message");

  using TP = std::chrono::steady_clock::time_point;
  // Both times lie away from TP{}, because that value means an unset anchor.
  const TP now = TP{} + 1000s, anchor = TP{} + 500s;
  auto r = *parseAuthPendingTimeout("AUTH_PENDING,timeout 30");
  anchorAuthPendingDeadline(r, TP{}, now);
  EXPECT_EQ(r.authPendingUntil, now + 30s);
  // A second call must not move the deadline, even with another anchor; otherwise repeated calls
  // could stretch the wait.
  anchorAuthPendingDeadline(r, anchor, now + 5s);
  EXPECT_EQ(r.authPendingUntil, now + 30s);
  auto a = *parseAuthPendingTimeout("AUTH_PENDING");
  anchorAuthPendingDeadline(a, anchor, now);
  // The end is counted from the anchor and not from now: 500 + 60 = 560 s, which is already past
  // at 1000 s.
  EXPECT_EQ(a.authPendingUntil, anchor + 60s);
  auto plain = *parsePushReplyInner("PUSH_REPLY");
  anchorAuthPendingDeadline(plain, anchor, now);
  EXPECT_EQ(plain.authPendingUntil, TP{});
}

TEST(Push, TakePushReply) {
  // Complete is true once a reply without continuation, or with 1, has been read; 2 means that
  // more follows. A notice alone gives a Reply that isn't complete. With AUTH_FAILED no reply is
  // handed out, and the error has to be fetched with controlMessageError. A malformed reply is
  // dropped from the buffer, as Rest shows.
  struct Case {
    const char* name;
    std::string buf;
    bool reply, complete;
    std::string_view rest;
    int continuation = 0;
  } cases[] = {
      {"nothing finished", "PUSH_REPLY,ping 1", false, false, "PUSH_REPLY,ping 1"},
      {"one reply", Msgs({"PUSH_REPLY,ping 1"}, "INF"), true, true, "INF"},
      {"auth failed wins", Msgs({"PUSH_REPLY,ping 1", "AUTH_FAILED"}), false, false, ""},
      {"continued", Msgs({"PUSH_REPLY,push-continuation 2"}), true, false, "", 2},
      {"continued then final", Msgs({"PUSH_REPLY,push-continuation 2", "PUSH_REPLY,push-continuation 1"}), true,
       true, "", 1},
      {"pending only", Msgs({"AUTH_PENDING,timeout 9", "INFO,x"}), true, false, ""},
      {"malformed skipped", Msgs({"PUSH_REPLY,peer-id x"}), false, false, ""},
      {"pending then reply", Msgs({"AUTH_PENDING,timeout 9", "PUSH_REPLY,push-continuation 2"}, "x"), true, false,
       "x", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TakenPush t = takePushReply(c.buf);
    EXPECT_EQ(t.Reply.has_value(), c.reply);
    EXPECT_EQ(t.Complete, c.complete);
    EXPECT_EQ(t.Rest, c.rest);
    if (t.Reply) {
      EXPECT_EQ(t.Reply->PushContinuation, c.continuation);
    }
  }
  // The buffer is a temporary, so the Rest of this result must not be used afterwards. Reply owns
  // its strings and can be read.
  const TakenPush t = takePushReply(Msgs({"AUTH_PENDING,timeout 9", "PUSH_REPLY,push-continuation 2"}));
  EXPECT_EQ(t.Reply->AuthPendingTimeout, 9s);
  EXPECT_TRUE(t.Reply->HasPushReply);
}

TEST(Push, Merge) {
  auto a = parsePushReplyInner(
      "PUSH_REPLY,dhcp-option DNS 10.8.0.1,route 10.1.0.0 255.255.0.0,peer-id 4,cipher AES-256-GCM,"
      "auth-token old,push-continuation 2,redirect-gateway");
  auto b = parsePushReplyInner(
      "PUSH_REPLY,dhcp-option DNS 10.8.0.1,dhcp-option DNS 10.8.0.2,route 10.1.0.0 255.255.0.0,block-ipv6,"
      "push-continuation 1");
  // The arguments are taken by value, so a and b stay as they are and can be merged again below.
  auto m = mergePushReply(*a, *b);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->DNS.size(), 2u);
  EXPECT_EQ(m->DNS[1].ToString(), "10.8.0.2");
  // Lists are joined without duplicates: the route sent in both portions appears once, and of the
  // two DNS entries in b just the new one is added.
  EXPECT_EQ(m->Routes.size(), 1u);
  // b has no peer-id, and its default 0xFFFFFF counts as "not sent", so it doesn't replace 4.
  // Cipher and token keep their earlier values in the same way.
  EXPECT_EQ(m->PeerID, 4u);
  EXPECT_EQ(m->Cipher, "AES-256-GCM");
  EXPECT_EQ(m->AuthTokenPass, "old");
  // One flag comes from each side: a flag once set stays set.
  EXPECT_TRUE(m->Redirect && m->BlockIPv6);
  // Continuation and Raw come from the newer portion, so 1 replaces 2 and marks the end of the
  // sequence.
  EXPECT_EQ(m->PushContinuation, 1);
  EXPECT_EQ(m->Raw, b->Raw);

  // A notice keeps the reply's continuation; the reply keeps the notice's wait.
  auto pending = parseAuthPendingTimeout("AUTH_PENDING,timeout 30");
  auto withNotice = mergePushReply(*a, *pending);
  EXPECT_EQ(withNotice->PushContinuation, 2);
  EXPECT_EQ(withNotice->PeerID, 4u);
  EXPECT_TRUE(withNotice->HasPushReply);
  auto back = mergePushReply(*withNotice, *b);
  EXPECT_EQ(back->AuthPendingTimeout, 30s);
  EXPECT_TRUE(back->hasAuthPending);
  EXPECT_EQ(back->PushContinuation, 1);

  EXPECT_EQ(mergePushReply(std::nullopt, *b)->Raw, b->Raw);
  EXPECT_EQ(mergePushReply(*a, std::nullopt)->Raw, a->Raw);
  EXPECT_FALSE(mergePushReply(std::nullopt, std::nullopt));

  // The token of a later reply becomes the next record's credentials.
  std::string user = "alice", pass = "secret";
  // Without a token in the reply, neither of the two strings is touched.
  takeOverAuthToken(*b, user, pass);
  EXPECT_EQ(pass, "secret");
  takeOverAuthToken(*parsePushReplyInner("PUSH_REPLY,auth-token T1"), user, pass);
  // A token without a token user replaces the password alone and keeps the name in use.
  EXPECT_EQ(user, "alice");
  EXPECT_EQ(pass, "T1");
  takeOverAuthToken(*parsePushReplyInner("PUSH_REPLY,auth-token T2,auth-token-user Ym9i"), user, pass);
  EXPECT_EQ(user, "bob");
  EXPECT_EQ(pass, "T2");
}

TEST(Push, BufferBound) {
  std::string buf(kMaxTLSControlBuffer - 4, 'x');
  // The limit is inclusive: four bytes bring the buffer to exactly 1048576, and that is still
  // accepted.
  EXPECT_TRUE(appendTLSControl(buf, "abcd"));
  EXPECT_EQ(buf.size(), kMaxTLSControlBuffer);
  EXPECT_TRUE(checkTLSControlBuffer(buf));
  EXPECT_EQ(ErrText(appendTLSControl(buf, "e")), "openvpn TLS control buffer exceeds 1048576 bytes");
  // A refused append leaves the buffer as it was and doesn't add part of the data.
  EXPECT_EQ(buf.size(), kMaxTLSControlBuffer);
  buf += 'e';
  EXPECT_EQ(ErrText(checkTLSControlBuffer(buf)), "openvpn TLS control buffer exceeds 1048576 bytes");
  // A buffer that is already too long is refused even if nothing is added: the check looks at the
  // total and not at the new bytes.
  EXPECT_FALSE(appendTLSControl(buf, ""));
}

}  // namespace
}  // namespace zarvo::openvpn
