// The server's HTTP/2 side: an nghttp2 server session per connection, one
// handler per stream. Everything runs on the connection's executor.
//
// Flow control bounds what is held: a request body is buffered up to the
// stream's window, handed back as the handler reads it; a response write
// waits until nghttp2 has taken its bytes (the client's window decides).
#include <algorithm>
#include <charconv>
#include <cstring>
#include <map>

#include "engine/common/async/notifier.h"
#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/component/http/h2common.h"
#include "engine/component/http/internal.h"
#include "engine/component/http/server_internal.h"

namespace zarvo::http {

namespace {

// Receive windows: per stream (what one unread request body may hold) and
// for the connection.
constexpr uint32_t kH2SrvStreamWindow = 1 << 20;
// 4 MiB holds the full windows of four streams at 1 MiB each, far fewer than the 250 streams
// allowed. Body bytes that handlers leave unread therefore count against the whole connection, not
// just their own stream.
constexpr int32_t kH2SrvConnWindow = 4 << 20;
constexpr uint32_t kH2SrvMaxStreams = 250;

// One request and its response. The connection's map, the request, the writer and the handler's
// coroutine share it, so it outlives its removal from the map when the stream closes under a
// running handler.
struct SrvStream : H2StreamBase {
  // The request as its head arrives.
  std::string method, scheme, authority, path;
  Header headers;
  size_t headBytes = 0;
  // Set once the first HEADERS frame is complete. From then on OnHeader stores nothing more, so
  // the handler's task can move headers out.
  bool started = false;
  bool headSubmitted = false;
  async::Context ctx = async::Context::Background();
  async::CancelFunc cancel;
};
using SrvStreamPtr = std::shared_ptr<SrvStream>;

const Error& ErrH2NoHijack() {
  static const Error e("http2: connection cannot be taken over");
  return e;
}

class H2SrvConn;

class H2SrvRequest final : public ServerRequest {
 public:
  H2SrvRequest(std::shared_ptr<H2SrvConn> c, SrvStreamPtr s) : c_(std::move(c)), s_(std::move(s)) {}
  async::Context Context() const override { return s_->ctx; }
  Task<Result<size_t>> ReadBody(net::Bytes buf) override;

 private:
  std::shared_ptr<H2SrvConn> c_;
  SrvStreamPtr s_;
};

class H2SrvWriter final : public ResponseWriter {
 public:
  H2SrvWriter(std::shared_ptr<H2SrvConn> c, SrvStreamPtr s, bool head)
      : c_(std::move(c)), s_(std::move(s)), head_(head) {}
  Header& Headers() override { return hdr_; }
  void WriteHeader(int status) override {
    // The first valid status wins: 404 followed by 200 stays 404. A value outside 100 to 999 is
    // ignored and leaves the 200 default in place.
    if (s_->headSubmitted || status_ != 0 || status < 100 || status > 999) return;
    status_ = status;
  }
  Task<Result<size_t>> Write(net::ConstBytes b) override;
  Task<Result<void>> Flush() override;
  bool CanHijack() const override { return false; }
  Task<Result<Hijacked>> Hijack() override { co_return Fail(ErrH2NoHijack()); }
  Task<void> Finish();

 private:
  Result<void> SubmitHead(bool withBody);

  std::shared_ptr<H2SrvConn> c_;
  SrvStreamPtr s_;
  const bool head_;
  Header hdr_;
  int status_ = 0;
  // Computed by SubmitHead, so it means nothing until the head was submitted; Write looks at it
  // only after that.
  bool bodyAllowed_ = true;
};

class H2SrvConn final : public H2Session {
 public:
  H2SrvConn(std::shared_ptr<Server::Impl> srv, net::ConnPtr conn, async::Context ctx, bool tls)
      : H2Session(std::move(conn)), srv_(std::move(srv)), connCtx_(std::move(ctx)), tls_(tls) {}

  // An owning pointer for the tasks that must keep the connection alive. It works only while a
  // shared_ptr owns the object, which is why ServeH2 creates it with make_shared.
  std::shared_ptr<H2SrvConn> Self() { return std::static_pointer_cast<H2SrvConn>(shared_from_this()); }

