#include "engine/component/tls/reality.h"

#include <cxxabi.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/x509.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include <fmt/format.h>

#include "engine/common/async/timeout.h"
#include "lib/crypto/aeads.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/tlsengine/keyschedule.h"
#include "engine/log/log.h"

namespace zarvo::tls {

namespace hello = tlsengine::hello;

namespace {

constexpr int kRealityAttempts = 4;
constexpr uint16_t kEd25519Scheme = 0x0807;
// How long the browser-like visit waits for the site's answer.
constexpr auto kFallbackResponseWait = std::chrono::seconds(15);

std::mutex g_test_mu;
ssl::CertPoolPtr g_test_roots;
// The visit lingers base + step * (0..9): 5 to 14 whole seconds.
std::atomic<int64_t> g_stay_base_ms{5000};
std::atomic<int64_t> g_stay_step_ms{1000};

ssl::CertPoolPtr OsRoots() {
  std::lock_guard lock(g_test_mu);
  return g_test_roots ? g_test_roots : ssl::SystemCertPool();
}

uint32_t RandomBelow(uint32_t n) {
  uint32_t v = 0;
  hello::RandomBytes({reinterpret_cast<uint8_t*>(&v), sizeof v});
  return n ? v % n : 0;
}

std::string TypeName(const void* obj, const std::type_info& t) {
  (void)obj;
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : t.name();
  std::free(d);
  return "*" + out;
}

// One attempt's verifier: REALITY's proof check in place of the usual one.
struct RealityVerifier {
  tlsengine::TlsConn* UConn = nullptr;
  constant::ClockPtr clock;
  std::string serverName;
  std::vector<uint8_t> authKey;
  bool verified = false;

