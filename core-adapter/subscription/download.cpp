// The subscription download: the request record, the HTTP/1.1 exchange
// over the route's connection (a proxy tunnel or request line, TLS), the
// redirect policy and the checks of the answer.
#include "core-adapter/subscription/download.h"

#include <array>
#include <memory>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/protocol/envelope.h"
#include "core-adapter/protocol/network_error.h"
#include "core-adapter/runtime/wait_on_runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/text/unicode.h"
#include "engine/common/value/json.h"
#include "engine/transport/socks5/socks5.h"
#include "lib/tls/ssl/config.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::coreadapter::subscription {

namespace {

// Milliseconds. decodeDownloadOptions fills this in when the payload gives no timeout or 0.
constexpr int64_t kDefaultTimeoutMs = 5000;
constexpr size_t kMaxUserAgent = 512;
constexpr size_t kMaxBody = 10 * 1024 * 1024;
constexpr size_t kMaxHead = 1 << 20;
// Counts requests, not redirects: the first one plus five followed redirects.
constexpr int kMaxRequests = 6;
// The names go into the reply in this spelling and order, whatever letter case the server used.
constexpr std::array<std::string_view, 7> kProfileHeaders{"api-type",
                                                          "api-url",
                                                          "profile-title",
                                                          "profile-update-interval",
                                                          "profile-web-page-url",
                                                          "subscription-userinfo",
                                                          "content-disposition"};

Error apiError(std::string_view code, std::string message, bool retryable) {
  return protocol::NewAPIError(std::string(code), std::move(message), retryable);
}

Error redirectRefused() { return apiError("SUBSCRIPTION_REDIRECT", "订阅跳转地址无效或跳转次数过多", false); }

// Folds ASCII letters only, without the locale; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Headers stay in arrival order with repeated names kept, so Get answers with the earliest.
struct Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // The first value of a header (any letter case), "" when absent.
  std::string Get(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (equalFold(k, name)) return v;
    // An absent header and one with an empty value look the same to callers: a redirect with an
    // empty Location is handled as one without it.
    return "";
  }
};

// Reads a connection through a buffer: lines of the head, then the body.
class Reader {
 public:
  explicit Reader(net::ConnPtr conn) : conn_(std::move(conn)) {}

  // More bytes into the buffer; false at the end of the stream.
  Task<Result<bool>> Fill() {
    // The chunk is part of the coroutine's frame, so it stays valid while the read is suspended.
    std::array<uint8_t, 16 * 1024> chunk;
    auto op = conn_->Read(net::Bytes(chunk.data(), chunk.size()));
    auto n = co_await std::move(op);
    if (!n) {
      // The end of the stream is an answer here, not an error. Line and Take decide whether the
      // data was complete without more.
      if (Is(n.error(), errs::EOF_())) co_return false;
      co_return Fail(std::move(n.error()));
    }
    buf_.append(reinterpret_cast<const char*>(chunk.data()), *n);
    co_return *n > 0;
  }

  // One line without its CR LF; the head's limit counts every line.
  Task<Result<std::string>> Line() {
    for (;;) {
      // The search starts at pos_ again after each Fill, so a CR at the end of one read and its LF
      // at the start of the next are still found together.
      if (auto at = buf_.find("\r\n", pos_); at != std::string::npos) {
        std::string line = buf_.substr(pos_, at - pos_);
        // The two bytes of the line ending count too: "HTTP/1.1 200 OK" adds 17.
        head_ += at + 2 - pos_;
        pos_ = at + 2;
        co_return line;
      }
      // Lines already given out plus the unfinished one. Without this check a server that never
      // sends a CR LF would make the buffer grow without end. It runs before each read, so the
      // total can pass the limit by one chunk at most.
      if (head_ + buf_.size() - pos_ > kMaxHead)
        co_return Fail(Error("net/http: server response headers exceeded 1048576 bytes; aborted"));
      auto more = co_await Fill();
      if (!more) co_return Fail(std::move(more.error()));
      // A stream that ends before the line does is a failure, so a head cut short is never taken
      // for a whole one.
      if (!*more) co_return Fail(errs::UnexpectedEOF());
    }
  }

