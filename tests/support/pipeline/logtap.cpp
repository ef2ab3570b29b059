/*
 * One background thread moves log events from the subscription into a growing vector, and tests
 * read that vector by position. Mark gives a starting position, and Since, WaitFor and Lines
 * search from it. The mutex guards the vector, and each arrival wakes the waiting readers.
 */
#include "tests/support/pipeline/logtap.h"

#include <atomic>

#include "engine/common/observable/chan.h"

namespace zarvo::pipeline {

LogTap& LogTap::Get() {
  // Never destroyed: its thread drains the subscription for the process's
  // life.
  static LogTap* t = new LogTap();
  return *t;
}

LogTap::LogTap() : sub_(log::Subscribe()) { thread_ = std::thread([this] { Drain(); }); }

void LogTap::Drain() {
  while (auto e = sub_->Receive()) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(*e));
    cv_.notify_all();
  }
}

size_t LogTap::Mark() {
  // Delivery runs on its own thread, so an event logged before this call may
  // still be on its way; a marker logged now arrives after all of them.
  static std::atomic<int> n{0};
  const std::string marker = "log tap mark " + std::to_string(++n);
  size_t i;
  {
    std::lock_guard lk(mu_);
    // Taken before the marker is logged, so the scan cannot start past it. With 5 events stored
    // and 2 on their way, the marker lands at index 7 and Mark returns 8.
    i = events_.size();
  }
  log::Debugln(marker);
  std::unique_lock lk(mu_);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    for (; i < events_.size(); ++i)
      if (events_[i].Payload == marker) return i + 1;
    // An event can arrive just as the wait times out, so giving up also requires that everything
    // stored has been scanned.
    if (cv_.wait_until(lk, until) == std::cv_status::timeout && i == events_.size()) return events_.size();
  }
}

std::vector<log::Event> LogTap::Since(size_t from) {
  std::lock_guard lk(mu_);
  if (from >= events_.size()) return {};
  return {events_.begin() + static_cast<std::ptrdiff_t>(from), events_.end()};
}

std::optional<log::Event> LogTap::WaitFor(size_t from, const std::function<bool(const log::Event&)>& pred,
                                          std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  size_t i = from;
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // pred runs with mu_ held, so it must not call back into LogTap.
    for (; i < events_.size(); ++i)
      if (pred(events_[i])) return events_[i];
    if (cv_.wait_until(lk, until) == std::cv_status::timeout && i == events_.size()) return std::nullopt;
  }
}

std::vector<std::string> LogTap::Lines(size_t from, const std::string& needle) {
  static std::atomic<int> n{0};
  const std::string marker = "log tap marker " + std::to_string(++n);
  log::Debugln(marker);
  WaitFor(from, [&](const log::Event& e) { return e.Payload == marker; });
  std::vector<std::string> out;
  for (const auto& e : Since(from)) {
    if (e.Payload == marker) break;
    if (e.Payload.find(needle) != std::string::npos) out.push_back(e.Payload);
  }
  return out;
}

}  // namespace zarvo::pipeline
