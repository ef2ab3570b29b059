#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>
#include <variant>

#include "engine/common/async/hop.h"
#include "engine/common/async/notifier.h"
#include "engine/common/net/relay.h"
#include "engine/common/netip/netip.h"
#include "engine/common/text/format.h"
#include "engine/log/log.h"
#include "engine/transport/shadowtls/records.h"
#include "engine/transport/shadowtls/shadowtls.h"

namespace zarvo::shadowtls {

namespace {

uint16_t Be16At(std::span<const uint8_t> b, size_t i) { return static_cast<uint16_t>(b[i] << 8 | b[i + 1]); }

// The results of the tasks a handshake starts, in the order they end.
template <class T>
class Reports {
 public:
  void Push(T v) {
    {
      std::lock_guard lk(mu_);
      q_.push_back(std::move(v));
    }
    n_.Notify();
  }
  // The next result; nothing when the waiting operation was cancelled.
  Task<std::optional<T>> Pop() {
    for (;;) {
      uint64_t gen = n_.Generation();
      {
        std::lock_guard lk(mu_);
        if (!q_.empty()) {
          T v = std::move(q_.front());
          q_.pop_front();
          co_return v;
        }
      }
      if (!co_await n_.Wait(gen)) co_return std::nullopt;
    }
  }

 private:
  std::mutex mu_;
  std::deque<T> q_;
  async::Notifier n_;
};

class AuthenticatedConn final : public net::TransparentWrapper {
 public:
  AuthenticatedConn(net::ConnPtr c, std::string user)
      : TransparentWrapper(std::move(c)), user_(std::move(user)) {}
  const std::string& user() const { return user_; }

 private:
  std::string user_;
};

// A connection that lives on another executor, used from this one: each
// read and write runs over there and the caller resumes here.
class ForeignConn final : public net::ConnWrapper {
 public:
  ForeignConn(net::ConnPtr c, net::Executor here) : ConnWrapper(std::move(c)), here_(std::move(here)) {}
  Task<Result<size_t>> Read(net::Bytes buf) override {
    return zarvo::async::On(conn_->GetExecutor(), conn_->Read(buf));
  }
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    return zarvo::async::On(conn_->GetExecutor(), conn_->Write(buf));
  }
  Task<Result<void>> CloseWrite() override {
    return zarvo::async::On(conn_->GetExecutor(), conn_->CloseWrite());
  }
  net::Executor GetExecutor() const override { return here_; }