  // Up to n body bytes; fewer only at the end of the stream when to_end.
  // With the buffer drained a large body is read straight into its string.
  Task<Result<std::string>> Take(size_t n, bool to_end) {
    constexpr size_t kDirect = 64 * 1024;
    std::string out;
    // With to_end, n is a cap and not a size; reserving it would take 10 MiB for even a tiny
    // document.
    if (!to_end) out.reserve(n);
    while (n > 0) {
      // Both conditions matter: bytes still in the buffer come first in the stream, and n >=
      // kDirect keeps a full read from passing the n bytes asked for.
      if (pos_ == buf_.size() && n >= kDirect) {
        buf_.clear();
        pos_ = 0;
        const size_t at = out.size();
        // The string is grown before the read to give it room, then cut back to the k bytes that
        // arrived, also when the read fails.
        out.resize(at + kDirect);
        auto op = conn_->Read(net::Bytes(reinterpret_cast<uint8_t*>(out.data() + at), kDirect));
        auto got = co_await std::move(op);
        const size_t k = got ? *got : 0;
        out.resize(at + k);
        // An end-of-stream error passes through to the k == 0 test, which treats it like an empty
        // read.
        if (!got && !Is(got.error(), errs::EOF_())) co_return Fail(std::move(got.error()));
        if (k == 0) {
          if (to_end) co_return out;
          co_return Fail(errs::UnexpectedEOF());
        }
        n -= k;
        continue;
      }
      if (pos_ == buf_.size()) {
        // Fill appends, so the used bytes are dropped first, and pos_ has to return to 0 together
        // with them.
        buf_.clear();
        pos_ = 0;
        auto more = co_await Fill();
        if (!more) co_return Fail(std::move(more.error()));
        if (!*more) {
          if (to_end) co_return out;
          co_return Fail(errs::UnexpectedEOF());
        }
      }
      // At least one byte is waiting here, since Fill reports true only for a non-empty read; each
      // pass therefore makes progress.
      size_t k = std::min(n, buf_.size() - pos_);
      out.append(buf_, pos_, k);
      pos_ += k;
      n -= k;
    }
    co_return out;
  }

 private:
  net::ConnPtr conn_;
  // Bytes before pos_ are used up; those from pos_ on are still to be handed out. Body bytes that
  // arrived with the head wait here for Take.
  std::string buf_;
  size_t pos_ = 0;
  // Never reset, so the heads of interim answers and the size lines of a chunked body count toward
  // kMaxHead as well.
  size_t head_ = 0;
};

// The reader is shared with readBody because it may already hold the start of the body when the
// head ends.
Task<Result<Response>> readHead(std::shared_ptr<Reader> r) {
  for (;;) {
    auto status_line = co_await r->Line();
    if (!status_line) co_return Fail(std::move(status_line.error()));
    // "HTTP/1.1 200 OK"
    const std::string& s = *status_line;
    // The length test comes first because it makes the fixed positions valid: the space at 8 and
    // the three status digits at 9 to 11.
    if (s.size() < 12 || !s.starts_with("HTTP/1.") || s[8] != ' ')
      co_return Fail(Error("malformed HTTP response \"" + s.substr(0, 64) + "\""));
    Response resp;
    for (size_t i = 9; i < 12; ++i) {
      if (s[i] < '0' || s[i] > '9') co_return Fail(Error("malformed HTTP status code"));
      resp.status = resp.status * 10 + (s[i] - '0');
    }
    for (;;) {
      auto line = co_await r->Line();
      if (!line) co_return Fail(std::move(line.error()));
      if (line->empty()) break;
      auto colon = line->find(':');
      if (colon == std::string::npos || colon == 0) co_return Fail(Error("malformed MIME header line"));
      std::string value = line->substr(colon + 1);
      // Blanks around the value are cut: for " a b " b is 1 and e is 3, which leaves "a b". A
      // value of blanks alone has no b and becomes empty.
      size_t b = value.find_first_not_of(" \t"), e = value.find_last_not_of(" \t");
      value = b == std::string::npos ? std::string() : value.substr(b, e - b + 1);
      resp.headers.emplace_back(line->substr(0, colon), std::move(value));
    }
    // Interim answers other than a protocol switch are skipped.
    if (resp.status >= 100 && resp.status < 200 && resp.status != 101) continue;
    co_return resp;
  }
}

