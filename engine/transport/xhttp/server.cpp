// The XHTTP server handler: sessions, the upload queue and the streaming
// side of a request.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <charconv>

#include "engine/common/async/hop.h"
#include "engine/common/async/mutex.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/transport/xhttp/internal.h"

namespace zarvo::xhttp {

const Error& ErrPacketQueueTooLarge() {
  static const Error e("packet queue is too large");
  return e;
}

// ---- upload queue ----

Task<Result<void>> UploadQueue::Push(Packet p) {
  for (;;) {
    uint64_t gen;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(net::deadline::ErrClosedPipe());
      if (reader_) co_return Fail(Error("uploadQueue.reader already exists"));
      if (p.Reader) {
        reader_ = p.Reader;
        pushed_.Notify();
        co_return Result<void>{};
      }
      if (static_cast<int64_t>(packets_.size()) <= maxPackets_) {
        packets_[p.Seq] = std::move(p.Payload);
        pushed_.Notify();
        co_return Result<void>{};
      }
      gen = popped_.Generation();
    }
    if (!co_await popped_.Wait(gen)) co_return Fail(errs::Canceled());
  }
}

Task<Result<size_t>> UploadQueue::Read(net::Bytes b) {
  for (;;) {
    uint64_t gen;
    net::ConnPtr reader;
    {
      std::lock_guard lk(mu_);
      if (bufPos_ < buf_.size()) {
        size_t n = std::min(b.size(), buf_.size() - bufPos_);
        std::copy_n(buf_.data() + bufPos_, n, b.data());
        bufPos_ += n;
        co_return n;
      }
      if (auto it = packets_.find(nextSeq_); it != packets_.end()) {
        buf_ = std::move(it->second);
        bufPos_ = 0;
        packets_.erase(it);
        ++nextSeq_;
        popped_.Notify();
        continue;
      }
      if (reader_) {
        reader = reader_;
      } else if (closed_) {
        co_return Fail(errs::EOF_());
      } else if (static_cast<int64_t>(packets_.size()) > maxPackets_) {
        co_return Fail(ErrPacketQueueTooLarge());
      }
      gen = pushed_.Generation();
    }
    if (reader) co_return co_await reader->Read(b);
    if (!co_await pushed_.Wait(gen)) co_return Fail(errs::Canceled());
  }
}

void UploadQueue::Close() {
  net::ConnPtr reader;
  {
    std::lock_guard lk(mu_);
    reader = reader_;
    closed_ = true;
  }
  if (reader) reader->Close();
  pushed_.Notify();
  popped_.Notify();
}

size_t UploadQueue::Waiting() {
  std::lock_guard lk(mu_);
  return packets_.size();
}

