// The handshake machine against hand-made ServerHellos: every check that
// guards the client must hold without a server at hand.
#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <random>
#include <zlib.h>
#include <zstd.h>
#include <openssl/evp.h>

#include "lib/tls/tlsengine/handshake.h"
#include "lib/tls/tlsengine/tests/fixtures.h"

namespace zarvo::tlsengine {
namespace {

using hello::ServerHello;

// Pairs the client under test with its own ClientHello, parsed back from the bytes it sent, so
// that a test can echo the session ID and choose groups against what was really offered.
struct Started {
  std::unique_ptr<ClientHandshake> hs;
  hello::ClientHello ch;
};

// Runs a fresh client up to the point where it waits for a ServerHello. Taking the events here
// also empties the queue, so later TakeEvents calls see just what the server's messages caused.
// Chain verification is off because the certificates in these tests lead to no root; the
// CertificateVerify signature is still checked. The checks are EXPECT because ASSERT needs a
// function returning void.
Started Start(hello::HelloID id = {"Chrome", "120"}) {
  Config cfg;
  cfg.server_name = "example.test";
  cfg.hello_id = std::move(id);
  cfg.insecure_skip_verify = true;
  auto hs = std::make_unique<ClientHandshake>(cfg);
  EXPECT_TRUE(hs->Start());
  auto ev = hs->TakeEvents();
  EXPECT_EQ(ev.size(), 1u);
  auto ch = hello::ParseClientHello(ev.at(0).data);
  EXPECT_TRUE(ch);
  return {std::move(hs), *ch};
}

// Builds a TLS 1.3 ServerHello the client accepts, provided `group` is one it sent a share for.
// The public key is real, so the client can complete the key exchange, but the private half is
// dropped on return: a test that needs traffic secrets has to take them from the client's events.
// The key share must stay the last extension, since the "no key share" case removes it with
// pop_back.
ServerHello BaseReply(const hello::ClientHello& ch, uint16_t group = hello::kX25519) {
  ServerHello sh;
  sh.legacy_version = 0x0303;
  hello::RandomBytes(sh.random);
  sh.session_id = ch.session_id;
  sh.cipher_suite = 0x1301;
  auto key = hello::GenerateKeyShare(group);
  hello::Writer w;
  w.U16(group);
  w.Block(2, [&] { w.Raw(key->public_key); });
  sh.extensions = {{hello::kExtSupportedVersions, {0x03, 0x04}}, {hello::kExtKeyShare, w.Take()}};
  return sh;
}

// Swaps in a reply for another group while keeping the echoed session ID; with a different ID the
// client could refuse for that reason and the group check would go untested.
ServerHello BaseReplyFor(const ServerHello& old, uint16_t group) {
  hello::ClientHello ch;
  ch.session_id = old.session_id;
  return BaseReply(ch, group);
}

// A HelloRetryRequest is a ServerHello marked by one fixed random value. Its key share holds just
// the two-byte group with no key, so secp256r1 (23) becomes {0x00, 0x17}. The cookie is a two-byte
// length, 3, and its three bytes, which the client must send back unchanged.
ServerHello RetryRequest(const hello::ClientHello& ch, uint16_t group) {
  ServerHello sh;
  sh.legacy_version = 0x0303;
  sh.random = hello::kHelloRetryRequestRandom;
  sh.session_id = ch.session_id;
  sh.cipher_suite = 0x1301;
  sh.extensions = {{hello::kExtSupportedVersions, {0x03, 0x04}},
                   {hello::kExtKeyShare, {static_cast<uint8_t>(group >> 8), static_cast<uint8_t>(group)}},
                   {hello::kExtCookie, {0, 3, 'c', 'k', 'e'}}};
  return sh;
}

// Each case edits a reply that would otherwise be accepted, and the exact error text shows which
// check refused it. The version cases replace the whole extension list, so the key share goes too;
// expecting a version error there pins that the version is judged before a missing share is
// reported.
TEST(Handshake, ServerHelloChecks) {
  struct Case {
    std::string name;
    std::function<void(ServerHello&)> edit;
    std::string error;
  };
  // Static so that the captureless lambda below can use it. RFC 8446 has a TLS 1.3 server put
  // these eight bytes at the end of its random when it negotiates TLS 1.2.
  static const uint8_t kDowngrade[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
  std::vector<Case> cases = {
      {"session id not echoed", [](ServerHello& s) { s.session_id[0] ^= 1; }, "tls: server echoed an invalid session ID"},
      {"unoffered suite", [](ServerHello& s) { s.cipher_suite = 0x1304; }, "tls: server chose an unconfigured cipher suite"},
      {"unshared group", [](ServerHello& s) { s = BaseReplyFor(s, hello::kSecp256r1); }, "tls: server selected unsupported group"},
      {"no key share", [](ServerHello& s) { s.extensions.pop_back(); }, "tls: server did not send a key share"},
      {"old version", [](ServerHello& s) { s.extensions = {{hello::kExtSupportedVersions, {0x03, 0x02}}}; },
       "tls: server selected unsupported protocol version 302"},
      {"1.2 through supported_versions", [](ServerHello& s) { s.extensions = {{hello::kExtSupportedVersions, {0x03, 0x03}}}; },
       "tls: server selected TLS 1.2, which this client does not accept"},
      {"downgrade sentinel",
       [](ServerHello& s) {
         // With no supported_versions the version falls back to legacy_version 0x0303, TLS 1.2,
         // and the suite is changed to a 1.2 one to match. The sentinel must then be reported
         // rather than the plain refusal of TLS 1.2.
         s.extensions.clear();
         s.cipher_suite = 0xc02b;
         std::copy(kDowngrade, kDowngrade + 8, s.random.end() - 8);
       },
       "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"},
      {"compression", [](ServerHello& s) { s.compression_method = 1; }, "tls: server selected unsupported compression format"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client for each case, because a handshake keeps state from the messages it has
    // handled.
    auto st = Start();
    auto sh = BaseReply(st.ch);
    sh.session_id = st.ch.session_id;
    c.edit(sh);
    auto r = st.hs->HandleMessage(Level::Initial, sh.Marshal());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    // Alert 0 is close_notify, an orderly close, so a refusal must map to some other code.
    EXPECT_NE(AlertFor(r.error()), 0);
  }
}

TEST(Handshake, GoodServerHelloSetsHandshakeKeys) {
  auto st = Start();
  auto r = st.hs->HandleMessage(Level::Initial, BaseReply(st.ch).Marshal());
  ASSERT_TRUE(r) << r.error().Text();
  auto ev = st.hs->TakeEvents();
  ASSERT_EQ(ev.size(), 2u);
  // The read secret comes first and the write secret second; FullFlightWithApplicationSettings
  // picks the two by this position.
  EXPECT_EQ(ev[0].kind, HandshakeEvent::ReadSecret);
  EXPECT_EQ(ev[1].kind, HandshakeEvent::WriteSecret);
  EXPECT_EQ(ev[0].level, Level::Handshake);
  EXPECT_NE(ev[0].data, ev[1].data);
  // A message at the wrong level or of the wrong type is refused.
  std::vector<uint8_t> ee = {hello::kEncryptedExtensions, 0, 0, 2, 0, 0};
  EXPECT_FALSE(st.hs->HandleMessage(Level::Initial, ee));
  // The level is right this time, but EncryptedExtensions is due before Finished.
  std::vector<uint8_t> fin = {hello::kFinished, 0, 0, 1, 0};
  EXPECT_FALSE(st.hs->HandleMessage(Level::Handshake, fin));
}

TEST(Handshake, HelloRetryRequest) {
  auto st = Start();
  auto r = st.hs->HandleMessage(Level::Initial, RetryRequest(st.ch, hello::kSecp256r1).Marshal());
  ASSERT_TRUE(r) << r.error().Text();
  auto ev = st.hs->TakeEvents();
  ASSERT_EQ(ev.size(), 1u);
  auto ch2 = hello::ParseClientHello(ev[0].data);
  ASSERT_TRUE(ch2);
  // The new hello carries a share for the requested group alone; the shares of the first hello are
  // gone.
  auto shares = *ch2->KeyShares();
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_EQ(shares[0].group, hello::kSecp256r1);
  EXPECT_EQ(ch2->Find(hello::kExtCookie)->data, (std::vector<uint8_t>{0, 3, 'c', 'k', 'e'}));
  EXPECT_EQ(ch2->session_id, st.ch.session_id);
  EXPECT_EQ(ch2->random, st.ch.random);
  // After a retry the first ClientHello is replaced in the transcript by a synthetic message_hash
  // message holding its hash, so that type must be the first byte.
  EXPECT_EQ(st.hs->Transcript()[0], hello::kMessageHash);
  // The rest of the hello is unchanged and in place (padding comes and
  // goes with the length, as BoringSSL recomputes it).
  auto types = [](const hello::ClientHello& c) {
    std::vector<uint16_t> t;
    // The cookie is skipped because it came with the retry and so appears in the second hello
    // only. Types and their order are compared, not contents, since key_share has to differ.
    for (auto& e : c.extensions)
      if (e.type != hello::kExtPadding && e.type != hello::kExtCookie) t.push_back(e.type);
    return t;
  };
  EXPECT_EQ(types(*ch2), types(st.ch));
  // A second retry is refused.
  auto again = st.hs->HandleMessage(Level::Initial, RetryRequest(st.ch, hello::kSecp384r1).Marshal());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "tls: server sent two HelloRetryRequest messages");

  // Retrying for a group already shared, or never offered, is refused.
  for (uint16_t g : {uint16_t{hello::kX25519}, uint16_t{hello::kFfdhe2048}}) {
    auto s2 = Start();
    auto bad = s2.hs->HandleMessage(Level::Initial, RetryRequest(s2.ch, g).Marshal());
    ASSERT_FALSE(bad) << g;
    EXPECT_EQ(bad.error().Text(), "tls: server selected unsupported group");
  }

  // The ServerHello after a retry must keep the retry's cipher suite, even
  // one the client offered.
  for (uint16_t suite : {uint16_t{0x1301}, uint16_t{0x1302}}) {
    SCOPED_TRACE(suite);
    auto s3 = Start();
    ASSERT_TRUE(s3.hs->HandleMessage(Level::Initial, RetryRequest(s3.ch, hello::kSecp256r1).Marshal()));
    // The share must be for secp256r1 now, as the retry replaced the X25519 one.
    auto sh = BaseReply(s3.ch, hello::kSecp256r1);
    sh.cipher_suite = suite;
    auto r = s3.hs->HandleMessage(Level::Initial, sh.Marshal());
    // 0x1301 is the suite the retry named, so this round must succeed and record the new group.
    // 0x1302 uses SHA-384, while the transcript was already restarted with a SHA-256 hash of the
    // first hello.
    if (suite == 0x1301) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(s3.hs->State().key_share_group, hello::kSecp256r1);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "tls: server changed cipher suite after a HelloRetryRequest");
    EXPECT_EQ(AlertFor(r.error()), kAlertIllegalParameter);
  }
}

// `alg` is the RFC 8879 code: 1 zlib, 2 brotli, otherwise zstd (3). `n` goes in as the room
// available and comes out as the bytes written. The extra 1024 bytes leave room for the format's
// overhead on small input: the 709-byte body below gets a 1733-byte buffer.
std::vector<uint8_t> Compress(uint16_t alg, const std::vector<uint8_t>& in) {
  std::vector<uint8_t> out(in.size() + 1024);
  size_t n = out.size();
  if (alg == 1) {
    // zlib wants a uLongf pointer, which need not be the same type as size_t, hence the copy in
    // and out.
    uLongf z = n;
    compress(out.data(), &z, in.data(), in.size());
    n = z;
  } else if (alg == 2) {
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(), in.data(), &n, out.data());
  } else {
    n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3);
  }
  out.resize(n);
  return out;
}

