#include "lib/tls/ssl/conn.h"

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "engine/common/async/notifier.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/wrappers.h"
#include "lib/tls/hello/hello.h"
#include "lib/tls/ssl/engine_server.h"
#include "lib/tls/ssl/internal.h"
#include "lib/tls/tlsengine/conn.h"
#include "platform/certstore.h"

namespace zarvo::ssl {

namespace asio = boost::asio;

CertPoolPtr SystemCertPool() {
  static const CertPoolPtr pool = [] {
    auto p = std::make_shared<CertPool>();
    if (auto roots = platform::SystemRootCertificates()) {
      p->AppendCertsFromPEM(roots->pem);
      for (auto& der : roots->der)
        if (auto c = X509Cert::ParseDER(der)) p->AddCert(*c);
    }
    return p;
  }();
  return pool;
}

namespace {

constexpr size_t kReadChunk = 16 * 1024 + 512;
constexpr size_t kWriteChunk = 64 * 1024;
// A TLS record's plaintext limit, and what sealing adds at most (header, tag,
// content type; TLS 1.2 CBC padding and MAC stay below it too).
constexpr size_t kMaxRecord = 16 * 1024;
constexpr size_t kRecordOverhead = 5 + 256;

bool IsIPLiteral(std::string_view s) {
  if (s.find(':') != std::string_view::npos) return true;
  int dots = 0;
  for (char c : s) {
    if (c == '.') ++dots;
    else if (c < '0' || c > '9') return false;
  }
  return dots == 3;
}

Result<Bytes> DerOf(X509* x) {
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  if (n <= 0) return Fail(Error("x509: cannot encode certificate"));
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

int GroupNid(uint16_t id) {
  switch (id) {
    case 23: return NID_X9_62_prime256v1;
    case 24: return NID_secp384r1;
    case 25: return NID_secp521r1;
    case 29: return NID_X25519;
    case 30: return NID_X448;
    default: return 0;
  }
}

// Sessions by key; each stored SSL_SESSION holds one reference.
class LruSessionCache final : public SessionCache {
 public:
  explicit LruSessionCache(size_t cap) : cap_(cap ? cap : 64) {}
  ~LruSessionCache() override {
    for (auto& [k, s] : items_) SSL_SESSION_free(s);
  }
  // A new reference, or null.
  SSL_SESSION* Get(const std::string& key) {
    std::lock_guard lk(mu_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first != key) continue;
      items_.splice(items_.begin(), items_, it);
      SSL_SESSION_up_ref(it->second);
      return it->second;
    }
    return nullptr;
  }
  // Takes over one reference.
  void Put(const std::string& key, SSL_SESSION* s) {
    std::lock_guard lk(mu_);
    for (auto it = items_.begin(); it != items_.end(); ++it) {
      if (it->first != key) continue;
      SSL_SESSION_free(it->second);
      items_.erase(it);
      break;
    }
    items_.emplace_front(key, s);
    while (items_.size() > cap_) {
      SSL_SESSION_free(items_.back().second);
      items_.pop_back();
    }
  }

 private:
  std::mutex mu_;
  size_t cap_;
  std::list<std::pair<std::string, SSL_SESSION*>> items_;
};

// Session-ticket keys of a server. The 32-byte key of the settings is
// stretched with SHA-512 into the name sent in front of every ticket (it
// says which key sealed it), an AES-128 key and an HMAC-SHA256 key: the
// split other TLS stacks make of the same 32-byte setting.
struct TicketKeys {
  unsigned char name[16];
  unsigned char aes[16];
  unsigned char hmac[16];
};

TicketKeys DeriveTicketKeys(const std::array<uint8_t, 32>& key) {
  unsigned char h[64];
  SHA512(key.data(), key.size(), h);
  TicketKeys k;
  std::memcpy(k.name, h, 16);
  std::memcpy(k.aes, h + 16, 16);
  std::memcpy(k.hmac, h + 32, 16);
  OPENSSL_cleanse(h, sizeof h);
  return k;
}

// Settings without a SessionTicketKey get a random one of their own, so that
// tickets resume on any connection made with the same settings record while
// it lives, and never on one made with different settings. Records are told
// apart by ownership, not address, so a freed record's key is never reused.
Result<std::array<uint8_t, 32>> AutoTicketKey(const ConfigPtr& cfg) {
  static std::mutex mu;
  static auto* keys = new std::map<std::weak_ptr<const Config>, std::array<uint8_t, 32>, std::owner_less<>>();
  std::lock_guard lk(mu);
  if (auto it = keys->find(cfg); it != keys->end()) return it->second;
  std::erase_if(*keys, [](const auto& kv) { return kv.first.expired(); });
  std::array<uint8_t, 32> k;
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
    ERR_clear_error();
    return Fail(Error("tls: cannot create a session ticket key"));
  }
  keys->emplace(std::weak_ptr<const Config>(cfg), k);
  return k;
}

// The session id context of a server: sessions (and tickets) carry it and
// OpenSSL resumes only those whose context matches. It covers the client
// certificate policy, so a session made without a client certificate, or
// under other trusted CAs, is not resumed where one is required.
std::array<unsigned char, 32> SessionContext(const Config& cfg) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, "zarvo server session", 20);
  unsigned char auth = static_cast<unsigned char>(cfg.ClientAuth);
  EVP_DigestUpdate(md, &auth, 1);
  if (cfg.ClientAuth != ClientAuthType::NoClientCert && cfg.ClientCAs) {
    for (auto& c : cfg.ClientCAs->Certs()) {
      unsigned char len[4] = {static_cast<unsigned char>(c->Raw().size() >> 24),
                              static_cast<unsigned char>(c->Raw().size() >> 16),
                              static_cast<unsigned char>(c->Raw().size() >> 8),
                              static_cast<unsigned char>(c->Raw().size())};
      EVP_DigestUpdate(md, len, sizeof len);
      EVP_DigestUpdate(md, c->Raw().data(), c->Raw().size());
    }
  }
  std::array<unsigned char, 32> out{};
  EVP_DigestFinal_ex(md, out.data(), nullptr);
  EVP_MD_CTX_free(md);
  return out;
}

}  // namespace

std::shared_ptr<SessionCache> NewLRUClientSessionCache(size_t capacity) {
  return std::make_shared<LruSessionCache>(capacity);
}

