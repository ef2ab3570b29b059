// The engine log. Every message call does two things:
//  1. publishes an Event (level and text) on the log's event stream, whatever
//     the current level, so subscribers (the core's log pump) see every
//     message, debug included, in one order;
//  2. prints the text through the text logger when its level is at or above
//     the current level.
// Publishing is lossless: the call queues the event for the delivery thread
// (waiting only while kChannelBuffer events are queued), and a subscriber
// that does not read (after 200 events in its own queue) holds every logging
// caller up.
//
// Calls take a finished text, or a format with Go's verbs (text::Sprintf)
// and at least one argument:
//   log::Infoln("[DNS] cache cleared");
//   log::Infoln("[DNS] %s --> %s", host, ip);
//   log::Warnln(fmt::format("{} stale", n));  // fmt users format first
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

#include "engine/common/errors/errors.h"
#include "engine/common/text/format.h"

namespace zarvo::observable {
template <class T>
class Chan;
}

namespace zarvo::log {

// Values outside 0..4 have the name "unknown" and never print.
enum class LogLevel : int64_t { Debug = 0, Info = 1, Warning = 2, Error = 3, Silent = 4 };

// "debug", "info", "warning", "error", "silent" or "unknown".
std::string_view String(LogLevel level) noexcept;
inline std::string MarshalText(LogLevel level) { return std::string(String(level)); }
// Case-insensitive name; "invalid log-level" (and `level` unchanged) for any
// other text.
Result<void> UnmarshalText(LogLevel& level, std::string_view text);

struct Event {
  log::LogLevel LogLevel = log::LogLevel::Debug;
  std::string Payload;
  // The level's name.
  std::string_view Type() const noexcept { return String(LogLevel); }
};

using Subscription = std::shared_ptr<observable::Chan<Event>>;

// Where the text logger writes finished lines (each ends in '\n'). The
// empty writer discards: lines are then not even formatted.
using Writer = std::function<void(std::string_view line)>;
Writer StdoutWriter();
inline Writer DiscardWriter() { return nullptr; }

// One engine log. The process has one (Default()); tests make their own.
class Logger {
 public:
  struct Options {
    Writer output = StdoutWriter();
    bool colors = false;  // coloured lines
  };
  Logger();
  explicit Logger(Options opts);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(LogLevel level) noexcept;
  LogLevel Level() const noexcept;
  // Which events a subscriber takes, by level and text. It runs on the
  // logging thread for every message: cheap, and never blocking.
  using Wants = std::function<bool(LogLevel level, std::string_view text)>;
  // The new subscriber's queue (room for 200 events). It is never closed
  // while the log lives, and nothing removes a subscriber. With `wants`, an
  // event that no subscriber takes is not published at all (no hand-over to
  // the delivery thread); the queue still gets the events other subscribers
  // take, so its reader keeps its own checks.
  Subscription Subscribe(Wants wants = nullptr);

  // Publishes, then prints when the level passes.
  void Log(LogLevel level, std::string text);
  // Prints at the fatal level whatever the current level, publishes nothing,
  // and ends the process with status 1.
  [[noreturn]] void Fatal(std::string text);

