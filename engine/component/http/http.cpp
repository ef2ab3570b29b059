// The helper's calls, their connections and gzip. The package compiles as
// two objects on purpose: this one, and exchange.cpp, the only one that
// includes Boost.Beast; a third object would cost more in headers parsed
// again than it saves by compiling beside the others.
#include "engine/component/http/http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iterator>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/component/http/gzip.h"
#include "engine/component/http/internal.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::http {

namespace {

constexpr int kMaxRedirects = 10;
constexpr auto kTLSHandshakeTimeout = std::chrono::milliseconds(10000);
constexpr auto kExpectContinueTimeout = std::chrono::milliseconds(1000);

std::atomic<int64_t> g_tls_wait_ms{kTLSHandshakeTimeout.count()};
std::atomic<int64_t> g_continue_wait_ms{kExpectContinueTimeout.count()};

std::mutex g_mu;
std::string g_ua;
InnerHandler g_inner;

bool IsTokenChar(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

void SetHeader(Header& h, const std::string& key, std::string value) {
  std::erase_if(h, [&](auto& kv) { return kv.first == key; });
  h.emplace_back(key, std::move(value));
}

// "GET" -> "Get", as the client's error texts write the operation.
std::string OpName(std::string_view method) {
  std::string s(method);
  for (size_t i = 1; i < s.size(); ++i)
    s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  return s;
}

// The destination is the origin or one of its subdomains: credentials may
// follow the redirect.
bool SameOrSubdomain(const std::string& from, const std::string& to) {
  if (text::AsciiEqualFold(from, to)) return true;
  return to.size() > from.size() && to[to.size() - from.size() - 1] == '.' &&
         text::AsciiEqualFold(std::string_view(to).substr(to.size() - from.size()), from);
}

// The transport's fixed settings.
constexpr size_t kMaxIdleConns = 100;
constexpr size_t kMaxIdleConnsPerHost = 2;  // the client's default per host
constexpr auto kIdleConnTimeout = std::chrono::seconds(30);

Task<Result<net::ConnPtr>> DialStep(Context ctx, const option& opt, std::string address) {
  std::string network = "tcp";
  if (opt.dial) co_return co_await opt.dial(ctx, network, address);
  if (opt.dialer) co_return co_await opt.dialer->DialContext(ctx, network, address);
  InnerHandler inner;
  {
    std::lock_guard lk(g_mu);
    inner = g_inner;
  }
  if (inner) {
    if (auto c = inner(address, opt.specialProxy)) co_return *c;
  }
  // No tunnel yet, or an address it cannot take: dial directly.
  co_return co_await dialer::DialContext(ctx, network, address);
}

}  // namespace

std::string FirstValue(const Header& h, std::string_view key) {
  for (auto& [k, v] : h)
    if (text::AsciiEqualFold(k, key)) return v;
  return "";
}

bool HasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (text::AsciiEqualFold(part, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::chrono::milliseconds ExpectContinueWait() {
  return std::chrono::milliseconds(g_continue_wait_ms.load());
}

// ---- connections ----

std::unique_ptr<PersistConn> Transport::TakeIdle(const std::string& key) {
  auto now = Clock::now();
  std::erase_if(idle, [&](auto& pc) { return now - pc->idle_since > kIdleConnTimeout; });
  for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
    if ((*it)->key != key) continue;
    auto pc = std::move(*it);
    idle.erase(std::next(it).base());
    return pc;
  }
  return nullptr;
}

void Transport::PutIdle(std::unique_ptr<PersistConn> pc) {
  size_t same = static_cast<size_t>(
      std::count_if(idle.begin(), idle.end(), [&](auto& p) { return p->key == pc->key; }));
  if (same >= kMaxIdleConnsPerHost) {
    auto oldest = std::find_if(idle.begin(), idle.end(), [&](auto& p) { return p->key == pc->key; });
    idle.erase(oldest);
  }
  if (idle.size() >= kMaxIdleConns) idle.pop_front();
  pc->idle_since = Clock::now();
  pc->reused = true;
  idle.push_back(std::move(pc));
}

Task<Result<std::unique_ptr<PersistConn>>> Connect(Transport* t, std::string key, bool https,
                                                   std::string host, std::string port) {
  auto address = dialer::JoinHostPort(host, port);
  auto conn = co_await DialStep(t->ctx, t->opt, std::move(address));
  if (!conn) co_return Fail(conn.error());
  auto pc = std::make_unique<PersistConn>();
  pc->key = std::move(key);
  pc->conn = *conn;
  net::ConnPtr raw_conn = *conn;
  // A deadline ends the context on the timer thread: the close runs on the
  // connection's executor.
  pc->on_cancel = t->ctx.OnDone(raw_conn->GetExecutor(), [raw_conn] { raw_conn->Close(); });

  if (https) {
    auto cfg = t->tls->Clone();
    if (cfg->ServerName.empty()) cfg->ServerName = host;
    auto tc = ssl::Client(*conn, cfg);
    if (!tc) co_return Fail(tc.error());
    // Closing the connection ends a stalled handshake whatever the
    // connection below is (socket, tunnel pipe, proxied stream).
    auto [hctx, cancel] = async::WithTimeout(t->ctx, std::chrono::milliseconds(g_tls_wait_ms.load()));
    net::ConnPtr tls_conn = *tc;
    auto on_timeout = hctx.OnDone(tls_conn->GetExecutor(), [tls_conn] { tls_conn->Close(); });
    auto h = co_await (*tc)->Handshake();
    bool timed_out = hctx.Err().has_value();
    on_timeout = {};
    cancel();
    if (!h || timed_out) {
      (*tc)->Close();
      if (auto e = t->ctx.Err()) co_return Fail(*e);
      if (timed_out) co_return Fail(Error("net/http: TLS handshake timeout"));
      co_return Fail(h.error());
    }
    pc->conn = *tc;
  }
  pc->wire = NewWire(pc->conn);
  co_return pc;
}

// ---- gzip ----

Inflater::Inflater() {
  ok = inflateInit2(&zs, 16 + MAX_WBITS) == Z_OK;
  if (ok) inflateGetHeader(&zs, &head);
}

Inflater::~Inflater() {
  if (ok) inflateEnd(&zs);
}

Error Inflater::Failure(int rc) const {
  if (rc == Z_DATA_ERROR && head.done != 1) return Error("gzip: invalid header");
  std::string_view msg = zs.msg ? zs.msg : "";
  if (rc == Z_DATA_ERROR && (msg == "incorrect data check" || msg == "incorrect length check"))
    return Error("gzip: invalid checksum");
  if (rc == Z_DATA_ERROR) return Error("flate: corrupt input");
  return Error(fmt::format("gzip: {}", msg.empty() ? zError(rc) : msg));
}

Task<Result<size_t>> Inflater::Read(Response::Impl* im, net::Bytes buf) {
  if (err) co_return Fail(*err);
  if (!ok) {
    err = Error("gzip: out of memory");
    co_return Fail(*err);
  }
  if (buf.empty()) co_return size_t{0};
  for (;;) {
    if (zs.avail_in > 0) {
      if (member_done) {
        inflateReset(&zs);
        inflateGetHeader(&zs, &head);  // a reset forgets the header record
        member_done = false;
      }
      zs.next_out = buf.data();
      zs.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), UINT32_MAX));
      int rc = inflate(&zs, Z_NO_FLUSH);
      size_t n = std::min<size_t>(buf.size(), UINT32_MAX) - zs.avail_out;
      if (rc == Z_STREAM_END) {
        member_done = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        err = Failure(rc);
        if (n > 0) co_return n;
        co_return Fail(*err);
      }
      if (n > 0) co_return n;
      if (zs.avail_in > 0) continue;
    }
    auto r = co_await ReadRaw(im, in);
    if (!r) {
      if (!Is(r.error(), errs::EOF_())) co_return Fail(r.error());
      if (member_done || !any_input) co_return Fail(errs::EOF_());
      err = errs::UnexpectedEOF();
      co_return Fail(*err);
    }
    any_input = true;
    zs.next_in = in.data();
    zs.avail_in = static_cast<uInt>(*r);
  }
}

