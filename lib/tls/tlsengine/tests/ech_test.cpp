// Encrypted ClientHello: config choice, the sealed outer hello, the
// server's opening of it, and whole handshakes of the client machine with a
// small TLS 1.3 server written out here (it derives its keys on its own, so
// a client on the wrong transcript fails its Finished check).
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"
#include "lib/tls/tlsengine/conn.h"

#include "lib/tls/tlsengine/ech.h"
#include "lib/tls/tlsengine/handshake.h"
#include "lib/tls/hello/keyshare.h"
#include "lib/tls/tlsengine/server.h"
#include "lib/tls/tlsengine/tests/fixtures.h"

namespace zarvo::tlsengine {
namespace {

namespace hpke = crypto::hpke;
using Bytes = std::vector<uint8_t>;
namespace asio = boost::asio;

using fixtures::RunOn;
using Cert = fixtures::SelfSigned;

// Serializes one ECHConfig by hand: the version, then a two-byte length over all that follows.
// Nothing is checked, so a test can hand in a key of the wrong size, an odd version or a bad name
// and get exactly those bytes. The length sits at bytes 2 and 3, which the "trailing byte in a
// config" case relies on.
Bytes ConfigBytes(uint8_t id, uint16_t kem, const Bytes& pk, std::vector<ech::SymmetricSuite> suites,
                  uint8_t max_name, const std::string& name, std::vector<hello::Extension> exts = {},
                  uint16_t version = ech::kVersion) {
  hello::Writer w;
  w.U16(version);
  w.Block(2, [&] {
    w.U8(id);
    w.U16(kem);
    w.Block(2, [&] { w.Raw(pk); });
    w.Block(2, [&] {
      // Each suite takes four bytes, so the block length is four times the number of suites.
      for (auto s : suites) {
        w.U16(s.kdf);
        w.U16(s.aead);
      }
    });
    w.U8(max_name);
    w.Block(1, [&] { w.Raw(name); });
    // The extensions block is written even when there are none; it is then just two zero bytes.
    w.Block(2, [&] {
      for (auto& e : exts) {
        w.U16(e.type);
        w.Block(2, [&] { w.Raw(e.data); });
      }
    });
  });
  return w.Take();
}

// Joins already serialized configs under one two-byte total length. With no configs the result is
// the two bytes 0, 0: a well-formed list that offers nothing, which differs from an empty byte
// vector.
Bytes List(const std::vector<Bytes>& configs) {
  hello::Writer w;
  w.Block(2, [&] {
    for (auto& c : configs) w.Raw(c);
  });
  return w.Take();
}

// Both ends of one test key: the server part holds the private key with its config, and the list
// is what a client is configured with.
struct Key {
  EchServerKey server;
  Bytes list;  // a list holding only this config
};

// Makes a fresh key pair on every call. Two calls with the same id and public name therefore give
// configs that differ only in the public key, which the rejection tests need.
Key NewKey(uint8_t id, const std::string& public_name, hpke::KemId kem = hpke::KemId::kDhkemX25519HkdfSha256,
           std::vector<ech::SymmetricSuite> suites = {{1, 1}}, uint8_t max_name = 32) {
  auto kp = hpke::GenerateKeyPair(kem);
  Key k;
  k.server.config = ConfigBytes(id, static_cast<uint16_t>(kem), kp.public_key, suites, max_name, public_name);
  k.server.private_key = kp.private_key;
  // Set by default so that RetryConfigs includes the key; a test that wants it left out clears the
  // flag afterwards.
  k.server.send_as_retry = true;
  k.list = List({k.server.config});
  return k;
}

// Table test for picking a config. In the "skipped" cases the unusable config has id 1 and stands
// before the good one with id 7, so getting 7 back proves the first was passed over and not merely
// that some config was found.
TEST(EchConfig, ChooseConfig) {
  auto x = hpke::GenerateKeyPair(hpke::KemId::kDhkemX25519HkdfSha256).public_key;
  auto p = hpke::GenerateKeyPair(hpke::KemId::kDhkemP256HkdfSha256).public_key;
  // The reference config, reused by most cases. Its contents are 58 bytes (1 id, 2 KEM, 34 key, 6
  // suites, 1 name limit, 12 name, 2 extensions), or 62 with the version and length.
  auto good = ConfigBytes(7, 0x20, x, {{1, 1}}, 0, "public.test");
  struct Case {
    std::string name;
    Bytes list;
    int chosen_id;  // -1: error
    std::string error;
    // The suite expected to be chosen; only cases that expect something else spell it out. Error
    // cases don't look at it.
    ech::SymmetricSuite suite{1, 1};
  };
  std::vector<Case> cases = {
      {"one good", List({good}), 7, ""},
      {"p-256, second suite usable",
       List({ConfigBytes(3, 0x10, p, {{1, 0xffff}, {2, 2}}, 0, "p.test")}),
       3,
       "",
       {2, 2}},
      {"unknown kem skipped", List({ConfigBytes(1, 0x21, x, {{1, 1}}, 0, "a.test"), good}), 7, ""},
      {"short key skipped", List({ConfigBytes(1, 0x20, Bytes(31, 1), {{1, 1}}, 0, "a.test"), good}), 7, ""},
      {"only export-only", List({ConfigBytes(1, 0x20, x, {{1, 0xffff}}, 0, "a.test"), good}), 7, ""},
      {"mandatory extension skipped",
       List({ConfigBytes(1, 0x20, x, {{1, 1}}, 0, "a.test", {{0x8001, {}}}), good}), 7, ""},
      {"optional extension kept",
       List({ConfigBytes(2, 0x20, x, {{3, 3}}, 0, "a.test", {{0x0001, {1}}})}),
       2,
       "",
       {3, 3}},
      {"other version skipped", List({ConfigBytes(1, 0x20, x, {{1, 1}}, 0, "a.test", {}, 0xfe0a), good}), 7,
       ""},
      {"ipv4 public name", List({ConfigBytes(1, 0x20, x, {{1, 1}}, 0, "192.0.2.1")}), -1,
       "tls: EncryptedClientHelloConfigList contains no valid configs"},
      {"hex public name", List({ConfigBytes(1, 0x20, x, {{1, 1}}, 0, "a.0x7f")}), -1,
       "tls: EncryptedClientHelloConfigList contains no valid configs"},
      {"empty label", List({ConfigBytes(1, 0x20, x, {{1, 1}}, 0, "a..test")}), -1,
       "tls: EncryptedClientHelloConfigList contains no valid configs"},
      {"empty list", List({}), -1, "tls: EncryptedClientHelloConfigList contains no valid configs"},
      {"list length off",
       [&] {
         // Raises the low byte of the list length from 62 to 63, so the list claims one byte more
         // than it has.
         auto l = List({good});
         l[1]++;
         return l;
       }(),
       -1, "tls: malformed ECHConfigList"},
      {"trailing byte in a config",
       [&] {
         // Here the damage is inside the config. The extra byte is covered by the config's own
         // length (58 becomes 59) and List computes a correct outer length, so only the parser of
         // the contents can notice the leftover byte.
         auto c = good;
         c.push_back(0);
         c[3]++;
         return List({c});
       }(),
       -1, "tls: malformed ECHConfig"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ech::ChooseConfig(c.list);
    // The exact text matters: a broken encoding and a well-formed list with nothing usable are
    // different errors.
    if (c.chosen_id < 0) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->config.config_id, c.chosen_id);
    EXPECT_EQ(static_cast<uint16_t>(r->suite.kdf), c.suite.kdf);
    EXPECT_EQ(static_cast<uint16_t>(r->suite.aead), c.suite.aead);
  }
  // The raw bytes are the entry as published (they go into the HPKE info).
  auto parsed = ech::ParseConfigList(List({good}));
  // Stops here on a parse failure, since the next line reads the first entry.
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->at(0).raw, good);
}

// The retry list keeps the order of the keys and leaves out those not marked for it. Here b is
// unmarked, so a and c remain.
TEST(EchConfig, RetryConfigs) {
  auto a = NewKey(1, "a.test"), b = NewKey(2, "b.test"), c = NewKey(3, "c.test");
  b.server.send_as_retry = false;
  std::vector<EchServerKey> keys = {a.server, b.server, c.server};
  auto list = ech::RetryConfigs(keys);
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, List({a.server.config, c.server.config}));
  std::vector<EchServerKey> none = {b.server};
  // With no marked key the result is no value at all, not a list of length zero, so a server can
  // tell that there is nothing to send.
  EXPECT_FALSE(ech::RetryConfigs(none));
}

