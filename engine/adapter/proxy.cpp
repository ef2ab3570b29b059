/*
 * Wraps a replaceable outbound adapter and adds loop detection on dials, optional tracking of
 * group connections, and delay tests with health kept per URL. A dial first extends the path
 * carried in the context, then goes through the tracker if there is one, otherwise straight to the
 * adapter. A delay test dials by that same route, sends HEAD over the connection and ends in
 * Record, which updates the overall state and the state of the tested URL. The getters and
 * MarshalJSON read those two states.
 */
#include <algorithm>
#include <charconv>

#include <boost/asio/this_coro.hpp>

#include "engine/adapter/adapter.h"
#include "engine/common/text/format.h"
#include "engine/common/text/time.h"
#include "engine/common/url/url.h"
#include "engine/common/value/json.h"
#include "engine/component/ca/ca.h"
#include "engine/component/http/http.h"
#include "engine/constant/json.h"
#include "engine/log/log.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::adapter {

namespace {

constexpr size_t kHistoryLen = 10;
// Counts from the end of a successful dial; the dial itself runs under the caller's context alone.
constexpr auto kClientTimeout = std::chrono::seconds(30);
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);
// The most a response head may take (the HTTP client's usual limit).
constexpr size_t kMaxHeaderBytes = 1 << 20;

// The names a dial has passed so far, outermost first; groups are marked.
struct DialPath {
  // EnterDialPath copies this list for each hop, so two dials started from one context don't see
  // each other's entries.
  std::vector<std::pair<std::string, bool>> hops;
};
const async::ContextKey<std::shared_ptr<const DialPath>> kDialPathKey{"adapter.dial-path"};

// A group may appear on a path more than once. A type not listed here falls to the default and
// fails on its first repeat.
bool IsGroup(constant::AdapterType t) {
  switch (t) {
    case constant::AdapterType::Selector:
    case constant::AdapterType::Fallback:
    case constant::AdapterType::URLTest:
    case constant::AdapterType::LoadBalance:
    case constant::AdapterType::Relay:
      return true;
    default:
      return false;
  }
}

// A delay of 0 marks a failed test. One Pop is enough, since a call adds a single entry.
void PushHistory(queue::Queue<constant::DelayHistory>& q, uint16_t delay) {
  q.Put(constant::DelayHistory{text::Time::Now(), delay});
  if (q.Len() > static_cast<int64_t>(kHistoryLen)) q.Pop();
}

}  // namespace

// Process-wide switch, off at first. DoURLTest reads it once at its start, so a change affects
// later tests and not a running one.
std::atomic<bool>& UnifiedDelay() {
  static std::atomic<bool> v{false};
  return v;
}

// The adapter must not be null: the tracker is built from it before the body moves the pointer
// into adapter_.
Proxy::Proxy(constant::ProxyAdapterPtr adapter) : tracker_(newZarvoGroupConnections(*adapter)) {
  adapter_.store(std::move(adapter));
}

// The dial and test methods call shared_from_this, which needs a proxy owned by a shared_ptr, as
// made here.
std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter) { return std::make_shared<Proxy>(std::move(adapter)); }

// ---- dialing ----

Result<Context> Proxy::EnterDialPath(const Context& ctx) const {
  auto* cur = ctx.Value(kDialPathKey);
  auto next = std::make_shared<DialPath>();
  if (cur && *cur) next->hops = (*cur)->hops;
  std::string name = Name();
  bool group = IsGroup(Type());
  // Compares names, not objects. With a group G and a plain P, the path G, P, G passes and the
  // second P is the loop.
  bool loop = !group && std::any_of(next->hops.begin(), next->hops.end(),
                                    [&](const auto& h) { return !h.second && h.first == name; });
  // Added before the check, so the error text ends with the hop that failed. A cycle made of
  // groups alone never sets loop and is stopped by the depth limit.
  next->hops.emplace_back(name, group);
  if (loop || next->hops.size() > kMaxDialDepth) {
    std::string path;
    for (auto& h : next->hops) {
      if (!path.empty()) path += " -> ";
      path += h.first;
    }
    return Fail(Error("proxy loop detected: " + path));
  }
  return async::WithValue(ctx, kDialPathKey, std::shared_ptr<const DialPath>(std::move(next)));
}

// Hands a shared_ptr to the coroutine, whose frame then keeps the proxy alive while the dial is
// suspended.
Task<Result<constant::ConnPtr>> Proxy::DialContext(Context ctx, MetadataPtr metadata) {
  return Dial(shared_from_this(), std::move(ctx), std::move(metadata));
}

Task<Result<constant::PacketConnPtr>> Proxy::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  return Listen(shared_from_this(), std::move(ctx), std::move(metadata));
}

