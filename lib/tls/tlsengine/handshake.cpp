/*
 * Runs the client side of a TLS 1.3 or TLS 1.2 handshake as a state machine without I/O: the
 * caller feeds in whole handshake messages and collects bytes to send, new secrets and completion
 * as queued events. Start queues the ClientHello; HandleMessage then matches each message against
 * state_ and passes it to a handler, which checks it and moves the state on. The handlers share
 * transcript_, whose hash feeds signatures, Finished values and secrets, so the place of each
 * Append relative to the hashing matters. OnServerHello stays on the 1.3 path or hands over to the
 * 1.2 handlers, which also need HandleChangeCipherSpec before the server's Finished. With ECH a
 * second transcript, for the inner hello, runs alongside until the ServerHello shows which hello
 * was answered.
 */
#include "lib/tls/tlsengine/handshake.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include <brotli/decode.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <zlib.h>
#include <zstd.h>

#include "lib/tls/hello/wire.h"
#include "lib/tls/tlsengine/openssl_ptr.h"
#include "lib/tls/tlsengine/signature.h"
#include "lib/tls/tlsengine/wire_common.h"

namespace zarvo::tlsengine {

using hello::Reader;
using hello::Writer;

namespace {

constexpr uint16_t kExtCertificateAuthorities = 47;

// RFC 8879: the body of a CompressedCertificate message, expanded into the
// Certificate message it stands for.
Result<std::vector<uint8_t>> DecompressCertificate(ConstBytes body, const std::vector<uint16_t>& offered) {
  // The body is a 2-byte algorithm, the 3-byte size of the expanded message and the compressed
  // bytes behind their own 3-byte length. Trailing bytes, an empty payload or a declared size of
  // zero count as malformed.
  Reader r(body);
  uint16_t alg;
  uint32_t length;
  hello::ConstBytes data;
  if (!r.U16(alg) || !r.U24(length) || !r.Block(3, data) || !r.empty() || data.empty() || length == 0)
    return Fail(AlertError(kAlertDecodeError, "tls: malformed CompressedCertificate"));
  // The list comes from the compress_certificate extension of our own hello. It is empty when the
  // hello had none, so then every algorithm is refused here.
  if (!Contains(offered, alg))
    return Fail(AlertError(kAlertIllegalParameter, "tls: server used an unoffered certificate compression"));
  // The declared size comes from three bytes, so this buffer is at most 16777215 bytes. Each
  // decoder below gets that size as its output limit, and a result shorter than declared fails the
  // length comparison.
  std::vector<uint8_t> out(length);
  bool ok = false;
  // 1 is zlib, 2 is brotli and 3 is zstd. Another number that the hello happened to offer matches
  // no branch, leaves ok false and ends in bad_certificate.
  if (alg == 1) {
    uLongf n = length;
    ok = uncompress(out.data(), &n, data.data(), static_cast<uLong>(data.size())) == Z_OK && n == length;
  } else if (alg == 2) {
    size_t n = length;
    ok = BrotliDecoderDecompress(data.size(), data.data(), &n, out.data()) == BROTLI_DECODER_RESULT_SUCCESS &&
         n == length;
  } else if (alg == 3) {
    size_t n = ZSTD_decompress(out.data(), length, data.data(), data.size());
    ok = !ZSTD_isError(n) && n == length;
  }
  if (!ok) return Fail(AlertError(kAlertBadCertificate, "tls: failed to decompress the server certificate"));
  // The expanded body gets a handshake header again, because OnCertificate skips four bytes before
  // it parses, just as it does for an uncompressed message.
  return Message(hello::kCertificate, out);
}

// Also false when the certificate does not parse. A key of OpenSSL's separate RSA-PSS type has
// another base id and does not count, which fits the one use here: RSA key exchange needs a key
// that can encrypt.
bool HasRsaKey(const Der& leaf) {
  auto x = ParseX509(leaf);
  EVP_PKEY* key = x ? X509_get0_pubkey(x.get()) : nullptr;
  return key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
}

// RSA key exchange: the premaster secret under PKCS #1 v1.5 to the key of
// the server's certificate.
Result<std::vector<uint8_t>> RsaEncrypt(const Der& leaf, ConstBytes pms) {
  // The key pointer is borrowed from x and must not be freed here. A certificate that does not
  // parse leaves key and ctx null, which falls through to the internal_error at the end.
  auto x = ParseX509(leaf);
  EVP_PKEY* key = x ? X509_get0_pubkey(x.get()) : nullptr;
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      key ? EVP_PKEY_CTX_new(key, nullptr) : nullptr, EVP_PKEY_CTX_free);
  size_t n = 0;
  std::vector<uint8_t> out;
  // Encryption takes two calls: the first, without an output buffer, only reports the largest size
  // in n; the second writes the ciphertext and sets n to the real length. A 2048-bit key gives 256
  // bytes.
  if (ctx && EVP_PKEY_encrypt_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
      EVP_PKEY_encrypt(ctx.get(), nullptr, &n, pms.data(), pms.size()) == 1) {
    out.resize(n);
    if (EVP_PKEY_encrypt(ctx.get(), out.data(), &n, pms.data(), pms.size()) == 1) {
      out.resize(n);
      return out;
    }
  }
  return Fail(AlertError(kAlertInternalError, "tls: cannot encrypt the premaster secret"));
}

}  // namespace

// The body reads cfg_ and not the parameter, which has been moved from by the time the body runs.
ClientHandshake::ClientHandshake(Config cfg) : cfg_(std::move(cfg)) { cs_.server_name = cfg_.server_name; }

// Stamps the event with suite_ as it is at this moment, which is null until a ServerHello has
// chosen one. Callers therefore set suite_ before they emit a secret; EmitEarlySecret, which runs
// earlier, builds its event by hand.
void ClientHandshake::Emit(HandshakeEvent::Kind k, Level l, std::vector<uint8_t> d) {
  events_.push_back({k, l, std::move(d), suite_});
}

// Hands over the queued events in the order they were emitted and leaves the queue empty, so an
// event is delivered once. The order carries meaning: a secret applies to what follows it.
std::vector<HandshakeEvent> ClientHandshake::TakeEvents() { return std::exchange(events_, {}); }

// Hashes the kept messages from the start on each call. Keeping the raw bytes lets the hash be
// picked after the ClientHello is out, and lets the ECH and retry code swap or restart the
// transcript. SHA-256 is only the fallback while no suite is chosen.
std::vector<uint8_t> ClientHandshake::TranscriptHash() const {
  return HashOf(suite_ ? suite_->hash : Hash::SHA256, transcript_);
}

// Builds the hello once; later calls keep the first one with its random and private keys. built_
// is set only on success, so a failed build can be tried again.
Result<void> ClientHandshake::BuildHello() {
  if (built_) return {};
  auto b = hello::BuildClientHello(cfg_.hello_id, {.server_name = cfg_.server_name, .alpn = cfg_.alpn});
  if (!b) return Fail(b.error());
  hello_ = std::move(*b);
  built_ = true;
  return {};
}

// The order matters: QUIC changes come first so that edit_hello sees them, settings are read back
// only after the edits, and session offer, sealing and marshalling come last because binders and
// sealed payloads depend on the final content. A failure on the way queues no event and leaves the
// state at Init.
Result<void> ClientHandshake::Start() {
  if (state_ != St::Init) return Fail(Error("tls: handshake already started"));
  if (auto r = BuildHello(); !r) return r;
  if (cfg_.quic) {
    if (auto q = PrepareQuicHello(); !q) return q;
  }
  if (cfg_.edit_hello) {
    if (auto e = cfg_.edit_hello(hello_); !e) return Fail(e.error());
  }
  hello::SyncKeys(hello_);
  // Read from the hello rather than the configuration, since edit_hello may have changed it.
  // Without supported_versions the legacy version is the whole offer: 0x0303 then means TLS 1.2
  // alone.
  auto versions =
      hello_.hello.SupportedVersions().value_or(std::vector<uint16_t>{hello_.hello.legacy_version});
  if (!Contains(versions, hello::kVersionTLS13) && !Contains(versions, hello::kVersionTLS12))
    return Fail(Error("tls: the ClientHello offers neither TLS 1.3 nor TLS 1.2"));
  // A set own limit also records that the extension was offered; OnEncryptedExtensions refuses a
  // server limit without it.
  if (const auto* rsl = hello_.hello.Find(hello::kExtRecordSizeLimit)) {
    auto v = ParseRecordSizeLimit(rsl->data);
    if (!v) return Fail(v.error());
    record_limit_.own = *v;
  }
  // The extra schemes are accepted in the server's signatures but are not added to the hello, so
  // its advertised list stays as it was.
  offered_sigalgs_ = hello_.hello.SignatureAlgorithms().value_or(std::vector<uint16_t>{});
  offered_sigalgs_.insert(offered_sigalgs_.end(), cfg_.extra_signature_schemes.begin(),
                          cfg_.extra_signature_schemes.end());
  if (!cfg_.ech_config_list.empty()) {
    auto c = ech::Client::New(cfg_.ech_config_list);
    if (!c) return Fail(c.error());
    ech_.emplace(std::move(*c));
    // No resumption next to ECH: a ticket would link this connection to
    // the one that got it, which the offer is there to hide.
    if (auto e = SealEch(); !e) return e;
    // From here two transcripts run side by side: this one starts with the inner hello,
    // transcript_ with the outer one. OnServerHello keeps the one the server answered.
    ech_transcript_ = ech_inner_raw_;
  } else {
    // A QUIC client resumes whatever its hello looks like: 0-RTT needs it.
    if ((hello_.resumes_with_psk || cfg_.quic) && cfg_.session_cache) OfferSession();
    raw_ch_ = MarshalHello({});
  }
  Append(raw_ch_);
  Emit(HandshakeEvent::Send, Level::Initial, raw_ch_);
  // Must follow the marshalling, because the early secret hashes the complete ClientHello with its
  // binder filled in. Its event also comes after the Send event of that hello.
  if (cs_.early_data_offered) EmitEarlySecret();
  state_ = St::WaitSH;
  return {};
}

