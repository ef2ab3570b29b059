#include "engine/component/http/http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "engine/common/net/asio_stream.h"
#include "engine/common/ssl/conn.h"
#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/common/url/url.h"

namespace zarvo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;

namespace {

constexpr int kMaxRedirects = 10;
constexpr auto kTLSHandshakeTimeout = std::chrono::seconds(10);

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

// "GET" -> "Get", as the client's error texts write the operation.
std::string OpName(std::string_view method) {
  std::string s(method);
  for (size_t i = 1; i < s.size(); ++i) s[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[i])));
  return s;
}

// The destination is the origin or one of its subdomains: credentials may
// follow the redirect.
bool SameOrSubdomain(const std::string& from, const std::string& to) {
  if (text::AsciiEqualFold(from, to)) return true;
  return to.size() > from.size() && to[to.size() - from.size() - 1] == '.' &&
         text::AsciiEqualFold(std::string_view(to).substr(to.size() - from.size()), from);
}

Task<Result<net::ConnPtr>> DialStep(Context ctx, const option& opt, std::string address) {
  if (opt.dialer) co_return co_await opt.dialer->DialContext(ctx, "tcp", address);
  InnerHandler inner;
  {
    std::lock_guard lk(g_mu);
    inner = g_inner;
  }
  if (inner) {
    if (auto c = inner(address, opt.specialProxy)) co_return *c;
  }
  // No tunnel yet, or an address it cannot take: dial directly.
  co_return co_await dialer::DialContext(ctx, "tcp", address);
}

}  // namespace

struct Response::Impl {
  net::ConnPtr conn;
  std::unique_ptr<net::AsioStream> stream;
  beast::flat_buffer buffer;
  bh::response_parser<bh::buffer_body> parser;
  Context ctx = Context::Background();
  Context::Registration on_cancel;  // closes the connection when ctx ends

  Error Fail(const boost::system::error_code& ec) const {
    if (auto e = ctx.Err()) return *e;
    if (stream && stream->last_error()) return *stream->last_error();
    return Error(ec.message());
  }
};

Response::~Response() {
  if (impl_ && impl_->conn) impl_->conn->Close();
}

std::string Response::Get(std::string_view name) const { return FirstValue(Headers, name); }

