/*
 * Puts smux, yamux and HTTP/2 behind the one Session interface. The first two go through a thin
 * template, while h2mux turns CONNECT requests into streams with separate client and server
 * classes. On the server, Handle answers a request, queues a stream for Accept and then stays
 * suspended, since the request and writer it lends to that stream last only as long as the
 * handler. Background tasks hold the server session weakly, so releasing it closes the carrier. A
 * mutex guards its queue and end flag, and a notifier wakes Accept.
 */
#include "engine/transport/singmux/session.h"

#include <atomic>
#include <deque>
#include <mutex>

#include "engine/common/async/notifier.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/text/format.h"
#include "engine/component/http/h2client.h"
#include "engine/component/http/server.h"
#include "engine/transport/smux/session.h"
#include "engine/transport/yamux/session.h"

namespace zarvo::singmux {

namespace {

using namespace std::chrono_literals;

smux::Config SmuxConfig() {
  smux::Config c = smux::DefaultConfig();
  c.KeepAliveDisabled = true;
  return c;
}

// Fits a session type whose streams convert to net::ConnPtr. It keeps no state of its own: whether
// it is closed or can take a stream both come from the wrapped session's IsEnded.
template <class S>
class MuxSession final : public Session {
 public:
  explicit MuxSession(std::shared_ptr<S> s) : s_(std::move(s)) {}
  Task<Result<net::ConnPtr>> Open() override {
    auto st = co_await s_->OpenStream();
    if (!st) co_return Fail(st.error());
    co_return net::ConnPtr(std::move(*st));
  }
  Task<Result<net::ConnPtr>> Accept() override {
    auto st = co_await s_->AcceptStream();
    if (!st) co_return Fail(st.error());
    co_return net::ConnPtr(std::move(*st));
  }
  size_t NumStreams() const override { return s_->NumStreams(); }
  bool CanTakeNewRequest() const override { return !s_->IsEnded(); }
  bool IsClosed() const override { return s_->IsEnded(); }
  void Close() override { s_->Close(); }

 private:
  std::shared_ptr<S> s_;
};

// ---- h2mux, client ----

// One CONNECT stream: the request body carries what is written, the
// response body what is read once the 200 head came.
class H2ClientStreamConn final : public net::Conn {
 public:
  H2ClientStreamConn(http::H2ClientStreamPtr st, net::ConnPtr carrier)
      : st_(std::move(st)), carrier_(std::move(carrier)) {}
  // A stream dropped without Close is still reset and does not stay open on the shared connection.
  ~H2ClientStreamConn() override { st_->Reset(); }

  Task<Result<size_t>> Read(net::Bytes p) override {
    // The head is awaited on the first Read and not in Open, so the caller can write its request
    // without waiting a round trip. head_ is set after a 200 alone, so a body read cannot start on
    // a refused stream.
    if (!head_) {
      auto h = co_await st_->ReadHead();
      if (!h) co_return Fail(h.error());
      if (h->status != 200) co_return Fail(text::Errorf("unexpected status: %d", h->status));
      head_ = true;
    }
    co_return co_await st_->Read(p);
  }
  Task<Result<size_t>> Write(net::ConstBytes p) override { return st_->Write(p); }
  Task<Result<void>> CloseWrite() override { return st_->CloseWrite(); }
  void Close() override { st_->Reset(); }
  netip::AddrPort LocalAddr() const override { return carrier_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return carrier_->RemoteAddr(); }
  std::string LocalAddrString() const override { return carrier_->LocalAddrString(); }
  std::string RemoteAddrString() const override { return carrier_->RemoteAddrString(); }
  // Deadlines are accepted but have no effect on this stream; NeedAdditionalReadDeadline returns
  // true here instead of asking the carrier.
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return carrier_->GetExecutor(); }
  bool NeedAdditionalReadDeadline() const override { return true; }