// Reshapes the hello for QUIC before any edits. The session id is emptied because QUIC does not
// use the TLS 1.3 middlebox compatibility mode; OnServerHello later expects the same empty value
// echoed.
Result<void> ClientHandshake::PrepareQuicHello() {
  auto& ch = hello_.hello;
  ch.session_id.clear();
  // TLS 1.3 only (GREASE values stay: they are part of a hello's shape).
  auto versions = ch.SupportedVersions().value_or(std::vector<uint16_t>{});
  // For example {0x7a7a, 0x0304, 0x0303} becomes {0x7a7a, 0x0304}. A hello that had no TLS 1.3 at
  // all gets it appended, so this list cannot end up without it.
  std::vector<uint16_t> kept;
  for (uint16_t v : versions)
    if (v == hello::kVersionTLS13 || hello::IsGrease(v)) kept.push_back(v);
  if (!Contains(kept, hello::kVersionTLS13)) kept.push_back(hello::kVersionTLS13);
  ch.Set(hello::kExtSupportedVersions, hello::EncodeU16List(1, kept));
  auto alpn = ch.ALPN();
  if (!alpn || alpn->empty()) return Fail(Error("tls: QUIC needs an application protocol (ALPN)"));
  // No early_data unless a session allows it (OfferSession decides).
  ch.Remove(hello::kExtEarlyData);
  // The extension number is configurable, and OnEncryptedExtensions looks for the server's
  // parameters under the same number.
  ch.Set(cfg_.quic->codepoint, cfg_.quic->transport_parameters);
  // pre_shared_key, if the shape has one, must stay last.
  if (auto* psk = ch.Find(hello::kExtPreSharedKey)) {
    // Copied first because Remove drops the element that psk points to.
    auto saved = *psk;
    ch.Remove(hello::kExtPreSharedKey);
    ch.extensions.push_back(std::move(saved));
  }
  return {};
}

// Needs session_ and a final raw_ch_. The suite is the ticket's, as the server has not chosen one
// yet, and the lookup cannot come back null because OfferSession already checked it. suite_ is
// still null, so the event names the ticket's suite itself instead of going through Emit.
void ClientHandshake::EmitEarlySecret() {
  const auto* suite = FindTLS13Suite(session_->cipher_suite);
  Hash h = suite->hash;
  auto early = HkdfExtract(h, {}, session_->psk);
  auto secret = DeriveSecret(h, early, "c e traffic", HashOf(h, raw_ch_));
  OPENSSL_cleanse(early.data(), early.size());
  events_.push_back({HandshakeEvent::WriteSecret, Level::Early, std::move(secret), suite});
}

// Offers a cached session if it still fits this hello; otherwise it returns quietly and the
// handshake is a full one. A session needs a known suite that the hello also lists, an age within
// its lifetime and a hello that allows PSK with a fresh key exchange.
void ClientHandshake::OfferSession() {
  auto s = cfg_.session_cache->Get(cfg_.server_name);
  if (!s) return;
  const auto* suite = FindTLS13Suite(s->cipher_suite);
  auto& offered = hello_.hello.cipher_suites;
  if (!suite || !Contains(offered, s->cipher_suite)) return;
  // The age is negative when the system clock was set back since the ticket arrived. Such a
  // session is not offered, which also keeps the conversion to an unsigned millisecond count below
  // meaningful.
  auto age = std::chrono::system_clock::now() - s->received;
  if (age < std::chrono::seconds(0) || age > std::chrono::seconds(s->lifetime)) return;
  const auto* modes = hello_.hello.Find(hello::kExtPSKKeyExchangeModes);
  // The first byte of the extension is the list length and is skipped; the search is for mode 1,
  // psk_dhe_ke. With {1, 1} it is found. The mode is required because OnServerHello insists on a
  // key share even when a PSK is taken.
  if (!modes || std::find(modes->data.begin() + 1, modes->data.end(), 1) == modes->data.end()) return;
  // Fits 32 bits because stored lifetimes are capped at seven days, which is 604800000 ms.
  auto ms = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
  if (cfg_.quic) {
    // 0-RTT only where the ticket allows it and its protocol is offered
    // again (the server checks that it is the one chosen).
    auto alpn = hello_.hello.ALPN().value_or(std::vector<std::string>{});
    if (cfg_.quic->early_data && s->early_data && Contains(alpn, s->alpn)) {
      hello_.hello.Set(hello::kExtEarlyData, {});
      cs_.early_data_offered = true;
    }
  }
  size_t hl = HashSize(suite->hash);
  Writer w;
  w.Block(2, [&] {
    w.Block(2, [&] { w.Raw(s->ticket); });
    // The sum wraps modulo 2^32, as the protocol defines it: 5000 ms plus an age_add of 0xffffffff
    // gives 4999. The server subtracts age_add to get the age back.
    uint32_t obfuscated = ms + s->age_add;
    w.U16(static_cast<uint16_t>(obfuscated >> 16));
    w.U16(static_cast<uint16_t>(obfuscated));
  });
  // A zero binder of the final size holds the place, so the lengths in the marshalled hello are
  // already right when MarshalHello hashes it and writes the real binder.
  w.Block(2, [&] { w.Block(1, [&] { w.Raw(std::vector<uint8_t>(hl, 0)); }); });
  // pre_shared_key goes last.
  hello_.hello.Remove(hello::kExtPreSharedKey);
  hello_.hello.extensions.push_back({hello::kExtPreSharedKey, w.Take()});
  // Set last, since a session_ with a value tells MarshalHello that the hello ends in a binder to
  // fill and OnServerHello that a PSK was offered.
  session_ = std::move(*s);
}

// Used for the first hello and again after a HelloRetryRequest. It overwrites raw_ch_ and
// ech_inner_raw_, so hashes of the first pair must be taken before the second call.
Result<void> ClientHandshake::SealEch() {
  auto hs = ech_->Seal(hello_.hello, hello_.ech_compress);
  if (!hs) return Fail(hs.error());
  raw_ch_ = std::move(hs->outer_raw);
  ech_inner_raw_ = std::move(hs->inner_raw);
  return {};
}

// Serializes the hello and, with a session, computes its binder. prefix holds the transcript
// before this hello: empty for the first, the message_hash and HelloRetryRequest for the second.
// pre_shared_key must be the last extension, because the binder is located by counting back from
// the end of the message.
std::vector<uint8_t> ClientHandshake::MarshalHello(ConstBytes prefix) {
  auto raw = hello_.hello.Marshal();
  if (!session_) return raw;
  Hash h = FindTLS13Suite(session_->cipher_suite)->hash;
  size_t hl = HashSize(h);
  // The binder list takes a 2-byte list length, a 1-byte binder length and the binder itself: 35
  // bytes with SHA-256, 51 with SHA-384. The hash covers everything before that list, so a binder
  // does not depend on its own value.
  size_t binders = 2 + 1 + hl;
  std::vector<uint8_t> data(prefix.begin(), prefix.end());
  data.insert(data.end(), raw.begin(), raw.end() - static_cast<std::ptrdiff_t>(binders));
  auto binder = PskBinder(h, session_->psk, HashOf(h, data));
  std::copy(binder.begin(), binder.end(), raw.end() - static_cast<std::ptrdiff_t>(hl));
  // The binder is written into the structured hello too, which keeps it equal to the bytes sent.
  // On a second hello the old binder is simply overwritten, as it has the same size and was cut
  // off before hashing.
  auto& ext = hello_.hello.extensions.back().data;
  std::copy(binder.begin(), binder.end(), ext.end() - static_cast<std::ptrdiff_t>(hl));
  return raw;
}