struct TlsConn::Impl {
  TlsConn* self = nullptr;
  SSL* ssl = nullptr;
  BIO* rbio = nullptr;  // network -> OpenSSL
  BIO* wbio = nullptr;  // OpenSSL -> network
  async::Notifier changed;  // announces a change of the flags below

  bool hs_running = false;
  bool hs_done = false;
  std::optional<Error> hs_error;
  bool writing = false;
  bool write_shut = false;
  std::atomic<bool> closed{false};

  std::optional<Error> cb_error;  // error of our callbacks inside OpenSSL
  std::vector<Bytes> peer_raw;
  std::vector<std::vector<X509CertPtr>> verified;
  // VerifyConnection ran inside certificate verification; a handshake
  // without certificates (resumed, or a server not asking) runs it at the end.
  bool connection_verified = false;
  bool verifying = false;  // inside that call
  std::vector<uint8_t> rbuf;  // taken with the first bytes received (Fill)
  bool one_record = false;
  std::optional<Error> read_error;  // met after the bytes a read returned

  // Whether the bytes waiting in rbio hold a whole record.
  bool WholeRecordReceived() const {
    char* p = nullptr;
    const long n = BIO_get_mem_data(rbio, &p);
    if (n < 5 || !p) return false;
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return static_cast<size_t>(n) >= 5 + (size_t{u[3]} << 8 | u[4]);
  }

  // Adds to the n bytes of buf a read has what the records already received
  // hold, without waiting; an error met is kept for the next read.
  size_t ReadReceived(net::Bytes buf, size_t n) {
    while (!one_record && n < buf.size() && (SSL_pending(ssl) > 0 || WholeRecordReceived())) {
      ERR_clear_error();
      size_t more = 0;
      int rc = SSL_read_ex(ssl, buf.data() + n, buf.size() - n, &more);
      if (rc == 1) {
        n += more;
        continue;
      }
      int err = SSL_get_error(ssl, rc);
      if (err == SSL_ERROR_ZERO_RETURN) read_error = errs::EOF_();
      else if (err != SSL_ERROR_WANT_READ) read_error = OpenSSLError("read");
      break;
    }
    return n;
  }
  std::optional<TicketKeys> ticket;  // servers issuing tickets
  // A server with ECH keys: the engine connection a hello offering ECH was
  // handed to; it serves the connection from then on.
  std::shared_ptr<tlsengine::TlsConn> engine;

  // Whether a server meets its first hello before OpenSSL does: ECH keys
  // at hand and TLS 1.3 allowed.
  static bool ServesEch(const Config& cfg) {
    return (cfg.GetEncryptedClientHelloKeys || !cfg.EncryptedClientHelloKeys.empty()) &&
           (cfg.MaxVersion == 0 || cfg.MaxVersion >= VersionTLS13);
  }

  // The first handshake message once the records in rbio hold it whole;
  // empty when they are no ClientHello (OpenSSL answers them); nothing
  // while more bytes must come.
  std::optional<std::vector<uint8_t>> ReceivedHello() const {
    constexpr size_t kMaxHello = 1 << 16;
    char* p = nullptr;
    const long n = BIO_get_mem_data(rbio, &p);
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    const size_t size = n > 0 && p ? static_cast<size_t>(n) : 0;
    std::vector<uint8_t> msg;
    for (size_t off = 0;;) {
      if (size - off < 5) return std::nullopt;
      const unsigned char* rec = u + off;
      const size_t len = size_t{rec[3]} << 8 | rec[4];
      if (rec[0] != 22 || len == 0) return std::vector<uint8_t>{};
      if (size - off < 5 + len) return std::nullopt;
      msg.insert(msg.end(), rec + 5, rec + 5 + len);
      off += 5 + len;
      if (msg.size() < 4) continue;
      const size_t whole = 4 + (size_t{msg[1]} << 16 | size_t{msg[2]} << 8 | msg[3]);
      if (msg[0] != 1 || whole > kMaxHello) return std::vector<uint8_t>{};
      if (msg.size() >= whole) {
        msg.resize(whole);
        return msg;
      }
    }
  }

  // Reads the first ClientHello; one offering ECH is handed, with every
  // byte read so far, to the engine's server, which runs the handshake
  // (accepting the offer with a key that opens it, or answering the outer
  // hello with retry configs). False: OpenSSL is to answer.
  static Task<Result<bool>> RouteEch(std::shared_ptr<TlsConn> c) {
    auto& im = *c->impl_;
    const Config& cfg = *c->cfg_;
    std::optional<std::vector<uint8_t>> msg;
    while (!(msg = im.ReceivedHello())) {
      auto f = co_await c->Fill();
      if (!f) co_return Fail(f.error());
    }
    if (msg->empty()) co_return false;
    auto ch = tlsengine::hello::ParseClientHello(*msg);
    if (!ch || !ch->Find(tlsengine::hello::kExtEncryptedClientHello)) co_return false;
    std::vector<EncryptedClientHelloKey> keys = cfg.EncryptedClientHelloKeys;
    if (cfg.GetEncryptedClientHelloKeys) {
      ClientHelloInfo info = StandardHelloInfo(*ch);
      info.Conn = c->conn_.get();
      auto got = cfg.GetEncryptedClientHelloKeys(info);
      if (!got) co_return Fail(got.error());
      keys = std::move(*got);
    }
    auto sc = EngineServerConfig(c->cfg_);
    sc.get_ech_keys = [own = EngineEchKeys(keys)] { return own; };
    std::vector<uint8_t> read(BIO_ctrl_pending(im.rbio));
    const int got = read.empty() ? 0 : BIO_read(im.rbio, read.data(), static_cast<int>(read.size()));
    read.resize(got > 0 ? static_cast<size_t>(got) : 0);
    im.engine = tlsengine::TlsConn::Server(net::NewCachedConn(c->conn_, std::move(read)), std::move(sc));
    auto engine = im.engine;
    auto h = co_await engine->Handshake();
    if (!h) co_return Fail(h.error());
    co_return true;
  }

  ~Impl() {
    if (ssl) SSL_free(ssl);  // frees both BIOs
    if (ticket) OPENSSL_cleanse(&*ticket, sizeof *ticket);
  }

  void Notify() { changed.Notify(); }

