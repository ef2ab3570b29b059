/*
 * Builds sessions on handshaken connections and passes streams to callers as plain connections. A
 * dial first obtains the shared client, creating it if needed, then opens a stream whose payload
 * is the encoded target; the accepting side decodes that payload again. In the dialer, mu_ guards
 * the shared client and the creation and maintenance state. It is not held across a co_await, and
 * cancel functions run after it is released. Two contexts serve as one-time events, one for a
 * finished creation and one for finished maintenance.
 */
#include "engine/transport/sudoku/muxdial/muxdial.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "engine/common/async/hop.h"
#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/transport/sudoku/config.h"
#include "engine/transport/sudoku/kip.h"
#include "engine/transport/sudoku/tunnel/client.h"

namespace zarvo::sudokumuxdial {

namespace {

namespace asio = boost::asio;

// Takes both arguments by value so that they live in this coroutine's frame while it runs on
// another executor.
Task<Result<std::shared_ptr<sudokumux::Stream>>> OpenOn(std::shared_ptr<sudokumux::Session> s,
                                                        std::vector<uint8_t> payload) {
  co_return co_await s->OpenStream(std::move(payload));
}

}  // namespace

Task<bool> WaitEither(Context signal, Context ctx) {
  if (signal.Done()) co_return true;
  if (ctx.Done()) co_return false;
  // The child ends with ctx by itself, and the callback ends it with signal, so one wait covers
  // both. Checking signal afterwards tells which it was.
  auto [child, cancel] = async::WithCancel(ctx);
  auto reg = signal.OnDone([cancel = cancel] { cancel(); });
  co_await child.Wait();
  co_return signal.Done();
}

// ---- client ----

Task<Result<std::shared_ptr<MultiplexClient>>> MultiplexClient::Start(Context ctx, net::ConnPtr c) {
  if (!c) co_return Fail(Error("nil conn"));
  std::vector<uint8_t> empty;
  auto w = co_await sudoku::WriteKIPMessage(c, sudoku::KIPTypeStartMux, std::move(empty));
  if (!w) co_return Fail(text::Errorf("write mux start failed: %w", w.error()));
  // The start message travels as soon as the tunnel can carry it; the
  // session starts once both of its directions have.
  for (net::Conn* at = c.get(); at; at = at->Upstream()) {
    // Walks from the outermost layer inwards and waits on the first tunnel that can report
    // readiness. A connection without such a layer goes straight on to the session.
    auto* ready = dynamic_cast<sudokutunnel::ReadyTunnelConn*>(at);
    if (!ready) continue;
    auto r = co_await ready->WaitHTTPMaskReady(ctx);
    if (!r) co_return Fail(text::Errorf("warm mux tunnel failed: %w", r.error()));
    break;
  }
  auto s = sudokumux::Session::NewClientSession(c);
  if (!s) co_return Fail(text::Errorf("start multiplex session failed: %w", s.error()));
  co_return std::make_shared<MultiplexClient>(*s, c->GetExecutor());
}

Task<Result<net::ConnPtr>> MultiplexClient::Dial(Context ctx, std::string target) {
  if (!sess_ || sess_->IsClosed()) co_return Fail(Error("multiplex session is closed"));
  if (text::TrimSpace(target).empty()) co_return Fail(Error("target address cannot be empty"));
  std::vector<uint8_t> payload;
  if (auto a = sudoku::AppendAddress(payload, target); !a)
    co_return Fail(text::Errorf("encode target address failed: %w", a.error()));
  // The context is checked last, just before the open, so a dial that has already ended creates no
  // stream.
  if (ctx.Done()) co_return Fail(*ctx.Err());
  // Frames are written on the session's executor.
  Result<std::shared_ptr<sudokumux::Stream>> st;
  auto here = co_await asio::this_coro::executor;
  // A hop is needed only when the caller runs on another executor; otherwise the stream is opened
  // in place.
  if (!ex_ || ex_ == here) {
    st = co_await sess_->OpenStream(std::move(payload));
  } else {
    auto open = zarvo::async::On(ex_, OpenOn(sess_, std::move(payload)));
    st = co_await std::move(open);
  }
  if (!st) co_return Fail(st.error());
  co_return net::ConnPtr(*st);
}

void MultiplexClient::Close() {
  if (sess_) sess_->Close();
}

bool MultiplexClient::IsClosed() const { return !sess_ || sess_->IsClosed(); }

const async::Context& MultiplexClient::Done() const { return sess_->Done(); }

// ---- server ----

Result<std::shared_ptr<MultiplexServer>> AcceptMultiplexServer(net::ConnPtr c) {
  // The client's start message is not read here. The session expects frames from the first byte,
  // so the message must already have been consumed.
  if (!c) return Fail(Error("nil conn"));
  auto s = sudokumux::Session::NewServerSession(std::move(c));
  if (!s) return Fail(s.error());
  return std::make_shared<MultiplexServer>(*s);
}

Task<Result<MultiplexServer::Accepted>> MultiplexServer::AcceptTCP() {
  if (!sess_) co_return Fail(Error("nil session"));
  auto a = co_await sess_->AcceptStream();
  if (!a) co_return Fail(a.error());
  auto target = sudoku::DecodeAddress(a->payload);
  if (!target) {
    // Only this stream is closed and the session goes on, so an error from AcceptTCP does not by
    // itself mean that the session has ended.
    a->stream->Close();
    co_return Fail(target.error());
  }
  co_return Accepted{a->stream, *target};
}

void MultiplexServer::Close() {
  if (sess_) sess_->Close();
}

// ---- dialer ----

Result<std::shared_ptr<MultiplexDialer>> MultiplexDialer::New(MultiplexBaseDialer dial) {
  if (!dial) return Fail(Error("nil multiplex base dialer"));
  return std::make_shared<MultiplexDialer>(std::move(dial));
}

Task<Result<MultiplexClientPtr>> MultiplexDialer::createClient(Context ctx) {
  auto c = co_await dialBase_(ctx);
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = *c;
  // The end of the creation's context closes the half-made connection.
  auto ran = std::make_shared<std::atomic<bool>>(false);
  std::optional<Context::Registration> reg;
  if (ctx.Cancellable())
    reg.emplace(ctx.OnDone(conn->GetExecutor(), [conn, ran] {
      ran->store(true);
      conn->Close();
    }));
  auto cl = co_await MultiplexClient::Start(ctx, conn);
  // The callback must be gone before returning: getOrCreateClient cancels this context right after
  // the creation, which would otherwise close the new session's connection.
  reg.reset();
  if (!cl) {
    conn->Close();
    co_return Fail(cl.error());
  }
  // The context may have ended just as Start succeeded. The connection may then be closed already,
  // so the client is given up and not handed out.
  if (ran->load() || ctx.Done()) {
    (*cl)->Close();
    conn->Close();
    auto err = ctx.Err();
    co_return Fail(err ? *err : errs::Closed());
  }
  co_return *cl;
}

// Returns the live client, or makes one while other callers wait. Everything is decided under one
// lock, so at most one creation runs at a time.
Task<Result<MultiplexClientPtr>> MultiplexDialer::getOrCreateClient(Context ctx) {
  for (;;) {
    Context wait = Context::Background();
    bool create = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(errs::Closed());
      if (client_ && !client_->IsClosed()) co_return client_;
      if (!creating_) {
        creating_ = true;
        createDone_ = async::WithCancel(Context::Background());
        create = true;
      } else {
        wait = createDone_->first;
      }
    }
    if (!create) {
      // A waiter whose own context ends leaves alone, without disturbing the creation.
      if (!co_await WaitEither(wait, ctx)) co_return Fail(*ctx.Err());
      // Waking does not mean success. The waiter looks again and finds the new client, or becomes
      // the creator with its own context, so one caller's failed attempt is not passed on to the
      // others.
      continue;
    }
    auto [cctx, cancel] = async::WithCancel(ctx);
    std::optional<async::CancelFunc> fire;
    {
      std::lock_guard lk(mu_);
      // Close may have run since the lock was released, when there was no createStop_ for it to
      // call. Without this second check the creation would run on in a closed dialer.
      if (closed_) {
        creating_ = false;
        fire = createDone_->second;
        createDone_.reset();
      } else {
        createStop_ = cancel;
      }
    }
    if (fire) {
      (*fire)();
      cancel();
      co_return Fail(errs::Closed());
    }
    auto made = co_await createClient(cctx);
    cancel();
    bool closed = false;
    {
      // The client is stored and creating_ cleared in one step, before the waiters are woken, so
      // they find either a client or a free slot.
      std::lock_guard lk(mu_);
      createStop_.reset();
      closed = closed_;
      if (made && !closed) client_ = *made;
      creating_ = false;
      fire = createDone_->second;
      createDone_.reset();
    }
    // Close ran during the creation and could not see this client, so it has to be closed here.
    if (made && closed) (*made)->Close();
    (*fire)();
    if (closed) co_return Fail(errs::Closed());
    co_return made;
  }
}