 private:
  net::Executor here_;
};

// The handshake server's connection, usable from `here` (a dialler may
// hand out a connection that lives elsewhere, as the tunnel's do).
Task<Result<net::ConnPtr>> DialHandshake(Context ctx, HandshakeConfig h, net::Executor here) {
  if (!h.Valid()) co_return Fail(Error("shadow-tls: missing handshake information"));
  std::string network = "tcp";
  auto c = co_await h.DialContext(std::move(ctx), std::move(network), h.Server);
  if (!c) co_return c;
  if ((*c)->GetExecutor() == here) co_return c;
  co_return net::ConnPtr(std::make_shared<ForeignConn>(std::move(*c), std::move(here)));
}

void Stop(const net::ConnPtr& c) { (void)c->SetDeadline(std::chrono::steady_clock::now()); }

bool Ignorable(const Error& e) {
  return Is(e, errs::EOF_()) || Is(e, errs::Closed()) || Is(e, errs::DeadlineExceeded()) ||
         Is(e, errs::ContextDeadline()) ||
         e.Text().find("use of closed network connection") != std::string::npos;
}

std::optional<Error> JoinCopyErrors(std::vector<Result<void>> results) {
  std::vector<Error> kept;
  for (auto& r : results)
    if (!r && !Ignorable(r.error())) kept.push_back(r.error());
  return Join(std::move(kept));
}

// --- version 1 -------------------------------------------------------------

Task<Result<void>> CopyUntilHandshakeFinished(net::ConnPtr dst, net::ConnPtr src) {
  bool seenCCS = false;
  for (;;) {
    auto f = co_await ReadFrame(src);
    if (!f) co_return Fail(f.error());
    auto w = co_await dst->Write(*f);
    if (!w) co_return Fail(w.error());
    uint8_t type = (*f)[0];
    if (type == kHandshake) {
      if (seenCCS) co_return Result<void>{};
    } else if (type == kChangeCipherSpec) {
      if (seenCCS) co_return Result<void>{};
      seenCCS = true;
    } else {
      co_return Fail(Errorf("shadow-tls: unexpected TLS record type: {}", type));
    }
  }
}

Task<void> ReportCopy(std::shared_ptr<Reports<Result<void>>> out, net::ConnPtr dst, net::ConnPtr src) {
  out->Push(co_await CopyUntilHandshakeFinished(std::move(dst), std::move(src)));
}

Task<Result<net::ConnPtr>> ServerV1(Context ctx, net::ConnPtr conn, std::shared_ptr<const ServerConfig> cfg) {
  net::Executor here = conn->GetExecutor();
  auto hs = co_await DialHandshake(ctx, cfg->handshake, here);
  if (!hs) co_return Fail(Errorf("shadow-tls: dial handshake server: {}", hs.error()));
  net::ConnPtr h = *hs;
  auto reports = std::make_shared<Reports<Result<void>>>();
  async::Spawn(conn->GetExecutor(), ReportCopy(reports, h, conn));
  async::Spawn(h->GetExecutor(), ReportCopy(reports, conn, h));
  auto first = co_await reports->Pop();
  if (!first || !*first) {
    Stop(conn);
    h->Close();
  }
  std::optional<Result<void>> second;
  if (first) second = co_await reports->Pop();
  h->Close();
  (void)conn->SetDeadline(std::nullopt);
  if (!first || !second) co_return Fail(errs::Canceled());
  Result<void> r = !*first ? *first : *second;
  if (!r) co_return Fail(Errorf("shadow-tls: relay handshake: {}", r.error()));
  log::Debugln("[ShadowTLS] handshake finished");
  co_return conn;
}

// --- version 2 -------------------------------------------------------------

using DirReports = Reports<std::pair<int, Result<void>>>;

// Copies src to dst until either fails or src ends, then reports dir.
Task<void> CopyAll(std::shared_ptr<DirReports> out, int dir, net::ConnPtr dst, net::ConnPtr src) {
  std::vector<uint8_t> buf(32 * 1024);
  Result<void> r;
  for (;;) {
    auto n = co_await src->Read(buf);
    if (!n) {
      if (!Is(n.error(), errs::EOF_())) r = Fail(n.error());
      break;
    }
    auto w = co_await dst->Write(net::ConstBytes(buf).first(*n));
    if (!w) {
      r = Fail(w.error());
      break;
    }
  }
  out->Push({dir, std::move(r)});
}

const Error& ErrPermissionDenied() {
  static const Error e("permission denied");
  return e;
}

// Reads the client's records until one carries the hashcode; the payload
// after it is the result. Unmatched records go to the cover server.
Task<Result<std::vector<uint8_t>>> CopyUntilHandshakeFinishedV2(net::ConnPtr hs, net::ConnPtr client,
                                                                std::shared_ptr<HashWriteConn> hash,
                                                                int limit) {
  int unmatched = 0;
  for (;;) {
    auto f = co_await ReadFrame(client);
    if (!f) co_return Fail(f.error());
    auto& rec = *f;
    if (rec[0] == kApplicationData) {
      auto sums = hash->sums();
      std::span<const uint8_t> payload = std::span<const uint8_t>(rec).subspan(kHeaderLen);
      if (sums.hasContent && payload.size() >= kHashLen) {
        auto code = payload.first(kHashLen);
        if (sums.current && ConstantTimeEqual(code, *sums.current)) {
          log::Debugln("[ShadowTLS] match current hashcode");
          co_return std::vector<uint8_t>(payload.begin() + kHashLen, payload.end());
        }
        if (ConstantTimeEqual(code, sums.last)) {
          log::Debugln("[ShadowTLS] match last hashcode");
          co_return std::vector<uint8_t>(payload.begin() + kHashLen, payload.end());
        }
        log::Debugln("[ShadowTLS] hashcode mismatch");
      }
      ++unmatched;
    }
    auto w = co_await hs->Write(rec);
    if (!w) co_return Fail(w.error());
    if (unmatched > limit) co_return Fail(ErrPermissionDenied());
  }
}

Task<Result<net::ConnPtr>> ServerV2(Context ctx, net::ConnPtr conn, std::shared_ptr<const ServerConfig> cfg) {
  net::Executor here = conn->GetExecutor();
  auto first = co_await ReadFrame(conn);
  if (!first) co_return Fail(Errorf("shadow-tls: read client handshake: {}", first.error()));
  HandshakeConfig sel = cfg->handshake;
  if (auto name = ExtractServerName(*first)) {
    if (auto it = cfg->handshakeForServerName.find(*name); it != cfg->handshakeForServerName.end())
      sel = it->second;
  }
  auto hs = co_await DialHandshake(ctx, sel, here);
  if (!hs) co_return Fail(Errorf("shadow-tls: dial handshake server: {}", hs.error()));
  net::ConnPtr h = *hs;
  auto hash = std::make_shared<HashWriteConn>(conn, cfg->password);
  // Direction 1: cover server to client (task A); 0: client to cover
  // server (task B, fallback only).
  auto reports = std::make_shared<DirReports>();
  async::Spawn(h->GetExecutor(), CopyAll(reports, 1, hash, h));
  net::ConnPtr replay = net::NewCachedConn(conn, std::move(*first));
  auto matched = co_await CopyUntilHandshakeFinishedV2(h, replay, hash, 2);
  if (!matched && Is(matched.error(), ErrPermissionDenied())) {
    log::Warnln("[ShadowTLS] fallback connection");
    hash->Fallback();
    async::Spawn(replay->GetExecutor(), CopyAll(reports, 0, h, replay));
    Result<void> results[2];
    for (int i = 0; i < 2; ++i) {
      auto r = co_await reports->Pop();
      if (!r) {
        conn->Close();
        h->Close();
        co_return Fail(errs::Canceled());
      }
      auto [dir, res] = *r;
      results[dir] = res;
      if (!res) {
        conn->Close();
        h->Close();
      } else if (i == 0) {
        co_await net::CloseWrite(dir == 0 ? h : conn);
      }
    }
    h->Close();
    if (auto e = JoinCopyErrors({results[0], results[1]})) co_return Fail(*e);
    co_return Fail(ErrRelayedToFallback());
  }
  h->Close();
  auto a = co_await reports->Pop();
  (void)a;
  if (!matched) co_return Fail(matched.error());
  log::Debugln("[ShadowTLS] handshake finished");
  net::ConnPtr data = std::make_shared<ShadowConn>(replay);
  if (!matched->empty()) data = net::NewCachedConn(data, std::move(*matched));
  co_return data;
}

// --- version 3 -------------------------------------------------------------

struct FirstPayload {
  std::vector<uint8_t> payload;
};
using V3Report = std::variant<FirstPayload, Error>;

Task<void> CopyByFrameUntilHMACMatches(std::shared_ptr<Reports<V3Report>> out, net::ConnPtr client,
                                       net::ConnPtr hs, std::shared_ptr<Hmac> verify,
                                       std::array<uint8_t, kRandomLen> random) {
  for (;;) {
    auto f = co_await ReadFrame(client);
    if (!f) {
      out->Push(Errorf("shadow-tls: read client record: {}", f.error()));
      co_return;
    }
    auto& rec = *f;
    if (rec[0] == kApplicationData && rec.size() > kHeaderLen + kTagLen) {
      std::span<const uint8_t> r(rec);
      HmacReset(*verify, random, 'C');
      verify->Write(r.subspan(kHeaderLen + kTagLen));
      auto sum = verify->Value();
      if (ConstantTimeEqual(std::span<const uint8_t>(sum.data(), kTagLen), r.subspan(kHeaderLen, kTagLen))) {
        HmacReset(*verify, random, 'C');
        verify->Write(r.subspan(kHeaderLen + kTagLen));
        verify->Write(r.subspan(kHeaderLen, kTagLen));
        out->Push(FirstPayload{std::vector<uint8_t>(rec.begin() + kHeaderLen + kTagLen, rec.end())});
        co_return;
      }
    }
    auto w = co_await hs->Write(rec);
    if (!w) {
      out->Push(Errorf("shadow-tls: write client record: {}", w.error()));
      co_return;
    }
  }
}

Task<void> CopyByFrameWithModification(std::shared_ptr<Reports<V3Report>> out, net::ConnPtr client,
                                       net::ConnPtr hs, std::string password,
                                       std::array<uint8_t, kRandomLen> random) {
  Key key = Kdf(password, random);
  Hmac sign(password);
  sign.Write(random);
  for (;;) {
    auto f = co_await ReadFrame(hs);
    if (!f) {
      out->Push(Errorf("shadow-tls: read server record: {}", f.error()));
      co_return;
    }
    auto& rec = *f;
    if (rec[0] == kApplicationData) {
      for (size_t i = kHeaderLen; i < rec.size(); ++i) rec[i] ^= key[(i - kHeaderLen) % key.size()];
      std::span<const uint8_t> masked = std::span<const uint8_t>(rec).subspan(kHeaderLen);
      sign.Write(masked);
      auto sum = sign.Value();
      std::vector<uint8_t> signedRec(kHeaderLen + kTagLen + masked.size());
      std::copy_n(rec.begin(), 3, signedRec.begin());
      size_t len = masked.size() + kTagLen;
      signedRec[3] = static_cast<uint8_t>(len >> 8);
      signedRec[4] = static_cast<uint8_t>(len);
      std::copy_n(sum.begin(), kTagLen, signedRec.begin() + kHeaderLen);
      std::copy(masked.begin(), masked.end(), signedRec.begin() + kHeaderLen + kTagLen);
      auto w = co_await client->Write(signedRec);
      if (!w) {
        out->Push(Errorf("shadow-tls: write modified server record: {}", w.error()));
        co_return;
      }
    } else {
      auto w = co_await client->Write(rec);
      if (!w) {
        out->Push(Errorf("shadow-tls: write server record: {}", w.error()));
        co_return;
      }
    }
  }
}

// The handshake server for a requested name: a per-name entry, else the
// name itself in the wildcard modes, else the default (invalid when there
// is none).
HandshakeConfig SelectV3Handshake(const ServerConfig& cfg, const std::string& name, bool verified) {
  if (!name.empty()) {
    if (auto it = cfg.handshakeForServerName.find(name); it != cfg.handshakeForServerName.end())
      return it->second;
    // Wildcard mode "all" serves unauthenticated probes too: only real
    // DNS names are dialled, never literals or single labels that could
    // point into the server's own networks.
    bool all = cfg.wildcardSNI == WildcardSNI::All && IsDialableWildcardName(name);
    if (all || (cfg.wildcardSNI == WildcardSNI::Authed && verified)) {
      std::string host = name.find(':') != std::string::npos ? "[" + name + "]" : name;
      return {host + ":443", cfg.handshake.DialContext};
    }
  }
  return cfg.handshake;
}

Task<Result<net::ConnPtr>> RelayFallback(Context ctx, net::ConnPtr conn, std::vector<uint8_t> first,
                                         HandshakeConfig h) {
  net::Executor here = conn->GetExecutor();
  auto hs = co_await DialHandshake(ctx, h, here);
  if (!hs) co_return Fail(Errorf("shadow-tls: dial fallback server: {}", hs.error()));
  auto replay = net::NewCachedConn(conn, std::move(first));
  auto r = co_await net::RelayContext(ctx, replay, *hs);
  if (!r) co_return Fail(r.error());
  co_return Fail(ErrRelayedToFallback());
}

Task<Result<net::ConnPtr>> RelayRaw(Context ctx, net::ConnPtr conn, net::ConnPtr hs) {
  auto r = co_await net::RelayContext(ctx, conn, hs);
  if (!r) co_return Fail(r.error());
  co_return Fail(ErrRelayedToFallback());
}

Task<Result<net::ConnPtr>> ServerV3(Context ctx, net::ConnPtr conn, std::shared_ptr<const ServerConfig> cfg) {
  net::Executor here = conn->GetExecutor();
  auto first = co_await ReadFrame(conn);
  if (!first) co_return Fail(Errorf("shadow-tls: read client handshake: {}", first.error()));
  auto name = ExtractServerName(*first);
  if (!name) {
    // A hello without a usable name is answered as the cover site would
    // answer it, so that leaving the name out reveals nothing.
    log::Debugln("[ShadowTLS] %s", Errorf("shadow-tls: extract server name: {}", name.error()).Text());
    if (!cfg->handshake.Valid()) co_return Fail(Errorf("shadow-tls: extract server name: {}", name.error()));
    co_return co_await RelayFallback(ctx, conn, std::move(*first), cfg->handshake);
  }
  auto user = VerifyClientHello(*first, cfg->users);
  HandshakeConfig sel = SelectV3Handshake(*cfg, *name, user.has_value());
  if (!user) {
    log::Warnln("[ShadowTLS] client hello verify failed: %v", user.error().Text());
    co_return co_await RelayFallback(ctx, conn, std::move(*first), sel);
  }
  log::Debugln("[ShadowTLS] client hello verify success");
  const User& u = cfg->users[*user];
  auto hs = co_await DialHandshake(ctx, sel, here);
  if (!hs) co_return Fail(Errorf("shadow-tls: dial handshake server: {}", hs.error()));
  net::ConnPtr h = *hs;
  struct Closer {
    net::ConnPtr c;
    ~Closer() { c->Close(); }
  } closer{h};
  if (auto w = co_await h->Write(*first); !w)
    co_return Fail(Errorf("shadow-tls: write client handshake: {}", w.error()));
  auto sh = co_await ReadFrame(h);
  if (!sh) co_return Fail(Errorf("shadow-tls: read server handshake: {}", sh.error()));
  if (auto w = co_await conn->Write(*sh); !w)
    co_return Fail(Errorf("shadow-tls: write server handshake: {}", w.error()));
  auto& rec = *sh;
  if (!(rec.size() > 42 && rec[0] == kHandshake && rec[5] == 2)) {
    log::Warnln("[ShadowTLS] server random extract failed, will copy bidirectional");
    co_return co_await RelayRaw(ctx, conn, h);
  }
  if (cfg->strictMode && !IsServerHelloSupportTLS13(rec)) {
    log::Warnln("[ShadowTLS] TLS 1.3 is not supported, will copy bidirectional");
    co_return co_await RelayRaw(ctx, conn, h);
  }
  std::array<uint8_t, kRandomLen> random{};
  std::copy(rec.begin() + 11, rec.begin() + 43, random.begin());
  if (log::Level() <= log::LogLevel::Debug) {
    std::string hex;
    for (uint8_t b : random) hex += fmt::format("{:02x}", b);
    log::Debugln("[ShadowTLS] client authenticated, server random extracted: %s", hex);
  }
  auto verify = std::make_shared<Hmac>(u.Password);
  auto reports = std::make_shared<Reports<V3Report>>();
  async::Spawn(conn->GetExecutor(), CopyByFrameUntilHMACMatches(reports, conn, h, verify, random));
  async::Spawn(h->GetExecutor(), CopyByFrameWithModification(reports, conn, h, u.Password, random));
  auto r1 = co_await reports->Pop();
  h->Close();
  if (r1 && std::holds_alternative<FirstPayload>(*r1)) {
    auto r2 = co_await reports->Pop();
    (void)r2;
    log::Debugln("[ShadowTLS] handshake relay finished");
    Hmac send(u.Password);
    HmacReset(send, random, 'S');
    net::ConnPtr data = std::make_shared<VerifiedConn>(conn, std::move(send), *verify, std::nullopt);
    auto& payload = std::get<FirstPayload>(*r1).payload;
    if (!payload.empty()) data = net::NewCachedConn(data, std::move(payload));
    co_return net::ConnPtr(std::make_shared<AuthenticatedConn>(data, u.Name));
  }
  Stop(conn);
  std::optional<V3Report> r2;
  if (r1) r2 = co_await reports->Pop();
  if (!r1) co_return Fail(errs::Canceled());
  Error e = std::get<Error>(*r1);
  co_return Fail(Errorf("shadow-tls: relay handshake: {}", e));
}

}  // namespace