  Error OpenSSLError(std::string_view what) {
    if (cb_error) {
      Error e = *cb_error;
      cb_error.reset();
      ERR_clear_error();
      return e;
    }
    unsigned long e = ERR_peek_last_error();
    std::string reason;
    if (e != 0) {
      const char* r = ERR_reason_error_string(e);
      reason = r ? r : "unknown error";
    }
    ERR_clear_error();
    if (reason.empty()) return Error(fmt::format("tls: {} failed", what));
    return Error(fmt::format("tls: {}", reason));
  }

  static Impl* From(SSL* s) { return static_cast<Impl*>(SSL_get_app_data(s)); }

  static int CertVerifyCb(X509_STORE_CTX* sctx, void*) {
    SSL* s = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(sctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
    Impl* im = From(s);
    const Config& cfg = *im->self->cfg_;
    im->peer_raw.clear();
    im->verified.clear();
    STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(sctx);
    X509* leaf = X509_STORE_CTX_get0_cert(sctx);
    if (leaf) {
      if (auto d = DerOf(leaf)) im->peer_raw.push_back(std::move(*d));
    }
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
      X509* x = sk_X509_value(chain, i);
      if (x == leaf) continue;
      if (auto d = DerOf(x)) im->peer_raw.push_back(std::move(*d));
    }
    auto fail = [&](Error e) {
      im->cb_error = std::move(e);
      X509_STORE_CTX_set_error(sctx, X509_V_ERR_APPLICATION_VERIFICATION);
      return 0;
    };
    if (im->peer_raw.empty()) return fail(Error("tls: no peer certificates"));
    bool client = im->self->client_;
    bool verify = client ? !cfg.InsecureSkipVerify
                         : (cfg.ClientAuth == ClientAuthType::VerifyClientCertIfGiven ||
                            cfg.ClientAuth == ClientAuthType::RequireAndVerifyClientCert);
    if (verify) {
      std::vector<X509CertPtr> parsed;
      for (auto& d : im->peer_raw) {
        auto c = X509Cert::ParseDER(d);
        if (!c) return fail(Errorf("tls: failed to parse certificate from server: {}", c.error()));
        parsed.push_back(*c);
      }
      VerifyOptions o;
      o.Roots = client ? (cfg.RootCAs ? cfg.RootCAs : SystemCertPool()) : cfg.ClientCAs;
      o.Intermediates.assign(parsed.begin() + 1, parsed.end());
      if (client) o.DNSName = cfg.ServerName;
      o.ClientUsage = !client;
      if (cfg.Time) o.CurrentTime = cfg.Time();
      auto r = Verify(*parsed[0], o);
      if (!r) return fail(Errorf("tls: failed to verify certificate: {}", r.error()));
      im->verified.push_back(std::move(*r));
    }
    if (cfg.VerifyPeerCertificate) {
      auto r = cfg.VerifyPeerCertificate(im->peer_raw, im->verified);
      if (!r) return fail(r.error());
    }
    // Here, not after the handshake: a refused peer must not see it
    // complete (nor get our certificate).
    if (cfg.VerifyConnection) {
      im->connection_verified = im->verifying = true;
      auto r = cfg.VerifyConnection(im->self->State());
      im->verifying = false;
      if (!r) return fail(r.error());
    }
    return 1;
  }

  static int UseCert(SSL* s, const Certificate& c) {
    if (c.Chain.empty() || !c.PrivateKey) return 1;
    auto leaf = c.Leaf ? Result<X509CertPtr>(c.Leaf) : X509Cert::ParseDER(c.Chain[0]);
    if (!leaf) return 0;
    STACK_OF(X509)* extra = sk_X509_new_null();
    std::vector<X509CertPtr> keep;
    for (size_t i = 1; i < c.Chain.size(); ++i) {
      auto x = X509Cert::ParseDER(c.Chain[i]);
      if (!x) continue;
      keep.push_back(*x);
      sk_X509_push(extra, (*x)->Native());
    }
    int ok = SSL_use_cert_and_key(s, (*leaf)->Native(), c.PrivateKey->Native(), extra, 1);
    sk_X509_free(extra);
    return ok == 1 ? 1 : 0;
  }

  static int CertCb(SSL* s, void*) {
    Impl* im = From(s);
    const Config& cfg = *im->self->cfg_;
    if (im->self->client_) {
      if (cfg.GetClientCertificate) {
        CertificateRequestInfo info;
        info.Version = static_cast<uint16_t>(SSL_version(s));
        if (const STACK_OF(X509_NAME)* cas = SSL_get0_peer_CA_list(s)) {
          for (int i = 0; i < sk_X509_NAME_num(cas); ++i) {
            unsigned char* der = nullptr;
            int n = i2d_X509_NAME(sk_X509_NAME_value(cas, i), &der);
            if (n > 0) {
              info.AcceptableCAs.emplace_back(der, der + n);
              OPENSSL_free(der);
            }
          }
        }
        auto r = cfg.GetClientCertificate(info);
        if (!r) {
          im->cb_error = r.error();
          return 0;
        }
        if (*r) return UseCert(s, **r);
        return 1;
      }
      if (!cfg.Certificates.empty()) return UseCert(s, cfg.Certificates.front());
      return 1;
    }
    // Server.
    if (cfg.GetCertificate) {
      ClientHelloInfo info;
      if (const char* sn = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) info.ServerName = sn;
      info.Conn = im->self->conn_.get();
      auto r = cfg.GetCertificate(info);
      if (!r) {
        im->cb_error = r.error();
        return 0;
      }
      if (*r) return UseCert(s, **r);
    }
    if (cfg.Certificates.empty()) {
      im->cb_error = Error("tls: no certificates configured");
      return 0;
    }
    const Certificate* pick = &cfg.Certificates.front();
    if (const char* sn = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) {
      for (auto& c : cfg.Certificates) {
        auto leaf = c.Leaf ? Result<X509CertPtr>(c.Leaf) : X509Cert::ParseDER(c.Chain.front());
        if (leaf && X509_check_host((*leaf)->Native(), sn, 0, 0, nullptr) == 1) {
          pick = &c;
          break;
        }
      }
      ERR_clear_error();
    }
    return UseCert(s, *pick);
  }