Task<Result<size_t>> Response::Read(net::Bytes buf) {
  auto& im = *impl_;
  if (im.parser.is_done()) co_return Fail(errs::EOF_());
  if (buf.empty()) co_return size_t{0};
  auto& body = im.parser.get().body();
  body.data = buf.data();
  body.size = buf.size();
  auto [ec, n] = co_await bh::async_read(*im.stream, im.buffer, im.parser, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec == bh::error::need_buffer) ec = {};
  size_t got = buf.size() - im.parser.get().body().size;
  if (ec) {
    if (got > 0) co_return got;
    co_return Fail(im.Fail(ec));
  }
  if (got == 0 && im.parser.is_done()) co_return Fail(errs::EOF_());
  co_return got;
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
  if (impl_ && impl_->conn) impl_->conn->Close();
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string s(name);
  for (unsigned char c : s)
    if (!IsTokenChar(c)) return s;  // not a valid name: left as it is
  bool upper = true;
  for (auto& c : s) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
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

namespace {

// One request on a new connection; the response with its body unread.
Task<Result<ResponsePtr>> RoundTrip(Context ctx, url::URL u, std::string method, Header header, std::string body,
                                    option opt, ssl::ConfigPtr tlsBase) {
  bool https = u.scheme == "https";
  if (!https && u.scheme != "http") co_return Fail(text::Errorf("unsupported protocol scheme %q", u.scheme));
  std::string host = u.Hostname();
  if (host.empty()) co_return Fail(Error("http: no Host in request URL"));
  std::string port = u.Port().empty() ? (https ? "443" : "80") : u.Port();
  auto conn = co_await DialStep(ctx, opt, dialer::JoinHostPort(host, port));
  if (!conn) co_return Fail(conn.error());

  auto resp = std::make_shared<Response>();
  resp->impl_ = std::make_unique<Response::Impl>();
  auto& im = *resp->impl_;
  im.ctx = ctx;
  im.conn = *conn;
  net::ConnPtr raw_conn = *conn;
  im.on_cancel = ctx.OnDone([raw_conn] { raw_conn->Close(); });

  if (https) {
    auto cfg = tlsBase->Clone();
    if (cfg->ServerName.empty()) cfg->ServerName = host;
    auto tc = ssl::Client(*conn, cfg);
    if (!tc) co_return Fail(tc.error());
    (void)(*tc)->SetDeadline(std::chrono::steady_clock::now() + kTLSHandshakeTimeout);
    auto h = co_await (*tc)->Handshake();
    if (!h) {
      (*tc)->Close();
      if (auto e = ctx.Err()) co_return Fail(*e);
      if (Is(h.error(), errs::DeadlineExceeded())) co_return Fail(Error("net/http: TLS handshake timeout"));
      co_return Fail(h.error());
    }
    (void)(*tc)->SetDeadline(std::nullopt);
    im.conn = *tc;
  }
  im.stream = std::make_unique<net::AsioStream>(im.conn);

  bh::request<bh::string_body> req;
  req.method_string(method);
  req.target(u.RequestURI());
  req.version(11);
  req.set(bh::field::host, u.host);
  for (auto& [k, v] : header) {
    // An empty User-Agent means: send none.
    if (k == "User-Agent" && v.empty()) continue;
    req.insert(k, v);
  }
  bool has_body = !body.empty() || method == "POST" || method == "PUT" || method == "PATCH";
  req.body() = std::move(body);
  if (has_body) req.prepare_payload();

  auto [wec, wn] = co_await bh::async_write(*im.stream, req, asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return Fail(im.Fail(wec));

  im.parser.body_limit(boost::none);
  if (method == "HEAD") im.parser.skip(true);
  auto [rec, rn] = co_await bh::async_read_header(*im.stream, im.buffer, im.parser, asio::as_tuple(asio::use_awaitable));
  (void)rn;
  if (rec) co_return Fail(im.Fail(rec));
  auto& msg = im.parser.get();
  resp->StatusCode = static_cast<int>(msg.result_int());
  resp->Status = fmt::format("{} {}", resp->StatusCode, std::string(msg.reason()));
  for (auto& f : msg) resp->Headers.emplace_back(CanonicalHeaderKey(f.name_string()), std::string(f.value()));
  co_return resp;
}

}  // namespace

Task<Result<ResponsePtr>> HttpRequest(Context ctx, std::string rawurl, std::string method,
                                      std::map<std::string, std::vector<std::string>> header, std::string body,
                                      std::vector<Option> options) {
  option opt;
  for (auto& o : options) o(opt);
  std::transform(method.begin(), method.end(), method.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  auto parsed = url::Parse(rawurl);
  if (!parsed) co_return Fail(parsed.error());
  if (method.empty() || !std::all_of(method.begin(), method.end(), [](unsigned char c) { return IsTokenChar(c); }))
    co_return Fail(text::Errorf("net/http: invalid method %q", method));
  url::URL u = *parsed;

  Header h;
  for (auto& [name, values] : header)
    for (auto& v : values) h.emplace_back(CanonicalHeaderKey(name), v);
  if (FirstValue(h, "User-Agent").empty()) SetHeader(h, "User-Agent", GlobalUA());
  if (u.user) SetHeader(h, "Authorization", "Basic " + text::StdEncoding.EncodeToString(u.user->Username() + ":" + u.user->Password().value_or("")));

  auto tlsBase = ca::GetTLSConfig(opt.caOption);
  if (!tlsBase) co_return Fail(tlsBase.error());

  for (int redirects = 0;; ++redirects) {
    std::string shown = u.Redacted();
    auto resp = co_await RoundTrip(ctx, u, method, h, body, opt, *tlsBase);
    if (!resp) co_return Fail(text::Errorf("%s %q: %w", OpName(method), shown, resp.error()));
    int code = (*resp)->StatusCode;
    bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    std::string loc = (*resp)->Get("Location");
    if (!redirect || loc.empty()) co_return *resp;
    (*resp)->Close();
    if (redirects + 1 > kMaxRedirects)
      co_return Fail(text::Errorf("%s %q: stopped after %d redirects", OpName(method), shown, kMaxRedirects));
    auto next = u.Parse(loc);
    if (!next)
      co_return Fail(text::Errorf("%s %q: failed to parse Location header %q: %w", OpName(method), shown, loc, next.error()));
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