const Error& ErrRelayedToFallback() {
  static const Error e("shadow-tls: connection relayed to fallback");
  return e;
}

WildcardSNI ParseWildcardSNI(std::string_view text) {
  if (text == "authed") return WildcardSNI::Authed;
  if (text == "all") return WildcardSNI::All;
  return WildcardSNI::Off;
}

bool IsDialableWildcardName(std::string_view name) {
  if (name.empty() || name.size() > 253 || name.find('.') == std::string_view::npos) return false;
  if (name.back() == '.') name.remove_suffix(1);
  if (netip::ParseAddr(name)) return false;
  size_t label = 0;
  bool allDigits = true;
  std::string_view lastLabel;
  size_t start = 0;
  for (size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '.') {
      if (label == 0 || label > 63) return false;
      if (name[start] == '-' || name[i - 1] == '-') return false;
      lastLabel = name.substr(start, i - start);
      label = 0;
      start = i + 1;
      continue;
    }
    char c = name[i];
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
    ++label;
  }
  // A numeric top label is an address in some other spelling ("127.1").
  for (char c : lastLabel)
    if (c < '0' || c > '9') allDigits = false;
  return !allDigits;
}

Result<std::shared_ptr<const ServerConfig>> NewServerConfig(int version, std::string password,
                                                            std::vector<User> users,
                                                            HandshakeConfig handshake,
                                                            std::map<std::string, HandshakeConfig> perName,
                                                            bool strictMode, int wildcardSNI) {
  if (auto r = CheckVersion(version); !r) return Fail(r.error());
  if (version == 3 && users.empty()) return Fail(Error("shadow-tls: at least one user is required"));
  if (wildcardSNI < 0 || wildcardSNI > 2) return Fail(Error("shadow-tls: invalid wildcard SNI mode"));
  if (!handshake.Valid() && !(version == 3 && wildcardSNI != 0))
    return Fail(Error("shadow-tls: missing default handshake information"));
  for (const auto& [name, h] : perName)
    if (name.empty() || !h.Valid())
      return Fail(text::Errorf("shadow-tls: invalid handshake for server name %q", name));
  auto c = std::make_shared<ServerConfig>();
  c->version = version;
  c->password = std::move(password);
  c->users = std::move(users);
  c->handshake = std::move(handshake);
  c->handshakeForServerName = std::move(perName);
  c->strictMode = strictMode;
  c->wildcardSNI = static_cast<WildcardSNI>(wildcardSNI);
  return std::shared_ptr<const ServerConfig>(std::move(c));
}

