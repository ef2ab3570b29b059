// The XHTTP client: transports by ALPN, the three ways of dialling, the
// packet-up writer and the connection object.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/async/hop.h"
#include "engine/common/async/mutex.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/transport/xhttp/internal.h"

namespace zarvo::xhttp {

// ---- XConn ----

XConn::XConn(net::Executor ex, WriterPtr w, http::BodyReaderPtr r, std::function<void()> onClose,
             std::shared_ptr<httputils::NetAddr> addr)
    : ex_(std::move(ex)),
      w_(std::move(w)),
      r_(std::move(r)),
      onClose_(std::move(onClose)),
      addr_(std::move(addr)) {}

XConn::~XConn() { Close(); }

// The HTTP request and its connection belong to the executor the
// connection was made on: a caller elsewhere hops there.
Task<Result<size_t>> XConn::Read(net::Bytes b) {
  if (OnExecutor(ex_)) co_return co_await r_->Read(b);
  auto op = zarvo::async::On(ex_, r_->Read(b));
  co_return co_await std::move(op);
}
Task<Result<size_t>> XConn::Write(net::ConstBytes b) {
  if (OnExecutor(ex_)) co_return co_await w_->Write(b);
  auto op = zarvo::async::On(ex_, w_->Write(b));
  co_return co_await std::move(op);
}

void XConn::Close() {
  std::call_once(once_, [this] {
    timer_.Stop();
    (void)w_->Close();
    r_->Close();
    if (onClose_) onClose_();
  });
}

netip::AddrPort XConn::LocalAddr() const {
  return addr_ ? addr_->LocalAddr().value_or(netip::AddrPort()) : netip::AddrPort();
}
netip::AddrPort XConn::RemoteAddr() const {
  return addr_ ? addr_->RemoteAddr().value_or(netip::AddrPort()) : netip::AddrPort();
}

Result<void> XConn::SetTimer(net::Deadline d) {
  timer_.Set(ex_, d, [weak = weak_from_this()] {
    if (auto c = weak.lock()) c->Close();
  });
  return {};
}

// ---- transports ----

namespace {
Task<Result<net::ConnPtr>> DialAndWrap(DialRawFunc dial, WrapTLSFunc wrap, bool forceH2, async::Context ctx) {
  auto raw = co_await dial(ctx);
  if (!raw) co_return Fail(raw.error());
  auto c = co_await wrap(ctx, *raw, forceH2);
  if (!c) {
    (*raw)->Close();
    co_return Fail(c.error());
  }
  co_return *c;
}
}  // namespace

quic::ConnectionConfig H3QuicConfig(int keepAlivePeriod) {
  quic::ConnectionConfig c;
  // The server opens no request streams of its own (its control and QPACK
  // streams are unidirectional).
  c.max_incoming_streams = 0;
  c.idle_timeout = 300'000 * quic::kMillisecond;
  if (keepAlivePeriod == 0) c.keep_alive = 10'000 * quic::kMillisecond;
  if (keepAlivePeriod > 0)
    c.keep_alive = static_cast<quic::Duration>(keepAlivePeriod) * 1000 * quic::kMillisecond;
  return c;
}

Result<http::RoundTripperPtr> NewTransport(DialRawFunc dial, WrapTLSFunc wrap, DialQUICFunc quic,
                                           const std::vector<std::string>& alpn, int keepAlivePeriod) {
  if (alpn.size() == 1 && alpn[0] == "h3") {
    // The address and TLS settings come with the dial function.
    const quic::ConnectionConfig qc = H3QuicConfig(keepAlivePeriod);
    return http::NewH3Transport([quic, qc](async::Context ctx) { return quic(std::move(ctx), qc); });
  }
  bool h1 = alpn.size() == 1 && alpn[0] == "http/1.1";
  http::DialFunc d = [dial, wrap, h1](async::Context ctx) {
    return DialAndWrap(dial, wrap, !h1, std::move(ctx));
  };
  if (h1) return http::NewH1Transport(std::move(d));
  http::H2TransportOptions o;
  if (keepAlivePeriod > 0) o.pingInterval = std::chrono::seconds(keepAlivePeriod);
  if (keepAlivePeriod < 0) o.pingInterval = Clock::duration::zero();
  return http::NewH2Transport(std::move(d), o);
}

// ---- client ----

namespace {

// A view of a round tripper whose close closes nothing.
class OnlyRoundTripper final : public http::RoundTripper {
 public:
  explicit OnlyRoundTripper(http::RoundTripperPtr t) : t_(std::move(t)) {}
  Task<Result<http::RTResponse>> RoundTrip(http::RTRequest req) override {
    return t_->RoundTrip(std::move(req));
  }
  void CloseIdleConnections() override {}
  Result<void> Close() override { return {}; }

