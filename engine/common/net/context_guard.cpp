#include "engine/common/net/context_guard.h"

#include <mutex>

namespace zarvo::net {

// After-context hook: it closes the connections unless the work has
// finished first. A deadline ends its context on the timer thread, so each
// connection is closed from a call posted to its own executor.
struct ContextGuard::State {
  std::mutex mu;
  bool fired = false;
  bool finished = false;
  std::vector<async::Context::Registration> regs;
};

namespace {

std::shared_ptr<ContextGuard::State> Watch(const async::Context& ctx, std::vector<ConnPtr> conns) {
  auto st = std::make_shared<ContextGuard::State>();
  std::vector<async::Context::Registration> regs;
  for (auto& c : conns) {
    auto ex = c->GetExecutor();
    regs.push_back(ctx.OnDone(ex, [weak = std::weak_ptr(st), c = std::move(c)] {
      auto s = weak.lock();
      if (!s) return;
      std::lock_guard lk(s->mu);
      if (s->finished) return;
      s->fired = true;
      c->Close();
    }));
  }
  std::lock_guard lk(st->mu);
  st->regs = std::move(regs);
  return st;
}

// Ends the watch; whether the context cut the work short.
bool Unwatch(ContextGuard::State& st) {
  std::vector<async::Context::Registration> regs;
  std::lock_guard lk(st.mu);
  st.finished = true;
  regs.swap(st.regs);
  return st.fired;
}

}  // namespace

ContextGuard SetupContextForConns(async::Context ctx, std::vector<ConnPtr> conns) {
  ContextGuard g;
  g.ctx_ = ctx;
  g.st_ = Watch(ctx, std::move(conns));
  return g;
}

ContextGuard SetupContextForConn(async::Context ctx, ConnPtr conn) {
  std::vector<ConnPtr> conns{std::move(conn)};
  return SetupContextForConns(std::move(ctx), std::move(conns));
}

std::optional<Error> ContextGuard::Finish() {
  if (!st_) return std::nullopt;
  bool fired = Unwatch(*st_);
  st_.reset();
  if (fired) return ctx_.Err();
  return std::nullopt;
}

ContextGuard::~ContextGuard() { (void)Finish(); }

}  // namespace zarvo::net
