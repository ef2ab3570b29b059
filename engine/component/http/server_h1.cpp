// The server's HTTP/1.1 side: request heads and bodies are parsed by
// Boost.Beast (this object and exchange.cpp are the package's only Beast
// objects); responses are framed here.
#include <charconv>
#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "engine/common/async/mutex.h"
#include "engine/common/async/notifier.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/asio_stream.h"
#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/component/http/h1body.h"
#include "engine/component/http/internal.h"
#include "engine/component/http/server_internal.h"

namespace zarvo::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;

// Body bytes held before the head goes out (so that a short answer gets a
// Content-Length), and framed bytes gathered into one write.
constexpr size_t kH1WriteBuffer = 4096;
// A body the handler left unread is read and dropped up to this size so
// that the connection can carry the next request; past it, it closes.
constexpr size_t kH1MaxDrain = 256 << 10;

const Error& ErrHijacked() {
  static const Error e("http: connection has been hijacked");
  return e;
}
const Error& ErrContentLength() {
  static const Error e("http: wrote more than the declared Content-Length");
  return e;
}

class H1Conn;

class H1Request final : public ServerRequest {
 public:
  explicit H1Request(H1Conn& c, async::Context ctx) : c_(c), ctx_(std::move(ctx)) {}
  async::Context Context() const override { return ctx_; }
  Task<Result<size_t>> ReadBody(net::Bytes buf) override;

 private:
  H1Conn& c_;
  async::Context ctx_;
};

class H1Writer final : public ResponseWriter {
 public:
  H1Writer(H1Conn& c, bool head, bool http10, bool keepAlive, bool connect)
      : c_(c), head_(head), http10_(http10), keepAlive_(keepAlive), connect_(connect) {}

  Header& Headers() override { return hdr_; }
  void WriteHeader(int status) override {
    if (headSent_ || status_ != 0 || status < 100 || status > 999) return;
    status_ = status;
  }
  Task<Result<size_t>> Write(net::ConstBytes b) override;
  Task<Result<void>> Flush() override;
  bool CanHijack() const override { return true; }
  Task<Result<Hijacked>> Hijack() override;

  // The handler returned: the response is completed.
  Task<void> Finish();
  bool HeadSent() const { return headSent_; }
  bool Hijacked_() const { return hijacked_; }
  // The connection cannot carry another request.
  bool MustClose() const { return closeAfter_ || err_.has_value() || !keepAlive_; }

 private:
  void PrepareHead(bool final);
  // After a head that opened a tunnel: the connection's bytes become the
  // request body.
  Task<void> AfterHead();
  Result<void> Frame(net::ConstBytes b);
  Task<Result<void>> SendOut();

  H1Conn& c_;
  const bool head_, http10_, keepAlive_, connect_;
  Header hdr_;
  int status_ = 0;
  bool headSent_ = false, chunked_ = false, bodyAllowed_ = true, hijacked_ = false, closeAfter_ = false;
  // A 2xx answer to CONNECT: no framing, raw bytes both ways until the
  // handler returns, then the connection closes.
  bool tunnel_ = false;
  int64_t declared_ = -1, written_ = 0;
  std::string pending_;  // body bytes before the head went out
  std::string out_;      // framed bytes not yet written
  std::optional<Error> err_;
};

class H1Conn {
 public:
  H1Conn(std::shared_ptr<Server::Impl> srv, net::ConnPtr conn, async::Context ctx, uint64_t id, bool tls)
      : srv_(std::move(srv)),
        conn_(std::move(conn)),
        stream_(conn_),
        connCtx_(std::move(ctx)),
        id_(id),
        tls_(tls) {}

  // Serves requests until the connection ends; true when it was taken over.
  Task<bool> Run(std::vector<uint8_t> prefix);

  Task<Result<size_t>> ReadBody(net::Bytes out);
  Task<Result<void>> WriteRaw(std::string_view s);
  Task<Result<Hijacked>> TakeOver();
  // The request body is the rest of the connection (a CONNECT tunnel).
  Task<void> OpenTunnel();
  void ClientGone() { cancelReq_(); }

 private:
  friend class H1Writer;

