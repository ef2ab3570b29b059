// The core log's one door (`appendLog`): every core event and every engine
// log line the pump lets through is redacted, cut to 2,000 bytes, stamped,
// stored in the in-memory history and appended to the log file. The file's
// health is reported through logFileError(), never to the caller.
//
// Locks: logWriteMu (the file and whole appends) before logMu (history and
// logFileError). A caller may hold the core's main lock; nothing here takes
// it, and no other lock is taken inside.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/logs/log_history.h"
#include "engine/common/errors/errors.h"

namespace zarvo::value {
class Value;
}

namespace zarvo::coreadapter::logs {

class LogFiles;

// logFileError after a failed write, and after a failed initialisation.
inline constexpr std::string_view kLogFileWriteFailed = "日志文件写入失败，内存日志和已有服务继续运行";
inline constexpr std::string_view kLogFileInitFailed = "日志文件初始化失败，内存日志和服务功能仍可使用";
// The largest stored message, in bytes.
inline constexpr size_t kLogMessageMax = 2000;

class CoreLog {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // clock: the time stamped on records (the system clock when empty).
  explicit CoreLog(Clock clock = {});
  ~CoreLog();
  CoreLog(const CoreLog&) = delete;
  CoreLog& operator=(const CoreLog&) = delete;

  // Level names: "debug", "info", "warning", "error" or any other text.
  // Never fails and filters nothing.
  void appendLog(std::string_view level, std::string_view message) noexcept;

  // Points the log files at dataDir/logs (lock file dataDir/.core-log.lock)
  // and opens them, under logWriteMu. A failure leaves the data folder set
  // (writes then fail and say so), sets logFileError to kLogFileInitFailed
  // and is returned for the caller's information only.
  Result<void> initializeLogFiles(const std::string& dataDir);
  // Forgets the data folder again (initialisation of the core failed after
  // the log files were opened): nothing is written to files until the next
  // initializeLogFiles.
  void resetDataDir();

  // `logs.get`: with pageSize > 0 one page of at most 128 records; the
  // records(), whole, otherwise.
  LogPage page(uint64_t after, uint64_t through, int64_t pageSize) const;
  std::vector<LogRecord> records() const;
  // The reply data of `logs.get`: a page object when pageSize > 0, else a
  // plain list of records.
  value::Value logsGet(int64_t pageSize, uint64_t after, uint64_t through) const;

  // `logs.clear`: the files first (under logWriteMu); when that fails the
  // error is returned (the caller answers LOG_CLEAR_FAILED) and the history
  // stays; else the history is emptied (ids go on) and the number of
  // records it held is returned.
  Result<uint64_t> clear();

  // Empty while the log files work.
  std::string logFileError() const;

 private:
  Clock clock_;
  mutable std::mutex logWriteMu_;
  mutable std::mutex logMu_;
  LogHistory logs_;             // guarded by logMu_
  std::string logFileError_;    // guarded by logMu_
  std::unique_ptr<LogFiles> files_;  // guarded by logWriteMu_
};

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped
// and "Z": "2026-12-17T10:47:40.5Z".
std::string FormatLogTime(std::chrono::system_clock::time_point t);

// The first `max` bytes of text; a multi-byte character that the cut would
// split is left out whole.
std::string_view CutUTF8(std::string_view text, size_t max);

}  // namespace zarvo::coreadapter::logs