Task<Result<constant::ConnPtr>> Proxy::Dial(std::shared_ptr<Proxy> self, Context ctx, MetadataPtr m) {
  auto inner = self->EnterDialPath(ctx);
  if (!inner) co_return Fail(inner.error());
  // Taken once: this dial keeps its adapter alive and keeps using it even if the proxy is given
  // another one meanwhile.
  auto adapter = self->Adapter();
  if (self->tracker_) co_return co_await self->tracker_->dialTCP(std::move(*inner), std::move(m), std::move(adapter));
  co_return co_await adapter->DialContext(std::move(*inner), std::move(m));
}

Task<Result<constant::PacketConnPtr>> Proxy::Listen(std::shared_ptr<Proxy> self, Context ctx, MetadataPtr m) {
  auto inner = self->EnterDialPath(ctx);
  if (!inner) co_return Fail(inner.error());
  auto adapter = self->Adapter();
  if (self->tracker_) co_return co_await self->tracker_->dialUDP(std::move(*inner), std::move(m), std::move(adapter));
  co_return co_await adapter->ListenPacketContext(std::move(*inner), std::move(m));
}

Task<void> Proxy::ZarvoRetireGroupConnections(std::string member) {
  if (!tracker_) co_return;
  co_await tracker_->ZarvoRetireGroupConnections(std::move(member));
}

// ---- state ----

std::shared_ptr<Proxy::internalProxyState> Proxy::State(const std::string& url) const {
  // The returned shared_ptr keeps the state usable after the lock is gone; nullptr means the URL
  // has no state yet.
  std::shared_lock lk(extraMu_);
  auto it = extra_.find(url);
  return it == extra_.end() ? nullptr : it->second;
}

// Looks under the shared lock first and takes the exclusive one just for a missing URL. Another
// test may add the entry between the two locks, so the slot is checked again instead of being
// overwritten.
std::shared_ptr<Proxy::internalProxyState> Proxy::StateOrCreate(const std::string& url) {
  if (auto s = State(url)) return s;
  std::unique_lock lk(extraMu_);
  auto& slot = extra_[url];
  if (!slot) slot = std::make_shared<internalProxyState>();
  return slot;
}

// A URL without its own state takes the overall result.
bool Proxy::AliveForTestUrl(const std::string& url) const {
  if (auto s = State(url)) return s->alive.load();
  return alive_.load();
}

// 0xffff means there is no usable delay: the URL is untested, dead, or its last entry is 0. Flag
// and history are read separately, hence both checks.
uint16_t Proxy::LastDelayForTestUrl(const std::string& url) const {
  auto s = State(url);
  if (!s) return 0xffff;
  auto last = s->history.Last();
  if (s->alive.load() && last.Delay != 0) return last.Delay;
  return 0xffff;
}

std::vector<constant::DelayHistory> Proxy::DelayHistory() const { return history_.Copy(); }

std::vector<constant::DelayHistory> Proxy::DelayHistoryForTestUrl(std::string url) const {
  if (auto s = State(url)) return s->history.Copy();
  return {};
}

std::map<std::string, constant::ProxyState> Proxy::ExtraDelayHistories() const {
  std::map<std::string, constant::ProxyState> out;
  std::shared_lock lk(extraMu_);
  for (auto& [url, s] : extra_) out[url] = constant::ProxyState{s->alive.load(), s->history.Copy()};
  return out;
}

// With a delay of 80 and an unexpected status, the overall state becomes alive with 80 in its
// history, while the URL's state becomes dead with 0.
void Proxy::Record(const std::string& url, bool ok, bool acceptable, uint16_t delay) {
  alive_.store(ok);
  PushHistory(history_, ok ? delay : 0);
  auto s = StateOrCreate(url);
  s->alive.store(ok && acceptable);
  PushHistory(s->history, ok && acceptable ? delay : 0);
}

// ---- delay test ----

uint16_t detail::DelayFromMillis(int64_t ms) { return static_cast<uint16_t>(std::clamp<int64_t>(ms, 1, 0xffff)); }

Result<MetadataPtr> urlToMetadata(std::string_view rawURL) {
  auto u = url::Parse(rawURL);
  if (!u) return Fail(u.error());
  std::string port = u->Port();
  if (port.empty()) {
    std::string scheme = u->scheme;
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
    if (scheme == "http")
      port = "80";
    else if (scheme == "https")
      port = "443";
    else
      return Fail(Error(std::string(rawURL) + " scheme not Support"));
  }
  auto m = std::make_shared<Metadata>();
  if (auto r = m->SetRemoteAddress(netip::JoinHostPort(u->Hostname(), port)); !r) return Fail(r.error());
  return m;
}

