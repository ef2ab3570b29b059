// The fuzzers' clock: time moves only when the fuzzer says, so a run
// depends on its input alone.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>

#include "lib/netstack/stack.h"

namespace zarvo::netstack {

// Time moved by the fuzzer. Timers fire in the order they were made, so the
// order of their callbacks depends on the input only.
class ManualClock final : public StackClock {
 public:
  TcpTime Now() const override { return now_; }

  class ManualTimer final : public Timer {
   public:
    ManualTimer(ManualClock* c, async::Executor ex, uint64_t id) : c_(c), ex_(std::move(ex)), id_(id) {
      c_->timers_[id_] = this;
    }
    ~ManualTimer() override { c_->timers_.erase(id_); }
    void SetAt(TcpTime at, std::function<void()> fn) override {
      at_ = at;
      fn_ = std::move(fn);
    }
    void Cancel() override {
      at_.reset();
      fn_ = nullptr;
    }
    ManualClock* c_;
    async::Executor ex_;
    uint64_t id_;
    std::optional<TcpTime> at_;
    std::function<void()> fn_;
  };
  std::unique_ptr<Timer> NewTimer(async::Executor ex) override {
    return std::make_unique<ManualTimer>(this, std::move(ex), next_++);
  }
  uint64_t Schedule(TcpTime at, std::function<void()> fn) override {
    uint64_t id = next_++;
    scheduled_[id] = {at, std::move(fn)};
    return id;
  }
  void Cancel(uint64_t id) override { scheduled_.erase(id); }

  // The earliest pending wake-up.
  std::optional<TcpTime> Next() const {
    std::optional<TcpTime> n;
    for (auto& [id, t] : timers_)
      if (t->at_ && (!n || *t->at_ < *n)) n = t->at_;
    for (auto& [id, s] : scheduled_)
      if (!n || s.first < *n) n = s.first;
    return n;
  }
  // Sets the time and fires what is due (timer callbacks posted to their
  // executors, deadline callbacks run here).
  void Set(TcpTime now) {
    now_ = now;
    for (auto& [id, t] : timers_)
      if (t->at_ && *t->at_ <= now_) {
        t->at_.reset();
        boost::asio::post(t->ex_, std::move(t->fn_));
        t->fn_ = nullptr;
      }
    std::vector<std::function<void()>> due;
    for (auto it = scheduled_.begin(); it != scheduled_.end();)
      if (it->second.first <= now_) {
        due.push_back(std::move(it->second.second));
        it = scheduled_.erase(it);
      } else {
        ++it;
      }
    for (auto& f : due) f();
  }

 private:
  TcpTime now_ = TcpTime{} + std::chrono::hours(1);
  uint64_t next_ = 1;
  std::map<uint64_t, ManualTimer*> timers_;
  std::map<uint64_t, std::pair<TcpTime, std::function<void()>>> scheduled_;
};

}  // namespace zarvo::netstack
