#include "engine/component/http/h2client.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>

#include "engine/common/async/notifier.h"
#include "engine/common/async/timeout.h"
#include "engine/common/text/format.h"
#include "engine/component/http/h2common.h"

namespace zarvo::http {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One stream's state; touched on the connection's executor only.
struct ClientStreamState {
  int32_t id = 0;
  // Response.
  bool gotHead = false;
  H2ResponseHead head;
  Header trailers;
  std::vector<uint8_t> body;  // received, not read yet (from bodyOff)
  size_t bodyOff = 0;
  bool remoteEnded = false;
  bool closed = false;          // nghttp2 closed it (or the connection ended)
  bool localReset = false;      // Reset was called
  bool windowReturned = false;  // unread bytes handed back at close
  std::optional<Error> error;
  // Counted among the connection's active streams (until it closes or is
  // reset, whichever the caller sees first).
  std::atomic<bool> counted{true};
  // Request body: what the current Write hands to nghttp2.
  std::vector<uint8_t> wbuf;
  size_t woff = 0;
  bool wantEnd = false, endSent = false, hasBody = false;
  async::Notifier ev;
};
using ClientStatePtr = std::shared_ptr<ClientStreamState>;

class H2Conn;

class StreamHandle final : public H2ClientStream {
 public:
  StreamHandle(std::shared_ptr<H2Conn> c, ClientStatePtr s) : c_(std::move(c)), s_(std::move(s)) {}
  ~StreamHandle() override { Reset(); }
  int32_t ID() const override { return s_->id; }
  Task<Result<size_t>> Write(net::ConstBytes b) override;
  Task<Result<void>> CloseWrite() override;
  Task<Result<H2ResponseHead>> ReadHead() override;
  Task<Result<size_t>> Read(net::Bytes buf) override;
  Header Trailers() const override;
  void Reset() override;

 private:
  std::shared_ptr<H2Conn> c_;
  ClientStatePtr s_;
  std::atomic<bool> reset_{false};
};

class H2Conn final : public H2ClientConn, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(net::ConnPtr conn, H2ClientOptions opts)
      : conn_(std::move(conn)), ex_(conn_->GetExecutor()), opts_(opts) {
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    life_ = ctx;
    endLife_ = cancel;
    lastFrame_ = Clock::now();
    idleSince_.store(Clock::now().time_since_epoch().count());
  }
  ~H2Conn() override {
    if (session_) nghttp2_session_del(session_);
  }

