// Requests and responses on the wire: the one object of the package that
// compiles Boost.Beast.
#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "engine/common/async/timeout.h"
#include "engine/common/net/asio_stream.h"
#include "engine/common/once/latch.h"
#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/component/http/gzip.h"
#include "engine/component/http/h1body.h"
#include "engine/component/http/internal.h"

namespace zarvo::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;

namespace {

// A redirect's body is read this far so that its connection can carry the
// next hop; a longer one costs a new connection instead.
constexpr size_t kMaxBodySlurp = 2 << 10;
// Interim (1xx) responses skipped before the final one, at most.
constexpr int kMax1xxResponses = 5;
// Trailers of a chunked body, at most: the limit a response head has.
constexpr size_t kMaxTrailerBytes = 8 << 10;

bool HasValue(const Header& h, std::string_view key) {
  return std::any_of(h.begin(), h.end(), [&](auto& kv) { return text::AsciiEqualFold(kv.first, key); });
}

// A request that may be sent again when a kept-alive connection turns out to
// have been closed by the server before it answered.
bool Replayable(const std::string& method, const Header& h) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         HasValue(h, "Idempotency-Key") || HasValue(h, "X-Idempotency-Key");
}

}  // namespace

struct Wire {
  explicit Wire(net::ConnPtr conn) : stream(std::move(conn)) {}
  net::AsioStream stream;
  beast::flat_buffer buffer;
};

void WireDelete::operator()(Wire* w) const { delete w; }

WirePtr NewWire(net::ConnPtr conn) { return WirePtr(new Wire(std::move(conn))); }

struct Response::Impl {
  std::unique_ptr<PersistConn> pc;
  // Beast reads the heads; the body is ours to read.
  std::optional<bh::response_parser<bh::empty_body>> parser;
  H1BodyReader body;
  Context ctx = Context::Background();
  // The connection may carry another request once this body is read.
  bool reusable = false;
  std::unique_ptr<Inflater> gz;

  Error WireError(const boost::system::error_code& ec) const {
    if (auto e = ctx.Err()) return *e;
    if (pc && pc->wire && pc->wire->stream.last_error()) return *pc->wire->stream.last_error();
    return Error(ec.message());
  }
};

Task<Result<size_t>> ReadRaw(Response::Impl* im, net::Bytes buf) {
  if (!im->pc) co_return Fail(errs::Closed());
  auto& wire = *im->pc->wire;
  auto r = co_await im->body.Read(&wire.stream.conn(), &wire.buffer, buf);
  if (!r && !im->body.Done())
    if (auto e = im->ctx.Err()) co_return Fail(*e);
  co_return r;
}

Response::~Response() = default;

std::string Response::Get(std::string_view name) const { return FirstValue(Headers, name); }

Task<Result<size_t>> Response::Read(net::Bytes buf) {
  if (impl_->gz) co_return co_await impl_->gz->Read(impl_.get(), buf);
  co_return co_await ReadRaw(impl_.get(), buf);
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

namespace {

// One request and the head of its answer, on one connection. The request is
// written while the answer is read, so a server may answer before it has
// taken the whole body; with "Expect: 100-continue" the body waits for the
// server's go-ahead (or a final answer, which leaves it unsent).
struct Exchange {
  Response::Impl* im = nullptr;
  bh::request_serializer<bh::string_body>* sr = nullptr;
  bool head = false;
  bool expect = false;
  once::Latch answered;  // a 100, a final head or a read failure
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
      answered.Release();
    }
    im->pc->conn->Close();
  }
};

Task<void> ReadHead(Exchange* x) {
  auto& im = *x->im;
  auto& wire = *im.pc->wire;
  for (int interim = 0;;) {
    im.parser.emplace();
    im.parser->body_limit(boost::none);
    if (x->head) im.parser->skip(true);
    auto [ec, n] = co_await bh::async_read_header(wire.stream, wire.buffer, *im.parser,
                                                  asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) {
      x->Failed(im.WireError(ec), false);
      co_return;
    }
    x->received = true;
    int code = static_cast<int>(im.parser->get().result_int());
    if (code >= 100 && code <= 199 && code != 101) {
      if (code == 100) x->answered.Release();
      if (++interim > kMax1xxResponses) {
        x->Failed(Error("net/http: too many 1xx informational responses"), false);
        co_return;
      }
      continue;
    }
    x->final_seen = true;
    x->answered.Release();
    co_return;
  }
}

// Resumes once the server has answered the head (the wait's time limit is
// the caller's).
Task<Result<void>> GoAhead(Exchange* x) {
  co_await x->answered.AsyncWait();
  co_return Result<void>{};
}

Task<void> WriteRequest(Exchange* x) {
  auto& im = *x->im;
  auto& stream = im.pc->wire->stream;
  if (!x->expect) {
    auto [ec, n] = co_await bh::async_write(stream, *x->sr, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec) x->Failed(im.WireError(ec), true);
    co_return;
  }
  auto [hec, hn] = co_await bh::async_write_header(stream, *x->sr, asio::as_tuple(asio::use_awaitable));
  (void)hn;
  if (hec) {
    x->Failed(im.WireError(hec), true);
    co_return;
  }
  if (!x->answered.Released()) {
    // Past the wait the body goes anyway.
    auto go = GoAhead(x);
    (void)co_await async::Timeout(ExpectContinueWait(), std::move(go));
  }
  if (x->final_seen || x->read_failed) {
    x->body_unsent = true;
    co_return;
  }
  auto [ec, n] = co_await bh::async_write(stream, *x->sr, asio::as_tuple(asio::use_awaitable));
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

  Exchange x;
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
    *retry = reused && replayable && !x.received && !im.parser->got_some() &&
             im.pc->wire->buffer.size() == 0 && !im.ctx.Err();
    co_return Fail(*x.err);
  }

  auto& msg = im.parser->get();
  resp->StatusCode = static_cast<int>(msg.result_int());
  resp->Status = fmt::format("{} {}", resp->StatusCode, std::string(msg.reason()));
  for (auto& f : msg) resp->Headers.emplace_back(CanonicalHeaderKey(f.name_string()), std::string(f.value()));
  if (im.parser->is_done())  // no body: HEAD, 1xx, 204, 304, or a zero length
    im.body.Start(H1BodyReader::Framing::kSized, 0, 0);
  else if (im.parser->chunked())
    im.body.Start(H1BodyReader::Framing::kChunked, 0, kMaxTrailerBytes);
  else if (auto length = im.parser->content_length())
    im.body.Start(H1BodyReader::Framing::kSized, *length, 0);
  else
    im.body.Start(H1BodyReader::Framing::kToEnd, 0, 0);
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

}  // namespace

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

Task<void> Release(Transport* t, ResponsePtr resp) {
  auto& im = *resp->impl_;
  if (!im.reusable || !im.pc) {
    resp->Close();
    co_return;
  }
  std::vector<uint8_t> scratch(kMaxBodySlurp);
  size_t total = 0;
  while (!im.body.Done() && total < kMaxBodySlurp) {
    auto n = co_await ReadRaw(&im, net::Bytes(scratch).subspan(total));
    if (!n) break;
    total += *n;
  }
  if (im.body.Done() && im.pc->wire->buffer.size() == 0 && !im.ctx.Err())
    t->PutIdle(std::move(im.pc));
  else
    resp->Close();
}

}  // namespace zarvo::http