// Expects one whole message with its 4-byte header, which is why the handlers can skip four bytes
// without checking. In the 1.3 states both the encryption level and the type must fit; anything
// else is unexpected_message.
Result<void> ClientHandshake::HandleMessage(Level level, ConstBytes msg) {
  if (msg.size() < 4) return Fail(AlertError(kAlertDecodeError, "tls: short handshake message"));
  uint8_t type = msg[0];
  auto expect = [&](Level l, uint8_t t) -> Result<void> {
    if (level != l || type != t)
      return Fail(AlertError(kAlertUnexpectedMessage,
                             fmt::format("tls: unexpected handshake message of type {}", type)));
    return {};
  };
  switch (state_) {
    case St::Init:
      return Fail(Error("tls: handshake not started"));
    case St::WaitSH:
      if (auto r = expect(Level::Initial, hello::kServerHello); !r) return r;
      return OnServerHello(msg);
    case St::WaitEE:
      if (auto r = expect(Level::Handshake, hello::kEncryptedExtensions); !r) return r;
      return OnEncryptedExtensions(msg);
    case St::WaitCertOrCR:
      // A CertificateRequest is optional and can come once, since its handler moves on to
      // WaitCert. Any other message falls through to be handled as the certificate.
      if (level == Level::Handshake && type == hello::kCertificateRequest) return OnCertificateRequest(msg);
      [[fallthrough]];
    case St::WaitCert:
      if (level == Level::Handshake && type == hello::kCompressedCertificate) {
        // The server takes up our compress_certificate offer; the
        // transcript keeps the compressed message as sent.
        auto offered = hello_.hello.Find(hello::kExtCompressCertificate);
        std::vector<uint16_t> algs;
        if (offered) {
          // The extension is a 1-byte length and then 2-byte numbers, so {2, 0, 2} offers
          // algorithm 2 alone.
          Reader a(offered->data), l(ConstBytes{});
          uint16_t v;
          if (a.Block(1, l))
            while (l.U16(v)) algs.push_back(v);
        }
        auto cert = DecompressCertificate(msg.subspan(4), algs);
        if (!cert) return Fail(cert.error());
        // The expanded message is parsed while the compressed one goes into the transcript;
        // hashing the expanded form would break the server's CertificateVerify and Finished
        // checks.
        return OnCertificate(*cert, msg);
      }
      if (auto r = expect(Level::Handshake, hello::kCertificate); !r) return r;
      return OnCertificate(msg, msg);
    case St::WaitCV:
      if (auto r = expect(Level::Handshake, hello::kCertificateVerify); !r) return r;
      return OnCertificateVerify(msg);
    case St::WaitFinished:
      if (auto r = expect(Level::Handshake, hello::kFinished); !r) return r;
      return OnFinished(msg);
    case St::WaitCert12:
    case St::WaitSKE12:
    case St::WaitSHD12:
    case St::WaitCCS12:
    case St::WaitFinished12:
      return Handle12(type, msg);
    case St::Done:
      if (level != Level::Application)
        return Fail(AlertError(kAlertUnexpectedMessage, "tls: handshake message after the handshake"));
      return OnPostHandshake(msg);
  }
  return {};
}

// Takes both a ServerHello and a HelloRetryRequest, which share one format. The retry leaves the
// state at WaitSH, so the real ServerHello comes through the same checks again. On success the
// handshake secrets are derived and queued.
Result<void> ClientHandshake::OnServerHello(ConstBytes msg) {
  auto sh = hello::ParseServerHello(msg);
  if (!sh) return Fail(AlertError(kAlertDecodeError, sh.error().Text()));
  if (sh->Version() != hello::kVersionTLS13) {
    if (sh->Version() == hello::kVersionTLS12) {
      auto versions =
          hello_.hello.SupportedVersions().value_or(std::vector<uint16_t>{hello_.hello.legacy_version});
      // TLS 1.2 is taken up only if the hello offered it, the connection is neither QUIC nor an
      // ECH offer, min_version permits it (0 sets no minimum) and the server did not send
      // supported_versions, which belongs to TLS 1.3.
      bool offered = Contains(versions, hello::kVersionTLS12);
      // An ECH offer needs TLS 1.3: the outer hello is not to be answered.
      if (!offered || cfg_.quic || (cfg_.min_version != 0 && cfg_.min_version > hello::kVersionTLS12) ||
          ech_ || sh->Find(hello::kExtSupportedVersions))
        return Fail(AlertError(kAlertProtocolVersion,
                               "tls: server selected TLS 1.2, which this client does not accept"));
      // RFC 8446 4.1.3: a 1.3-capable server never picks 1.2 for us.
      static const uint8_t kDowngrade[8] = {'D', 'O', 'W', 'N', 'G', 'R', 'D', 1};
      if (std::equal(sh->random.end() - 8, sh->random.end(), kDowngrade))
        return Fail(AlertError(
            kAlertIllegalParameter,
            "tls: downgrade attempt detected, possibly due to a MitM attack or a broken middlebox"));
      return OnServerHello12(*sh, msg);
    }
    return Fail(
        AlertError(kAlertProtocolVersion,
                   fmt::format("tls: server selected unsupported protocol version {:x}", sh->Version())));
  }
  if (sh->session_id != hello_.hello.session_id)
    return Fail(AlertError(kAlertIllegalParameter, "tls: server echoed an invalid session ID"));
  if (sh->compression_method != 0)
    return Fail(AlertError(kAlertIllegalParameter, "tls: server selected unsupported compression format"));
  const auto* suite = FindTLS13Suite(sh->cipher_suite);
  if (!suite || !Contains(hello_.hello.cipher_suites, sh->cipher_suite))
    return Fail(AlertError(kAlertIllegalParameter, "tls: server chose an unconfigured cipher suite"));
  // The suite a HelloRetryRequest chose is the connection's (its hash
  // already restarted the transcript).
  if (retried_ && !sh->IsHelloRetryRequest() && suite != suite_)
    return Fail(
        AlertError(kAlertIllegalParameter, "tls: server changed cipher suite after a HelloRetryRequest"));
  // Set before the retry branch, because OnHelloRetry needs the suite's hash to restart the
  // transcript and to check the ECH signal.
  suite_ = suite;
  cs_.cipher_suite = sh->cipher_suite;
  cs_.version = hello::kVersionTLS13;
  if (sh->IsHelloRetryRequest()) return OnHelloRetry(*sh, msg);

  const auto* ks = sh->Find(hello::kExtKeyShare);
  if (!ks) return Fail(AlertError(kAlertIllegalParameter, "tls: server did not send a key share"));
  Reader r(ks->data);
  uint16_t group;
  hello::ConstBytes share;
  if (!r.U16(group) || !r.Block(2, share) || !r.empty())
    return Fail(AlertError(kAlertDecodeError, "tls: malformed key share from server"));
  // The server's group must be one we hold a private key for. After a retry that named a group,
  // that is only the newly generated key, so falling back to an earlier share is refused.
  auto key = std::find_if(hello_.keys.begin(), hello_.keys.end(), [&](auto& k) { return k.group == group; });
  if (key == hello_.keys.end())
    return Fail(AlertError(kAlertIllegalParameter, "tls: server selected unsupported group"));
  if (const auto* psk = sh->Find(hello::kExtPreSharedKey)) {
    if (!session_) return Fail(AlertError(kAlertIllegalParameter, "tls: server selected an unoffered PSK"));
    // The answer is the index of the chosen identity as two bytes. OfferSession sends a single
    // identity, so only index 0 is valid.
    if (psk->data != std::vector<uint8_t>{0, 0})
      return Fail(AlertError(kAlertIllegalParameter, "tls: server selected an invalid PSK"));
    // The PSK is bound to its hash, not to the exact suite: a ticket from one SHA-256 suite may
    // resume under another, but not under a SHA-384 suite.
    if (FindTLS13Suite(session_->cipher_suite)->hash != suite_->hash)
      return Fail(
          AlertError(kAlertIllegalParameter, "tls: server selected an invalid PSK and cipher suite pair"));
    psk_accepted_ = true;
  }
  auto ecdhe = hello::SharedSecret(*key, share);
  if (!ecdhe) return Fail(AlertError(kAlertIllegalParameter, ecdhe.error().Text(), ecdhe.error()));
  cs_.key_share_group = group;

  if (ech_) {
    // Exactly one of accepted and rejected, and the same answer the
    // HelloRetryRequest gave.
    bool accepted = ech::ServerHelloAccepts(suite_->hash, ech_->InnerRandom(), ech_transcript_, msg);
    if (retried_ && accepted != ech_hrr_accepted_)
      return Fail(AlertError(kAlertIllegalParameter,
                             "tls: ECH acceptance differs between HelloRetryRequest and ServerHello"));
    // Must happen before the ServerHello is appended and hashed. On acceptance the inner
    // transcript takes the place of the outer one for good. On rejection the handshake goes on
    // with the outer hello, but ech_rejected_ makes CheckPeerChain verify the public name and
    // OnFinished end with an error.
    if (accepted) {
      transcript_ = std::move(ech_transcript_);
      cs_.ech_accepted = true;
    } else {
      ech_rejected_ = true;
    }
    ech_transcript_.clear();
  }

  raw_sh_.assign(msg.begin(), msg.end());
  Append(msg);
  Hash h = suite_->hash;
  // Mixes the PSK, or nothing in a full handshake, with the key exchange result. The raw shared
  // secret is not needed after that and is wiped.
  handshake_secret_ = HandshakeSecret(h, psk_accepted_ ? ConstBytes(session_->psk) : ConstBytes{}, *ecdhe);
  OPENSSL_cleanse(ecdhe->data(), ecdhe->size());
  // Covers the transcript up to and including the ServerHello, hence after the Append. Both
  // traffic secrets are also kept as members, since the Finished values are computed from them.
  auto th = TranscriptHash();
  c_hs_ = DeriveSecret(h, handshake_secret_, "c hs traffic", th);
  s_hs_ = DeriveSecret(h, handshake_secret_, "s hs traffic", th);
  Emit(HandshakeEvent::ReadSecret, Level::Handshake, s_hs_);
  Emit(HandshakeEvent::WriteSecret, Level::Handshake, c_hs_);
  state_ = St::WaitEE;
  return {};
}

