/*
 * Keeps one QUIC connection for a client and counts the flows on it. GetConn reuses the connection
 * or dials one and starts its authentication, receive and end-watching tasks; Reserve and Release
 * then move that connection's count up and down. The receive and watch tasks hold the client
 * weakly, so they do not keep it alive, and a connection that ends is dropped through ForceClose.
 */
#include "engine/transport/tuic/types/client_base.h"

#include "lib/quic/io/io.h"

namespace zarvo::tuic::types {

using async::Task;

namespace {

// Bytes of one unidirectional stream: a packet with the largest payload.
constexpr size_t kMaxUniStream = 2 + 10 + 259 + 65535;

Task<void> ReceiveDatagrams(std::weak_ptr<ClientBase> w, QuicConnPtr conn, bool deliver) {
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    if (!d) co_return;
    // Heartbeats and anything else have no effect.
    if (!deliver) continue;
    if (auto c = w.lock()) c->Deliver(*d);
  }
}

Task<void> ReadUniStream(std::weak_ptr<ClientBase> w, std::shared_ptr<quicio::Stream> s) {
  auto all = co_await ReadAll(s, kMaxUniStream);
  s->CancelRead(0);
  if (!all) co_return;
  if (auto c = w.lock()) c->Deliver(*all);
}

Task<void> AcceptUniStreams(std::weak_ptr<ClientBase> w, QuicConnPtr conn) {
  for (;;) {
    auto s = co_await conn->AcceptStream(false);
    if (!s) co_return;
    // Each stream is read in its own task, so a slow one does not hold up those behind it.
    async::Spawn(conn->GetExecutor(), ReadUniStream(w, *s));
  }
}

}  // namespace

Task<void> IgnoreWait(Task<bool> t) { co_await std::move(t); }

netip::AddrPort ConnLocalAddr(const QuicConnPtr& c) { return c->LocalAddr(); }
net::Executor ConnExecutor(const QuicConnPtr& c) { return c->GetExecutor(); }

Task<void> ClientBase::WatchEnd(std::weak_ptr<ClientBase> w, ConnStatePtr cs) {
  auto conn = cs->conn;
  auto wait = conn->WaitClosed();
  co_await std::move(wait);
  // Set before ForceClose, so a GetConn running in between already passes this connection over.
  // ForceClose clears cur_ only if it is still cs, which leaves a newer connection alone.
  cs->ended = true;
  // A connection that ended for any reason is forgotten: the next flow
  // dials a new one.
  if (auto c = w.lock()) c->ForceClose(cs, Error("tuic: connection ended"));
}

Task<Result<ConnStatePtr>> ClientBase::GetConn(async::Context ctx) {
  // Held across the dial, so callers queued here find cur_ set and share the connection. mu_ is
  // taken only briefly, never across a co_await.
  auto hold = co_await connMutex_.Hold();
  if (!hold) co_return Fail(errs::Closed());
  {
    std::lock_guard lk(mu_);
    if (cur_ && !cur_->ended) co_return cur_;
  }
  auto d = dial_(ctx);
  auto c = co_await std::move(d);
  if (!c) co_return Fail(c.error());
  auto cs = NewState(*c);
  auto ex = (*c)->GetExecutor();
  std::weak_ptr<ClientBase> w = weak_from_this();
  async::Spawn(ex, Authenticate(*c));
  if (settings_.acceptUniStreams) async::Spawn(ex, AcceptUniStreams(w, *c));
  async::Spawn(ex, ReceiveDatagrams(w, *c, settings_.deliverDatagrams));
  async::Spawn(ex, WatchEnd(w, cs));
  std::lock_guard lk(mu_);
  cur_ = cs;
  co_return cs;
}

Result<void> ClientBase::Reserve(const ConnStatePtr& cs) {
  // With a limit of 100, the flow that brings the count to 99 passes; the next one reaches 100, is
  // taken back and refused.
  if (cs->open.fetch_add(1) + 1 >= settings_.maxOpenStreams) {
    --cs->open;
    return Fail(ErrTooManyOpenStreams());
  }
  return {};
}

Task<void> ClientBase::ReleaseLater(std::shared_ptr<ClientBase> self, ConnStatePtr cs) {
  if (self->settings_.sleep) {
    auto s = self->settings_.sleep(self->settings_.releaseDelay);
    co_await std::move(s);
  } else {
    auto s = async::Sleep(async::Context::Background(), self->settings_.releaseDelay);
    co_await std::move(s);
  }
  self->Released(cs);
}

void ClientBase::Release(ConnStatePtr cs) {
  if (settings_.releaseDelay <= Clock::duration::zero()) return Released(cs);
  auto ex = cs->conn->GetExecutor();
  async::Spawn(ex, ReleaseLater(shared_from_this(), std::move(cs)));
}

void ClientBase::Released(const ConnStatePtr& cs) {
  // fetch_sub returns the old count, so 1 - 1 = 0 marks the last flow; the connection ends here
  // only if Close() came before.
  if (cs->open.fetch_sub(1) - 1 <= 0 && closed_.load()) ForceClose(cs, ErrClientClosed());
}

void ClientBase::ForceClose(ConnStatePtr cs, const Error& err) {
  // Must be noted before cs is filled from cur_ below, or a call without cs would close only the
  // current connection's associations.
  const bool all = !cs;
  {
    std::lock_guard lk(mu_);
    if (!cs) cs = cur_;
    if (cs && cs == cur_) cur_ = nullptr;
  }
  // Called with mu_ released: drawing an association id takes the inbox map's lock first and mu_
  // inside it, so nesting them the other way round could deadlock.
  CloseAssociations(cs, all);
  if (cs) cs->conn->CloseWithError(kCloseClient, err.Text());
}

void ClientBase::Close() {
  closed_ = true;
  bool idle;
  {
    std::lock_guard lk(mu_);
    idle = !cur_ || cur_->open.load() <= 0;
  }
  if (idle) ForceClose(nullptr, ErrClientClosed());
}

int64_t ClientBase::OpenStreams() const {
  std::lock_guard lk(mu_);
  return cur_ ? cur_->open.load() : 0;
}

}  // namespace zarvo::tuic::types