// The types of a hello's extensions, in order.
std::vector<uint16_t> Types(const hello::ClientHello& ch) {
  std::vector<uint16_t> t;
  for (auto& e : ch.extensions) t.push_back(e.type);
  return t;
}

// Builds the client side of an offer. An empty list means no offer is made. Verification is
// skipped because the server certificates in these tests are self-signed; tests that care about
// names set verify_peer on the result.
Config ClientConfig(const Bytes& list, hello::HelloID id, std::string name = "secret.test") {
  Config cfg;
  cfg.server_name = std::move(name);
  cfg.hello_id = std::move(id);
  cfg.ech_config_list = list;
  cfg.insecure_skip_verify = true;
  return cfg;
}

// What the client put on the wire for its first hello.
Bytes FirstHello(ClientHandshake& hs) {
  // Uses EXPECT because the fatal ASSERT macros cannot be used in a function that returns a value.
  EXPECT_TRUE(hs.Start());
  auto ev = hs.TakeEvents();
  EXPECT_EQ(ev.size(), 1u);
  // The checked at() throws if the client produced no event, instead of reading past the end.
  return ev.at(0).data;
}

// For each browser preset and suite, checks three things on one hello: the outer hello still looks
// like the preset, the ECH extension has the right layout, and the server recovers the same inner
// hello the client holds.
TEST(EchSeal, OuterKeepsThePresetShapeAndOpens) {
  struct Case {
    hello::HelloID id;
    hpke::KemId kem;
    ech::SymmetricSuite suite;
  };
  std::vector<Case> cases = {
      {{"Chrome", "133"}, hpke::KemId::kDhkemX25519HkdfSha256, {1, 1}},
      {{"Chrome", "106"}, hpke::KemId::kDhkemP256HkdfSha256, {2, 2}},  // no GREASE ECH slot
      {{"Firefox", "148"}, hpke::KemId::kDhkemX25519HkdfSha256, {3, 3}},
      {{"Safari", "26.3"}, hpke::KemId::kDhkemX25519HkdfSha256, {1, 3}},
      {{"", ""}, hpke::KemId::kDhkemP256HkdfSha256, {1, 1}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.id.client + " " + c.id.version);
    // The name limit of 40 lies above both test names (6 and 31 characters), so both should be
    // padded to the same size.
    auto key = NewKey(9, "public.test", c.kem, {c.suite}, 40);
    std::vector<EchServerKey> keys = {key.server};
    // Zero until the first name has run; the second name is then compared with the size left by
    // the first.
    size_t payload_size = 0;
    // Names of different lengths up to maximum_name_length give payloads
    // of one size: the length of the real name does not show.
    for (std::string name : {"a.test", "a-much-longer-name.example.test"}) {
      SCOPED_TRACE(name);
      // A new client for each name, so each round has its own randoms and its own encapsulated
      // key.
      ClientHandshake hs(ClientConfig(key.list, c.id, name));
      auto wire = FirstHello(hs);
      EXPECT_EQ(wire, hs.RawClientHello());
      auto outer = hello::ParseClientHello(wire);
      ASSERT_TRUE(outer);
      // The hello built from the preset, used as the reference for what the outer hello should
      // look like.
      const auto& base = hs.Hello().hello;

      // The outer hello is the preset's: same fields and extension order,
      // only the name and the ECH extension differ.
      // (Padding comes and goes with the length, as the preset pads.)
      auto want = Types(base);
      // A preset without an ECH slot gets the extension just before padding. If there is no
      // padding either, find returns the end and the insert appends it.
      if (!base.Find(hello::kExtEncryptedClientHello)) {
        auto pad = std::find(want.begin(), want.end(), hello::kExtPadding);
        want.insert(pad, hello::kExtEncryptedClientHello);
      }
      // Padding is dropped from both lists only after it has served to locate the insertion point
      // above.
      std::erase(want, hello::kExtPadding);
      auto got = Types(*outer);
      std::erase(got, hello::kExtPadding);
      EXPECT_EQ(got, want);
      EXPECT_EQ(outer->ServerName(), "public.test");
      EXPECT_EQ(outer->cipher_suites, base.cipher_suites);
      // The outer hello keeps the original random; the inner one gets its own, as checked further
      // down.
      EXPECT_EQ(outer->random, base.random);
      for (auto& e : outer->extensions) {
        // These three may differ in content; every other extension must match the preset's byte
        // for byte.
        if (e.type == hello::kExtServerName || e.type == hello::kExtEncryptedClientHello ||
            e.type == hello::kExtPadding)
          continue;
        EXPECT_EQ(e.data, base.Find(e.type)->data) << e.type;
      }
      // Reads the extension in wire order: type, KDF, AEAD, config id, encapsulated key, payload.
      // The variables start uninitialized, so the fatal assertion has to come before any of them
      // is used.
      hello::Reader r(outer->Find(hello::kExtEncryptedClientHello)->data);
      uint8_t type, id;
      uint16_t kdf, aead;
      hello::ConstBytes enc, payload;
      ASSERT_TRUE(r.U8(type) && r.U16(kdf) && r.U16(aead) && r.U8(id) && r.Block(2, enc) &&
                  r.Block(2, payload));
      EXPECT_EQ(type, 0);
      EXPECT_EQ(kdf, c.suite.kdf);
      EXPECT_EQ(aead, c.suite.aead);
      EXPECT_EQ(id, 9);
      // An X25519 encapsulated key is 32 bytes; for P-256 it is an uncompressed point, 1 + 32 + 32
      // = 65 bytes.
      EXPECT_EQ(enc.size(), c.kem == hpke::KemId::kDhkemX25519HkdfSha256 ? 32u : 65u);
      // Take off the 16-byte AEAD tag and the padded plaintext must be a multiple of 32. A payload
      // of 272 bytes, for example, would hold 256 bytes of plaintext.
      EXPECT_EQ((payload.size() - 16) % 32, 0u);
      if (payload_size) {
        EXPECT_EQ(payload.size(), payload_size);
      }
      payload_size = payload.size();

      // The result has two levels: an error for a broken offer, and an empty value when no key
      // opens it. Both have to be ruled out before the inner hello is read.
      auto opened = ech::OpenClientHello(wire, keys);
      ASSERT_TRUE(opened) << opened.error().Text();
      ASSERT_TRUE(*opened);
      auto& inner = (*opened)->inner;
      // The server rebuilds the inner hello from the compressed form, and it must match the
      // client's copy byte for byte. Both sides hash it into the transcript, so a single differing
      // byte would break the handshake later.
      EXPECT_EQ((*opened)->inner_raw, hs.RawInnerClientHello());
      EXPECT_EQ(inner.ServerName(), name);
      // The sealed form carries no session id; the server fills it in from the outer hello.
      EXPECT_EQ(inner.session_id, outer->session_id);
      EXPECT_NE(inner.random, outer->random);
      // The inner hello marks itself with a one-byte extension of value 1, where the outer one
      // starts with 0.
      EXPECT_EQ(inner.Find(hello::kExtEncryptedClientHello)->data, Bytes{1});
      // Size hiding is done by zero bytes after the encoded inner hello, so a padding extension
      // inside would be redundant.
      EXPECT_FALSE(inner.Find(hello::kExtPadding));
      // If the extension is missing, the empty fallback makes the next check fail; the loop alone
      // would pass without testing anything.
      auto versions = inner.SupportedVersions().value_or(std::vector<uint16_t>{});
      EXPECT_FALSE(versions.empty());
      // The inner hello may not offer anything below TLS 1.3, though GREASE values from the preset
      // may stay.
      for (auto v : versions) EXPECT_TRUE(v == hello::kVersionTLS13 || hello::IsGrease(v)) << v;
      EXPECT_EQ(inner.KeyShares()->size(), outer->KeyShares()->size());
      // Compression keeps the payload smaller than the inner hello.
      EXPECT_LT(payload.size(), (*opened)->inner_raw.size());
    }
  }
}