// The body through the size cap: at most kMaxBody + 1 bytes are kept.
Task<Result<std::string>> readBody(std::shared_ptr<Reader> r, Response resp) {
  std::string body;
  // Three ways to find the end of the body, in this order: chunks, a Content-Length, the end of
  // the connection. With both headers present the chunks win and the length is ignored.
  if (equalFold(resp.Get("Transfer-Encoding"), "chunked")) {
    for (;;) {
      auto size_line = co_await r->Line();
      if (!size_line) co_return Fail(std::move(size_line.error()));
      size_t n = 0, i = 0;
      // Hex digits up to the first other character, so a chunk extension is ignored: "1a;x" gives
      // 1 * 16 + 10 = 26.
      for (; i < size_line->size(); ++i) {
        char c = (*size_line)[i];
        int d = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
        if (d < 0) break;
        // Tested before the multiplication, which keeps n far from overflowing however many digits
        // the server sends.
        if (n > (kMaxBody + 1) * 16) co_return Fail(Error("http chunk length too large"));
        n = n * 16 + static_cast<size_t>(d);
      }
      if (i == 0) co_return Fail(Error("invalid byte in chunk length"));
      // The zero chunk ends the body. Any trailer lines stay unread, which does no harm as the
      // connection carries no further request.
      if (n == 0) break;
      // body.size() is at most kMaxBody here, because a longer body has already returned below, so
      // the subtraction cannot wrap and want is at least 1.
      const size_t want = std::min(n, kMaxBody + 1 - body.size());
      auto t = co_await r->Take(want, false);
      if (!t) co_return Fail(std::move(t.error()));
      body += *t;
      // One byte over the cap is enough for fetchSubscription to refuse the document. This has to
      // come before the line ending is read, as the chunk may have been taken only in part.
      if (body.size() > kMaxBody) co_return body;
      // The CR LF behind the chunk's data has to be used up, or the next pass would read it as an
      // empty size line and fail.
      auto crlf = co_await r->Line();
      if (!crlf) co_return Fail(std::move(crlf.error()));
    }
    co_return body;
  }
  if (std::string cl = resp.Get("Content-Length"); !cl.empty()) {
    size_t n = 0;
    for (char c : cl) {
      // The bound on n is tested before each further digit, so a very long number fails here
      // instead of overflowing.
      if (c < '0' || c > '9' || n > kMaxBody * 10) co_return Fail(Error("bad Content-Length \"" + cl + "\""));
      n = n * 10 + static_cast<size_t>(c - '0');
    }
    // A declared 20 MiB is read only to one byte past the cap. A length of 0 returns at once
    // without touching the connection.
    co_return co_await r->Take(std::min(n, kMaxBody + 1), false);
  }
  // Without either header only the close of the connection marks the end, so a stream that stops
  // early cannot be told from a complete one.
  co_return co_await r->Take(kMaxBody + 1, true);
}

std::string defaultPort(const url::URL& u) {
  std::string port = u.Port();
  if (!port.empty()) return port;
  return u.scheme == "https" ? "443" : "80";
}

// The default alpn serves the TLS to an "https" proxy; a caller's own list applies to the origin
// only.
Task<Result<net::ConnPtr>> startTLS(async::Context ctx, net::ConnPtr conn, std::string server_name,
                                    ssl::CertPoolPtr roots, std::vector<std::string> alpn = {"http/1.1"}) {
  auto cfg = std::make_shared<ssl::Config>();
  cfg->ServerName = std::move(server_name);
  cfg->RootCAs = std::move(roots);
  cfg->NextProtos = std::move(alpn);
  auto tls = ssl::Client(std::move(conn), cfg);
  if (!tls) co_return Fail(std::move(tls.error()));
  // The handshake is completed here, so its failure is returned before the request or a CONNECT is
  // written.
  auto hs = (*tls)->HandshakeContext(std::move(ctx));
  if (auto r = co_await std::move(hs); !r) co_return Fail(std::move(r.error()));
  co_return net::ConnPtr(std::move(*tls));
}