  static int AlpnSelectCb(SSL* s, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                          unsigned int inlen, void*) {
    const Config& cfg = *From(s)->self->cfg_;
    if (cfg.NextProtos.empty()) return SSL_TLSEXT_ERR_NOACK;
    for (auto& want : cfg.NextProtos) {
      for (unsigned int i = 0; i < inlen;) {
        unsigned int n = in[i];
        if (i + 1 + n > inlen) break;
        if (n == want.size() && std::equal(want.begin(), want.end(), in + i + 1)) {
          *out = in + i + 1;
          *outlen = static_cast<unsigned char>(n);
          return SSL_TLSEXT_ERR_OK;
        }
        i += 1 + n;
      }
    }
    From(s)->cb_error = Error("tls: client requested unsupported application protocols");
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }

  std::string SessionKey() const {
    if (!self->cfg_->ServerName.empty()) return self->cfg_->ServerName;
    return self->conn_->RemoteAddr().ToString();
  }

  static int NewSessionCb(SSL* s, SSL_SESSION* sess) {
    Impl* im = From(s);
    auto* cache = dynamic_cast<LruSessionCache*>(im->self->cfg_->ClientSessionCache.get());
    if (!cache) return 0;
    cache->Put(im->SessionKey(), sess);
    return 1;  // the cache owns the reference now
  }

  // Seals (enc = 1) or opens a session ticket with the settings' keys.
  // A ticket under another key name is no error: the client just gets a
  // full handshake.
  static int TicketKeyCb(SSL* s, unsigned char name[16], unsigned char* iv, EVP_CIPHER_CTX* cctx,
                         EVP_MAC_CTX* hctx, int enc) {
    Impl* im = From(s);
    if (!im || !im->ticket) return enc ? -1 : 0;
    const TicketKeys& k = *im->ticket;
    const EVP_CIPHER* cipher = EVP_aes_128_cbc();
    if (enc) {
      if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(cipher)) != 1) return -1;
      std::memcpy(name, k.name, sizeof k.name);
      if (EVP_EncryptInit_ex(cctx, cipher, nullptr, k.aes, iv) != 1) return -1;
    } else {
      if (std::memcmp(name, k.name, sizeof k.name) != 0) return 0;
      if (EVP_DecryptInit_ex(cctx, cipher, nullptr, k.aes, iv) != 1) return -1;
    }
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, const_cast<unsigned char*>(k.hmac),
                                          sizeof k.hmac),
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_MAC_CTX_set_params(hctx, params) != 1) return -1;
    return 1;
  }

  static void KeylogCb(const SSL* s, const char* line) {
    const Config& cfg = *From(const_cast<SSL*>(s))->self->cfg_;
    if (cfg.KeyLogWriter) cfg.KeyLogWriter(line);
  }
};

static Result<SSL_CTX*> BuildCtx(const Config& cfg, bool client) {
  SSL_CTX* ctx = SSL_CTX_new(client ? TLS_client_method() : TLS_server_method());
  if (!ctx) return Fail(Error("tls: cannot create context"));
  auto fail = [&](Error e) -> Result<SSL_CTX*> {
    SSL_CTX_free(ctx);
    ERR_clear_error();
    return Fail(std::move(e));
  };
  auto version_ok = [](uint16_t v) { return v == 0 || (v >= VersionTLS10 && v <= VersionTLS13); };
  if (!version_ok(cfg.MinVersion) || !version_ok(cfg.MaxVersion))
    return fail(Error("tls: no supported versions satisfy MinVersion and MaxVersion"));
  uint16_t minv = cfg.MinVersion ? cfg.MinVersion : VersionTLS12;
  uint16_t maxv = cfg.MaxVersion ? cfg.MaxVersion : VersionTLS13;
  if (minv > maxv) return fail(Error("tls: no supported versions satisfy MinVersion and MaxVersion"));
  if (minv < VersionTLS12) SSL_CTX_set_security_level(ctx, 0);  // TLS 1.0/1.1 need SHA-1
  SSL_CTX_set_min_proto_version(ctx, minv);
  SSL_CTX_set_max_proto_version(ctx, maxv);

  uint64_t opts = SSL_OP_NO_COMPRESSION;
  if (cfg.SessionTicketsDisabled) opts |= SSL_OP_NO_TICKET;
  if (cfg.Renegotiation == RenegotiationSupport::Never) opts |= SSL_OP_NO_RENEGOTIATION;
  SSL_CTX_set_options(ctx, opts);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  if (!cfg.CipherSuites.empty()) {
    // TLS 1.2 suites by their IANA numbers; TLS 1.3 suites are not configurable.
    SSL* probe = SSL_new(ctx);
    std::string list;
    for (uint16_t id : cfg.CipherSuites) {
      unsigned char b[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
      if (const SSL_CIPHER* c = SSL_CIPHER_find(probe, b)) {
        if (!list.empty()) list += ':';
        list += SSL_CIPHER_get_name(c);
      }
    }
    SSL_free(probe);
    if (!list.empty() && SSL_CTX_set_cipher_list(ctx, list.c_str()) != 1)
      return fail(Error("tls: no supported cipher suites"));
  }
  if (!cfg.CurvePreferences.empty()) {
    std::vector<int> nids;
    for (uint16_t id : cfg.CurvePreferences)
      if (int n = GroupNid(id)) nids.push_back(n);
    if (!nids.empty() && SSL_CTX_set1_groups(ctx, nids.data(), static_cast<long>(nids.size())) != 1)
      return fail(Error("tls: unsupported curve preferences"));
  }
  SSL_CTX_set_cert_cb(ctx, &TlsConn::Impl::CertCb, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, &TlsConn::Impl::CertVerifyCb, nullptr);
  if (cfg.KeyLogWriter) SSL_CTX_set_keylog_callback(ctx, &TlsConn::Impl::KeylogCb);
  if (client) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    if (!cfg.SessionTicketsDisabled && dynamic_cast<LruSessionCache*>(cfg.ClientSessionCache.get())) {
      SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
      SSL_CTX_sess_set_new_cb(ctx, &TlsConn::Impl::NewSessionCb);
    }
  } else {
    int mode = SSL_VERIFY_NONE;
    switch (cfg.ClientAuth) {
      case ClientAuthType::NoClientCert: break;
      case ClientAuthType::RequestClientCert:
      case ClientAuthType::VerifyClientCertIfGiven: mode = SSL_VERIFY_PEER; break;
      case ClientAuthType::RequireAnyClientCert:
      case ClientAuthType::RequireAndVerifyClientCert:
        mode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        break;
    }
    SSL_CTX_set_verify(ctx, mode, nullptr);
    if (mode != SSL_VERIFY_NONE && cfg.ClientCAs) {
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      for (auto& c : cfg.ClientCAs->Certs())
        sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c->Native())));
      SSL_CTX_set_client_CA_list(ctx, names);
    }
    SSL_CTX_set_alpn_select_cb(ctx, &TlsConn::Impl::AlpnSelectCb, nullptr);
    auto sid = SessionContext(cfg);
    SSL_CTX_set_session_id_context(ctx, sid.data(), static_cast<unsigned>(sid.size()));
    // No server-side session store: resumption rests on stateless tickets
    // under the settings' key only, so a context shared by many connections
    // neither grows nor resumes sessions where tickets are off.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    if (cfg.SessionTicketsDisabled) {
      // TLS 1.3 would still send stateful tickets that nothing can resume.
      SSL_CTX_set_num_tickets(ctx, 0);
    } else {
      SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, &TlsConn::Impl::TicketKeyCb);
    }
  }
  return ctx;
}