 private:
  http::RoundTripperPtr t_;
};

http::RTRequest ToRT(const Request& r, async::Context ctx) {
  http::RTRequest rt;
  rt.ctx = std::move(ctx);
  rt.method = r.method;
  rt.host = r.host;
  rt.target = r.Target();
  rt.header = r.header;
  if (!r.cookies.empty()) {
    std::string existing = HeaderGet(rt.header, "Cookie");
    std::string add = CookieHeader(r.cookies);
    HeaderSet(rt.header, "Cookie", existing.empty() ? add : existing + "; " + add);
  }
  return rt;
}

// The download side before its response exists.
class WaitReadCloser final : public http::BodyReader {
 public:
  void Setup(http::BodyReaderPtr body, std::optional<Error> err) {
    {
      std::lock_guard lk(mu_);
      if (set_) {
        if (body) body->Close();
        return;
      }
      set_ = true;
      body_ = std::move(body);
      err_ = std::move(err);
    }
    changed_.Notify();
  }
  Task<Result<size_t>> Read(net::Bytes b) override {
    http::BodyReaderPtr body;
    for (;;) {
      uint64_t gen;
      {
        std::lock_guard lk(mu_);
        if (set_) {
          if (!body_) co_return Fail(err_.value_or(errs::Closed()));
          body = body_;
          break;
        }
        gen = changed_.Generation();
      }
      if (!co_await changed_.Wait(gen)) co_return Fail(errs::Canceled());
    }
    co_return co_await body->Read(b);
  }
  void Close() override {
    Setup(nullptr, errs::Closed());
    http::BodyReaderPtr body;
    {
      std::lock_guard lk(mu_);
      body = body_;
    }
    if (body) body->Close();
  }

 private:
  std::mutex mu_;
  async::Notifier changed_;
  bool set_ = false;
  http::BodyReaderPtr body_;
  std::optional<Error> err_;
};

// connected: the download request has its connection; ended: its round trip
// failed before that.
struct DialSignal {
  std::mutex mu;
  bool connected = false, ended = false;
  std::optional<Error> err;
  async::Notifier changed;
  void Connect() {
    {
      std::lock_guard lk(mu);
      connected = true;
    }
    changed.Notify();
  }
  void End(std::optional<Error> e) {
    {
      std::lock_guard lk(mu);
      ended = true;
      err = std::move(e);
    }
    changed.Notify();
  }
  // True once connected; the error when the round trip ended first.
  Task<Result<void>> Wait() {
    for (;;) {
      uint64_t gen;
      {
        std::lock_guard lk(mu);
        if (connected) co_return Result<void>{};
        if (ended) co_return Fail(err.value_or(errs::Canceled()));
        gen = changed.Generation();
      }
      if (!co_await changed.Wait(gen)) co_return Fail(errs::Canceled());
    }
  }
};

// The packet-up upload side.
class PacketUpWriter final : public Writer, public std::enable_shared_from_this<PacketUpWriter> {
 public:
  PacketUpWriter(net::Executor ex, async::Context parent, std::shared_ptr<const Config> cfg, int64_t postSize,
                 Range interval, std::string session, http::RoundTripperPtr transport)
      : ex_(std::move(ex)),
        cfg_(std::move(cfg)),
        post_(postSize <= 0 ? 1 : postSize),
        interval_(interval),
        session_(std::move(session)),
        transport_(std::move(transport)) {
    std::tie(ctx_, cancel_) = async::WithCancel(parent);
  }

  Task<Result<size_t>> Write(net::ConstBytes b) override {
    auto self = shared_from_this();
    size_t done = 0;
    while (done < b.size()) {
      uint64_t gen;
      {
        std::lock_guard lk(mu_);
        if (flushErr_) co_return Fail(*flushErr_);
        if (closing_.load()) co_return Fail(net::deadline::ErrClosedPipe());
        if (!sending_ && static_cast<int64_t>(buf_.size()) < post_) {
          if (!timerPending_) StartTimerLocked();
          size_t n = std::min<size_t>(b.size() - done, static_cast<size_t>(post_) - buf_.size());
          buf_.append(reinterpret_cast<const char*>(b.data()) + done, n);
          done += n;
          if (static_cast<int64_t>(buf_.size()) < post_) continue;
        }
        gen = changed_.Generation();
      }
      if (!co_await changed_.Wait(gen)) co_return Fail(errs::Canceled());
      std::lock_guard lk(mu_);
      if (flushErr_) co_return Fail(*flushErr_);
    }
    co_return b.size();
  }