// data is taken by value so that the bytes live in this coroutine's frame until the write is done.
Task<Result<void>> writeAll(net::ConnPtr conn, std::string data) {
  auto op = conn->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  auto n = co_await std::move(op);
  if (!n) co_return Fail(std::move(n.error()));
  co_return Result<void>{};
}

}  // namespace

Task<Result<SubscriptionLink>> openSubscriptionLink(async::Context ctx, url::URL target,
                                                    std::optional<url::URL> proxy, Routes routes,
                                                    std::vector<std::string> alpn) {
  const std::string origin = netip::JoinHostPort(target.Hostname(), defaultPort(target));
  SubscriptionLink link;
  if (!proxy) {
    auto op = routes.dial(ctx, "tcp", origin);
    auto c = co_await std::move(op);
    if (!c) co_return Fail(std::move(c.error()));
    link.conn = std::move(*c);
  } else {
    // Only the proxy is dialled; the origin's address travels inside the SOCKS or CONNECT request.
    auto op = routes.dial(ctx, "tcp", netip::JoinHostPort(proxy->Hostname(), defaultPort(*proxy)));
    auto c = co_await std::move(op);
    if (!c) co_return Fail(std::move(c.error()));
    link.conn = std::move(*c);
    // SOCKS tunnels "http" targets too, so absoluteForm stays false and the request looks like a
    // direct one.
    if (proxy->scheme == "socks5" || proxy->scheme == "socks5h") {
      auto hs =
          socks5::ClientHandshake(link.conn, socks5::ParseAddr(origin), socks5::kCmdConnect, std::nullopt);
      if (auto r = co_await std::move(hs); !r) co_return Fail(std::move(r.error()));
    } else {
      // TLS to the proxy itself, under the proxy's name. For an "https" target the origin's TLS
      // later runs inside it.
      if (proxy->scheme == "https") {
        auto tls = startTLS(ctx, link.conn, proxy->Hostname(), routes.roots);
        auto t = co_await std::move(tls);
        if (!t) co_return Fail(std::move(t.error()));
        link.conn = std::move(*t);
      }
      // A plain request needs no tunnel: the proxy reads the full URL from the request line.
      // Returning here skips CONNECT.
      if (target.scheme == "http") {
        link.absoluteForm = true;
        co_return link;
      }
      auto w = writeAll(link.conn, "CONNECT " + origin + " HTTP/1.1\r\nHost: " + origin + "\r\n\r\n");
      if (auto r = co_await std::move(w); !r) co_return Fail(std::move(r.error()));
      // The tunnel's answer is read byte by byte so that nothing of the
      // origin's TLS is swallowed.
      std::string head;
      // The size test keeps head.size() - 4 from wrapping while fewer than four bytes have
      // arrived.
      while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (head.size() > kMaxHead) co_return Fail(Error("proxy CONNECT response too large"));
        uint8_t b = 0;
        auto rd = link.conn->Read(net::Bytes(&b, 1));
        auto n = co_await std::move(rd);
        if (!n) co_return Fail(std::move(n.error()));
        if (*n == 1) head.push_back(static_cast<char>(b));
      }
      // In "HTTP/1.1 200 OK" the four characters from position 8 are " 200". Any other status
      // fails with the proxy's status line as the error text.
      if (head.size() < 12 || head.compare(8, 4, " 200") != 0)
        co_return Fail(Error(head.substr(0, head.find("\r\n"))));
    }
  }
  // Whichever branch ran, link.conn now carries bytes to the origin, so TLS goes on top in the
  // same way.
  if (target.scheme == "https") {
    auto tls = startTLS(ctx, link.conn, target.Hostname(), routes.roots, std::move(alpn));
    auto t = co_await std::move(tls);
    if (!t) co_return Fail(std::move(t.error()));
    // Read before the move below hands the TLS connection over to link.
    if (auto* conn = dynamic_cast<ssl::TlsConn*>(t->get())) link.protocol = conn->State().NegotiatedProtocol;
    link.conn = std::move(*t);
  }
  co_return link;
}

