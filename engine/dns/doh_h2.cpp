/*
 * Runs HTTP/2 requests over one established connection, with nghttp2 as the protocol engine.
 * Requests are moved onto the connection's executor and submitted to the session; Flush writes the
 * bytes the session produces, and ReadLoop feeds it what arrives. The nghttp2 callbacks fill a
 * Stream per request and wake the waiting round trip when the stream closes. PingLoop detects a
 * silent peer, and Shutdown ends the connection, failing the requests still open. Session and
 * stream state is confined to the executor; other threads read the atomics.
 */
#include "engine/dns/doh_h2.h"

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <charconv>
#include <map>

#include "engine/common/async/timeout.h"
#include "engine/common/net/notifier.h"
#include "engine/common/text/format.h"

namespace zarvo::dns {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// HTTP/2 error code names as RST_STREAM and GOAWAY carry them.
std::string CodeName(uint32_t code) {
  // Indexed by the code itself, so the order must follow the RFC numbering: 8 gives "CANCEL",
  // while 14 is past the end and gives "unknown error code 0xe".
  static constexpr const char* kNames[] = {"NO_ERROR",          "PROTOCOL_ERROR",      "INTERNAL_ERROR",
                                           "FLOW_CONTROL_ERROR", "SETTINGS_TIMEOUT",    "STREAM_CLOSED",
                                           "FRAME_SIZE_ERROR",  "REFUSED_STREAM",      "CANCEL",
                                           "COMPRESSION_ERROR", "CONNECT_ERROR",       "ENHANCE_YOUR_CALM",
                                           "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
  if (code < std::size(kNames)) return kNames[code];
  return text::Sprintf("unknown error code 0x%x", code);
}

// Shared by the stream map and the round trip that waits on it. A status of 0 means no response
// header yet; OnStreamClose and Shutdown use it to choose between error, which fails the request,
// and bodyError, which is returned inside the response.
struct Stream {
  int32_t id = 0;
  int status = 0;
  HttpHeader header;
  std::vector<uint8_t> body;
  std::optional<Error> bodyError;
  std::optional<Error> error;  // before any response header
  bool closed = false;
  net::Notifier done;
};
using StreamPtr = std::shared_ptr<Stream>;

class H2Conn final : public H2ClientConn, public std::enable_shared_from_this<H2Conn> {
 public:
  H2Conn(net::ConnPtr conn, H2Options opts) : conn_(std::move(conn)), ex_(conn_->GetExecutor()), opts_(opts) {
    auto [ctx, cancel] = async::WithCancel(async::Context::Background());
    life_ = ctx;
    endLife_ = cancel;
    lastFrame_ = Clock::now();
    idleSince_.store(Clock::now().time_since_epoch().count());
  }
  ~H2Conn() override {
    if (session_) nghttp2_session_del(session_);
  }

  // Must succeed before Start, as the loops use session_. nghttp2 copies the callbacks, so the
  // table is freed at once. The settings are only queued here and leave with the first Flush:
  // server push off, and a 4 MiB (4 << 20 bytes) window per stream.
  Result<void> Init() {
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return Fail(Error("http2: out of memory"));
    nghttp2_session_callbacks_set_on_header_callback(cbs, &OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &OnStreamClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &OnFrame);
    int rv = nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    if (rv != 0) return Fail(Error(std::string("http2: ") + nghttp2_strerror(rv)));
    const nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                         {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 4 << 20}};
    rv = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, std::size(iv));
    if (rv != 0) return Fail(Error(std::string("http2: ") + nghttp2_strerror(rv)));
    return {};
  }

  // Each coroutine holds self, so the connection object lives at least until all three have ended.
  void Start() {
    auto self = shared_from_this();
    async::Spawn(ex_, Flush(self));
    async::Spawn(ex_, ReadLoop(self));
    async::Spawn(ex_, PingLoop(self));
  }

  Task<Result<HttpResponse>> RoundTrip(Context ctx, std::string method, std::string scheme, std::string authority,
                                       std::string path, HttpHeader header) override {
    auto self = shared_from_this();
    // The session is only touched on the connection's executor.
    auto op = asio::co_spawn(ex_, DoRoundTrip(self, ctx, std::move(method), std::move(scheme), std::move(authority),
                                              std::move(path), std::move(header)),
                             asio::use_awaitable);
    co_return co_await std::move(op);
  }

  // These three read only atomics, so they need not run on the executor. An answer of true can be
  // outdated by the time a request arrives there, so DoRoundTrip checks again.
  bool CanTakeNewRequest() const override { return usable_.load(); }
  size_t ActiveStreams() const override { return active_.load(); }
  Clock::time_point IdleSince() const override { return Clock::time_point(Clock::duration(idleSince_.load())); }

  // usable_ drops at once to turn away new requests; the rest is posted because Shutdown may touch
  // the stream map only on the executor.
  void Close() override {
    usable_ = false;
    auto self = shared_from_this();
    asio::post(ex_, [self] { self->Shutdown(errs::Closed()); });
  }