  void Append(const uint8_t* p, size_t n) {
    auto mb = buf_.prepare(n);
    std::memcpy(mb.data(), p, n);
    buf_.commit(n);
  }
  // Watches the connection while a handler runs and the request body has
  // been read: its end ends the request's context; bytes that arrive (a
  // pipelined request) are kept for later.
  void StartWatch();
  Task<void> Watch();
  Task<void> StopWatch();
  Task<bool> ReadHead(bool first);
  Task<void> Reject(int status, std::string_view text);

  std::shared_ptr<Server::Impl> srv_;
  net::ConnPtr conn_;
  net::AsioStream stream_;
  beast::flat_buffer buf_;
  async::Mutex wmu_;
  async::Context connCtx_;
  uint64_t id_;
  bool tls_;

  // The request being served.
  std::optional<bh::request_parser<bh::empty_body>> parser_;
  H1BodyReader body_;  // its body
  async::CancelFunc cancelReq_;
  bool expectContinue_ = false, continueSent_ = false, bodyDone_ = false, tunnel_ = false;
  std::optional<Error> readErr_;
  H1Writer* writer_ = nullptr;

  bool watching_ = false, stopping_ = false;
  async::Notifier watchDone_;
  async::CancelFunc stopWatch_;
  std::vector<uint8_t> watched_;
};

Task<Result<size_t>> H1Request::ReadBody(net::Bytes buf) { return c_.ReadBody(buf); }

// ---- the response ----

void H1Writer::PrepareHead(bool final) {
  headSent_ = true;
  if (status_ == 0) status_ = 200;
  bodyAllowed_ = !head_ && status_ >= 200 && status_ != 204 && status_ != 304;
  std::erase_if(hdr_, [](auto& kv) {
    return text::AsciiEqualFold(kv.first, "Transfer-Encoding") || !ValidHeaderName(kv.first);
  });
  std::string cl = FirstValue(hdr_, "Content-Length");
  if (!cl.empty()) {
    int64_t v = -1;
    auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
    if (ec != std::errc() || p != cl.data() + cl.size() || v < 0) {
      std::erase_if(hdr_, [](auto& kv) { return text::AsciiEqualFold(kv.first, "Content-Length"); });
      v = -1;
    }
    declared_ = v;
  }
  if (connect_ && status_ >= 200 && status_ < 300) {
    // RFC 9110 9.3.6: a tunnel, whose bytes carry no framing of ours.
    tunnel_ = true;
    bodyAllowed_ = true;  // any 2xx, 204 included
    std::erase_if(hdr_, [](auto& kv) { return text::AsciiEqualFold(kv.first, "Content-Length"); });
    declared_ = -1;
  } else if (status_ == 101) {
    // Switching protocols: the bytes that follow are the new protocol's.
    bodyAllowed_ = false;
  } else if (bodyAllowed_ && declared_ < 0) {
    if (final) {
      declared_ = static_cast<int64_t>(pending_.size());
      hdr_.emplace_back("Content-Length", std::to_string(declared_));
    } else if (!http10_) {
      chunked_ = true;
      hdr_.emplace_back("Transfer-Encoding", "chunked");
    } else {
      closeAfter_ = true;  // the body ends with the connection
    }
  } else if (!bodyAllowed_ && declared_ < 0 && final && head_ && !pending_.empty()) {
    hdr_.emplace_back("Content-Length", std::to_string(pending_.size()));
  }
  std::erase_if(hdr_, [](auto& kv) {
    return text::AsciiEqualFold(kv.first, "Connection") && kv.second != "Upgrade" && kv.second != "upgrade";
  });
  if (tunnel_)
    closeAfter_ = true;  // the tunnel ends with the connection
  else if (!keepAlive_ || closeAfter_)
    hdr_.emplace_back("Connection", "close");
  else if (http10_)
    hdr_.emplace_back("Connection", "keep-alive");

  auto reason = bh::obsolete_reason(bh::int_to_status(static_cast<unsigned>(status_)));
  out_ +=
      text::Sprintf("HTTP/1.1 %03d %s\r\n", status_, std::string(reason.empty() ? "status code" : reason));
  for (auto& [k, v] : hdr_) {
    out_ += k;
    out_ += ": ";
    out_ += SafeHeaderValue(v);
    out_ += "\r\n";
  }
  out_ += "\r\n";
}

