/*
 * Keeps one provider's content current: it loads a first copy, then refreshes it by file watch or
 * timed pulls. Initial tries the local file, then the bundle, then the vehicle, and starts the
 * refreshing once one of them has been tried with success or the vehicle has been asked. Content
 * from all these paths passes through loadBuf, which compares hashes, parses, stores and reports
 * under loadBufMutex_. Failures are counted in attempts_, which shortens the wait before the next
 * timed pull. Close cancels ctx_, which ends the pull loop and makes late file reports do nothing.
 */
#include <algorithm>
#include <filesystem>
#include <thread>

#include "engine/common/async/timeout.h"
#include "engine/common/text/format.h"
#include "engine/component/resource/internal.h"
#include "engine/component/resource/resource.h"
#include "engine/log/log.h"
#include "platform/filewatch.h"

namespace zarvo::resource {

using namespace std::chrono_literals;

namespace {

text::Duration Since(const text::Time& t) { return text::Time::Now().Sub(t); }

}  // namespace

// The file watch of a file vehicle. Its reports arrive on the watcher's own
// thread and are handed to the runtime as logged updates.
struct FetcherCore::Watch {
  std::unique_ptr<platform::FileWatcher> watcher;
  // Written at each report and compared in Close, to tell whether the watcher would be destroyed
  // on its own thread.
  std::thread::id report_thread;
};

// Only stores its parts and makes the cancellable context; reading and scheduling wait for Initial
// or Update. Those call shared_from_this, so the object must be owned by a shared_ptr.
FetcherCore::FetcherCore(std::string name, std::chrono::nanoseconds interval, VehiclePtr vehicle,
                         BundleOpener bundle, Parser parser, OnUpdate onUpdate)
    : ctx_(async::Context::Background()),
      name_(std::move(name)),
      vehicle_(std::move(vehicle)),
      bundle_(std::move(bundle)),
      parser_(std::move(parser)),
      onUpdate_(std::move(onUpdate)),
      interval_(interval) {
  auto c = async::WithCancel(async::Context::Background());
  ctx_ = c.first;
  cancel_ = c.second;
}

FetcherCore::~FetcherCore() { (void)Close(); }

// Cancels first and takes the watch second. startPullLoop checks ctx_ under the same mutex, so a
// watch being installed meanwhile is either found here or dropped there. A second call finds no
// watch.
Result<void> FetcherCore::Close() {
  cancel_();
  std::shared_ptr<Watch> w;
  {
    std::lock_guard lk(watchMu_);
    // Moved out so that the watcher is destroyed after the lock is released, as its destruction
    // waits for its thread.
    w = std::move(watch_);
  }
  if (w && w->watcher && std::this_thread::get_id() == w->report_thread) {
    // Closed from inside a report: the watcher joins its own thread, so
    // another thread lets it go.
    std::thread([w = std::move(w)]() mutable { w.reset(); }).detach();
  }
  return {};
}

text::Time FetcherCore::UpdatedAt() const {
  std::lock_guard lk(loadBufMutex_);
  return updatedAt_;
}

utils::HashType FetcherCore::Hash() const {
  std::lock_guard lk(loadBufMutex_);
  return hash_;
}

// Doubles from 10s once per failure, up to the interval. With an interval of 300s, n = 1 gives
// 20s, n = 4 gives 160s and n = 5 gives 300s. An interval of 10s or less is returned unchanged.
std::chrono::nanoseconds FetcherCore::RetryDelay(uint64_t n) const {
  std::chrono::nanoseconds max = interval_;
  std::chrono::nanoseconds min = std::min<std::chrono::nanoseconds>(interval_, 10s);
  if (min >= max) return max;
  std::chrono::nanoseconds d = min;
  for (uint64_t i = 0; i < n; i++) {
    // Comparing with half the maximum before doubling keeps d from passing max or overflowing for
    // a large n.
    if (d > max / 2) return max;
    d *= 2;
  }
  return std::clamp(d, min, max);
}

// The lock is held throughout, including the parser, the file write and onUpdate_, so two updates
// cannot interleave and callbacks arrive one at a time.
Result<FetcherCore::Loaded> FetcherCore::loadBuf(const std::optional<std::string>& bytes,
                                                 const utils::HashType& hash, bool updateFile) {
  std::lock_guard lk(loadBufMutex_);
  text::Time now = text::Time::Now();
  // Known content is not parsed or reported again; it just counts as a fresh success. Touching the
  // file matters because DoInitial takes its modification time as the time of the last update. A
  // failure to touch it is ignored.
  if (hash == hash_) {
    if (updateFile) {
      std::error_code ec;
      std::filesystem::last_write_time(vehicle_->Path(), std::filesystem::file_time_type::clock::now(), ec);
    }
    updatedAt_ = now;
    updated_ = true;
    attempts_.store(0);
    return Loaded{nullptr, true};
  }
  // The source said "not modified" against an older hash, and hash_ has changed since that read
  // began. There are no bytes to parse, so the newer content stays.
  if (!bytes) return Loaded{nullptr, true};
  auto content = parser_(*bytes);
  if (!content) {
    attempts_.fetch_add(1);
    return Fail(content.error());
  }
  attempts_.store(0);
  if (updateFile) {
    // Written after parsing, so content that does not parse never replaces the file, and before
    // hash_ changes, so a failed write does not mark the content as already loaded.
    if (auto w = vehicle_->Write(*bytes); !w) return Fail(w.error());
  }
  updatedAt_ = now;
  updated_ = true;
  hash_ = hash;
  if (onUpdate_) onUpdate_(*content);
  return Loaded{*content, false};
}

// Returns true if the bytes were new and accepted, false if their hash was the current one.
Result<bool> FetcherCore::Load(std::string_view bytes, bool updateFile) {
  auto l = loadBuf(std::string(bytes), utils::MakeHash(bytes), updateFile);
  if (!l) return Fail(l.error());
  return !l->same;
}

async::Task<Result<FetcherCore::Updated>> FetcherCore::Update() { return DoUpdate(shared_from_this()); }

// Static with self by value: the coroutine frame then keeps the object alive across the read, even
// if the caller lets go of it.
async::Task<Result<FetcherCore::Updated>> FetcherCore::DoUpdate(std::shared_ptr<FetcherCore> self) {
  if (auto err = self->ctx_.Err()) co_return Fail(*err);
  utils::HashType old = self->Hash();
  auto read = self->vehicle_->Read(self->ctx_, old);
  auto r = co_await std::move(read);
  if (!r) {
    self->attempts_.fetch_add(1);
    co_return Fail(r.error());
  }
  // A conditional answer of "not modified" carries no bytes.
  std::optional<std::string> bytes;
  // All three conditions are needed: without a valid old hash, an empty body is real content and
  // goes to the parser.
  if (!(r->bytes.empty() && old.IsValid() && r->hash == old)) bytes = std::move(r->bytes);
  // A File vehicle reads the file itself, so writing the content back is left out for that type.
  auto l = self->loadBuf(bytes, r->hash, self->vehicle_->Type() != constant::provider::VehicleType::File);
  if (!l) co_return Fail(l.error());
  co_return Updated{l->content, l->same};
}

async::Task<void> FetcherCore::updateWithLog(std::shared_ptr<FetcherCore> self) {
  auto t = DoUpdate(self);
  auto r = co_await std::move(t);
  if (!r) {
    log::Errorln("[Provider] %s pull error: %s", self->name_, r.error().Text());
  } else if (r->same) {
    log::Debugln("[Provider] %s's content doesn't change", self->name_);
  } else {
    log::Infoln("[Provider] %s's content update", self->name_);
  }
}

async::Task<Result<FetcherCore::Content>> FetcherCore::Initial() { return DoInitial(shared_from_this()); }

async::Task<Result<FetcherCore::Content>> FetcherCore::DoInitial(std::shared_ptr<FetcherCore> self) {
  const std::string path = self->vehicle_->Path();
  // 1. The local copy.
  if (auto mod = ModTime(path)) {
    auto bytes = ReadWholeFile(path);
    Result<Loaded> l = Fail(Error("unread"));
    // The bytes came from this very file, so it is neither rewritten nor touched.
    if (bytes) l = self->loadBuf(*bytes, utils::MakeHash(*bytes), false);
    {
      // The copy's age decides the first pull, whatever became of it.
      std::lock_guard lk(self->loadBufMutex_);
      // loadBuf has just recorded the present moment; the file's own time replaces it, so that a
      // copy already 200s old with a 300s interval is pulled again in 100s.
      self->updatedAt_ = *mod;
      self->updated_ = true;
    }
    if (l && l->content) {
      bool force = Since(*mod) > self->interval_;
      if (auto s = self->startPullLoop(force); !s) co_return Fail(s.error());
      co_return l->content;
    }
  }
  // 2. The copy in the bundle.
  if (self->bundle_) {
    auto opened = self->bundle_();
    if (!opened) {
      log::Warnln("[Provider] %s read bundle file error: %s", self->name_, opened.error().Text());
    } else {
      auto entry = std::move(*opened);
      auto bytes = entry->ReadAll();
      if (!bytes) {
        log::Warnln("[Provider] %s read bundle file error: %s", self->name_, bytes.error().Text());
        (void)entry->Close();
      } else {
        text::Time mod = text::Time::FromSys(entry->ModTime());
        // Here the content is also written through the vehicle, so the next start can find it as
        // the local copy.
        auto l = self->loadBuf(*bytes, utils::MakeHash(*bytes), true);
        {
          std::lock_guard lk(self->loadBufMutex_);
          self->updatedAt_ = mod;
          self->updated_ = true;
        }
        (void)entry->Close();
        if (l && l->content) {
          log::Infoln("[Provider] %s extract successful from bundle file", self->name_);
          bool force = Since(mod) > self->interval_;
          if (auto s = self->startPullLoop(force); !s) co_return Fail(s.error());
          co_return l->content;
        }
        if (!l) log::Warnln("[Provider] %s read bundle file error: %s", self->name_, l.error().Text());
      }
    }
  }
  // 3. The vehicle.
  auto t = DoUpdate(self);
  auto u = co_await std::move(t);
  // Refreshing starts even when the pull failed, so that a later attempt can recover; the pull's
  // own error is returned after that.
  if (auto s = self->startPullLoop(false); !s) co_return Fail(s.error());
  if (!u) co_return Fail(u.error());
  co_return u->content;
}

// A File vehicle is watched and does not use force; other types are pulled on a timer, and an
// interval of zero or less means no timer.
Result<void> FetcherCore::startPullLoop(bool force) {
  if (vehicle_->Type() == constant::provider::VehicleType::File) {
    // The object owns the watcher and the watcher owns this callback, so a strong pointer in it
    // would keep the object alive forever.
    std::weak_ptr<FetcherCore> weak = weak_from_this();
    auto watch = std::make_shared<Watch>();
    std::weak_ptr<Watch> weak_watch = watch;
    auto w = platform::FileWatcher::Start({vehicle_->Path()}, [weak, weak_watch](const std::string&) {
      auto self = weak.lock();
      if (!self || self->ctx_.Done()) return;
      // Recorded while self is held: if that turns out to be the last reference, the destructor
      // runs Close on this very thread.
      if (auto ww = weak_watch.lock()) ww->report_thread = std::this_thread::get_id();
      async::Spawn(async::Runtime::Default().NextExecutor(), updateWithLog(self));
    });
    if (!w) return Fail(w.error());
    watch->watcher = std::move(*w);
    std::lock_guard lk(watchMu_);
    // Closed while the watcher was starting: the watch is not stored and goes away with the local
    // variables, after the lock.
    if (ctx_.Done()) return {};
    watch_ = std::move(watch);
    return {};
  }
  if (interval_ > std::chrono::nanoseconds::zero()) {
    async::Spawn(async::Runtime::Default().NextExecutor(), pullLoop(shared_from_this(), force));
  }
  return {};
}

// The loop holds a strong reference, so the object lives until ctx_ is cancelled and the sleep
// fails.
async::Task<void> FetcherCore::pullLoop(std::shared_ptr<FetcherCore> self, bool force) {
  const std::chrono::nanoseconds interval = self->interval_;
  // Never updated counts as longer ago than any interval: the first pull is
  // due at once.
  std::chrono::nanoseconds delay = std::chrono::nanoseconds::zero();
  {
    std::lock_guard lk(self->loadBufMutex_);
    // An interval of 300s and an update 100s ago give 200s. The outer min caps the delay when the
    // recorded time lies in the future.
    if (self->updated_) delay = std::min(interval, interval - Since(self->updatedAt_));
  }
  if (force) {
    log::Warnln("[Provider] %s not updated for a long time, force refresh", self->name_);
    auto u = updateWithLog(self);
    co_await std::move(u);
  }
  // Read after the forced pull so that its outcome counts. With an interval of one hour, a single
  // failure brings the next pull down to 20s.
  if (uint64_t n = self->attempts_.load(); n > 0) delay = std::min(delay, self->RetryDelay(n));
  for (;;) {
    // An overdue update makes the delay negative, which is raised to zero for an immediate pull.
    auto sleep = async::Sleep(self->ctx_, std::max(delay, std::chrono::nanoseconds::zero()));
    auto s = co_await std::move(sleep);
    if (!s) co_return;
    auto u = updateWithLog(self);
    co_await std::move(u);
    uint64_t n = self->attempts_.load();
    // Chosen anew after each pull: success clears the counter and restores the full interval,
    // while repeated failures wait longer each time up to that interval.
    delay = n > 0 ? std::min(interval, self->RetryDelay(n)) : interval;
  }
}

}  // namespace zarvo::resource