// Applies what the server asked for to the hello, restarts the transcript and sends the second
// hello. The state stays at WaitSH. A second HelloRetryRequest is refused, so there is at most one
// such round.
Result<void> ClientHandshake::OnHelloRetry(const hello::ServerHello& sh, ConstBytes msg) {
  if (retried_)
    return Fail(AlertError(kAlertUnexpectedMessage, "tls: server sent two HelloRetryRequest messages"));
  retried_ = true;
  cs_.hello_retry = true;
  std::vector<uint8_t> inner_hash;
  if (ech_) {
    // Taken now because SealEch below replaces ech_inner_raw_. It stands for the first inner hello
    // both in the acceptance check and in the restarted inner transcript.
    inner_hash = Message(hello::kMessageHash, HashOf(suite_->hash, ech_inner_raw_));
    auto accepted = ech::HelloRetryAccepts(suite_->hash, ech_->InnerRandom(), inner_hash, msg);
    if (!accepted) return Fail(accepted.error());
    ech_hrr_accepted_ = *accepted;
  }
  auto& ch = hello_.hello;
  bool changed = false;
  if (const auto* ks = sh.Find(hello::kExtKeyShare)) {
    if (ks->data.size() != 2) return Fail(AlertError(kAlertDecodeError, "tls: malformed HelloRetryRequest"));
    // Here the extension holds only a group number, high byte first: {0x00, 0x1d} is 0x001d,
    // X25519.
    uint16_t group = static_cast<uint16_t>(ks->data[0] << 8 | ks->data[1]);
    auto groups = ch.SupportedGroups().value_or(std::vector<uint16_t>{});
    auto shares = ch.KeyShares().value_or(std::vector<hello::KeyShareEntry>{});
    // The group has to be one listed in supported_groups for which no share was sent. If a share
    // was already there, the retry would have been needless.
    bool offered = Contains(groups, group);
    bool already = std::any_of(shares.begin(), shares.end(), [&](auto& s) { return s.group == group; });
    if (!offered || already || hello::IsGrease(group) || !hello::IsSupportedKeyShareGroup(group))
      return Fail(AlertError(kAlertIllegalParameter, "tls: server selected unsupported group"));
    auto key = hello::GenerateKeyShare(group);
    if (!key) return Fail(key.error());
    // The public shares and the private keys are replaced together; OnServerHello looks up the
    // server's group in the private keys and would otherwise use a key that was not sent.
    ch.SetKeyShares({{group, key->public_key}});
    hello_.keys = {std::move(*key)};
    changed = true;
  }
  if (const auto* cookie = sh.Find(hello::kExtCookie)) {
    ch.Set(hello::kExtCookie, cookie->data);
    // pre_shared_key must stay last.
    if (auto* psk = ch.Find(hello::kExtPreSharedKey)) {
      auto saved = *psk;
      ch.Remove(hello::kExtPreSharedKey);
      ch.extensions.push_back(std::move(saved));
    }
    changed = true;
  }
  // A retry that names neither a group nor a cookie would only produce the same hello again.
  if (!changed)
    return Fail(
        AlertError(kAlertIllegalParameter, "tls: server sent an unnecessary HelloRetryRequest message"));
  ch.Remove(hello::kExtEarlyData);
  // A session under another hash cannot be resumed after this retry.
  if (session_ && FindTLS13Suite(session_->cipher_suite)->hash != suite_->hash) {
    ch.Remove(hello::kExtPreSharedKey);
    session_.reset();
  }

  // The transcript restarts with a synthetic message_hash of ClientHello1.
  auto ch1_hash = HashOf(suite_->hash, raw_ch_);
  // The bytes are the synthetic message and then the HelloRetryRequest. The hash of the first
  // hello had to wait for the retry, because only then was the suite's hash known.
  transcript_ = Message(hello::kMessageHash, ch1_hash);
  Append(msg);
  if (ech_) {
    // The second offer: both hellos again, sealed under the same context.
    if (auto e = SealEch(); !e) return e;
    ech_transcript_ = std::move(inner_hash);
    ech_transcript_.insert(ech_transcript_.end(), msg.begin(), msg.end());
    ech_transcript_.insert(ech_transcript_.end(), ech_inner_raw_.begin(), ech_inner_raw_.end());
  } else {
    // The binder of a second hello also covers the restarted transcript, so the HelloRetryRequest
    // has to be appended before this call and the new hello only after it.
    raw_ch_ = MarshalHello(transcript_);
  }
  Append(raw_ch_);
  Emit(HandshakeEvent::Send, Level::Initial, raw_ch_);
  return {};
}

// Checks each extension as it is read, then the rules that need the whole list. A PSK handshake
// goes straight to the server's Finished, while a full one expects a certificate or a request for
// ours.
Result<void> ClientHandshake::OnEncryptedExtensions(ConstBytes msg) {
  Reader r(msg.subspan(4)), exts(ConstBytes{});
  if (!r.Block(2, exts) || !r.empty())
    return Fail(AlertError(kAlertDecodeError, "tls: malformed EncryptedExtensions"));
  while (!exts.empty()) {
    uint16_t type;
    hello::ConstBytes data;
    if (!exts.U16(type) || !exts.Block(2, data))
      return Fail(AlertError(kAlertDecodeError, "tls: malformed EncryptedExtensions"));
    // The list is kept whole, so the QUIC check after the loop can tell transport parameters that
    // are absent from ones that are present but empty.
    encrypted_extensions_.push_back({type, std::vector<uint8_t>(data.begin(), data.end())});
    if (type == hello::kExtALPN) {
      if (auto a = CheckALPN(data); !a) return a;
    }
    if (type == hello::kExtRecordSizeLimit) {
      if (!record_limit_.own)
        return Fail(AlertError(kAlertUnsupportedExtension, "tls: server sent an unoffered extension"));
      auto v = ParseRecordSizeLimit(data);
      if (!v) return Fail(v.error());
      record_limit_.peer = *v;
    }
    if (type == hello::kExtEncryptedClientHello && ech_) {
      // Retry configs come only with a rejection; they are used once the
      // server's certificate checked out for the public name.
      if (cs_.ech_accepted)
        return Fail(
            AlertError(kAlertUnsupportedExtension, "tls: server sent ECH retry configs after accepting ECH"));
      ech_retry_configs_.assign(data.begin(), data.end());
    }
    if (cfg_.quic && type == cfg_.quic->codepoint)
      peer_transport_parameters_.assign(data.begin(), data.end());
    // Valid only if we offered early data, the server took our PSK and the extension is empty.
    if (type == hello::kExtEarlyData) {
      if (!cs_.early_data_offered || !data.empty() || !psk_accepted_)
        return Fail(
            AlertError(kAlertUnsupportedExtension, "tls: server accepted early data that was not offered"));
      cs_.early_data_accepted = true;
    }
    if (type == hello::kExtApplicationSettings || type == hello::kExtApplicationSettingsOld) {
      // ALPS: the server sent its settings; we answer with ours (none) in
      // a client EncryptedExtensions message before our Finished.
      if (!hello_.hello.Find(type))
        return Fail(AlertError(kAlertUnsupportedExtension, "tls: server sent an unoffered extension"));
      alps_type_ = type;
    }
  }
  // Checked after the loop because ALPN may come later in the list than the application settings.
  if (alps_type_ && cs_.negotiated_protocol.empty())
    return Fail(AlertError(kAlertUnsupportedExtension, "tls: server sent application settings without ALPN"));
  if (cfg_.quic) {
    if (!std::any_of(encrypted_extensions_.begin(), encrypted_extensions_.end(),
                     [&](const hello::Extension& e) { return e.type == cfg_.quic->codepoint; }))
      return Fail(AlertError(kAlertMissingExtension, "tls: server sent no QUIC transport parameters"));
    if (cs_.negotiated_protocol.empty())
      return Fail(
          AlertError(kAlertNoApplicationProtocol, "tls: server did not select an application protocol"));
  }
  Append(msg);
  if (psk_accepted_) {
    // Resumed: the server proves itself with the PSK; no certificate.
    cs_.did_resume = true;
    // A resumed handshake carries no certificate, so the identity shown to the caller is the one
    // stored with the session.
    cs_.peer_certificates = session_->peer_certificates;
    cs_.verified_chains = session_->verified_chains;
    state_ = St::WaitFinished;
    return {};
  }
  state_ = St::WaitCertOrCR;
  return {};
}

// Shared by both versions. The server must name exactly one protocol, and one we offered: the
// bytes 0, 3, 2, 'h', '2' select h2, while a second entry or an empty name is malformed.
Result<void> ClientHandshake::CheckALPN(ConstBytes data) {
  Reader a(data), l(ConstBytes{});
  hello::ConstBytes proto;
  if (!a.Block(2, l) || !l.Block(1, proto) || !l.empty() || !a.empty() || proto.empty())
    return Fail(AlertError(kAlertDecodeError, "tls: malformed ALPN extension"));
  std::string p(proto.begin(), proto.end());
  auto offered = hello_.hello.ALPN().value_or(std::vector<std::string>{});
  if (!Contains(offered, p))
    return Fail(AlertError(kAlertNoApplicationProtocol, "tls: server selected unadvertised ALPN protocol"));
  cs_.negotiated_protocol = std::move(p);
  return {};
}

// Shared by both versions; the chain is leaf first. It is stored before it is verified because
// ech_rejection_verify receives the connection state, and the signature checks later use its first
// entry, which the empty check guarantees.
Result<void> ClientHandshake::CheckPeerChain(std::vector<Der> chain) {
  if (chain.empty()) return Fail(AlertError(kAlertDecodeError, "tls: received empty certificates message"));
  cs_.peer_certificates = std::move(chain);
  if (ech_rejected_) {
    // The server answered the outer hello: it must prove to be the
    // public name's, whatever the other verification settings say.
    if (cfg_.ech_rejection_verify) {
      if (auto v = cfg_.ech_rejection_verify(cs_); !v)
        return Fail(AlertError(kAlertBadCertificate, v.error().Text(), v.error()));
      return {};
    }
    // Falls back to the ordinary verifier, but with the public name of the ECH config in place of
    // the real server name. With neither configured, the handshake fails.
    const auto& verify = cfg_.ech_public_name_verify ? cfg_.ech_public_name_verify : cfg_.verify_peer;
    if (!verify) return Fail(AlertError(kAlertBadCertificate, "tls: no certificate verifier configured"));
    if (auto v = verify(cs_.peer_certificates, ech_->Config().public_name); !v)
      return Fail(AlertError(kAlertBadCertificate, v.error().Text(), v.error()));
    return {};
  }
  // Reached only when ECH was not rejected. Skipping leaves verified_chains empty, while
  // peer_certificates is still filled.
  if (cfg_.insecure_skip_verify) return {};
  if (!cfg_.verify_peer)
    return Fail(AlertError(kAlertBadCertificate, "tls: no certificate verifier configured"));
  auto v = cfg_.verify_peer(cs_.peer_certificates, cfg_.server_name);
  if (!v) return Fail(AlertError(kAlertBadCertificate, v.error().Text(), v.error()));
  cs_.verified_chains = std::move(*v);
  return {};
}