// Frames a handshake message: one type byte, a three-byte length, the body. A 32-byte hash becomes
// a 36-byte message.
Bytes Message(uint8_t type, const Bytes& body) {
  hello::Writer w;
  w.U8(type);
  w.Block(3, [&] { w.Raw(body); });
  return w.Take();
}

// The key has to be P-256 because MiniServer signs with ECDSA over SHA-256 and announces scheme
// 0x0403.
Cert SelfSigned() { return fixtures::MakeSelfSigned("P-256"); }

// A TLS 1.3 server cut down to what these tests need: AES-128-GCM, X25519
// (P-256 after a HelloRetryRequest), one self-signed certificate.
class MiniServer {
 public:
  // With retry set, the server asks for a second hello whatever key shares the first one had.
  MiniServer(std::vector<EchServerKey> keys, bool retry) : keys_(std::move(keys)), want_retry_(retry) {}

  // Decided on the first hello and kept for the second: it selects how the second is opened and
  // whether the server's answers carry a confirmation.
  bool accepted = false;
  std::string sni;                  // the name in the hello answered
  bool break_confirmation = false;  // ServerHello without its confirmation

  // Answers one client hello with either a HelloRetryRequest or a ServerHello. It runs once, or
  // twice when a retry is wanted, and must have produced the ServerHello before Flight is called.
  // ch_raw is the hello that enters the transcript: the inner one if the offer was accepted,
  // otherwise the one received.
  Result<Bytes> Answer(const Bytes& raw) {
    hello::ClientHello ch;
    Bytes ch_raw = raw;
    if (!retried_) {
      // An empty result is not a failure: no key opened the offer, and the server goes on with the
      // outer hello.
      auto o = ech::OpenClientHello(raw, keys_);
      if (!o) return Fail(o.error());
      if (*o) {
        accepted = true;
        ch = (*o)->inner;
        ch_raw = (*o)->inner_raw;
        // The HPKE context is kept because the offer in the second hello is sealed under the same
        // context, not a new one.
        ctx_.emplace(std::move((*o)->context));
      }
    } else if (accepted) {
      // Uses up the stored context. It is always present here, since it is set in the same branch
      // that sets accepted.
      auto o = ech::OpenRetryClientHello(raw, std::move(*ctx_));
      if (!o) return Fail(o.error());
      ch = o->inner;
      ch_raw = o->inner_raw;
    }
    // Equal bytes mean nothing was decrypted, so the hello on the wire is the one to answer. This
    // covers a rejection in the first round as well as in the second.
    if (ch_raw == raw) ch = *hello::ParseClientHello(raw);
    sni = ch.ServerName().value_or("");
    if (want_retry_ && !retried_) {
      // Set before returning, so the next call takes the path for the second hello.
      retried_ = true;
      hello::ServerHello hrr;
      hrr.legacy_version = 0x0303;
      // This fixed random is all that distinguishes a HelloRetryRequest from a ServerHello; both
      // have the same message type.
      hrr.random = hello::kHelloRetryRequestRandom;
      hrr.session_id = ch.session_id;
      hrr.cipher_suite = 0x1301;
      // The bytes 3, 4 are version 0x0304, TLS 1.3. In a HelloRetryRequest the key_share extension
      // holds only the wanted group as two bytes, the first of them zero.
      hrr.extensions = {{hello::kExtSupportedVersions, {3, 4}},
                        {hello::kExtKeyShare, {0, hello::kSecp256r1}}};
      // After a retry, TLS 1.3 replaces the first hello in the transcript with a message_hash
      // message containing its hash. It has to be in place before the confirmation is computed,
      // which takes the transcript as input.
      transcript_ = Message(hello::kMessageHash, HashOf(h_, ch_raw));
      // Has to run before Marshal, so that the confirmation is part of the bytes that are both
      // sent and hashed.
      if (accepted) ech::ConfirmHelloRetry(h_, ch.random, transcript_, hrr);
      auto m = hrr.Marshal();
      transcript_.insert(transcript_.end(), m.begin(), m.end());
      return m;
    }
    // Without a retry the transcript was empty until now; after one it already holds the
    // message_hash and the HelloRetryRequest.
    transcript_.insert(transcript_.end(), ch_raw.begin(), ch_raw.end());
    uint16_t group = retried_ ? hello::kSecp256r1 : hello::kX25519;
    auto shares = *ch.KeyShares();
    // Searches by group because a preset may send several shares, GREASE or hybrid ones among
    // them.
    auto share = std::find_if(shares.begin(), shares.end(), [&](auto& s) { return s.group == group; });
    if (share == shares.end()) return Fail(Error("test server: no usable key share"));
    auto key = hello::GenerateKeyShare(group);
    auto secret = hello::SharedSecret(*key, share->key);
    if (!secret) return Fail(secret.error());
    hello::ServerHello sh;
    sh.legacy_version = 0x0303;
    hello::RandomBytes(sh.random);
    sh.session_id = ch.session_id;
    sh.cipher_suite = 0x1301;
    // Unlike in the retry request, this key_share carries the group followed by the server's
    // public key with a two-byte length.
    hello::Writer ks;
    ks.U16(group);
    ks.Block(2, [&] { ks.Raw(key->public_key); });
    sh.extensions = {{hello::kExtSupportedVersions, {3, 4}}, {hello::kExtKeyShare, ks.Take()}};
    // Computed over the transcript up to the client hello, without the ServerHello, and before
    // Marshal for the same reason as above. On a rejection nothing is written, which is how the
    // client learns that its inner hello was not used.
    if (accepted && !break_confirmation) ech::ConfirmServerHello(h_, ch.random, transcript_, sh);
    auto m = sh.Marshal();
    transcript_.insert(transcript_.end(), m.begin(), m.end());
    // The TLS 1.3 key schedule without a PSK: an early secret from 32 zero bytes, then "derived"
    // as the salt for the handshake secret, with the ECDH result as input.
    Bytes zeros(32, 0);
    auto derived = DeriveSecret(h_, HkdfExtract(h_, {}, zeros), "derived", HashOf(h_, {}));
    // The transcript must include the ServerHello by now. Only the server's handshake traffic
    // secret is kept, because the Finished key is the one thing derived from it here; the messages
    // are handed to the client unencrypted.
    s_hs_ = DeriveSecret(h_, HkdfExtract(h_, derived, *secret), "s hs traffic", HashOf(h_, transcript_));
    return m;
  }

