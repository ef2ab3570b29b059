// The engine log as tests read it: one subscriber for the whole process,
// drained by a thread of its own (a subscriber that stops reading would
// hold every logging caller up), keeping every event in order.
//
//   auto from = LogTap::Get().Mark();
//   ... run a flow ...
//   auto line = LogTap::Get().WaitFor(from, [](const log::Event& e) { return e.Payload.starts_with("[TCP] "); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/log/log.h"

namespace zarvo::pipeline {

class LogTap {
 public:
  static LogTap& Get();

  // The position of the next event to arrive, once every event logged
  // before this call has arrived.
  size_t Mark();
  // Events from a position on, as many as arrived so far.
  std::vector<log::Event> Since(size_t from);
  // The first event from a position on that pred accepts, waiting for it
  // up to limit (a safety net: the test fails when it never comes).
  std::optional<log::Event> WaitFor(size_t from, const std::function<bool(const log::Event&)>& pred,
                                    std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Payloads from a position on that contain needle, after a marker event
  // logged now has arrived (so every event logged before this call is in).
  std::vector<std::string> Lines(size_t from, const std::string& needle);

 private:
  LogTap();
  void Drain();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<log::Event> events_;
  log::Subscription sub_;
  std::thread thread_;
};

}  // namespace zarvo::pipeline