Result<void> ClientHandshake::OnCertificateRequest(ConstBytes msg) {
  Reader r(msg.subspan(4));
  hello::ConstBytes ctx, exts;
  if (!r.Block(1, ctx) || !r.Block(2, exts) || !r.empty())
    return Fail(AlertError(kAlertDecodeError, "tls: malformed CertificateRequest"));
  // Having a value, even an empty one, is what tells OnFinished that the server asked for a
  // certificate. The bytes are echoed in our Certificate message.
  cert_request_context_ = std::vector<uint8_t>(ctx.begin(), ctx.end());
  Reader e(exts);
  bool sigalgs = false;
  while (!e.empty()) {
    uint16_t type;
    hello::ConstBytes data;
    if (!e.U16(type) || !e.Block(2, data))
      return Fail(AlertError(kAlertDecodeError, "tls: malformed CertificateRequest"));
    // Only the signature schemes and the CA names are read; other extensions are passed over. The
    // schemes keep the server's order.
    Reader d(data), list(ConstBytes{});
    if (type == hello::kExtSignatureAlgorithms) {
      if (!d.Block(2, list) || !d.empty() || list.remaining() % 2 != 0)
        return Fail(AlertError(kAlertDecodeError, "tls: malformed CertificateRequest"));
      uint16_t v;
      while (list.U16(v)) cert_request_.signature_schemes.push_back(v);
      sigalgs = true;
    } else if (type == kExtCertificateAuthorities) {
      if (!d.Block(2, list) || !d.empty())
        return Fail(AlertError(kAlertDecodeError, "tls: malformed CertificateRequest"));
      while (!list.empty()) {
        hello::ConstBytes dn;
        if (!list.Block(2, dn))
          return Fail(AlertError(kAlertDecodeError, "tls: malformed CertificateRequest"));
        cert_request_.certificate_authorities.emplace_back(dn.begin(), dn.end());
      }
    }
  }
  if (!sigalgs)
    return Fail(AlertError(kAlertMissingExtension, "tls: CertificateRequest without signature_algorithms"));
  Append(msg);
  state_ = St::WaitCert;
  return {};
}

// msg is the message to parse and as_sent the one for the transcript; they differ only for a
// compressed certificate. The request context must be empty, since a server certificate answers no
// request.
Result<void> ClientHandshake::OnCertificate(ConstBytes msg, ConstBytes as_sent) {
  Reader r(msg.subspan(4)), list(ConstBytes{});
  hello::ConstBytes ctx;
  if (!r.Block(1, ctx) || !r.Block(3, list) || !r.empty() || !ctx.empty())
    return Fail(AlertError(kAlertDecodeError, "tls: malformed Certificate"));
  std::vector<Der> chain;
  while (!list.empty()) {
    hello::ConstBytes der, exts;
    if (!list.Block(3, der) || !list.Block(2, exts) || der.empty())
      return Fail(AlertError(kAlertDecodeError, "tls: malformed Certificate"));
    // The leaf's extensions carry the stapled OCSP response and SCTs.
    if (chain.empty()) {
      Reader e(exts);
      while (!e.empty()) {
        uint16_t type;
        hello::ConstBytes data;
        if (!e.U16(type) || !e.Block(2, data))
          return Fail(AlertError(kAlertDecodeError, "tls: malformed Certificate"));
        if (type == hello::kExtStatusRequest) {
          Reader s(data);
          uint8_t kind;
          hello::ConstBytes resp;
          // Only type 1, OCSP, is taken. A status that does not parse leaves the response unset
          // and does not end the handshake.
          if (s.U8(kind) && kind == 1 && s.Block(3, resp)) cs_.ocsp_response.assign(resp.begin(), resp.end());
        }
      }
    }
    chain.emplace_back(der.begin(), der.end());
  }
  if (auto c = CheckPeerChain(std::move(chain)); !c) return c;
  Append(as_sent);
  state_ = St::WaitCV;
  return {};
}

// Proves that the server holds the key of the certificate it sent. The signature covers the
// transcript up to the Certificate message, so the hash is taken before this message is appended.
Result<void> ClientHandshake::OnCertificateVerify(ConstBytes msg) {
  Reader r(msg.subspan(4));
  uint16_t scheme;
  hello::ConstBytes sig;
  if (!r.U16(scheme) || !r.Block(2, sig) || !r.empty())
    return Fail(AlertError(kAlertDecodeError, "tls: malformed CertificateVerify"));
  // The list is the hello's schemes plus the configured extras, so a signature under any other
  // scheme ends here without being verified.
  if (!Contains(offered_sigalgs_, scheme))
    return Fail(AlertError(kAlertIllegalParameter, "tls: certificate used with invalid signature algorithm"));
  auto content = SignedContent(kServerSignatureContext, TranscriptHash());
  if (auto v = VerifySignature(Signer::Server, cs_.peer_certificates.front(), scheme, content, sig); !v)
    return v;
  Append(msg);
  state_ = St::WaitFinished;
  return {};
}

// Checks the server's Finished, derives the application secrets, then sends our last flight and
// completes. A rejected ECH offer stops after the check, so no client certificate or application
// secret leaves in that case.
Result<void> ClientHandshake::OnFinished(ConstBytes msg) {
  Hash h = suite_->hash;
  // The value covers the transcript before this message, so it is computed before the Append. The
  // lengths are compared first because the constant-time comparison reads want.size() bytes from
  // both.
  auto want = FinishedData(h, s_hs_, TranscriptHash());
  auto got = msg.subspan(4);
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
    return Fail(AlertError(kAlertDecryptError, "tls: invalid server finished hash"));
  Append(msg);
  if (ech_rejected_) {
    // The server is the public name's and proved it: hand over its retry
    // configs (if any) and end here with ech_required.
    return Fail(AlertError(kAlertECHRequired, "tls: server rejected ECH",
                           ech::NewRejectionError(std::move(ech_retry_configs_))));
  }

  master_secret_ = MasterSecret(h, handshake_secret_);
  // The application and exporter secrets cover the transcript up to the server's Finished. Taking
  // the hash after our own flight was appended would give keys the server does not have.
  auto th = TranscriptHash();
  c_ap_ = DeriveSecret(h, master_secret_, "c ap traffic", th);
  s_ap_ = DeriveSecret(h, master_secret_, "s ap traffic", th);
  exporter_ = DeriveSecret(h, master_secret_, "exp master", th);

  if (cfg_.verify_connection) {
    // The callback gets a copy that is already marked complete, while cs_ itself is marked only
    // once our flight is queued. A refusal here means that no certificate of ours has been sent.
    ConnectionState st = cs_;
    st.handshake_complete = true;
    if (auto v = cfg_.verify_connection(st); !v)
      return Fail(AlertError(kAlertBadCertificate, v.error().Text(), v.error()));
  }
  Emit(HandshakeEvent::ReadSecret, Level::Application, s_ap_);

  std::vector<uint8_t> flight;
  // Our flight goes in a fixed order: the settings, then certificate and signature if asked for,
  // then Finished. Each message is appended before the next is computed, because that one hashes
  // it. The settings body is the list length 4, the extension type and a zero length.
  if (alps_type_) {
    Writer w;
    w.Block(2, [&] {
      w.U16(alps_type_);
      w.Block(2, [] {});
    });
    auto m = Message(hello::kClientEncryptedExtensions, w.buf());
    Append(m);
    flight.insert(flight.end(), m.begin(), m.end());
  }
  if (cert_request_context_) {
    if (auto c = ClientCertificateFlight(flight); !c) return c;
  }
  auto fin = Message(hello::kFinished, FinishedData(h, c_hs_, TranscriptHash()));
  Append(fin);
  flight.insert(flight.end(), fin.begin(), fin.end());
  // Unlike the secrets above, the resumption secret also covers our own Finished, so it is derived
  // after that Append.
  resumption_ = DeriveSecret(h, master_secret_, "res master", TranscriptHash());
  // The flight still goes out under the handshake keys; the new write secret is queued behind it
  // so that a caller who follows the order switches at the right point.
  Emit(HandshakeEvent::Send, Level::Handshake, std::move(flight));
  Emit(HandshakeEvent::WriteSecret, Level::Application, c_ap_);
  cs_.handshake_complete = true;
  state_ = St::Done;
  Emit(HandshakeEvent::Complete, Level::Application, {});
  return {};
}

// Three outcomes: no certificate (no callback, or nothing usable from it), which callers answer
// with an empty Certificate message; a certificate with the scheme to sign with; or an error if
// the callback fails or the server accepts none of the key's schemes.
Result<std::optional<ClientHandshake::ChosenCertificate>> ClientHandshake::ChooseClientCertificate() const {
  if (!cfg_.get_client_certificate) return std::nullopt;
  auto c = cfg_.get_client_certificate(cert_request_);
  if (!c) return Fail(AlertError(kAlertInternalError, c.error().Text(), c.error()));
  if (!*c || (*c)->chain.empty() || !(*c)->key) return std::nullopt;
  // The order of the key's own schemes decides, not the server's: the first one that the server
  // also listed is used.
  for (uint16_t s : SchemesForKey((*c)->key.get(), tls12_))
    if (Contains(cert_request_.signature_schemes, s)) return ChosenCertificate{std::move(**c), s};
  return Fail(AlertError(kAlertHandshakeFailure,
                         "tls: peer doesn't support any of the certificate's signature algorithms"));
}