namespace {

// Reads one response head (1xx answers skipped) and returns its status
// code. Bytes after the head stay in `pending` for the next response.
Task<Result<int>> ReadStatus(net::ConnPtr c, std::string* pending) {
  std::vector<uint8_t> buf(4096);
  for (;;) {
    size_t end;
    // Searches what is already buffered before reading, so a head that arrived together with the
    // previous one needs no further read.
    while ((end = pending->find("\r\n\r\n")) == std::string::npos) {
      if (pending->size() > kMaxHeaderBytes) co_return Fail(Error("net/http: server response headers exceeded 1048576 bytes; aborted"));
      auto n = co_await c->Read(buf);
      if (!n) co_return Fail(n.error());
      pending->append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    std::string head = pending->substr(0, end);
    pending->erase(0, end + 4);
    // "HTTP/1.1 204 No Content"
    if (head.size() < 12 || head.compare(0, 5, "HTTP/") != 0)
      co_return Fail(Error("malformed HTTP response \"" + head.substr(0, head.find("\r\n")) + "\""));
    auto sp = head.find(' ');
    // Three characters must follow the blank: in "HTTP/1.1 204" sp is 8, and the 12 characters
    // just suffice.
    if (sp == std::string::npos || sp + 4 > head.size())
      co_return Fail(Error("malformed HTTP response \"" + head.substr(0, head.find("\r\n")) + "\""));
    int code = 0;
    auto digits = head.data() + sp + 1;
    // from_chars stops at the first character that is no digit, so "20x" yields 20 but leaves p
    // one short. It also takes a minus sign, and "-12" is then refused by the lower bound of 100.
    auto [p, ec] = std::from_chars(digits, digits + 3, code);
    if (ec != std::errc() || p != digits + 3 || code < 100)
      co_return Fail(Error("malformed HTTP status code \"" + head.substr(sp + 1, 3) + "\""));
    if (code >= 200 || code == 101) co_return code;
  }
}

// pending belongs to the caller and must outlive the coroutine. Sharing it between requests keeps
// bytes that were read beyond the first head.
Task<Result<int>> RoundTrip(net::ConnPtr c, std::string request, std::string* pending) {
  std::vector<uint8_t> req(request.begin(), request.end());
  auto w = co_await c->Write(req);
  if (!w) co_return Fail(w.error());
  co_return co_await ReadStatus(std::move(c), pending);
}

}  // namespace

Task<Result<uint16_t>> Proxy::URLTest(Context ctx, std::string url, IntRanges<uint16_t> expectedStatus) {
  return DoURLTest(shared_from_this(), std::move(ctx), std::move(url), std::move(expectedStatus));
}

// Each failure sets `failure` and breaks instead of returning, so closing the connection and
// recording the result happen in one place after the block.
Task<Result<uint16_t>> Proxy::DoURLTest(std::shared_ptr<Proxy> self, Context ctx, std::string url,
                                         IntRanges<uint16_t> expected) {
  bool unified = UnifiedDelay().load();
  bool ok = false, acceptable = false;
  uint16_t delay = 0;
  std::optional<Error> failure;
  net::ConnPtr conn;

  do {
    auto m = urlToMetadata(url);
    if (!m) {
      failure = m.error();
      break;
    }
    auto u = url::Parse(url);
    // Started before the dial, so the normal delay covers dial, TLS handshake and one HEAD
    // exchange.
    auto start = std::chrono::steady_clock::now();
    auto dialed = co_await self->DialContext(ctx, *m);
    if (!dialed) {
      failure = dialed.error();
      break;
    }
    conn = *dialed;
    // The request's own limit, and the caller's: either ends the exchange
    // by closing the connection.
    auto [rctx, cancel] = async::WithTimeout(ctx, kClientTimeout);
    net::ConnPtr raw = conn;
    auto onDone = rctx.OnDone(raw->GetExecutor(), [raw] { raw->Close(); });
    net::ConnPtr stream = conn;
    if (u->scheme == "https") {
      auto cfg = ca::GetTLSConfig({});
      if (!cfg) {
        failure = cfg.error();
        cancel();
        break;
      }
      // ServerName is set on a clone, which leaves the config from GetTLSConfig as it was.
      auto tcfg = (*cfg)->Clone();
      tcfg->ServerName = u->Hostname();
      auto tc = ssl::Client(conn, tcfg);
      if (!tc) {
        failure = tc.error();
        cancel();
        break;
      }
      auto [hctx, hcancel] = async::WithTimeout(rctx, kTLSHandshakeTimeout);
      net::ConnPtr tlsConn = *tc;
      auto onHandshakeTimeout = hctx.OnDone(tlsConn->GetExecutor(), [tlsConn] { tlsConn->Close(); });
      auto h = co_await (*tc)->Handshake();
      // True just for the handshake's own limit. If the request's limit or the caller ended it,
      // rctx holds the error that is reported below.
      bool timedOut = hctx.Err().has_value() && !rctx.Err().has_value();
      // Dropped so that the handshake limit can't close the stream once the request is using it.
      onHandshakeTimeout = {};
      hcancel();
      if (!h || timedOut) {
        // The handshake's own limit is a time-out like any deadline.
        failure = timedOut ? Error::Wrapping("net/http: TLS handshake timeout", {errs::DeadlineExceeded()})
                           : h.error();
        // Closing the connection makes the pending call fail with an I/O error; the context's
        // error tells the real cause.
        if (auto e = rctx.Err()) failure = *e;
        cancel();
        break;
      }
      stream = *tc;
    }
    // An answer to HEAD has no body, which is why ReadStatus may take the bytes after one head as
    // the start of the next.
    std::string request = "HEAD " + u->RequestURI() + " HTTP/1.1\r\nHost: " + u->host + "\r\n";
    if (auto ua = http::GlobalUA(); !ua.empty()) request += "User-Agent: " + ua + "\r\n";
    request += "\r\n";
    std::string pending;
    auto status = co_await RoundTrip(stream, request, &pending);
    if (!status) {
      failure = status.error();
      if (auto e = rctx.Err()) failure = *e;
      cancel();
      break;
    }
    // Times a second HEAD on the open connection, leaving dial and handshake out: 120 ms up to the
    // first answer and 40 ms for the second give 40. If the second fails, the first status and
    // start time stand, so the test still succeeds.
    if (unified) {
      auto second = std::chrono::steady_clock::now();
      auto again = co_await RoundTrip(stream, request, &pending);
      if (again) {
        status = again;
        start = second;
      } else if (url.rfind("http://", 0) == 0) {
        log::Errorln("%s failed to get the second response from %s: %v", self->Name(), url, again.error().Text());
        log::Warnln(
            "It is recommended to use HTTPS for provider.health-check.url and group.url to ensure better reliability. "
            "Due to some proxy providers hijacking test addresses and not being compatible with repeated HEAD "
            "requests, using HTTP may result in failed tests.");
      }
    }
    // Dropped before the cancel, so that ending rctx doesn't run the closing callback.
    onDone = {};
    cancel();
    if (stream != conn) stream->Close();
    // The status decides just the URL's state; a 500 still gives a successful test with a delay.
    acceptable = expected.Check(static_cast<uint16_t>(*status));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    delay = detail::DelayFromMillis(ms);
    ok = true;
  } while (false);

  // conn is null when the URL was refused or the dial failed. Those tests are recorded too, as
  // dead.
  if (conn) conn->Close();
  self->Record(url, ok, acceptable, delay);
  if (!ok) co_return Fail(*failure);
  co_return delay;
}

// ---- JSON ----

namespace {

// Sorts at every depth, for the adapter's own JSON.
void SortKeys(value::Value& v) {
  if (v.IsMapping()) {
    auto& entries = v.AsMapping().entries();
    for (auto& e : entries) SortKeys(e.value);
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
      return a.key.IsString() && b.key.IsString() && a.key.AsString() < b.key.AsString();
    });
  } else if (v.IsSequence()) {
    for (auto& e : v.AsSequence()) SortKeys(e);
  }
}

}  // namespace