namespace {

bool EqualHost(std::string_view a, std::string_view b) {
  auto host = [](std::string_view s) {
    std::string l(s);
    for (auto& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // host:port, [v6]:port
    if (!l.empty() && l.front() == '[') {
      auto e = l.find(']');
      if (e != std::string::npos && e + 1 < l.size() && l[e + 1] == ':') return l.substr(1, e - 1);
      return l;
    }
    auto i = l.rfind(':');
    if (i != std::string::npos && l.find(':') == i) return l.substr(0, i);
    return l;
  };
  return host(a) == host(b);
}

// The streaming side of one request. The request and writer die with the
// handler's task: once the handler is over, every operation fails and those
// in flight are cancelled and awaited.
class HTTPServerConn final : public Writer, public std::enable_shared_from_this<HTTPServerConn> {
 public:
  HTTPServerConn(http::ServerRequest* req, http::ResponseWriter* w) : req_(req), w_(w) {
    std::tie(ctx_, cancel_) = async::WithCancel(req->Context());
  }

  Task<Result<size_t>> Write(net::ConstBytes b) override {
    auto self = shared_from_this();
    auto hold = co_await writeMu_.Hold();
    if (!hold || !Enter()) co_return Fail(net::deadline::ErrClosedPipe());
    auto op = w_->Write(b);
    auto r = co_await async::Bind(ctx_, std::move(op));
    if (r) {
      auto fop = w_->Flush();
      auto f = co_await async::Bind(ctx_, std::move(fop));
      if (!f) r = Fail(f.error());
    }
    Leave();
    co_return r;
  }
  Task<Result<size_t>> ReadBody(net::Bytes b) {
    auto self = shared_from_this();
    if (!Enter()) co_return Fail(errs::Closed());
    auto op = req_->ReadBody(b);
    auto r = co_await async::Bind(ctx_, std::move(op));
    Leave();
    co_return r;
  }
  std::optional<Error> Close() override {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cancel_();
    changed_.Notify();
    return std::nullopt;
  }
  // Until the request's context ends or the connection is closed.
  Task<void> WaitDone() {
    for (;;) {
      uint64_t gen;
      {
        std::lock_guard lk(mu_);
        if (closed_ || ctx_.Done()) break;
        gen = changed_.Generation();
      }
      auto reg = ctx_.OnDone([n = changed_] { n.Notify(); });
      if (!co_await changed_.Wait(gen)) break;
    }
  }
  // Ends the handler's use: closes and waits for operations in flight.
  Task<void> End() {
    Close();
    for (;;) {
      uint64_t gen;
      {
        std::lock_guard lk(mu_);
        if (inflight_ == 0) co_return;
        gen = changed_.Generation();
      }
      if (!co_await changed_.Wait(gen)) co_return;
    }
  }

 private:
  bool Enter() {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    ++inflight_;
    return true;
  }
  void Leave() {
    {
      std::lock_guard lk(mu_);
      --inflight_;
    }
    changed_.Notify();
  }

  http::ServerRequest* req_;
  http::ResponseWriter* w_;
  async::Context ctx_ = async::Context::Background();
  async::CancelFunc cancel_;
  async::Mutex writeMu_;
  std::mutex mu_;
  bool closed_ = false;
  int inflight_ = 0;
  async::Notifier changed_;
};

// The request body as a stream (a stream-up upload in the queue).
class BodyConn final : public net::Conn {
 public:
  BodyConn(std::shared_ptr<HTTPServerConn> c, net::Executor ex) : c_(std::move(c)), ex_(std::move(ex)) {}
  // The upload's request lives on its own connection's executor, which
  // need not be the download's.
  Task<Result<size_t>> Read(net::Bytes b) override {
    if (OnExecutor(ex_)) co_return co_await c_->ReadBody(b);
    auto op = zarvo::async::On(ex_, c_->ReadBody(b));
    co_return co_await std::move(op);
  }
  Task<Result<size_t>> Write(net::ConstBytes b) override { return c_->Write(b); }
  void Close() override { c_->Close(); }
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

 private:
  std::shared_ptr<HTTPServerConn> c_;
  net::Executor ex_;
};

// The queue (or the request body for stream-one) as the reader of a conn.
class QueueReader final : public http::BodyReader {
 public:
  explicit QueueReader(std::shared_ptr<UploadQueue> q) : q_(std::move(q)) {}
  Task<Result<size_t>> Read(net::Bytes b) override { return q_->Read(b); }
  void Close() override { q_->Close(); }

 private:
  std::shared_ptr<UploadQueue> q_;
};
class RequestReader final : public http::BodyReader {
 public:
  explicit RequestReader(std::shared_ptr<HTTPServerConn> c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(net::Bytes b) override { return c_->ReadBody(b); }
  void Close() override { c_->Close(); }

 private:
  std::shared_ptr<HTTPServerConn> c_;
};

struct Session {
  std::shared_ptr<UploadQueue> queue;
  std::atomic<bool> connected{false};
  async::Notifier changed;
};

struct Handler : std::enable_shared_from_this<Handler> {
  Config cfg;
  ConnHandler connHandler;
  http::Handler fallback;
  ServerOptions opts;
  Range xPaddingBytes, scMaxEachPostBytes, scStreamUpServerSecs, scMaxBufferedPosts;
  std::mutex mu;
  std::map<std::string, std::shared_ptr<Session>> sessions;

  std::shared_ptr<Session> Upsert(const std::string& id, const net::Executor& ex) {
    std::lock_guard lk(mu);
    if (auto it = sessions.find(id); it != sessions.end()) return it->second;
    auto s = std::make_shared<Session>();
    s->queue = std::make_shared<UploadQueue>(scMaxBufferedPosts.Max);
    sessions[id] = s;
    async::Spawn(ex, Reap(shared_from_this(), id, s));
    return s;
  }
  void Delete(const std::string& id, const std::shared_ptr<Session>& only = nullptr) {
    std::shared_ptr<Session> s;
    {
      std::lock_guard lk(mu);
      auto it = sessions.find(id);
      if (it == sessions.end() || (only && it->second != only)) return;
      s = it->second;
      sessions.erase(it);
    }
    s->queue->Close();
  }
  static Task<void> Reap(std::shared_ptr<Handler> h, std::string id, std::shared_ptr<Session> s) {
    auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), h->opts.sessionTimeout);
    for (;;) {
      uint64_t gen = s->changed.Generation();
      if (s->connected.load()) {
        cancel();
        co_return;
      }
      if (ctx.Done()) break;
      auto wait = s->changed.After(gen);
      auto done = [c = ctx](async::Wake w) -> async::Unregister {
        auto reg = std::make_shared<async::Context::Registration>(c.OnDone([w] { w(); }));
        return [reg] { reg->Release(); };
      };
      auto arm = async::Either(std::move(wait), done);
      co_await async::WaitFor(std::move(arm));
    }
    if (!s->connected.load()) h->Delete(id, s);
  }
};

// The HTTP library's error reply: plain text and a newline.
Task<void> WriteError(http::ResponseWriter* w, int status, std::string_view text) {
  HeaderSet(w->Headers(), "Content-Type", "text/plain; charset=utf-8");
  HeaderSet(w->Headers(), "X-Content-Type-Options", "nosniff");
  w->WriteHeader(status);
  std::string body = std::string(text) + "\n";
  auto r = co_await w->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  (void)r;
}

Task<void> KeepAlivePadding(std::shared_ptr<HTTPServerConn> c, Range pad, Range secs) {
  for (;;) {
    std::string x(static_cast<size_t>(std::max<int64_t>(pad.Rand(), 0)), 'X');
    auto w = co_await c->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(x.data()), x.size()));
    if (!w) co_return;
    auto bg = async::Context::Background();
    auto s = co_await async::Sleep(bg, std::chrono::seconds(secs.Rand()));
    (void)s;
  }
}