  std::optional<Error> Close() override {
    if (closing_.exchange(true)) return std::nullopt;
    async::Spawn(ex_, FinalFlush(shared_from_this()));
    return std::nullopt;
  }

  static Task<void> Flush(std::shared_ptr<PacketUpWriter> self) {
    auto hold = co_await self->sendMu_.Hold();
    std::string payload;
    {
      std::lock_guard lk(self->mu_);
      ++self->timerGen_;
      self->timerPending_ = false;
      if (self->flushErr_ || self->buf_.empty()) {
        self->changed_.Notify();
        co_return;
      }
      payload.swap(self->buf_);
      self->sending_ = true;
    }
    auto r = co_await self->Send(std::move(payload));
    {
      std::lock_guard lk(self->mu_);
      self->sending_ = false;
      if (!r && !self->flushErr_) self->flushErr_ = r.error();
    }
    self->changed_.Notify();
  }

 private:
  void StartTimerLocked() {
    timerPending_ = true;
    uint64_t gen = ++timerGen_;
    auto ms = std::max<int64_t>(interval_.Rand(), 0);
    async::Spawn(ex_, Timer(shared_from_this(), gen, std::chrono::milliseconds(ms)));
  }
  static Task<void> Timer(std::shared_ptr<PacketUpWriter> self, uint64_t gen, std::chrono::milliseconds d) {
    auto s = co_await async::Sleep(self->ctx_, d);
    if (!s) co_return;
    {
      std::lock_guard lk(self->mu_);
      if (self->timerGen_ != gen) co_return;
    }
    co_await Flush(self);
  }
  static Task<Result<void>> FlushResult(std::shared_ptr<PacketUpWriter> self) {
    co_await Flush(self);
    co_return Result<void>{};
  }
  static Task<void> FinalFlush(std::shared_ptr<PacketUpWriter> self) {
    auto op = FlushResult(self);
    (void)co_await async::Timeout(std::chrono::seconds(1), std::move(op));
    self->cancel_();
    httputils::CloseTransport(self->transport_.get());
  }

  Task<Result<void>> Send(std::string payload) {
    std::string seq;
    {
      std::lock_guard lk(mu_);
      seq = std::to_string(seq_++);
    }
    Request req;
    req.method = cfg_->UplinkMethodOr();
    req.host = cfg_->Host;
    req.path = cfg_->NormalizedPath();
    auto f = FillPacketRequest(*cfg_, req, session_, seq, std::move(payload));
    if (!f) co_return Fail(f.error());
    auto rt = ToRT(req, ctx_);
    rt.body = http::BytesBody(std::move(req.body));
    rt.contentLength = req.contentLength;
    if (rt.contentLength == 0) rt.body = nullptr;
    auto resp = co_await transport_->RoundTrip(std::move(rt));
    if (!resp) co_return Fail(resp.error());
    co_await http::DrainAndClose(resp->Body);
    if (resp->StatusCode != 200) co_return Fail(Error("xhttp packet-up bad status: " + resp->Status));
    co_return Result<void>{};
  }