  // EncryptedExtensions (with retry configs when given), Certificate,
  // CertificateVerify and Finished.
  std::vector<Bytes> Flight(const std::optional<Bytes>& retry) {
    // The order of these messages is fixed: the signature covers the transcript up to Certificate,
    // and Finished covers it up to CertificateVerify.
    std::vector<Bytes> out;
    // Records each message in the transcript as it is queued, so a hash taken afterwards includes
    // it.
    auto add = [&](Bytes m) {
      transcript_.insert(transcript_.end(), m.begin(), m.end());
      out.push_back(std::move(m));
    };
    hello::Writer ee;
    ee.Block(2, [&] {
      // Returning early leaves an empty extension block, two zero bytes, which is still a valid
      // message.
      if (!retry) return;
      ee.U16(hello::kExtEncryptedClientHello);
      ee.Block(2, [&] { ee.Raw(*retry); });
    });
    add(Message(hello::kEncryptedExtensions, ee.Take()));
    hello::Writer cert;
    // Zero-length request context, as for any certificate not sent in answer to a request.
    cert.U8(0);
    cert.Block(3, [&] {
      cert.Block(3, [&] { cert.Raw(cert_.der); });
      // No extensions for this certificate.
      cert.U16(0);
    });
    add(Message(hello::kCertificate, cert.Take()));
    // What TLS 1.3 signs: 64 spaces, the label, a zero byte and the transcript hash, here 64 + 33
    // + 1 + 32 = 130 bytes.
    Bytes content(64, 0x20);
    std::string label = "TLS 1.3, server CertificateVerify";
    content.insert(content.end(), label.begin(), label.end());
    content.push_back(0);
    auto th = HashOf(h_, transcript_);
    content.insert(content.end(), th.begin(), th.end());
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    size_t n = 0;
    EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, cert_.key.get());
    // The first call only asks for the largest possible signature size. A DER-encoded ECDSA
    // signature can turn out shorter, so the buffer is cut to the real length after the second
    // call.
    EVP_DigestSign(md, nullptr, &n, content.data(), content.size());
    Bytes sig(n);
    EVP_DigestSign(md, sig.data(), &n, content.data(), content.size());
    sig.resize(n);
    EVP_MD_CTX_free(md);
    hello::Writer cv;
    cv.U16(0x0403);
    cv.Block(2, [&] { cv.Raw(sig); });
    add(Message(hello::kCertificateVerify, cv.Take()));
    // An HMAC keyed from the server's traffic secret. If client and server disagree on whether the
    // inner or the outer hello counts, both the key and the hash differ and the client refuses
    // this message.
    add(Message(hello::kFinished,
                Hmac(h_, ExpandLabel(h_, s_hs_, "finished", {}, 32), HashOf(h_, transcript_))));
    return out;
  }

 private:
  // Must match cipher suite 0x1301, AES-128-GCM with SHA-256; the 32-byte lengths used above
  // follow from it too.
  Hash h_ = Hash::SHA256;
  std::vector<EchServerKey> keys_;
  bool want_retry_;
  bool retried_ = false;
  std::optional<ech::ServerContext> ctx_;
  Cert cert_ = SelfSigned();
  // The transcript only grows, apart from the retry branch, which starts it with the message_hash.
  Bytes transcript_, s_hs_;
};