  Result<void> Init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return Fail(Error("http2: out of memory"));
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &OnBeginHeaders);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrame);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Windows are handed back as the reader takes bytes.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    int rv = nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return Fail(H2LibError(rv));
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, opts_.streamWindow}};
    rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    if (rv != 0) return Fail(H2LibError(rv));
    if (opts_.connectionWindow > NGHTTP2_INITIAL_CONNECTION_WINDOW_SIZE)
      nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                            static_cast<int32_t>(opts_.connectionWindow));
    return {};
  }

  void Start() {
    auto self = shared_from_this();
    async::Spawn(ex_, Flush(self));
    async::Spawn(ex_, ReadLoop(self));
    async::Spawn(ex_, PingLoop(self));
  }

  Task<Result<H2ClientStreamPtr>> OpenStream(async::Context ctx, H2Request req) override {
    auto self = shared_from_this();
    auto op = asio::co_spawn(ex_, DoOpen(self, ctx, std::move(req)), asio::use_awaitable);
    co_return co_await std::move(op);
  }

  bool CanTakeNewRequest() const override { return usable_.load(); }
  size_t ActiveStreams() const override { return active_.load(); }
  Clock::time_point IdleSince() const override {
    return Clock::time_point(Clock::duration(idleSince_.load()));
  }

  void Close() override {
    usable_ = false;
    auto self = shared_from_this();
    asio::post(ex_, [self] { self->Shutdown(errs::Closed()); });
  }

  // ---- stream operations, on ex_ ----

  static Task<Result<size_t>> DoWrite(std::shared_ptr<H2Conn> self, ClientStatePtr s,
                                      std::vector<uint8_t> data) {
    const size_t n = data.size();
    if (n == 0) co_return size_t{0};
    for (;;) {
      uint64_t g = s->ev.Generation();
      if (s->error) co_return Fail(*s->error);
      if (s->closed || s->localReset || s->wantEnd) co_return Fail(errs::Closed());
      if (s->woff >= s->wbuf.size()) break;  // the previous write is taken
      if (!co_await s->ev.Wait(g)) co_return Fail(errs::Canceled());
    }
    s->wbuf = std::move(data);
    s->woff = 0;
    nghttp2_session_resume_data(self->session_, s->id);
    async::Spawn(self->ex_, Flush(self));
    for (;;) {
      uint64_t g = s->ev.Generation();
      if (s->woff >= s->wbuf.size()) co_return n;
      if (s->error) co_return Fail(*s->error);
      if (s->closed || s->localReset) co_return Fail(errs::Closed());
      if (!co_await s->ev.Wait(g)) co_return Fail(errs::Canceled());
    }
  }

  static Task<Result<void>> DoCloseWrite(std::shared_ptr<H2Conn> self, ClientStatePtr s) {
    if (!s->hasBody) co_return Result<void>{};
    if (!s->wantEnd) {
      s->wantEnd = true;
      nghttp2_session_resume_data(self->session_, s->id);
      async::Spawn(self->ex_, Flush(self));
    }
    for (;;) {
      uint64_t g = s->ev.Generation();
      if (s->endSent) co_return Result<void>{};
      if (s->error) co_return Fail(*s->error);
      if (s->closed || s->localReset) co_return Fail(errs::Closed());
      if (!co_await s->ev.Wait(g)) co_return Fail(errs::Canceled());
    }
  }

  static Task<Result<H2ResponseHead>> DoReadHead(std::shared_ptr<H2Conn> self, ClientStatePtr s) {
    (void)self;
    for (;;) {
      uint64_t g = s->ev.Generation();
      if (s->localReset) co_return Fail(errs::Closed());
      if (s->gotHead) co_return s->head;
      if (s->error) co_return Fail(*s->error);
      if (s->closed) co_return Fail(Error("http2: stream closed without a response"));
      if (!co_await s->ev.Wait(g)) co_return Fail(errs::Canceled());
    }
  }

  static Task<Result<size_t>> DoRead(std::shared_ptr<H2Conn> self, ClientStatePtr s, net::Bytes buf) {
    for (;;) {
      uint64_t g = s->ev.Generation();
      if (s->localReset) co_return Fail(errs::Closed());
      if (s->bodyOff < s->body.size()) {
        size_t n = std::min(buf.size(), s->body.size() - s->bodyOff);
        std::memcpy(buf.data(), s->body.data() + s->bodyOff, n);
        s->bodyOff += n;
        if (s->bodyOff == s->body.size()) {
          s->body.clear();
          s->bodyOff = 0;
        }
        if (!s->windowReturned && !self->dead_) {
          nghttp2_session_consume(self->session_, s->id, n);
          async::Spawn(self->ex_, Flush(self));
        }
        co_return n;
      }
      if (s->error) co_return Fail(*s->error);
      if (s->remoteEnded) co_return Fail(errs::EOF_());
      if (s->closed) co_return Fail(errs::UnexpectedEOF());
      if (!co_await s->ev.Wait(g)) co_return Fail(errs::Canceled());
    }
  }

  void DoReset(const ClientStatePtr& s) {
    if (s->localReset) return;
    s->localReset = true;
    if (!s->closed && !dead_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
      async::Spawn(ex_, Flush(shared_from_this()));
    }
    ReturnWindow(*s);
    s->ev.Notify();
  }

  net::Executor ex_for_streams() const { return ex_; }

 private:
  static H2Conn& Of(void* p) { return *static_cast<H2Conn*>(p); }

  ClientStatePtr Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // Unread bytes of a stream that will never be read (or whose stream is
  // over) no longer hold the connection's window.
  void ReturnWindow(ClientStreamState& s) {
    if (s.windowReturned) return;
    s.windowReturned = true;
    size_t unread = s.body.size() - s.bodyOff;
    if (s.localReset) {
      s.body.clear();
      s.bodyOff = 0;
    }
    if (unread > 0 && !dead_) {
      nghttp2_session_consume_connection(session_, unread);
      async::Spawn(ex_, Flush(shared_from_this()));
    }
  }

  static ssize_t OnReadBody(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source*, void* user) {
    ClientStatePtr s = Of(user).Find(id);
    if (!s) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    size_t avail = s->wbuf.size() - s->woff;
    if (avail > 0) {
      size_t n = std::min(avail, length);
      std::memcpy(buf, s->wbuf.data() + s->woff, n);
      s->woff += n;
      if (s->woff == s->wbuf.size()) {
        s->wbuf.clear();
        s->woff = 0;
        s->ev.Notify();
      }
      return static_cast<ssize_t>(n);
    }
    if (s->wantEnd) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      s->endSent = true;
      s->ev.Notify();
      return 0;
    }
    return NGHTTP2_ERR_DEFERRED;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    ClientStatePtr s = Of(user).Find(frame->hd.stream_id);
    if (s && !s->gotHead) s->head = {};
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    ClientStatePtr s = Of(user).Find(frame->hd.stream_id);
    if (!s) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen),
        v(reinterpret_cast<const char*>(value), valuelen);
    if (s->gotHead) {
      s->trailers.emplace_back(std::string(n), std::string(v));
      return 0;
    }
    if (n == ":status") {
      int status = 0;
      std::from_chars(v.data(), v.data() + v.size(), status);
      s->head.status = status;
      return 0;
    }
    s->head.header.emplace_back(std::string(n), std::string(v));
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    H2Conn& c = Of(user);
    ClientStatePtr s = c.Find(id);
    if (!s || s->localReset) {
      // Nobody reads it: the window is handed back at once.
      nghttp2_session_consume(session, id, len);
      return 0;
    }
    s->body.insert(s->body.end(), data, data + len);
    s->ev.Notify();
    return 0;
  }

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    H2Conn& c = Of(user);
    ClientStatePtr s = c.Find(id);
    if (!s) return 0;
    c.streams_.erase(id);
    if (!s->localReset && !s->error) {
      if (code == NGHTTP2_REFUSED_STREAM && !s->gotHead) {
        // Not processed by the server (RFC 9113 8.7): safe on another connection.
        s->error = Error::Wrapping(text::Sprintf("stream error: stream ID %d; %s", id, H2CodeName(code)),
                                   {ErrH2Closed()});
      } else if (code != NGHTTP2_NO_ERROR) {
        s->error = text::Errorf("stream error: stream ID %d; %s", id, H2CodeName(code));
      }
    }
    s->closed = true;
    c.ReturnWindow(*s);
    c.EndStream(*s);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Conn& c = Of(user);
    c.lastFrame_ = Clock::now();
    if (frame->hd.type == NGHTTP2_GOAWAY) c.usable_ = false;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    ClientStatePtr s = c.Find(frame->hd.stream_id);
    if (!s) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && !s->gotHead && s->head.status >= 200) s->gotHead = true;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) s->remoteEnded = true;
    s->ev.Notify();
    return 0;
  }

  void EndStream(ClientStreamState& s) {
    Uncount(s);
    s.ev.Notify();
  }

 public:
  // Any thread: a reset stream stops counting as busy at once, so that a
  // pool choosing connections right after sees it idle.
  void Uncount(ClientStreamState& s) {
    if (!s.counted.exchange(false)) return;
    if (active_.fetch_sub(1) == 1) idleSince_.store(Clock::now().time_since_epoch().count());
  }

 private:
  // Ends the connection: every open stream fails with err.
  void Shutdown(const Error& err) {
    if (dead_) return;
    dead_ = true;
    usable_ = false;
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) {
      if (!s->error) s->error = err;
      s->closed = true;
      EndStream(*s);
    }
    endLife_();
    conn_->Close();
  }

  // Sends whatever the session has queued. One writer at a time; a write
  // asked for while one runs is picked up by its loop.
  static Task<void> Flush(std::shared_ptr<H2Conn> self) {
    if (self->writing_ || self->dead_) co_return;
    self->writing_ = true;
    for (;;) {
      std::vector<uint8_t> out;
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(self->session_, &data);
        if (n < 0) {
          self->writing_ = false;
          self->Shutdown(H2LibError(static_cast<int>(n)));
          co_return;
        }
        if (n == 0) break;
        out.insert(out.end(), data, data + n);
        if (out.size() >= 64 * 1024) break;
      }
      if (out.empty() || self->dead_) break;
      auto w = co_await self->conn_->Write(out);
      if (!w) {
        self->writing_ = false;
        self->Shutdown(w.error());
        co_return;
      }
    }
    self->writing_ = false;
  }

  static Task<void> ReadLoop(std::shared_ptr<H2Conn> self) {
    std::vector<uint8_t> buf(16 * 1024);
    while (!self->dead_) {
      auto n = co_await self->conn_->Read(buf);
      if (!n) {
        self->Shutdown(n.error());
        co_return;
      }
      ssize_t rv = nghttp2_session_mem_recv(self->session_, buf.data(), *n);
      if (rv < 0) {
        self->Shutdown(H2LibError(static_cast<int>(rv)));
        co_return;
      }
      co_await Flush(self);
      if (!nghttp2_session_want_read(self->session_) && !nghttp2_session_want_write(self->session_)) {
        self->Shutdown(Error("http2: server closed the connection"));
        co_return;
      }
    }
  }

  // A PING once no frame arrived for pingInterval; no frame within
  // pingTimeout after it ends the connection.
  static Task<void> PingLoop(std::shared_ptr<H2Conn> self) {
    for (;;) {
      const Clock::time_point due = self->lastFrame_ + self->opts_.pingInterval;
      const auto now = Clock::now();
      if (due > now) {
        auto s = co_await async::Sleep(self->life_, due - now);
        if (!s) co_return;
        continue;
      }
      const Clock::time_point sent = Clock::now();
      nghttp2_submit_ping(self->session_, NGHTTP2_FLAG_NONE, nullptr);
      async::Spawn(self->ex_, Flush(self));
      auto s = co_await async::Sleep(self->life_, self->opts_.pingTimeout);
      if (!s) co_return;
      if (self->lastFrame_ < sent) {
        self->Shutdown(Error("http2: client connection lost"));
        co_return;
      }
    }
  }

  static Task<Result<H2ClientStreamPtr>> DoOpen(std::shared_ptr<H2Conn> self, async::Context ctx,
                                                H2Request req) {
    if (auto e = ctx.Err()) co_return Fail(*e);
    if (self->dead_ || !self->usable_) co_return Fail(ErrH2Closed());
    for (auto& [n, v] : req.header)
      for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    H2Headers hs;
    hs.Add(":method", req.method);
    hs.Add(":scheme", req.scheme);
    hs.Add(":authority", req.authority);
    hs.Add(":path", req.path);
    for (auto& [n, v] : req.header) hs.Add(n, v);
    auto s = std::make_shared<ClientStreamState>();
    s->hasBody = !req.endStream;
    nghttp2_data_provider prd{};
    prd.read_callback = &OnReadBody;
    int32_t id = nghttp2_submit_request(self->session_, nullptr, hs.nva.data(), hs.nva.size(),
                                        req.endStream ? nullptr : &prd, nullptr);
    if (id < 0) {
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) self->usable_ = false;
      co_return Fail(H2LibError(id));
    }
    s->id = id;
    self->streams_[id] = s;
    self->active_.fetch_add(1);
    async::Spawn(self->ex_, Flush(self));
    co_return std::make_shared<StreamHandle>(self, s);
  }

  net::ConnPtr conn_;
  net::Executor ex_;
  H2ClientOptions opts_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, ClientStatePtr> streams_;
  bool writing_ = false;
  bool dead_ = false;
  Clock::time_point lastFrame_;
  async::Context life_ = async::Context::Background();
  async::CancelFunc endLife_;
  std::atomic<bool> usable_{true};
  std::atomic<size_t> active_{0};
  std::atomic<Clock::rep> idleSince_{0};
};

