// The core log's files: logs/core.log and logs/core.log.1 in the data
// folder, each record one JSON line, every operation under an exclusive lock
// on .core-log.lock that other core processes on the same folder honour.
// Links and non-regular entries are never followed, written or truncated.
//
// Not synchronised in the process: CoreLog calls it with logWriteMu held.
#pragma once

#include <string>
#include <string_view>

#include "core-adapter/logs/log_file_counts.h"
#include "core-adapter/logs/log_history.h"
#include "engine/common/errors/errors.h"
#include "platform/safefile.h"

namespace zarvo::coreadapter::logs {

inline constexpr std::string_view kLogDirNotPlain = "日志目录不是受控普通目录";
inline constexpr std::string_view kOldLogFileNotRegular = "旧日志文件不是普通文件";

class LogFiles {
 public:
  // dataDir empty: writing and clearing succeed without touching anything.
  explicit LogFiles(std::string dataDir);

  const std::string& dataDir() const { return dataDir_; }
  std::string logsDir() const { return dataDir_ + "/logs"; }
  std::string currentPath() const { return dataDir_ + "/logs/core.log"; }
  std::string previousPath() const { return dataDir_ + "/logs/core.log.1"; }
  std::string lockPath() const { return dataDir_ + "/.core-log.lock"; }

  // Makes the lock file and the logs folder (0700), makes core.log (0600)
  // when missing, and counts and compacts core.log.1 and core.log.
  Result<void> initialize();
  // Appends one record to core.log, rotating first when the line would take
  // the file past 1 MiB or its bucket is full in this file.
  Result<void> write(const LogRecord& record);
  // Truncates core.log and removes core.log.1 (missing files are fine).
  Result<void> clear();

  const LogFileCounts& disk() const { return disk_; }

 private:
  class Locked;
  Result<void> lock(bool create);
  void unlock();
  Result<void> checkFolder() const;
  Result<void> rotate();
  Result<void> openCurrent(const platform::FileInfo& expect);

  std::string dataDir_;
  // Kept open between operations; each use first checks that the path still
  // names the same file.
  platform::RegularFile lockFile_;
  platform::RegularFile current_;
  platform::FileInfo currentInfo_;
  LogFileCounts disk_;
};

}  // namespace zarvo::coreadapter::logs