// Appends our Certificate to the flight and, if there is one to prove, the CertificateVerify. Each
// goes into the transcript as well.
Result<void> ClientHandshake::ClientCertificateFlight(std::vector<uint8_t>& flight) {
  auto chosen = ChooseClientCertificate();
  if (!chosen) return Fail(chosen.error());
  std::optional<ClientCertificate> cert;
  std::optional<uint16_t> scheme;
  if (*chosen) {
    cert = std::move((*chosen)->cert);
    scheme = (*chosen)->scheme;
  }
  Writer w;
  w.Block(1, [&] { w.Raw(*cert_request_context_); });
  // Each entry is a certificate followed by an empty extension list. Without a certificate the
  // list stays empty, which is the protocol's way to decline, and no signature follows.
  w.Block(3, [&] {
    if (!cert) return;
    for (const auto& der : cert->chain) {
      w.Block(3, [&] { w.Raw(der); });
      w.Block(2, [] {});
    }
  });
  auto m = Message(hello::kCertificate, w.buf());
  Append(m);
  flight.insert(flight.end(), m.begin(), m.end());
  if (!cert) return {};

  // The signature covers the transcript including our Certificate message, so it must come after
  // that Append.
  auto sig = Sign(cert->key.get(), *scheme, SignedContent(kClientSignatureContext, TranscriptHash()));
  if (!sig) return Fail(sig.error());
  Writer v;
  v.U16(*scheme);
  v.Block(2, [&] { v.Raw(*sig); });
  auto cv = Message(hello::kCertificateVerify, v.buf());
  Append(cv);
  flight.insert(flight.end(), cv.begin(), cv.end());
  return {};
}

// Handles messages after completion: in TLS 1.3 session tickets and key updates, in TLS 1.2 only a
// HelloRequest, which has type 0 and no body.
Result<void> ClientHandshake::OnPostHandshake(ConstBytes msg) {
  Hash h = suite_->hash;
  if (tls12_) {
    // Renegotiation is refused by ignoring HelloRequest, as browsers do.
    if (msg[0] == 0 && msg.size() == 4) return {};
    return Fail(AlertError(kAlertUnexpectedMessage,
                           fmt::format("tls: received unexpected handshake message of type {}", msg[0])));
  }
  Reader r(msg.subspan(4));
  switch (msg[0]) {
    case hello::kNewSessionTicket: {
      SessionTicket t;
      hello::ConstBytes nonce, ticket, exts;
      Reader q(msg.subspan(4));
      hello::ConstBytes lt, aa;
      if (!q.Bytes(4, lt) || !q.Bytes(4, aa) || !q.Block(1, nonce) || !q.Block(2, ticket) ||
          !q.Block(2, exts) || !q.empty() || ticket.empty())
        return Fail(AlertError(kAlertDecodeError, "tls: malformed NewSessionTicket"));
      // Both numbers are sent high byte first: 00 00 1c 20 is a lifetime of 7200 seconds. The top
      // bytes are widened before shifting, so a set high bit stays within an unsigned type.
      t.lifetime =
          static_cast<uint32_t>(lt[0]) << 24 | static_cast<uint32_t>(lt[1]) << 16 | lt[2] << 8 | lt[3];
      t.age_add =
          static_cast<uint32_t>(aa[0]) << 24 | static_cast<uint32_t>(aa[1]) << 16 | aa[2] << 8 | aa[3];
      t.nonce.assign(nonce.begin(), nonce.end());
      t.ticket.assign(ticket.begin(), ticket.end());
      bool early = false;
      Reader ext(exts);
      while (!ext.empty()) {
        uint16_t et;
        hello::ConstBytes ed;
        if (!ext.U16(et) || !ext.Block(2, ed))
          return Fail(AlertError(kAlertDecodeError, "tls: malformed NewSessionTicket"));
        if (et != hello::kExtEarlyData) continue;
        // QUIC allows only the all-ones size: any early data fits in 0-RTT
        // packets, and any other value is a protocol violation.
        if (ed.size() != 4) return Fail(AlertError(kAlertDecodeError, "tls: malformed NewSessionTicket"));
        bool all = ed[0] == 0xff && ed[1] == 0xff && ed[2] == 0xff && ed[3] == 0xff;
        if (cfg_.quic && !all)
          return Fail(
              AlertError(kAlertIllegalParameter, "tls: QUIC ticket with a limited max_early_data_size"));
        // Without QUIC a smaller size is tolerated and merely leaves this false.
        early = all;
      }
      // A lifetime of 0 means the ticket must not be used. Nothing is cached on an ECH connection,
      // matching Start, which offers no session next to ECH.
      if (cfg_.session_cache && t.lifetime > 0 && !ech_) {
        ClientSession cs;
        cs.cipher_suite = suite_->id;
        // Mixing in the ticket's nonce gives each ticket of a connection its own PSK from the one
        // resumption secret.
        cs.psk = ResumptionPsk(h, resumption_, t.nonce);
        cs.ticket = t.ticket;
        // The cap is 604800 seconds, the longest lifetime TLS 1.3 allows, whatever the server
        // claims.
        cs.lifetime = std::min<uint32_t>(t.lifetime, 7 * 24 * 3600);
        cs.age_add = t.age_add;
        cs.received = std::chrono::system_clock::now();
        cs.alpn = cs_.negotiated_protocol;
        cs.peer_certificates = cs_.peer_certificates;
        cs.verified_chains = cs_.verified_chains;
        if (cfg_.quic) {
          // The early-data mark and the server's transport parameters are stored together, since
          // 0-RTT data is sent before the server can announce new parameters.
          cs.early_data = early;
          cs.quic_transport_parameters = peer_transport_parameters_;
        }
        cfg_.session_cache->Put(cfg_.server_name, std::move(cs));
      }
      // Kept for later resumption; a few suffice.
      if (tickets_.size() < 4) tickets_.push_back(std::move(t));
      return {};
    }
    case hello::kKeyUpdate: {
      if (cfg_.quic) return Fail(AlertError(kAlertUnexpectedMessage, "tls: KeyUpdate over QUIC"));
      auto request = ParseKeyUpdate(msg.subspan(4));
      if (!request) return Fail(AlertError(kAlertDecodeError, "tls: malformed KeyUpdate"));
      // The server's next records use the new key, so the read side moves on first. If it asked
      // for an update in return, ours is sent without a request; otherwise the two sides would go
      // on answering each other.
      s_ap_ = NextTrafficSecret(h, s_ap_);
      Emit(HandshakeEvent::ReadSecret, Level::Application, s_ap_);
      if (*request) return UpdateWriteKey(false);
      return {};
    }
    default:
      return Fail(AlertError(kAlertUnexpectedMessage,
                             fmt::format("tls: received unexpected handshake message of type {}", msg[0])));
  }
}

// Moves our write key one step on, for the caller or in answer to the server. Possible only in a
// completed TLS 1.3 handshake outside QUIC.
Result<void> ClientHandshake::UpdateWriteKey(bool request_peer) {
  if (state_ != St::Done) return Fail(Error("tls: key update before the handshake completed"));
  if (tls12_) return Fail(Error("tls: KeyUpdate needs TLS 1.3"));
  if (cfg_.quic) return Fail(Error("tls: QUIC updates its keys itself"));
  // Queued before the new secret because the KeyUpdate message itself must still be encrypted with
  // the old key.
  Emit(HandshakeEvent::Send, Level::Application, KeyUpdateMessage(request_peer));
  c_ap_ = NextTrafficSecret(suite_->hash, c_ap_);
  Emit(HandshakeEvent::WriteSecret, Level::Application, c_ap_);
  return {};
}

// Derives key material for the caller from the finished handshake. TLS 1.2 uses its PRF over both
// randoms and requires the extended master secret; TLS 1.3 uses the exporter secret saved in
// OnFinished.
Result<std::vector<uint8_t>> ClientHandshake::ExportKeyingMaterial(std::string_view label, ConstBytes context,
                                                                   size_t length) const {
  // Before the end there is nothing to export yet; blaming the version
  // (kExporterUnavailable) would send the caller after the wrong cause.
  if (state_ != St::Done)
    return Fail(Error("tls: ExportKeyingMaterial called before the handshake completed"));
  Hash h = suite_->hash;
  if (tls12_) {
    if (!ems_) return Fail(Error(kExporterUnavailable));
    std::vector<uint8_t> seed(hello_.hello.random.begin(), hello_.hello.random.end());
    seed.insert(seed.end(), server_random_.begin(), server_random_.end());
    // A context goes in behind its 2-byte length, so 5 bytes add 00 05 and the bytes themselves.
    // An empty one adds nothing, not even a zero length.
    if (!context.empty()) {
      seed.push_back(static_cast<uint8_t>(context.size() >> 8));
      seed.push_back(static_cast<uint8_t>(context.size()));
      seed.insert(seed.end(), context.begin(), context.end());
    }
    return Prf12(h, master_secret_, label, seed, length);
  }
  return ExportKeyingMaterial13(h, exporter_, label, context, length);
}

// TLS 1.2 (RFC 5246 with RFC 8422 ECDHE, RFC 7627 extended master secret,
// RFC 7366 encrypt-then-MAC)