Task<Result<size_t>> StreamHandle::Write(net::ConstBytes b) {
  std::vector<uint8_t> data(b.begin(), b.end());
  auto op =
      asio::co_spawn(c_->ex_for_streams(), H2Conn::DoWrite(c_, s_, std::move(data)), asio::use_awaitable);
  co_return co_await std::move(op);
}

Task<Result<void>> StreamHandle::CloseWrite() {
  auto op = asio::co_spawn(c_->ex_for_streams(), H2Conn::DoCloseWrite(c_, s_), asio::use_awaitable);
  co_return co_await std::move(op);
}

Task<Result<H2ResponseHead>> StreamHandle::ReadHead() {
  auto op = asio::co_spawn(c_->ex_for_streams(), H2Conn::DoReadHead(c_, s_), asio::use_awaitable);
  co_return co_await std::move(op);
}

Task<Result<size_t>> StreamHandle::Read(net::Bytes buf) {
  if (buf.empty()) co_return size_t{0};
  auto op = asio::co_spawn(c_->ex_for_streams(), H2Conn::DoRead(c_, s_, buf), asio::use_awaitable);
  co_return co_await std::move(op);
}

Header StreamHandle::Trailers() const { return s_->trailers; }

void StreamHandle::Reset() {
  if (reset_.exchange(true)) return;
  c_->Uncount(*s_);
  asio::post(c_->ex_for_streams(), [c = c_, s = s_] { c->DoReset(s); });
}

}  // namespace

const Error& ErrH2Closed() {
  static const Error e("http2: client connection is closed");
  return e;
}

Result<H2ClientConnPtr> NewH2ClientConn(net::ConnPtr conn, H2ClientOptions opts) {
  auto c = std::make_shared<H2Conn>(std::move(conn), opts);
  if (auto r = c->Init(); !r) {
    c->Close();
    return Fail(r.error());
  }
  c->Start();
  return c;
}

}  // namespace zarvo::http