// Runs the client against the server to the end of the server's flight.
Result<void> RunBoth(ClientHandshake& c, MiniServer& s, const std::optional<Bytes>& retry) {
  // A failure to start comes back to the test like any other client error.
  if (auto r = c.Start(); !r) return r;
  for (;;) {
    auto ev = c.TakeEvents();
    // Picks the next message the client wants sent. While that is a plaintext hello the loop goes
    // round: once normally, twice with a retry. It ends when the client has no further hello to
    // send.
    auto send = std::find_if(ev.begin(), ev.end(), [](auto& e) { return e.kind == HandshakeEvent::Send; });
    if (send == ev.end() || send->level != Level::Initial) break;
    auto reply = s.Answer(send->data);
    if (!reply) return Fail(reply.error());
    if (auto r = c.HandleMessage(Level::Initial, *reply); !r) return r;
  }
  // Stops at the first message the client refuses and returns that error unchanged, so a test sees
  // exactly why the handshake ended.
  for (auto& m : s.Flight(retry))
    if (auto r = c.HandleMessage(Level::Handshake, m); !r) return r;
  return {};
}

// Runs whole handshakes over accepted, rejected and inconsistent answers, then checks what the
// server saw and what the client concluded.
TEST(EchHandshake, AcceptedOrRejected) {
  auto key = NewKey(1, "public.test");
  // Because the id matches, the server can't reject on the id alone: it has to try the key and
  // fail. Where both keys are configured, it must go on to the second one.
  auto other = NewKey(1, "public.test");  // same id, another key pair
  auto retry_list = List({other.server.config});
  struct Case {
    std::string name;
    hello::HelloID id;
    std::vector<EchServerKey> server_keys;
    bool retry;
    std::optional<Bytes> retry_configs;  // sent in EncryptedExtensions
    // "" accepted; otherwise the client's error
    std::string error;
    // Optional check the client makes on the outer server's connection state when its offer was
    // rejected.
    VerifyConnectionFn rejection_verify = {};
    bool break_confirmation = false;
  };
  // Also proves that the check receives the server's certificate: without one the error would be
  // "no chain" and the expected text would not match.
  auto refuse = [](const ConnectionState& s) -> Result<void> {
    if (s.peer_certificates.size() != 1) return Fail(Error("no chain"));
    return Fail(Error("refused by the rejection check"));
  };
  std::vector<Case> cases = {
      {"accepted", {"Chrome", "133"}, {key.server}, false, std::nullopt, ""},
      {"accepted after retry", {"Chrome", "120"}, {key.server}, true, std::nullopt, ""},
      {"accepted, the second key", {"Firefox", "148"}, {other.server, key.server}, false, std::nullopt, ""},
      {"rejected with retry configs",
       {"Chrome", "133"},
       {other.server},
       false,
       retry_list,
       "tls: server rejected ECH"},
      {"rejected after retry",
       {"Chrome", "120"},
       {other.server},
       true,
       retry_list,
       "tls: server rejected ECH"},
      {"server without keys", {"Safari", "26.3"}, {}, false, std::nullopt, "tls: server rejected ECH"},
      {"rejection check refuses",
       {"Chrome", "133"},
       {},
       false,
       retry_list,
       "refused by the rejection check",
       refuse},
      {"retry configs after acceptance",
       {"Chrome", "133"},
       {key.server},
       false,
       retry_list,
       "tls: server sent ECH retry configs after accepting ECH"},
      {"retry accepted, hello not confirmed",
       {"Chrome", "120"},
       {key.server},
       true,
       std::nullopt,
       "tls: ECH acceptance differs between HelloRetryRequest and ServerHello",
       {},
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    MiniServer server(c.server_keys, c.retry);
    server.break_confirmation = c.break_confirmation;
    auto cfg = ClientConfig(key.list, c.id);
    // Skipping verification does not cover a rejection: the outer
    // server must be the public name's.
    cfg.insecure_skip_verify = true;
    std::vector<std::string> checked;
    // Records the names asked for, so the test can tell whether verification ran at all and for
    // which name.
    cfg.verify_peer = [&checked](const std::vector<Der>& chain,
                                 const std::string& name) -> Result<VerifiedChains> {
      checked.push_back(name);
      if (chain.size() != 1) return Fail(Error("no chain"));
      return {};
    };
    cfg.ech_rejection_verify = c.rejection_verify;
    ClientHandshake hs(cfg);
    auto r = RunBoth(hs, server, c.retry_configs);
    // An accepting server answers the inner hello with the real name, a rejecting one the outer
    // hello with the public name. After a retry this is the name from the second hello.
    EXPECT_EQ(server.sni, server.accepted ? "secret.test" : "public.test");
    EXPECT_EQ(hs.State().hello_retry, c.retry);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_TRUE(hs.Complete());
      EXPECT_TRUE(hs.State().ech_accepted);
      EXPECT_TRUE(checked.empty());  // insecure_skip_verify applies to an accepted offer
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.error);
    // Only plain rejections get this far; the remaining failures are other errors and carry no
    // retry configs.
    if (c.error == "tls: server rejected ECH") {
      EXPECT_FALSE(hs.State().ech_accepted);
      EXPECT_EQ(AlertFor(r.error()), ech::kAlertECHRequired);
      const auto* rej = As<ech::RejectionError>(r.error());
      ASSERT_NE(rej, nullptr);
      // A server that sends no retry configs still causes a rejection, with an empty list.
      EXPECT_EQ(rej->retry_config_list, c.retry_configs.value_or(Bytes{}));
      // Exactly one check, for the public name, even though insecure_skip_verify is set.
      EXPECT_EQ(checked, std::vector<std::string>{"public.test"});
    }
  }
}