  void SetOutput(Writer w);
  // Message calls waiting for room in the log channel (one at a time puts
  // its event; the others wait behind it).
  size_t Pending() const;
  // Waits, at most `limit`, until every event published so far is in the
  // subscribers' queues (for the end of a process). False on time-out.
  bool Flush(std::chrono::milliseconds limit);
  // Events the log channel holds before a message call waits.
  static constexpr size_t kChannelBuffer = 1024;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The engine's log. Created on first use and never destroyed.
Logger& Default();

inline void SetLevel(LogLevel level) noexcept { Default().SetLevel(level); }
inline LogLevel Level() noexcept { return Default().Level(); }
inline Subscription Subscribe() { return Default().Subscribe(); }
// Points the printed copy elsewhere (the core process discards it).
inline void SetOutput(Writer w) { Default().SetOutput(std::move(w)); }

inline void Debugln(std::string text) { Default().Log(LogLevel::Debug, std::move(text)); }
inline void Infoln(std::string text) { Default().Log(LogLevel::Info, std::move(text)); }
inline void Warnln(std::string text) { Default().Log(LogLevel::Warning, std::move(text)); }
inline void Errorln(std::string text) { Default().Log(LogLevel::Error, std::move(text)); }
// The log at one level as a line sink, for the packages below it that tell
// their caller lines to log (regular expressions, share-link conversion).
inline std::function<void(std::string)> LineSink(LogLevel level) {
  return [level](std::string text) { Default().Log(level, std::move(text)); };
}
[[noreturn]] inline void Fatalln(std::string text) { Default().Fatal(std::move(text)); }

template <class A, class... Args>
void Debugln(std::string_view format, const A& a, const Args&... args) {
  Debugln(text::Sprintf(format, a, args...));
}
template <class A, class... Args>
void Infoln(std::string_view format, const A& a, const Args&... args) {
  Infoln(text::Sprintf(format, a, args...));
}
template <class A, class... Args>
void Warnln(std::string_view format, const A& a, const Args&... args) {
  Warnln(text::Sprintf(format, a, args...));
}
template <class A, class... Args>
void Errorln(std::string_view format, const A& a, const Args&... args) {
  Errorln(text::Sprintf(format, a, args...));
}
template <class A, class... Args>
[[noreturn]] void Fatalln(std::string_view format, const A& a, const Args&... args) {
  Fatalln(text::Sprintf(format, a, args...));
}

// The leveled logger handed to the networking side (TUN stack, multiplexing,
// WireGuard, Hysteria2, TrustTunnel): each call joins its values into one
// text and passes it on unchanged (a '%' stays a '%'). The context argument
// of the *Context methods is ignored.
class ContextLogger {
 public:
  enum class Method { Trace, Debug, Info, Warn, Error, Fatal, Panic };
  virtual ~ContextLogger() = default;
  virtual void Write(Method m, std::string text) const = 0;

  template <class... A>
  void Trace(const A&... a) const {
    Write(Method::Trace, text::Sprint(a...));
  }
  template <class... A>
  void Debug(const A&... a) const {
    Write(Method::Debug, text::Sprint(a...));
  }
  template <class... A>
  void Info(const A&... a) const {
    Write(Method::Info, text::Sprint(a...));
  }
  template <class... A>
  void Warn(const A&... a) const {
    Write(Method::Warn, text::Sprint(a...));
  }
  template <class... A>
  void Error(const A&... a) const {
    Write(Method::Error, text::Sprint(a...));
  }
  template <class... A>
  void Fatal(const A&... a) const {
    Write(Method::Fatal, text::Sprint(a...));
  }
  template <class... A>
  void Panic(const A&... a) const {
    Write(Method::Panic, text::Sprint(a...));
  }
  template <class Ctx, class... A>
  void TraceContext(const Ctx&, const A&... a) const {
    Trace(a...);
  }
  template <class Ctx, class... A>
  void DebugContext(const Ctx&, const A&... a) const {
    Debug(a...);
  }
  template <class Ctx, class... A>
  void InfoContext(const Ctx&, const A&... a) const {
    Info(a...);
  }
  template <class Ctx, class... A>
  void WarnContext(const Ctx&, const A&... a) const {
    Warn(a...);
  }
  template <class Ctx, class... A>
  void ErrorContext(const Ctx&, const A&... a) const {
    Error(a...);
  }
};

// Trace and Debug -> Debugln, Info -> Infoln, Warn -> Warnln, Error (and the
// uncalled Fatal and Panic) -> Errorln.
class SingLogger : public ContextLogger {
 public:
  // Forwards to `target`, or to the engine's log when none is given.
  explicit SingLogger(Logger* target = nullptr) : target_(target) {}
  void Write(Method m, std::string text) const override;

 private:
  Logger* target_;
};

// The same, except that Info goes to Debugln: for the inbound handler whose
// info messages are chatty.
class SingInfoToDebugLogger : public SingLogger {
 public:
  using SingLogger::SingLogger;
  void Write(Method m, std::string text) const override;
};

// The shared instances.
const SingLogger& SingLoggerInstance();
const SingInfoToDebugLogger& SingInfoToDebugLoggerInstance();

}  // namespace zarvo::log

template <>
struct fmt::formatter<zarvo::log::LogLevel> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(zarvo::log::LogLevel l, Ctx& ctx) const {
    std::string_view s = zarvo::log::String(l);
    return std::copy(s.begin(), s.end(), ctx.out());
  }
};

// %s and %v print a level's name.
template <>
struct zarvo::text::GoFormatter<zarvo::log::LogLevel> {
  static void Format(State& st, zarvo::log::LogLevel l, char verb) { st.String(zarvo::log::String(l), verb); }
  static std::string TypeName() { return "log.LogLevel"; }
};
