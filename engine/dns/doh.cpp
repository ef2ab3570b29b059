/*
 * Sends each DNS query as an HTTP GET over one cached transport and rebuilds that transport when
 * it fails. An exchange takes the cached client or creates it, runs the request under its own time
 * limit, and on a retryable failure replaces the client and asks again. Building a client tries
 * HTTP/3 first if the version list holds it, then falls back to TLS over a stream. The async
 * createMu_ serialises creation and replacement across suspensions, while the plain mutexes cover
 * short accesses to the client pointer and the QUIC settings.
 */
#include "engine/dns/doh.h"

#include <algorithm>
#include <mutex>

#include "engine/common/async/mutex.h"
#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/common/url/url.h"
#include "engine/component/ca/ca.h"
#include "engine/component/tls/uclient.h"
#include "engine/dns/doh_h3.h"
#include "engine/log/log.h"
#include "engine/tunnel/dns_dialer.h"

namespace zarvo::dns {

namespace {

using Clock = std::chrono::steady_clock;

// The 5 s limit of one request ran out (not the caller's deadline): a
// timeout, so the exchange tries again on a new client.
Error ClientTimeout() {
  // Wrapping DeadlineExceeded is what lets ShouldRetry recognise this error; the text alone would
  // not match.
  return Error::Wrapping("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                         {errs::DeadlineExceeded()});
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The caller's own context ended: its cancellation or deadline is the
// outcome, not a fault of the client.
bool CallerEnded(const Context& ctx, const Error& err) {
  return ctx.Done() && (Is(err, errs::Canceled()) || Is(err, errs::ContextDeadline()));
}

// Must be owned by a shared_ptr: ExchangeContext calls shared_from_this and the HTTP/3 dialer
// needs weak_from_this. The static coroutines take self by value, which keeps the object alive
// while they are suspended; CreateClient and its helpers are plain members and rely on the
// caller's self.
class DoHClient final : public Client, public std::enable_shared_from_this<DoHClient> {
 public:
  DoHClient(url::URL u, std::vector<std::string> versions, StreamDialer dial, bool skipCertVerify,
            std::string nameCertVerify, DoHOptions opts)
      : url_(std::move(u)),
        addr_(url_.String()),
        httpVersions_(std::move(versions)),
        dial_(std::move(dial)),
        skipCertVerify_(skipCertVerify),
        nameCertVerify_(std::move(nameCertVerify)),
        opts_(std::move(opts)),
        quicConfig_(NewQuicSettings()) {}

  ~DoHClient() override { Close(); }

  std::string Address() const override { return addr_; }

  // Drops the cached client, so the next exchange creates one. CloseAll runs after clientMu_ is
  // released, so closing does not hold up others that only want the pointer.
  void ResetConnection() override {
    HttpTransportPtr old;
    {
      std::lock_guard lk(clientMu_);
      old = std::move(client_);
      client_ = nullptr;
    }
    if (old) old->CloseAll();
  }

  // Leaves client_ set, unlike ResetConnection. The destructor calls this, so it must not use
  // shared_from_this, which throws once the last owner is gone.
  void Close() {
    HttpTransportPtr c;
    {
      std::lock_guard lk(clientMu_);
      c = client_;
    }
    if (c) c->CloseAll();
  }

  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override {
    auto self = shared_from_this();
    co_return co_await Exchange(self, ctx, std::move(query));
  }

 private:
  struct Got {
    HttpTransportPtr client;
    bool isNew = false;
  };

  // Making and replacing the client (with the HTTP/3 probe) is serialised
  // by createMu_; clientMu_ only guards the pointer.
  static Task<Result<Got>> GetClient(std::shared_ptr<DoHClient> self, Context ctx) {
    const auto start = Clock::now();
    auto hold = self->createMu_.Hold();
    auto h = co_await std::move(hold);
    {
      std::lock_guard lk(self->clientMu_);
      // An exchange that queued while another built the client finds it here with isNew false, and
      // so may retry, which the creator may not.
      if (self->client_) co_return Got{self->client_, false};
    }
    const auto waited = Clock::now() - start;
    // Counts the time spent queueing for createMu_, and matters only if there is still no client:
    // after 31 s behind failed attempts, this exchange gives up instead of starting its own.
    if (waited > std::chrono::seconds(30)) co_return Fail(text::Errorf("timeout exceeded: %s", waited));
    log::Debugln("creating a new http client");
    auto cc = self->CreateClient(ctx);
    auto c = co_await std::move(cc);
    // clientMu_ is a thread mutex, so it is taken only after the co_await; held across a
    // suspension it could be unlocked on another thread. A failed creation stores null, and the
    // next exchange tries again.
    std::lock_guard lk(self->clientMu_);
    self->client_ = c ? *c : nullptr;
    if (!c) co_return Fail(c.error());
    co_return Got{self->client_, true};
  }

  static Task<Result<HttpTransportPtr>> ResetClient(std::shared_ptr<DoHClient> self, Context ctx,
                                                    Error failure) {
    auto hold = self->createMu_.Hold();
    auto h = co_await std::move(hold);
    // Must precede CreateClient, whose probe copies the QUIC settings: the new attempt then starts
    // with an empty token store.
    if (Is(failure, quicio::ErrEarlyDataRejected())) self->ResetQUICConfig();
    HttpTransportPtr old;
    {
      std::lock_guard lk(self->clientMu_);
      old = std::move(self->client_);
      self->client_ = nullptr;
    }
    if (old) old->CloseAll();
    log::Debugln("re-creating the http client due to %v", failure);
    auto cc = self->CreateClient(ctx);
    auto c = co_await std::move(cc);
    std::lock_guard lk(self->clientMu_);
    self->client_ = c ? *c : nullptr;
    if (!c) co_return Fail(c.error());
    co_return self->client_;
  }

  // A fresh token store of the same limits (after "0-RTT rejected").
  void ResetQUICConfig() {
    std::lock_guard lk(quicConfigGuard_);
    quicConfig_.tokens = std::make_shared<quic::TokenStore>(1, 10);
  }

  QuicSettings CurrentQUICConfig() const {
    std::lock_guard lk(quicConfigGuard_);
    return quicConfig_;
  }

  Task<Result<HttpTransportPtr>> CreateClient(Context ctx) {
    auto ct = CreateTransport(ctx);
    auto t = co_await std::move(ct);
    if (!t) co_return Fail(text::Errorf("[%s] initializing http transport: %w", addr_, t.error()));
    co_return t;
  }

  // Chooses the transport. Scheme "http" returns at once, whatever the version list says. With
  // {"http/1.1", "h2", "h3"} a failed HTTP/3 attempt is only logged and TLS follows; with {"h3"}
  // the same failure ends in the "not supported" error.
  Task<Result<HttpTransportPtr>> CreateTransport(Context ctx) {
    HttpTransportOptions o;
    o.dial = dial_;
    o.pingInterval = opts_.pingInterval;
    o.pingTimeout = opts_.pingTimeout;
    if (url_.scheme == "http") co_return NewHttpTransport(std::move(o));

    auto cfg = std::make_shared<ssl::Config>();
    cfg->InsecureSkipVerify = skipCertVerify_;
    cfg->MinVersion = ssl::VersionTLS12;
    ca::Option copt;
    copt.TLSConfig = cfg;
    copt.NameCertVerify = nameCertVerify_;
    auto full = ca::GetTLSConfig(std::move(copt));
    if (!full) co_return Fail(full.error());
    cfg = *full;
    cfg->ServerName = url_.Hostname();
    // The ALPN list offers what the entry allows of what TLS carries.
    for (const auto& v : httpVersions_)
      if (v != "h3") cfg->NextProtos.push_back(v);

    std::optional<Error> h3err;
    if (Contains(httpVersions_, "h3")) {
      auto th = CreateTransportH3(ctx, cfg);
      auto h3 = co_await std::move(th);
      if (h3) {
        log::Debugln("[%s] using HTTP/3 for this upstream: QUIC was faster", addr_);
        co_return *h3;
      }
      h3err = h3.error();
    }
    if (h3err) {
      log::Debugln("[%s] using HTTP/2 for this upstream: %v", addr_, *h3err);
    } else {
      log::Debugln("[%s] using HTTP/2 for this upstream: %v", addr_, "<nil>");
    }
    const bool h1 = Contains(httpVersions_, "http/1.1"), h2 = Contains(httpVersions_, "h2");
    if (!h1 && !h2) co_return Fail(Error("HTTP1/1 and HTTP2 are not supported by this upstream"));
    o.tls = cfg;
    co_return NewHttpTransport(std::move(o));
  }

  Task<Result<HttpTransportPtr>> CreateTransportH3(Context ctx, ssl::ConfigPtr cfg) {
    if (!Contains(httpVersions_, "h3")) co_return Fail(Error("HTTP3 support is not enabled"));
    if (!opts_.listenPacket) co_return Fail(Error("no packet dialer"));
    H3ProbeEnv env;
    env.dial = dial_;
    env.listen = opts_.listenPacket;
    env.hostPort = url_.host;
    env.serverName = url_.Hostname();
    env.addr = addr_;
    // True for the list {"h3"} alone, where CreateTransport has no TLS transport to fall back to.
    env.h3Only = !Contains(httpVersions_, "http/1.1") && !Contains(httpVersions_, "h2");
    env.tls = cfg;
    env.quic = CurrentQUICConfig();
    auto pr = ProbeH3(ctx, std::move(env));
    auto probeAddr = co_await std::move(pr);
    if (!probeAddr) co_return Fail(probeAddr.error());

    // Every connection goes to the probed address whatever the HTTP/3
    // layer asks for; the TLS session cache outlives the client so that a
    // reconnect resumes and sends its GET early.
    auto tls = tls::detail::EngineConfig(*cfg, {});
    tls.alpn = std::vector<std::string>{"h3"};
    tls.session_cache = sessions_;
    // The dial function lives in the transport that client_ holds, so a strong capture would form
    // a cycle and keep the client from being destroyed.
    std::weak_ptr<DoHClient> weak = weak_from_this();
    h3::TransportConfig tc;
    tc.dial = [weak, listen = opts_.listenPacket, to = *probeAddr, name = url_.Hostname(), tls](
                  Context dctx, std::string) -> Task<Result<std::shared_ptr<quicio::Connection>>> {
      auto self = weak.lock();
      // Settings are read at each dial, so a token store replaced by ResetQUICConfig also reaches
      // later connections of this transport. If the client is gone, fresh settings serve.
      QuicSettings qs = self ? self->CurrentQUICConfig() : NewQuicSettings();
      return DialQuicDNS(std::move(dctx), listen, to, name, tls, std::move(qs));
    };
    co_return NewHttp3Transport(h3::RoundTripper::New(std::move(tc)));
  }

  static Task<Result<Msg>> ExchangeHTTPS(std::shared_ptr<DoHClient> self, Context ctx,
                                         HttpTransportPtr client, Msg query) {
    auto packed = dnsmsg::Pack(query);
    if (!packed) co_return Fail(text::Errorf("packing message: %w", packed.error()));
    std::string target = self->url_.EscapedPath();
    if (target.empty()) target = "/";
    target += "?dns=" + text::RawURLEncoding.EncodeToString(std::span<const uint8_t>(*packed));
    HttpHeader header;
    header.emplace_back("Accept", "application/dns-message");

    auto [rctx, cancel] = async::WithTimeout(ctx, self->opts_.requestTimeout);
    auto get = client->Get(rctx, self->url_.host, std::move(target), std::move(header));
    auto resp = co_await std::move(get);
    // Read before cancel(), which would itself mark rctx as done. With a 5 s limit and a caller
    // deadline of 10 s, expiry at 5 s gives true; with a caller deadline of 2 s both contexts are
    // done, and the response's own error is kept.
    const bool clientTimedOut = rctx.Done() && !ctx.Done();
    cancel();
    if (!resp) {
      Error err = clientTimedOut ? ClientTimeout() : resp.error();
      co_return Fail(text::Errorf("requesting %s: %w", self->addr_, err));
    }
    if (resp->bodyError) {
      Error err = clientTimedOut ? ClientTimeout() : *resp->bodyError;
      co_return Fail(text::Errorf("reading %s: %w", self->addr_, err));
    }
    co_return DecodeDoHResponse(self->addr_, resp->status, resp->body);
  }

  // Worth another try on a new client: a timeout of the request (not the
  // caller's own end: a retry could not succeed and would only drop the
  // connection other queries share).
  static bool ShouldRetry(const Context& ctx, const Error& err) {
    if (ctx.Done()) return false;
    return Is(err, errs::DeadlineExceeded()) || Is(err, errs::ContextDeadline()) || IsQUICRetryError(err);
  }

  // Runs one query with up to two retries. If a cached client times out and both retries do too,
  // that makes three requests and three replacements: one after each of the first two failures and
  // one at the end, so the next query starts on a fresh client. A client made by this very call
  // gets no retry, only the final replacement.
  static Task<Result<Msg>> Exchange(std::shared_ptr<DoHClient> self, Context ctx, Msg query) {
    const uint16_t id = query.id;
    // A constant id gives equal questions equal URLs, which HTTP caches can use; the caller's id
    // is put back on success.
    query.id = 0;
    auto gc = GetClient(self, ctx);
    auto got = co_await std::move(gc);
    if (!got) co_return Fail(text::Errorf("failed to init http client: %w", got.error()));
    HttpTransportPtr client = got->client;
    auto r = co_await ExchangeHTTPS(self, ctx, client, query);
    for (int retries = 0; !got->isNew && !r && ShouldRetry(ctx, r.error()) && retries < 2; ++retries) {
      auto rc = ResetClient(self, ctx, r.error());
      auto fresh = co_await std::move(rc);
      if (!fresh) co_return Fail(text::Errorf("failed to reset http client: %w", fresh.error()));
      client = *fresh;
      r = co_await ExchangeHTTPS(self, ctx, client, query);
    }
    // When the caller gave up, the shared client stays, since other queries may be using it.
    if (!r && !CallerEnded(ctx, r.error())) {
      // The failed client is not used again.
      auto rc = ResetClient(self, ctx, r.error());
      auto fresh = co_await std::move(rc);
      if (fresh) co_return Fail(text::Errorf("%w (resErr:%v)", r.error(), "<nil>"));
      co_return Fail(text::Errorf("%w (resErr:%v)", r.error(), fresh.error()));
    }
    if (r) r->id = id;
    co_return r;
  }

  // url_ must stay declared before addr_: members are initialised in declaration order, and addr_
  // is built from url_ after u was moved from.
  url::URL url_;
  std::string addr_;
  std::vector<std::string> httpVersions_;
  StreamDialer dial_;
  bool skipCertVerify_;
  std::string nameCertVerify_;
  DoHOptions opts_;
  std::mutex clientMu_;
  HttpTransportPtr client_;
  async::Mutex createMu_;
  mutable std::mutex quicConfigGuard_;
  QuicSettings quicConfig_;
  std::shared_ptr<tlsengine::SessionCache> sessions_ = tlsengine::NewSessionCache(1);
};

// Parses the URL and settles the allowed versions. "h3" set to exactly "true" replaces the whole
// list, even when preferH3 is off; other values are ignored. An https URL with host "dns.example"
// gets "dns.example:443"; an empty host gets no port.
Result<std::pair<url::URL, std::vector<std::string>>> Prepare(std::string_view raw, bool preferH3,
                                                              const Params& params) {
  auto u = url::Parse(raw);
  if (!u) return Fail(u.error());
  // The configuration adds the default port; callers that did not get one.
  if (u->Port().empty() && !u->host.empty()) u->host += u->scheme == "http" ? ":80" : ":443";
  std::vector<std::string> versions{"http/1.1", "h2"};
  if (preferH3) versions.push_back("h3");
  if (auto it = params.find("h3"); it != params.end() && it->second == "true") versions = {"h3"};
  return std::pair{std::move(*u), std::move(versions)};
}

std::string Param(const Params& params, const std::string& key) {
  auto it = params.find(key);
  return it == params.end() ? std::string() : it->second;
}

}  // namespace

Result<ClientPtr> NewDoHClientWithDialer(std::string url, bool preferH3, Params params, StreamDialer dial,
                                         DoHOptions opts) {
  auto p = Prepare(url, preferH3, params);
  if (!p) return Fail(p.error());
  return std::make_shared<DoHClient>(std::move(p->first), std::move(p->second), std::move(dial),
                                     Param(params, "skip-cert-verify") == "true",
                                     Param(params, "name-cert-verify"), opts);
}

Result<ClientPtr> NewDoHClient(std::string url, resolver::ResolverPtr r, bool preferH3, Params params,
                               constant::ProxyAdapterPtr proxyAdapter, std::string proxyName) {
  // Both lambdas hold the same dialer, so TCP streams and the UDP sockets of HTTP/3 take the same
  // way out.
  auto dialer = tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName));
  StreamDialer dial = [dialer](Context ctx, std::string network, std::string address) {
    return dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
  };
  DoHOptions opts;
  opts.listenPacket = [dialer](Context ctx, std::string network, std::string address) {
    return dialer->ListenPacket(std::move(ctx), std::move(network), std::move(address));
  };
  return NewDoHClientWithDialer(std::move(url), preferH3, std::move(params), std::move(dial),
                                std::move(opts));
}

}  // namespace zarvo::dns