  net::Executor ex_;
  std::shared_ptr<const Config> cfg_;
  int64_t post_;
  Range interval_;
  std::string session_;
  http::RoundTripperPtr transport_;
  async::Context ctx_ = async::Context::Background();
  async::CancelFunc cancel_;
  std::mutex mu_;
  async::Notifier changed_;
  async::Mutex sendMu_;
  std::string buf_;
  uint64_t seq_ = 0;
  bool timerPending_ = false, sending_ = false;
  uint64_t timerGen_ = 0;
  std::optional<Error> flushErr_;
  std::atomic<bool> closing_{false};
};

}  // namespace

struct Client::Impl {
  std::shared_ptr<const Config> cfg;
  std::string mode;
  Range postBytes, postInterval;
  std::function<std::string()> sessionID;
  TransportMaker up, down;
  std::shared_ptr<ReuseManager> upManager, downManager;
  async::Context ctx = async::Context::Background();
  async::CancelFunc cancel;
};

Result<std::shared_ptr<Client>> Client::New(std::shared_ptr<const Config> cfg, TransportMaker upload,
                                            TransportMaker download, bool reality) {
  auto impl = std::make_shared<Impl>();
  std::string mode = cfg->ModeOr();
  if (mode == "auto") mode = !reality ? "packet-up" : cfg->DownloadConfig ? "stream-up" : "stream-one";
  if (mode != "stream-one" && mode != "stream-up" && mode != "packet-up")
    return Fail(Error(fmt::format("xhttp mode {} is not implemented yet", mode)));
  auto post = cfg->GetNormalizedScMaxEachPostBytes();
  if (!post) return Fail(post.error());
  auto interval = cfg->GetNormalizedScMinPostsIntervalMs();
  if (!interval) return Fail(interval.error());
  auto gen = cfg->GetGenerateSessionID();
  if (!gen) return Fail(gen.error());
  impl->postBytes = *post;
  impl->postInterval = *interval;
  impl->sessionID = *gen;
  impl->up = std::move(upload);
  impl->down = std::move(download);
  if (cfg->Reuse) {
    auto m = ReuseManager::New(cfg->Reuse.get(), impl->up);
    if (!m) return Fail(m.error());
    impl->upManager = *m;
    impl->up = [m = *m] { return m->GetTransport(); };
    if (cfg->DownloadConfig) {
      if (!impl->down) return Fail(Error("xhttp: download manager requires download transport maker"));
      auto dm = ReuseManager::New(cfg->DownloadConfig->Reuse.get(), impl->down);
      if (!dm) return Fail(dm.error());
      if (*dm) {
        impl->downManager = *dm;
        impl->down = [m = *dm] { return m->GetTransport(); };
      }
    }
  }
  std::tie(impl->ctx, impl->cancel) = async::WithCancel(async::Context::Background());
  impl->cfg = std::move(cfg);
  impl->mode = mode;
  auto c = std::shared_ptr<Client>(new Client());
  c->mode_ = mode;
  c->impl_ = impl;
  return c;
}

Client::~Client() = default;

std::optional<Error> Client::Close() {
  impl_->cancel();
  if (impl_->upManager) impl_->upManager->Close();
  if (impl_->downManager) impl_->downManager->Close();
  return std::nullopt;
}

namespace {

struct DialState {
  std::shared_ptr<Client::Impl> impl;
  async::Context reqCtx = async::Context::Background();
  async::CancelFunc cancel;
  std::shared_ptr<httputils::NetAddr> addr = std::make_shared<httputils::NetAddr>();
  std::shared_ptr<DialSignal> signal = std::make_shared<DialSignal>();
  std::shared_ptr<WaitReadCloser> reader = std::make_shared<WaitReadCloser>();
};

// The download's context: the connection-obtained hooks fill the addresses
// and raise the connected signal.
async::Context HookedContext(const DialState& st) {
  httputils::ClientTrace trace;
  auto sig = st.signal;
  trace.GotConn = [sig](const net::Conn&) { sig->Connect(); };
  auto withSignal = async::WithValue(st.reqCtx, httputils::ClientTraceContextKey, trace);
  return httputils::NewAddrContext(st.addr, withSignal);
}

// Runs the download round trip and hands its outcome to the reader.
Task<void> RunDownload(http::RoundTripperPtr t, http::RTRequest rt, std::shared_ptr<DialSignal> sig,
                       std::shared_ptr<WaitReadCloser> reader, bool any2xx, std::string what) {
  auto resp = co_await t->RoundTrip(std::move(rt));
  if (!resp) {
    reader->Setup(nullptr, resp.error());
    sig->End(resp.error());
    co_return;
  }
  bool ok = any2xx ? resp->StatusCode / 100 == 2 : resp->StatusCode == 200;
  if (!ok) {
    resp->Body->Close();
    Error e(fmt::format("xhttp {} bad status: {}", what, resp->Status));
    reader->Setup(nullptr, e);
    sig->End(e);
    co_return;
  }
  reader->Setup(resp->Body, std::nullopt);
  sig->End(std::nullopt);
}

// Runs the stream-up upload round trip; a failure closes the pipe's write
// side.
Task<void> RunUpload(http::RoundTripperPtr t, http::RTRequest rt, std::shared_ptr<Pipe> pipe) {
  auto resp = co_await t->RoundTrip(std::move(rt));
  if (!resp) {
    pipe->CloseWithError(resp.error());
    co_return;
  }
  co_await http::DrainAndClose(resp->Body);
  if (resp->StatusCode / 100 != 2) {
    pipe->CloseWithError(Error("xhttp stream-up upload bad status: " + resp->Status));
    co_return;
  }
  pipe->CloseWithError(net::deadline::ErrClosedPipe());
}

Request BaseRequest(const Config& c, std::string method) {
  Request r;
  r.method = std::move(method);
  r.host = c.Host;
  r.path = c.NormalizedPath();
  return r;
}

}  // namespace

Task<Result<net::ConnPtr>> Client::Dial(async::Context ctx) {
  auto impl = impl_;
  auto ex = co_await boost::asio::this_coro::executor;
  DialState st;
  st.impl = impl;
  std::tie(st.reqCtx, st.cancel) = async::WithCancel(impl->ctx);
  auto cancelReq = st.cancel;
  auto tie = ctx.OnDone([cancelReq] { cancelReq(); });

  auto upload = impl->up();
  http::RoundTripperPtr download = impl->down ? impl->down() : std::make_shared<OnlyRoundTripper>(upload);
  const Config& cfg = *impl->cfg;
  const Config& dcfg = cfg.DownloadConfig ? *cfg.DownloadConfig : cfg;
  auto closeAll = [upload, download] {
    httputils::CloseTransport(upload.get());
    httputils::CloseTransport(download.get());
  };

  std::shared_ptr<Pipe> pipe;
  std::string session;
  http::RoundTripperPtr downT = download;
  if (mode_ == "stream-one") {
    pipe = std::make_shared<Pipe>();
    auto req = BaseRequest(cfg, cfg.UplinkMethodOr());
    req.hasBody = true;
    auto f = FillStreamRequest(cfg, req, "");
    if (!f) {
      closeAll();
      st.cancel();
      co_return Fail(f.error());
    }
    auto rt = ToRT(req, HookedContext(st));
    rt.body = pipe;
    downT = upload;
    async::Spawn(ex, RunDownload(upload, std::move(rt), st.signal, st.reader, true, "stream-one"));
  } else {
    session = impl->sessionID();
    auto req = BaseRequest(dcfg, "GET");
    auto f = FillStreamRequest(dcfg, req, session);
    if (!f) {
      closeAll();
      st.cancel();
      co_return Fail(f.error());
    }
    auto rt = ToRT(req, HookedContext(st));
    async::Spawn(ex, RunDownload(download, std::move(rt), st.signal, st.reader, false,
                                 mode_ == "stream-up" ? "stream-up download" : "packet-up download"));
  }

  auto connected = co_await st.signal->Wait();
  tie.Release();
  if (!connected) {
    if (pipe) pipe->Close();
    closeAll();
    st.cancel();
    st.reader->Close();
    co_return Fail(connected.error());
  }

  auto reqCancel = st.cancel;
  if (mode_ == "stream-one") {
    auto conn = std::make_shared<XConn>(
        ex, std::make_shared<PipeWriter>(pipe), st.reader,
        [pipe, upload, reqCancel] {
          pipe->Close();
          httputils::CloseTransport(upload.get());
          reqCancel();
        },
        st.addr);
    co_return conn;
  }
  if (mode_ == "stream-up") {
    pipe = std::make_shared<Pipe>();
    auto req = BaseRequest(cfg, cfg.UplinkMethodOr());
    req.hasBody = true;
    auto f = FillStreamRequest(cfg, req, session);
    if (!f) {
      closeAll();
      st.cancel();
      st.reader->Close();
      co_return Fail(f.error());
    }
    auto rt = ToRT(req, st.reqCtx);
    rt.body = pipe;
    async::Spawn(ex, RunUpload(upload, std::move(rt), pipe));
    auto conn = std::make_shared<XConn>(
        ex, std::make_shared<PipeWriter>(pipe), st.reader,
        [pipe, closeAll, reqCancel] {
          pipe->Close();
          closeAll();
          reqCancel();
        },
        st.addr);
    co_return conn;
  }
  auto writer = std::make_shared<PacketUpWriter>(ex, impl->ctx, impl->cfg, impl->postBytes.Rand(),
                                                 impl->postInterval, session, upload);
  auto conn = std::make_shared<XConn>(
      ex, writer, st.reader,
      [download, reqCancel] {
        httputils::CloseTransport(download.get());
        reqCancel();
      },
      st.addr);
  co_return conn;
}

}  // namespace zarvo::xhttp