// ---- the call ----

std::string CanonicalHeaderKey(std::string_view name) {
  std::string s(name);
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return s;  // not a valid name: left as it is
  bool upper = true;
  for (auto& c : s) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return s;
}

Option WithSpecialProxy(std::string name) {
  return [name = std::move(name)](option& o) { o.specialProxy = name; };
}

void SetGlobalUA(std::string ua) {
  std::lock_guard lk(g_mu);
  g_ua = std::move(ua);
}

std::string GlobalUA() {
  std::lock_guard lk(g_mu);
  return g_ua;
}

Option WithCheckRedirect(RedirectCheck check) {
  return [check = std::move(check)](option& o) { o.checkRedirect = check; };
}

Option WithDialFunc(ConnectFunc dial) {
  return [dial = std::move(dial)](option& o) { o.dial = dial; };
}

Option WithoutRedirects() {
  return [](option& o) { o.noRedirects = true; };
}

void SetInnerHandler(InnerHandler h) {
  std::lock_guard lk(g_mu);
  g_inner = std::move(h);
}

InnerHandler CurrentInnerHandler() {
  std::lock_guard lk(g_mu);
  return g_inner;
}

namespace detail {
void SetWaitsForTesting(std::chrono::milliseconds tls_handshake, std::chrono::milliseconds expect_continue) {
  g_tls_wait_ms = tls_handshake.count();
  g_continue_wait_ms = expect_continue.count();
}
void ResetWaitsForTesting() { SetWaitsForTesting(kTLSHandshakeTimeout, kExpectContinueTimeout); }
}  // namespace detail