Task<void> RunConnHandler(ConnHandler h, net::ConnPtr c) { co_await h(c); }

void StreamHeaders(const Config& cfg, http::ResponseWriter& w, bool sse) {
  HeaderSet(w.Headers(), "X-Accel-Buffering", "no");
  HeaderSet(w.Headers(), "Cache-Control", "no-store");
  if (sse && !cfg.NoSSEHeader) HeaderSet(w.Headers(), "Content-Type", "text/event-stream");
  w.WriteHeader(200);
}

std::shared_ptr<httputils::NetAddr> AddrOf(const http::ServerRequest& req) {
  auto a = std::make_shared<httputils::NetAddr>();
  httputils::SetAddrFromRequest(*a, req.RemoteAddr, req.Context());
  return a;
}

// coroutine-ok: the server keeps the request and the writer until the handler's task ends
Task<void> Serve(std::shared_ptr<Handler> h, http::ServerRequest& req, http::ResponseWriter& w) {
  const Config& cfg = h->cfg;
  std::string base = cfg.NormalizedPath();
  if (h->fallback && !req.Path.starts_with(base)) {
    co_await h->fallback(req, w);
    co_return;
  }
  if (!((cfg.Host.empty() || EqualHost(req.Host, cfg.Host)) && req.Path.starts_with(base))) {
    co_await WriteError(&w, 404, "404 page not found");
    co_return;
  }
  WriteResponseHeader(cfg, w, req.Method, req);
  {
    PaddingPlace p{"header", "", "X-Padding", ""};
    if (cfg.XPaddingObfsMode)
      p = {cfg.XPaddingPlacement, cfg.XPaddingKey, cfg.XPaddingHeader, cfg.XPaddingMethod};
    ApplyXPaddingToResponse(w, h->xPaddingBytes.Rand(), p);
  }
  if (req.Method == "OPTIONS") {
    w.WriteHeader(200);
    co_return;
  }
  std::string padding = ExtractXPaddingFromRequest(cfg, req, cfg.XPaddingObfsMode);
  if (!IsPaddingValid(cfg, padding, h->xPaddingBytes.Min, h->xPaddingBytes.Max, cfg.XPaddingMethod)) {
    co_await WriteError(&w, 400, "invalid xpadding");
    co_return;
  }
  auto [sessionID, seq] = ExtractMetaFromRequest(cfg, req, base);
  const net::Executor ex = co_await boost::asio::this_coro::executor;
  std::shared_ptr<Session> session;
  if (!sessionID.empty()) session = h->Upsert(sessionID, ex);
  std::string mode = cfg.ModeOr();
  bool get = req.Method == "GET";
  auto in = [&](std::initializer_list<std::string_view> modes) {
    return std::find(modes.begin(), modes.end(), mode) != modes.end();
  };

  if (!get && session && seq.empty() && in({"auto", "stream-up"})) {
    auto c = std::make_shared<HTTPServerConn>(&req, &w);
    UploadQueue::Packet p;
    p.Reader = std::make_shared<BodyConn>(c, ex);
    auto pushOp = session->queue->Push(std::move(p));
    auto pushed = co_await std::move(pushOp);
    if (!pushed) {
      co_await c->End();
      co_await WriteError(&w, 409, pushed.error().Text());
      co_return;
    }
    StreamHeaders(cfg, w, true);
    (void)co_await w.Flush();
    bool referer = HeaderHas(req.Headers, "Referer");
    if ((referer || (cfg.XPaddingObfsMode && !padding.empty())) && h->scStreamUpServerSecs.Max > 0)
      async::Spawn(ex, KeepAlivePadding(c, h->xPaddingBytes, h->scStreamUpServerSecs));
    co_await c->WaitDone();
    co_await c->End();
    co_return;
  }
  if (!get && session && !seq.empty() && in({"auto", "packet-up"})) {
    const int64_t limit = h->scMaxEachPostBytes.Max;
    auto placement = cfg.UplinkDataPlacementOr();
    std::string headerData, cookieData, bodyData;
    if (placement == "auto" || placement == "header") {
      auto d = DecodeHeaderChunks(req.Headers, cfg.UplinkDataKey);
      if (!d) {
        co_await WriteError(&w, 400, d.error().Text());
        co_return;
      }
      headerData = std::move(*d);
    }
    if (placement == "auto" || placement == "cookie") {
      auto d = DecodeCookieChunks(req.Headers, cfg.UplinkDataKey);
      if (!d) {
        co_await WriteError(&w, 400, d.error().Text());
        co_return;
      }
      cookieData = std::move(*d);
    }
    if (placement == "auto" || placement == "body") {
      if (req.ContentLength > limit) {
        co_await WriteError(&w, 413, "body too large");
        co_return;
      }
      std::vector<uint8_t> b(16 << 10);
      for (;;) {
        auto n = co_await req.ReadBody(b);
        if (!n) {
          if (Is(n.error(), errs::EOF_())) break;
          co_await WriteError(&w, 400, "failed to read body");
          co_return;
        }
        bodyData.append(reinterpret_cast<const char*>(b.data()), *n);
        if (static_cast<int64_t>(bodyData.size()) > limit) break;
      }
    }
    std::string payload;
    if (placement == "auto") {
      payload = headerData + cookieData + bodyData;
    } else if (placement == "header") {
      payload = std::move(headerData);
    } else if (placement == "cookie") {
      payload = std::move(cookieData);
    } else if (placement == "body") {
      payload = std::move(bodyData);
    }
    if (static_cast<int64_t>(payload.size()) > limit) {
      co_await WriteError(&w, 413, "body too large");
      co_return;
    }
    uint64_t seqNum = 0;
    auto r = std::from_chars(seq.data(), seq.data() + seq.size(), seqNum);
    if (r.ec != std::errc() || r.ptr != seq.data() + seq.size()) {
      co_await WriteError(&w, 400, "invalid xhttp seq");
      co_return;
    }
    bool empty = payload.empty();
    UploadQueue::Packet p;
    p.Seq = seqNum;
    p.Payload = std::move(payload);
    auto pushOp = session->queue->Push(std::move(p));
    auto bound = async::Bind(req.Context(), std::move(pushOp));
    auto pushed = co_await std::move(bound);
    if (!pushed) {
      co_await WriteError(&w, 500, pushed.error().Text());
      co_return;
    }
    if (empty) HeaderSet(w.Headers(), "Cache-Control", "no-store");
    w.WriteHeader(200);
    co_return;
  }
  if (get && session && seq.empty() && in({"auto", "packet-up", "stream-up"})) {
    session->connected.store(true);
    session->changed.Notify();
    StreamHeaders(cfg, w, true);
    (void)co_await w.Flush();
    auto c = std::make_shared<HTTPServerConn>(&req, &w);
    auto weak = std::weak_ptr<Handler>(h);
    auto conn = std::make_shared<XConn>(
        ex, c, std::make_shared<QueueReader>(session->queue),
        [weak, id = sessionID, session] {
          if (auto hh = weak.lock()) hh->Delete(id, session);
        },
        AddrOf(req));
    async::Spawn(ex, RunConnHandler(h->connHandler, net::deadline::NewDeadlineConn(conn)));
    co_await c->WaitDone();
    conn->Close();
    co_await c->End();
    co_return;
  }
  if (!get && !session && seq.empty() && in({"auto", "stream-one", "stream-up"})) {
    StreamHeaders(cfg, w, false);
    (void)co_await w.Flush();
    auto c = std::make_shared<HTTPServerConn>(&req, &w);
    auto conn = std::make_shared<XConn>(ex, c, std::make_shared<RequestReader>(c), nullptr, AddrOf(req));
    async::Spawn(ex, RunConnHandler(h->connHandler, net::deadline::NewDeadlineConn(conn)));
    co_await c->WaitDone();
    conn->Close();
    co_await c->End();
    co_return;
  }
  co_await WriteError(&w, 404, "404 page not found");
}

}  // namespace

Result<http::Handler> NewServerHandler(Config cfg, ConnHandler handler, http::Handler fallback,
                                       ServerOptions opts) {
  auto h = std::make_shared<Handler>();
  auto pad = cfg.GetNormalizedXPaddingBytes();
  if (!pad) return Fail(pad.error());
  auto post = cfg.GetNormalizedScMaxEachPostBytes();
  if (!post) return Fail(post.error());
  auto secs = cfg.GetNormalizedScStreamUpServerSecs();
  if (!secs) return Fail(secs.error());
  auto buffered = cfg.GetNormalizedScMaxBufferedPosts();
  if (!buffered) return Fail(buffered.error());
  h->xPaddingBytes = *pad;
  h->scMaxEachPostBytes = *post;
  h->scStreamUpServerSecs = *secs;
  h->scMaxBufferedPosts = *buffered;
  h->cfg = std::move(cfg);
  h->connHandler = std::move(handler);
  h->fallback = std::move(fallback);
  h->opts = opts;
  return http::Handler([h](http::ServerRequest& req, http::ResponseWriter& w) { return Serve(h, req, w); });
}

}  // namespace zarvo::xhttp
