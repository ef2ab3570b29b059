#include <algorithm>

#include "engine/common/async/timeout.h"
#include "engine/common/net/relay.h"
#include "engine/common/net/wrappers.h"
#include "engine/listener/reality/proof.h"
#include "engine/listener/reality/reality.h"
#include "engine/log/log.h"
#include "lib/tls/tlsengine/conn.h"

namespace zarvo::reality {

namespace hello = tlsengine::hello;
using namespace std::chrono_literals;

// --- fallback rate limit -------------------------------------------------------

FallbackLimiter::FallbackLimiter(FallbackLimit limit, Clock::time_point now) : limit_(limit), last_(now) {
  limit_.BurstBytesPerSec = std::max(limit_.BurstBytesPerSec, limit_.BytesPerSec);
  tokens_ = static_cast<double>(limit_.BurstBytesPerSec);
}

size_t FallbackLimiter::Chunk(size_t want) const {
  if (!Limited()) return want;
  return static_cast<size_t>(std::min<uint64_t>(want, limit_.BurstBytesPerSec));
}

std::chrono::nanoseconds FallbackLimiter::Take(uint64_t n, Clock::time_point now) {
  if (!Limited()) return 0ns;
  // The bytes up to AfterBytes pass free.
  uint64_t free = passed_ < limit_.AfterBytes ? std::min(n, limit_.AfterBytes - passed_) : 0;
  passed_ += n;
  n -= free;
  const double rate = static_cast<double>(limit_.BytesPerSec);
  if (now > last_) {
    tokens_ = std::min(static_cast<double>(limit_.BurstBytesPerSec),
                       tokens_ + rate * std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }
  tokens_ -= static_cast<double>(n);
  if (tokens_ >= 0) return 0ns;
  return std::chrono::nanoseconds(static_cast<int64_t>(-tokens_ / rate * 1e9));
}

namespace {

// Reads slowed down to the limit of their direction.
class LimitedConn final : public net::ConnWrapper {
 public:
  LimitedConn(net::ConnPtr c, FallbackLimit limit)
      : ConnWrapper(std::move(c)), limiter_(limit, FallbackLimiter::Clock::now()) {}

  Task<Result<size_t>> Read(net::Bytes buf) override { return LimitedRead(buf); }

 private:
  // coroutine-ok: the relay keeps the buffer and this connection alive across the read
  Task<Result<size_t>> LimitedRead(net::Bytes buf) {
    auto n = co_await conn_->Read(buf.first(limiter_.Chunk(buf.size())));
    if (!n) co_return n;
    auto wait = limiter_.Take(*n, FallbackLimiter::Clock::now());
    if (wait > 0ns) {
      auto sleep = async::Sleep(async::Context::Background(), wait);
      (void)co_await std::move(sleep);
    }
    co_return n;
  }
  FallbackLimiter limiter_;
};

net::ConnPtr Limit(net::ConnPtr c, const FallbackLimit& l) {
  if (l.BytesPerSec == 0) return c;
  return std::make_shared<LimitedConn>(std::move(c), l);
}

// The connection handed on: the TLS connection, which the layers above may
// read and write directly; a half close ends it whole.
class RealityConn final : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  Task<Result<void>> CloseWrite() override {
    conn_->Close();
    co_return Result<void>{};
  }
  bool ReaderReplaceable() const override { return true; }
  bool WriterReplaceable() const override { return true; }
};

constexpr size_t kRecordHeader = 5;
constexpr size_t kMaxRecord = 16384;
// Far above any browser's hello (about 2 KiB with a hybrid key share).
constexpr size_t kMaxHello = 65536;

// Reads the ClientHello message (header included) from handshake records,
// keeping every byte read in `seen`. Nothing is written.
Task<Result<std::vector<uint8_t>>> ReadClientHello(net::ConnPtr c,
                                                   std::shared_ptr<std::vector<uint8_t>> seen) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    if (auto hello = AssembleClientHello(*seen)) co_return std::move(*hello);
    auto n = co_await c->Read(buf);
    if (!n) co_return Fail(n.error());
    seen->insert(seen->end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

// Not ours: the client talks to the cover site from here on, starting with
// what it has sent so far. Nothing of ours was written to it.
Task<Result<net::ConnPtr>> Fallback(async::Context ctx, net::ConnPtr conn, ServerConfigPtr cfg,
                                    std::shared_ptr<std::vector<uint8_t>> seen, Error why) {
  (void)conn->SetDeadline(std::nullopt);
  log::Debugln("[REALITY] %s from %s: relayed to %s", why.Text(), conn->RemoteAddrString(), cfg->Dest);
  if (!cfg->Dial) {
    conn->Close();
    co_return Fail(Error("reality: no fallback dialer"));
  }
  auto dial = cfg->Dial(cfg->Dest);
  auto site = co_await std::move(dial);
  if (!site) {
    conn->Close();
    co_return Fail(site.error());
  }
  if (!seen->empty()) {
    auto w = co_await (*site)->Write(*seen);
    if (!w) {
      conn->Close();
      (*site)->Close();
      co_return Fail(w.error());
    }
  }
  auto left = Limit(conn, cfg->Upload);
  auto right = Limit(*site, cfg->Download);
  auto relay = net::RelayContext(ctx, left, right);
  (void)co_await std::move(relay);
  co_return Fail(ErrFallback());
}

}  // namespace

std::optional<Result<std::vector<uint8_t>>> AssembleClientHello(net::ConstBytes seen) {
  std::vector<uint8_t> hs;
  size_t at = 0;
  while (seen.size() - at >= kRecordHeader) {
    const uint8_t* h = seen.data() + at;
    size_t len = size_t{h[3]} << 8 | h[4];
    if (h[0] != 22 || len == 0 || len > kMaxRecord) return Fail(Error("reality: not a handshake record"));
    if (seen.size() - at - kRecordHeader < len) break;
    hs.insert(hs.end(), h + kRecordHeader, h + kRecordHeader + len);
    at += kRecordHeader + len;
    if (hs.size() < 4) continue;
    if (hs[0] != 1) return Fail(Error("reality: not a ClientHello"));
    size_t msg = size_t{hs[1]} << 16 | size_t{hs[2]} << 8 | hs[3];
    if (msg + 4 > kMaxHello) return Fail(Error("reality: ClientHello too long"));
    if (hs.size() >= msg + 4) {
      hs.resize(msg + 4);
      return hs;
    }
  }
  return std::nullopt;
}

const Error& ErrFallback() {
  static const Error e("reality: connection relayed to fallback");
  return e;
}

Task<Result<net::ConnPtr>> Server(async::Context ctx, net::ConnPtr conn, ServerConfigPtr cfg) {
  (void)conn->SetDeadline(std::chrono::steady_clock::now() + cfg->HandshakeTimeout);
  auto seen = std::make_shared<std::vector<uint8_t>>();
  auto read = ReadClientHello(conn, seen);
  auto raw = co_await std::move(read);
  // Anyone who does not pass goes to the cover site, also a client that went
  // away or stalled before a whole hello, with what it sent.
  std::optional<Error> refused;
  std::optional<Auth> auth;
  if (!raw) {
    refused = raw.error();
  } else if (auto ch = hello::ParseClientHello(*raw); !ch) {
    refused = ch.error();
  } else {
    auto now = cfg->Now ? cfg->Now() : std::chrono::system_clock::now();
    auto a = CheckClientHello(*cfg, *ch, *raw, now);
    if (a) {
      auth = *a;
    } else {
      refused = a.error();
    }
  }
  if (refused) {
    auto fallback = Fallback(ctx, conn, cfg, seen, *refused);
    co_return co_await std::move(fallback);
  }

  auto cert = ProofCertificate(*cfg->Proof, auth->Key);
  if (!cert) {
    conn->Close();
    co_return Fail(cert.error());
  }
  tlsengine::ServerConfig tc;
  // Clients list what their browser would; they accept the proof's scheme.
  tc.extra_signature_schemes = {0x0807};
  tc.certificates = {*cert};
  tc.time = cfg->Now;
  auto replay = std::make_shared<net::CachedConn>(conn, std::move(*seen));
  auto tls = tlsengine::TlsConn::Server(replay, std::move(tc));
  auto hs = co_await tls->Handshake();
  if (!hs) {
    tls->Close();
    co_return Fail(hs.error());
  }
  (void)conn->SetDeadline(std::nullopt);
  co_return std::make_shared<RealityConn>(tls);
}

Result<Builder> Builder::Build(const lconfig::RealityConfig& cfg, constant::TunnelPtr tunnel) {
  auto c = reality::Build(cfg, camouflage::TunnelDialer(std::move(tunnel), cfg.Proxy));
  if (!c) return Fail(c.error());
  return FromConfig(std::move(*c));
}

Builder Builder::FromConfig(ServerConfigPtr cfg) {
  Builder b;
  b.config_ = std::move(cfg);
  return b;
}

std::shared_ptr<net::Listener> Builder::NewListener(std::shared_ptr<net::Listener> inner) const {
  net::HandshakeFunc handshake = [cfg = config_](async::Context ctx, net::ConnPtr c) {
    return Server(std::move(ctx), std::move(c), cfg);
  };
  // The handshake bounds itself; a stranger's visit of the cover site runs
  // inside it for as long as the visitor stays.
  return camouflage::NewListener(std::move(inner), std::move(handshake), "reality",
                                 std::chrono::hours(24 * 365));
}

}  // namespace zarvo::reality