  Result<void> VerifyConnection(const tlsengine::ConnectionState& state) {
    log::Debugln(fmt::format("REALITY localAddr: {} is using X25519MLKEM768 for TLS' communication: {}",
                             UConn ? UConn->RemoteAddr().ToString() : std::string(),
                             state.key_share_group == hello::kX25519MLKEM768));
    if (state.peer_certificates.empty()) return Fail(Error("tls: server did not present a certificate"));
    auto leaf = ssl::X509Cert::ParseDER(state.peer_certificates.front());
    if (!leaf) return Fail(leaf.error());
    EVP_PKEY* pub = X509_get0_pubkey((*leaf)->Native());
    if (pub && EVP_PKEY_get_base_id(pub) == EVP_PKEY_ED25519) {
      uint8_t raw[32];
      size_t raw_len = sizeof raw;
      const ASN1_BIT_STRING* sig = nullptr;
      X509_get0_signature(&sig, nullptr, (*leaf)->Native());
      if (EVP_PKEY_get_raw_public_key(pub, raw, &raw_len) == 1 && raw_len == 32 && sig) {
        uint8_t mac[64];
        unsigned mac_len = 0;
        HMAC(EVP_sha512(), authKey.data(), static_cast<int>(authKey.size()), raw, raw_len, mac, &mac_len);
        if (mac_len == 64 && ASN1_STRING_length(sig) == 64 &&
            CRYPTO_memcmp(mac, ASN1_STRING_get0_data(sig), 64) == 0) {
          verified = true;
          return {};
        }
      }
    }
    // Not the REALITY server: the site must then be who it claims to be.
    ssl::VerifyOptions o;
    o.Roots = OsRoots();
    for (size_t i = 1; i < state.peer_certificates.size(); ++i)
      if (auto c = ssl::X509Cert::ParseDER(state.peer_certificates[i])) o.Intermediates.push_back(*c);
    o.DNSName = serverName;
    o.CurrentTime = clock->Now();
    auto r = ssl::Verify(**leaf, o);
    if (!r) return Fail(r.error());
    return {};
  }
};

// --- the browser-like visit, as HTTP/2 with prior knowledge ------------------

enum : uint8_t { kFrameData = 0, kFrameHeaders = 1, kFrameRst = 3, kFrameSettings = 4, kFramePing = 6,
                 kFrameGoAway = 7, kFrameWindowUpdate = 8 };
constexpr uint8_t kFlagAck = 0x1, kFlagEndStream = 0x1, kFlagEndHeaders = 0x4;
constexpr size_t kMaxFrame = 16384;

void PutFrame(std::vector<uint8_t>& out, uint8_t type, uint8_t flags, uint32_t stream,
              const std::vector<uint8_t>& payload) {
  size_t n = payload.size();
  out.insert(out.end(), {static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n), type,
                         flags, static_cast<uint8_t>(stream >> 24 & 0x7f), static_cast<uint8_t>(stream >> 16),
                         static_cast<uint8_t>(stream >> 8), static_cast<uint8_t>(stream)});
  out.insert(out.end(), payload.begin(), payload.end());
}

// HPACK integer with an n-bit prefix (RFC 7541 5.1).
void PutHpackInt(std::vector<uint8_t>& out, uint8_t first, int prefix_bits, size_t v) {
  size_t max = (1u << prefix_bits) - 1;
  if (v < max) {
    out.push_back(static_cast<uint8_t>(first | v));
    return;
  }
  out.push_back(static_cast<uint8_t>(first | max));
  v -= max;
  while (v >= 128) {
    out.push_back(static_cast<uint8_t>(v % 128 + 128));
    v /= 128;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void PutHpackString(std::vector<uint8_t>& out, std::string_view s) {
  PutHpackInt(out, 0, 7, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// Literal field without indexing; name_index 0 means a literal name.
void PutHpackField(std::vector<uint8_t>& out, size_t name_index, std::string_view name, std::string_view value) {
  PutHpackInt(out, 0x00, 4, name_index);
  if (name_index == 0) PutHpackString(out, name);
  PutHpackString(out, value);
}

std::vector<uint8_t> FallbackRequest(const std::string& serverName, const std::string& userAgent) {
  std::string cookie = "padding=" + std::string(30 + RandomBelow(32), '0');
  std::vector<uint8_t> block;
  PutHpackField(block, 1, {}, serverName);  // :authority
  block.push_back(0x82);                    // :method GET
  block.push_back(0x84);                    // :path /
  block.push_back(0x87);                    // :scheme https
  PutHpackField(block, 0, "cookie", cookie);
  PutHpackField(block, 0, "user-agent", userAgent);
  PutHpackField(block, 0, "accept-encoding", "gzip");

  static constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  std::vector<uint8_t> out(kPreface.begin(), kPreface.end());
  // The settings and connection window a common HTTP/2 client starts with.
  PutFrame(out, kFrameSettings, 0, 0, {0, 2, 0, 0, 0, 0, 0, 4, 0, 0x40, 0, 0, 0, 6, 0, 0xa0, 0, 0});
  PutFrame(out, kFrameWindowUpdate, 0, 0, {0x40, 0, 0, 0});
  PutFrame(out, kFrameHeaders, kFlagEndStream | kFlagEndHeaders, 1, block);
  return out;
}

struct FrameReader {
  UConnPtr conn;
  std::vector<uint8_t> buf;

  // The next frame: type, flags, stream id and payload.
  net::Task<Result<std::tuple<uint8_t, uint8_t, uint32_t, std::vector<uint8_t>>>> Next() {
    while (true) {
      if (buf.size() >= 9) {
        size_t len = size_t{buf[0]} << 16 | size_t{buf[1]} << 8 | buf[2];
        if (len > kMaxFrame) co_return Fail(Error("http2: frame too large"));
        if (buf.size() >= 9 + len) {
          uint8_t type = buf[3], flags = buf[4];
          uint32_t stream = (uint32_t{buf[5]} << 24 | uint32_t{buf[6]} << 16 | uint32_t{buf[7]} << 8 | buf[8]) &
                            0x7fffffff;
          std::vector<uint8_t> payload(buf.begin() + 9, buf.begin() + static_cast<std::ptrdiff_t>(9 + len));
          buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(9 + len));
          co_return std::make_tuple(type, flags, stream, std::move(payload));
        }
      }
      std::vector<uint8_t> chunk(16 * 1024);
      auto n = co_await conn->Read(chunk);
      if (!n) co_return Fail(n.error());
      buf.insert(buf.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }

  // Answers what a client must answer; true when the response's headers
  // arrived.
  net::Task<Result<bool>> Step() {
    auto f = co_await Next();
    if (!f) co_return Fail(f.error());
    auto& [type, flags, stream, payload] = *f;
    std::vector<uint8_t> reply;
    if (type == kFrameSettings && !(flags & kFlagAck)) PutFrame(reply, kFrameSettings, kFlagAck, 0, {});
    if (type == kFramePing && !(flags & kFlagAck)) PutFrame(reply, kFramePing, kFlagAck, 0, payload);
    if (!reply.empty()) {
      auto w = co_await conn->Write(reply);
      if (!w) co_return Fail(w.error());
    }
    if (type == kFrameGoAway) co_return Fail(Error("http2: server sent GOAWAY"));
    if (type == kFrameRst && stream == 1) co_return Fail(Error("http2: stream reset"));
    co_return type == kFrameHeaders && stream == 1;
  }

  net::Task<Result<void>> AwaitResponse() {
    while (true) {
      auto r = co_await Step();
      if (!r) co_return Fail(r.error());
      if (*r) co_return Result<void>{};
    }
  }

  // Keeps the connection answered while the visit lingers; ends with the
  // connection's first failure.
  net::Task<Result<void>> Drain() {
    while (true) {
      auto r = co_await Step();
      if (!r) co_return Fail(r.error());
    }
  }
};

net::Task<void> realityClientFallback(UConnPtr uconn, std::string serverName, ClientHelloID id) {
  struct Closer {
    UConnPtr c;
    ~Closer() { c->Close(); }
  } closer{uconn};

  auto request = FallbackRequest(serverName, id.Client);
  auto w = co_await uconn->Write(request);
  if (!w) co_return;
  FrameReader reader{uconn, {}};
  auto wait = reader.AwaitResponse();
  auto resp = co_await async::Timeout<void>(kFallbackResponseWait, std::move(wait));
  if (!resp) co_return;

  auto stay = std::chrono::milliseconds(g_stay_base_ms.load() + g_stay_step_ms.load() * RandomBelow(10));
  const auto until = std::chrono::steady_clock::now() + stay;
  auto drain = reader.Drain();
  (void)co_await async::Timeout<void>(stay, std::move(drain));
  // The peer may have ended first; the visit still lasts its full time.
  if (auto rest = until - std::chrono::steady_clock::now(); rest > rest.zero()) {
    auto nap = async::Sleep(async::Context::Background(), rest);
    (void)co_await std::move(nap);
  }
}

}  // namespace

namespace detail {

std::array<uint8_t, 16> RealitySessionIdPlaintext(uint64_t unixSeconds, const std::array<uint8_t, 8>& shortId) {
  std::array<uint8_t, 16> p{};
  for (int i = 0; i < 8; ++i) p[static_cast<size_t>(i)] = static_cast<uint8_t>(unixSeconds >> (56 - 8 * i));
  std::copy(shortId.begin(), shortId.end(), p.begin() + 8);
  p[0] = 1;
  p[1] = 8;
  p[2] = 2;
  return p;
}

Result<const std::vector<uint8_t>*> RealityECDHEKey(const std::vector<hello::KeyShareKey>& keys) {
  for (const auto& k : keys) {
    switch (k.group) {
      case hello::kX25519:
        return &k.private_key;
      case hello::kSecp256r1:
      case hello::kSecp384r1:
      case hello::kSecp521r1:
        return Fail(Error("crypto/ecdh: private key and public key curves do not match"));
      default:
        break;
    }
  }
  for (const auto& k : keys)
    if (k.group == hello::kX25519MLKEM768)
      if (const auto* x = k.X25519Private()) return x;
  return static_cast<const std::vector<uint8_t>*>(nullptr);
}

void SetRealityRootsForTesting(ssl::CertPoolPtr roots) {
  std::lock_guard lock(g_test_mu);
  g_test_roots = std::move(roots);
}

void SetFallbackStayForTesting(std::chrono::milliseconds stay) {
  g_stay_base_ms = stay.count();
  g_stay_step_ms = 0;
}

}  // namespace detail

net::Task<Result<UConnPtr>> GetRealityConn(async::Context ctx, net::ConnPtr conn, std::string serverName,
                                          RealityConfig config, ClientHelloID id) {
  const constant::ClockPtr clock = config.Clock ? config.Clock : constant::EngineClock();
  for (int attempt = 1; attempt <= kRealityAttempts; ++attempt) {
    bool last = attempt == kRealityAttempts;
    auto verifier = std::make_shared<RealityVerifier>();
    verifier->serverName = serverName;
    verifier->clock = clock;

    UConfigRecord u;
    u.Time = [clock] { return clock->Now(); };
    u.ServerName = serverName;
    u.InsecureSkipVerify = true;
    u.SessionTicketsDisabled = true;
    tlsengine::Config ec = detail::EngineConfig(u, id);
    // REALITY servers prove themselves with an Ed25519 certificate whatever
    // the preset offered.
    ec.extra_signature_schemes = {kEd25519Scheme};
    ec.verify_connection = [verifier](const tlsengine::ConnectionState& st) {
      return verifier->VerifyConnection(st);
    };
    UConnPtr uconn = tlsengine::TlsConn::Client(conn, std::move(ec));
    verifier->UConn = uconn.get();

    if (auto r = uconn->BuildHandshakeState(); !r) co_return Fail(r.error());
    if (!config.SupportX25519MLKEM768)
      if (auto r = BuildRemovedX25519MLKEM768HandshakeState(*uconn); !r) co_return Fail(r.error());

    auto& built = uconn->HandshakeHello();
    built.hello.session_id.assign(32, 0);
    auto unix_now = std::chrono::duration_cast<std::chrono::seconds>(clock->Now().time_since_epoch()).count();
    auto plain = detail::RealitySessionIdPlaintext(static_cast<uint64_t>(unix_now), config.ShortID);

    if (built.keys.empty()) {
      if (!last) continue;
      co_return Fail(Error("nil keyShareKeys"));
    }
    auto key = detail::RealityECDHEKey(built.keys);
    if (!key) co_return Fail(key.error());
    if (!*key) {
      if (!last) continue;
      co_return Fail(Error("nil ecdheKey"));
    }
    auto shared = hello::X25519(**key, config.PublicKey);
    if (!shared) co_return Fail(shared.error());
    if (shared->empty()) co_return Fail(Error("nil auth_key"));

    const auto& random = built.hello.random;
    auto prk = tlsengine::HkdfExtract(tlsengine::Hash::SHA256, {random.data(), 20}, *shared);
    static constexpr std::string_view kInfo = "REALITY";
    verifier->authKey = tlsengine::HkdfExpand(tlsengine::Hash::SHA256, prk,
                                              {reinterpret_cast<const uint8_t*>(kInfo.data()), kInfo.size()}, 32);
    OPENSSL_cleanse(shared->data(), shared->size());
    OPENSSL_cleanse(prk.data(), prk.size());

    auto aead = crypto::NewAesGcm(verifier->authKey);
    if (!aead) co_return Fail(aead.error());
    // The whole hello, with a zero session id, is the additional data.
    auto raw = built.hello.Marshal();
    std::vector<uint8_t> sealed(plain.size() + (*aead)->Overhead());
    (*aead)->Seal(sealed, {random.data() + 20, 12}, plain, raw);
    built.hello.session_id = std::move(sealed);

    auto handshake = uconn->Handshake();
    auto hs = co_await async::Bind(ctx, std::move(handshake));
    if (!hs) co_return Fail(hs.error());

    const crypto::Aead& a = **aead;
    log::Debugln(fmt::format("REALITY Authentication: {}, AEAD: {}", verifier->verified, TypeName(&a, typeid(a))));
    if (verifier->verified) co_return uconn;

    async::Spawn(conn->GetExecutor(), realityClientFallback(uconn, serverName, id));
    co_return Fail(Error("REALITY authentication failed"));
  }
  co_return Fail(Error("nil keyShareKeys"));  // not reached
}

}  // namespace zarvo::tls