 private:
  http::H2ClientStreamPtr st_;
  net::ConnPtr carrier_;
  bool head_ = false;
};

class H2ClientSession final : public Session {
 public:
  H2ClientSession(http::H2ClientConnPtr c, net::ConnPtr carrier)
      : c_(std::move(c)), carrier_(std::move(carrier)) {}
  // Streams hold the carrier but not this session, so the session must be kept for as long as its
  // streams are in use.
  ~H2ClientSession() override { c_->Close(); }
  Task<Result<net::ConnPtr>> Open() override {
    http::H2Request req;
    req.method = "CONNECT";
    // A plain HTTP/2 CONNECT carries no scheme and no path.
    req.scheme = "";
    req.path = "";
    // A fixed name: the real destination travels in the stream request written on the stream.
    req.authority = "localhost";
    // The stream is not tied to the context of whoever called Open; it ends by Reset or with the
    // connection.
    auto ctx = async::Context::Background();
    auto st = co_await c_->OpenStream(std::move(ctx), std::move(req));
    if (!st) co_return Fail(st.error());
    co_return net::ConnPtr(std::make_shared<H2ClientStreamConn>(std::move(*st), carrier_));
  }
  Task<Result<net::ConnPtr>> Accept() override {
    co_return Fail(Error("h2mux: the client accepts no streams"));
  }
  size_t NumStreams() const override { return c_->ActiveStreams(); }
  bool CanTakeNewRequest() const override { return c_->CanTakeNewRequest(); }
  // Closed means here that no new stream can be opened; streams already open are not considered.
  bool IsClosed() const override { return !c_->CanTakeNewRequest(); }
  void Close() override { c_->Close(); }

 private:
  http::H2ClientConnPtr c_;
  net::ConnPtr carrier_;
};

// ---- h2mux, server ----

// The body of one CONNECT request and its response, as a stream. Lives on
// the HTTP/2 connection's executor; Close lets the request's handler end,
// once no read or write is under way.
class H2ServerStreamConn final : public net::Conn {
 public:
  // life_ is derived from the request's context, so it ends on Close as well as when the request
  // itself ends.
  H2ServerStreamConn(http::ServerRequest& req, http::ResponseWriter& w, net::ConnPtr carrier)
      : req_(&req), w_(&w), carrier_(std::move(carrier)), life_(async::WithCancel(req.Context())) {}
  ~H2ServerStreamConn() override { life_.second(); }

  Task<Result<size_t>> Read(net::Bytes p) override {
    // Counted before life_ is checked and until the coroutine ends, so Done cannot let the handler
    // return while req_ is in use.
    Op op(this);
    if (life_.first.Done()) co_return Fail(errs::Closed());
    auto read = req_->ReadBody(p);
    auto r = co_await async::Bind(life_.first, std::move(read));
    // An error caused by closing is reported as Closed, whatever the cancelled read returned; a
    // true end of the body stays EOF.
    if (!r && life_.first.Done() && !Is(r.error(), errs::EOF_())) co_return Fail(errs::Closed());
    co_return r;
  }
  Task<Result<size_t>> Write(net::ConstBytes p) override {
    Op op(this);
    if (life_.first.Done() || write_closed_) co_return Fail(errs::Closed());
    auto write = w_->Write(p);
    auto w = co_await async::Bind(life_.first, std::move(write));
    if (!w) co_return Fail(w.error());
    auto flush = FlushTask();
    // Flushed after each write, or a small message could stay in the response buffer while the
    // peer waits for it.
    auto f = co_await async::Bind(life_.first, std::move(flush));
    if (!f) co_return Fail(f.error());
    co_return *w;
  }
  // The response ends with the handler, that is at Close.
  Task<Result<void>> CloseWrite() override {
    write_closed_ = true;
    co_return Result<void>{};
  }
  void Close() override {
    // Cancelling comes first: it breaks off pending operations and makes new ones fail, so the
    // count that Done waits on can fall to zero.
    life_.second();
    idle_.Notify();
  }
  netip::AddrPort LocalAddr() const override { return carrier_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return carrier_->RemoteAddr(); }
  std::string LocalAddrString() const override { return carrier_->LocalAddrString(); }
  std::string RemoteAddrString() const override { return carrier_->RemoteAddrString(); }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return carrier_->GetExecutor(); }
  bool NeedAdditionalReadDeadline() const override { return true; }