namespace {

// What a context takes from a settings record; everything else is read by
// the callbacks from the connection's own record at handshake time.
struct CtxSettings {
  uint16_t min_version = 0, max_version = 0;
  bool tickets_disabled = false;
  RenegotiationSupport renegotiation = RenegotiationSupport::Never;
  std::vector<uint16_t> cipher_suites, curves;
  bool keylog = false;
  bool client_cache = false;
  ClientAuthType client_auth = ClientAuthType::NoClientCert;
  std::array<unsigned char, 32> session_context{};  // covers the client CAs

  static CtxSettings Of(const Config& cfg, bool client) {
    CtxSettings s;
    s.min_version = cfg.MinVersion;
    s.max_version = cfg.MaxVersion;
    s.tickets_disabled = cfg.SessionTicketsDisabled;
    s.renegotiation = cfg.Renegotiation;
    s.cipher_suites = cfg.CipherSuites;
    s.curves = cfg.CurvePreferences;
    s.keylog = static_cast<bool>(cfg.KeyLogWriter);
    if (client) {
      s.client_cache = dynamic_cast<LruSessionCache*>(cfg.ClientSessionCache.get()) != nullptr;
    } else {
      s.client_auth = cfg.ClientAuth;
      s.session_context = SessionContext(cfg);
    }
    return s;
  }
  bool operator==(const CtxSettings&) const = default;
};

struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using CtxRef = std::unique_ptr<SSL_CTX, CtxFree>;

struct SharedCtx {
  CtxSettings settings;
  CtxRef ctx;
};

// One SSL_CTX per settings record (and side) while the record lives:
// building one loads OpenSSL's method tables, cipher lists and options,
// which costs more than the SSL object itself. Records are told apart by
// ownership, as for the ticket keys. A record is normally left alone once
// handed to a TLS stack (ConfigPtr is not const, though, and callers clone
// before changing one), so the context-level settings are compared on every
// use and a record changed since gets a fresh context rather than stale
// options. Only shared, read-only state lives in the context: certificate
// choice, verification results and the ticket keys stay on the SSL object,
// reached through its app data.
Result<CtxRef> SharedContext(const ConfigPtr& cfg, bool client) {
  using Map = std::map<std::weak_ptr<const Config>, SharedCtx, std::owner_less<>>;
  static std::mutex mu;
  static auto* maps = new std::array<Map, 2>();  // [server, client]; never destroyed
  auto settings = CtxSettings::Of(*cfg, client);
  std::lock_guard lk(mu);
  Map& m = (*maps)[client ? 1 : 0];
  auto it = m.find(cfg);
  if (it == m.end() || !(it->second.settings == settings)) {
    auto built = BuildCtx(*cfg, client);
    if (!built) return Fail(built.error());
    if (it == m.end()) {
      std::erase_if(m, [](const auto& kv) { return kv.first.expired(); });
      it = m.emplace(std::weak_ptr<const Config>(cfg), SharedCtx{}).first;
    }
    it->second = SharedCtx{std::move(settings), CtxRef(*built)};
  }
  SSL_CTX_up_ref(it->second.ctx.get());
  return CtxRef(it->second.ctx.get());
}

}  // namespace

namespace detail {

const void* ContextOf(const TlsConn& c) { return SSL_get_SSL_CTX(c.impl_->ssl); }

}  // namespace detail

TlsConn::TlsConn(net::ConnPtr conn, ConfigPtr cfg, bool client)
    : conn_(std::move(conn)), cfg_(std::move(cfg)), client_(client), impl_(std::make_unique<Impl>()) {
  impl_->self = this;
}

TlsConn::~TlsConn() = default;

Result<TlsConnPtr> TlsConn::Make(net::ConnPtr conn, ConfigPtr cfg, bool client) {
  if (!cfg) cfg = std::make_shared<Config>();
  auto ctx = SharedContext(cfg, client);
  if (!ctx) return Fail(ctx.error());
  auto c = std::shared_ptr<TlsConn>(new TlsConn(std::move(conn), cfg, client));
  auto& im = *c->impl_;
  if (!client && !cfg->SessionTicketsDisabled) {
    static const std::array<uint8_t, 32> kUnset{};
    auto key = cfg->SessionTicketKey != kUnset ? Result<std::array<uint8_t, 32>>(cfg->SessionTicketKey)
                                               : AutoTicketKey(cfg);
    if (!key) return Fail(key.error());
    im.ticket = DeriveTicketKeys(*key);
    OPENSSL_cleanse(key->data(), key->size());
  }
  im.ssl = SSL_new(ctx->get());  // holds its own reference to the context
  if (!im.ssl) {
    ERR_clear_error();
    return Fail(Error("tls: cannot create connection"));
  }
  im.rbio = BIO_new(BIO_s_mem());
  im.wbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(im.rbio, -1);
  SSL_set_bio(im.ssl, im.rbio, im.wbio);
  SSL_set_app_data(im.ssl, &im);
  if (client) SSL_set_connect_state(im.ssl);
  else SSL_set_accept_state(im.ssl);
  return c;
}

