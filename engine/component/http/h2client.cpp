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

#include "engine/common/async/hop.h"
#include "engine/common/async/notifier.h"
#include "engine/common/async/timeout.h"
#include "engine/common/text/format.h"
#include "engine/component/http/h2common.h"

namespace zarvo::http {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// One stream's state; touched on the connection's executor only.
struct ClientStreamState : H2StreamBase {
  bool gotHead = false;
  H2ResponseHead head;
  Header trailers;
  // Counted among the connection's active streams (until it closes or is
  // reset, whichever the caller sees first).
  std::atomic<bool> counted{true};
  bool hasBody = false;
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

class H2Conn final : public H2ClientConn, public H2Session {
 public:
  H2Conn(net::ConnPtr conn, H2ClientOptions opts) : H2Session(std::move(conn)), opts_(opts) {
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    life_ = ctx;
    endLife_ = cancel;
    lastFrame_ = Clock::now();
    idleSince_.store(Clock::now().time_since_epoch().count());
  }

  std::shared_ptr<H2Conn> Self() { return std::static_pointer_cast<H2Conn>(shared_from_this()); }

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
    int rv = nghttp2_session_client_new2(&session_, cbs, static_cast<H2Session*>(this), opt);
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
    auto self = Self();
    Kick();
    async::Spawn(ex_, ReadLoop(self));
    async::Spawn(ex_, PingLoop(self));
  }

  Task<Result<H2ClientStreamPtr>> OpenStream(async::Context ctx, H2Request req) override {
    auto self = Self();
    auto op = zarvo::async::On(ex_, DoOpen(self, ctx, std::move(req)));
    co_return co_await std::move(op);
  }

  bool CanTakeNewRequest() const override { return usable_.load(); }
  size_t ActiveStreams() const override { return active_.load(); }
  Clock::time_point IdleSince() const override {
    return Clock::time_point(Clock::duration(idleSince_.load()));
  }

  void Close() override {
    usable_ = false;
    auto self = Self();
    asio::post(ex_, [self] { self->Shutdown(errs::Closed()); });
  }

  const net::Executor& Ex() const { return ex_; }

  // On ex_.
  static Task<Result<void>> DoCloseWrite(std::shared_ptr<H2Conn> self, ClientStatePtr s) {
    if (!s->hasBody) co_return Result<void>{};
    co_return co_await self->EndOut(s);
  }

  static Task<Result<H2ResponseHead>> DoReadHead(ClientStatePtr s) {
    for (;;) {
      uint64_t g = s->ev.Generation();
      if (s->discard) co_return Fail(errs::Closed());
      if (s->gotHead) co_return s->head;
      if (s->err) co_return Fail(*s->err);
      if (s->closed) co_return Fail(Error("http2: stream closed without a response"));
      if (!co_await s->ev.Wait(g)) co_return Fail(errs::Canceled());
    }
  }

  void DoReset(const ClientStatePtr& s) {
    if (s->discard) return;
    s->discard = true;
    if (!s->closed && !dead_) {
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
      Kick();
    }
    ReturnWindow(*s);
    s->ev.Notify();
  }

  // Any thread: a reset stream stops counting as busy at once, so that a
  // pool choosing connections right after sees it idle.
  void Uncount(ClientStreamState& s) {
    if (!s.counted.exchange(false)) return;
    if (active_.fetch_sub(1) == 1) idleSince_.store(Clock::now().time_since_epoch().count());
  }

  H2StreamBase* FindBase(int32_t id) override { return Find(id).get(); }

  // Ends the connection: every open stream fails with err.
  void Shutdown(const Error& err) override {
    if (dead_) return;
    dead_ = true;
    usable_ = false;
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) {
      if (!s->err) s->err = err;
      s->closed = true;
      EndStream(*s);
    }
    endLife_();
    conn_->Close();
  }

 private:
  static H2Conn& Me(void* p) { return static_cast<H2Conn&>(Of(p)); }

  ClientStatePtr Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    ClientStatePtr s = Me(user).Find(frame->hd.stream_id);
    if (s && !s->gotHead) s->head = {};
    return 0;
  }

  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    ClientStatePtr s = Me(user).Find(frame->hd.stream_id);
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

  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    H2Conn& c = Me(user);
    ClientStatePtr s = c.Find(id);
    if (!s) return 0;
    c.streams_.erase(id);
    if (!s->discard && !s->err) {
      if (code == NGHTTP2_REFUSED_STREAM && !s->gotHead) {
        // Not processed by the server (RFC 9113 8.7): safe on another connection.
        s->err = Error::Wrapping(text::Sprintf("stream error: stream ID %d; %s", id, H2CodeName(code)),
                                 {ErrH2Closed()});
      } else if (code != NGHTTP2_NO_ERROR) {
        s->err = text::Errorf("stream error: stream ID %d; %s", id, H2CodeName(code));
      }
    }
    s->closed = true;
    c.ReturnWindow(*s);
    c.EndStream(*s);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Conn& c = Me(user);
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
      self->Kick();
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
    H2Headers hs;
    hs.Add(":method", req.method);
    // A CONNECT request carries no scheme and no path.
    if (!req.scheme.empty() || req.method != "CONNECT") hs.Add(":scheme", req.scheme);
    hs.Add(":authority", req.authority);
    if (!req.path.empty() || req.method != "CONNECT") hs.Add(":path", req.path);
    for (auto& [n, v] : req.header) {
      std::string name = n;
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      hs.Add(name, v);
    }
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
    self->Kick();
    co_return std::make_shared<StreamHandle>(self, s);
  }

  H2ClientOptions opts_;
  std::map<int32_t, ClientStatePtr> streams_;
  Clock::time_point lastFrame_;
  async::Context life_ = async::Context::Background();
  async::CancelFunc endLife_;
  std::atomic<bool> usable_{true};
  std::atomic<size_t> active_{0};
  std::atomic<Clock::rep> idleSince_{0};
};

Task<Result<size_t>> StreamHandle::Write(net::ConstBytes b) {
  std::vector<uint8_t> data(b.begin(), b.end());
  auto op = zarvo::async::On(c_->Ex(), c_->WriteOut(s_, std::move(data)));
  co_return co_await std::move(op);
}

Task<Result<void>> StreamHandle::CloseWrite() {
  auto op = zarvo::async::On(c_->Ex(), H2Conn::DoCloseWrite(c_, s_));
  co_return co_await std::move(op);
}

Task<Result<H2ResponseHead>> StreamHandle::ReadHead() {
  auto op = zarvo::async::On(c_->Ex(), H2Conn::DoReadHead(s_));
  co_return co_await std::move(op);
}

Task<Result<size_t>> StreamHandle::Read(net::Bytes buf) {
  if (buf.empty()) co_return size_t{0};
  auto op = zarvo::async::On(c_->Ex(), c_->ReadIn(s_, buf));
  co_return co_await std::move(op);
}

Header StreamHandle::Trailers() const { return s_->trailers; }

void StreamHandle::Reset() {
  if (reset_.exchange(true)) return;
  c_->Uncount(*s_);
  asio::post(c_->Ex(), [c = c_, s = s_] { c->DoReset(s); });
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
