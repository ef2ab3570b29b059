#include "engine/dns/doh.h"

#include <algorithm>
#include <mutex>

#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/common/url/url.h"
#include "engine/component/ca/ca.h"
#include "engine/log/log.h"
#include "engine/tunnel/dns_dialer.h"

namespace zarvo::dns {

namespace {

using Clock = std::chrono::steady_clock;

// The 5 s limit of one request ran out (not the caller's deadline): a
// timeout, so the exchange tries again on a new client.
Error ClientTimeout() {
  return Error::Wrapping("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                         {errs::DeadlineExceeded()});
}

bool Contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// The caller's own context ended: its cancellation or deadline is the
// outcome, not a fault of the client.
bool CallerEnded(const Context& ctx, const Error& err) {
  return ctx.Done() && (Is(err, errs::Canceled()) || Is(err, errs::ContextDeadline()));
}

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
        opts_(opts) {}

  ~DoHClient() override { Close(); }

  std::string Address() const override { return addr_; }

  void ResetConnection() override {
    HttpTransportPtr old;
    {
      std::lock_guard lk(clientMu_);
      old = std::move(client_);
      client_ = nullptr;
    }
    if (old) old->CloseAll();
  }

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

  Result<Got> GetClient() {
    const auto start = Clock::now();
    std::lock_guard lk(clientMu_);
    if (client_) return Got{client_, false};
    const auto waited = Clock::now() - start;
    if (waited > std::chrono::seconds(30)) return Fail(text::Errorf("timeout exceeded: %s", waited));
    log::Debugln("creating a new http client");
    auto c = CreateClient();
    if (!c) return Fail(c.error());
    client_ = *c;
    return Got{client_, true};
  }

  Result<HttpTransportPtr> ResetClient(const Error& failure) {
    std::lock_guard lk(clientMu_);
    // A QUIC "0-RTT rejected" failure would renew the token store here;
    // there is no QUIC transport yet.
    if (client_) client_->CloseAll();
    client_ = nullptr;
    log::Debugln("re-creating the http client due to %v", failure);
    auto c = CreateClient();
    if (!c) return Fail(c.error());
    client_ = *c;
    return client_;
  }

  Result<HttpTransportPtr> CreateClient() {
    auto t = CreateTransport();
    if (!t) return Fail(text::Errorf("[%s] initializing http transport: %w", addr_, t.error()));
    return t;
  }

  Result<HttpTransportPtr> CreateTransport() {
    HttpTransportOptions o;
    o.dial = dial_;
    o.pingInterval = opts_.pingInterval;
    o.pingTimeout = opts_.pingTimeout;
    if (url_.scheme == "http") return NewHttpTransport(std::move(o));

    auto cfg = std::make_shared<ssl::Config>();
    cfg->InsecureSkipVerify = skipCertVerify_;
    cfg->MinVersion = ssl::VersionTLS12;
    ca::Option copt;
    copt.TLSConfig = cfg;
    copt.NameCertVerify = nameCertVerify_;
    auto full = ca::GetTLSConfig(std::move(copt));
    if (!full) return Fail(full.error());
    cfg = *full;
    cfg->ServerName = url_.Hostname();

    auto h3 = CreateTransportH3();
    log::Debugln("[%s] using HTTP/2 for this upstream: %v", addr_, h3);
    const bool h1 = Contains(httpVersions_, "http/1.1"), h2 = Contains(httpVersions_, "h2");
    if (!h1 && !h2) return Fail(Error("HTTP1/1 and HTTP2 are not supported by this upstream"));
    // The ALPN list offers what the entry allows of what we speak.
    for (const auto& v : httpVersions_)
      if (v != "h3") cfg->NextProtos.push_back(v);
    o.tls = cfg;
    return NewHttpTransport(std::move(o));
  }

  Error CreateTransportH3() const {
    if (!Contains(httpVersions_, "h3")) return Error("HTTP3 support is not enabled");
    return Error("HTTP3 is not available: no QUIC transport");
  }

  static Task<Result<Msg>> ExchangeHTTPS(std::shared_ptr<DoHClient> self, Context ctx, HttpTransportPtr client,
                                         Msg query) {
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

  static Task<Result<Msg>> Exchange(std::shared_ptr<DoHClient> self, Context ctx, Msg query) {
    const uint16_t id = query.id;
    query.id = 0;
    auto got = self->GetClient();
    if (!got) co_return Fail(text::Errorf("failed to init http client: %w", got.error()));
    HttpTransportPtr client = got->client;
    auto r = co_await ExchangeHTTPS(self, ctx, client, query);
    for (int retries = 0; !got->isNew && !r && ShouldRetry(ctx, r.error()) && retries < 2; ++retries) {
      auto fresh = self->ResetClient(r.error());
      if (!fresh) co_return Fail(text::Errorf("failed to reset http client: %w", fresh.error()));
      client = *fresh;
      r = co_await ExchangeHTTPS(self, ctx, client, query);
    }
    if (!r && !CallerEnded(ctx, r.error())) {
      // The failed client is not used again.
      auto fresh = self->ResetClient(r.error());
      if (fresh)
        co_return Fail(text::Errorf("%w (resErr:%v)", r.error(), "<nil>"));
      co_return Fail(text::Errorf("%w (resErr:%v)", r.error(), fresh.error()));
    }
    if (r) r->id = id;
    co_return r;
  }

  url::URL url_;
  std::string addr_;
  std::vector<std::string> httpVersions_;
  StreamDialer dial_;
  bool skipCertVerify_;
  std::string nameCertVerify_;
  DoHOptions opts_;
  std::mutex clientMu_;
  HttpTransportPtr client_;
};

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
                                     Param(params, "skip-cert-verify") == "true", Param(params, "name-cert-verify"),
                                     opts);
}

Result<ClientPtr> NewDoHClient(std::string url, resolver::ResolverPtr r, bool preferH3, Params params,
                               constant::ProxyAdapterPtr proxyAdapter, std::string proxyName) {
  auto dialer = tunnel::NewDNSDialer(std::move(r), std::move(proxyAdapter), std::move(proxyName));
  StreamDialer dial = [dialer](Context ctx, std::string network, std::string address) {
    return dialer->DialContext(std::move(ctx), std::move(network), std::move(address));
  };
  return NewDoHClientWithDialer(std::move(url), preferH3, std::move(params), std::move(dial));
}

}  // namespace zarvo::dns