Result<void> H1Writer::Frame(net::ConstBytes b) {
  if (b.empty() || !bodyAllowed_) return {};
  if (declared_ >= 0 && written_ + static_cast<int64_t>(b.size()) > declared_)
    return Fail(ErrContentLength());
  written_ += static_cast<int64_t>(b.size());
  if (chunked_) out_ += text::Sprintf("%x\r\n", b.size());
  out_.append(reinterpret_cast<const char*>(b.data()), b.size());
  if (chunked_) out_ += "\r\n";
  return {};
}

Task<Result<void>> H1Writer::SendOut() {
  if (err_) co_return Fail(*err_);
  if (out_.empty()) co_return Result<void>{};
  std::string data = std::move(out_);
  out_.clear();
  auto w = co_await c_.WriteRaw(data);
  if (!w) {
    err_ = w.error();
    c_.ClientGone();
    co_return Fail(w.error());
  }
  co_return Result<void>{};
}

Task<Result<size_t>> H1Writer::Write(net::ConstBytes b) {
  if (hijacked_) co_return Fail(ErrHijacked());
  if (err_) co_return Fail(*err_);
  if (!headSent_) {
    if (pending_.size() + b.size() <= kH1WriteBuffer) {
      pending_.append(reinterpret_cast<const char*>(b.data()), b.size());
      co_return b.size();
    }
    PrepareHead(false);
    co_await AfterHead();
    std::string p = std::move(pending_);
    pending_.clear();
    if (auto f = Frame(net::ConstBytes(reinterpret_cast<const uint8_t*>(p.data()), p.size())); !f)
      co_return Fail(f.error());
  }
  if (auto f = Frame(b); !f) co_return Fail(f.error());
  // A tunnel's bytes go out as they come.
  if (tunnel_ || out_.size() >= kH1WriteBuffer) {
    if (auto s = co_await SendOut(); !s) co_return Fail(s.error());
  }
  co_return b.size();
}

Task<Result<void>> H1Writer::Flush() {
  if (hijacked_) co_return Fail(ErrHijacked());
  if (!headSent_) {
    PrepareHead(false);
    co_await AfterHead();
    std::string p = std::move(pending_);
    pending_.clear();
    if (auto f = Frame(net::ConstBytes(reinterpret_cast<const uint8_t*>(p.data()), p.size())); !f)
      co_return Fail(f.error());
  }
  co_return co_await SendOut();
}

Task<void> H1Writer::Finish() {
  if (hijacked_) co_return;
  if (!headSent_) {
    PrepareHead(true);
    std::string p = std::move(pending_);
    pending_.clear();
    (void)Frame(net::ConstBytes(reinterpret_cast<const uint8_t*>(p.data()), p.size()));
  }
  if (chunked_) {
    out_ += "0\r\n";
    for (auto& [k, v] : trailers_) {
      if (!ValidHeaderName(k)) continue;
      out_ += k;
      out_ += ": ";
      out_ += SafeHeaderValue(v);
      out_ += "\r\n";
    }
    out_ += "\r\n";
  }
  // A body shorter than its declared length leaves the client waiting for
  // the rest: only closing tells it.
  if (bodyAllowed_ && declared_ >= 0 && written_ < declared_) closeAfter_ = true;
  if (status_ == 101) closeAfter_ = true;
  (void)co_await SendOut();
}

Task<void> H1Writer::AfterHead() {
  if (tunnel_) co_await c_.OpenTunnel();
}

Task<Result<Hijacked>> H1Writer::Hijack() {
  if (hijacked_) co_return Fail(ErrHijacked());
  // What was written goes out first; the head only when it was prepared.
  if (headSent_) {
    if (auto s = co_await SendOut(); !s) co_return Fail(s.error());
  }
  auto h = co_await c_.TakeOver();
  if (h) hijacked_ = true;
  co_return h;
}

// ---- the connection ----