Result<TlsConnPtr> Client(net::ConnPtr conn, ConfigPtr cfg) {
  if (!cfg) cfg = std::make_shared<Config>();
  if (cfg->ServerName.empty() && !cfg->InsecureSkipVerify)
    return Fail(Error("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config"));
  if (!cfg->EncryptedClientHelloConfigList.empty())
    return Fail(Error("tls: encrypted ClientHello is offered only by the engine's own TLS client"));
  auto c = TlsConn::Make(std::move(conn), cfg, true);
  if (!c) return c;
  SSL* s = (*c)->impl_->ssl;
  std::string sni = cfg->ServerName;
  while (!sni.empty() && sni.back() == '.') sni.pop_back();
  if (!sni.empty() && !IsIPLiteral(sni)) SSL_set_tlsext_host_name(s, sni.c_str());
  if (auto* cache = dynamic_cast<LruSessionCache*>(cfg->ClientSessionCache.get());
      cache && !cfg->SessionTicketsDisabled) {
    if (SSL_SESSION* sess = cache->Get((*c)->impl_->SessionKey())) {
      SSL_set_session(s, sess);
      SSL_SESSION_free(sess);
    }
  }
  if (!cfg->NextProtos.empty()) {
    std::vector<unsigned char> wire;
    for (auto& p : cfg->NextProtos) {
      if (p.empty() || p.size() > 255) return Fail(Error("tls: invalid NextProtos value"));
      wire.push_back(static_cast<unsigned char>(p.size()));
      wire.insert(wire.end(), p.begin(), p.end());
    }
    SSL_set_alpn_protos(s, wire.data(), static_cast<unsigned>(wire.size()));
  }
  return c;
}

Result<TlsConnPtr> Server(net::ConnPtr conn, ConfigPtr cfg) {
  if (!cfg) cfg = std::make_shared<Config>();
  if (cfg->Certificates.empty() && !cfg->GetCertificate && !cfg->GetConfigForClient)
    return Fail(Error("tls: neither Certificates, GetCertificate, nor GetConfigForClient set in Config"));
  return TlsConn::Make(std::move(conn), std::move(cfg), false);
}

// --- pumping ----------------------------------------------------------------

// The flags are touched on the connection's executor only, so none can
// change between the caller's check and the reading of the generation here.
Task<bool> TlsConn::WaitTurn() {
  auto cs = co_await asio::this_coro::cancellation_state;
  if (cs.cancelled() != asio::cancellation_type::none) co_return false;
  auto wait = impl_->changed.Wait(impl_->changed.Generation());
  bool woke = co_await std::move(wait);
  cs = co_await asio::this_coro::cancellation_state;
  co_return woke && cs.cancelled() == asio::cancellation_type::none;
}

Task<Result<void>> TlsConn::Flush() {
  auto self = shared_from_this();
  while (impl_->writing) {
    bool turn = co_await WaitTurn();
    if (!turn) co_return Fail(errs::Canceled());
  }
  if (BIO_ctrl_pending(impl_->wbio) == 0) co_return Result<void>{};
  impl_->writing = true;
  Result<void> out;
  std::vector<uint8_t> buf;
  while (size_t n = BIO_ctrl_pending(impl_->wbio)) {
    buf.resize(n);
    int got = BIO_read(impl_->wbio, buf.data(), static_cast<int>(n));
    if (got <= 0) break;
    auto r = co_await conn_->Write(net::ConstBytes(buf.data(), static_cast<size_t>(got)));
    if (!r) {
      out = Fail(r.error());
      break;
    }
  }
  impl_->writing = false;
  impl_->Notify();
  co_return out;
}

Task<Result<void>> TlsConn::Fill() {
  auto self = shared_from_this();
  if (impl_->rbuf.empty()) {
    // A socket is waited on without a buffer, so a connection that never
    // sends holds none.
    if (auto* tcp = dynamic_cast<net::TcpConn*>(conn_.get())) {
      auto ready = co_await tcp->WaitReadable();
      if (!ready) co_return Fail(ready.error());
    }
    impl_->rbuf.resize(kReadChunk);
  }
  auto n = co_await conn_->Read(net::Bytes(impl_->rbuf.data(), impl_->rbuf.size()));
  if (!n) co_return Fail(n.error());
  BIO_write(impl_->rbio, impl_->rbuf.data(), static_cast<int>(*n));
  co_return Result<void>{};
}

Task<Result<void>> TlsConn::DoHandshake() {
  auto& im = *impl_;
  if (!client_ && Impl::ServesEch(*cfg_)) {
    auto self = shared_from_this();
    auto route = Impl::RouteEch(self);
    auto routed = co_await std::move(route);
    if (!routed) co_return Fail(routed.error());
    if (*routed) {
      if (cfg_->VerifyConnection) {
        auto r = cfg_->VerifyConnection(State());
        if (!r) co_return r;
      }
      co_return Result<void>{};
    }
  }
  // A server has nothing to say before the client's first flight. Waiting
  // for it before the library starts keeps the handshake's buffers off a
  // client that stays silent.
  if (SSL_is_server(im.ssl) && BIO_ctrl_pending(im.rbio) == 0) {
    auto r = co_await Fill();
    if (!r) co_return r;
  }
  for (;;) {
    ERR_clear_error();
    int rc = SSL_do_handshake(im.ssl);
    int err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(im.ssl, rc);
    std::optional<Error> failure;
    if (rc != 1 && err != SSL_ERROR_WANT_READ) failure = im.OpenSSLError("handshake");
    auto fr = co_await Flush();  // our flight, or the alert that ends it
    if (failure) co_return Fail(*failure);
    if (!fr) co_return fr;
    if (rc == 1) break;
    auto r = co_await Fill();
    if (!r) co_return r;
  }
  if (cfg_->VerifyConnection && !im.connection_verified) {
    auto r = cfg_->VerifyConnection(State());
    if (!r) co_return r;
  }
  co_return Result<void>{};
}

Task<Result<void>> TlsConn::Handshake() {
  auto self = shared_from_this();
  auto& im = *impl_;
  while (im.hs_running) {
    bool turn = co_await WaitTurn();
    if (!turn) co_return Fail(errs::Canceled());
  }
  if (im.hs_done) {
    if (im.hs_error) co_return Fail(*im.hs_error);
    co_return Result<void>{};
  }
  if (im.closed) co_return Fail(errs::Closed());
  im.hs_running = true;
  auto r = co_await DoHandshake();
  im.hs_running = false;
  im.hs_done = true;
  if (!r) im.hs_error = r.error();
  im.Notify();
  co_return r;
}