  // The handler's wait: until closed (or the client went away) and no
  // operation still uses the request or the writer.
  Task<void> Done() {
    co_await life_.first.Wait();
    for (;;) {
      // The generation is read before the count, so an operation that ends between the check and
      // the wait is not missed.
      uint64_t gen = idle_.Generation();
      if (ops_.load() == 0) co_return;
      co_await idle_.Wait(gen);
    }
  }

 private:
  // Spans one Read or Write. The count drops before the notification, so a woken Done sees the new
  // value.
  struct Op {
    explicit Op(H2ServerStreamConn* c) : c(c) { c->ops_.fetch_add(1); }
    ~Op() {
      c->ops_.fetch_sub(1);
      c->idle_.Notify();
    }
    H2ServerStreamConn* c;
  };
  // Gives the flush the same result type as a write, for Bind; the zero is not used.
  Task<Result<size_t>> FlushTask() {
    auto f = co_await w_->Flush();
    if (!f) co_return Fail(f.error());
    co_return size_t{0};
  }

  // Borrowed from the HTTP server and valid until Handle returns, which is why Handle waits for
  // Done.
  http::ServerRequest* req_;
  http::ResponseWriter* w_;
  net::ConnPtr carrier_;
  std::pair<async::Context, async::CancelFunc> life_;
  std::atomic<int> ops_{0};
  async::Notifier idle_;
  bool write_closed_ = false;
};

class H2ServerSession final : public Session, public std::enable_shared_from_this<H2ServerSession> {
 public:
  explicit H2ServerSession(net::ConnPtr carrier) : carrier_(std::move(carrier)) {}
  ~H2ServerSession() override { Close(); }

  // Separate from the constructor because shared_from_this needs a shared_ptr that already owns
  // the object.
  void Start() {
    // The session owns the server, and the server keeps the callback; a strong pointer in it would
    // form a cycle and the session would never be destroyed.
    std::weak_ptr<H2ServerSession> weak = shared_from_this();
    http::ServerOptions opts;
    opts.idleTimeout = 30s;
    server_ = std::make_shared<http::Server>(
        [weak](http::ServerRequest& req, http::ResponseWriter& w) { return Handle(weak, &req, &w); }, opts);
    // HTTP/2 of h2mux is cleartext over the carrier whatever the carrier is:
    // behind the wrapper the HTTP server does not take a TLS carrier (Trojan's)
    // for its own TLS and look at its ALPN, it sniffs the preface.
    async::Spawn(carrier_->GetExecutor(),
                 Serve(shared_from_this(), server_, std::make_shared<net::ConnWrapper>(carrier_)));
  }

  Task<Result<net::ConnPtr>> Open() override { co_return Fail(Error("h2mux: the server opens no streams")); }
  Task<Result<net::ConnPtr>> Accept() override {
    for (;;) {
      // Taken before the queue is looked at, so a stream queued between the check and the wait
      // still wakes this call. The lock is released before the wait.
      uint64_t gen = ready_.Generation();
      {
        std::lock_guard lk(mu_);
        if (!queue_.empty()) {
          auto c = std::move(queue_.front());
          queue_.pop_front();
          co_return c;
        }
        if (ended_) co_return Fail(net::deadline::ErrClosedPipe());
      }
      if (!co_await ready_.Wait(gen)) co_return Fail(errs::Canceled());
    }
  }
  size_t NumStreams() const override { return 0; }
  bool CanTakeNewRequest() const override { return !IsClosed(); }
  bool IsClosed() const override {
    std::lock_guard lk(mu_);
    return ended_;
  }
  void Close() override {
    {
      std::lock_guard lk(mu_);
      // Makes a second call harmless, as Serve, the owner and the destructor may each close the
      // session.
      if (ended_) return;
      ended_ = true;
      queue_.clear();
    }
    // Done outside the lock, because what these calls set off may come back to the session and mu_
    // is not recursive.
    if (server_) server_->Close();
    carrier_->Close();
    ready_.Notify();
  }