TEST(EchHandshake, PublicNameCertificateRequired) {
  // A rejecting server whose certificate does not cover the public name
  // fails the handshake before its retry configs count.
  auto key = NewKey(1, "public.test");
  // Without keys the server can only answer the outer hello, so it always rejects.
  MiniServer server({}, false);
  auto cfg = ClientConfig(key.list, {"Chrome", "133"});
  // Accepts the real name only, so the check for the public name is bound to fail.
  cfg.verify_peer = [](const std::vector<Der>&, const std::string& name) -> Result<VerifiedChains> {
    if (name == "secret.test") return {};
    return Fail(Error("x509: certificate is valid for secret.test, not " + name));
  };
  ClientHandshake hs(cfg);
  auto r = RunBoth(hs, server, List({key.server.config}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "x509: certificate is valid for secret.test, not public.test");
  // The server did send a retry list, but the caller must get a plain certificate error with no
  // configs to act on.
  EXPECT_EQ(As<ech::RejectionError>(r.error()), nullptr);
}

TEST(EchHandshake, OfferNeedsUsableConfigAndTls13) {
  // No usable config: the client refuses rather than sending the real
  // name in the clear.
  auto bad = List({ConfigBytes(1, 0x20, Bytes(32, 1), {{1, 0xffff}}, 0, "public.test")});
  ClientHandshake none(ClientConfig(bad, {"Chrome", "133"}));
  auto r = none.Start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "tls: EncryptedClientHelloConfigList contains no valid configs");

  // A TLS 1.2 answer to an offer is refused.
  auto key = NewKey(1, "public.test");
  ClientHandshake hs(ClientConfig(key.list, {"Chrome", "133"}));
  auto wire = FirstHello(hs);
  hello::ServerHello sh;
  sh.legacy_version = 0x0303;
  hello::RandomBytes(sh.random);
  // The session id is echoed correctly, so the refusal can only be about the version.
  sh.session_id = hello::ParseClientHello(wire)->session_id;
  sh.cipher_suite = 0xc02b;
  // There is no supported_versions extension, so legacy_version 0x0303 stands and the answer means
  // TLS 1.2.
  sh.extensions = {{hello::kExtRenegotiationInfo, {0}}};
  auto h = hs.HandleMessage(Level::Initial, sh.Marshal());
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().Text(), "tls: server selected TLS 1.2, which this client does not accept");

  // Without a list the preset's GREASE ECH goes out and the real name is
  // in the hello.
  ClientHandshake plain(ClientConfig({}, {"Chrome", "133"}));
  auto ch = hello::ParseClientHello(FirstHello(plain));
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->ServerName(), "secret.test");
  ASSERT_TRUE(ch->Find(hello::kExtEncryptedClientHello));
  // GREASE uses the same outer type 0 as a real offer. What tells them apart on the client side is
  // the empty inner hello checked below.
  EXPECT_EQ(ch->Find(hello::kExtEncryptedClientHello)->data[0], 0);
  EXPECT_TRUE(plain.RawInnerClientHello().empty());
}

// An outer hello whose inner hello the test writes itself.
struct Encoded {
  hello::ClientHello outer;
  hello::ClientHello inner;  // session id empty, may reference the outer
  Bytes padding;
  // Produces the plaintext as it would be sealed: the hello without its 4-byte message header
  // (type and length), followed by the padding.
  Bytes Bytes_() const {
    auto m = inner.Marshal();
    Bytes b(m.begin() + 4, m.end());
    b.insert(b.end(), padding.begin(), padding.end());
    return b;
  }
};

TEST(EchServer, DecodeInnerRefusesMalformed) {
  auto ext = [](uint16_t t, Bytes d = {}) { return hello::Extension{t, std::move(d)}; };
  // Builds the ech_outer_extensions entry, a list of extension types under a one-byte length. It
  // stands for extensions to be copied from the outer hello.
  auto refs = [](std::vector<uint16_t> types) {
    return hello::Extension{ech::kExtOuterExtensions, hello::EncodeU16List(1, types)};
  };
  // The valid starting point that each case changes. The edits address inner extensions by
  // position: 1 is the reference list, 2 is supported_versions and the last is the inner marker,
  // so reordering them breaks the cases.
  Encoded base;
  base.outer.session_id = Bytes(32, 7);
  base.outer.cipher_suites = {0x1301};
  // The order matters: supported_groups comes before key_share, as in the reference list below.
  base.outer.extensions = {ext(hello::kExtServerName, hello::EncodeServerName("public.test")),
                           ext(hello::kExtSupportedGroups, hello::EncodeU16List(2, {29})),
                           ext(hello::kExtKeyShare, {0, 0}),
                           ext(hello::kExtSignatureAlgorithms, hello::EncodeU16List(2, {0x0403})),
                           ext(hello::kExtEncryptedClientHello, {0})};
  base.inner.cipher_suites = {0x1301};
  base.inner.extensions = {ext(hello::kExtServerName, hello::EncodeServerName("secret.test")),
                           refs({hello::kExtSupportedGroups, hello::kExtKeyShare}),
                           ext(hello::kExtSupportedVersions, hello::EncodeU16List(1, {0x0304})),
                           ext(hello::kExtEncryptedClientHello, {1})};
  base.padding = Bytes(20, 0);
  struct Case {
    std::string name;
    // Applied to a copy, so no case sees another's changes.
    std::function<void(Encoded&)> edit;
    std::string error;  // empty: decodes
  };
  std::vector<Case> cases = {
      {"good", [](Encoded&) {}, ""},
      {"no padding, no references",
       [&](Encoded& e) {
         e.padding.clear();
         // Removes the reference list; an inner hello without compression has to decode as well.
         e.inner.extensions.erase(e.inner.extensions.begin() + 1);
       },
       ""},
      {"non-zero padding", [](Encoded& e) { e.padding.back() = 1; },
       "tls: inner ClientHello padding is not zero"},
      {"session id", [](Encoded& e) { e.inner.session_id = {1}; },
       "tls: inner ClientHello carries a session id"},
      {"reference missing", [&](Encoded& e) { e.inner.extensions[1] = refs({hello::kExtALPN}); },
       "tls: ech_outer_extensions names an extension the outer hello lacks"},
      {"reference out of order",
       [&](Encoded& e) {
         // Both types exist in the outer hello, but there key_share comes after supported_groups.
         // References must follow the outer order, so this is reported like a missing extension.
         e.inner.extensions[1] = refs({hello::kExtKeyShare, hello::kExtSupportedGroups});
       },
       "tls: ech_outer_extensions names an extension the outer hello lacks"},
      {"reference twice",
       [&](Encoded& e) {
         // Once key_share has been matched there is no second one further on, so the repeat counts
         // as missing too.
         e.inner.extensions[1] = refs({hello::kExtKeyShare, hello::kExtKeyShare});
       },
       "tls: ech_outer_extensions names an extension the outer hello lacks"},
      {"reference to ECH",
       [&](Encoded& e) { e.inner.extensions[1] = refs({hello::kExtEncryptedClientHello}); },
       "tls: ech_outer_extensions names a forbidden extension"},
      {"empty references", [&](Encoded& e) { e.inner.extensions[1] = refs({}); },
       "tls: malformed ech_outer_extensions"},
      {"referenced and present",
       [&](Encoded& e) {
         // key_share now arrives twice, once through the reference and once written out. Only a
         // check on the expanded hello can see this.
         e.inner.extensions.push_back(ext(hello::kExtKeyShare, {0, 0}));
       },
       "tls: duplicate extension in the inner ClientHello"},
      {"no inner marker", [](Encoded& e) { e.inner.extensions.pop_back(); },
       "tls: inner ClientHello lacks the inner encrypted_client_hello extension"},
      {"outer marker inside", [&](Encoded& e) { e.inner.extensions.back().data = {0}; },
       "tls: inner ClientHello lacks the inner encrypted_client_hello extension"},
      {"offers TLS 1.2",
       [&](Encoded& e) {
         e.inner.extensions[2] = ext(hello::kExtSupportedVersions, hello::EncodeU16List(1, {0x0304, 0x0303}));
       },
       "tls: inner ClientHello must offer TLS 1.3 only"},
      {"truncated",
       [](Encoded& e) {
         // The bytes now end right after the compression methods. The padding has to go as well,
         // since its first two zeros would read as an empty extensions block.
         e.inner.no_extensions_block = true;
         e.inner.extensions.clear();
         e.padding.clear();
       },
       "tls: malformed inner ClientHello"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Encoded e = base;
    c.edit(e);
    auto r = ech::DecodeInner(e.outer, e.Bytes_());
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_EQ(AlertFor(r.error()), 47);  // illegal_parameter
      continue;
    }
    ASSERT_TRUE(r) << r.error().Text();
    // The inner hello was encoded without a session id, so this value can only have come from the
    // outer one.
    EXPECT_EQ(r->session_id, e.outer.session_id);
    EXPECT_EQ(r->ServerName(), "secret.test");
    if (c.name == "good") {
      // The references expand in place, in outer order.
      EXPECT_EQ(Types(*r),
                (std::vector<uint16_t>{hello::kExtServerName, hello::kExtSupportedGroups, hello::kExtKeyShare,
                                       hello::kExtSupportedVersions, hello::kExtEncryptedClientHello}));
    }
  }
}