namespace {

// The handshake in the shape Bind races; it holds the connection while it
// runs.
Task<Result<std::monostate>> HandshakeHolding(TlsConnPtr c) {
  auto r = co_await c->Handshake();
  if (!r) co_return Fail(r.error());
  co_return std::monostate{};
}

}  // namespace

Task<Result<void>> TlsConn::HandshakeContext(async::Context ctx) {
  auto handshake = HandshakeHolding(shared_from_this());
  auto r = co_await async::Bind<std::monostate>(std::move(ctx), std::move(handshake));
  if (!r) {
    // A handshake cut short leaves the connection unusable.
    if (!impl_->hs_done) Close();
    co_return Fail(r.error());
  }
  co_return Result<void>{};
}

Task<Result<size_t>> TlsConn::Read(net::Bytes buf) {
  auto self = shared_from_this();
  auto& im = *impl_;
  if (im.closed) co_return Fail(errs::Closed());
  if (!im.hs_done) {
    auto h = co_await Handshake();
    if (!h) co_return Fail(h.error());
  }
  if (im.engine) {
    auto engine = im.engine;
    co_return co_await engine->Read(buf);
  }
  if (buf.empty()) co_return size_t{0};
  if (im.read_error) co_return Fail(*im.read_error);
  for (;;) {
    ERR_clear_error();
    size_t n = 0;
    int rc = SSL_read_ex(im.ssl, buf.data(), buf.size(), &n);
    if (rc == 1) {
      n = im.ReadReceived(buf, n);
      if (BIO_ctrl_pending(im.wbio) > 0) {
        auto f = co_await Flush();  // e.g. a KeyUpdate answer
        if (!f) co_return Fail(f.error());
      }
      co_return n;
    }
    int err = SSL_get_error(im.ssl, rc);
    if (err == SSL_ERROR_ZERO_RETURN) co_return Fail(errs::EOF_());
    if (err != SSL_ERROR_WANT_READ) co_return Fail(im.OpenSSLError("read"));
    if (BIO_ctrl_pending(im.wbio) > 0) {
      auto f = co_await Flush();
      if (!f) co_return Fail(f.error());
    }
    if (im.closed) co_return Fail(errs::Closed());
    auto r = co_await Fill();
    if (!r) co_return Fail(r.error());
  }
}

Task<Result<void>> TlsConn::WaitReadReady() {
  auto self = shared_from_this();
  auto& im = *impl_;
  // Whatever the read would do first (the handshake, the engine's records,
  // a kept error) it does with the reader's buffer, as before.
  if (im.closed || !im.hs_done || im.engine || im.read_error) co_return Result<void>{};
  if (SSL_pending(im.ssl) > 0 || BIO_ctrl_pending(im.rbio) > 0) co_return Result<void>{};
  co_return co_await Fill();
}

Task<Result<size_t>> TlsConn::Write(net::ConstBytes buf) {
  auto self = shared_from_this();
  auto& im = *impl_;
  if (im.closed) co_return Fail(errs::Closed());
  if (!im.hs_done) {
    auto h = co_await Handshake();
    if (!h) co_return Fail(h.error());
  }
  if (im.engine) {
    auto engine = im.engine;
    co_return co_await engine->Write(buf);
  }
  if (im.write_shut) co_return Fail(Error("tls: protocol is shutdown"));
  // Up to kWriteChunk of plaintext leaves as full records in one write (each
  // SSL_write_ex seals one record, and a write per record would reach the
  // peer as a small segment each). The records are taken out of the memory
  // BIO one by one, so it never holds more than a record.
  size_t done = 0;
  while (done < buf.size()) {
    while (im.writing) {
      bool turn = co_await WaitTurn();
      if (!turn) co_return Fail(errs::Canceled());
    }
    const size_t end = done + std::min(kWriteChunk, buf.size() - done);
    std::vector<uint8_t> batch;
    batch.reserve(BIO_ctrl_pending(im.wbio) + end - done + kRecordOverhead * (1 + (end - done) / kMaxRecord));
    auto take = [&] {
      while (size_t pending = BIO_ctrl_pending(im.wbio)) {
        const size_t at = batch.size();
        batch.resize(at + pending);
        const int got = BIO_read(im.wbio, batch.data() + at, static_cast<int>(pending));
        batch.resize(at + static_cast<size_t>(std::max(got, 0)));
        if (got <= 0) break;
      }
    };
    take();  // records sealed before these (a KeyUpdate answer) go first
    while (done < end) {
      size_t n = 0;
      ERR_clear_error();
      if (SSL_write_ex(im.ssl, buf.data() + done, end - done, &n) != 1) co_return Fail(im.OpenSSLError("write"));
      done += n;
      take();
    }
    im.writing = true;
    auto w = co_await conn_->Write(batch);
    im.writing = false;
    im.Notify();
    if (!w) co_return Fail(w.error());
  }
  // Records a read sealed meanwhile.
  if (BIO_ctrl_pending(im.wbio) > 0) {
    auto f = co_await Flush();
    if (!f) co_return Fail(f.error());
  }
  co_return done;
}

Task<Result<void>> TlsConn::CloseWrite() {
  auto self = shared_from_this();
  auto& im = *impl_;
  if (im.closed) co_return Fail(errs::Closed());
  if (!im.hs_done || im.hs_error) co_return Fail(Error("tls: CloseWrite called before handshake complete"));
  if (im.engine) {
    auto engine = im.engine;
    co_return co_await engine->CloseWrite();
  }
  if (!im.write_shut) {
    im.write_shut = true;
    SSL_shutdown(im.ssl);
    ERR_clear_error();
  }
  co_return co_await Flush();
}

