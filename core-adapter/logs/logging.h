// Masking secrets in log and error texts, and the pump that copies the
// engine's log stream into the core log.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace zarvo::log {
class Logger;
}

namespace zarvo::coreadapter::logs {

// Masks secrets in a text before it is logged or put into a reply: only the
// first 8,000 bytes are kept; URLs lose their user information, fragment,
// the part of a subscription path after its folder and secret query
// parameters (schemes other than http(s), h3, quic, tcp, tls and udp keep
// nothing but "scheme://"); values after keys such as password, token or
// authorization become "***". Never fails.
std::string redactLog(std::string_view text);

// What the pump delivers to: the core object, or a test's stand-in.
class LogPumpTarget {
 public:
  virtual ~LogPumpTarget() = default;
  // The lowest engine level (debug 0 … silent 4) that enters the core log.
  virtual int32_t logMinimum() const noexcept = 0;
  // The core log's door.
  virtual void appendLog(std::string_view level, std::string_view message) noexcept = 0;
  // An info line starting "[TCP] " or "[UDP] " was logged, whatever the
  // minimum level: the recent-request history may rescan live connections.
  virtual void scheduleRequestObservation() noexcept {}
  // A line starting "[DNS] " at any level, with the time it was taken.
  virtual void observeDNSTransport(std::string_view /*payload*/,
                                   std::chrono::system_clock::time_point /*now*/) noexcept {}
};

// One subscription to an engine log and the thread that reads it in order.
// Events arriving while no target is set are dropped.
class LogPump {
 public:
  explicit LogPump(log::Logger& source);
  // Closes the subscription and joins the thread (events still queued are
  // delivered first).
  ~LogPump();
  LogPump(const LogPump&) = delete;
  LogPump& operator=(const LogPump&) = delete;

  // Replaces the target (nullptr: drop events from now on).
  void install(std::shared_ptr<LogPumpTarget> target);
  // target is the one events go to now.
  bool delivers(const LogPumpTarget* target) const;
  // Closes the subscription and joins the thread, after every event
  // already queued has reached the target. Later events are dropped.
  void close();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The process's pump over the engine's log: the first call subscribes and
// starts it (it lives as long as the process); every call replaces the
// target.
void installLogPump(std::shared_ptr<LogPumpTarget> target);
// target is the process pump's current target (false before any pump).
bool isLogPumpTarget(const LogPumpTarget* target);
// For the end of the process: every line logged so far reaches the core
// log (and its file) before this returns; the pump then stops. Does nothing
// when no pump was installed.
void closeLogPump();

}  // namespace zarvo::coreadapter::logs