Task<Result<net::ConnPtr>> Server(Context ctx, net::ConnPtr conn,
                                  std::shared_ptr<const ServerConfig> config) {
  if (!conn || !config) co_return Fail(Error("shadow-tls: nil connection or server config"));
  switch (config->version) {
    case 1:
      co_return co_await ServerV1(std::move(ctx), std::move(conn), std::move(config));
    case 2:
      co_return co_await ServerV2(std::move(ctx), std::move(conn), std::move(config));
    default:
      co_return co_await ServerV3(std::move(ctx), std::move(conn), std::move(config));
  }
}

std::pair<std::string, bool> UserFromConn(net::Conn* conn) {
  if (auto* a = net::FindUpstream<AuthenticatedConn>(conn)) return {a->user(), true};
  return {"", false};
}

Result<std::string> ExtractServerName(std::span<const uint8_t> r) {
  if (r.size() <= 8 || r[0] != kHandshake || r[5] != 1) return Fail(Error("shadow-tls: invalid ClientHello"));
  size_t h = static_cast<size_t>(r[6]) << 16 | static_cast<size_t>(r[7]) << 8 | r[8];
  if (h > r.size() - 9 || h <= 34) return Fail(errs::UnexpectedEOF());
  auto b = r.subspan(9, h);
  size_t s = b[34];
  if (b.size() < s + 37) return Fail(errs::UnexpectedEOF());
  size_t p = s + Be16At(b, 35 + s);
  if (b.size() < p + 38) return Fail(errs::UnexpectedEOF());
  p += b[37 + p];
  if (p + 38 == h) return Fail(Error("shadow-tls: ClientHello has no SNI"));
  if (b.size() < p + 40) return Fail(errs::UnexpectedEOF());
  size_t e = Be16At(b, 38 + p);
  if (b.size() < p + e + 40) return Fail(errs::UnexpectedEOF());
  auto ext = b.subspan(40 + p, e);
  while (ext.size() >= 4) {
    uint16_t type = Be16At(ext, 0);
    size_t len = Be16At(ext, 2);
    if (len > ext.size() - 4) break;
    if (type == 0) {
      auto d = ext.subspan(4, len);
      if (d.size() < 2) return Fail(errs::UnexpectedEOF());
      size_t n = Be16At(d, 0);
      if (n > d.size() - 2) return Fail(errs::UnexpectedEOF());
      auto list = d.subspan(2, n);
      while (list.size() >= 3) {
        uint8_t nameType = list[0];
        size_t dl = Be16At(list, 1);
        if (3 + dl > list.size()) return Fail(errs::UnexpectedEOF());
        if (nameType == 0 && dl > 0) return std::string(reinterpret_cast<const char*>(list.data() + 3), dl);
        list = list.subspan(3 + dl);
      }
      return Fail(Error("shadow-tls: ClientHello has no host name"));
    }
    ext = ext.subspan(4 + len);
  }
  return Fail(Error("shadow-tls: ClientHello has no SNI"));
}

Result<size_t> VerifyClientHello(std::span<const uint8_t> r, const std::vector<User>& users) {
  constexpr size_t kMin = 76;
  if (r.size() < kMin) return Fail(errs::UnexpectedEOF());
  if (r[0] != kHandshake || r[5] != 1) return Fail(Error("shadow-tls: unexpected ClientHello record"));
  if (r[43] != 32) return Fail(Error("shadow-tls: unexpected session ID length"));
  static constexpr uint8_t kZero[kTagLen] = {};
  for (size_t i = 0; i < users.size(); ++i) {
    Hmac h(users[i].Password);
    h.Write(r.subspan(5, 67));
    h.Write(std::span<const uint8_t>(kZero, kTagLen));
    h.Write(r.subspan(kMin));
    auto sum = h.Value();
    if (ConstantTimeEqual(std::span<const uint8_t>(sum.data(), kTagLen), r.subspan(72, kTagLen))) return i;
  }
  return Fail(Error("shadow-tls: ClientHello HMAC mismatch"));
}

}  // namespace zarvo::shadowtls