Task<Result<ResponsePtr>> HttpRequest(Context ctx, std::string rawurl, std::string method,
                                      std::map<std::string, std::vector<std::string>> header,
                                      std::string body, std::vector<Option> options) {
  option opt;
  for (auto& o : options) o(opt);
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto parsed = url::Parse(rawurl);
  if (!parsed) co_return Fail(parsed.error());
  if (method.empty() ||
      !std::all_of(method.begin(), method.end(), [](unsigned char c) { return IsTokenChar(c); }))
    co_return Fail(text::Errorf("net/http: invalid method %q", method));
  url::URL u = *parsed;

  Header h;
  for (auto& [name, values] : header)
    for (auto& v : values) h.emplace_back(CanonicalHeaderKey(name), v);
  if (FirstValue(h, "User-Agent").empty()) SetHeader(h, "User-Agent", GlobalUA());
  if (u.user)
    SetHeader(h, "Authorization",
              "Basic " + text::StdEncoding.EncodeToString(u.user->Username() + ":" +
                                                          u.user->Password().value_or("")));

  auto tlsBase = ca::GetTLSConfig(opt.caOption);
  if (!tlsBase) co_return Fail(tlsBase.error());

  Transport t{ctx, std::move(opt), *tlsBase, {}};
  for (int redirects = 0;; ++redirects) {
    std::string shown = u.Redacted();
    auto resp = co_await RoundTrip(&t, u, method, h, body);
    if (!resp) co_return Fail(text::Errorf("%s %q: %w", OpName(method), shown, resp.error()));
    int code = (*resp)->StatusCode;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    std::string loc = (*resp)->Get("Location");
    if (!redirect || loc.empty() || t.opt.noRedirects) co_return *resp;
    co_await Release(&t, *resp);
    if (redirects + 1 > kMaxRedirects)
      co_return Fail(text::Errorf("%s %q: stopped after %d redirects", OpName(method), shown, kMaxRedirects));
    auto next = u.Parse(loc);
    if (!next)
      co_return Fail(text::Errorf("%s %q: failed to parse Location header %q: %w", OpName(method), shown, loc,
                                  next.error()));
    if (t.opt.checkRedirect) {
      if (auto ok = t.opt.checkRedirect(u.String(), next->String(), redirects + 1); !ok)
        co_return Fail(text::Errorf("%s %q: %w", OpName(method), shown, ok.error()));
    }
    if (code == 303 || ((code == 301 || code == 302) && method != "GET" && method != "HEAD")) {
      if (method != "HEAD") method = "GET";
      body.clear();
      std::erase_if(h, [](auto& kv) { return kv.first == "Content-Type" || kv.first == "Content-Length"; });
    }
    // Credentials stay with their host (and its subdomains).
    if (!SameOrSubdomain(u.Hostname(), next->Hostname()))
      std::erase_if(h, [](auto& kv) {
        return kv.first == "Authorization" || kv.first == "Www-Authenticate" || kv.first == "Cookie" ||
               kv.first == "Cookie2";
      });
    u = *next;
  }
}

}  // namespace zarvo::http
