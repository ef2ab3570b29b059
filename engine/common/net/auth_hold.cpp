#include "engine/common/net/auth_hold.h"

#include <list>
#include <mutex>
#include <vector>

#include "engine/common/async/timer_queue.h"
#include "engine/common/net/drain.h"

namespace zarvo::net {

struct AuthHold::State {
  std::mutex mu;
  std::list<AuthTicket::Entry*> held;  // oldest first: every deadline is as far from its accept
};

struct AuthTicket::Entry {
  std::shared_ptr<AuthHold::State> st;
  ConnPtr conn;
  std::chrono::steady_clock::time_point deadline;
  std::list<Entry*>::iterator at;
  bool linked = false;
  bool closed = false;  // by the deadline or the bound
  uint64_t timer = 0;
};

namespace {

// A connection's close belongs to its executor; the deadline fires on the
// timer thread and the bound on the admitting connection's.
async::Task<void> CloseConn(ConnPtr c) {
  c->Close();
  co_return;
}

void CloseOnItsExecutor(ConnPtr c) {
  auto ex = c->GetExecutor();
  async::Spawn(ex, CloseConn(std::move(c)));
}

// Unlinks e under the state's lock; with close, marks it closed and hands
// back its connection for the caller to close outside the lock.
ConnPtr Unlink(AuthTicket::Entry& e, bool close) {
  if (!e.linked) return nullptr;
  e.st->held.erase(e.at);
  e.linked = false;
  if (e.timer) async::TimerQueue::Default().Cancel(e.timer);
  e.timer = 0;
  ConnPtr c = std::move(e.conn);
  if (!close) return nullptr;
  e.closed = true;
  return c;
}

}  // namespace

AuthHold::AuthHold(AuthHoldOptions o) : o_(o), st_(std::make_shared<State>()) {
  if (o_.limit == 0) o_.limit = 1;
}

AuthHold::~AuthHold() = default;

std::shared_ptr<AuthHold> AuthHold::New(AuthHoldOptions o) { return std::shared_ptr<AuthHold>(new AuthHold(o)); }

AuthTicketPtr AuthHold::Admit(ConnPtr c) {
  auto e = std::make_shared<AuthTicket::Entry>();
  e->st = st_;
  e->conn = c;
  e->deadline = std::chrono::steady_clock::now() + o_.deadline;
  std::vector<ConnPtr> evicted;
  {
    std::lock_guard l(st_->mu);
    while (st_->held.size() >= o_.limit)
      if (auto old = Unlink(*st_->held.front(), true)) evicted.push_back(std::move(old));
    e->at = st_->held.insert(st_->held.end(), e.get());
    e->linked = true;
    std::weak_ptr<AuthTicket::Entry> weak = e;
    e->timer = async::TimerQueue::Default().Schedule(e->deadline, [weak] {
      auto e = weak.lock();
      if (!e) return;
      ConnPtr c;
      {
        std::lock_guard l(e->st->mu);
        c = Unlink(*e, true);
      }
      if (c) CloseOnItsExecutor(std::move(c));
    });
  }
  for (auto& old : evicted) CloseOnItsExecutor(std::move(old));
  return std::make_shared<AuthTicket>(std::move(e));
}

size_t AuthHold::Held() const {
  std::lock_guard l(st_->mu);
  return st_->held.size();
}

AuthTicket::~AuthTicket() {
  std::lock_guard l(e_->st->mu);
  Unlink(*e_, false);
}

bool AuthTicket::Pass() {
  std::lock_guard l(e_->st->mu);
  if (e_->closed) return false;
  Unlink(*e_, false);
  return true;
}

std::chrono::steady_clock::time_point AuthTicket::Deadline() const { return e_->deadline; }

async::Task<void> AuthTicket::Discard(ConnPtr c) {
  (void)c->SetReadDeadline(e_->deadline);
  std::function<bool()> before_wait = [] { return true; };
  auto discard = detail::DiscardReads(std::move(c), std::move(before_wait));
  co_await std::move(discard);
}

bool PassAuth(const async::Context& ctx) {
  const AuthTicketPtr* t = ctx.Value(kAuthTicketKey);
  return !t || !*t || (*t)->Pass();
}

async::Task<void> Refuse(async::Context ctx, ConnPtr c, std::chrono::steady_clock::duration idle) {
  const AuthTicketPtr* t = ctx.Value(kAuthTicketKey);
  if (t && *t) {
    AuthTicketPtr ticket = *t;
    co_await ticket->Discard(std::move(c));
    co_return;
  }
  co_await Drain(std::move(c), idle);
}

}  // namespace zarvo::net