namespace {

// The body must be read through reader, not conn, since the reader may have buffered part of it;
// conn is kept for closing.
struct Exchange {
  Response resp;
  std::shared_ptr<Reader> reader;
  net::ConnPtr conn;
};

// One request on a fresh connection; the answer's head.
Task<Result<Exchange>> roundTrip(async::Context ctx, url::URL target, std::optional<url::URL> proxy,
                                 Routes routes, std::string user_agent) {
  // Uses the default alpn, "http/1.1", because the request below is written in that form.
  auto opening = openSubscriptionLink(ctx, target, proxy, routes);
  auto link = co_await std::move(opening);
  if (!link) co_return Fail(std::move(link.error()));
  url::URL line_url = target;
  // String() would carry the fragment into the absolute form, and a fragment is not part of what
  // is sent to a server.
  line_url.fragment.clear();
  line_url.raw_fragment.clear();
  std::string req =
      "GET " + (link->absoluteForm ? line_url.String() : target.RequestURI()) + " HTTP/1.1\r\n";
  req += "Host: " + target.host + "\r\n";
  // The text is written unescaped and relies on validSubscriptionUserAgent having refused line
  // breaks. decodeDownloadOptions runs that check; a caller that goes straight to
  // fetchSubscription has to run it too.
  if (!user_agent.empty()) req += "User-Agent: " + user_agent + "\r\n";
  req += "Sec-App-Name: zarvo\r\n";
  req += "Accept: application/yaml,text/yaml,text/plain,application/octet-stream\r\n";
  // Each request has its own connection, and asking for the close lets a body without a length end
  // with the stream.
  req += "Connection: close\r\n\r\n";
  auto w = writeAll(link->conn, std::move(req));
  if (auto r = co_await std::move(w); !r) co_return Fail(std::move(r.error()));
  Exchange ex{{}, std::make_shared<Reader>(link->conn), link->conn};
  auto head = readHead(ex.reader);
  auto resp = co_await std::move(head);
  if (!resp) co_return Fail(std::move(resp.error()));
  ex.resp = std::move(*resp);
  co_return ex;
}

Task<Result<std::optional<url::URL>>> answered(Result<std::optional<url::URL>> proxy) {
  co_return std::move(proxy);
}

// Other 3xx answers, such as 304, are not followed and come back as a reply with the bare status.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

SystemProxyFunc immediateSystemProxy(ImmediateSystemProxy lookup) {
  // The lookup runs during the call itself, before the task is awaited, and the context is not
  // passed on to it.
  return [lookup = std::move(lookup)](async::Context, url::URL target, DownloadOptions options) {
    return answered(lookup(target, options));
  };
}

bool validSubscriptionURL(const url::URL& u) {
  return (u.scheme == "http" || u.scheme == "https") && !u.Hostname().empty() && !u.user;
}

bool validSubscriptionUserAgent(std::string_view ua) {
  if (ua.size() > kMaxUserAgent) return false;
  // The unsigned type matters: as a signed char, bytes from 0x80 up would be negative and fail the
  // < 0x20 test, refusing UTF-8 text.
  for (unsigned char c : ua)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

Result<std::pair<DownloadOptions, url::URL>> decodeDownloadOptions(std::string_view payload) {
  DownloadOptions o;
  const protocol::JSONField fields[] = {
      {"url", &o.url},
      {"userAgent", &o.userAgent},
      {"route", &o.route},
      {"timeout", &o.timeout},
      {"physicalNetwork", &o.physicalNetwork},
      {"physicalDNS", &o.physicalDNS},
      {"systemProxy", &o.systemProxy},
  };
  if (auto r = protocol::decodePayload(payload, "subscriptionDownloadOptions", fields); !r)
    return Fail(std::move(r.error()));
  // The upper bound is about 24.8 days. A negative value is refused, not replaced by the default.
  if (o.timeout && (*o.timeout < 0 || *o.timeout > 2147483647))
    return Fail(apiError("INVALID_REQUEST", "订阅超时时间超出允许范围", false));
  // From here on timeout always holds a value; subscriptionDownload dereferences it without a
  // test.
  if (!o.timeout || *o.timeout == 0) o.timeout = kDefaultTimeoutMs;
  auto u = url::Parse(o.url);
  if (!u || !validSubscriptionURL(*u) || !validSubscriptionUserAgent(o.userAgent))
    return Fail(apiError("INVALID_REQUEST", "订阅请求参数无效", false));
  return std::make_pair(std::move(o), std::move(*u));
}

Error subscriptionRequestError(const async::Context& ctx, const Error& err) {
  // The deadline is tested before the error is looked at, since running out of time often surfaces
  // as a cancelled or broken read. Past the deadline even an APIError is reported as a timeout.
  if (auto deadline = ctx.Deadline(); deadline && async::Clock::now() >= *deadline)
    return apiError("SUBSCRIPTION_TIMEOUT", "更新订阅超时", true);
  if (protocol::AsAPIError(err)) return err;
  return apiError("SUBSCRIPTION_NETWORK", std::string(protocol::networkErrorKind(err)), true);
}

Result<url::URL> subscriptionRedirectTarget(const url::URL& current, std::string_view location,
                                            int requests) {
  auto next = current.Parse(location);
  if (!next) return Fail(std::move(next.error()));
  // requests counts those already answered: after the fifth a redirect is still followed, after
  // the sixth it is refused. Going from http to https is allowed, the reverse is not.
  if (requests >= kMaxRequests || !validSubscriptionURL(*next) ||
      (current.scheme == "https" && next->scheme != "https"))
    return Fail(redirectRefused());
  return std::move(*next);
}

Task<Result<DownloadReply>> fetchSubscription(async::Context ctx, url::URL target, Routes routes,
                                              DownloadOptions options) {
  const bool via_system = options.route == "system-proxy";
  std::optional<url::URL> proxy;
  if (via_system) {
    auto lookup = routes.systemProxy(ctx, target, options);
    auto found = co_await std::move(lookup);
    // Asked before found is examined, so a lookup cut off by the time limit is reported as a
    // timeout and not as a proxy that could not be read.
    if (ctx.Done()) co_return Fail(subscriptionRequestError(ctx, *ctx.Err()));
    if (!found) co_return Fail(apiError("SUBSCRIPTION_PROXY_RESOLVE", "无法读取该订阅地址的系统代理", true));
    // Two layers: the Result says whether the lookup worked, the optional whether this URL has a
    // proxy. Having none is an error here; the download does not switch to the direct route by
    // itself.
    if (!*found)
      co_return Fail(apiError("SUBSCRIPTION_NO_SYSTEM_PROXY", "当前订阅网址未配置系统代理", false));
    proxy = std::move(**found);
  } else if (options.route != "direct") {
    co_return Fail(Error("更新订阅失败"));
  }

  url::URL current = target;
  int requests = 0;
  for (;;) {
    // Every step races the time limit; the loser is cancelled.
    auto trip = async::Bind(ctx, roundTrip(ctx, current, proxy, routes, options.userAgent));
    auto ex = co_await std::move(trip);
    if (!ex) co_return Fail(subscriptionRequestError(ctx, ex.error()));
    ++requests;
    // Closes the connection on every way out of this pass, including the continue after a redirect
    // and the early returns. It must outlive the reading of the body.
    struct Closer {
      net::ConnPtr conn;
      ~Closer() { conn->Close(); }
    } closer{ex->conn};
    const Response& resp = ex->resp;

    if (isRedirect(resp.status)) {
      if (std::string location = resp.Get("Location"); !location.empty()) {
        auto next = subscriptionRedirectTarget(current, location, requests);
        if (!next) co_return Fail(subscriptionRequestError(ctx, next.error()));
        // The proxy was looked up for this one URL and the next may need another, so the new
        // address goes back to the caller instead of being followed. requests counts only this
        // call's single request on this route.
        if (via_system) {
          DownloadReply reply;
          reply.status = resp.status;
          reply.redirect = next->String();
          co_return reply;
        }
        current = std::move(*next);
        continue;
      }
    }
    DownloadReply reply;
    reply.status = resp.status;
    // An HTTP error status is a successful reply without text, not a failure; its body is not
    // read.
    if (resp.status < 200 || resp.status > 299) co_return reply;
    auto reading = async::Bind(ctx, readBody(ex->reader, resp));
    auto body = co_await std::move(reading);
    if (!body) co_return Fail(subscriptionRequestError(ctx, body.error()));
    // Exactly 10485760 bytes pass; readBody returns at most one byte more, and that byte triggers
    // the refusal.
    if (body->size() > kMaxBody) co_return Fail(apiError("CONTENT_TOO_LARGE", "订阅内容超过 10 MiB", false));
    if (!text::ValidUTF8(*body))
      co_return Fail(apiError("SUBSCRIPTION_ENCODING", "服务器返回的订阅不是有效的 UTF-8 文本", false));
    reply.text = std::move(*body);
    for (std::string_view name : kProfileHeaders)
      if (std::string v = resp.Get(name); !v.empty()) reply.headers.emplace_back(name, std::move(v));
    co_return reply;
  }
}

Result<DownloadReply> subscriptionDownload(std::string_view payload, const Routes& routes) {
  auto decoded = decodeDownloadOptions(payload);
  if (!decoded) return Fail(std::move(decoded.error()));
  auto& [options, target] = *decoded;
  // One limit spans the proxy lookup, every redirect and the reading of the body; decoding the
  // payload comes before it starts.
  auto [ctx, cancel] =
      async::WithTimeout(async::Context::Background(), std::chrono::milliseconds(*options.timeout));
  auto result =
      runtime::WaitOnRuntime(fetchSubscription(ctx, std::move(target), routes, std::move(options)), nullptr);
  // Must follow the wait, as cancelling earlier would end the running download.
  cancel();
  return result;
}

protocol::RawJSON downloadReplyData(const DownloadReply& reply) {
  protocol::RawJSON data{{}, /*compact=*/true};
  std::string& out = data.bytes;
  // The size is only an estimate to save reallocations: 64 for the fixed parts, and below 8 per
  // header for quotes, colon and comma. Too small a guess costs time, not correctness.
  size_t size = 64 + (reply.redirect ? reply.redirect->size() : 0);
  // Room for the document and a few escapes; more only when it is full of them.
  if (reply.text) size += reply.text->size() + reply.text->size() / 16;
  for (const auto& [name, v] : reply.headers) size += name.size() + v.size() + 8;
  out.reserve(size);
  out += "{\"status\":";
  out += std::to_string(reply.status);
  if (reply.redirect) {
    out += ",\"redirect\":";
    value::AppendQuoteJSON(out, *reply.redirect);
  }
  // The headers are written only together with the text, as an empty object when there are none. A
  // 404 gives just {"status":404}.
  if (reply.text) {
    out += ",\"text\":";
    value::AppendQuoteJSON(out, *reply.text);
    out += ",\"headers\":{";
    for (size_t i = 0; i < reply.headers.size(); ++i) {
      if (i) out += ',';
      value::AppendQuoteJSON(out, reply.headers[i].first);
      out += ':';
      value::AppendQuoteJSON(out, reply.headers[i].second);
    }
    out += '}';
  }
  out += '}';
  return data;
}

std::string downloadReplyJSON(const DownloadReply& reply) {
  // The bytes are moved out of the temporary, so a large document is not copied again.
  return std::move(downloadReplyData(reply).bytes);
}

}  // namespace zarvo::coreadapter::subscription
