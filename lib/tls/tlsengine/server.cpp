/*
 * Runs the server side of a TLS 1.3 handshake as a state machine: HandleMessage takes one whole
 * handshake message, and replies and traffic secrets queue in events_ until TakeEvents collects
 * them. OnClientHello settles suite, group and protocol, then calls SendHelloRetry or Answer;
 * Answer emits the server's whole flight, after which the client's certificate messages, if
 * requested, and Finished follow. Secrets, signatures and Finished values hash transcript_ as it
 * stands at that moment, so the order of Append and TranscriptHash calls must not change.
 * Certificate loading and session ticket sealing support these steps.
 */
#include "lib/tls/tlsengine/server.h"

#include <algorithm>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/pem.h>

#include "lib/crypto/aeads.h"
#include "lib/tls/hello/keyshare.h"
#include "lib/tls/hello/wire.h"
#include "lib/tls/tlsengine/openssl_ptr.h"
#include "lib/tls/tlsengine/signature.h"
#include "lib/tls/tlsengine/wire_common.h"

namespace zarvo::tlsengine {

using hello::Reader;
using hello::Writer;

namespace {

// OnClientHello passes over a configured group that is not listed here, so such a value is never
// chosen for a share or a retry.
bool KnownGroup(uint16_t g) {
  return g == hello::kX25519 || g == hello::kSecp256r1 || g == hello::kSecp384r1 || g == hello::kSecp521r1 ||
         g == hello::kX25519MLKEM768 || g == hello::kX25519Kyber768Draft00;
}

uint64_t UnixMillis(std::chrono::system_clock::time_point t) {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// High half first, so 0x01020304 goes out as 01 02 03 04.
void PutU32(Writer& w, uint32_t v) {
  w.U16(static_cast<uint16_t>(v >> 16));
  w.U16(static_cast<uint16_t>(v));
}
void PutU64(Writer& w, uint64_t v) {
  PutU32(w, static_cast<uint32_t>(v >> 32));
  PutU32(w, static_cast<uint32_t>(v));
}
// Leaves v untouched when fewer than four bytes remain.
bool GetU32(Reader& r, uint32_t& v) {
  uint16_t a, b;
  if (!r.U16(a) || !r.U16(b)) return false;
  v = static_cast<uint32_t>(a) << 16 | b;
  return true;
}
bool GetU64(Reader& r, uint64_t& v) {
  uint32_t a, b;
  if (!GetU32(r, a) || !GetU32(r, b)) return false;
  v = static_cast<uint64_t>(a) << 32 | b;
  return true;
}

// What a ticket carries, sealed under the server's ticket key.
struct TicketState {
  // Resumption needs a suite with the same hash; early data needs this exact suite.
  uint16_t suite = 0;
  uint64_t created_ms = 0;
  // Random offset the client adds to the ticket age it reports; AcceptPsk subtracts it again.
  uint32_t age_add = 0;
  // In seconds, while created_ms is in milliseconds.
  uint32_t lifetime = 0;
  std::vector<uint8_t> psk;
  // Compared for early data alone; plain resumption may settle on another protocol.
  std::string alpn;
  // A resumed handshake asks for no client certificate, so the chain from the full handshake is
  // carried along here.
  std::vector<Der> peer_certificates;
  bool early_data = false;        // QUIC: the ticket allows 0-RTT
  std::vector<uint8_t> app_data;  // QUIC: what the ticket remembers
};

// Raise this when the field layout changes: OpenTicket drops tickets of another version, and the
// client then gets a full handshake instead of misread fields.
constexpr uint8_t kTicketVersion = 2;
constexpr size_t kTicketNonce = 12;
// Authenticated with the ticket but not stored in it, so sealing and opening must use the same
// text.
constexpr std::string_view kTicketAd = "tls13 server ticket";

ConstBytes AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The result is a random nonce, then the ciphertext with its tag. A 100-byte state with a 16-byte
// tag makes a 128-byte ticket. The fields are written in the order in which OpenTicket reads them.
std::vector<uint8_t> SealTicket(const std::array<uint8_t, 32>& key, const TicketState& t) {
  Writer w;
  w.U8(kTicketVersion);
  w.U16(t.suite);
  PutU64(w, t.created_ms);
  PutU32(w, t.age_add);
  PutU32(w, t.lifetime);
  w.Block(1, [&] { w.Raw(t.psk); });
  w.Block(1, [&] { w.Raw(t.alpn); });
  // One outer 3-byte length spans the list, and a 3-byte length precedes each certificate, so an
  // empty list takes three bytes.
  w.Block(3, [&] {
    for (const auto& c : t.peer_certificates) w.Block(3, [&] { w.Raw(c); });
  });
  w.U8(t.early_data ? 1 : 0);
  w.Block(2, [&] { w.Raw(t.app_data); });
  auto plain = w.Take();
  auto aead = crypto::NewAesGcm(key);
  if (!aead) std::abort();  // a 32-byte key is always valid
  std::vector<uint8_t> out(kTicketNonce + plain.size() + (*aead)->Overhead());
  hello::RandomBytes(std::span<uint8_t>(out.data(), kTicketNonce));
  (*aead)->Seal(std::span<uint8_t>(out).subspan(kTicketNonce),
                std::span<const uint8_t>(out.data(), kTicketNonce), plain, AsBytes(kTicketAd));
  // The serialized state holds the PSK in the clear.
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

// A ticket that does not open is not ours (or from an old key): nothing.
std::optional<TicketState> OpenTicket(const std::array<uint8_t, 32>& key, ConstBytes ticket) {
  auto aead = crypto::NewAesGcm(key);
  // Without the size check, the unsigned subtraction below would wrap on a short ticket and ask
  // for a huge buffer.
  if (!aead || ticket.size() < kTicketNonce + (*aead)->Overhead()) return std::nullopt;
  std::vector<uint8_t> plain(ticket.size() - kTicketNonce - (*aead)->Overhead());
  if (!(*aead)->Open(plain, ticket.first(kTicketNonce), ticket.subspan(kTicketNonce), AsBytes(kTicketAd)))
    return std::nullopt;
  TicketState t;
  Reader r(plain);
  uint8_t version;
  // These are views into `plain`, so they must be copied into t before the buffer is wiped.
  hello::ConstBytes psk, alpn, app_data;
  Reader certs(ConstBytes{});
  uint8_t early;
  // The reads mirror SealTicket field by field. Leftover bytes or an early-data flag other than 0
  // or 1 reject the ticket.
  if (!r.U8(version) || version != kTicketVersion || !r.U16(t.suite) || !GetU64(r, t.created_ms) ||
      !GetU32(r, t.age_add) || !GetU32(r, t.lifetime) || !r.Block(1, psk) || !r.Block(1, alpn) ||
      !r.Block(3, certs) || !r.U8(early) || early > 1 || !r.Block(2, app_data) || !r.empty())
    return std::nullopt;
  t.early_data = early == 1;
  t.app_data.assign(app_data.begin(), app_data.end());
  while (!certs.empty()) {
    hello::ConstBytes der;
    if (!certs.Block(3, der)) return std::nullopt;
    t.peer_certificates.emplace_back(der.begin(), der.end());
  }
  t.psk.assign(psk.begin(), psk.end());
  t.alpn.assign(alpn.begin(), alpn.end());
  OPENSSL_cleanse(plain.data(), plain.size());
  return t;
}

}  // namespace

uint8_t ServerAlertFor(const Error& err) { return AlertFor(err); }

// --- certificates -------------------------------------------------------------

struct ServerCertificate::Key {
  PkeyPtr pkey;
};

// Defaulted after Key is defined, since destroying key_ needs the complete type.
ServerCertificate::~ServerCertificate() = default;

namespace {

Result<std::shared_ptr<const ServerCertificate>> CertError(std::string text) {
  return Fail(Error(std::move(text)));
}

}  // namespace

// Checks the chain's first entry against the private key and works out the signature schemes the
// key supports. The remaining chain entries are stored without being parsed.
Result<std::shared_ptr<const ServerCertificate>> ServerCertificate::FromDER(std::vector<Der> chain,
                                                                            ConstBytes key_der) {
  if (chain.empty()) return CertError("tls: no certificate in the chain");
  // The d2i functions advance the pointer they are given, hence the separate variable.
  const unsigned char* kp = key_der.data();
  PkeyPtr key(d2i_AutoPrivateKey(nullptr, &kp, static_cast<long>(key_der.size())));
  if (!key) return CertError("tls: failed to parse private key");
  auto leaf = ParseX509(chain.front(), /*exact=*/true);
  if (!leaf) return CertError("tls: failed to parse certificate");
  EVP_PKEY* pub = X509_get0_pubkey(leaf.get());
  // EVP_PKEY_eq returns 1 for a match and zero or a negative value otherwise, so a plain truth
  // test would accept its error codes.
  if (!pub || EVP_PKEY_eq(pub, key.get()) != 1)
    return CertError("tls: private key does not match public key");
  std::shared_ptr<ServerCertificate> c(new ServerCertificate());
  c->schemes_ = SchemesForKey(key.get());
  if (c->schemes_.empty()) return CertError("tls: unsupported certificate key type");
  c->chain_ = std::move(chain);
  c->key_ = std::make_unique<Key>(Key{std::move(key)});
  return std::shared_ptr<const ServerCertificate>(std::move(c));
}

std::shared_ptr<const ServerCertificate> ServerCertificate::WithChain(std::vector<Der> chain) const {
  // The two PkeyPtr owners each free one reference, so the shared key needs a second one. Without
  // it the key would be freed twice.
  EVP_PKEY_up_ref(key_->pkey.get());
  std::shared_ptr<ServerCertificate> c(new ServerCertificate());
  // The schemes depend on the key alone, so they carry over whatever the new chain holds; the
  // chain is not parsed here.
  c->schemes_ = schemes_;
  c->chain_ = std::move(chain);
  c->key_ = std::make_unique<Key>(Key{PkeyPtr(key_->pkey.get())});
  return c;
}

Result<std::shared_ptr<const ServerCertificate>> ServerCertificate::FromPEM(std::string_view cert_pem,
                                                                            std::string_view key_pem) {
  BioPtr cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  std::vector<Der> chain;
  // A failed read ends the loop, and running out of PEM blocks is such a failure. What was read so
  // far becomes the chain, in input order, so the leaf must come first.
  while (cb) {
    X509Ptr x(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr));
    if (!x) break;
    // With a null output i2d just reports the length; the second call writes the bytes and
    // advances p, which is why p is a copy of the buffer pointer.
    int n = i2d_X509(x.get(), nullptr);
    if (n <= 0) break;
    Der der(static_cast<size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(x.get(), &p);
    chain.push_back(std::move(der));
  }
  if (chain.empty()) return CertError("tls: failed to find any PEM data in certificate input");
  BioPtr kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  PkeyPtr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return CertError("tls: failed to find any PEM data in key input");
  int n = i2d_PrivateKey(key.get(), nullptr);
  if (n <= 0) return CertError("tls: failed to parse private key");
  std::vector<uint8_t> der(static_cast<size_t>(n));
  unsigned char* p = der.data();
  i2d_PrivateKey(key.get(), &p);
  // Going through FromDER applies the same key and leaf checks to both formats. The DER copy of
  // the private key is wiped whether or not that succeeds.
  auto r = FromDER(std::move(chain), der);
  OPENSSL_cleanse(der.data(), der.size());
  return r;
}

Result<std::vector<uint8_t>> ServerCertificate::Sign(uint16_t scheme, ConstBytes content) const {
  // Refuses a scheme that does not suit the key before any signing is tried.
  if (!Contains(schemes_, scheme)) return Fail(Error("tls: unsupported signature scheme for this key"));
  return tlsengine::Sign(key_->pkey.get(), scheme, content);
}

// --- the handshake --------------------------------------------------------------

struct ServerHandshake::Chosen {
  const CipherSuite* suite = nullptr;
  // Zero means no group was chosen yet.
  uint16_t group = 0;
  std::optional<std::vector<uint8_t>> share;  // none: a retry must ask for `group`
  // Empty when no protocol was negotiated.
  std::string alpn;
};

ServerHandshake::ServerHandshake(ServerConfig cfg) : cfg_(std::move(cfg)) {}

// The event records suite_ as it is now, so suite_ must be set before a secret is emitted.
void ServerHandshake::Emit(HandshakeEvent::Kind k, Level l, std::vector<uint8_t> d) {
  events_.push_back({k, l, std::move(d), suite_});
}

// Hands the queue over and leaves it empty, so an event is delivered once. The caller must apply
// events in order, because a new secret takes effect between the messages around it.
std::vector<HandshakeEvent> ServerHandshake::TakeEvents() { return std::exchange(events_, {}); }

// The value depends on what has been appended so far. SHA-256 stands in until a suite is chosen.
std::vector<uint8_t> ServerHandshake::TranscriptHash() const {
  return HashOf(suite_ ? suite_->hash : Hash::SHA256, transcript_);
}

std::chrono::system_clock::time_point ServerHandshake::Now() const {
  return cfg_.time ? cfg_.time() : std::chrono::system_clock::now();
}

// Describes the hello that is being answered, which is the inner one once ECH was accepted. A
// malformed extension looks the same as a missing one here. The `hello` pointer refers to ch_,
// which a second ClientHello replaces, so callbacks should not keep it.
ClientHelloInfo ServerHandshake::Info() const {
  ClientHelloInfo i;
  i.server_name = ch_.ServerName().value_or("");
  i.alpn = ch_.ALPN().value_or(std::vector<std::string>{});
  i.cipher_suites = ch_.cipher_suites;
  i.groups = ch_.SupportedGroups().value_or(std::vector<uint16_t>{});
  i.signature_schemes = ch_.SignatureAlgorithms().value_or(std::vector<uint16_t>{});
  i.versions = ch_.SupportedVersions().value_or(std::vector<uint16_t>{ch_.legacy_version});
  i.hello = &ch_;
  i.raw = raw_ch_;
  return i;
}

// The entry point for incoming messages. `msg` must be exactly one handshake message with its
// 4-byte header; state_ decides which level and type are acceptable. The first error is kept in
// failed_ and returned for every later call, so a broken handshake cannot be resumed.
Result<void> ServerHandshake::HandleMessage(Level level, ConstBytes msg) {
  if (failed_) return Fail(*failed_);
  auto r = [&]() -> Result<void> {
    // The header is one type byte and a 24-bit length. Length bytes 00 01 2c mean 300, so msg must
    // hold 304 bytes. The handlers rely on this when they skip four bytes.
    if (msg.size() < 4 || (size_t{msg[1]} << 16 | size_t{msg[2]} << 8 | msg[3]) != msg.size() - 4)
      return Fail(AlertError(kAlertDecodeError, "tls: malformed handshake message"));
    uint8_t type = msg[0];
    auto expect = [&](Level l, uint8_t t) -> Result<void> {
      if (level != l || type != t)
        return Fail(AlertError(kAlertUnexpectedMessage,
                               fmt::format("tls: unexpected handshake message of type {}", type)));
      return {};
    };
    switch (state_) {
      case St::WaitCH:
      case St::WaitCH2:
        if (auto e = expect(Level::Initial, hello::kClientHello); !e) return e;
        return OnClientHello(msg);
      case St::WaitClientCert:
        if (auto e = expect(Level::Handshake, hello::kCertificate); !e) return e;
        return OnClientCertificate(msg);
      case St::WaitClientCV:
        if (auto e = expect(Level::Handshake, hello::kCertificateVerify); !e) return e;
        return OnClientCertificateVerify(msg);
      case St::WaitClientFinished:
        if (auto e = expect(Level::Handshake, hello::kFinished); !e) return e;
        return OnClientFinished(msg);
      // The type is left to OnPostHandshake; here just the level is checked.
      case St::Done:
        if (level != Level::Application)
          return Fail(AlertError(kAlertUnexpectedMessage, "tls: handshake message after the handshake"));
        return OnPostHandshake(msg);
    }
    return {};
  }();
  if (!r) failed_ = r.error();
  return r;
}

// Decides which ClientHello the rest of the handshake sees and sets raw_ch_ and ch_ as a pair.
// They must stay in step, since choices are made from ch_ while the transcript hashes raw_ch_.
Result<void> ServerHandshake::SelectClientHello(ConstBytes raw, hello::ClientHello outer) {
  auto answer_outer = [&]() -> Result<void> {
    raw_ch_.assign(raw.begin(), raw.end());
    ch_ = std::move(outer);
    return {};
  };
  // The ECH steps name their alert; anything else they fail with is an
  // illegal offer.
  auto alert = [](const Error& e) {
    return AlertFor(e) != 0 ? e : AlertError(kAlertIllegalParameter, e.Text(), e);
  };
  if (state_ == St::WaitCH2) {
    // An offer accepted before the retry must open again; one rejected
    // then stays rejected.
    if (!ech_) return answer_outer();
    auto o = ech::OpenRetryClientHello(raw, std::move(*ech_));
    // The context was moved out by the call above; clearing ech_ keeps it from being used again.
    ech_.reset();
    if (!o) return Fail(alert(o.error()));
    raw_ch_ = std::move(o->inner_raw);
    ch_ = std::move(o->inner);
    return {};
  }
  // Recorded even if no keys are configured or none fits, because Answer needs to know that an
  // offer was turned down.
  ech_offered_ = outer.Find(hello::kExtEncryptedClientHello) != nullptr;
  if (!ech_offered_ || !cfg_.get_ech_keys) return answer_outer();
  // The keys are kept so that Answer can build the retry configs from the same set that was tried
  // here.
  ech_keys_ = cfg_.get_ech_keys();
  auto o = ech::OpenClientHello(raw, ech_keys_);
  if (!o) return Fail(alert(o.error()));
  // No key opens it: the outer hello is answered, which rejects ECH.
  if (!*o) return answer_outer();
  // Makes SendHelloRetry and FillServerRandom add the confirmation the client looks for.
  cs_.ech_accepted = true;
  raw_ch_ = std::move((*o)->inner_raw);
  ch_ = std::move((*o)->inner);
  ech_.emplace(std::move((*o)->context));
  return {};
}

// Call this after the other ServerHello fields are filled and before the message is marshalled or
// appended, because the ECH confirmation is computed over both sh and the earlier transcript.
void ServerHandshake::FillServerRandom(hello::ServerHello& sh) {
  if (cfg_.server_random)
    cfg_.server_random(Info(), sh.random);
  else
    hello::RandomBytes(sh.random);
  // Acceptance shows in the random's last 8 bytes, over the inner
  // transcript (the transcript holds everything before this ServerHello).
  if (cs_.ech_accepted) ech::ConfirmServerHello(suite_->hash, ch_.random, transcript_, sh);
}

// Compares the second hello with the copy SendHelloRetry saved, so first_ch_ must be set. Changes
// outside the listed extensions end the handshake.
Result<void> ServerHandshake::CheckSecondHello(const hello::ClientHello& ch) const {
  const auto& first = *first_ch_;
  auto shares = ch.KeyShares();
  // The retry named one group, so exactly one share, for that group, is acceptable.
  if (!shares || shares->size() != 1 || shares->front().group != retry_group_)
    return Fail(
        AlertError(kAlertIllegalParameter, "tls: client sent invalid key share in second ClientHello"));
  if (ch.Find(hello::kExtEarlyData))
    return Fail(AlertError(kAlertIllegalParameter, "tls: client indicated early data in second ClientHello"));
  // What may change after a retry: the key share, early data, a cookie,
  // the PSK's binders and age, padding, and an encrypted hello's payload.
  auto fixed = [](const hello::ClientHello& h) {
    std::vector<hello::Extension> v;
    for (const auto& e : h.extensions) {
      switch (e.type) {
        case hello::kExtKeyShare:
        case hello::kExtEarlyData:
        case hello::kExtCookie:
        case hello::kExtPreSharedKey:
        case hello::kExtPadding:
        case hello::kExtEncryptedClientHello:
          break;
        default:
          v.push_back(e);
      }
    }
    return v;
  };
  auto a = fixed(first), b = fixed(ch);
  // Extensions are compared position by position, so reordering them counts as a modification too.
  bool same_exts = a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](auto& x, auto& y) {
                     return x.type == y.type && x.data == y.data;
                   });
  if (!same_exts || ch.legacy_version != first.legacy_version || ch.random != first.random ||
      ch.session_id != first.session_id || ch.cipher_suites != first.cipher_suites ||
      ch.compression_methods != first.compression_methods)
    return Fail(AlertError(kAlertIllegalParameter, "tls: client illegally modified second ClientHello"));
  return {};
}

// Validates the hello and makes each choice before anything is sent, so a refusal here leaves no
// ServerHello behind. Both the first and second hello pass through; the configuration check and
// the on_client_hello hook run for the first one alone.
Result<void> ServerHandshake::OnClientHello(ConstBytes msg) {
  auto parsed = hello::ParseClientHello(msg);
  if (!parsed) return Fail(AlertError(kAlertDecodeError, parsed.error().Text()));
  bool second = state_ == St::WaitCH2;
  if (auto s = SelectClientHello(msg, std::move(*parsed)); !s) return s;
  if (second) {
    if (auto c = CheckSecondHello(ch_); !c) return c;
  } else {
    // OnClientCertificateVerify calls verify_client without testing it, so a missing verifier has
    // to be caught before a certificate is requested.
    if (cfg_.client_auth != ClientAuth::None && !cfg_.verify_client)
      return Fail(AlertError(kAlertInternalError, "tls: client certificates requested without a verifier"));
    if (cfg_.on_client_hello) {
      // A refusal sends nothing: the caller may pass the client on.
      if (auto v = cfg_.on_client_hello(Info()); !v) return v;
    }
  }

  auto versions = ch_.SupportedVersions();
  // An absent extension falls back to the legacy version, whereas one that is present but
  // unreadable is a decode error.
  if (!versions) {
    if (ch_.Find(hello::kExtSupportedVersions))
      return Fail(AlertError(kAlertDecodeError, "tls: malformed supported_versions extension"));
    versions = std::vector<uint16_t>{ch_.legacy_version};
  }
  if (!Contains(*versions, hello::kVersionTLS13)) {
    std::string list;
    // GREASE values are left out and the rest printed in hex, so an offer of TLS 1.2 and 1.1 reads
    // [303 302].
    for (auto v : *versions)
      if (!hello::IsGrease(v)) list += fmt::format("{}{:x}", list.empty() ? "" : " ", v);
    return Fail(AlertError(kAlertProtocolVersion,
                           fmt::format("tls: client offered only unsupported versions: [{}]", list)));
  }
  // TLS 1.3 requires a list with the null method and nothing else.
  if (ch_.compression_methods != std::vector<uint8_t>{0})
    return Fail(
        AlertError(kAlertIllegalParameter, "tls: TLS 1.3 client supports illegal compression methods"));
  if (cfg_.quic) {
    const auto* tp = ch_.Find(cfg_.quic->codepoint);
    if (!tp) return Fail(AlertError(kAlertMissingExtension, "tls: client sent no QUIC transport parameters"));
    if (!ch_.session_id.empty())
      return Fail(AlertError(kAlertIllegalParameter, "tls: QUIC ClientHello with a legacy session id"));
    peer_transport_parameters_ = tp->data;
  }

  Chosen c;
  // The server's order decides; the client's list is used just for membership.
  for (uint16_t s : cfg_.cipher_suites) {
    if (Contains(ch_.cipher_suites, s) && FindTLS13Suite(s)) {
      c.suite = FindTLS13Suite(s);
      break;
    }
  }
  if (!c.suite)
    return Fail(
        AlertError(kAlertHandshakeFailure, "tls: no cipher suite supported by both client and server"));
  // After a retry, the transcript was already restarted with the first suite's hash, and the
  // client was told that suite, so it cannot change now.
  if (second && c.suite != suite_)
    return Fail(AlertError(kAlertIllegalParameter, "tls: client illegally modified second ClientHello"));

  auto groups = ch_.SupportedGroups();
  auto shares = ch_.KeyShares();
  // Separates a malformed extension from a missing one, which gets a different alert below.
  if ((!groups && ch_.Find(hello::kExtSupportedGroups)) || (!shares && ch_.Find(hello::kExtKeyShare)))
    return Fail(AlertError(kAlertDecodeError, "tls: malformed key share or supported groups"));
  if (!groups || !shares) return Fail(AlertError(kAlertMissingExtension, "tls: client sent no key share"));
  for (size_t i = 0; i < shares->size(); ++i)
    for (size_t j = i + 1; j < shares->size(); ++j)
      if ((*shares)[i].group == (*shares)[j].group)
        return Fail(AlertError(kAlertIllegalParameter, "tls: client sent two key shares for one group"));
  // The first pass wants a group with a share already present, which saves a round trip. With
  // groups A, B configured and a client that supports both but sent a share for B alone, B wins
  // even though A is preferred.
  for (uint16_t g : cfg_.groups) {
    if (!KnownGroup(g) || !Contains(*groups, g)) continue;
    auto s = std::find_if(shares->begin(), shares->end(), [&](auto& k) { return k.group == g; });
    if (s != shares->end()) {
      c.group = g;
      c.share = s->key;
      break;
    }
  }
  // No usable share, so the best common group becomes the one a retry asks for.
  if (!c.share) {
    for (uint16_t g : cfg_.groups) {
      if (KnownGroup(g) && Contains(*groups, g)) {
        c.group = g;
        break;
      }
    }
    if (!c.group)
      return Fail(
          AlertError(kAlertHandshakeFailure, "tls: no ECDHE curve supported by both client and server"));
    // A second retry is not allowed, so a second hello without a usable share fails.
    if (second)
      return Fail(
          AlertError(kAlertIllegalParameter, "tls: client sent invalid key share in second ClientHello"));
  }

  // A client that sends no ALPN carries on without a protocol; one that offers protocols without a
  // match is refused.
  if (!cfg_.alpn.empty()) {
    auto offered = ch_.ALPN();
    if (!offered && ch_.Find(hello::kExtALPN))
      return Fail(AlertError(kAlertDecodeError, "tls: malformed ALPN extension"));
    if (offered && !offered->empty()) {
      for (const auto& p : cfg_.alpn) {
        if (Contains(*offered, p)) {
          c.alpn = p;
          break;
        }
      }
      if (c.alpn.empty()) {
        std::string list;
        for (const auto& p : *offered) list += (list.empty() ? "" : ", ") + p;
        return Fail(
            AlertError(kAlertNoApplicationProtocol,
                       fmt::format("tls: client requested unsupported application protocols ({})", list)));
      }
    }
  }
  // This also covers an empty cfg_.alpn, since c.alpn stays empty then.
  if (cfg_.quic && c.alpn.empty())
    return Fail(AlertError(kAlertNoApplicationProtocol, "tls: QUIC needs an application protocol (ALPN)"));

  if (!c.share) return SendHelloRetry(c);
  return Answer(std::move(c));
}

// Asks for a share of the chosen group and moves to WaitCH2. It fixes suite_ and retry_group_,
// which the second hello is checked against.
Result<void> ServerHandshake::SendHelloRetry(const Chosen& c) {
  suite_ = c.suite;
  retry_group_ = c.group;
  cs_.hello_retry = true;
  // The transcript restarts with a synthetic message_hash of ClientHello1.
  transcript_ = Message(hello::kMessageHash, HashOf(suite_->hash, raw_ch_));
  hello::ServerHello hrr;
  hrr.legacy_version = hello::kVersionTLS12;
  hrr.random = hello::kHelloRetryRequestRandom;
  // The client checks that its session id comes back unchanged.
  hrr.session_id = ch_.session_id;
  hrr.cipher_suite = suite_->id;
  hrr.extensions = {
      {hello::kExtSupportedVersions, {0x03, 0x04}},
      {hello::kExtKeyShare, {static_cast<uint8_t>(c.group >> 8), static_cast<uint8_t>(c.group)}}};
  // The confirmation alters hrr, so it must be in place before the message is marshalled.
  if (cs_.ech_accepted) ech::ConfirmHelloRetry(suite_->hash, ch_.random, transcript_, hrr);
  auto raw = hrr.Marshal();
  Append(raw);
  Emit(HandshakeEvent::Send, Level::Initial, std::move(raw));
  // Copied rather than moved or referenced, because SelectClientHello overwrites ch_ when the
  // second hello arrives.
  first_ch_ = ch_;
  state_ = St::WaitCH2;
  return {};
}

// Returns the PSK of the first usable ticket, or an empty optional to go on with a full handshake.
// An error ends the handshake and is kept for malformed extensions and wrong binders. It must run
// before raw_ch_ is appended to the transcript.
Result<std::optional<std::vector<uint8_t>>> ServerHandshake::AcceptPsk(const Chosen& c) {
  using Out = std::optional<std::vector<uint8_t>>;
  const auto* ext = ch_.Find(hello::kExtPreSharedKey);
  if (!ext || !cfg_.ticket_key) return Out{};
  const auto* modes = ch_.Find(hello::kExtPSKKeyExchangeModes);
  // The first byte is the list length, so the search starts after it. Value 1 is psk_dhe_ke, the
  // mode that keeps the key exchange.
  if (!modes || modes->data.empty() ||
      std::find(modes->data.begin() + 1, modes->data.end(), uint8_t{1}) == modes->data.end())
    return Out{};
  Reader r(ext->data), ids(ConstBytes{}), binders(ConstBytes{});
  if (!r.Block(2, ids) || !r.Block(2, binders) || !r.empty())
    return Fail(AlertError(kAlertDecodeError, "tls: malformed pre_shared_key extension"));
  // The binders cover the hello up to (not including) the binders list.
  size_t binders_len = 2 + binders.remaining();
  std::vector<hello::ConstBytes> binder_list;
  while (!binders.empty()) {
    hello::ConstBytes b;
    if (!binders.Block(1, b))
      return Fail(AlertError(kAlertDecodeError, "tls: malformed pre_shared_key extension"));
    binder_list.push_back(b);
  }
  std::vector<hello::ConstBytes> identities;
  std::vector<uint32_t> ages;
  while (!ids.empty()) {
    hello::ConstBytes identity;
    uint32_t age;
    if (!ids.Block(2, identity) || !GetU32(ids, age) || identity.empty())
      return Fail(AlertError(kAlertDecodeError, "tls: malformed pre_shared_key extension"));
    identities.push_back(identity);
    ages.push_back(age);
  }
  // Identity i is proved by binder i, so the counts must match before the loop indexes both lists.
  if (identities.empty() || identities.size() != binder_list.size())
    return Fail(AlertError(kAlertIllegalParameter, "tls: invalid or missing PSK binders"));
  Hash h = c.suite->hash;
  for (size_t i = 0; i < identities.size(); ++i) {
    auto t = OpenTicket(*cfg_.ticket_key, identities[i]);
    // An unreadable ticket, an expired one or one with another hash is passed over, and the next
    // identity is tried.
    if (!t) continue;
    const auto* ts = FindTLS13Suite(t->suite);
    uint64_t now = UnixMillis(Now());
    // The creation time is checked before the subtraction, which would otherwise wrap for a ticket
    // dated in the future. A lifetime of 7200 seconds allows 7200000 ms.
    if (!ts || ts->hash != h || now < t->created_ms || now - t->created_ms > uint64_t{t->lifetime} * 1000)
      continue;
    if (t->psk.size() != HashSize(h)) continue;
    // Works on a copy so that transcript_ stays as it was. With a single 32-byte binder,
    // binders_len is 2 + 1 + 32, so 35 bytes are cut from the end of the hello. After a retry,
    // transcript_ already holds the earlier messages.
    std::vector<uint8_t> data = transcript_;
    data.insert(data.end(), raw_ch_.begin(), raw_ch_.end() - static_cast<std::ptrdiff_t>(binders_len));
    auto want = PskBinder(h, t->psk, HashOf(h, data));
    auto got = binder_list[i];
    // The ticket opened, so a wrong binder means the client does not hold its key, and the
    // handshake fails instead of trying another identity. The comparison takes constant time.
    if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
      return Fail(AlertError(kAlertDecryptError, "tls: invalid PSK binder"));
    psk_identity_ = static_cast<uint16_t>(i);
    cs_.peer_certificates = std::move(t->peer_certificates);
    // Early data is encrypted under the first PSK offered, before the server answers. That is why
    // it needs identity 0 and the ticket's own suite and protocol, not just a matching hash.
    if (cfg_.quic && cfg_.quic->early_data && i == 0 && t->early_data && t->suite == c.suite->id &&
        t->alpn == c.alpn && ch_.Find(hello::kExtEarlyData)) {
      // The client's idea of the ticket's age against ours (RFC 8446 8.3).
      int64_t client_age = static_cast<uint32_t>(ages[i] - t->age_add);
      // With a ticket issued 10000 ms ago and a client age of 9800, the skew is 200 ms, so a
      // tolerance of 1000 allows early data. Outside the tolerance the session still resumes, but
      // without early data.
      int64_t skew = static_cast<int64_t>(now - t->created_ms) - client_age;
      int64_t tolerance = cfg_.quic->max_ticket_age_skew.count();
      psk_allows_early_ = skew >= -tolerance && skew <= tolerance;
      psk_binder_.assign(got.begin(), got.end());
      ticket_app_data_ = std::move(t->app_data);
    }
    return Out{std::move(t->psk)};
  }
  return Out{};
}

// Builds the whole server flight, from ServerHello to Finished, and derives the traffic secrets
// between the messages. With a PSK, the certificate messages are left out. Since c is final here,
// suite_ is set first, as Emit and TranscriptHash depend on it.
Result<void> ServerHandshake::Answer(Chosen c) {
  suite_ = c.suite;
  Hash h = suite_->hash;
  auto psk = AcceptPsk(c);
  if (!psk) return Fail(psk.error());
  // Comes after AcceptPsk, which adds its own truncated copy of the hello to the transcript for
  // the binder check.
  Append(raw_ch_);

  ServerCertificatePtr cert;
  uint16_t scheme = 0;
  if (!*psk) {
    auto sigalgs = ch_.SignatureAlgorithms();
    if (!sigalgs) {
      if (ch_.Find(hello::kExtSignatureAlgorithms))
        return Fail(AlertError(kAlertDecodeError, "tls: malformed signature_algorithms extension"));
      return Fail(AlertError(kAlertMissingExtension, "tls: client sent no signature_algorithms"));
    }
    // Follows the client's order of preference. The configured extra schemes are tried last, even
    // though the client did not offer them. Zero means that nothing fits.
    auto pick = [&](const ServerCertificate& sc) -> uint16_t {
      for (uint16_t s : *sigalgs)
        if (Contains(sc.Schemes(), s)) return s;
      for (uint16_t s : cfg_.extra_signature_schemes)
        if (Contains(sc.Schemes(), s)) return s;
      return 0;
    };
    // The callback takes the place of the certificate list; there is no fallback to the list when
    // its certificate does not fit.
    if (cfg_.get_certificate) {
      auto got = cfg_.get_certificate(Info());
      if (!got) return Fail(AlertError(kAlertInternalError, got.error().Text(), got.error()));
      cert = *got;
      if (!cert) return Fail(AlertError(kAlertInternalError, "tls: no certificates configured"));
      scheme = pick(*cert);
    } else {
      for (const auto& sc : cfg_.certificates) {
        // Takes the first certificate with a usable scheme. If none has one, scheme ends as 0 and
        // the check below fails the handshake.
        if (sc && (scheme = pick(*sc)) != 0) {
          cert = sc;
          break;
        }
      }
      if (cfg_.certificates.empty())
        return Fail(AlertError(kAlertInternalError, "tls: no certificates configured"));
    }
    if (!scheme)
      return Fail(AlertError(kAlertHandshakeFailure,
                             "tls: peer doesn't support any of the certificate's signature algorithms"));
  }

  // Key exchange.
  std::vector<uint8_t> server_share, secret;
  // For the hybrid groups the server encapsulates to the client's key, so share and secret come
  // from one call. Other groups need a fresh key pair of our own.
  if (c.group == hello::kX25519MLKEM768 || c.group == hello::kX25519Kyber768Draft00) {
    auto r = hello::EncapsulateKeyShare(c.group, *c.share);
    if (!r) return Fail(AlertError(kAlertIllegalParameter, "tls: invalid client key share", r.error()));
    server_share = std::move(r->share);
    secret = std::move(r->secret);
  } else {
    auto key = hello::GenerateKeyShare(c.group);
    // Failing to make our own key is an internal error; failing to use the client's share is
    // blamed on the client.
    if (!key) return Fail(AlertError(kAlertInternalError, key.error().Text(), key.error()));
    auto s = hello::SharedSecret(*key, *c.share);
    if (!s) return Fail(AlertError(kAlertIllegalParameter, "tls: invalid client key share", s.error()));
    server_share = std::move(key->public_key);
    secret = std::move(*s);
  }

  hello::ServerHello sh;
  sh.legacy_version = hello::kVersionTLS12;
  sh.session_id = ch_.session_id;
  sh.cipher_suite = suite_->id;
  Writer ks;
  ks.U16(c.group);
  ks.Block(2, [&] { ks.Raw(server_share); });
  sh.extensions = {{hello::kExtSupportedVersions, {0x03, 0x04}}, {hello::kExtKeyShare, ks.Take()}};
  // The extension carries the index of the accepted identity in the client's list.
  if (*psk)
    sh.extensions.push_back(
        {hello::kExtPreSharedKey,
         {static_cast<uint8_t>(psk_identity_ >> 8), static_cast<uint8_t>(psk_identity_)}});
  FillServerRandom(sh);
  if (cfg_.seal_server_random) {
    // The hook gets the message as it looks with a zeroed random, along with the filled random,
    // which it may rewrite. It runs last, because later changes to sh would no longer match what
    // it was shown.
    const auto filled = sh.random;
    sh.random.fill(0);
    const auto zeroed = sh.Marshal();
    sh.random = filled;
    cfg_.seal_server_random(Info(), zeroed, sh.random);
  }
  raw_sh_ = sh.Marshal();

  // QUIC 0-RTT: decided on the ClientHello alone (the transcript holds just
  // it: a hello after a retry never offers early data).
  cs_.early_data_offered = cfg_.quic && ch_.Find(hello::kExtEarlyData) != nullptr;
  // If no accept_early_data callback is set, a qualifying offer is accepted.
  if (*psk && psk_allows_early_) {
    EarlyDataOffer offer{ticket_app_data_, psk_binder_, c.alpn};
    cs_.early_data_accepted = !cfg_.quic->accept_early_data || cfg_.quic->accept_early_data(offer);
  }
  if (cs_.early_data_accepted) {
    auto early = HkdfExtract(h, {}, **psk);
    // The transcript must hold nothing later than the ClientHello here, so this has to stay above
    // the append of raw_sh_.
    auto secret = DeriveSecret(h, early, "c e traffic", TranscriptHash());
    OPENSSL_cleanse(early.data(), early.size());
    Emit(HandshakeEvent::ReadSecret, Level::Early, std::move(secret));
  }

  Append(raw_sh_);
  Emit(HandshakeEvent::Send, Level::Initial, raw_sh_);

  // Without a PSK an empty value goes in, and the key exchange secret alone feeds the result.
  handshake_secret_ = HandshakeSecret(h, *psk ? ConstBytes(**psk) : ConstBytes{}, secret);
  OPENSSL_cleanse(secret.data(), secret.size());
  // Wiping clears the bytes but leaves the optional engaged, so the later tests of *psk still tell
  // a resumed handshake from a full one.
  if (*psk) OPENSSL_cleanse((*psk)->data(), (*psk)->size());
  // Covers ClientHello through ServerHello, which both handshake traffic secrets are bound to.
  auto th = TranscriptHash();
  c_hs_ = DeriveSecret(h, handshake_secret_, "c hs traffic", th);
  s_hs_ = DeriveSecret(h, handshake_secret_, "s hs traffic", th);
  // Queued before the encrypted flight, so a caller that applies events in order protects the
  // flight with this key.
  Emit(HandshakeEvent::WriteSecret, Level::Handshake, s_hs_);
  Emit(HandshakeEvent::ReadSecret, Level::Handshake, c_hs_);

  cs_.version = hello::kVersionTLS13;
  cs_.cipher_suite = suite_->id;
  cs_.negotiated_protocol = c.alpn;
  cs_.server_name = ch_.ServerName().value_or("");
  cs_.key_share_group = c.group;
  cs_.did_resume = psk->has_value();

  std::vector<uint8_t> flight;
  // Appends to the transcript and the flight together, so a signature or Finished computed next
  // covers the messages added before it.
  auto add = [&](std::vector<uint8_t> m) {
    Append(m);
    flight.insert(flight.end(), m.begin(), m.end());
  };
  std::vector<hello::Extension> ee;
  if (!c.alpn.empty()) ee.push_back({hello::kExtALPN, hello::EncodeALPN({c.alpn})});
  if (const auto* rsl = ch_.Find(hello::kExtRecordSizeLimit)) {
    auto v = ParseRecordSizeLimit(rsl->data);
    if (!v) return Fail(v.error());
    record_limit_.peer = *v;
    // Zero selects the maximum. Other values are clamped, so 20 becomes 64 and 20000 becomes
    // 16385. Both limits are set here, and just when the client sent the extension, so the limit
    // counts as negotiated from this point.
    record_limit_.own = cfg_.record_size_limit
                            ? std::clamp<uint16_t>(cfg_.record_size_limit, 64, kRecordSizeLimitTLS13)
                            : kRecordSizeLimitTLS13;
    ee.push_back({hello::kExtRecordSizeLimit,
                  {static_cast<uint8_t>(record_limit_.own >> 8), static_cast<uint8_t>(record_limit_.own)}});
  }
  // A rejected offer learns the configs to retry with.
  if (ech_offered_ && !cs_.ech_accepted) {
    if (auto retry = ech::RetryConfigs(ech_keys_))
      ee.push_back({hello::kExtEncryptedClientHello, std::move(*retry)});
  }
  if (cfg_.quic) {
    if (!cfg_.quic->transport_parameters)
      return Fail(AlertError(kAlertInternalError, "tls: no QUIC transport parameters configured"));
    auto tp = cfg_.quic->transport_parameters(peer_transport_parameters_);
    // An error that already names an alert is passed on as it is; others become an internal error.
    if (!tp)
      return Fail(AlertFor(tp.error()) ? tp.error()
                                       : AlertError(kAlertInternalError, tp.error().Text(), tp.error()));
    ee.push_back({cfg_.quic->codepoint, std::move(*tp)});
    if (cs_.early_data_accepted) ee.push_back({hello::kExtEarlyData, {}});
  }
  if (cfg_.encrypted_extensions) {
    auto extra = cfg_.encrypted_extensions(Info());
    if (!extra) return Fail(AlertError(kAlertInternalError, extra.error().Text(), extra.error()));
    ee.insert(ee.end(), extra->begin(), extra->end());
  }
  Writer eew;
  eew.Block(2, [&] {
    for (const auto& e : ee) {
      eew.U16(e.type);
      eew.Block(2, [&] { eew.Raw(e.data); });
    }
  });
  add(Message(hello::kEncryptedExtensions, eew.buf()));

  if (!*psk) {
    // A certificate is requested in full handshakes alone; cert_requested_ later selects the state
    // that waits for the answer.
    if (cfg_.client_auth != ClientAuth::None) {
      Writer w;
      // The request context is empty, and OnClientCertificate insists on the same in the reply.
      w.Block(1, [] {});
      w.Block(2, [&] {
        w.U16(hello::kExtSignatureAlgorithms);
        w.Block(2, [&] { w.Raw(hello::EncodeU16List(2, VerifiableSchemes())); });
      });
      add(Message(hello::kCertificateRequest, w.buf()));
      cert_requested_ = true;
    }
    Writer w;
    w.Block(1, [] {});
    w.Block(3, [&] {
      for (const auto& der : cert->Chain()) {
        w.Block(3, [&] { w.Raw(der); });
        // Each certificate is followed by its own extension list, empty here but still needing its
        // length bytes.
        w.Block(2, [] {});
      }
    });
    add(Message(hello::kCertificate, w.buf()));
    // The signature covers the transcript up to and including the Certificate message, so it is
    // computed after that message was added.
    auto sig = cert->Sign(scheme, SignedContent(kServerSignatureContext, TranscriptHash()));
    if (!sig) return Fail(AlertError(kAlertInternalError, sig.error().Text(), sig.error()));
    Writer cv;
    cv.U16(scheme);
    cv.Block(2, [&] { cv.Raw(*sig); });
    add(Message(hello::kCertificateVerify, cv.buf()));
  }
  // FinishedData sees the transcript before Finished itself, because its argument is evaluated
  // before add appends the message.
  add(Message(hello::kFinished, FinishedData(h, s_hs_, TranscriptHash())));
  Emit(HandshakeEvent::Send, Level::Handshake, std::move(flight));

  master_secret_ = MasterSecret(h, handshake_secret_);
  // Taken after the server's Finished. The application and exporter secrets do not depend on what
  // the client sends later, so they can be derived now.
  th = TranscriptHash();
  c_ap_ = DeriveSecret(h, master_secret_, "c ap traffic", th);
  s_ap_ = DeriveSecret(h, master_secret_, "s ap traffic", th);
  exporter_ = DeriveSecret(h, master_secret_, "exp master", th);
  // The server may write application data from here on. The matching read secret is held back
  // until the client's Finished has been checked.
  Emit(HandshakeEvent::WriteSecret, Level::Application, s_ap_);
  state_ = cert_requested_ ? St::WaitClientCert : St::WaitClientFinished;
  return {};
}

// Stores the client's chain without judging it; the signature and the verifier come with the next
// message. The transcript gets the message even if the chain is empty, since Finished covers it.
Result<void> ServerHandshake::OnClientCertificate(ConstBytes msg) {
  Reader r(msg.subspan(4)), list(ConstBytes{});
  hello::ConstBytes ctx;
  if (!r.Block(1, ctx) || !r.Block(3, list) || !r.empty())
    return Fail(AlertError(kAlertDecodeError, "tls: malformed client Certificate"));
  if (!ctx.empty())
    return Fail(AlertError(kAlertIllegalParameter, "tls: client certificate with a wrong context"));
  std::vector<Der> chain;
  while (!list.empty()) {
    hello::ConstBytes der, exts;
    if (!list.Block(3, der) || !list.Block(2, exts) || der.empty())
      return Fail(AlertError(kAlertDecodeError, "tls: malformed client Certificate"));
    chain.emplace_back(der.begin(), der.end());
  }
  Append(msg);
  // An empty list is how a client declines. Unless a certificate is required, the handshake goes
  // on, and no CertificateVerify is expected.
  if (chain.empty()) {
    if (cfg_.client_auth == ClientAuth::Require)
      return Fail(AlertError(kAlertCertificateRequired, "tls: client didn't provide a certificate"));
    state_ = St::WaitClientFinished;
    return {};
  }
  cs_.peer_certificates = std::move(chain);
  state_ = St::WaitClientCV;
  return {};
}

Result<void> ServerHandshake::OnClientCertificateVerify(ConstBytes msg) {
  Reader r(msg.subspan(4));
  uint16_t scheme;
  hello::ConstBytes sig;
  if (!r.U16(scheme) || !r.Block(2, sig) || !r.empty())
    return Fail(AlertError(kAlertDecodeError, "tls: malformed client CertificateVerify"));
  // Computed before this message is appended, because the client signed the transcript as it stood
  // after its Certificate.
  auto content = SignedContent(kClientSignatureContext, TranscriptHash());
  // front() is valid because WaitClientCV is entered just for a non-empty chain.
  if (auto v = VerifySignature(Signer::Client, cs_.peer_certificates.front(), scheme, content, sig); !v)
    return v;
  Append(msg);
  // Asked after the signature check, so the verifier sees a chain whose private key the client has
  // proved to hold.
  if (auto v = cfg_.verify_client(cs_.peer_certificates); !v)
    return Fail(AlertError(kAlertBadCertificate, v.error().Text(), v.error()));
  state_ = St::WaitClientFinished;
  return {};
}

Result<void> ServerHandshake::OnClientFinished(ConstBytes msg) {
  Hash h = suite_->hash;
  // The expected value leaves out the Finished message itself, so it is computed before the
  // append.
  auto want = FinishedData(h, c_hs_, TranscriptHash());
  auto got = msg.subspan(4);
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
    return Fail(AlertError(kAlertDecryptError, "tls: invalid client finished hash"));
  Append(msg);
  // The resumption secret covers the client's Finished, so this must follow the append.
  resumption_ = DeriveSecret(h, master_secret_, "res master", TranscriptHash());
  Emit(HandshakeEvent::ReadSecret, Level::Application, c_ap_);
  cs_.handshake_complete = true;
  // Set before the ticket is sent, as SendSessionTicket refuses to run in another state.
  state_ = St::Done;
  Emit(HandshakeEvent::Complete, Level::Application, {});
  // Tickets only for clients that can use them (psk_dhe_ke offered).
  const auto* modes = ch_.Find(hello::kExtPSKKeyExchangeModes);
  if (cfg_.ticket_key && modes && !modes->data.empty() &&
      std::find(modes->data.begin() + 1, modes->data.end(), uint8_t{1}) != modes->data.end())
    return SendSessionTicket();
  return {};
}

// Can be called again for further tickets once the handshake is done. The ticket holds the
// server's state, so nothing about it is stored here except the counter.
Result<void> ServerHandshake::SendSessionTicket() {
  if (state_ != St::Done) return Fail(Error("tls: session ticket before the handshake completed"));
  if (!cfg_.ticket_key) return Fail(Error("tls: no session ticket key configured"));
  Hash h = suite_->hash;
  Writer nonce;
  // A new nonce gives each ticket its own PSK from the same resumption secret. The counter starts
  // the nonce at eight zero bytes, unless tickets were sent before.
  PutU64(nonce, tickets_sent_++);
  TicketState t;
  t.suite = suite_->id;
  t.created_ms = UnixMillis(Now());
  hello::RandomBytes(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&t.age_add), sizeof t.age_add));
  t.lifetime = std::min<uint32_t>(cfg_.ticket_lifetime, 7 * 24 * 3600);  // the longest TLS 1.3 allows
  // The client derives the same PSK from the nonce in the message, so the key itself is never sent
  // in the clear.
  t.psk = ResumptionPsk(h, resumption_, nonce.buf());
  t.alpn = cs_.negotiated_protocol;
  // Copied from the connection state, so the chain survives repeated resumptions.
  t.peer_certificates = cs_.peer_certificates;
  bool early = cfg_.quic && cfg_.quic->early_data;
  if (early) {
    t.early_data = true;
    if (cfg_.quic->ticket_data) t.app_data = cfg_.quic->ticket_data();
  }
  auto ticket = SealTicket(*cfg_.ticket_key, t);
  OPENSSL_cleanse(t.psk.data(), t.psk.size());
  Writer w;
  PutU32(w, t.lifetime);
  PutU32(w, t.age_add);
  w.Block(1, [&] { w.Raw(nonce.buf()); });
  w.Block(2, [&] { w.Raw(ticket); });
  w.Block(2, [&] {
    if (!early) return;
    // QUIC: max_early_data_size is all ones (RFC 9001 4.6.1).
    w.U16(hello::kExtEarlyData);
    w.Block(2, [&] { PutU32(w, 0xffffffff); });
  });
  Emit(HandshakeEvent::Send, Level::Application, Message(hello::kNewSessionTicket, w.buf()));
  return {};
}