void TlsConn::Close() {
  if (impl_->closed.exchange(true)) return;
  auto self = shared_from_this();
  asio::post(conn_->GetExecutor(), [self] {
    auto& im = *self->impl_;
    if (im.engine) {
      im.engine->Close();
      im.Notify();
      return;
    }
    if (im.hs_done && !im.hs_error && !im.write_shut && !im.writing) {
      im.write_shut = true;
      SSL_shutdown(im.ssl);
      ERR_clear_error();
      if (BIO_ctrl_pending(im.wbio) > 0) {
        // Best effort: the alert goes out unless the peer stopped reading.
        asio::co_spawn(
            self->conn_->GetExecutor(),
            [](std::shared_ptr<TlsConn> c) -> Task<void> {
              (void)c->conn_->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
              (void)co_await c->Flush();
              c->conn_->Close();
            }(self),
            asio::detached);
        return;
      }
    }
    self->conn_->Close();
    im.Notify();
  });
}

// --- state and buffers -------------------------------------------------------

ConnectionState TlsConn::State() const {
  auto& im = *impl_;
  if (im.engine) {
    ConnectionState st = StandardState(im.engine->GetConnectionState());
    st.ExportKeyingMaterial = [weak = std::weak_ptr<tlsengine::TlsConn>(im.engine)](
                                  std::string_view label, std::optional<std::span<const uint8_t>> context,
                                  size_t length) -> Result<Bytes> {
      auto c = weak.lock();
      if (!c) return Fail(errs::Closed());
      // TLS 1.3 does not tell an absent context from an empty one.
      return c->ExportKeyingMaterial(label, context.value_or(std::span<const uint8_t>{}), length);
    };
    return st;
  }
  ConnectionState st;
  SSL* s = im.ssl;
  std::weak_ptr<const TlsConn> weak = weak_from_this();
  st.ExportKeyingMaterial = [weak](std::string_view label, std::optional<std::span<const uint8_t>> context,
                                   size_t length) -> Result<Bytes> {
    auto c = weak.lock();
    if (!c) return Fail(errs::Closed());
    // Checked when called: a state taken before the handshake has the
    // exporter too, and must not make up keys (or crash) then.
    const auto& ci = *c->impl_;
    if (!ci.hs_done || ci.hs_error || !SSL_is_init_finished(ci.ssl))
      return Fail(Error("tls: ExportKeyingMaterial called before the handshake completed"));
    Bytes out(length);
    std::string l(label);
    int ok = SSL_export_keying_material(ci.ssl, out.data(), out.size(), l.c_str(), l.size(),
                                        context ? context->data() : nullptr, context ? context->size() : 0,
                                        context ? 1 : 0);
    if (ok != 1) {
      ERR_clear_error();
      return Fail(
          Error("tls: ExportKeyingMaterial is unavailable when neither TLS 1.3 nor Extended Master "
                "Secret are negotiated"));
    }
    return out;
  };
  st.HandshakeComplete = im.hs_done && !im.hs_error && SSL_is_init_finished(s);
  // During certificate verification the state so far is given (no
  // Finished messages yet).
  if (!st.HandshakeComplete && !SSL_is_init_finished(s) && !im.verifying) return st;
  st.Version = static_cast<uint16_t>(SSL_version(s));
  st.DidResume = SSL_session_reused(s) == 1;
  if (const SSL_CIPHER* c = SSL_get_current_cipher(s)) st.CipherSuite = SSL_CIPHER_get_protocol_id(c);
  const unsigned char* alpn = nullptr;
  unsigned alpn_len = 0;
  SSL_get0_alpn_selected(s, &alpn, &alpn_len);
  if (alpn_len) {
    st.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
    st.NegotiatedProtocolIsMutual = true;
  }
  if (client_) st.ServerName = cfg_->ServerName;
  else if (const char* sn = SSL_get_servername(s, TLSEXT_NAMETYPE_host_name)) st.ServerName = sn;
  std::vector<Bytes> raw = im.peer_raw;
  if (raw.empty()) {
    if (X509* leaf = SSL_get0_peer_certificate(s)) {
      if (auto d = DerOf(leaf)) raw.push_back(std::move(*d));
      STACK_OF(X509)* chain = SSL_get_peer_cert_chain(s);
      for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        auto d = DerOf(sk_X509_value(chain, i));
        if (d && (raw.empty() || *d != raw.front())) raw.push_back(std::move(*d));
      }
    }
  }
  for (auto& d : raw)
    if (auto c = X509Cert::ParseDER(d)) st.PeerCertificates.push_back(*c);
  st.VerifiedChains = im.verified;
  const unsigned char* ocsp = nullptr;
  long ocsp_len = SSL_get_tlsext_status_ocsp_resp(s, &ocsp);
  if (ocsp && ocsp_len > 0) st.OCSPResponse.assign(ocsp, ocsp + ocsp_len);
  if (st.Version < VersionTLS13) {
    unsigned char fin[64];
    // tls-unique: the first Finished message of the handshake.
    bool first_is_ours = client_ != st.DidResume;
    size_t n = first_is_ours ? SSL_get_finished(s, fin, sizeof fin) : SSL_get_peer_finished(s, fin, sizeof fin);
    st.TLSUnique.assign(fin, fin + std::min(n, sizeof fin));
  }
  return st;
}

// The engine tells what it holds only by handing it out (Take... below).
size_t TlsConn::BufferedPlaintextSize() const {
  return impl_->engine ? 0 : static_cast<size_t>(SSL_pending(impl_->ssl));
}
size_t TlsConn::BufferedRawSize() const { return impl_->engine ? 0 : BIO_ctrl_pending(impl_->rbio); }
void TlsConn::SetReadOneRecord(bool on) { impl_->one_record = on; }

std::vector<uint8_t> TlsConn::TakeBufferedPlaintext() {
  if (impl_->engine) {
    net::ConstBytes held = impl_->engine->ReadCached();
    return {held.begin(), held.end()};
  }
  std::vector<uint8_t> out(BufferedPlaintextSize());
  size_t n = 0;
  if (!out.empty() && SSL_read_ex(impl_->ssl, out.data(), out.size(), &n) != 1) n = 0;
  ERR_clear_error();
  out.resize(n);
  return out;
}

std::vector<uint8_t> TlsConn::TakeBufferedRaw() {
  if (impl_->engine) {
    net::ConstBytes held = impl_->engine->TakeRawInput();
    return {held.begin(), held.end()};
  }
  std::vector<uint8_t> out(BufferedRawSize());
  if (!out.empty()) {
    int n = BIO_read(impl_->rbio, out.data(), static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return out;
}

}  // namespace zarvo::ssl