 private:
  static H2Conn& Of(void* p) { return *static_cast<H2Conn*>(p); }

  StreamPtr Find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  // A nonzero return from an nghttp2 callback fails the whole session, so headers for a stream no
  // longer in the map are passed over with 0. Trailers also arrive as HEADERS and are appended to
  // the same list.
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS) return 0;
    StreamPtr s = Of(user).Find(frame->hd.stream_id);
    if (!s) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen), v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":status") {
      int status = 0;
      std::from_chars(v.data(), v.data() + v.size(), status);
      // Interim (1xx) headers are skipped; the final status replaces them.
      if (status >= 200 || s->status == 0) s->status = status;
      if (status < 200) s->header.clear();
      return 0;
    }
    s->header.emplace_back(std::string(n), std::string(v));
    return 0;
  }

  static int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    H2Conn& c = Of(user);
    StreamPtr s = c.Find(id);
    if (!s || s->bodyError) return 0;
    // A body of exactly maxBody bytes passes; one byte more resets the stream. Because bodyError
    // is set, later chunks are dropped and OnStreamClose keeps this error instead of reporting the
    // CANCEL code.
    if (s->body.size() + len > c.opts_.maxBody) {
      s->bodyError = ErrBodyTooLarge();
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      return 0;
    }
    s->body.insert(s->body.end(), data, data + len);
    return 0;
  }

  // Sorts out how the stream ended. INTERNAL_ERROR before any status fails the request; after
  // status 200 it becomes the bodyError; NO_ERROR with a status adds no error. The local
  // shared_ptr keeps the Stream alive once it leaves the map.
  static int OnStreamClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    H2Conn& c = Of(user);
    StreamPtr s = c.Find(id);
    if (!s) return 0;
    c.streams_.erase(id);
    if (code == NGHTTP2_REFUSED_STREAM && s->status == 0) {
      // Not processed by the server (RFC 9113 8.7): safe on another connection.
      s->error = Error::Wrapping(text::Sprintf("stream error: stream ID %d; %s", id, CodeName(code)), {ErrH2Closed()});
    } else if (code != NGHTTP2_NO_ERROR && !s->bodyError) {
      Error e = text::Errorf("stream error: stream ID %d; %s", id, CodeName(code));
      if (s->status == 0)
        s->error = e;
      else
        s->bodyError = e;
    } else if (s->status == 0 && !s->bodyError) {
      s->error = Error("http2: stream closed without a response");
    }
    c.EndStream(s);
    return 0;
  }

  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    H2Conn& c = Of(user);
    c.lastFrame_ = Clock::now();
    // Open streams may still finish after a GOAWAY, so only new requests are turned away.
    if (frame->hd.type == NGHTTP2_GOAWAY) c.usable_ = false;
    return 0;
  }

  // Counts a stream out exactly once, whichever of OnStreamClose, Shutdown or the caller's
  // cancellation comes first. fetch_sub returns the earlier value, so 1 means the last stream
  // ended and the idle time starts now.
  void EndStream(const StreamPtr& s) {
    if (s->closed) return;
    s->closed = true;
    if (active_.fetch_sub(1) == 1) idleSince_.store(Clock::now().time_since_epoch().count());
    s->done.Notify();
  }

  // Ends the connection: every open request fails with err.
  void Shutdown(const Error& err) {
    if (dead_) return;
    dead_ = true;
    usable_ = false;
    // The map is emptied before anyone is woken, so no later callback finds these streams. The
    // session itself is freed in the destructor, since a suspended Flush or ReadLoop may still use
    // it on resuming.
    auto streams = std::move(streams_);
    streams_.clear();
    for (auto& [id, s] : streams) {
      if (s->status == 0)
        s->error = err;
      else if (!s->bodyError)
        s->bodyError = err;
      EndStream(s);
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
      // The pointer from nghttp2_session_mem_send is valid only until the next call, so the pieces
      // are copied into one buffer, which then goes out in a single write.
      std::vector<uint8_t> out;
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(self->session_, &data);
        if (n < 0) {
          self->writing_ = false;
          self->Shutdown(Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(n))));
          co_return;
        }
        if (n == 0) break;
        out.insert(out.end(), data, data + n);
      }
      if (out.empty() || self->dead_) break;
      auto w = co_await self->conn_->Write(out);
      if (!w) {
        self->writing_ = false;
        self->Shutdown(w.error());
        co_return;
      }
    }
    // No suspension lies between finding nothing to send and clearing writing_, so frames queued
    // by others during a Write are not left behind.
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
        self->Shutdown(Error(std::string("http2: ") + nghttp2_strerror(static_cast<int>(rv))));
        co_return;
      }
      // Feeding the session can queue replies such as SETTINGS or PING acknowledgements and window
      // updates, which go out only through Flush.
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
      // Recomputed after each sleep: with a 30 s interval and a last frame at 100 s, the loop
      // wakes at 130 s; if a frame came at 120 s, due is now 150 s and it sleeps 20 s more.
      const Clock::time_point due = self->lastFrame_ + self->opts_.pingInterval;
      const auto now = Clock::now();
      if (due > now) {
        auto s = co_await async::Sleep(self->life_, due - now);
        if (!s) co_return;
        continue;
      }
      const Clock::time_point sent = Clock::now();
      nghttp2_submit_ping(self->session_, NGHTTP2_FLAG_NONE, nullptr);
      // Spawned, not awaited: a write stuck on a dead connection would otherwise keep the timeout
      // below from starting.
      async::Spawn(self->ex_, Flush(self));
      auto s = co_await async::Sleep(self->life_, self->opts_.pingTimeout);
      if (!s) co_return;
      if (self->lastFrame_ < sent) {
        self->Shutdown(Error("http2: client connection lost"));
        co_return;
      }
    }
  }

  // gen was taken before the request was submitted, so a notification sent before Wait begins is
  // not lost. Waking with the stream still open is reported as Canceled.
  static Task<Result<void>> WaitStream(StreamPtr s, uint64_t gen) {
    if (!s->closed) co_await s->done.Wait(gen);
    if (!s->closed) co_return Fail(errs::Canceled());
    co_return Result<void>{};
  }

  static Task<Result<HttpResponse>> DoRoundTrip(std::shared_ptr<H2Conn> self, Context ctx, std::string method,
                                                std::string scheme, std::string authority, std::string path,
                                                HttpHeader header) {
    if (self->dead_ || !self->usable_) co_return Fail(ErrH2Closed());
    std::vector<nghttp2_nv> nva;
    auto add = [&nva](const std::string& n, const std::string& v) {
      nva.push_back(nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                               reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                               NGHTTP2_NV_FLAG_NONE});
    };
    // HTTP/2 requires the pseudo-headers ahead of the regular fields, and lower-case names:
    // "Accept" goes out as "accept". The entries in nva only point into these strings and the
    // parameters, so they must live until nghttp2_submit_request has copied them.
    const std::string kMethod = ":method", kScheme = ":scheme", kAuthority = ":authority", kPath = ":path";
    add(kMethod, method);
    add(kScheme, scheme);
    add(kAuthority, authority);
    add(kPath, path);
    for (auto& [n, v] : header) {
      for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      add(n, v);
    }
    auto s = std::make_shared<Stream>();
    const uint64_t gen = s->done.Generation();
    int32_t id = nghttp2_submit_request(self->session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    if (id < 0) {
      // The connection has run out of stream ids: it takes no more requests, while open streams go
      // on.
      if (id == NGHTTP2_ERR_STREAM_ID_NOT_AVAILABLE) self->usable_ = false;
      co_return Fail(Error(std::string("http2: ") + nghttp2_strerror(id)));
    }
    s->id = id;
    self->streams_[id] = s;
    self->active_.fetch_add(1);
    async::Spawn(self->ex_, Flush(self));

    auto wait = WaitStream(s, gen);
    auto w = co_await async::Bind(ctx, std::move(wait));
    if (!w) {
      // The caller gave up: the server is told to drop the stream.
      if (!s->closed && !self->dead_) {
        // Removed from the map first, so the close callback that the reset triggers finds nothing
        // left to end.
        self->streams_.erase(id);
        self->EndStream(s);
        nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
        async::Spawn(self->ex_, Flush(self));
      }
      co_return Fail(w.error());
    }
    if (s->error) co_return Fail(*s->error);
    HttpResponse r;
    r.status = s->status;
    r.proto = "HTTP/2.0";
    r.header = std::move(s->header);
    r.body = std::move(s->body);
    // A broken body is still a successful return here; the caller must check bodyError.
    r.bodyError = std::move(s->bodyError);
    co_return r;
  }

  net::ConnPtr conn_;
  net::Executor ex_;
  H2Options opts_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, StreamPtr> streams_;
  bool writing_ = false;
  bool dead_ = false;
  Clock::time_point lastFrame_;
  Context life_ = Context::Background();
  async::CancelFunc endLife_;
  std::atomic<bool> usable_{true};
  std::atomic<size_t> active_{0};
  std::atomic<Clock::rep> idleSince_{0};
};

}  // namespace

// The same error also wraps a refused stream, so a caller can tell by it that the request may go
// to another connection.
const Error& ErrH2Closed() {
  static const Error e("http2: client connection is closed");
  return e;
}

Result<H2ClientConnPtr> NewH2ClientConn(net::ConnPtr conn, H2Options opts) {
  auto c = std::make_shared<H2Conn>(std::move(conn), opts);
  // A failed Init leaves no loops running, so Close is what shuts the connection that was handed
  // over.
  if (auto r = c->Init(); !r) {
    c->Close();
    return Fail(r.error());
  }
  c->Start();
  return c;
}

}  // namespace zarvo::dns
