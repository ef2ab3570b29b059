#include "engine/component/http/http.h"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "engine/common/net/asio_stream.h"
#include "lib/tls/ssl/conn.h"
#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/common/url/url.h"

namespace zarvo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;
using async::Clock;

namespace {

constexpr int kMaxRedirects = 10;
// The transport's fixed settings.
constexpr size_t kMaxIdleConns = 100;
constexpr size_t kMaxIdleConnsPerHost = 2;  // the client's default per host
constexpr auto kIdleConnTimeout = std::chrono::seconds(30);
constexpr auto kTLSHandshakeTimeout = std::chrono::milliseconds(10000);
constexpr auto kExpectContinueTimeout = std::chrono::milliseconds(1000);
// A redirect's body is read this far so that its connection can carry the
// next hop; a longer one costs a new connection instead.
constexpr size_t kMaxBodySlurp = 2 << 10;
// Interim (1xx) responses skipped before the final one, at most.
constexpr int kMax1xxResponses = 5;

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

std::string FirstValue(const Header& h, std::string_view key) {
  for (auto& [k, v] : h)
    if (text::AsciiEqualFold(k, key)) return v;
  return "";
}

bool HasValue(const Header& h, std::string_view key) {
  return std::any_of(h.begin(), h.end(), [&](auto& kv) { return text::AsciiEqualFold(kv.first, key); });
}

// Whether a comma-separated header value lists token (any letter case).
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

// A request that may be sent again when a kept-alive connection turns out to
// have been closed by the server before it answered.
bool Replayable(const std::string& method, const Header& h) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         HasValue(h, "Idempotency-Key") || HasValue(h, "X-Idempotency-Key");
}

Task<Result<net::ConnPtr>> DialStep(Context ctx, const option& opt, std::string address) {
  std::string network = "tcp";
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

// One connection to a server (TLS already done for https), with the bytes
// read past the last response.
struct PersistConn {
  ~PersistConn() {
    if (conn) conn->Close();
  }
  std::string key;  // scheme://host:port
  net::ConnPtr conn;
  std::unique_ptr<net::AsioStream> stream;
  beast::flat_buffer buffer;
  Context::Registration on_cancel;  // closes the connection when the call's context ends
  Clock::time_point idle_since;
  bool reused = false;
};

// Undoes a gzip body (one or more members, as gzip streams may be
// concatenated).
struct Inflater {
  Inflater() {
    ok = inflateInit2(&zs, 16 + MAX_WBITS) == Z_OK;
    if (ok) inflateGetHeader(&zs, &head);
  }
  ~Inflater() {
    if (ok) inflateEnd(&zs);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  Error Failure(int rc) const {
    if (rc == Z_DATA_ERROR && head.done != 1) return Error("gzip: invalid header");
    std::string_view msg = zs.msg ? zs.msg : "";
    if (rc == Z_DATA_ERROR && (msg == "incorrect data check" || msg == "incorrect length check"))
      return Error("gzip: invalid checksum");
    if (rc == Z_DATA_ERROR) return Error("flate: corrupt input");
    return Error(fmt::format("gzip: {}", msg.empty() ? zError(rc) : msg));
  }

  z_stream zs{};
  gz_header head{};
  bool ok = false;
  bool member_done = false;  // the current member ended; another may follow
  bool any_input = false;
  std::optional<Error> err;  // sticky: a corrupt stream stays corrupt
  std::vector<uint8_t> in = std::vector<uint8_t>(32 * 1024);
};

}  // namespace

struct Response::Impl {
  std::unique_ptr<PersistConn> pc;
  std::optional<bh::response_parser<bh::buffer_body>> parser;
  Context ctx = Context::Background();
  // The connection may carry another request once this body is read.
  bool reusable = false;
  std::unique_ptr<Inflater> gz;

  Error WireError(const boost::system::error_code& ec) const {
    if (auto e = ctx.Err()) return *e;
    if (pc && pc->stream && pc->stream->last_error()) return *pc->stream->last_error();
    return Error(ec.message());
  }

  // The body as it comes over the wire.
  Task<Result<size_t>> ReadRaw(net::Bytes buf) {
    if (!pc) co_return Fail(errs::Closed());
    if (parser->is_done()) co_return Fail(errs::EOF_());
    if (buf.empty()) co_return size_t{0};
    auto& body = parser->get().body();
    body.data = buf.data();
    body.size = buf.size();
    auto [ec, n] =
        co_await bh::async_read(*pc->stream, pc->buffer, *parser, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == bh::error::need_buffer) ec = {};
    size_t got = buf.size() - parser->get().body().size;
    if (ec) {
      if (got > 0) co_return got;
      co_return Fail(WireError(ec));
    }
    if (got == 0 && parser->is_done()) co_return Fail(errs::EOF_());
    co_return got;
  }

  Task<Result<size_t>> ReadGzip(net::Bytes buf) {
    auto& g = *gz;
    if (g.err) co_return Fail(*g.err);
    if (!g.ok) {
      g.err = Error("gzip: out of memory");
      co_return Fail(*g.err);
    }
    if (buf.empty()) co_return size_t{0};
    for (;;) {
      if (g.zs.avail_in > 0) {
        if (g.member_done) {
          inflateReset(&g.zs);
          inflateGetHeader(&g.zs, &g.head);  // a reset forgets the header record
          g.member_done = false;
        }
        g.zs.next_out = buf.data();
        g.zs.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), UINT32_MAX));
        int rc = inflate(&g.zs, Z_NO_FLUSH);
        size_t n = std::min<size_t>(buf.size(), UINT32_MAX) - g.zs.avail_out;
        if (rc == Z_STREAM_END) {
          g.member_done = true;
        } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
          g.err = g.Failure(rc);
          if (n > 0) co_return n;
          co_return Fail(*g.err);
        }
        if (n > 0) co_return n;
        if (g.zs.avail_in > 0) continue;
      }
      auto r = co_await ReadRaw(g.in);
      if (!r) {
        if (!Is(r.error(), errs::EOF_())) co_return Fail(r.error());
        if (g.member_done || !g.any_input) co_return Fail(errs::EOF_());
        g.err = errs::UnexpectedEOF();
        co_return Fail(*g.err);
      }
      g.any_input = true;
      g.zs.next_in = g.in.data();
      g.zs.avail_in = static_cast<uInt>(*r);
    }
  }
};

