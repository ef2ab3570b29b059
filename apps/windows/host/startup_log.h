// startup.log: one line per start-up event, with per-level and byte limits
// that start the file anew, and the redaction of the UI runtime's messages.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "apps/windows/host_system.h"
#include "engine/common/regex/regex.h"

namespace zarvo::desktophost {

enum class LogLevel : int { kInfo = 0, kWarning = 1, kError = 2 };

inline constexpr size_t kLogTextLimit = 4096;
inline constexpr uint64_t kLogByteLimit = 1048576;
inline constexpr std::array<uint32_t, 3> kLogLineLimits = {20, 50, 50};

// Masks credentials in one log message. The patterns run on the project's
// regex engine (bounded matching, no recursion on the stack).
class Redactor {
 public:
  Redactor();
  std::string Redact(std::string_view text) const;

 private:
  regex::Regexp credential_, userinfo_, subscription_, bearer_, uuid_;
};

// The writer: `log_dir` resolves (and verifies) the log folder on every line;
// a failure there loses the line silently.
class StartupLogFile final : public desktop::StartupLog {
 public:
  explicit StartupLogFile(std::function<std::filesystem::path()> log_dir) : log_dir_(std::move(log_dir)) {}

  // Never fails towards the caller.
  void Write(std::string_view text, LogLevel level, bool restart = false);
  void Warning(std::string_view text) override { Write(text, LogLevel::kWarning); }

  // The UI runtime's messages (the main view's console): trace and info are
  // dropped, warnings and errors redacted.
  enum class UiLevel { kTrace = 0, kInfo = 1, kWarning = 2, kError = 3, kFatal = 4 };
  void OnUiLog(UiLevel level, std::string_view utf8);

 private:
  std::function<std::filesystem::path()> log_dir_;
  Redactor redactor_;
  std::mutex mu_;
  std::array<uint32_t, 3> lines_{};
  uint64_t bytes_ = 0;
  bool opened_ = false;
};

// The line as written: the text cut to 4096 bytes at a character boundary,
// CR and LF turned into spaces, the level prefix in front, one LF behind.
std::string FormatLogLine(std::string_view text, LogLevel level);

}  // namespace zarvo::desktophost
