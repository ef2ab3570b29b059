// What the core knows of its current log file: the file's identity, size and
// modification time when last seen, and its records per level bucket, so
// that a write needs no read unless another process changed the file.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core-adapter/logs/log_history.h"
#include "engine/common/errors/errors.h"
#include "platform/safefile.h"

namespace zarvo::coreadapter::logs {

// A log file never grows past this, line feed of the last record included.
inline constexpr uint64_t kLogFileMax = 1 << 20;

// Records per bucket and file: half of the history's capacity after a margin,
// so the two files together stay near what the history holds.
inline constexpr std::array<uint32_t, kLogBuckets> kLogFileLevelLimit{
    static_cast<uint32_t>((kLogBucketCapacity[0] - 0) / 2),
    static_cast<uint32_t>((kLogBucketCapacity[1] - 20) / 2),
    static_cast<uint32_t>((kLogBucketCapacity[2] - 50) / 2),
    static_cast<uint32_t>((kLogBucketCapacity[3] - 50) / 2),
    static_cast<uint32_t>((kLogBucketCapacity[4] - 0) / 2)};

// The file check's refusal: a folder, link, pipe, socket or device where a
// log file should be.
inline constexpr std::string_view kLogFileNotRegular = "日志文件不是普通文件";

struct LogFileCounts {
  std::optional<platform::FileInfo> info;  // absent: unknown
  std::array<uint32_t, kLogBuckets> levels{};
  // After our own append the size is known without asking, the new
  // modification time is not: the next examination supplies it.
  bool mtime_pending = false;

  // Counts are known and fi is the same file with the same size and
  // modification time (any time while it is pending: every core appends,
  // truncates or replaces the file, so no core leaves it the same file of
  // the same size).
  bool matches(const platform::FileInfo& fi) const;
};

// Counts one log file (described by fi, which must be a regular file) and
// compacts it: from its last 1 MiB, walking back from the newest record,
// it keeps at most the per-file limit of each bucket and only whole JSON
// records with a "level" text; when anything is dropped (or the file was
// longer than 1 MiB) the kept lines replace the file atomically.
Result<LogFileCounts> readLogFileCounts(const std::string& path, const platform::FileInfo& fi);

}  // namespace zarvo::coreadapter::logs