TEST(EchServer, TamperedOffers) {
  auto key = NewKey(4, "public.test");
  std::vector<EchServerKey> keys = {key.server};
  ClientHandshake hs(ClientConfig(key.list, {"Chrome", "133"}));
  auto wire = FirstHello(hs);

  // Any change to the outer hello breaks the authenticated data: the
  // server answers the outer hello (rejects), it does not fail.
  auto changed = wire;
  // Skips the 4-byte message header and the 2-byte version and lands on byte 5 of the random. The
  // hello still parses; only the authentication of the payload fails.
  changed[4 + 2 + 5] ^= 1;  // in the outer random
  auto r = ech::OpenClientHello(changed, keys);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(*r);
  // A malformed offer is an error.
  auto outer = *hello::ParseClientHello(wire);
  // Five bytes hold just the type, KDF and AEAD; the config id, encapsulated key and payload are
  // cut off.
  outer.Find(hello::kExtEncryptedClientHello)->data.resize(5);
  auto m = ech::OpenClientHello(outer.Marshal(), keys);
  ASSERT_FALSE(m);
  EXPECT_EQ(AlertFor(m.error()), 50);

  // After a retry the second offer must open under the first context.
  auto opened = ech::OpenClientHello(wire, keys);
  ASSERT_TRUE(opened && *opened);
  auto ctx = std::move((*opened)->context);
  // Replays the first hello as the second. A second offer must leave the encapsulated key empty,
  // because the context already exists.
  auto again = ech::OpenRetryClientHello(wire, std::move(ctx));  // enc not empty
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "tls: second ECH offer differs from the first");
  auto none = *hello::ParseClientHello(wire);
  none.Remove(hello::kExtEncryptedClientHello);
  // Opens the hello again because the earlier context was moved away in the previous step.
  auto fresh = ech::OpenClientHello(wire, keys);
  auto missing = ech::OpenRetryClientHello(none.Marshal(), std::move((*fresh)->context));
  ASSERT_FALSE(missing);
  EXPECT_EQ(AlertFor(missing.error()), 109);
}

// --- our client against our server, over loopback ---

struct Served {
  // The initial error doubles as a marker for "no result yet", which the round-trip test polls
  // for.
  Result<ConnectionState> handshake = Fail(Error("not served"));
  std::string server_name;  // what the certificate callback was asked for
};

// Accepts one connection, handshakes and echoes one read.
net::Task<void> ServeOne(std::shared_ptr<net::TcpListener> l, ServerConfig cfg, std::shared_ptr<Served> out) {
  // If nothing can be accepted, the marker stays in place.
  auto c = co_await l->Accept();
  if (!c) co_return;
  auto conn = TlsConn::Server(*c, std::move(cfg));
  auto h = co_await conn->Handshake();
  if (!h) {
    out->handshake = Fail(h.error());
    conn->Close();
    co_return;
  }
  // Stored before the echo, so the outcome is there even if the client goes away without sending
  // anything.
  out->handshake = conn->GetConnectionState();
  std::vector<uint8_t> buf(256);
  if (auto n = co_await conn->Read(buf)) (void)co_await conn->Write({buf.data(), *n});
  conn->Close();
}

struct Dialed {
  Result<void> handshake;
  ConnectionState state;
  std::string echoed;
  Bytes first_record;  // the ClientHello as the wire carried it
};