Task<Result<void>> H1Conn::WriteRaw(std::string_view s) {
  auto hold = co_await wmu_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  auto w = co_await conn_->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

void H1Conn::StartWatch() {
  if (watching_) return;
  watching_ = true;
  async::Spawn(conn_->GetExecutor(), Watch());
}

Task<void> H1Conn::Watch() {
  auto [ctx, stop] = async::WithCancel(connCtx_);
  stopWatch_ = stop;
  std::vector<uint8_t> b(4096);
  auto read = conn_->Read(b);
  auto n = co_await async::Bind(ctx, std::move(read));
  if (n) {
    watched_.assign(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(*n));
  } else if (!stopping_) {
    readErr_ = n.error();
    cancelReq_();
  }
  watching_ = false;
  watchDone_.Notify();
}

Task<void> H1Conn::StopWatch() {
  stopping_ = true;
  for (;;) {
    uint64_t g = watchDone_.Generation();
    if (!watching_) break;
    stopWatch_();
    co_await watchDone_.Wait(g);
  }
  stopping_ = false;
  if (!watched_.empty()) Append(watched_.data(), watched_.size());
  watched_.clear();
}

Task<Result<Hijacked>> H1Conn::TakeOver() {
  co_await StopWatch();
  srv_->Untrack(id_);
  Hijacked h;
  h.conn = conn_;
  auto d = buf_.data();
  h.buffered.assign(static_cast<const uint8_t*>(d.data()), static_cast<const uint8_t*>(d.data()) + d.size());
  buf_.consume(buf_.size());
  co_return h;
}

Task<void> H1Conn::OpenTunnel() {
  // The watch reads no more: what it got is the tunnel's first bytes.
  co_await StopWatch();
  tunnel_ = true;
  body_.Start(H1BodyReader::Framing::kToEnd, 0, 0);
  bodyDone_ = false;
}

// The body as its framing gives it (a sized body, or chunks with their
// trailers skipped; a tunnel's bytes up to the connection's end).
Task<Result<size_t>> H1Conn::ReadBody(net::Bytes out) {
  if (bodyDone_) co_return Fail(errs::EOF_());
  if (readErr_) co_return Fail(*readErr_);
  if (out.empty()) co_return size_t{0};
  if (expectContinue_ && !continueSent_ && writer_ && !writer_->HeadSent()) {
    continueSent_ = true;
    auto w = co_await WriteRaw("HTTP/1.1 100 Continue\r\n\r\n");
    if (!w) co_return Fail(w.error());
  }
  auto r = co_await body_.Read(conn_.get(), &buf_, out);
  if (body_.Done()) {
    bodyDone_ = true;
    // A tunnel's body is the connection: nothing is left to watch.
    if (!tunnel_) StartWatch();
  } else if (!r) {
    readErr_ = r.error();
    cancelReq_();
  }
  co_return r;
}

Task<void> H1Conn::Reject(int status, std::string_view text) {
  std::string msg = text::Sprintf("%d %s", status, std::string(text));
  std::string resp = text::Sprintf(
      "HTTP/1.1 %d %s\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\nConnection: "
      "close\r\n\r\n%s",
      status, std::string(status == 431 ? "Request Header Fields Too Large" : "Bad Request"), msg.size(),
      msg);
  (void)co_await WriteRaw(resp);
}

// Reads the next request head into parser_; false when the connection is
// done (the client left, timed out or sent a bad head, answered here).
Task<bool> H1Conn::ReadHead(bool first) {
  const auto& o = srv_->opts;
  if (buf_.size() == 0 && !first) {
    // Between requests: the idle limit holds until the next one starts.
    (void)conn_->SetReadDeadline(async::Clock::now() + o.idleTimeout);
    auto mb = buf_.prepare(4096);
    auto r = co_await conn_->Read(net::Bytes(static_cast<uint8_t*>(mb.data()), mb.size()));
    if (!r) co_return false;
    buf_.commit(*r);
  }
  const auto start = async::Clock::now();
  const bool whole = o.readTimeout > std::chrono::steady_clock::duration::zero();
  (void)conn_->SetReadDeadline(start +
                               (whole ? std::min(o.readHeaderTimeout, o.readTimeout) : o.readHeaderTimeout));
  parser_.emplace();
  parser_->header_limit(static_cast<uint32_t>(std::min<size_t>(o.maxHeaderBytes, UINT32_MAX)));
  parser_->body_limit(boost::none);
  auto [ec, n] = co_await bh::async_read_header(stream_, buf_, *parser_, asio::as_tuple(asio::use_awaitable));
  (void)n;
  (void)conn_->SetReadDeadline(whole ? net::Deadline(start + o.readTimeout) : std::nullopt);
  if (o.writeTimeout > std::chrono::steady_clock::duration::zero())
    (void)conn_->SetWriteDeadline(async::Clock::now() + o.writeTimeout);
  if (!ec) co_return true;
  if (ec == bh::error::header_limit) {
    co_await Reject(431, "Request Header Fields Too Large");
  } else if (ec.category() == bh::make_error_code(bh::error::bad_method).category() &&
             ec != bh::error::end_of_stream && ec != bh::error::partial_message) {
    co_await Reject(400, "Bad Request");
  }
  co_return false;
}

Task<bool> H1Conn::Run(std::vector<uint8_t> prefix) {
  if (!prefix.empty()) Append(prefix.data(), prefix.size());
  for (bool first = true;; first = false) {
    if (connCtx_.Done()) co_return false;
    if (!co_await ReadHead(first)) co_return false;
    auto& msg = parser_->get();

    auto [rctx, rcancel] = async::WithCancel(connCtx_);
    cancelReq_ = rcancel;
    H1Request req(*this, rctx);
    req.Method = std::string(msg.method_string());
    req.ProtoMajor = 1;
    req.Proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
    req.RequestURI = std::string(msg.target());
    SplitTarget(req.RequestURI, &req.Path, &req.RawQuery);
    int hosts = 0;
    for (auto& f : msg) {
      std::string name(f.name_string());
      if (text::AsciiEqualFold(name, "Host")) {
        ++hosts;
        req.Host = std::string(f.value());
        continue;
      }
      req.Headers.emplace_back(CanonicalHeaderKey(name), std::string(f.value()));
    }
    if ((msg.version() >= 11 && hosts == 0) || hosts > 1) {
      co_await Reject(
          400, hosts ? "Bad Request: too many Host headers" : "Bad Request: missing required Host header");
      co_return false;
    }
    if (parser_->chunked())
      req.ContentLength = -1;
    else
      req.ContentLength = static_cast<int64_t>(parser_->content_length().value_or(0));
    req.TLS = tls_;
    req.RemoteAddr = conn_->RemoteAddrString();
    expectContinue_ =
        msg.version() >= 11 && text::AsciiEqualFold(FirstValue(req.Headers, "Expect"), "100-continue");
    continueSent_ = false;
    readErr_.reset();
    tunnel_ = false;
    if (parser_->chunked())
      body_.Start(H1BodyReader::Framing::kChunked, 0, srv_->opts.maxHeaderBytes);
    else
      body_.Start(H1BodyReader::Framing::kSized, parser_->content_length().value_or(0), 0);
    bodyDone_ = body_.Done();

    H1Writer w(*this, req.Method == "HEAD", msg.version() == 10, msg.keep_alive(), req.Method == "CONNECT");
    writer_ = &w;
    if (bodyDone_) StartWatch();
    co_await srv_->handler(req, w);
    writer_ = nullptr;
    if (w.Hijacked_()) {
      rcancel();
      co_return true;
    }
    co_await w.Finish();
    rcancel();
    bool again = !w.MustClose() && !readErr_;
    if (again && !bodyDone_) {
      // The body the handler left: dropped when short, else the connection
      // goes (and so does a body the client still waits to be asked for).
      if (expectContinue_ && !continueSent_) {
        again = false;
      } else {
        (void)conn_->SetReadDeadline(async::Clock::now() + srv_->opts.readHeaderTimeout);
        std::vector<uint8_t> sink(16 * 1024);
        size_t drained = 0;
        while (again && !bodyDone_) {
          auto r = co_await ReadBody(sink);
          if (!r)
            again = bodyDone_;
          else if ((drained += *r) > kH1MaxDrain)
            again = false;
        }
        (void)conn_->SetReadDeadline(std::nullopt);
      }
    }
    co_await StopWatch();
    if (!again || readErr_) co_return false;
  }
}

}  // namespace

Task<bool> ServeH1(std::shared_ptr<Server::Impl> srv, net::ConnPtr conn, async::Context connCtx, uint64_t id,
                   std::vector<uint8_t> prefix, bool tls) {
  H1Conn c(std::move(srv), std::move(conn), std::move(connCtx), id, tls);
  co_return co_await c.Run(std::move(prefix));
}

}  // namespace zarvo::http