  // Must succeed before Run, which feeds session_. On failure ServeH2 just returns, and ServeOn
  // then closes the connection.
  Result<void> Init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return Fail(Error("http2: out of memory"));
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnData);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // With automatic updates nghttp2 would reopen the window as data arrives, and a handler that
    // reads slowly would no longer hold the client back. Credit has to be returned explicitly
    // instead.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    // A void pointer keeps no type, so the session is given the base class pointer, and Me goes
    // through Of to get back to the derived class.
    int rv = nghttp2_session_server_new2(&session_, cbs, static_cast<H2Session*>(this), opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return Fail(H2LibError(rv));
    const uint32_t maxList = static_cast<uint32_t>(std::min<size_t>(srv_->opts.maxHeaderBytes, UINT32_MAX));
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kH2SrvMaxStreams},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kH2SrvStreamWindow},
                                         {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, maxList}};
    rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    if (rv != 0) return Fail(H2LibError(rv));
    // Stream 0 stands for the connection. The initial window setting above covers streams only, so
    // the connection's window has to be raised separately.
    nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kH2SrvConnWindow);
    return {};
  }

  // Reads and answers until the connection ends, then waits for the
  // handlers still running.
  Task<void> Run(std::vector<uint8_t> prefix) {
    auto self = Self();
    // The bytes sniffed from a cleartext connection are already gone from the socket, and nghttp2
    // expects the preface first, so they are fed before anything is read.
    if (!prefix.empty() && !Feed(prefix.data(), prefix.size())) {
      co_await End();
      co_return;
    }
    Kick();
    std::vector<uint8_t> buf(16 * 1024);
    bool first = true;
    while (!dead_) {
      // The client's preface and settings come within the head limit; an
      // idle connection (no stream running) goes after the idle limit.
      if (first)
        (void)conn_->SetReadDeadline(async::Clock::now() + srv_->opts.readHeaderTimeout);
      else if (handlers_ == 0)
        (void)conn_->SetReadDeadline(async::Clock::now() + srv_->opts.idleTimeout);
      else
        (void)conn_->SetReadDeadline(std::nullopt);
      first = false;
      auto n = co_await conn_->Read(buf);
      if (!n) break;
      if (!Feed(buf.data(), *n)) break;
      co_await Flush(self);
      // nghttp2 wants neither direction once the session is over, for example after a GOAWAY with
      // no stream left.
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
    }
    co_await End();
  }

  // ---- used by the request and the writer ----

  Result<void> Submit(const SrvStreamPtr& s, int status, const Header& hdr, bool withBody) {
    // The stream's own error, such as a reset by the client, tells the handler more than the
    // general closed error, so it is preferred.
    if (dead_ || s->closed) return Fail(s->err ? *s->err : errs::Closed());
    H2Headers hs;
    hs.Add(":status", std::to_string(status));
    AddFields(hs, hdr);
    nghttp2_data_provider prd{};
    prd.read_callback = &OnReadBody;
    // Without a data provider nghttp2 puts END_STREAM on the HEADERS frame. endSent records that
    // below, so EndBody adds no trailers to a finished stream.
    int rv =
        nghttp2_submit_response(session_, s->id, hs.nva.data(), hs.nva.size(), withBody ? &prd : nullptr);
    if (rv != 0) return Fail(H2LibError(rv));
    s->headSubmitted = true;
    if (!withBody) s->out.endSent = true;
    Kick();
    return {};
  }

  // The fields of hdr that HTTP/2 carries, names in lower case.
  static void AddFields(H2Headers& hs, const Header& hdr) {
    for (const auto& kv : hdr) {
      const std::string& k = kv.first;
      const std::string& v = kv.second;
      if (!ValidHeaderName(k)) continue;
      // Connection-specific fields have no place in HTTP/2 (RFC 9113 8.2.2).
      static constexpr std::string_view kDrop[] = {"Connection", "Keep-Alive", "Proxy-Connection",
                                                   "Transfer-Encoding", "Upgrade"};
      if (std::any_of(std::begin(kDrop), std::end(kDrop), [&](auto d) { return text::AsciiEqualFold(k, d); }))
        continue;
      std::string name(k);
      // HTTP/2 field names must be lower case: Content-Type goes out as content-type. The cast to
      // unsigned char is there because tolower is undefined for negative values.
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      hs.Add(name, SafeHeaderValue(v));
    }
  }

  // Ends the response body, with trailers when there are any, and waits
  // until the end went out.
  Task<void> EndBody(SrvStreamPtr s, const Header& trailers) {
    if (!trailers.empty() && !s->out.wantEnd && !s->out.endSent) {
      H2Headers t;
      AddFields(t, trailers);
      // When AddFields dropped each of the trailers, none are set and the body ends without them.
      if (!t.nva.empty()) s->out.trailers = std::move(t);
    }
    (void)co_await EndOut(s);
    // A client still sending a body nobody reads is told to stop (RFC 9113
    // 8.1): the response is complete.
    if (s->out.endSent && !s->remoteEnded && !s->closed && !dead_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
      Kick();
    }
  }

  // Runs once per started handler, after Finish, and balances the increment in StartHandler. The
  // last one wakes End.
  void HandlerDone(const SrvStreamPtr& s) {
    s->discard = true;
    s->cancel();
    ReturnWindow(*s);
    if (--handlers_ == 0) handlersDone_.Notify();
  }

  // The pointer is borrowed: it stays valid only as long as the map or another owner holds the
  // stream. An unknown id gives null.
  H2StreamBase* FindBase(int32_t id) override { return Find(id).get(); }

 private:
  static H2SrvConn& Me(void* p) { return static_cast<H2SrvConn&>(Of(p)); }

  SrvStreamPtr Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  bool Feed(const uint8_t* p, size_t n) {
    // The callbacks below run inside this call, so streams may be opened, started and closed
    // before it returns. A negative result is a session error, which makes Run stop.
    ssize_t rv = nghttp2_session_mem_recv(session_, p, n);
    return rv >= 0;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Request trailers arrive as HEADERS of another category. Letting them through would replace
    // the running stream in the map with an empty one.
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    H2SrvConn& c = Me(user);
    auto s = std::make_shared<SrvStream>();
    s->id = frame->hd.stream_id;
    auto [ctx, cancel] = async::WithCancel(c.connCtx_);
    s->ctx = ctx;
    s->cancel = cancel;
    c.streams_[s->id] = s;
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    H2SrvConn& c = Me(user);
    SrvStreamPtr s = c.Find(frame->hd.stream_id);
    if (!s || s->started) return 0;  // trailers are not kept
    // The same measure as HTTP/2's header list size: name, value, 32.
    s->headBytes += namelen + valuelen + 32;
    if (s->headBytes > c.srv_->opts.maxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen),
        v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method")
      s->method = v;
    else if (n == ":scheme")
      s->scheme = v;
    else if (n == ":authority")
      s->authority = v;
    else if (n == ":path")
      s->path = v;
    else if (n == "host") {
      if (s->authority.empty()) s->authority = v;
    } else if (!n.starts_with(":")) {
      s->headers.emplace_back(CanonicalHeaderKey(n), std::string(v));
    }
    return 0;
  }

  // nghttp2 reports a HEADERS frame here after OnHeader has seen its fields, so the request head
  // is complete when the handler is started. The notification also wakes a body reader when the
  // frame ended the stream.
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2SrvConn& c = Me(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    SrvStreamPtr s = c.Find(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->remoteEnded = true;
    if (frame->hd.type == NGHTTP2_HEADERS && !s->started) {
      s->started = true;
      c.StartHandler(s);
    }
    s->ev.Notify();
    return 0;
  }

  // The handler may still be running, so handlers_ is left alone and the stream lives on through
  // the handler's reference. The error is stored before the cancel and the notification, so
  // whoever they wake finds the reason.
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    H2SrvConn& c = Me(user);
    SrvStreamPtr s = c.Find(id);
    if (!s) return 0;
    c.streams_.erase(id);
    s->closed = true;
    if (code != NGHTTP2_NO_ERROR && !s->err)
      s->err = text::Errorf("stream error: stream ID %d; %s", id, H2CodeName(code));
    // The client reset it or it is over: the handler's context ends.
    s->cancel();
    // HandlerDone makes the same call, because either the close or the handler's return can come
    // first.
    c.ReturnWindow(*s);
    s->ev.Notify();
    return 0;
  }

  void StartHandler(const SrvStreamPtr& s) {
    // Counted here and not in the task: End could otherwise see zero while a spawned handler has
    // yet to begin.
    ++handlers_;
    async::Spawn(ex_, RunHandler(Self(), s));
  }

  // Static, with the owners passed by value, so that the coroutine's frame keeps the connection
  // and the stream alive until the handler is done.
  static Task<void> RunHandler(std::shared_ptr<H2SrvConn> self, SrvStreamPtr s) {
    H2SrvRequest req(self, s);
    req.Method = s->method;
    req.Proto = "HTTP/2.0";
    req.ProtoMajor = 2;
    req.Host = s->authority;
    req.RequestURI = s->path;
    SplitTarget(s->path, &req.Path, &req.RawQuery);
    req.Headers = std::move(s->headers);
    req.ContentLength = -1;
    if (s->remoteEnded) {
      req.ContentLength = 0;
    } else if (std::string cl = FirstValue(req.Headers, "Content-Length"); !cl.empty()) {
      int64_t v = -1;
      // The whole value must be a non-negative number: "12x" stops before the end and "-5" is
      // below zero, so both leave the length at -1, unknown.
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), v);
      if (ec == std::errc() && p == cl.data() + cl.size() && v >= 0) req.ContentLength = v;
    }
    req.TLS = self->tls_;
    req.RemoteAddr = self->conn_->RemoteAddrString();
    H2SrvWriter w(self, s, req.Method == "HEAD");
    co_await self->srv_->handler(req, w);
    co_await w.Finish();
    self->HandlerDone(s);
  }

  // Shutdown comes first, since it cancels the handlers this then waits for. The generation is
  // read before the count, so that a notification arriving after the check still ends the wait.
  Task<void> End() {
    Shutdown(errs::Closed());
    for (;;) {
      uint64_t g = handlersDone_.Generation();
      if (handlers_ == 0) break;
      co_await handlersDone_.Wait(g);
    }
  }

  void Shutdown(const Error& err) override {
    if (dead_) return;
    dead_ = true;
    // The streams are moved out before they are ended, so nothing that runs as a result can change
    // the map being walked. A moved-from map has no guaranteed content, hence the clear.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) {
      if (!s->err) s->err = err;
      s->closed = true;
      s->cancel();
      s->ev.Notify();
    }
    conn_->Close();
  }

  std::shared_ptr<Server::Impl> srv_;
  async::Context connCtx_;
  bool tls_;
  std::map<int32_t, SrvStreamPtr> streams_;
  // Handlers started and not yet done. It can exceed the size of streams_, because a closed stream
  // leaves the map while its handler still runs. At zero, Run applies the idle limit.
  size_t handlers_ = 0;
  async::Notifier handlersDone_;
};