Result<void> ClientHandshake::OnServerHello12(const hello::ServerHello& sh, ConstBytes msg) {
  auto& offered = hello_.hello.cipher_suites;
  // Set here for the whole connection: its hash drives the PRF, its key exchange decides which
  // messages Handle12 expects, and its sizes shape the key block.
  suite_ = FindTLS12Suite(sh.cipher_suite);
  if (!suite_ || !Contains(offered, sh.cipher_suite))
    return Fail(AlertError(kAlertHandshakeFailure, "tls: server chose an unconfigured cipher suite"));
  if (sh.compression_method != 0)
    return Fail(AlertError(kAlertIllegalParameter, "tls: server selected unsupported compression format"));
  for (const auto& e : sh.extensions) {
    // A server may only answer extensions from our hello, so each one is looked up there before
    // its content is examined.
    if (!hello_.hello.Find(e.type))
      return Fail(AlertError(kAlertUnsupportedExtension, "tls: server sent an unoffered extension"));
    // On a first handshake the extension holds just a zero length byte, as there is no earlier
    // Finished value to repeat.
    if (e.type == hello::kExtRenegotiationInfo && e.data != std::vector<uint8_t>{0})
      return Fail(
          AlertError(kAlertHandshakeFailure, "tls: initial handshake had non-empty renegotiation extension"));
    if (e.type == hello::kExtALPN) {
      if (auto a = CheckALPN(e.data); !a) return a;
    }
    if (e.type == hello::kExtKeyShare || e.type == hello::kExtPreSharedKey)
      return Fail(AlertError(kAlertIllegalParameter, "tls: server sent a TLS 1.3 extension in TLS 1.2"));
    if (e.type == hello::kExtRecordSizeLimit) {
      auto v = ParseRecordSizeLimit(e.data);
      if (!v) return Fail(v.error());
      record_limit_.peer = *v;
    }
    if (e.type == hello::kExtEncryptThenMac && !e.data.empty())
      return Fail(AlertError(kAlertDecodeError, "tls: malformed encrypt_then_mac extension"));
  }
  // Decides how OnServerHelloDone12 derives the master secret and whether ExportKeyingMaterial
  // works at all.
  ems_ = sh.Find(hello::kExtExtendedMasterSecret) != nullptr;
  // Encrypt-then-MAC changes only CBC records; a server must not answer
  // it for an AEAD suite, and one that does is ignored.
  etm_ = suite_->cbc() && sh.Find(hello::kExtEncryptThenMac) != nullptr;
  record_limit_.tls13 = false;
  tls12_ = true;
  server_random_ = sh.random;
  cs_.version = hello::kVersionTLS12;
  cs_.cipher_suite = sh.cipher_suite;
  raw_sh_.assign(msg.begin(), msg.end());
  Append(msg);
  state_ = St::WaitCert12;
  return {};
}

// Dispatches the TLS 1.2 messages. Optional ones are handled without leaving the state, so the
// required message is still expected after them.
Result<void> ClientHandshake::Handle12(uint8_t type, ConstBytes msg) {
  auto unexpected = [&] {
    return Fail(AlertError(kAlertUnexpectedMessage,
                           fmt::format("tls: unexpected handshake message of type {}", type)));
  };
  switch (state_) {
    case St::WaitCert12:
      if (type != hello::kCertificate) return unexpected();
      return OnCertificate12(msg);
    case St::WaitSKE12:
      if (type == hello::kCertificateStatus) {
        Reader r(msg.subspan(4));
        uint8_t kind;
        hello::ConstBytes resp;
        if (!r.U8(kind) || kind != 1 || !r.Block(3, resp) || !r.empty())
          return Fail(AlertError(kAlertDecodeError, "tls: malformed CertificateStatus"));
        cs_.ocsp_response.assign(resp.begin(), resp.end());
        Append(msg);
        return {};
      }
      // RSA key exchange: no ServerKeyExchange, the certificate's key
      // takes the premaster secret.
      if (suite_->kx == KeyExchange::RSA) {
        // No ServerKeyExchange will come, so the same message is handled again as the next state
        // would. This nests just once, because WaitSHD12 does not call back into this method.
        state_ = St::WaitSHD12;
        return Handle12(type, msg);
      }
      if (type != hello::kServerKeyExchange) return unexpected();
      return OnServerKeyExchange12(msg);
    case St::WaitSHD12:
      // Accepted once: after the first request the context has a value, and a second one is
      // reported as unexpected.
      if (type == hello::kCertificateRequest && !cert_request_context_) return OnCertificateRequest12(msg);
      if (type != hello::kServerHelloDone || msg.size() != 4) return unexpected();
      return OnServerHelloDone12(msg);
    case St::WaitCCS12:
      // A ticket comes before the server's ChangeCipherSpec and counts in
      // the Finished hash; resumption is not used, so it is not kept.
      if (type != hello::kNewSessionTicket) return unexpected();
      Append(msg);
      return {};
    case St::WaitFinished12:
      if (type != hello::kFinished) return unexpected();
      return OnFinished12(msg);
    default:
      return unexpected();
  }
}

// TLS 1.2 lists bare certificates, with no request context and no extensions per entry. An empty
// list passes the key check and is reported by CheckPeerChain.
Result<void> ClientHandshake::OnCertificate12(ConstBytes msg) {
  Reader r(msg.subspan(4)), list(ConstBytes{});
  if (!r.Block(3, list) || !r.empty())
    return Fail(AlertError(kAlertDecodeError, "tls: malformed Certificate"));
  std::vector<Der> chain;
  while (!list.empty()) {
    hello::ConstBytes der;
    if (!list.Block(3, der) || der.empty())
      return Fail(AlertError(kAlertDecodeError, "tls: malformed Certificate"));
    chain.emplace_back(der.begin(), der.end());
  }
  if (suite_->kx == KeyExchange::RSA && !chain.empty() && !HasRsaKey(chain.front()))
    return Fail(AlertError(kAlertIllegalParameter,
                           "tls: server certificate contains incorrect key type for selected ciphersuite"));
  if (auto c = CheckPeerChain(std::move(chain)); !c) return c;
  Append(msg);
  state_ = St::WaitSKE12;
  return {};
}

// Reads the server's ephemeral public key and verifies the signature over it. Curve type 3 is a
// named curve, the only form accepted here.
Result<void> ClientHandshake::OnServerKeyExchange12(ConstBytes msg) {
  auto body = msg.subspan(4);
  Reader r(body);
  uint8_t curve_type;
  uint16_t group, scheme;
  hello::ConstBytes point, sig;
  if (!r.U8(curve_type) || curve_type != 3 || !r.U16(group) || !r.Block(1, point) || point.empty())
    return Fail(AlertError(kAlertDecodeError, "tls: malformed ServerKeyExchange"));
  // The signed part is exactly what has been read so far, so it must be cut before the scheme is
  // read. With X25519 it is 1 + 2 + 1 + 32 = 36 bytes.
  auto params = body.first(r.pos());
  if (!r.U16(scheme) || !r.Block(2, sig) || !r.empty())
    return Fail(AlertError(kAlertDecodeError, "tls: malformed ServerKeyExchange"));
  auto groups = hello_.hello.SupportedGroups().value_or(std::vector<uint16_t>{});
  // The hello may also list groups meant for TLS 1.3 key shares, such as hybrid ones, so being
  // offered is not enough here.
  bool classic = group == hello::kX25519 || group == hello::kSecp256r1 || group == hello::kSecp384r1 ||
                 group == hello::kSecp521r1;
  if (!classic || !Contains(groups, group))
    return Fail(AlertError(kAlertIllegalParameter, "tls: server selected unsupported curve"));
  if (!Contains(offered_sigalgs_, scheme))
    return Fail(AlertError(kAlertIllegalParameter, "tls: certificate used with invalid signature algorithm"));
  bool ec_scheme =
      scheme == 0x0403 || scheme == 0x0503 || scheme == 0x0603 || scheme == 0x0203 || scheme == 0x0807;
  // The signature must be of the kind the suite names: 0x0403 fits an ECDSA suite, 0x0804 an RSA
  // one. Ed25519, 0x0807, counts with the ECDSA suites.
  if (ec_scheme != suite_->ecdsa)
    return Fail(AlertError(kAlertIllegalParameter, "tls: certificate used with invalid signature algorithm"));
  // Both randoms come before the parameters, so a signature made for another connection does not
  // verify on this one.
  std::vector<uint8_t> content(hello_.hello.random.begin(), hello_.hello.random.end());
  content.insert(content.end(), server_random_.begin(), server_random_.end());
  content.insert(content.end(), params.begin(), params.end());
  if (auto v = VerifySignature(Signer::Server, cs_.peer_certificates.front(), scheme, content, sig, true); !v)
    return v;
  // Kept until ServerHelloDone, when our half of the exchange is made.
  ske_group_ = group;
  ske_point_.assign(point.begin(), point.end());
  cs_.key_share_group = group;
  Append(msg);
  state_ = St::WaitSHD12;
  return {};
}