// RFC 8879: a server that takes up compress_certificate sends the chain
// compressed; the transcript keeps the compressed message.
TEST(Handshake, CompressedCertificate) {
  // A repeating filler, not a real certificate: the test needs just the bytes to come back
  // unchanged in peer_certificates.
  std::vector<uint8_t> der(700);
  for (size_t i = 0; i < der.size(); ++i) der[i] = static_cast<uint8_t>(i % 7);
  hello::Writer cert;
  // A Certificate body: an empty request context, then a list with one entry and its empty
  // extensions. The entry's length is 700 and the list's 705 (3 + 700 + 2), which makes 709 bytes
  // in all.
  cert.U8(0);
  cert.Block(3, [&] {
    cert.Block(3, [&] { cert.Raw(der); });
    cert.U16(0);
  });
  auto body = cert.Take();
  struct Case {
    std::string name;
    hello::HelloID id;
    uint16_t alg;
    int damage;  // 0 none, 1 wrong length, 2 corrupt data
    std::string error;
  };
  // The hello ID decides which algorithms were offered. Chrome 120 takes brotli but not zlib, so
  // the "unoffered" case sends valid zlib data and must fail on the algorithm alone.
  std::vector<Case> cases = {
      {"brotli", {"Chrome", "120"}, 2, 0, ""},
      {"zlib", {"Firefox", "148"}, 1, 0, ""},
      {"zstd", {"Firefox", "148"}, 3, 0, ""},
      {"unoffered", {"Chrome", "120"}, 1, 0, "tls: server used an unoffered certificate compression"},
      {"wrong length", {"Chrome", "120"}, 2, 1, "tls: failed to decompress the server certificate"},
      {"corrupt", {"Safari", "16.0"}, 1, 2, "tls: failed to decompress the server certificate"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = Start(c.id);
    ASSERT_TRUE(st.hs->HandleMessage(Level::Initial, BaseReply(st.ch).Marshal()));
    // An EncryptedExtensions message with an empty extension list; the client expects it before
    // any certificate.
    std::vector<uint8_t> ee = {hello::kEncryptedExtensions, 0, 0, 2, 0, 0};
    ASSERT_TRUE(st.hs->HandleMessage(Level::Handshake, ee));
    auto packed = Compress(c.alg, body);
    if (c.damage == 2) {
      // Cutting three bytes removes most of zlib's four-byte Adler-32 trailer, so the stream
      // cannot end properly whatever the flipped byte does. The message lengths are written
      // afterwards from the shortened data, so the framing stays right and decompression is what
      // fails.
      packed[packed.size() / 2] ^= 0xff;
      packed.erase(packed.end() - 3, packed.end());
    }
    hello::Writer w;
    w.U8(hello::kCompressedCertificate);
    w.Block(3, [&] {
      w.U16(c.alg);
      // The declared uncompressed length. With damage 1 it says 710 for a body of 709, which must
      // be refused although the data itself unpacks.
      w.U24(static_cast<uint32_t>(body.size() + (c.damage == 1 ? 1 : 0)));
      w.Block(3, [&] { w.Raw(packed); });
    });
    auto msg = w.Take();
    auto r = st.hs->HandleMessage(Level::Handshake, msg);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_EQ(st.hs->State().peer_certificates.size(), 1u);
    EXPECT_EQ(st.hs->State().peer_certificates[0], der);
    // The transcript must end with the message as it arrived, because both peers hash the
    // compressed form. The size check keeps the iterator subtraction below in range.
    auto& t = st.hs->Transcript();
    ASSERT_GE(t.size(), msg.size());
    EXPECT_TRUE(std::equal(msg.begin(), msg.end(), t.end() - static_cast<std::ptrdiff_t>(msg.size())));
  }
}

// A whole TLS 1.3 server flight made here (self-signed P-256 certificate),
// so the client's side of ALPS, CertificateVerify and both Finished
// messages is checked byte by byte.
TEST(Handshake, FullFlightWithApplicationSettings) {
  auto self_signed = fixtures::MakeSelfSigned("P-256", "example.test");
  // Borrowed from self_signed, which outlives every round of the loop.
  EVP_PKEY* key = self_signed.key.get();
  const auto& der = self_signed.der;

  for (int damage : {0, 1, 2}) {  // none, signature, server Finished
    SCOPED_TRACE(damage);
    auto st = Start({"Chrome", "120"});
    ASSERT_TRUE(st.hs->HandleMessage(Level::Initial, BaseReply(st.ch).Marshal()));
    auto keys = st.hs->TakeEvents();
    // The client's read secret is the server's write secret. The test uses it to make the server's
    // Finished and c_hs to check the client's.
    auto s_hs = keys.at(0).data, c_hs = keys.at(1).data;
    auto message = [](uint8_t type, const std::vector<uint8_t>& body) {
      hello::Writer w;
      w.U8(type);
      w.Block(3, [&] { w.Raw(body); });
      return w.Take();
    };
    // Accepts h2 and application settings. Taking up the latter makes the client send an
    // EncryptedExtensions of its own, checked at the end.
    hello::Writer ee;
    ee.Block(2, [&] {
      ee.U16(hello::kExtALPN);
      ee.Block(2, [&] { ee.Raw(hello::EncodeALPN({"h2"})); });
      ee.U16(hello::kExtApplicationSettingsOld);
      ee.Block(2, [&] { ee.Raw(std::vector<uint8_t>{0, 3, 0, 0, 0}); });
    });
    auto r = st.hs->HandleMessage(Level::Handshake, message(hello::kEncryptedExtensions, ee.Take()));
    ASSERT_TRUE(r) << r.error().Text();
    hello::Writer cert;
    cert.U8(0);
    cert.Block(3, [&] {
      cert.Block(3, [&] { cert.Raw(der); });
      cert.U16(0);
    });
    ASSERT_TRUE(st.hs->HandleMessage(Level::Handshake, message(hello::kCertificate, cert.Take())));

    // The content signed under RFC 8446: 64 spaces, the label, a zero byte and the transcript
    // hash, here 64 + 33 + 1 + 32 = 130 bytes. The hash must be taken after the client has handled
    // Certificate and before it sees CertificateVerify.
    std::vector<uint8_t> content(64, 0x20);
    std::string label = "TLS 1.3, server CertificateVerify";
    content.insert(content.end(), label.begin(), label.end());
    content.push_back(0);
    auto th = HashOf(Hash::SHA256, st.hs->Transcript());
    content.insert(content.end(), th.begin(), th.end());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t siglen = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key);
    // The first call gives an upper bound for the size, the second the true length. DER-encoded
    // ECDSA signatures vary in length, so the buffer is trimmed afterwards.
    EVP_DigestSign(md, nullptr, &siglen, content.data(), content.size());
    std::vector<uint8_t> sig(siglen);
    EVP_DigestSign(md, sig.data(), &siglen, content.data(), content.size());
    sig.resize(siglen);
    EVP_MD_CTX_free(md);
    if (damage == 1) sig[sig.size() / 2] ^= 1;
    hello::Writer cv;
    // ecdsa_secp256r1_sha256, which matches the P-256 key and the digest used above.
    cv.U16(0x0403);
    cv.Block(2, [&] { cv.Raw(sig); });
    r = st.hs->HandleMessage(Level::Handshake, message(hello::kCertificateVerify, cv.Take()));
    if (damage == 1) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "tls: invalid signature by the server certificate");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();

    // Finished is an HMAC over the transcript up to and including CertificateVerify, so it can be
    // computed only once the client has accepted that message. SHA-256 and the length 32 follow
    // from suite 0x1301.
    auto fin = Hmac(Hash::SHA256, ExpandLabel(Hash::SHA256, s_hs, "finished", {}, 32),
                    HashOf(Hash::SHA256, st.hs->Transcript()));
    if (damage == 2) fin[0] ^= 1;
    r = st.hs->HandleMessage(Level::Handshake, message(hello::kFinished, fin));
    if (damage == 2) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "tls: invalid server finished hash");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(st.hs->Complete());
    EXPECT_EQ(st.hs->State().negotiated_protocol, "h2");
    auto ev = st.hs->TakeEvents();
    // The order matters to whoever carries the events out: the flight has to leave under the
    // handshake keys before the write secret changes to the application one.
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(ev[0].kind, HandshakeEvent::ReadSecret);
    EXPECT_EQ(ev[1].kind, HandshakeEvent::Send);
    EXPECT_EQ(ev[2].kind, HandshakeEvent::WriteSecret);
    EXPECT_EQ(ev[3].kind, HandshakeEvent::Complete);
    // Our flight: client EncryptedExtensions with an empty ALPS entry, then
    // Finished over everything before it.
    auto& flight = ev[1].data;
    // The body length 6 covers a two-byte list length (4), the extension type 0x4469 and a zero
    // data length.
    std::vector<uint8_t> cee = {hello::kClientEncryptedExtensions, 0, 0, 6, 0, 4, 0x44, 0x69, 0, 0};
    ASSERT_GT(flight.size(), cee.size() + 4);
    EXPECT_TRUE(std::equal(cee.begin(), cee.end(), flight.begin()));
    auto& t = st.hs->Transcript();
    // Drops the client's own Finished, a 4-byte header and 32 bytes of HMAC, which the transcript
    // already ends with and which cannot cover itself.
    std::vector<uint8_t> before(t.begin(), t.end() - 36);
    auto want = Hmac(Hash::SHA256, ExpandLabel(Hash::SHA256, c_hs, "finished", {}, 32), HashOf(Hash::SHA256, before));
    std::vector<uint8_t> got(flight.end() - 32, flight.end());
    EXPECT_EQ(flight[cee.size()], hello::kFinished);
    EXPECT_EQ(got, want);
  }
}