Task<Result<size_t>> H2SrvRequest::ReadBody(net::Bytes buf) { return c_->ReadIn(s_, buf); }

// A HEAD request or a 204 or 304 status turns the body off, and the head then ends the stream even
// if trailers were set. If Submit fails, headSubmitted stays false and a later call tries again.
Result<void> H2SrvWriter::SubmitHead(bool withBody) {
  if (status_ == 0) status_ = 200;
  bodyAllowed_ = !head_ && status_ >= 200 && status_ != 204 && status_ != 304;
  return c_->Submit(s_, status_, hdr_, withBody && bodyAllowed_);
}

Task<Result<size_t>> H2SrvWriter::Write(net::ConstBytes b) {
  if (!s_->headSubmitted) {
    if (auto r = SubmitHead(true); !r) co_return Fail(r.error());
  }
  // Reports the bytes as written although none are sent, so a handler can answer HEAD with the
  // same code as GET. An empty write still sends the head.
  if (!bodyAllowed_ || b.empty()) co_return b.size();
  std::vector<uint8_t> data(b.begin(), b.end());
  co_return co_await c_->WriteOut(s_, std::move(data));
}

// Write already waits for its bytes to be taken, so little is left to do here beyond getting the
// head out before any body exists.
Task<Result<void>> H2SrvWriter::Flush() {
  if (!s_->headSubmitted) {
    if (auto r = SubmitHead(true); !r) co_return Fail(r.error());
  }
  if (s_->err) co_return Fail(*s_->err);
  c_->Kick();
  co_return Result<void>{};
}

Task<void> H2SrvWriter::Finish() {
  if (!s_->headSubmitted) {
    // Nothing written: the head alone ends the stream, unless trailers
    // follow it.
    (void)SubmitHead(!trailers_.empty());
  }
  co_await c_->EndBody(s_, trailers_);
}

}  // namespace

Task<void> ServeH2(std::shared_ptr<Server::Impl> srv, net::ConnPtr conn, async::Context connCtx,
                   std::vector<uint8_t> prefix, bool tls) {
  auto c = std::make_shared<H2SrvConn>(std::move(srv), std::move(conn), std::move(connCtx), tls);
  if (!c->Init()) co_return;
  // Returns only after Shutdown has closed the connection and the last handler has finished.
  co_await c->Run(std::move(prefix));
}

}  // namespace zarvo::http
