// The JLS server. The ClientHello is read through a recorder and checked
// before the TLS server sees it: a client that does not prove itself has
// had nothing written to it and is relayed, every recorded byte first, to
// the real site. A proven client gets the engine's TLS 1.3 server, whose
// ServerHello random is sealed for the same user.
#include <algorithm>

#include "engine/common/net/context_guard.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/netip/netip.h"
#include "engine/component/ca/ca.h"
#include "engine/ntp/clock.h"
#include "engine/transport/jls/jls.h"
#include "lib/crypto/random.h"
#include "lib/tls/tlsengine/conn.h"

namespace zarvo::jls {

struct ServerConfig {
  tlsengine::ServerCertificatePtr certificate;
  std::vector<std::string> alpn;
  std::vector<User> users;
  std::string serverName;
  std::string Dest;
  uint64_t RateLimit = 0;
  DialFunc DialContext;
};

namespace {

constexpr uint8_t kRecordHandshake = 22;
constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxRecord = 16384;
// Larger hellos than any browser sends are not ours: relayed unread.
constexpr size_t kMaxClientHello = 65536;

// Wraps the accepted connection while the handshake runs: what is read is
// kept for a relay, and a write marks the client as answered.
class HandshakeRecorderConn final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;

  Task<Result<size_t>> Read(net::Bytes buf) override {
    auto n = co_await conn_->Read(buf);
    if (n && recording_) buffer_.insert(buffer_.end(), buf.begin(), buf.begin() + *n);
    co_return n;
  }
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    // Set before the write: a failed write may still have sent bytes.
    if (recording_ && !buf.empty()) wrote_ = true;
    return conn_->Write(buf);
  }
  bool ReaderReplaceable() const override { return !recording_; }
  bool WriterReplaceable() const override { return !recording_; }

  bool Wrote() const { return wrote_; }
  std::vector<uint8_t> Stop() {
    recording_ = false;
    return std::exchange(buffer_, {});
  }
  const std::vector<uint8_t>& Recorded() const { return buffer_; }

 private:
  std::vector<uint8_t> buffer_;
  bool recording_ = true;
  bool wrote_ = false;
};

// The TLS connection of an authenticated client, tagged with its user.
class ServerConn final : public net::ConnWrapper {
 public:
  ServerConn(std::shared_ptr<tlsengine::TlsConn> tls, std::string user)
      : ConnWrapper(tls), tls_(std::move(tls)), user_(std::move(user)) {}
  const std::string& UserName() const { return user_; }
  net::ConstBytes ReadCached() override { return tls_->ReadCached(); }

 private:
  std::shared_ptr<tlsengine::TlsConn> tls_;
  std::string user_;
};

// The first handshake message, when it arrives in well-formed handshake
// records and is a ClientHello of acceptable size; an error otherwise.
Task<Result<std::vector<uint8_t>>> ReadClientHello(net::ConnPtr c) {
  std::vector<uint8_t> msg;
  for (;;) {
    std::array<uint8_t, kRecordHeader> h{};
    auto readHeader = net::ReadFull(c, h);
    auto rh = co_await std::move(readHeader);
    if (!rh) co_return Fail(rh.error());
    const size_t len = size_t{h[3]} << 8 | h[4];
    if (h[0] != kRecordHandshake || h[1] != 3 || len == 0 || len > kMaxRecord)
      co_return Fail(Error("jls: not a TLS handshake record"));
    const size_t at = msg.size();
    msg.resize(at + len);
    auto readBody = net::ReadFull(c, std::span(msg).subspan(at));
    auto rb = co_await std::move(readBody);
    if (!rb) co_return Fail(rb.error());
    if (msg[0] != 1) co_return Fail(Error("jls: not a client hello"));
    if (msg.size() < 4) continue;
    const size_t need = (size_t{msg[1]} << 16 | size_t{msg[2]} << 8 | msg[3]) + 4;
    if (need > kMaxClientHello) co_return Fail(Error("jls: client hello too large"));
    if (msg.size() >= need) {
      msg.resize(need);
      co_return msg;
    }
  }
}

// The user whose key opens the hello's random.
std::optional<User> MatchUser(const ServerConfig& cfg, ConstBytes hello) {
  auto authData = ClientHelloAuthData(hello);
  if (!authData) return std::nullopt;
  const auto random = hello.subspan(6, 32);
  for (const auto& u : cfg.users)
    if (CheckFakeRandom(u.Username, u.Password, random, *authData)) return u;
  return std::nullopt;
}