// If the adapter's JSON is no mapping, the result holds the wrapper's fields alone.
Result<std::string> Proxy::MarshalJSON() const {
  auto own = Adapter()->MarshalJSON();
  if (!own) return Fail(own.error());
  value::Mapping obj;
  if (auto parsed = value::ParseJSON(*own); parsed && parsed->IsMapping()) {
    value::Value v = std::move(*parsed);
    SortKeys(v);
    obj = std::move(v.AsMapping());
  }
  value::Sequence history;
  for (auto& h : DelayHistory()) history.push_back(constant::ToValue(h));
  value::Mapping extra;
  for (auto& [url, st] : ExtraDelayHistories()) extra.Set(url, constant::ToValue(st));
  auto info = ProxyInfo();
  obj.Set("history", value::Value(std::move(history)));
  obj.Set("extra", value::Value(std::move(extra)));
  obj.Set("alive", alive_.load());
  obj.Set("name", Name());
  obj.Set("udp", SupportUDP());
  obj.Set("uot", SupportUOT());
  obj.Set("xudp", info.XUDP);
  obj.Set("tfo", info.TFO);
  obj.Set("mptcp", info.MPTCP);
  obj.Set("smux", info.SMUX);
  obj.Set("interface", info.Interface);
  obj.Set("routing-mark", static_cast<int64_t>(info.RoutingMark));
  obj.Set("provider-name", info.ProviderName);
  obj.Set("dialer-proxy", info.DialerProxy);
  auto& entries = obj.entries();
  // Sorts the top level alone, so history entries keep the field order that ToValue gave them.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return a.key.IsString() && b.key.IsString() && a.key.AsString() < b.key.AsString();
  });
  return value::ToJSON(value::Value(std::move(obj)));
}

}  // namespace zarvo::adapter