void MultiplexDialer::discardClient(const MultiplexClientPtr& c) {
  if (!c) return;
  std::lock_guard lk(mu_);
  // Several dials can report the same dead session. The comparison keeps a late report from
  // removing the client that has already replaced it.
  if (client_ == c) client_.reset();
}

Task<Result<net::ConnPtr>> MultiplexDialer::Dial(Context ctx, std::string target) {
  std::optional<Error> last;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto cl = co_await getOrCreateClient(ctx);
    // A failed creation is returned at once; the second attempt is only for a session that died
    // while its stream was being opened.
    if (!cl) co_return Fail(cl.error());
    auto s = co_await (*cl)->Dial(ctx, target);
    if (s) {
      startMaintaining();
      co_return *s;
    }
    // A live session refused this one stream: its error as it is.
    if (!(*cl)->IsClosed()) co_return Fail(s.error());
    discardClient(*cl);
    last = s.error();
  }
  co_return Fail(text::Errorf("multiplex open stream failed: %w", *last));
}

void MultiplexDialer::startMaintaining() {
  Context mctx = Context::Background();
  {
    std::lock_guard lk(mu_);
    // maintainDone_ is never cleared, so maintenance starts at most once per dialer, however many
    // dials succeed.
    if (closed_ || maintainDone_) return;
    auto [c, stop] = async::WithCancel(Context::Background());
    mctx = c;
    maintainStop_ = stop;
    maintainDone_ = async::WithCancel(Context::Background());
  }
  // The task owns a reference to the dialer, so a dialer that has been used stays alive until
  // Close stops its maintenance.
  async::Spawn(async::Runtime::Default().NextExecutor(), RunMaintain(shared_from_this(), mctx));
}