// KeyUpdate is the one message accepted after the handshake, and over QUIC not even that, because
// QUIC changes its keys by its own means.
Result<void> ServerHandshake::OnPostHandshake(ConstBytes msg) {
  if (msg[0] != hello::kKeyUpdate || cfg_.quic)
    return Fail(AlertError(kAlertUnexpectedMessage,
                           fmt::format("tls: received unexpected handshake message of type {}", msg[0])));
  auto request = ParseKeyUpdate(msg.subspan(4));
  if (!request) return Fail(AlertError(kAlertDecodeError, "tls: malformed KeyUpdate"));
  // The peer's records after this message use the next key, so the read secret moves on at once,
  // whether or not a reply was requested.
  c_ap_ = NextTrafficSecret(suite_->hash, c_ap_);
  Emit(HandshakeEvent::ReadSecret, Level::Application, c_ap_);
  // The reply does not request an update in turn; otherwise the two sides would keep answering
  // each other.
  if (*request) return UpdateWriteKey(false);
  return {};
}

Result<void> ServerHandshake::UpdateWriteKey(bool request_peer) {
  if (state_ != St::Done) return Fail(Error("tls: key update before the handshake completed"));
  if (cfg_.quic) return Fail(Error("tls: QUIC updates its keys itself"));
  // The announcement has to go out under the old key, so it is queued before the new write secret.
  // Swapped, the peer could not decrypt it.
  Emit(HandshakeEvent::Send, Level::Application, KeyUpdateMessage(request_peer));
  s_ap_ = NextTrafficSecret(suite_->hash, s_ap_);
  Emit(HandshakeEvent::WriteSecret, Level::Application, s_ap_);
  return {};
}

Result<std::vector<uint8_t>> ServerHandshake::ExportKeyingMaterial(std::string_view label, ConstBytes context,
                                                                   size_t length) const {
  // Before the end there is nothing to export yet; blaming the version
  // (kExporterUnavailable) would send the caller after the wrong cause.
  if (state_ != St::Done)
    return Fail(Error("tls: ExportKeyingMaterial called before the handshake completed"));
  Hash h = suite_->hash;
  // exporter_ was derived from the transcript up to the server's Finished, so later key updates do
  // not change the exported values.
  return ExportKeyingMaterial13(h, exporter_, label, context, length);
}

}  // namespace zarvo::tlsengine
