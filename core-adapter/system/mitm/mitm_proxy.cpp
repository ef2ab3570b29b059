#include "core-adapter/system/mitm/mitm_proxy.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "core-adapter/subscription/dial.h"
#include "core-adapter/system/mitm/target.h"
#include "engine/common/async/hop.h"
#include "engine/common/async/notifier.h"
#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/text/encoding.h"
#include "engine/common/url/url.h"
#include "engine/component/http/roundtrip.h"
#include "engine/component/http/server.h"
#include "engine/transport/sudoku/tunnel/alpn.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/default_roots.h"

namespace zarvo::coreadapter::mitm {

// Reaches into the slots for the dial's wait.
struct mitmHostWait {
  static const async::Notifier& changed(mitmHostSlots& s) { return s.changed_; }
  static std::atomic<int>& waiting(mitmHostSlots& s) { return s.waiting_; }
};

namespace {

using namespace std::chrono_literals;
using async::Task;

using Request = http::ServerRequest;
using Writer = http::ResponseWriter;

constexpr int kMaxOpenConns = 24;
constexpr int kMaxHostConns = 24;
constexpr size_t kMaxIdleConns = 16;
constexpr std::string_view kProxyUser = "zarvo";

struct ProxyState;

// Holds a slot (an outer connection, a tunnel included, or an upstream
// one) until it is closed or gone; release gives it back once.
class SlotConn final : public net::ConnWrapper {
 public:
  SlotConn(net::ConnPtr c, std::function<void()> release)
      : ConnWrapper(std::move(c)), release_(std::move(release)) {}
  ~SlotConn() override { Release(); }
  void Close() override {
    ConnWrapper::Close();
    Release();
  }

 private:
  void Release() {
    if (!released_.exchange(true)) release_();
  }
  std::function<void()> release_;
  std::atomic<bool> released_ = false;
};

struct ProxyState final : mitmProxy, std::enable_shared_from_this<ProxyState> {
  std::string secret;  // the password of this run
  std::shared_ptr<net::TcpListener> listener;
  std::string addr;
  async::Context ctx = async::Context::Background();
  async::CancelFunc cancel;
  std::set<mitmTarget> allowed;
  std::shared_ptr<const OpenedCA> ca;
  std::string caDER;
  ssl::CertPoolPtr roots;
  std::shared_ptr<mitmRecorder> records;
  std::shared_ptr<http::Server> outer;
  mitmLimits limits;
  mitmWaitFunc wait;

  std::mutex activeMu;
  std::map<net::Conn*, net::ConnPtr> active;

  std::atomic<int> open = 0;
  async::Notifier slotFreed;

  std::mutex upstreamMu;
  std::map<std::string, http::RoundTripperPtr> upstream;  // by authority
  std::shared_ptr<mitmIdleBudget> idle;

  mutable std::mutex stopMu;
  bool stoppedFlag = false;
  std::vector<std::function<void()>> onStops;

  void stop() override {
    std::vector<std::function<void()>> fs;
    {
      std::lock_guard l(stopMu);
      if (stoppedFlag) return;
      stoppedFlag = true;
      fs.swap(onStops);
    }
    cancel();
    if (listener) listener->Close();
    if (outer) outer->Close();
    std::map<net::Conn*, net::ConnPtr> tunnels;
    {
      std::lock_guard l(activeMu);
      tunnels.swap(active);
    }
    for (auto& [raw, c] : tunnels) c->Close();
    std::map<std::string, http::RoundTripperPtr> up;
    {
      std::lock_guard l(upstreamMu);
      up.swap(upstream);
    }
    for (auto& [name, t] : up) (void)t->Close();
    for (auto& f : fs) f();
  }
  bool stopped() const override {
    std::lock_guard l(stopMu);
    return stoppedFlag;
  }
  std::string address() const override { return addr; }
  std::string password() const override { return secret; }
  void onStop(std::function<void()> f) override {
    {
      std::lock_guard l(stopMu);
      if (!stoppedFlag) {
        onStops.push_back(std::move(f));
        return;
      }
    }
    f();
  }

  // closeTunnel: out of the active set, then closed.
  void closeTunnel(const net::ConnPtr& raw) {
    {
      std::lock_guard l(activeMu);
      active.erase(raw.get());
    }
    raw->Close();
  }

