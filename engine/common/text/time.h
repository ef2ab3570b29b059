// Durations and wall-clock times written and read the Go way: "1.5s",
// "1h0m0s", "-1µs"; layouts such as "2006-01-02T15:04:05.999999999Z07:00";
// the zero time 0001-01-01T00:00:00Z. Time zones come from the system's
// zone database.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::text {

using Duration = std::chrono::nanoseconds;

// Go's Duration.String(): "0s", "1.5s", "250ms", "1h0m0s", "-1µs".
std::string FormatDuration(Duration d);
// "300ms", "-1.5h", "2h45m"; units ns us µs ms s m h. Errors read
// `time: invalid duration "x"`, `time: missing unit in duration "1"`,
// `time: unknown unit "d" in duration "1d"`.
Result<Duration> ParseDuration(std::string_view s);

inline constexpr std::string_view kRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kDateTime = "2006-01-02 15:04:05";
inline constexpr std::string_view kDateOnly = "2006-01-02";
inline constexpr std::string_view kTimeOnly = "15:04:05";

// A time zone: UTC, the machine's local zone, a fixed offset or a named
// zone of the zone database. Cheap to copy. Past the last transition in its
// zone file a named zone follows the file's closing rule (the summer time
// rules still in force), as Go does.
class Location {
 public:
  Location();  // UTC
  static Location UTC();
  // The TZ variable's zone when set (named after it; "" is UTC), else the
  // system's zone (named "Local"). Read once.
  static Location Local();
  static Location Fixed(std::string name, int offset_seconds);
  // "UTC", "Local" or a database name ("Asia/Shanghai"); otherwise
  // "unknown time zone NAME".
  static Result<Location> Load(std::string_view name);

  const std::string& Name() const;

  struct Zone {
    std::string abbrev;  // "CST"; empty for fixed zones without a name
    int offset = 0;      // seconds east of UTC
  };
  Zone Lookup(int64_t unix_seconds) const;
  // The offset of a zone abbreviation this location uses ("EDT" in
  // America/New_York), preferring the one in effect at the time that reads
  // unix_seconds when taken as UTC; nullopt for a name it never used.
  std::optional<int> LookupName(std::string_view abbrev, int64_t unix_seconds) const;

  bool operator==(const Location& o) const { return impl_ == o.impl_; }

  struct Impl;

 private:
  explicit Location(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

namespace detail {
// The zone that a POSIX TZ rule ("EST5EDT,M3.2.0,M11.1.0") gives at a time,
// read as Go reads the rule that zone files of version 2 and later carry for
// the times after their last transition; nullopt for a rule that does not
// parse.
std::optional<Location::Zone> LookupTZRule(std::string_view rule, int64_t unix_seconds);
}  // namespace detail

class Time {
 public:
  // The zero time, January 1, year 1, 00:00:00 UTC.
  Time() = default;
  static Time Now();
  static Time Unix(int64_t sec, int64_t nsec = 0);
  static Time UnixMilli(int64_t ms);
  static Time FromSys(std::chrono::system_clock::time_point tp);
  // Fields normalised the Go way (month 13 is January of the next year).
  static Time Date(int year, int month, int day, int hour, int min, int sec, int nsec, const Location& loc);

  bool IsZero() const;
  int64_t Unix() const { return sec_; }
  int64_t UnixMilli() const;
  int64_t UnixNano() const;
  int Nanosecond() const { return nsec_; }
  std::chrono::system_clock::time_point ToSys() const;

  Time In(const Location& loc) const;
  Time UTC() const { return In(Location::UTC()); }
  Time Local() const { return In(Location::Local()); }
  const zarvo::text::Location& Location() const { return loc_; }

  Time Add(Duration d) const;
  Duration Sub(const Time& o) const;
  bool Before(const Time& o) const { return sec_ < o.sec_ || (sec_ == o.sec_ && nsec_ < o.nsec_); }
  bool After(const Time& o) const { return o.Before(*this); }
  // Same instant, whatever the zones.
  bool Equal(const Time& o) const { return sec_ == o.sec_ && nsec_ == o.nsec_; }

  struct Civil {
    int year, month, day, hour, minute, second, nanosecond;
    int weekday;  // 0 = Sunday
    int yday;     // 1..366
    int offset;   // seconds east of UTC
    std::string abbrev;
  };
  Civil Fields() const;

  // Go's layout formatting (reference time Mon Jan 2 15:04:05 MST 2006).
  std::string Format(std::string_view layout) const;
  // "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;

 private:
  static constexpr int64_t kZeroUnix = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
  zarvo::text::Location loc_;
};

// Go's time.Parse: fields missing from the layout are zero; a value without
// a zone is UTC; an offset is the local zone when that had it then, else a
// fixed zone. A zone abbreviation ("MST" in the layout) that the local zone
// uses takes its offset; an unknown one ("CEST" in New York) gives a zone of
// that name at offset 0, "GMT+3" one at +3 hours. Errors read
// `parsing time "x" as "2006-01-02": cannot parse "x" as "2006"`.
Result<Time> Parse(std::string_view layout, std::string_view value);
// Like Parse, but a value without a zone is taken in loc, and zone names and
// offsets are matched against loc instead of the local zone.
Result<Time> ParseInLocation(std::string_view layout, std::string_view value, const Location& loc);

// RFC 3339 with up to nine fraction digits, trailing zeros dropped.
inline std::string FormatRFC3339Nano(const Time& t) { return t.Format(kRFC3339Nano); }
// YYYY-MM-DD in the time's own zone.
inline std::string DayKey(const Time& t) { return t.Format(kDateOnly); }

}  // namespace zarvo::text