Task<void> MultiplexDialer::RunMaintain(std::shared_ptr<MultiplexDialer> self, Context ctx) {
  co_await self->Maintain(ctx);
  std::optional<async::CancelFunc> fire;
  {
    std::lock_guard lk(self->mu_);
    if (self->maintainDone_) fire = self->maintainDone_->second;
  }
  if (fire) (*fire)();
}

Task<void> MultiplexDialer::Maintain(Context ctx) {
  auto backoff = first_;
  for (;;) {
    auto cl = co_await getOrCreateClient(ctx);
    if (!cl) {
      if (ctx.Done() || Is(cl.error(), errs::Closed())) co_return;
      auto slept = co_await async::Sleep(ctx, backoff);
      if (!slept) co_return;
      // With the default values the waits are 250, 500, 1000, 2000, 4000 and then 5000 ms, since
      // 8000 is cut to the maximum.
      backoff = std::min(backoff * 2, max_);
      continue;
    }
    backoff = first_;
    const bool ended = co_await WaitEither((*cl)->Done(), ctx);
    if (!ended) co_return;
    discardClient(*cl);
    if (ctx.Done()) co_return;
    auto slept = co_await async::Sleep(ctx, first_);
    if (!slept) co_return;
  }
}

void MultiplexDialer::Close() {
  std::optional<async::CancelFunc> createStop, maintainStop;
  MultiplexClientPtr client;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    createStop = std::move(createStop_);
    createStop_.reset();
    client = std::move(client_);
    client_.reset();
    maintainStop = maintainStop_;
  }
  // Called with the lock released: std::mutex is not recursive, so code run by these calls on this
  // thread could not take mu_ again.
  if (maintainStop) (*maintainStop)();
  if (createStop) (*createStop)();
  if (client) client->Close();
}

Task<void> MultiplexDialer::CloseAsync() {
  // Closing first means that no maintenance can start afterwards, so an empty maintainDone_ below
  // really means there is nothing to wait for. The maintenance task must not await this itself, as
  // it would wait for its own end.
  Close();
  std::optional<Context> done;
  {
    std::lock_guard lk(mu_);
    if (maintainDone_) done = maintainDone_->first;
  }
  if (done) co_await done->Wait();
}

}  // namespace zarvo::sudokumuxdial
