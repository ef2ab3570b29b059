// The core's in-memory log: one ring of records per level bucket, all kept in
// one list ordered by id, so a flood of one level never pushes out the
// records of another. Not synchronised: CoreLog guards it with logMu.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

namespace zarvo::value {
class Value;
}

namespace zarvo::coreadapter::logs {

// One core log record. Its JSON form has the keys "id" (left out when 0),
// "time", "level" and "message", in this order.
struct LogRecord {
  uint64_t ID = 0;
  std::string Time;     // UTC, RFC 3339 with up to nine fraction digits, "Z"
  std::string Level;    // as the caller named it
  std::string Message;  // redacted, at most 2,000 bytes

  friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

// One page of `logs.get`.
struct LogPage {
  std::vector<LogRecord> Rows;
  uint64_t Through = 0;
  uint64_t Next = 0;
  bool More = false;
};

// Level buckets: debug, info, warning, error and everything else.
inline constexpr size_t kLogBuckets = 5;
inline constexpr std::array<size_t, kLogBuckets> kLogBucketCapacity{3000, 1000, 500, 500, 200};
// The largest page `logs.get` hands out.
inline constexpr size_t kLogPageMax = 128;

// The bucket of a level name: trimmed and lower-cased, "debug" 0, "info" 1,
// "warn"/"warning" 2, "error" 3, anything else 4.
size_t logBucket(std::string_view level);

// The record as one compact JSON object (no line feed), in field order,
// with <, > and & escaped and invalid UTF-8 written as U+FFFD.
std::string LogRecordJSON(const LogRecord& r);
// The same shapes in the value model (mappings in field order).
value::Value ToValue(const LogRecord& r);
value::Value ToValue(const LogPage& p);
value::Value ToValue(const std::vector<LogRecord>& rows);

class LogHistory {
 public:
  // Gives the record the next id, stores it in its bucket's ring (reusing
  // that ring's oldest node once the ring is full) and returns it.
  const LogRecord& add(std::string_view time, std::string_view level, std::string_view message);
  // Records with after < id <= through (through 0 or past the newest: the
  // newest), at most pageSize of them, oldest first.
  LogPage page(uint64_t after, uint64_t through, size_t pageSize) const;
  // Every kept record, oldest first.
  std::vector<LogRecord> records() const;
  size_t size() const { return ordered_.size(); }
  uint64_t lastID() const { return lastID_; }
  // Empties the history and returns how many records it held; ids go on
  // from where they were.
  size_t clear();

 private:
  using Node = std::list<LogRecord>::iterator;
  struct Slots {
    std::vector<Node> entries;
    size_t oldest = 0;
  };
  std::list<LogRecord> ordered_;
  std::array<Slots, kLogBuckets> buckets_;
  uint64_t lastID_ = 0;
};

}  // namespace zarvo::coreadapter::logs