net::Task<Dialed> DialOne(uint16_t port, Config cfg) {
  Dialed d{Result<void>{}, {}, {}, {}};
  auto first = std::make_shared<Bytes>();
  // Keeps only the first record written, the plaintext hello. The buffer is shared so that the
  // observer can go on using it independently of this coroutine's own copy of the pointer.
  cfg.record_observer = [first](RecordDirection dir, std::span<const uint8_t> rec) {
    if (dir == RecordDirection::Write && first->empty()) first->assign(rec.begin(), rec.end());
  };
  auto tcp = co_await net::DialTcp({netip::Addr::V4Loopback(), port});
  if (!tcp) {
    d.handshake = Fail(tcp.error());
    co_return d;
  }
  auto conn = TlsConn::Client(*tcp, std::move(cfg));
  d.handshake = co_await conn->Handshake();
  // Taken after a failed handshake too, because the test also checks the state after a rejection.
  d.state = conn->GetConnectionState();
  d.first_record = *first;
  if (d.handshake) {
    std::string ping = "ping";
    if (co_await conn->Write({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()})) {
      std::vector<uint8_t> buf(64);
      if (auto n = co_await conn->Read(buf))
        d.echoed.assign(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }
  conn->Close();
  co_return d;
}

TEST(EchRoundTrip, OwnClientAndServer) {
  // One certificate per name; the client accepts a chain only for the
  // name it was made for.
  std::map<std::string, Cert> certs = {{"secret.test", SelfSigned()}, {"public.test", SelfSigned()}};
  // Compares the leaf with the certificate made for that name, so a handshake succeeds only if the
  // server presented the certificate matching the name the client was verifying.
  auto verifier = [&certs](const std::vector<Der>& chain, const std::string& name) -> Result<VerifiedChains> {
    auto it = certs.find(name);
    if (it == certs.end() || chain.front() != it->second.der)
      return Fail(Error("certificate not valid for " + name));
    return {};
  };
  auto key = NewKey(5, "public.test");
  auto other = NewKey(5, "public.test");

  struct Case {
    std::string name;
    hello::HelloID id;
    Bytes client_list;  // empty: GREASE only
    // No value means the key callback is not installed at all.
    std::optional<std::vector<EchServerKey>> server_keys;
    // With P-256 as the only group, the server has to ask these presets for a retry.
    std::vector<uint16_t> server_groups;
    bool accepted;
    std::string error;                   // the client's, when it fails
    std::optional<Bytes> retry_configs;  // carried by a rejection
  };
  std::vector<uint16_t> usual = {hello::kX25519MLKEM768, hello::kX25519, hello::kSecp256r1};
  std::vector<Case> cases = {
      {"accepted", {"Chrome", "133"}, key.list, std::vector{key.server}, usual, true, "", {}},
      {"accepted after retry",
       {"Chrome", "120"},
       key.list,
       std::vector{key.server},
       {hello::kSecp256r1},
       true,
       "",
       {}},
      {"wrong key: retry configs",
       {"Firefox", "148"},
       key.list,
       std::vector{other.server},
       usual,
       false,
       "tls: server rejected ECH",
       other.list},
      {"wrong key after retry",
       {"Chrome", "120"},
       key.list,
       std::vector{other.server},
       {hello::kSecp256r1},
       false,
       "tls: server rejected ECH",
       other.list},
      {"server without keys",
       {"Safari", "26.3"},
       key.list,
       std::nullopt,
       usual,
       false,
       "tls: server rejected ECH",
       Bytes{}},
      {"grease only", {"Chrome", "133"}, {}, std::vector{key.server}, usual, false, "", {}},
  };
  async::Runtime rt(1);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ex = rt.NextExecutor();
    // Port 0 lets the system pick a free port, which the client then reads from the listener.
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    ASSERT_TRUE(l);
    std::shared_ptr<net::TcpListener> listener = std::move(*l);

    ServerConfig scfg;
    scfg.groups = c.server_groups;
    auto served = std::make_shared<Served>();
    // Picks the certificate by the name in the hello being answered. A rejecting server thus
    // presents the public name's certificate, which the client needs in order to believe the
    // rejection.
    scfg.get_certificate = [&certs, served](const ClientHelloInfo& info) -> Result<ServerCertificatePtr> {
      served->server_name = info.server_name;
      auto& cert = certs.at(info.server_name);
      return ServerCertificate::FromDER({cert.der}, cert.KeyDer());
    };
    if (c.server_keys) scfg.get_ech_keys = [keys = *c.server_keys] { return keys; };
    async::Spawn(ex, ServeOne(listener, scfg, served));

    Config ccfg;
    ccfg.server_name = "secret.test";
    ccfg.hello_id = c.id;
    ccfg.ech_config_list = c.client_list;
    // Verification is not skipped in this test, so accepted and rejected offers alike have to pass
    // the verifier.
    ccfg.verify_peer = verifier;
    auto d = RunOn(ex, DialOne(listener->Addr().port(), ccfg));
    listener->Close();
    // What the server saw, read on its thread (set before its answer).
    auto got = RunOn(ex, [](std::shared_ptr<Served> s) -> net::Task<Served> { co_return *s; }(served));

    // The wire shows the public name only when there is an offer.
    auto wire = hello::ParseClientHello(std::span<const uint8_t>(d.first_record).subspan(5));
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire->ServerName(), c.client_list.empty() ? "secret.test" : "public.test");
    EXPECT_EQ(got.server_name, c.accepted || c.client_list.empty() ? "secret.test" : "public.test");
    EXPECT_EQ(d.state.ech_accepted, c.accepted);
    // A retry is expected exactly in the cases whose server starts its group list with P-256.
    EXPECT_EQ(d.state.hello_retry, c.server_groups.front() == hello::kSecp256r1);
    if (c.error.empty()) {
      ASSERT_TRUE(d.handshake) << d.handshake.error().Text();
      EXPECT_EQ(d.echoed, "ping");
      ASSERT_TRUE(got.handshake) << got.handshake.error().Text();
      EXPECT_EQ(got.handshake->ech_accepted, c.accepted);
      EXPECT_EQ(got.handshake->server_name, "secret.test");
      continue;
    }
    ASSERT_FALSE(d.handshake);
    EXPECT_EQ(d.handshake.error().Text(), c.error);
    const auto* rej = As<ech::RejectionError>(d.handshake.error());
    ASSERT_NE(rej, nullptr);
    EXPECT_EQ(rej->retry_config_list, *c.retry_configs);
    // The server hears why: the client's ech_required alert, by its name.
    for (int i = 0; i < 500 && got.handshake.error().Text() == "not served"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      got = RunOn(ex, [](std::shared_ptr<Served> s) -> net::Task<Served> { co_return *s; }(served));
    }
    ASSERT_FALSE(got.handshake);
    EXPECT_EQ(got.handshake.error().Text(), "remote error: tls: encrypted client hello required");
  }
}

}  // namespace
}  // namespace zarvo::tlsengine
