#include "engine/dns/doh_h3.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <shared_mutex>

#include "engine/common/async/hop.h"
#include "engine/common/async/timeout.h"
#include "engine/common/text/format.h"
#include "engine/component/tls/uclient.h"
#include "engine/log/log.h"
#include "lib/tls/ssl/conn.h"
#include "platform/platform.h"

namespace zarvo::dns {

namespace {
namespace asio = boost::asio;
using H3Clock = std::chrono::steady_clock;
}  // namespace

QuicSettings NewQuicSettings() {
  QuicSettings s;
  s.conn.keep_alive = 20'000 * quic::kMillisecond;
  s.conn.enable_0rtt = true;
  s.tokens = std::make_shared<quic::TokenStore>(1, 10);
  return s;
}

Task<Result<std::shared_ptr<quicio::Connection>>> DialQuicDNS(Context ctx, PacketListener listen,
                                                              std::string addr, std::string serverName,
                                                              tlsengine::Config tls, QuicSettings settings) {
  auto hp = netip::SplitHostPort(addr);
  if (!hp) co_return Fail(hp.error());
  auto target = netip::ParseAddrPort(addr);
  if (!target) co_return Fail(target.error());
  auto lp = listen(ctx, "udp", addr);
  auto pc = co_await std::move(lp);
  if (!pc) co_return Fail(pc.error());
  tls.server_name = std::move(serverName);
  settings.conn.token_store = settings.tokens;
  // The connection owns the socket from here: closing it releases the socket.
  // experimental.quic-go-disable-gso, as the executor left it.
  auto io = quicio::IoOptionsFrom(platform::GetEnv);
  auto dial = quicio::Dial(*pc, *target, std::move(tls), settings.conn, true, std::move(io));
  auto conn = co_await async::Bind<std::shared_ptr<quicio::Connection>>(ctx, std::move(dial));
  if (!conn) {
    (*pc)->Close();
    co_return Fail(conn.error());
  }
  co_return *conn;
}

// ---- the transport ----

namespace {

class Http3Transport final : public HttpTransport, public std::enable_shared_from_this<Http3Transport> {
 public:
  Http3Transport(std::shared_ptr<h3::RoundTripper> rt, size_t maxBody)
      : base_(std::move(rt)), maxBody_(maxBody) {}
  ~Http3Transport() override { CloseAll(); }

  Task<Result<HttpResponse>> Get(Context ctx, std::string address, std::string target,
                                 HttpHeader header) override {
    auto op = RoundTrip(shared_from_this(), std::move(ctx), std::move(address), std::move(target),
                        std::move(header));
    co_return co_await std::move(op);
  }

  void CloseIdleConnections() override {
    std::shared_lock lk(mu_);
    base_->CloseIdleConnections();
  }

  void CloseAll() override { (void)Close(); }

  Result<void> Close() {
    std::unique_lock lk(mu_);
    if (closed_) return {};
    closed_ = true;
    return base_->Close();
  }

  size_t Dials() const override { return base_->Dials(); }

 private:
  static Task<Result<HttpResponse>> ReadWhole(std::shared_ptr<h3::ClientStream> s, h3::Response head,
                                              size_t maxBody) {
    HttpResponse r;
    r.status = head.status;
    r.proto = "HTTP/3.0";
    for (auto& f : head.headers) r.header.emplace_back(std::move(f.name), std::move(f.value));
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      auto rd = s->ReadBody(buf);
      auto n = co_await std::move(rd);
      if (!AddBodyChunk(r, n, buf, maxBody)) break;
    }
    co_return r;
  }

  static Task<Result<HttpResponse>> RoundTrip(std::shared_ptr<Http3Transport> self, Context ctx,
                                              std::string address, std::string target, HttpHeader header) {
    {
      std::shared_lock lk(self->mu_);
      if (self->closed_) co_return Fail(errs::Closed());
    }
    h3::Request req{"GET", "https", std::move(address), std::move(target), {}};
    for (auto& [k, v] : header) {
      std::string name = k;
      for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      req.headers.push_back({std::move(name), std::move(v)});
    }
    h3::RoundTripOpt opt;
    opt.early = true;  // the GET goes as 0-RTT data where the connection allows
    opt.onlyCachedConn = true;
    auto first = self->base_->RoundTrip(ctx, req, {}, opt);
    auto r = co_await std::move(first);
    if (!r && Is(r.error(), h3::ErrNoCachedConn())) {
      opt.onlyCachedConn = false;
      auto again = self->base_->RoundTrip(ctx, std::move(req), {}, opt);
      r = co_await std::move(again);
    }
    if (!r) co_return Fail(r.error());
    auto stream = r->stream;
    auto whole = ReadWhole(stream, std::move(r->resp), self->maxBody_);
    auto out = co_await async::Bind<HttpResponse>(ctx, std::move(whole));
    stream->Cancel(h3::kNoError);  // whatever is left is not wanted
    co_return out;
  }

  std::shared_ptr<h3::RoundTripper> base_;
  size_t maxBody_;
  mutable std::shared_mutex mu_;
  bool closed_ = false;
};

}  // namespace

