/*
 * Stores records in one list ordered by id, while each bucket's ring holds iterators into that
 * list to find its own oldest record. Adding to a full ring recycles that node and moves it to the
 * end, so reading in order is a plain walk over the list. List and rings must change together,
 * since an iterator left behind by a removed node would be invalid. The remaining functions turn
 * records and pages into JSON text or values.
 */
#include "core-adapter/logs/log_history.h"

#include "engine/common/value/json.h"
#include "engine/common/value/value.h"

namespace zarvo::coreadapter::logs {

size_t logBucket(std::string_view level) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = level.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return 4;
  level = level.substr(b, level.find_last_not_of(kSpace) - b + 1);
  // "warning" is the longest known name, and the limit keeps the copy within low. " WARN\n" is
  // trimmed to four letters and gives 2.
  if (level.size() > 7) return 4;
  char low[8] = {};
  for (size_t i = 0; i < level.size(); i++) {
    char c = level[i];
    low[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  std::string_view l(low, level.size());
  if (l == "debug") return 0;
  if (l == "info") return 1;
  if (l == "warn" || l == "warning") return 2;
  if (l == "error") return 3;
  return 4;
}

std::string LogRecordJSON(const LogRecord& r) {
  std::string out;
  out.reserve(48 + r.Time.size() + r.Level.size() + r.Message.size() + r.Message.size() / 8);
  out += '{';
  if (r.ID != 0) {
    out += "\"id\":";
    out += std::to_string(r.ID);
    out += ',';
  }
  out += "\"time\":";
  out += value::QuoteJSON(r.Time);
  out += ",\"level\":";
  out += value::QuoteJSON(r.Level);
  out += ",\"message\":";
  out += value::QuoteJSON(r.Message);
  out += '}';
  return out;
}

namespace {
// Record ids stay far below 2^63; written as signed they keep GCC's
// variant analysis quiet.
value::Value Id(uint64_t id) { return value::Value(static_cast<int64_t>(id)); }
}  // namespace

value::Value ToValue(const LogRecord& r) {
  value::Mapping m;
  if (r.ID != 0) m.Set("id", Id(r.ID));
  m.Set("time", value::Value(r.Time));
  m.Set("level", value::Value(r.Level));
  m.Set("message", value::Value(r.Message));
  return value::Value(std::move(m));
}

value::Value ToValue(const std::vector<LogRecord>& rows) {
  value::Sequence s;
  s.reserve(rows.size());
  for (const LogRecord& r : rows) s.push_back(ToValue(r));
  return value::Value(std::move(s));
}

value::Value ToValue(const LogPage& p) {
  value::Mapping m;
  m.Set("rows", ToValue(p.Rows));
  m.Set("through", Id(p.Through));
  m.Set("next", Id(p.Next));
  m.Set("more", value::Value(p.More));
  return value::Value(std::move(m));
}

const LogRecord& LogHistory::add(std::string_view time, std::string_view level,
                                 std::string_view message) {
  lastID_++;
  Slots& slots = buckets_[logBucket(level)];
  // The position of the chosen ring in buckets_ is the bucket number, which saves a second look at
  // the level.
  const size_t cap = kLogBucketCapacity[&slots - buckets_.data()];
  Node node;
  if (slots.entries.size() < cap) {
    node = ordered_.emplace(ordered_.end());
    slots.entries.push_back(node);
  } else {
    // The ring is full: its oldest node takes the new record and moves to
    // the end of the list, so ids stay in order and nothing is allocated.
    node = slots.entries[slots.oldest];
    if (std::next(node) != ordered_.end()) ordered_.splice(ordered_.end(), ordered_, node);
    // In a full ring of 200 the next record takes entry 0 and oldest becomes 1; after entry 199 it
    // returns to 0.
    slots.oldest = (slots.oldest + 1) % slots.entries.size();
  }
  node->ID = lastID_;
  node->Time.assign(time);
  node->Level.assign(level);
  node->Message.assign(message);
  return *node;
}

LogPage LogHistory::page(uint64_t after, uint64_t through, size_t pageSize) const {
  LogPage p;
  // Handing Through back with the next request keeps the range fixed while new records arrive.
  // With ids 1 to 5, after 1, through 0 and two rows, the page holds 2 and 3, Through 5, Next 3
  // and More true; asking after 3 gives 4 and 5 with More false.
  if (through == 0 || through > lastID_) through = lastID_;
  p.Through = through;
  p.Next = after;
  for (const LogRecord& r : ordered_) {
    if (r.ID <= after) continue;
    if (r.ID > through) break;
    // Tested only once a further record in range is met, so a page that ends exactly at the last
    // one does not report more.
    if (p.Rows.size() >= pageSize) {
      p.More = true;
      break;
    }
    p.Rows.push_back(r);
  }
  if (!p.Rows.empty()) p.Next = p.Rows.back().ID;
  return p;
}

std::vector<LogRecord> LogHistory::records() const {
  return std::vector<LogRecord>(ordered_.begin(), ordered_.end());
}

size_t LogHistory::clear() {
  size_t n = ordered_.size();
  ordered_.clear();
  // The iterators died with the list. oldest returns to 0 because a refilled ring has its oldest
  // record there.
  for (Slots& s : buckets_) {
    s.entries.clear();
    s.oldest = 0;
  }
  return n;
}

}  // namespace zarvo::coreadapter::logs