  http::RoundTripperPtr transportFor(const mitmTarget& t);
};

// "zarvo:<password>" in a Basic credential, compared in constant time.
bool authorized(const ProxyState& st, const http::ServerRequest& req) {
  std::string h = req.Get("Proxy-Authorization");
  size_t sp = h.find(' ');
  if (sp == std::string::npos) return false;
  std::string scheme = h.substr(0, sp), cred = h.substr(sp + 1);
  if (scheme.size() != 5 || !std::equal(scheme.begin(), scheme.end(), "basic", [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == b;
      }))
    return false;
  if (cred.size() > 128) return false;
  auto decoded = text::StdEncoding.DecodeString(cred);
  if (!decoded) return false;
  std::string want = std::string(kProxyUser) + ":" + st.secret;
  bool ok = decoded->size() == want.size();
  if (ok) {
    unsigned char diff = 0;
    for (size_t i = 0; i < want.size(); ++i) diff |= static_cast<unsigned char>((*decoded)[i] ^ want[i]);
    ok = diff == 0;
  }
  OPENSSL_cleanse(decoded->data(), decoded->size());
  OPENSSL_cleanse(want.data(), want.size());
  return ok;
}

// coroutine-ok: the server keeps the writer until the handler's task ends
Task<void> replyText(http::ResponseWriter& w, int status, std::string_view text) {
  std::string message(text);
  auto& h = w.Headers();
  h.emplace_back("Content-Type", "text/plain; charset=utf-8");
  h.emplace_back("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  message += '\n';
  auto body = net::ConstBytes(reinterpret_cast<const uint8_t*>(message.data()), message.size());
  auto write = w.Write(body);
  co_await std::move(write);
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The CONNECT target as a host:port authority alone.
std::optional<mitmTarget> connectTarget(const ProxyState& st, const http::ServerRequest& req) {
  const std::string& uri = req.RequestURI;
  if (uri.find_first_of("@/?#") != std::string::npos) return std::nullopt;
  auto hp = netip::SplitHostPort(uri);
  if (!hp || hp->port.empty()) return std::nullopt;
  auto t = parseMitmTarget(uri);
  // An HTTP/1.0 request without Host names its target once.
  auto h = parseMitmTarget(req.Host.empty() ? uri : req.Host);
  if (!t || !h || *t != *h || !st.allowed.contains(*t)) return std::nullopt;
  if (req.ContentLength > 0 || !req.Get("Transfer-Encoding").empty()) return std::nullopt;
  return t;
}

bool isHopByHop(std::string_view name, const std::vector<std::string>& listed) {
  static constexpr std::string_view kHop[] = {
      "Connection", "Proxy-Connection",  "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization", "Te",
      "Trailer",    "Transfer-Encoding", "Upgrade"};
  for (auto h : kHop)
    if (iequals(name, h)) return true;
  for (const auto& l : listed)
    if (iequals(name, l)) return true;
  return false;
}

// The names a Connection header lists.
std::vector<std::string> connectionListed(const http::Header& h) {
  std::vector<std::string> out;
  for (const auto& [k, v] : h) {
    if (!iequals(k, "Connection")) continue;
    size_t i = 0;
    while (i <= v.size()) {
      size_t j = v.find(',', i);
      if (j == std::string::npos) j = v.size();
      std::string_view item(v.data() + i, j - i);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) out.emplace_back(item);
      i = j + 1;
    }
  }
  return out;
}

Task<Result<bool>> asResult(Task<bool> w) { co_return co_await std::move(w); }

// The request body, read on the inner connection's executor while the
// upstream transport pumps it from its own.
struct BodyShare {
  http::ServerRequest* req = nullptr;  // null once the handler ends
  net::Executor ex;
  bool reading = false;
  async::Notifier idle;
  // Set once the whole body was read (the upstream transport sent it).
  std::atomic<bool> ended = false;
  async::Notifier endedSignal;
};

Task<Result<size_t>> readBodyOn(std::shared_ptr<BodyShare> s, net::Bytes b) {
  if (!s->req) co_return Fail(errs::Closed());
  s->reading = true;
  auto read = s->req->ReadBody(b);
  auto r = co_await std::move(read);
  s->reading = false;
  s->idle.Notify();
  if (!r && Is(r.error(), errs::EOF_())) {
    s->ended = true;
    s->endedSignal.Notify();
  }
  co_return r;
}

class ForwardedBody final : public http::BodyReader {
 public:
  explicit ForwardedBody(std::shared_ptr<BodyShare> s) : s_(std::move(s)) {}
  Task<Result<size_t>> Read(net::Bytes b) override {
    auto op = zarvo::async::On(s_->ex, readBodyOn(s_, b));
    co_return co_await std::move(op);
  }
  void Close() override {}

 private:
  std::shared_ptr<BodyShare> s_;
};

// Ends the share on its executor once no read is under way.
Task<void> endBodyShare(std::shared_ptr<BodyShare> s) {
  while (s->reading) {
    uint64_t gen = s->idle.Generation();
    if (!s->reading) break;
    auto wait = s->idle.Wait(gen);
    co_await std::move(wait);
  }
  s->req = nullptr;
}

// Upstream: TCP within 7 s, TLS 1.2 or newer within 7 s, checked against
// the system's roots and the host name, and refused when only the
// debugging CA vouches for it (a request that came back to this proxy).
Task<Result<sudokutunnel::ALPNDialed>> dialUpstream(std::shared_ptr<const ssl::Config> base,
                                                    std::string authority, mitmLimits limits,
                                                    async::Context ctx) {
  auto [tcpCtx, cancelTcp] = async::WithTimeout(ctx, limits.upstreamDial);
  auto dial = coreadapter::subscription::subscriptionDirectDial(tcpCtx, "tcp", authority);
  auto tcp = co_await std::move(dial);
  cancelTcp();
  if (!tcp) co_return Fail(tcp.error());
  auto tls = ssl::Client(*tcp, std::make_shared<ssl::Config>(*base));
  if (!tls) {
    (*tcp)->Close();
    co_return Fail(tls.error());
  }
  auto [hsCtx, cancelHs] = async::WithTimeout(ctx, limits.upstreamHandshake);
  auto handshake = (*tls)->HandshakeContext(hsCtx);
  auto hs = co_await std::move(handshake);
  cancelHs();
  if (!hs) {
    (*tls)->Close();
    co_return Fail(hs.error());
  }
  std::string protocol = (*tls)->State().NegotiatedProtocol;
  co_return sudokutunnel::ALPNDialed{net::ConnPtr(*tls), std::move(protocol)};
}

// A host's transport and slots, for a dial that must free a slot.
struct UpstreamHost {
  std::shared_ptr<mitmHostSlots> slots;
  std::weak_ptr<http::RoundTripper> transport;
};

// A slot of the host: free at once, or once an idle connection of the host
// is closed for it or a connection ends; fails when ctx ends first. A
// connection going idle wakes the waiters too, so none stays pooled while
// a dial waits.
Task<Result<void>> takeHostSlot(std::shared_ptr<UpstreamHost> h, async::Context ctx) {
  mitmHostSlots& s = *h->slots;
  for (;;) {
    uint64_t gen = mitmHostWait::changed(s).Generation();
    if (s.tryTake()) co_return Result<void>{};
    if (auto t = h->transport.lock()) t->CloseIdleConnections();
    if (s.tryTake()) co_return Result<void>{};
    if (auto e = ctx.Err()) co_return Fail(*e);
    mitmHostWait::waiting(s).fetch_add(1);
    auto wait = asResult(mitmHostWait::changed(s).Wait(gen));
    auto bound = async::Bind(ctx, std::move(wait));
    auto ok = co_await std::move(bound);
    mitmHostWait::waiting(s).fetch_sub(1);
    if (!ok) co_return Fail(ok.error());
  }
}

Task<Result<sudokutunnel::ALPNDialed>> dialWithSlot(std::shared_ptr<UpstreamHost> h,
                                                    std::shared_ptr<const ssl::Config> base,
                                                    std::string authority, mitmLimits limits,
                                                    async::Context ctx) {
  auto slot = co_await takeHostSlot(h, ctx);
  if (!slot) co_return Fail(slot.error());
  auto dial = dialUpstream(std::move(base), std::move(authority), limits, std::move(ctx));
  auto d = co_await std::move(dial);
  if (!d) {
    h->slots->give();
    co_return Fail(d.error());
  }
  auto slots = h->slots;
  d->conn = std::make_shared<SlotConn>(std::move(d->conn), [slots] { slots->give(); });
  co_return std::move(*d);
}

http::RoundTripperPtr ProxyState::transportFor(const mitmTarget& t) {
  std::lock_guard l(upstreamMu);
  auto it = upstream.find(t.authority());
  if (it != upstream.end()) return it->second;
  auto rt = newMitmUpstream(t, roots, caDER, limits, idle).transport;
  upstream.emplace(t.authority(), rt);
  return rt;
}

// The upstream's answer limit: it runs once the request has its connection
// and its body went out whole, and ends the exchange when no head came
// back in time.
struct HeadLimit {
  std::atomic<bool> connected = false, answered = false;
  async::Notifier changed;
};

Task<void> limitHead(std::shared_ptr<HeadLimit> h, std::shared_ptr<BodyShare> body, mitmWaitFunc wait,
                     mitmDuration limit, async::Context ctx, async::CancelFunc endExchange) {
  while (!h->answered && !(h->connected && body->ended)) {
    uint64_t gen = h->changed.Generation(), bodyGen = body->endedSignal.Generation();
    if (h->answered || (h->connected && body->ended)) break;
    auto w = h->connected ? asResult(body->endedSignal.Wait(bodyGen)) : asResult(h->changed.Wait(gen));
    auto bound = async::Bind(ctx, std::move(w));
    if (!(co_await std::move(bound))) co_return;
  }
  if (h->answered) co_return;
  auto waited = wait(ctx, limit);
  if (!(co_await std::move(waited))) co_return;
  if (!h->answered) endExchange();
}

Task<Result<void>> steadyWait(async::Context ctx, mitmDuration d) {
  auto sleep = async::Sleep(std::move(ctx), d);
  co_return co_await std::move(sleep);
}

bool originForm(const http::ServerRequest& req) {
  const std::string& uri = req.RequestURI;
  return !uri.empty() && (uri[0] == '/' || (uri == "*" && req.Method == "OPTIONS"));
}

// coroutine-ok: the server keeps the request and the writer until the handler's task ends
Task<void> forward(std::shared_ptr<ProxyState> st, mitmTarget t, Request& req, Writer& w) {
  const mitmTarget& target = t;
  auto arrival = std::chrono::system_clock::now();
  auto host = parseMitmTarget(req.Host);
  if (!host || *host != target || !originForm(req)) {
    co_await replyText(w, 421, "HTTPS 请求目标与已授权域名不同");
    co_return;
  }
  if (!req.Get("Upgrade").empty()) {
    co_await replyText(w, 400, "此调试代理不处理协议升级");
    co_return;
  }
  static constexpr std::string_view kMethods[] = {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"};
  if (std::find(std::begin(kMethods), std::end(kMethods), req.Method) == std::end(kMethods)) {
    co_await replyText(w, 405, "不支持此 HTTP 方法");
    co_return;
  }

  // The exchange ends with the request, or when the answer's head is late.
  auto [exchange, endExchange] = async::WithCancel(req.Context());
  auto [limitCtx, endLimit] = async::WithCancel(exchange);
  auto head = std::make_shared<HeadLimit>();
  httputils::ClientTrace trace;
  trace.GotConn = [head](const net::Conn&) {
    head->connected = true;
    head->changed.Notify();
  };
  http::RTRequest out;
  out.ctx = async::WithValue(exchange, httputils::ClientTraceContextKey, std::move(trace));
  out.method = req.Method;
  out.host = target.authority();
  out.target = req.Path;
  if (!req.RawQuery.empty()) out.target += "?" + cleanMitmQuery(req.RawQuery);
  auto listed = connectionListed(req.Headers);
  for (const auto& [k, v] : req.Headers) {
    if (isHopByHop(k, listed) || iequals(k, "Forwarded") || iequals(k, "X-Forwarded-For") ||
        iequals(k, "X-Forwarded-Host") || iequals(k, "X-Forwarded-Proto") || iequals(k, "Content-Length") ||
        iequals(k, "Host"))
      continue;
    out.header.emplace_back(k, v);
  }
  auto share = std::make_shared<BodyShare>();
  share->req = &req;
  share->ex = co_await boost::asio::this_coro::executor;
  if (req.ContentLength != 0) {
    out.body = std::make_shared<ForwardedBody>(share);
    out.contentLength = req.ContentLength;
  } else {
    share->ended = true;
  }
  async::Spawn(share->ex,
               limitHead(head, share, st->wait, st->limits.upstreamResponseHeader, limitCtx, endExchange));
  int status = 200;
  auto rt = st->transportFor(target);
  auto trip = rt->RoundTrip(std::move(out));
  auto resp = co_await std::move(trip);
  head->answered = true;
  endLimit();
  if (!resp) {
    status = 502;
    co_await replyText(w, 502, "上游 HTTPS 连接失败");
  } else {
    auto respListed = connectionListed(resp->Headers);
    for (const auto& [k, v] : resp->Headers)
      if (!isHopByHop(k, respListed)) w.Headers().emplace_back(k, v);
    if (resp->StatusCode >= 200) status = resp->StatusCode;
    w.WriteHeader(resp->StatusCode);
    std::vector<uint8_t> buf(32 << 10);
    for (;;) {
      auto read = resp->Body->Read(net::Bytes(buf));
      auto n = co_await std::move(read);
      if (!n) break;
      auto write = w.Write(net::ConstBytes(buf.data(), *n));
      auto wr = co_await std::move(write);
      if (!wr) break;
      auto flush = w.Flush();
      if (!(co_await std::move(flush))) break;
    }
    resp->Body->Close();
  }
  endExchange();
  co_await endBodyShare(share);
  st->records->add(target.host, target.port, req.Method, status, arrival);
}

// coroutine-ok: the server keeps the request and the writer until the handler's task ends
Task<void> connect(std::shared_ptr<ProxyState> st, http::ServerRequest& req, http::ResponseWriter& w) {
  if (req.Method != "CONNECT") {
    co_await replyText(w, 405, "只能通过 CONNECT 使用此调试代理");
    co_return;
  }
  if (!authorized(*st, req)) {
    w.Headers().emplace_back("Proxy-Authenticate", "Basic realm=\"Zarvo HTTPS\"");
    co_await replyText(w, 407, "HTTPS 调试代理需要本次会话的账号和密码");
    co_return;
  }
  auto target = connectTarget(*st, req);
  if (!target) {
    co_await replyText(w, 403, "CONNECT 目标不在 HTTPS 调试名单中");
    co_return;
  }
  auto leaf = issueMitmLeaf(*st->ca, target->host, std::chrono::system_clock::now());
  if (!leaf) {
    co_await replyText(w, 503, "无法签发 HTTPS 调试证书");
    co_return;
  }
  auto hijack = w.Hijack();
  auto hj = co_await std::move(hijack);
  if (!hj) co_return;
  net::ConnPtr raw = hj->conn;
  {
    std::lock_guard l(st->activeMu);
    if (st->ctx.Done()) {
      raw->Close();
      co_return;
    }
    st->active.emplace(raw.get(), raw);
  }
  static constexpr std::string_view kEstablished = "HTTP/1.1 200 Connection Established\r\n\r\n";
  (void)raw->SetWriteDeadline(std::chrono::steady_clock::now() + 5s);
  auto established =
      net::ConstBytes(reinterpret_cast<const uint8_t*>(kEstablished.data()), kEstablished.size());
  auto write = raw->Write(established);
  auto wr = co_await std::move(write);
  (void)raw->SetWriteDeadline(std::nullopt);
  (void)raw->SetReadDeadline(std::nullopt);
  if (!wr) {
    st->closeTunnel(raw);
    co_return;
  }
  net::ConnPtr under =
      hj->buffered.empty() ? raw : std::make_shared<net::CachedConn>(raw, std::move(hj->buffered));
  auto cfg = std::make_shared<ssl::Config>();
  cfg->MinVersion = ssl::VersionTLS12;
  cfg->NextProtos = {"http/1.1"};
  auto cert = std::make_shared<const ssl::Certificate>(std::move(*leaf));
  std::string host = target->host;
  cfg->GetCertificate = [cert, host](const ssl::ClientHelloInfo& hello) -> Result<ssl::CertificatePtr> {
    if (!iequals(hello.ServerName, host)) return Fail(Error("TLS SNI 与 CONNECT 目标不同"));
    return ssl::CertificatePtr(cert);
  };
  auto tls = ssl::Server(under, cfg);
  if (!tls) {
    st->closeTunnel(raw);
    co_return;
  }
  http::ServerOptions o;
  o.maxHeaderBytes = 32768;
  o.readHeaderTimeout = st->limits.innerReadHeader;
  o.readTimeout = st->limits.innerRead;
  o.writeTimeout = st->limits.innerWrite;
  o.idleTimeout = st->limits.innerIdle;
  o.h2c = false;
  mitmTarget t = *target;
  http::Server inner(
      [st, t](http::ServerRequest& r, http::ResponseWriter& rw) { return forward(st, t, r, rw); }, o);
  if (!st->ctx.Done()) {
    auto serve = inner.ServeConn(*tls);
    co_await std::move(serve);
  }
  st->closeTunnel(raw);
}

Task<void> serveOuter(std::shared_ptr<ProxyState> st, net::ConnPtr c) {
  auto serve = st->outer->ServeConn(std::move(c));
  co_await std::move(serve);
}

// Accepts while fewer than 24 connections are open; the proxy stops when
// accepting ends.
Task<void> acceptLoop(std::shared_ptr<ProxyState> st) {
  for (;;) {
    while (st->open.load() >= kMaxOpenConns && !st->ctx.Done()) {
      uint64_t gen = st->slotFreed.Generation();
      if (st->open.load() < kMaxOpenConns) break;
      auto wait = asResult(st->slotFreed.Wait(gen));
      auto bound = async::Bind(st->ctx, std::move(wait));
      auto ok = co_await std::move(bound);
      if (!ok) break;
    }
    if (st->ctx.Done()) break;
    auto accept = st->listener->Accept();
    auto c = co_await std::move(accept);
    if (!c) break;
    st->open.fetch_add(1);
    net::ConnPtr slot = std::make_shared<SlotConn>(*c, [st] {
      st->open.fetch_sub(1);
      st->slotFreed.Notify();
    });
    auto ex = slot->GetExecutor();
    async::Spawn(ex, serveOuter(st, std::move(slot)));
  }
  st->stop();
}

}  // namespace

std::shared_ptr<void> mitmIdleBudget::take() {
  size_t n = count_->load();
  do {
    if (n >= max_) return nullptr;
  } while (!count_->compare_exchange_weak(n, n + 1));
  auto count = count_;
  // Not null: the pooling transport takes null for a refusal.
  return std::shared_ptr<void>(count.get(), [count](void*) { count->fetch_sub(1); });
}

bool mitmHostSlots::tryTake() {
  int n = open_.load();
  do {
    if (n >= max_) return false;
  } while (!open_.compare_exchange_weak(n, n + 1));
  return true;
}

void mitmHostSlots::give() {
  open_.fetch_sub(1);
  changed_.Notify();
}

mitmUpstream newMitmUpstream(const mitmTarget& t, ssl::CertPoolPtr roots, std::string caDER,
                             mitmLimits limits, std::shared_ptr<mitmIdleBudget> idle) {
  auto cfg = std::make_shared<ssl::Config>();
  cfg->ServerName = t.host;
  cfg->RootCAs = std::move(roots);
  cfg->MinVersion = ssl::VersionTLS12;
  cfg->NextProtos = {"h2", "http/1.1"};
  std::string own = std::move(caDER);
  cfg->VerifyPeerCertificate = [own](
                                   const std::vector<ssl::Bytes>&,
                                   const std::vector<std::vector<ssl::X509CertPtr>>& chains) -> Result<void> {
    for (const auto& chain : chains) {
      if (chain.empty()) continue;
      const auto& root = chain.back()->Raw();
      if (root.size() != own.size() || !std::equal(root.begin(), root.end(), own.begin())) return {};
    }
    return Fail(Error("上游证书由 Zarvo 调试证书签发"));
  };
  std::shared_ptr<const ssl::Config> base = cfg;
  auto host = std::make_shared<UpstreamHost>();
  host->slots = std::make_shared<mitmHostSlots>(kMaxHostConns);
  // HTTP/2 when the host's handshake picks it, else HTTP/1.1.
  sudokutunnel::ALPNTransportOptions o;
  o.h1.idleTimeout = limits.upstreamIdle;
  o.h1.maxIdle = 2;
  o.h1.maxHeaderBytes = 131072;
  std::weak_ptr<mitmHostSlots> weakSlots = host->slots;
  o.h1.idleHold = [idle, weakSlots]() -> std::shared_ptr<void> {
    // A dial waiting for a slot closes this connection for it.
    if (auto s = weakSlots.lock()) mitmHostWait::changed(*s).Notify();
    if (!idle) return std::make_shared<int>(0);
    return idle->take();
  };
  o.h2.idleTimeout = limits.upstreamIdle;
  std::string authority = t.authority();
  http::RoundTripperPtr rt = sudokutunnel::ALPNTransport::New(
      [host, base, authority, limits](async::Context ctx) {
        return dialWithSlot(host, base, authority, limits, std::move(ctx));
      },
      o);
  host->transport = rt;
  return mitmUpstream{rt, host->slots};
}

std::string cleanMitmQuery(std::string_view raw) {
  if (url::ParseQuery(raw)) return std::string(raw);
  return url::ParseQueryLenient(raw).Encode();
}

Result<std::shared_ptr<mitmProxy>> newMitmProxy(const std::vector<std::string>& hosts,
                                                std::shared_ptr<const OpenedCA> ca,
                                                std::shared_ptr<mitmRecorder> records) {
  return newMitmProxyWith(hosts, std::move(ca), std::move(records), {});
}

Result<std::shared_ptr<mitmProxy>> newMitmProxyWith(const std::vector<std::string>& hosts,
                                                    std::shared_ptr<const OpenedCA> ca,
                                                    std::shared_ptr<mitmRecorder> records, mitmOptions opts) {
  auto st = std::make_shared<ProxyState>();
  st->limits = opts.limits;
  st->wait = opts.wait ? std::move(opts.wait) : mitmWaitFunc(steadyWait);
  unsigned char pw[24];
  if (RAND_bytes(pw, sizeof pw) != 1) return Fail(Error("random source failed"));
  st->secret = text::RawURLEncoding.EncodeToString(std::string_view(reinterpret_cast<char*>(pw), sizeof pw));
  OPENSSL_cleanse(pw, sizeof pw);
  auto& rt = async::Runtime::Default();
  auto lis = net::TcpListener::Listen(rt.NextExecutor(), netip::AddrPort(netip::Addr::V4Loopback(), 0));
  if (!lis) return Fail(lis.error());
  st->listener = std::move(*lis);
  st->listener->SetConnExecutors([&rt] { return rt.NextExecutor(); });
  st->addr = "127.0.0.1:" + std::to_string(st->listener->Addr().port());
  std::tie(st->ctx, st->cancel) = async::WithCancel(async::Context::Background());
  for (const auto& h : hosts)
    if (auto t = parseMitmTarget(h)) st->allowed.insert(*t);
  st->ca = std::move(ca);
  st->caDER = st->ca->der();
  st->roots = opts.roots ? std::move(opts.roots) : ssl::DefaultPathCertPool();
  st->records = std::move(records);
  st->idle = opts.idle ? std::move(opts.idle) : std::make_shared<mitmIdleBudget>(kMaxIdleConns);
  http::ServerOptions o;
  o.maxHeaderBytes = 16384;
  o.readHeaderTimeout = st->limits.outerReadHeader;
  o.writeTimeout = st->limits.outerWrite;
  o.idleTimeout = st->limits.outerIdle;
  o.h2c = false;
  std::weak_ptr<ProxyState> weak = st;
  st->outer = std::make_shared<http::Server>(
      [weak](http::ServerRequest& req, http::ResponseWriter& w) -> Task<void> {
        return connect(weak.lock(), req, w);
      },
      o);
  async::Spawn(st->listener->AcceptExecutor(), acceptLoop(st));
  return std::shared_ptr<mitmProxy>(st);
}

}  // namespace zarvo::coreadapter::mitm