HttpTransportPtr NewHttp3Transport(std::shared_ptr<h3::RoundTripper> rt, size_t maxBody) {
  return std::make_shared<Http3Transport>(std::move(rt), maxBody);
}

// ---- the probe ----

namespace {

// The two probes' results, one slot each; the probes outlive the race.
struct ProbeSlots {
  std::mutex mu;
  std::optional<Result<void>> quic, tls;
  async::Notifier changed;
  void Put(bool isQuic, Result<void> r) {
    {
      std::lock_guard lk(mu);
      (isQuic ? quic : tls) = std::move(r);
    }
    changed.Notify();
  }
};

Task<void> ProbeQUIC(std::shared_ptr<ProbeSlots> slots, Context ctx, std::shared_ptr<const H3ProbeEnv> env,
                     std::string probeAddr) {
  const auto start = H3Clock::now();
  auto d = DialQuicDNS(ctx, env->listen, probeAddr, env->serverName, env->quicTls, env->quic);
  auto c = co_await std::move(d);
  if (!c) {
    slots->Put(true, Fail(text::Errorf("opening QUIC connection to %s: %w", env->addr, c.error())));
    co_return;
  }
  (*c)->CloseWithError(0, "");
  slots->Put(true, Result<void>{});
  log::Debugln("elapsed on establishing a QUIC connection: %s", H3Clock::now() - start);
}

Task<Result<void>> HandshakeOn(ssl::TlsConnPtr t, Context ctx) {
  co_return co_await t->HandshakeContext(ctx);
}

// The TLS connection of the probe, closed on failure.
Task<Result<ssl::TlsConnPtr>> TlsDial(Context ctx, std::shared_ptr<const H3ProbeEnv> env) {
  auto dial = env->dial(ctx, "tcp", env->hostPort);
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  auto t = ssl::Client(*c, env->tls);
  if (!t) {
    (*c)->Close();
    co_return Fail(t.error());
  }
  auto [hctx, cancel] = async::WithTimeout(ctx, env->tlsHandshakeTimeout);
  ssl::TlsConnPtr tc = *t;
  auto hsOp = zarvo::async::On(tc->GetExecutor(), HandshakeOn(tc, hctx));
  auto hs = co_await std::move(hsOp);
  cancel();
  if (!hs) {
    tc->Close();
    co_return Fail(hs.error());
  }
  co_return tc;
}

Task<void> ProbeTLS(std::shared_ptr<ProbeSlots> slots, Context ctx, std::shared_ptr<const H3ProbeEnv> env) {
  const auto start = H3Clock::now();
  auto d = TlsDial(ctx, env);
  auto c = co_await std::move(d);
  if (!c) {
    slots->Put(false, Fail(text::Errorf("opening TLS connection: %w", c.error())));
    co_return;
  }
  (*c)->Close();
  slots->Put(false, Result<void>{});
  log::Debugln("elapsed on establishing a TLS connection: %s", H3Clock::now() - start);
}

}  // namespace

Task<Result<std::string>> ProbeH3(Context ctx, H3ProbeEnv env) {
  auto ud = env.dial(ctx, "udp", env.hostPort);
  auto udp = co_await std::move(ud);
  if (!udp) co_return Fail(text::Errorf("failed to dial: %w", udp.error()));
  const std::string probeAddr = (*udp)->RemoteAddr().ToString();
  (*udp)->Close();
  if (env.h3Only) co_return probeAddr;

  // The probes resume no session and run no custom verification: they send
  // nothing and close at once.
  auto probeTls = std::make_shared<ssl::Config>(*env.tls);
  probeTls->ClientSessionCache = nullptr;
  probeTls->VerifyPeerCertificate = nullptr;
  probeTls->VerifyConnection = nullptr;
  env.tls = probeTls;
  env.quicTls = tls::detail::EngineConfig(*probeTls, {});
  env.quicTls.alpn = std::vector<std::string>{"h3"};
  env.quicTls.session_cache = nullptr;
  auto shared = std::make_shared<const H3ProbeEnv>(std::move(env));

  auto slots = std::make_shared<ProbeSlots>();
  auto ex = co_await asio::this_coro::executor;
  async::Spawn(ex, ProbeQUIC(slots, ctx, shared, probeAddr));
  async::Spawn(ex, ProbeTLS(slots, ctx, shared));
  for (;;) {
    const auto gen = slots->changed.Generation();
    {
      std::lock_guard lk(slots->mu);
      if (slots->quic) {
        if (!*slots->quic) co_return Fail(slots->quic->error());
        co_return probeAddr;
      }
      if (slots->tls) {
        if (!*slots->tls) {
          log::Debugln("probing TLS: %v", slots->tls->error());
          co_return probeAddr;
        }
        co_return Fail(Error("TLS was faster than QUIC, prefer it"));
      }
    }
    auto w = slots->changed.Wait(gen);
    co_await std::move(w);
  }
}

}  // namespace zarvo::dns