 private:
  static Task<void> Serve(std::shared_ptr<H2ServerSession> self, std::shared_ptr<http::Server> server,
                          net::ConnPtr carrier) {
    std::weak_ptr<H2ServerSession> weak = self;
    // Released before the long wait, or the running connection would keep its own session alive.
    // The server pointer in this frame keeps the server until ServeConn returns.
    self.reset();
    co_await server->ServeConn(carrier);
    // The carrier ended by itself; closing the session makes a waiting Accept fail instead of
    // hanging.
    if (auto s = weak.lock()) s->Close();
  }

  // The server keeps the request and the writer until this task ends.
  static Task<void> Handle(std::weak_ptr<H2ServerSession> weak, http::ServerRequest* req,
                           http::ResponseWriter* w) {
    auto self = weak.lock();
    if (!self) co_return;
    w->WriteHeader(200);
    // The 200 goes out at once, before the stream is accepted, because the client's first Read
    // waits for it.
    if (!co_await w->Flush()) co_return;
    auto conn = std::make_shared<H2ServerStreamConn>(*req, *w, self->carrier_);
    {
      std::lock_guard lk(self->mu_);
      // Tested under the same lock as the push, so nothing is queued after Close has emptied the
      // queue.
      if (self->ended_) co_return;
      self->queue_.push_back(conn);
    }
    self->ready_.Notify();
    // An open stream must not keep the session alive while it waits below.
    self.reset();
    // This frame holds a reference to conn, so letting go of the stream elsewhere does not end the
    // request; Close or the end of the request's context does.
    co_await conn->Done();
  }

  net::ConnPtr carrier_;
  std::shared_ptr<http::Server> server_;
  // Guards queue_ and ended_; mutable so that the const IsClosed can lock it.
  mutable std::mutex mu_;
  std::deque<net::ConnPtr> queue_;
  bool ended_ = false;
  async::Notifier ready_;
};

}  // namespace

Result<SessionPtr> NewClientSession(net::ConnPtr conn, Protocol p) {
  switch (p) {
    case Protocol::Smux: {
      auto s = smux::Session::Client(std::move(conn), SmuxConfig());
      if (!s) return Fail(s.error());
      return SessionPtr(std::make_shared<MuxSession<smux::Session>>(std::move(*s)));
    }
    case Protocol::YAMux: {
      auto s = yamux::Session::Client(std::move(conn));
      if (!s) return Fail(s.error());
      return SessionPtr(std::make_shared<MuxSession<yamux::Session>>(std::move(*s)));
    }
    case Protocol::H2Mux: {
      http::H2ClientOptions opts;
      opts.pingInterval = 30s;
      // conn is copied here because the session needs it too, for addresses and the executor; it
      // is moved on below.
      auto c = http::NewH2ClientConn(conn, opts);
      if (!c) return Fail(c.error());
      return SessionPtr(std::make_shared<H2ClientSession>(std::move(*c), std::move(conn)));
    }
  }
  // Reached for a value outside the enumerators, which a cast from a raw byte can produce.
  return Fail(text::Errorf("unexpected protocol %d", int(p)));
}

Result<SessionPtr> NewServerSession(net::ConnPtr conn, Protocol p) {
  switch (p) {
    case Protocol::Smux: {
      auto s = smux::Session::Server(std::move(conn), SmuxConfig());
      if (!s) return Fail(s.error());
      return SessionPtr(std::make_shared<MuxSession<smux::Session>>(std::move(*s)));
    }
    case Protocol::YAMux: {
      auto s = yamux::Session::Server(std::move(conn));
      if (!s) return Fail(s.error());
      return SessionPtr(std::make_shared<MuxSession<yamux::Session>>(std::move(*s)));
    }
    case Protocol::H2Mux: {
      auto s = std::make_shared<H2ServerSession>(std::move(conn));
      // Start reports nothing, so trouble on the carrier shows up later, as a failed Accept once
      // ServeConn has ended.
      s->Start();
      return SessionPtr(std::move(s));
    }
  }
  return Fail(text::Errorf("unexpected protocol %d", int(p)));
}

}  // namespace zarvo::singmux
