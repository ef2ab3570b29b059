/*
 * Implements contexts as a chain of nodes that point to their parents, with the changing part kept
 * in a CancelState. A derived context gets its own state and registers a callback on its parent's,
 * so ending a context runs its callbacks and thereby ends the contexts below it. A value context
 * shares its parent's state instead. Deadlines are timers in the process-wide TimerQueue that end
 * the state in the same way. Each state has its own mutex, which is released before callbacks run.
 */
#include "engine/common/async/context.h"

#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/post.hpp>

#include "engine/common/async/timer_queue.h"
#include "engine/common/async/wait.h"

namespace zarvo::async {

// done and err are set together, once, and never reset. Ids start at 1 because 0 stands for "none"
// in timer_id and in a Registration.
struct CancelState {
  std::mutex mu;
  bool done = false;
  std::optional<Error> err;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  uint64_t timer_id = 0;
  Context::Registration parent_reg;

  // The timer callback holds only a weak reference, so a state can go away before its deadline;
  // its timer is then withdrawn here.
  ~CancelState() {
    if (timer_id) TimerQueue::Default().Cancel(timer_id);
  }

  void Cancel(const Error& e) {
    std::map<uint64_t, std::function<void()>> cbs;
    uint64_t timer = 0;
    {
      std::lock_guard lk(mu);
      // Only the first call gets past this point, so the first cause wins and each callback runs
      // at most once.
      if (done) return;
      done = true;
      err = e;
      // Callbacks are taken out under the lock but run after it is released, since they may lock
      // mu themselves: the one set by Derive does so to read err.
      cbs.swap(callbacks);
      timer = std::exchange(timer_id, 0);
    }
    if (timer) TimerQueue::Default().Cancel(timer);
    parent_reg.Release();
    for (auto& [id, f] : cbs) f();
  }
};

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;
  std::optional<Clock::time_point> deadline;
  const void* key = nullptr;
  std::shared_ptr<const void> value;
};

Context Context::Background() {
  static const auto bg = std::make_shared<const Node>();
  return Context(bg);
}

bool Context::Done() const {
  if (!node_->cancel) return false;
  std::lock_guard lk(node_->cancel->mu);
  return node_->cancel->done;
}

std::optional<Error> Context::Err() const {
  if (!node_->cancel) return std::nullopt;
  std::lock_guard lk(node_->cancel->mu);
  return node_->cancel->err;
}

std::optional<Clock::time_point> Context::Deadline() const { return node_->deadline; }

bool Context::Cancellable() const { return node_->cancel != nullptr; }

size_t Context::Registrations() const {
  if (!node_->cancel) return 0;
  std::lock_guard lk(node_->cancel->mu);
  return node_->cancel->callbacks.size();
}

const void* Context::FindValue(const void* key) const {
  // The search goes from the newest node to the root, so an inner value hides an outer one with
  // the same key.
  for (const Node* n = node_.get(); n; n = n->parent.get())
    if (n->key == key) return n->value.get();
  return nullptr;
}

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    Release();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
    posted_ = std::move(o.posted_);
  }
  return *this;
}

Context::Registration::~Registration() { Release(); }

// A call posted to an executor that its registration may still stop.
struct PostedCall {
  // Shared by the handle and the posted closure; Release clears it, and the closure reads it just
  // before calling f.
  std::atomic<bool> live{true};
};

// Can be called repeatedly. Once Cancel has taken the callbacks, the erase finds nothing and does
// not wait for f; a call posted to an executor can still be stopped through live.
void Context::Registration::Release() {
  if (auto s = state_.lock(); s && id_) {
    std::lock_guard lk(s->mu);
    s->callbacks.erase(id_);
  }
  state_.reset();
  id_ = 0;
  if (posted_) posted_->live.store(false);
  posted_.reset();
}

Context::Registration Context::OnDone(std::function<void()> f) const {
  Registration r;
  auto& s = node_->cancel;
  if (!s) return r;
  {
    std::lock_guard lk(s->mu);
    // Testing done and inserting under one lock means that f is either in the map before Cancel
    // takes it or is run directly below.
    if (!s->done) {
      r.state_ = s;
      r.id_ = s->next_id++;
      s->callbacks.emplace(r.id_, std::move(f));
      return r;
    }
  }
  f();
  return r;
}

