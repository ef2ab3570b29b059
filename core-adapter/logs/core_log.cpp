/*
 * Carries each message through redaction and cutting into the history and then to LogFiles, while
 * readers are served from the history alone. Appending, clearing and changing the data folder hold
 * logWriteMu_ from start to end, so they run one after another and the file keeps the order of the
 * ids. logMu_ is taken inside it for short spells, which leaves readers free to run during disk
 * work. files_ is never null: without a data folder it holds a LogFiles whose writes succeed and
 * do nothing.
 */
#include "core-adapter/logs/core_log.h"

#include <cstdio>

#include "core-adapter/logs/log_file.h"
#include "core-adapter/logs/logging.h"
#include "engine/common/value/value.h"

namespace zarvo::coreadapter::logs {

namespace {

// Days since 1970-01-01 to year, month, day (proleptic Gregorian).
void CivilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 in eras of 400 years, so that a leap day is the last day of its year.
  // Day 0 becomes 719468: era 4, doe 135080, yoe 369, doy 306 and mp 10, which gives day 1, month
  // 1 and, with the last step for January and February, year 1970.
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) y++;
}

}  // namespace

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division rounds towards zero, so times before 1970 need both borrows: -500,000,000 ns becomes
  // second -1 with frac 500,000,000, then day -1 with sod 86399, printed as
  // 1969-12-31T23:59:59.5Z.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs--;
  }
  int64_t days = secs / 86400;
  int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    days--;
  }
  int64_t y;
  unsigned mo, d;
  CivilFromDays(days, y, mo, d);
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d",
                        static_cast<long long>(y), mo, d, static_cast<int>(sod / 3600),
                        static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  std::string out(buf, static_cast<size_t>(n));
  if (frac != 0) {
    char digits[10];
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    size_t len = 9;
    while (digits[len - 1] == '0') len--;
    out += '.';
    out.append(digits, len);
  }
  out += 'Z';
  return out;
}

std::string_view CutUTF8(std::string_view text, size_t max) {
  if (text.size() <= max) return text;
  // Walk back over the continuation bytes at the cut to the character's
  // first byte; when that character does not end within max, leave it out.
  size_t start = max;
  // With "ab€" (five bytes) and max 4, start walks from 4 to 2, the lead byte there announces
  // three bytes, 2 + 3 passes 4, and "ab" is returned.
  while (start > 0 && max - start < 3 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    start--;
  const unsigned char lead = static_cast<unsigned char>(text[start]);
  size_t len = 1;
  if (lead >= 0xC0 && lead < 0xE0) {
    len = 2;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    len = 3;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    len = 4;
  }
  if (start < max && start + len > max) return text.substr(0, start);
  return text.substr(0, max);
}

CoreLog::CoreLog(Clock clock)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      files_(std::make_unique<LogFiles>(std::string())) {}

CoreLog::~CoreLog() = default;

void CoreLog::appendLog(std::string_view level, std::string_view message) noexcept {
  try {
    // Masked before the cut, so that the patterns still see a secret that runs across byte 2,000.
    const std::string masked = redactLog(message);
    const std::string_view text = CutUTF8(masked, kLogMessageMax);
    std::lock_guard write_lock(logWriteMu_);
    LogRecord record;
    {
      std::lock_guard lk(logMu_);
      // The clock is called with both locks held, so it must not call back into this CoreLog.
      record = logs_.add(FormatLogTime(clock_()), level, text);
    }
    const bool ok = files_->write(record).has_value();
    std::lock_guard lk(logMu_);
    if (ok) {
      logFileError_.clear();
    } else {
      logFileError_ = kLogFileWriteFailed;
    }
  } catch (...) {
    // Out of memory at worst: the record is lost, the caller goes on.
  }
}

Result<void> CoreLog::initializeLogFiles(const std::string& dataDir) {
  std::lock_guard write_lock(logWriteMu_);
  files_ = std::make_unique<LogFiles>(dataDir);
  auto r = files_->initialize();
  if (!r) {
    std::lock_guard lk(logMu_);
    logFileError_ = kLogFileInitFailed;
  }
  return r;
}

void CoreLog::resetDataDir() {
  std::lock_guard write_lock(logWriteMu_);
  files_ = std::make_unique<LogFiles>(std::string());
}

LogPage CoreLog::page(uint64_t after, uint64_t through, int64_t pageSize) const {
  std::lock_guard lk(logMu_);
  // Tested before the cast below, which would turn a negative size into a huge one.
  if (pageSize <= 0) {
    LogPage p;
    p.Rows = logs_.records();
    p.Through = logs_.lastID();
    p.Next = p.Rows.empty() ? 0 : p.Rows.back().ID;
    return p;
  }
  return logs_.page(after, through,
                    std::min<size_t>(static_cast<size_t>(pageSize), kLogPageMax));
}

std::vector<LogRecord> CoreLog::records() const {
  std::lock_guard lk(logMu_);
  return logs_.records();
}

value::Value CoreLog::logsGet(int64_t pageSize, uint64_t after, uint64_t through) const {
  if (pageSize > 0) return ToValue(page(after, through, pageSize));
  return ToValue(records());
}

Result<uint64_t> CoreLog::clear() {
  std::lock_guard write_lock(logWriteMu_);
  if (auto r = files_->clear(); !r) return Fail(r.error());
  // logWriteMu_ is still held here, so no record can slip in between emptying the files and
  // emptying the history.
  std::lock_guard lk(logMu_);
  return static_cast<uint64_t>(logs_.clear());
}

std::string CoreLog::logFileError() const {
  std::lock_guard lk(logMu_);
  return logFileError_;
}

}  // namespace zarvo::coreadapter::logs