tlsengine::ServerConfig TLSSettings(const ServerConfig& cfg, const User& user) {
  tlsengine::ServerConfig t;
  t.certificates = {cfg.certificate};
  t.alpn = cfg.alpn;
  t.time = [] { return ntp::Now(); };
  t.on_client_hello = [user](const tlsengine::ClientHelloInfo& info) -> Result<void> {
    auto authData = ClientHelloAuthData(info.raw);
    if (!authData || !CheckFakeRandom(user.Username, user.Password, info.hello->random, *authData))
      return Fail(ErrAuthFailed());
    return {};
  };
  t.seal_server_random = [user](const tlsengine::ClientHelloInfo&, ConstBytes sh,
                                std::span<uint8_t, 32> random) {
    auto authData = ServerHelloAuthData(sh);
    if (!authData) return;
    std::array<uint8_t, 16> seed{};
    if (!crypto::RandomFill(seed)) return;
    RandomSource rand = [](std::span<uint8_t> b) { return crypto::RandomFill(b); };
    if (auto r = BuildFakeRandom(user.Username, user.Password, seed, rand, *authData))
      std::copy(r->begin(), r->end(), random.begin());
  };
  return t;
}

Task<Result<net::ConnPtr>> RelayFallback(Context ctx, net::ConnPtr conn, std::vector<uint8_t> recorded,
                                         ServerConfigPtr cfg) {
  auto dial = cfg->DialContext(ctx, "tcp", cfg->Dest);
  auto dest = co_await std::move(dial);
  if (!dest) co_return Fail(dest.error());
  net::ConnPtr left = net::NewCachedConn(std::move(conn), std::move(recorded));
  net::ConnPtr right = NewRateLimitedConn(std::move(*dest), cfg->RateLimit);
  auto relay = net::RelayContext(ctx, std::move(left), std::move(right));
  auto r = co_await std::move(relay);
  if (!r) co_return Fail(r.error());
  co_return Fail(ErrRelayedToFallback());
}

}  // namespace

Result<ServerConfigPtr> NewServerConfig(std::string serverName, std::string dest, std::vector<User> users,
                                        uint64_t rateLimit, DialFunc dial,
                                        std::optional<std::vector<std::string>> alpn) {
  if (dest.empty()) return Fail(Error("jls: dest is required"));
  auto hp = netip::SplitHostPort(dest);
  if (!hp) return Fail(Errorf("jls: invalid dest address: {}", hp.error()));
  if (users.empty()) return Fail(Error("jls: at least one user is required"));
  for (const auto& u : users) {
    if (u.Username.empty()) return Fail(Error("jls: username is required"));
    if (u.Password.empty()) return Fail(Error("jls: password is required"));
  }
  if (!dial) return Fail(Error("jls: dial context is required"));
  auto pair = ca::NewRandomTLSKeyPair("p256");
  if (!pair) return Fail(Errorf("jls: generate TLS certificate: {}", pair.error()));
  auto cert = tlsengine::ServerCertificate::FromPEM(pair->Certificate, pair->PrivateKey);
  if (!cert) return Fail(Errorf("jls: parse TLS certificate: {}", cert.error()));
  auto cfg = std::make_shared<ServerConfig>();
  cfg->certificate = std::move(*cert);
  cfg->alpn = alpn.value_or(DefaultALPN());
  cfg->users = std::move(users);
  cfg->serverName = serverName.empty() ? hp->host : std::move(serverName);
  cfg->Dest = std::move(dest);
  cfg->RateLimit = rateLimit;
  cfg->DialContext = std::move(dial);
  return ServerConfigPtr(std::move(cfg));
}

const std::string& ServerNameOf(const ServerConfig& cfg) { return cfg.serverName; }
const std::vector<std::string>& ALPNOf(const ServerConfig& cfg) { return cfg.alpn; }

Task<Result<net::ConnPtr>> Server(Context ctx, net::ConnPtr conn, ServerConfigPtr cfg) {
  if (!cfg || !cfg->certificate) co_return Fail(Error("jls: nil server config"));
  auto rec = std::make_shared<HandshakeRecorderConn>(conn);
  net::ContextGuard guard = net::SetupContextForConn(ctx, conn);
  auto readHello = ReadClientHello(rec);
  auto hello = co_await std::move(readHello);
  std::optional<User> user;
  if (hello) user = MatchUser(*cfg, *hello);
  Result<void> hs = Fail(hello ? ErrAuthFailed() : hello.error());
  std::shared_ptr<tlsengine::TlsConn> tls;
  if (user) {
    // The TLS server reads the hello again from what was recorded, then
    // the client's later bytes through the recorder.
    auto replay = net::NewCachedConn(rec, rec->Recorded());
    tls = tlsengine::TlsConn::Server(std::move(replay), TLSSettings(*cfg, *user));
    hs = co_await tls->Handshake();
  }
  guard(&hs);
  if (hs) {
    rec->Stop();
    co_return net::ConnPtr(std::make_shared<ServerConn>(tls, user->Username));
  }
  if (rec->Wrote() || ctx.Err()) {
    rec->Stop();
    if (tls) tls->Close();
    co_return Fail(hs.error());
  }
  // Nothing was answered: the client goes to the real site with all it sent.
  auto recorded = rec->Stop();
  auto relay = RelayFallback(ctx, conn, std::move(recorded), cfg);
  co_return co_await std::move(relay);
}

std::pair<std::string, bool> UserFromConn(net::Conn* c) {
  auto* s = net::FindUpstream<ServerConn>(c);
  if (!s || s->UserName().empty()) return {"", false};
  return {s->UserName(), true};
}

}  // namespace zarvo::jls