Context::Registration Context::OnDone(const Executor& ex, std::function<void()> f) const {
  auto posted = std::make_shared<PostedCall>();
  // The loop is held for the post: the context may end on another thread
  // (a deadline on the timer thread) while the loop's runtime ends.
  Registration r = OnDone([ex, loop = LoopRef::Of(ex), posted, f = std::move(f)] {
    // If the loop can no longer be held, nothing is posted and f is dropped.
    if (LoopHold hold = loop.Hold())
      boost::asio::post(ex, [posted, f] {
        if (posted->live.load()) f();
      });
  });
  // When the context had already ended, the post has been made by now, but the handle can still
  // stop f through this flag.
  r.posted_ = std::move(posted);
  return r;
}

namespace {

// Takes the context by value: a coroutine starts later than it is called, so
// it must not hold a reference to the caller's object. A cancelled wait (the
// losing side of a race) ends without an error: the caller looks at Done()
// to tell the cases apart.
Task<void> WaitEnd(Context ctx) {
  Arm arm = [ctx](Wake wake) -> Unregister {
    // On an ended context, wake is called before OnDone returns.
    auto reg = ctx.OnDone(std::move(wake));
    return [reg = std::move(reg)]() mutable { reg.Release(); };
  };
  auto wait = WaitFor(std::move(arm));
  co_await std::move(wait);
}

}  // namespace

Task<void> Context::Wait() const { return WaitEnd(*this); }

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(errs::Canceled());
}

void CancelFunc::operator()(const Error& cause) const {
  if (state_) state_->Cancel(cause);
}

namespace {

std::pair<Context, CancelFunc> Derive(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto state = std::make_shared<CancelState>();
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node();
  node->cancel = state;
  // Without a deadline of its own, the child reports its parent's. No timer is set here; that is
  // left to WithDeadline.
  node->deadline = deadline ? deadline : parent.Deadline();
  if (parent.node()->cancel) {
    CancelState* ps = parent.node()->cancel.get();
    std::weak_ptr<CancelState> weak = state;
    // The weak reference keeps a long-lived parent from holding abandoned children, and the raw ps
    // avoids a state owning itself through its own callbacks. If the parent has already ended,
    // this runs at once and the child starts out ended with the same cause.
    state->parent_reg = parent.OnDone([weak, ps] {
      if (auto s = weak.lock()) {
        std::optional<Error> e;
        {
          std::lock_guard lk(ps->mu);
          e = ps->err;
        }
        s->Cancel(e ? *e : errs::Canceled());
      }
    });
  }
  return {Context(std::move(node)), CancelFunc(state)};
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) { return Derive(parent, std::nullopt); }

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Clock::time_point deadline) {
  // A parent that ends no later also ends the child, so no second timer is needed. With a parent
  // due in 5 seconds and 10 requested, the child reports 5.
  if (auto pd = parent.Deadline(); pd && *pd <= deadline) return WithCancel(parent);
  auto [ctx, cancel] = Derive(parent, deadline);
  auto state = ctx.node()->cancel;
  if (deadline <= Clock::now()) {
    state->Cancel(errs::ContextDeadline());
    return {ctx, cancel};
  }
  std::weak_ptr<CancelState> weak = state;
  uint64_t id = TimerQueue::Default().Schedule(deadline, [weak] {
    if (auto s = weak.lock()) s->Cancel(errs::ContextDeadline());
  });
  {
    std::lock_guard lk(state->mu);
    // The state may have ended since the timer was scheduled, when Cancel saw timer_id as 0. In
    // that case id stays set and the timer is withdrawn below.
    if (!state->done) {
      state->timer_id = id;
      id = 0;
    }
  }
  if (id) TimerQueue::Default().Cancel(id);
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout) {
  // A zero or negative timeout gives a context that has already ended on return.
  return WithDeadline(parent, Clock::now() + timeout);
}

namespace detail {
Context WithValueErased(const Context& parent, const void* key, std::shared_ptr<const void> value) {
  auto node = std::make_shared<Context::Node>();
  node->parent = parent.node();
  // Sharing the state means the value context ends together with its parent, without a
  // registration of its own.
  node->cancel = parent.node()->cancel;
  node->deadline = parent.Deadline();
  node->key = key;
  node->value = std::move(value);
  return Context(std::move(node));
}
}  // namespace detail

}  // namespace zarvo::async