Response::~Response() = default;

std::string Response::Get(std::string_view name) const { return FirstValue(Headers, name); }

Task<Result<size_t>> Response::Read(net::Bytes buf) {
  if (impl_->gz) co_return co_await impl_->ReadGzip(buf);
  co_return co_await impl_->ReadRaw(buf);
}

Task<Result<std::string>> Response::ReadAll() {
  std::string out;
  std::vector<uint8_t> buf(32 * 1024);
  for (;;) {
    auto n = co_await Read(buf);
    if (!n) {
      if (Is(n.error(), errs::EOF_())) co_return out;
      co_return Fail(n.error());
    }
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

void Response::Close() {
  if (impl_ && impl_->pc && impl_->pc->conn) impl_->pc->conn->Close();
}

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

void SetInnerHandler(InnerHandler h) {
  std::lock_guard lk(g_mu);
  g_inner = std::move(h);
}

namespace detail {
void SetWaitsForTesting(std::chrono::milliseconds tls_handshake, std::chrono::milliseconds expect_continue) {
  g_tls_wait_ms = tls_handshake.count();
  g_continue_wait_ms = expect_continue.count();
}
void ResetWaitsForTesting() { SetWaitsForTesting(kTLSHandshakeTimeout, kExpectContinueTimeout); }
}  // namespace detail

namespace {

// The connections of one call. Lives as long as the call follows redirects;
// the final response owns its connection.
struct Transport {
  Context ctx;
  option opt;
  ssl::ConfigPtr tls;
  std::deque<std::unique_ptr<PersistConn>> idle;  // oldest first

  std::unique_ptr<PersistConn> TakeIdle(const std::string& key) {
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

  void PutIdle(std::unique_ptr<PersistConn> pc) {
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
};

// A new connection to host:port; for https with the TLS handshake done,
// bounded by its own time limit.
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
  pc->stream = std::make_unique<net::AsioStream>(pc->conn);
  co_return pc;
}

// One request and the head of its answer, on one connection. The request is
// written while the answer is read, so a server may answer before it has
// taken the whole body; with "Expect: 100-continue" the body waits for the
// server's go-ahead (or a final answer, which leaves it unsent).
struct Exchange {
  explicit Exchange(const async::Executor& ex) : timer(ex) {}
  Response::Impl* im = nullptr;
  bh::request_serializer<bh::string_body>* sr = nullptr;
  bool head = false;
  bool expect = false;
  asio::steady_timer timer;
  bool answered = false;  // a 100, a final head or a read failure
  bool final_seen = false;
  bool received = false;  // any response head arrived
  bool read_failed = false, write_failed = false;
  bool body_unsent = false;
  std::optional<Error> err;  // the first failure

  void Failed(Error e, bool in_write) {
    if (!err) err = std::move(e);
    if (in_write) {
      write_failed = true;
      // A final answer already read stays readable.
      if (final_seen) return;
    } else {
      read_failed = true;
      answered = true;
      timer.cancel();
    }
    im->pc->conn->Close();
  }
};

Task<void> ReadHead(Exchange* x) {
  auto& im = *x->im;
  for (int interim = 0;;) {
    im.parser.emplace();
    im.parser->body_limit(boost::none);
    if (x->head) im.parser->skip(true);
    auto [ec, n] = co_await bh::async_read_header(*im.pc->stream, im.pc->buffer, *im.parser,
                                                  asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      x->Failed(im.WireError(ec), false);
      co_return;
    }
    x->received = true;
    int code = static_cast<int>(im.parser->get().result_int());
    if (code >= 100 && code <= 199 && code != 101) {
      if (code == 100 && !x->answered) {
        x->answered = true;
        x->timer.cancel();
      }
      if (++interim > kMax1xxResponses) {
        x->Failed(Error("net/http: too many 1xx informational responses"), false);
        co_return;
      }
      continue;
    }
    x->final_seen = true;
    x->answered = true;
    x->timer.cancel();
    co_return;
  }
}

Task<void> WriteRequest(Exchange* x) {
  auto& im = *x->im;
  if (!x->expect) {
    auto [ec, n] = co_await bh::async_write(*im.pc->stream, *x->sr, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) x->Failed(im.WireError(ec), true);
    co_return;
  }
  auto [hec, hn] =
      co_await bh::async_write_header(*im.pc->stream, *x->sr, asio::as_tuple(asio::use_awaitable));
  (void)hn;
  if (hec) {
    x->Failed(im.WireError(hec), true);
    co_return;
  }
  if (!x->answered) {
    x->timer.expires_after(std::chrono::milliseconds(g_continue_wait_ms.load()));
    auto [tec] = co_await x->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    (void)tec;
  }
  if (x->final_seen || x->read_failed) {
    x->body_unsent = true;
    co_return;
  }
  auto [ec, n] = co_await bh::async_write(*im.pc->stream, *x->sr, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec) x->Failed(im.WireError(ec), true);
}

// Sends the request on resp's connection and reads the answer's head.
// *retry tells whether the request may go again on a new connection: the
// kept-alive connection was found closed before anything came back.
Task<Result<void>> Send(Response* resp, url::URL u, std::string method, Header header, std::string body,
                        bool replayable, bool* retry) {
  auto& im = *resp->impl_;
  bh::request<bh::string_body> req;
  req.method_string(method);
  req.target(u.RequestURI());
  req.version(11);
  req.set(bh::field::host, u.host);
  // Compression is ours to undo only when the caller left it to us.
  bool add_gzip = FirstValue(header, "Accept-Encoding").empty() && FirstValue(header, "Range").empty() &&
                  method != "HEAD";
  for (auto& [k, v] : header) {
    // An empty User-Agent means: send none.
    if (k == "User-Agent" && v.empty()) continue;
    if (add_gzip && k == "Accept-Encoding") continue;
    req.insert(k, v);
  }
  if (add_gzip) req.set(bh::field::accept_encoding, "gzip");
  bool expect = !body.empty() && HasToken(FirstValue(header, "Expect"), "100-continue");
  bool has_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  req.body() = std::move(body);
  if (has_body) req.prepare_payload();
  bh::request_serializer<bh::string_body> sr(req);

  Exchange x(co_await asio::this_coro::executor);
  x.im = &im;
  x.sr = &sr;
  x.head = method == "HEAD";
  x.expect = expect;
  bool reused = im.pc->reused;
  {
    using namespace boost::asio::experimental::awaitable_operators;
    auto reader = ReadHead(&x);
    auto writer = WriteRequest(&x);
    co_await (std::move(reader) && std::move(writer));
  }
  if (x.read_failed) {
    *retry = reused && replayable && !x.received && !im.parser->got_some() && im.pc->buffer.size() == 0 &&
             !im.ctx.Err();
    co_return Fail(*x.err);
  }

  auto& msg = im.parser->get();
  resp->StatusCode = static_cast<int>(msg.result_int());
  resp->Status = fmt::format("{} {}", resp->StatusCode, std::string(msg.reason()));
  for (auto& f : msg) resp->Headers.emplace_back(CanonicalHeaderKey(f.name_string()), std::string(f.value()));
  im.reusable = !x.write_failed && !x.body_unsent && resp->StatusCode != 101 && req.keep_alive() &&
                im.parser->keep_alive();
  if (add_gzip && text::AsciiEqualFold(resp->Get("Content-Encoding"), "gzip")) {
    std::erase_if(resp->Headers,
                  [](auto& kv) { return kv.first == "Content-Encoding" || kv.first == "Content-Length"; });
    resp->Uncompressed = true;
    im.gz = std::make_unique<Inflater>();
  }
  co_return Result<void>{};
}

// One request, on a kept-alive connection to the same place when there is
// one; the response with its body unread.
Task<Result<ResponsePtr>> RoundTrip(Transport* t, url::URL u, std::string method, Header header,
                                    std::string body) {
  bool https = u.scheme == "https";
  if (!https && u.scheme != "http") co_return Fail(text::Errorf("unsupported protocol scheme %q", u.scheme));
  std::string host = u.Hostname();
  if (host.empty()) co_return Fail(Error("http: no Host in request URL"));
  std::string port = u.Port().empty() ? (https ? "443" : "80") : u.Port();
  std::string key = u.scheme + "://" + text::AsciiToLower(dialer::JoinHostPort(host, port));
  bool replayable = Replayable(method, header);

  for (;;) {
    auto pc = t->TakeIdle(key);
    if (!pc) {
      auto c = co_await Connect(t, key, https, host, port);
      if (!c) co_return Fail(c.error());
      pc = std::move(*c);
    }
    auto resp = std::make_shared<Response>();
    resp->impl_ = std::make_unique<Response::Impl>();
    resp->impl_->ctx = t->ctx;
    resp->impl_->pc = std::move(pc);
    bool retry = false;
    auto sent = co_await Send(resp.get(), u, method, header, body, replayable, &retry);
    if (sent) co_return resp;
    if (!retry) co_return Fail(sent.error());
    // The server had closed the idle connection: try the next one, or a new one.
  }
}

// Done with a redirect's response: a short body is read to its end so that
// the connection can carry the next hop.
Task<void> Release(Transport* t, ResponsePtr resp) {
  auto& im = *resp->impl_;
  if (!im.reusable || !im.pc) {
    resp->Close();
    co_return;
  }
  std::vector<uint8_t> scratch(kMaxBodySlurp);
  size_t total = 0;
  while (!im.parser->is_done() && total < kMaxBodySlurp) {
    auto n = co_await im.ReadRaw(net::Bytes(scratch).subspan(total));
    if (!n) break;
    total += *n;
  }
  if (im.parser->is_done() && im.pc->buffer.size() == 0 && !im.ctx.Err())
    t->PutIdle(std::move(im.pc));
  else
    resp->Close();
}

}  // namespace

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
    if (!redirect || loc.empty()) co_return *resp;
    co_await Release(&t, *resp);
    if (redirects + 1 > kMaxRedirects)
      co_return Fail(text::Errorf("%s %q: stopped after %d redirects", OpName(method), shown, kMaxRedirects));
    auto next = u.Parse(loc);
    if (!next)
      co_return Fail(text::Errorf("%s %q: failed to parse Location header %q: %w", OpName(method), shown, loc,
                                  next.error()));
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