// RFC 5246 7.4.4: certificate types, signature algorithms, CA names.
Result<void> ClientHandshake::OnCertificateRequest12(ConstBytes msg) {
  Reader r(msg.subspan(4)), algs(ConstBytes{}), cas(ConstBytes{});
  hello::ConstBytes types;
  if (!r.Block(1, types) || types.empty() || !r.Block(2, algs) || algs.empty() || algs.remaining() % 2 != 0 ||
      !r.Block(2, cas) || !r.empty())
    return Fail(AlertError(kAlertDecodeError, "tls: malformed CertificateRequest"));
  // Only schemes of the key types the server accepts count: rsa_sign
  // (1) covers RSA, ecdsa_sign (64) ECDSA and EdDSA.
  bool rsa = std::find(types.begin(), types.end(), uint8_t{1}) != types.end();
  bool ec = std::find(types.begin(), types.end(), uint8_t{64}) != types.end();
  uint16_t v;
  while (algs.U16(v)) {
    // In the older pairs the low byte is the signature kind: 0x0401 is RSA and 0x0403 ECDSA. The
    // newer schemes do not follow that and are matched by value. If the server lists only type 1,
    // then 0x0401 and 0x0804 are kept and 0x0403 is dropped.
    uint8_t sig = static_cast<uint8_t>(v);
    bool is_rsa = sig == 1 || (v >= 0x0804 && v <= 0x0806) || (v >= 0x0809 && v <= 0x080b);
    bool is_ec = sig == 3 || v == 0x0807 || v == 0x0808;
    if ((is_rsa && rsa) || (is_ec && ec)) cert_request_.signature_schemes.push_back(v);
  }
  while (!cas.empty()) {
    hello::ConstBytes dn;
    if (!cas.Block(2, dn) || dn.empty())
      return Fail(AlertError(kAlertDecodeError, "tls: malformed CertificateRequest"));
    cert_request_.certificate_authorities.emplace_back(dn.begin(), dn.end());
  }
  // TLS 1.2 has no request context; the empty value only marks that a certificate was asked for.
  // The state stays put, since ServerHelloDone is still to come.
  cert_request_context_ = std::vector<uint8_t>{};
  Append(msg);
  return {};
}

// Sends the whole client side in one go: certificate if asked for, ClientKeyExchange, signature,
// ChangeCipherSpec and Finished. The secrets are derived between these messages, at the points
// their hashes require.
Result<void> ClientHandshake::OnServerHelloDone12(ConstBytes msg) {
  Append(msg);
  Hash h = suite_->hash;
  // The premaster secret and the ClientKeyExchange that carries it.
  std::vector<uint8_t> pms;
  Writer w;
  if (suite_->kx == KeyExchange::RSA) {
    // The version the hello offered, then 46 random bytes (RFC 5246
    // 7.4.7.1), encrypted to the certificate's key.
    pms.resize(48);
    pms[0] = static_cast<uint8_t>(hello_.hello.legacy_version >> 8);
    pms[1] = static_cast<uint8_t>(hello_.hello.legacy_version);
    hello::RandomBytes(std::span(pms).subspan(2));
    auto enc = RsaEncrypt(cs_.peer_certificates.front(), pms);
    if (!enc) return Fail(enc.error());
    w.Block(2, [&] { w.Raw(*enc); });
  } else {
    // Starts as a failure to mean that no key was found. A configured key for the server's group
    // is used if there is one; otherwise a new key is generated.
    Result<hello::KeyShareKey> key = Fail(Error("tls: no key"));
    for (const auto& k : cfg_.tls12_ecdhe_keys)
      if (k.group == ske_group_) key = k;
    if (!key) key = hello::GenerateKeyShare(ske_group_);
    if (!key) return Fail(key.error());
    auto shared = hello::SharedSecret(*key, ske_point_);
    if (!shared) return Fail(AlertError(kAlertIllegalParameter, shared.error().Text(), shared.error()));
    pms = std::move(*shared);
    w.Block(1, [&] { w.Raw(key->public_key); });
  }

  std::vector<uint8_t> flight;
  std::optional<ChosenCertificate> cert;
  if (cert_request_context_) {
    auto chosen = ChooseClientCertificate();
    if (!chosen) return Fail(chosen.error());
    cert = std::move(*chosen);
    Writer c;
    c.Block(3, [&] {
      // If the server asked and we have no certificate, the message still goes out with an empty
      // list, and no CertificateVerify follows.
      if (!cert) return;
      for (const auto& der : cert->cert.chain) c.Block(3, [&] { c.Raw(der); });
    });
    auto m = Message(hello::kCertificate, c.buf());
    Append(m);
    flight.insert(flight.end(), m.begin(), m.end());
  }
  auto cke = Message(hello::kClientKeyExchange, w.buf());
  // Must come before the master secret, because the extended form hashes the transcript up to and
  // including this message.
  Append(cke);
  flight.insert(flight.end(), cke.begin(), cke.end());
  std::vector<uint8_t> randoms(hello_.hello.random.begin(), hello_.hello.random.end());
  randoms.insert(randoms.end(), server_random_.begin(), server_random_.end());
  // The extended form ties the master secret to this handshake's messages; the older form uses
  // only the two randoms, the client's first. Both give 48 bytes.
  if (ems_)
    master_secret_ = Prf12(h, pms, "extended master secret", TranscriptHash(), 48);
  else
    master_secret_ = Prf12(h, pms, "master secret", randoms, 48);
  OPENSSL_cleanse(pms.data(), pms.size());
  // Key expansion takes the randoms in the opposite order, the server's first.
  std::vector<uint8_t> sr_cr(server_random_.begin(), server_random_.end());
  sr_cr.insert(sr_cr.end(), hello_.hello.random.begin(), hello_.hello.random.end());
  key_block_ = Prf12(h, master_secret_, "key expansion", sr_cr,
                     2 * (suite_->MacLen() + suite_->key_len + suite_->FixedIvLen()));

  if (cert) {
    // TLS 1.2 CertificateVerify signs the handshake messages themselves,
    // up to and including the ClientKeyExchange; it follows the extended
    // master secret, whose session hash ends at the ClientKeyExchange too.
    auto sig = Sign(cert->cert.key.get(), cert->scheme, transcript_, true);
    if (!sig) return Fail(sig.error());
    Writer v;
    v.U16(cert->scheme);
    v.Block(2, [&] { v.Raw(*sig); });
    auto cv = Message(hello::kCertificateVerify, v.buf());
    Append(cv);
    flight.insert(flight.end(), cv.begin(), cv.end());
  }

  // The messages up to here go out in the clear. ChangeCipherSpec and the write keys follow in
  // that order, so that our Finished is the first message under the new keys.
  Emit(HandshakeEvent::Send, Level::Initial, std::move(flight));
  Emit(HandshakeEvent::ChangeCipherSpec, Level::Initial, {});
  events_.push_back(Keys12(HandshakeEvent::WriteSecret, true));
  // Covers each handshake message so far, including our signature if there was one.
  // ChangeCipherSpec is not a handshake message and does not count.
  auto verify_data = Prf12(h, master_secret_, "client finished", TranscriptHash(), 12);
  // A full handshake's first Finished is ours: it is the tls-unique value.
  cs_.tls_unique = verify_data;
  auto fin = Message(hello::kFinished, verify_data);
  Append(fin);
  Emit(HandshakeEvent::Send, Level::Application, std::move(fin));
  state_ = St::WaitCCS12;
  return {};
}

// The key block is the client's MAC key, the server's, the client's key,
// the server's, then the client's implicit IV and the server's.
HandshakeEvent ClientHandshake::Keys12(HandshakeEvent::Kind kind, bool client_side) const {
  // With AES-128-GCM there is no MAC key, keys take 16 bytes and implicit IVs 4. The client's key
  // is then at offset 0, the server's at 16, and the IVs are at 32 and 36, 40 bytes in all.
  size_t mac = suite_->MacLen(), key = suite_->key_len, iv = suite_->FixedIvLen();
  auto at = [&](size_t off, size_t n) {
    return std::vector<uint8_t>(key_block_.begin() + static_cast<std::ptrdiff_t>(off),
                                key_block_.begin() + static_cast<std::ptrdiff_t>(off + n));
  };
  size_t side = client_side ? 0 : 1;
  HandshakeEvent ev{kind,
                    Level::Application,
                    at(2 * mac + side * key, key),
                    suite_,
                    true,
                    at(2 * mac + 2 * key + side * iv, iv)};
  ev.mac_key = at(side * mac, mac);
  ev.etm = etm_;
  return ev;
}

// The caller reports the server's ChangeCipherSpec here, as it does not arrive through
// HandleMessage. It is valid only in TLS 1.2 after our Finished is queued. The read keys are
// queued at once, because the server's Finished is already encrypted with them.
Result<void> ClientHandshake::HandleChangeCipherSpec() {
  if (!tls12_ || state_ != St::WaitCCS12)
    return Fail(AlertError(kAlertUnexpectedMessage, "tls: unexpected ChangeCipherSpec"));
  events_.push_back(Keys12(HandshakeEvent::ReadSecret, false));
  state_ = St::WaitFinished12;
  return {};
}

// Checks the server's Finished, which also covers our own Finished and a ticket if one came, and
// completes the handshake. There is nothing left to send.
Result<void> ClientHandshake::OnFinished12(ConstBytes msg) {
  auto want = Prf12(suite_->hash, master_secret_, "server finished", TranscriptHash(), 12);
  auto got = msg.subspan(4);
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
    return Fail(AlertError(kAlertDecryptError, "tls: server's Finished message was incorrect"));
  Append(msg);
  // In TLS 1.2 this runs after our certificate and Finished have been queued, unlike in TLS 1.3. A
  // refusal still prevents completion, so the Complete event is not queued.
  if (cfg_.verify_connection) {
    ConnectionState st = cs_;
    st.handshake_complete = true;
    if (auto v = cfg_.verify_connection(st); !v)
      return Fail(AlertError(kAlertBadCertificate, v.error().Text(), v.error()));
  }
  cs_.handshake_complete = true;
  state_ = St::Done;
  Emit(HandshakeEvent::Complete, Level::Application, {});
  return {};
}

}  // namespace zarvo::tlsengine