// The fuzz target needs clang; until it builds, mutated server messages
// run here under the sanitizers: any verdict is fine, a crash is not.
TEST(Handshake, MutatedServerMessagesNeverCrash) {
  // The fixed seed repeats the same sequence of draws, though the hellos' own random bytes do not
  // come from this generator.
  std::mt19937 rng(7);
  auto mutate = [&](std::vector<uint8_t> m) {
    // Needs a message with its 4-byte header. The XOR value is 1 to 255, so that byte always
    // changes. The resize gives 4 to size + 3 bytes: it keeps the header, and either cuts the body
    // or adds up to three zeros.
    switch (rng() % 4) {
      case 0: m[rng() % m.size()] ^= static_cast<uint8_t>(1 + rng() % 255); break;
      case 1: m.resize(4 + rng() % m.size()); break;
      case 2: m.insert(m.begin() + static_cast<std::ptrdiff_t>(rng() % m.size()), static_cast<uint8_t>(rng())); break;
      default: m[1 + rng() % 3] = static_cast<uint8_t>(rng()); break;  // the length
    }
    return m;
  };
  std::vector<std::vector<uint8_t>> later = {
      {hello::kEncryptedExtensions, 0, 0, 9, 0, 7, 0, 16, 0, 3, 2, 'h', '2'},
      {hello::kCertificate, 0, 0, 11, 0, 0, 0, 7, 0, 0, 2, 0x30, 0x00, 0, 0},
      {hello::kCertificateVerify, 0, 0, 6, 4, 3, 0, 2, 0x30, 0},
      {hello::kCompressedCertificate, 0, 0, 9, 0, 2, 0, 0, 9, 0, 0, 1, 0},
      {hello::kCertificateRequest, 0, 0, 3, 0, 0, 0},
  };
  for (int i = 0; i < 400; ++i) {
    auto st = Start(i % 2 ? hello::HelloID{"Chrome", "120"} : hello::HelloID{"Firefox", "148"});
    auto sh = BaseReply(st.ch).Marshal();
    // Rounds 0, 3, 6 and so on, 134 of the 400, damage the ServerHello itself. The others send it
    // intact, so that the client gets as far as the handshake-level messages. As 3 is odd, both
    // hello IDs take turns in either kind of round.
    if (i % 3 == 0) {
      (void)st.hs->HandleMessage(Level::Initial, mutate(sh));
      continue;
    }
    if (!st.hs->HandleMessage(Level::Initial, sh)) continue;
    for (auto& m : later) {
      // About half of the messages go in unmutated, and the first refusal ends the round.
      auto r = st.hs->HandleMessage(Level::Handshake, rng() % 2 ? mutate(m) : m);
      if (!r) break;
    }
  }
}

}  // namespace
}  // namespace zarvo::tlsengine
