/*
 * Parses and prints durations and calendar times the way Go's time package does, and finds UTC
 * offsets for named zones. A time is Unix seconds, nanoseconds and a location; its calendar fields
 * are worked out on demand from the offset the location reports for that instant. Locations are
 * fixed offsets or database zones, where a closing rule read from the zone file, if usable, takes
 * over at the last transition. Formatting and parsing share one layout scanner that cuts off an
 * element at a time. Parsing gathers all fields first and settles the zone last, because an offset
 * can depend on the date.
 */
#include "engine/common/text/time.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include <date/tz.h>

#include "engine/common/text/format.h"
#include "engine/common/text/strconv.h"

namespace zarvo::text {

// ---------------------------------------------------------------------------
// Durations

std::string FormatDuration(Duration d) { return detail::DurationString(d.count()); }

namespace {

// The time package's own quoting: non-ASCII and control bytes as \xNN.
std::string TimeQuote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  // The unsigned type matters: a signed char from 0x80 up would be negative, miss the test below
  // and give a negative table index. Bytes are quoted singly, so "é" comes out as \xc3\xa9.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

Error InvalidDuration(std::string_view orig) { return Error("time: invalid duration " + TimeQuote(orig)); }

}  // namespace

// Sums terms of number and unit into an unsigned count of nanoseconds and applies the sign once at
// the end, so "-1h30m" is minus ninety minutes. Errors quote the untouched input kept in orig.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone zero, signed or not, is the one number that needs no unit; "00" goes on to the loop and
  // fails for lack of one.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(InvalidDuration(orig));
  // One more than the largest int64_t, because the most negative duration has this magnitude. The
  // positive case is cut back to kMax - 1 at the end.
  constexpr uint64_t kMax = uint64_t{1} << 63;
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    // This can fail on the first term alone, since the unit scan below stops just at a dot or a
    // digit. A sign further in, as in "1h-5m", is therefore reported as the unknown unit "h-".
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(InvalidDuration(orig));
    size_t pl = s.size();
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Tested before multiplying: with v at most kMax / 10, the product and the added digit still
      // fit in 64 unsigned bits, so the second test sees a true value.
      if (v > kMax / 10) return Fail(InvalidDuration(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return Fail(InvalidDuration(orig));
    }
    s.remove_prefix(i);
    // Digits are needed on at least one side of the dot: "1.s" and ".5s" pass, ".s" does not.
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl2 = s.size();
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits beyond what f can hold are consumed but dropped. f and scale change together or
        // not at all, so f / scale stays the right fraction, cut short.
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      s.remove_prefix(j);
      post = pl2 != s.size();
    }
    if (!pre && !post) return Fail(InvalidDuration(orig));
    size_t k = 0;
    for (; k < s.size(); ++k)
      if (s[k] == '.' || (s[k] >= '0' && s[k] <= '9')) break;
    if (k == 0) return Fail(Error("time: missing unit in duration " + TimeQuote(orig)));
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    // Microseconds have three spellings: "us", and an "s" after either the micro sign U+00B5 or
    // the Greek mu U+03BC.
    if (u == "ns")
      unit = 1;
    else if (u == "us" || u == "\xc2\xb5s" || u == "\xce\xbcs")
      unit = 1000;
    else if (u == "ms")
      unit = 1000000;
    else if (u == "s")
      unit = 1000000000;
    else if (u == "m")
      unit = 60000000000;
    else if (u == "h")
      unit = 3600000000000;
    else
      return Fail(Error("time: unknown unit " + TimeQuote(u) + " in duration " + TimeQuote(orig)));
    // Dividing the limit instead of multiplying v keeps the test itself from wrapping.
    if (v > kMax / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    if (f > 0) {
      // For "1.5h", v is already 3600000000000, f is 5 and scale is 10, so this adds 5 *
      // 360000000000 and gives 5400000000000. The cast drops any part of a nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return Fail(InvalidDuration(orig));
    }
    d += v;
    if (d > kMax) return Fail(InvalidDuration(orig));
  }
  // Negated while unsigned, so a magnitude of 2^63 becomes the smallest int64_t without signed
  // overflow. The same magnitude without a minus sign is refused on the next line.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kMax - 1) return Fail(InvalidDuration(orig));
  return Duration(static_cast<int64_t>(d));
}

// ---------------------------------------------------------------------------
// Calendar arithmetic

namespace {

// Division rounding down, where C++ rounds toward zero. Instants before 1970 depend on it: second
// -1 belongs to day -1, and -1 / 86400 would put it in day 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t DaysFromCivil(int64_t y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // falls at the very end, where it shifts no other month.
  y -= m <= 2;
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  // Days since 1 March; the fraction 153/5 reproduces the 31 and 30 day months. April 1 gives (153
  // * 1 + 2) / 5 + 1 - 1 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the length of 400 years, and the last constant makes 1970-01-01 day 0: era 4, yoe
  // 369 and doy 306 give doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + doe - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and 400-year eras. Day 0 gives era
// 4, doe 135080, yoe 369, doy 306 and mp 10, hence 1970-01-01.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: doe 146096 gives 145999 / 365 = 399, and without it the year would come out as 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

bool IsLeap(int y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int DaysIn(int month, int year) {
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must be 1 to 12, as it indexes the table directly; the year matters for February
  // alone.
  if (month == 2 && IsLeap(year)) return 29;
  return days[month - 1];
}

}  // namespace

// ---------------------------------------------------------------------------
// POSIX TZ rules

namespace {

constexpr int kSecondsPerDay = 86400;

// When in a year a change happens: day n of the year counting February 29
// ("Jn", 1..365), day n counting from 0 ("n", 0..365), or weekday d of week w
// of month m ("Mm.w.d", week 5 being the last); at `time` seconds of local
// time, which may be negative or past 24 hours.
struct TZChange {
  enum class Kind { kJulian, kDayOfYear, kMonthWeekDay } kind = Kind::kDayOfYear;
  int day = 0, week = 0, month = 0;
  int time = 2 * 3600;
};

// A parsed POSIX TZ string. The offsets are already turned to seconds east of UTC, and the
// daylight name, offset and dates are to be used only when has_dst is set.
struct TZRule {
  std::string std_name, dst_name;
  int std_offset = 0, dst_offset = 0;  // seconds east of UTC
  bool has_dst = false;
  TZChange start, end;
};

// A number in [min, max] at the start of s.
bool TZNum(std::string_view& s, int min, int max, int& out) {
  // On failure neither s nor out is touched. Testing against max after each digit also keeps n
  // small, so a long run of digits cannot overflow it.
  size_t i = 0;
  int n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    n = n * 10 + (s[i] - '0');
    if (n > max) return false;
  }
  if (i == 0 || n < min) return false;
  s.remove_prefix(i);
  out = n;
  return true;
}

// "EST" (three or more characters up to a digit, sign or comma) or "<-03>".
bool TZName(std::string_view& s, std::string& out) {
  if (s.empty()) return false;
  // Brackets allow digits and signs inside a name: "<-03>3" gives the name "-03" and leaves "3" to
  // be read as the offset.
  if (s[0] == '<') {
    size_t close = s.find('>');
    if (close == std::string_view::npos) return false;
    out = std::string(s.substr(1, close - 1));
    s.remove_prefix(close + 1);
    return true;
  }
  size_t i = 0;
  while (i < s.size() && !(s[i] >= '0' && s[i] <= '9') && s[i] != ',' && s[i] != '-' && s[i] != '+') ++i;
  if (i < 3) return false;
  out = std::string(s.substr(0, i));
  s.remove_prefix(i);
  return true;
}

// [+-]hh[:mm[:ss]], hours up to 24 * 7 as the zone data allows.
bool TZOffset(std::string_view& s, int& out) {
  if (s.empty()) return false;
  // The sign is held back until the parts are summed, so it covers minutes and seconds too:
  // "-3:30" is -(10800 + 1800) = -12600. On failure s may be partly consumed, which suits callers
  // that give up at once.
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int hours, v = 0;
  if (!TZNum(s, 0, 24 * 7, hours)) return false;
  int off = hours * 3600;
  // The pass with 60 reads minutes and the one with 1 reads seconds; a missing colon ends both, so
  // seconds cannot appear without minutes.
  for (int unit : {60, 1}) {
    if (s.empty() || s[0] != ':') break;
    s.remove_prefix(1);
    if (!TZNum(s, 0, 59, v)) return false;
    off += v * unit;
  }
  out = neg ? -off : off;
  return true;
}

// Consumes one date with its optional "/time" and leaves the rest, such as the comma before the
// second date, to ParseTZRule. "M10.5.0/3" sets month 10, week 5, day 0 and time 10800.
bool TZChangeRule(std::string_view& s, TZChange& c) {
  if (s.empty()) return false;
  if (s[0] == 'J') {
    s.remove_prefix(1);
    c.kind = TZChange::Kind::kJulian;
    if (!TZNum(s, 1, 365, c.day)) return false;
  } else if (s[0] == 'M') {
    s.remove_prefix(1);
    c.kind = TZChange::Kind::kMonthWeekDay;
    if (!TZNum(s, 1, 12, c.month) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!TZNum(s, 1, 5, c.week) || s.empty() || s[0] != '.') return false;
    s.remove_prefix(1);
    if (!TZNum(s, 0, 6, c.day)) return false;
  } else {
    c.kind = TZChange::Kind::kDayOfYear;
    if (!TZNum(s, 0, 365, c.day)) return false;
  }
  if (s.empty() || s[0] != '/') {
    c.time = 2 * 3600;
    return true;
  }
  s.remove_prefix(1);
  // The offset reader serves here because a change time has the same form: it may carry a sign and
  // run past 24 hours, so "/-1" is 23:00 on the day before.
  return TZOffset(s, c.time);
}

// Reads a whole rule, each helper cutting its part off the front of s.
// "CET-1CEST,M3.5.0,M10.5.0/3" gives CET at +3600, CEST at +7200, and changes on the last Sundays
// of March at 02:00 and October at 03:00.
std::optional<TZRule> ParseTZRule(std::string_view s) {
  TZRule r;
  if (!TZName(s, r.std_name) || !TZOffset(s, r.std_offset)) return std::nullopt;
  // The rule's offsets are added to local time to get UTC; ours the other way.
  r.std_offset = -r.std_offset;
  if (s.empty() || s[0] == ',') return r;
  if (!TZName(s, r.dst_name)) return std::nullopt;
  if (s.empty() || s[0] == ',') {
    // Daylight time without an offset of its own is one hour ahead of standard time. std_offset
    // has been flipped by now, so the hour is added.
    r.dst_offset = r.std_offset + 3600;
  } else {
    if (!TZOffset(s, r.dst_offset)) return std::nullopt;
    r.dst_offset = -r.dst_offset;
  }
  // Without dates, the default rules of the zone tools.
  if (s.empty()) s = ",M3.2.0,M11.1.0";
  if (s[0] != ',' && s[0] != ';') return std::nullopt;
  s.remove_prefix(1);
  if (!TZChangeRule(s, r.start) || s.empty() || s[0] != ',') return std::nullopt;
  s.remove_prefix(1);
  // The second date must end the string; trailing text makes the whole rule unusable.
  if (!TZChangeRule(s, r.end) || !s.empty()) return std::nullopt;
  r.has_dst = true;
  return r;
}

// Seconds from the start of the year (UTC) to the change, for a change
// given in local time at offset `off`.
int64_t TZChangeTime(int year, const TZChange& c, int off) {
  int64_t s = 0;
  switch (c.kind) {
    case TZChange::Kind::kJulian:
      s = int64_t{c.day - 1} * kSecondsPerDay;
      // This kind never counts February 29, so from day 60 on a leap year needs one more day: J60
      // is March 1 in every year.
      if (IsLeap(year) && c.day >= 60) s += kSecondsPerDay;
      break;
    case TZChange::Kind::kDayOfYear:
      s = int64_t{c.day} * kSecondsPerDay;
      break;
    case TZChange::Kind::kMonthWeekDay: {
      // The weekday of the month's first day, then the first such day, then
      // on by weeks while the month lasts.
      int first = static_cast<int>(((DaysFromCivil(year, c.month, 1) % 7) + 11) % 7);  // 0 = Sunday
      // d becomes the zero-based day of the month of the first such weekday. For M3.2.0 in 2024,
      // March 1 is a Friday (5), so -5 turns into 2, March 3, and the second week gives 9, March
      // 10.
      int d = c.day - first;
      if (d < 0) d += 7;
      for (int i = 1; i < c.week; ++i) {
        // Week 5 means the last one, whether the month has four or five. For M10.5.0 in 2024, d
        // goes 5, 12, 19, 26 and stops because 33 is past the month: October 27.
        if (d + 7 >= DaysIn(c.month, year)) break;
        d += 7;
      }
      s = (DaysFromCivil(year, c.month, 1) - DaysFromCivil(year, 1, 1) + d) * kSecondsPerDay;
      break;
    }
  }
  // Local time is UTC plus the offset, so subtracting the offset gives UTC. The result may fall
  // before the year's start or after its end.
  return s + c.time - off;
}

// Places the instant within its UTC year and compares it with both changes measured on the same
// scale.
Location::Zone LookupRule(const TZRule& r, int64_t sec) {
  if (!r.has_dst) return {r.std_name, r.std_offset};
  int64_t days = FloorDiv(sec, kSecondsPerDay);
  int year, month, day;
  CivilFromDays(days, year, month, day);
  int64_t ysec = sec - DaysFromCivil(year, 1, 1) * kSecondsPerDay;
  // Each change is read on the clock in force just before it: the start on standard time, the end
  // on daylight time. For New York in 2024 these are March 10 at 07:00 UTC and November 3 at 06:00
  // UTC.
  int64_t start = TZChangeTime(year, r.start, r.std_offset);
  int64_t end = TZChangeTime(year, r.end, r.dst_offset);
  // Southern hemisphere: summer time spans the turn of the year.
  if (end < start) {
    // After the swap the stretch from start up to end is standard time, so the two results below
    // trade places. Both forms count the start of the stretch as inside it and the end as outside.
    std::swap(start, end);
    return ysec < start || ysec >= end ? Location::Zone{r.dst_name, r.dst_offset}
                                       : Location::Zone{r.std_name, r.std_offset};
  }
  return ysec < start || ysec >= end ? Location::Zone{r.std_name, r.std_offset}
                                     : Location::Zone{r.dst_name, r.dst_offset};
}

// The last transition time and the closing rule of a TZif file (RFC 8536);
// nullopt for a file of version 1 or one that does not hold together.
struct TZifTail {
  std::optional<int64_t> last_transition;  // none: the rule holds for all time
  std::string rule;
};

std::optional<TZifTail> ReadTZifTail(std::string_view d) {
  // Reads a big-endian 32-bit number without a bounds check, so callers must know that four bytes
  // are there. The casts keep bytes from 0x80 up from being sign-extended.
  auto u32 = [&](size_t at) {
    return uint64_t{static_cast<unsigned char>(d[at])} << 24 |
           uint64_t{static_cast<unsigned char>(d[at + 1])} << 16 |
           uint64_t{static_cast<unsigned char>(d[at + 2])} << 8 |
           uint64_t{static_cast<unsigned char>(d[at + 3])};
  };
  constexpr size_t kHeader = 44;
  // Counts: UT/local indicators, standard/wall indicators, leap seconds,
  // transitions, types, abbreviation bytes.
  auto block = [&](size_t at, uint64_t time_size) -> std::optional<std::pair<size_t, uint64_t>> {
    // Yields the position just past the block and its transition count. Times take four bytes in
    // the first block and eight in the second, which is what time_size tells.
    if (d.size() < at + kHeader || d.substr(at, 4) != "TZif") return std::nullopt;
    uint64_t isut = u32(at + 20), isstd = u32(at + 24), leap = u32(at + 28), tx = u32(at + 32),
             types = u32(at + 36), chars = u32(at + 40);
    // A transition is a time plus a one-byte type index, a type is six bytes, and a leap second is
    // a time plus four bytes. The counts are 32-bit values summed in 64 bits, so the total cannot
    // wrap.
    uint64_t size = tx * (time_size + 1) + types * 6 + chars + leap * (time_size + 4) + isstd + isut;
    // The header test above guarantees that this subtraction does not go below zero.
    if (d.size() - (at + kHeader) < size) return std::nullopt;
    return std::pair{static_cast<size_t>(at + kHeader + size), tx};
  };
  // The version byte is a digit from '2' up when a second block with 64-bit times and a footer
  // follow. The first block is then measured only to find where the second begins.
  if (d.size() < kHeader || d[4] < '2') return std::nullopt;
  auto v1 = block(0, 4);
  if (!v1) return std::nullopt;
  const size_t v2_start = v1->first;
  auto v2 = block(v2_start, 8);
  if (!v2) return std::nullopt;
  TZifTail tail;
  if (v2->second > 0) {
    // Transition times come straight after the header, so with three transitions the last one
    // starts 16 bytes past it.
    size_t at = v2_start + kHeader + static_cast<size_t>(v2->second - 1) * 8;
    // The cast to a signed type restores times before 1970, which are stored as negative numbers.
    tail.last_transition = static_cast<int64_t>(u32(at) << 32 | u32(at + 4));
  }
  std::string_view footer = d.substr(v2->first);
  if (footer.size() < 2 || footer[0] != '\n') return std::nullopt;
  // The rule stands between two newlines. It may be empty, in which case ParseTZRule rejects it
  // and the zone goes without a closing rule.
  size_t nl = footer.find('\n', 1);
  if (nl == std::string_view::npos) return std::nullopt;
  tail.rule = std::string(footer.substr(1, nl - 1));
  return tail;
}

// Where the zone database that date's OS mode reads keeps its files.
constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";

}  // namespace

namespace detail {
// Applies the rule to any instant given, without the last-transition limit that Location::Lookup
// observes.
std::optional<Location::Zone> LookupTZRule(std::string_view rule, int64_t unix_seconds) {
  auto r = ParseTZRule(rule);
  if (!r) return std::nullopt;
  return LookupRule(*r, unix_seconds);
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Locations

struct Location::Impl {
  // A fixed location answers from abbrev and offset. A zone leaves those two unset and answers
  // from tz and the closing rule, so tz must not be null for kZone.
  enum class Kind { kFixed, kZone } kind = Kind::kFixed;
  std::string name;
  std::string abbrev;
  int offset = 0;
  const date::time_zone* tz = nullptr;
  // The zone file's closing rule, in force from its last transition on.
  std::optional<TZRule> rule;
  // Empty while rule is set means that the rule answers for all instants; it is not consulted when
  // there is no rule.
  std::optional<int64_t> rule_from;
  // Every abbreviation the zone has used, with its offset, in order of first
  // use; built on the first name lookup.
  mutable std::once_flag zones_once;
  mutable std::vector<Location::Zone> zones;

  // One Impl can serve many locations, as UtcImpl's does, so several threads may ask at once.
  // call_once lets one of them build the list while the others wait, and afterwards the list no
  // longer changes.
  const std::vector<Location::Zone>& Zones() const {
    std::call_once(zones_once, [this] {
      if (kind == Kind::kFixed) {
        zones.push_back({abbrev, offset});
        return;
      }
      // The rules from the zone's first entry to well past today.
      constexpr int64_t kFrom = -5364662400;  // 1800-01-01
      constexpr int64_t kTo = 4102444800;     // 2100-01-01
      // An exception leaving the lambda would reach the caller and leave the once flag unset, so
      // the next lookup would start over on a partly filled list.
      try {
        date::sys_seconds at{std::chrono::seconds(kFrom)};
        for (int guard = 0; guard < 20000; ++guard) {
          // The result describes the whole period around the instant, so jumping to its end visits
          // each period once rather than stepping through time.
          auto info = tz->get_info(at);
          int off = static_cast<int>(info.offset.count());
          // Name and offset are compared together: an abbreviation that stood for two offsets gets
          // two entries, and LookupName picks between them.
          bool seen = std::any_of(zones.begin(), zones.end(),
                                  [&](const Location::Zone& z) { return z.abbrev == info.abbrev && z.offset == off; });
          if (!seen) zones.push_back({info.abbrev, off});
          // Stops past the closing date, and also when a period does not end later than it was
          // entered, which would otherwise repeat the same lookup until the guard ran out.
          if (info.end.time_since_epoch().count() >= kTo || info.end <= at) break;
          at = info.end;
        }
      } catch (...) {
        // A broken zone entry: the names found so far.
      }
    });
    return zones;
  }
};

namespace {

std::shared_ptr<const Location::Impl> UtcImpl() {
  // Built on first use and shared from then on. The kind and offset keep their defaults, a fixed
  // zone at offset 0.
  static const auto impl = [] {
    auto i = std::make_shared<Location::Impl>();
    i->name = "UTC";
    i->abbrev = "UTC";
    return std::shared_ptr<const Location::Impl>(i);
  }();
  return impl;
}

// Reads the closing rule of the zone's file, when it has a usable one.
void ReadClosingRule(Location::Impl& impl) {
  std::ifstream in(std::string(kZoneDir) + std::string(impl.tz->name()), std::ios::binary);
  // With no readable file the rule stays unset, and Location::Lookup asks the date library about
  // all instants.
  if (!in) return;
  std::ostringstream data;
  data << in.rdbuf();
  // The string is a temporary that lasts until the end of this statement. That is enough, because
  // the tail holds its own copy of the rule and no view into the data.
  auto tail = ReadTZifTail(data.str());
  if (!tail) return;
  impl.rule = ParseTZRule(tail->rule);
  impl.rule_from = tail->last_transition;
}

const date::time_zone* FindZone(std::string_view name) {
  // locate_zone reports an unknown name by throwing; callers here test for null instead.
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

Location::Location() : impl_(UtcImpl()) {}

Location Location::UTC() { return Location(); }

Location Location::Local() {
  // Worked out once per process, so a change to TZ after the first call has no effect.
  static const Location local = [] {
    auto impl = std::make_shared<Impl>();
    impl->name = "Local";
    const char* tz = std::getenv("TZ");
    const date::time_zone* zone = nullptr;
    // A TZ that is set but empty, "UTC" or unknown leaves zone null and ends in UTC below. The
    // system's own zone is asked for only when TZ is not set at all.
    if (tz != nullptr) {
      std::string_view n(tz);
      if (!n.empty() && n[0] == ':') n.remove_prefix(1);
      if (!n.empty() && n != "UTC") zone = FindZone(n);
      // A zone chosen through TZ goes by that name.
      if (zone != nullptr) impl->name = std::string(n);
    } else {
      try {
        zone = date::current_zone();
      } catch (...) {
        zone = nullptr;
      }
    }
    if (zone != nullptr) {
      impl->kind = Impl::Kind::kZone;
      impl->tz = zone;
      ReadClosingRule(*impl);
    } else {
      // The kind is still kFixed with offset 0, so this makes a plain UTC location and replaces
      // the name "Local".
      impl->name = "UTC";
      impl->abbrev = "UTC";
    }
    return Location(std::shared_ptr<const Impl>(impl));
  }();
  return local;
}

Location Location::Fixed(std::string name, int offset_seconds) {
  auto impl = std::make_shared<Impl>();
  // Copied before the name is moved from on the next line. An empty name is allowed: Time::Format
  // then prints the offset where the abbreviation would go.
  impl->abbrev = name;
  impl->name = std::move(name);
  impl->offset = offset_seconds;
  return Location(std::shared_ptr<const Impl>(impl));
}

Result<Location> Location::Load(std::string_view name) {
  // These names are settled before the database is asked: an empty name means UTC, and "Local"
  // means the process's own zone.
  if (name.empty() || name == "UTC") return UTC();
  if (name == "Local") return Local();
  const date::time_zone* z = FindZone(name);
  if (z == nullptr) return Fail(Error("unknown time zone " + std::string(name)));
  auto impl = std::make_shared<Impl>();
  impl->kind = Impl::Kind::kZone;
  impl->name = std::string(name);
  impl->tz = z;
  ReadClosingRule(*impl);
  return Location(std::shared_ptr<const Impl>(impl));
}

const std::string& Location::Name() const { return impl_->name; }

// Finds the offset that a zone name stands for. The seconds are a wall clock reading taken as if
// it were UTC, not a true instant, which is how ParseImpl passes them.
std::optional<int> Location::LookupName(std::string_view abbrev, int64_t unix_seconds) const {
  const auto& zones = impl_->Zones();
  // Prefer the use of the name that was in effect at that time (the same
  // abbreviation may have meant different offsets over the years).
  for (const auto& z : zones) {
    if (z.abbrev != abbrev) continue;
    // Subtracting the candidate's offset turns the wall clock into an instant. For "EST" at
    // -18000, a reading of 12:00 is tested at 17:00 UTC, and the name counts if it was in use
    // then.
    auto at = Lookup(unix_seconds - z.offset);
    if (at.abbrev == z.abbrev) return at.offset;
  }
  // The zone knows the name but did not use it at that time, as with "EDT" on a January date in
  // New York; the offset first recorded for it is taken.
  for (const auto& z : zones)
    if (z.abbrev == abbrev) return z.offset;
  return std::nullopt;
}

Location::Zone Location::Lookup(int64_t unix_seconds) const {
  if (impl_->kind == Impl::Kind::kFixed) return {impl_->abbrev, impl_->offset};
  // The closing rule comes before the date library and covers the last transition itself; earlier
  // instants fall through to the library's data.
  if (impl_->rule && (!impl_->rule_from || unix_seconds >= *impl_->rule_from))
    return LookupRule(*impl_->rule, unix_seconds);
  try {
    auto info = impl_->tz->get_info(date::sys_seconds(std::chrono::seconds(unix_seconds)));
    return {info.abbrev, static_cast<int>(info.offset.count())};
  } catch (...) {
    // If the library throws for this instant, the answer is UTC, so callers get a usable zone in
    // any case.
    return {"UTC", 0};
  }
}

// ---------------------------------------------------------------------------
// Times

namespace {

// Short forms are the first three letters of these names, both when printing and when parsing, so
// the full spelling is the only table. The days start with Sunday to match Civil's weekday 0.
constexpr const char* kLongMonth[] = {"January", "February", "March",     "April",   "May",      "June",
                                      "July",    "August",   "September", "October", "November", "December"};
constexpr const char* kLongDay[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

}  // namespace

Time Time::Now() { return FromSys(std::chrono::system_clock::now()); }

// Accepts any nanosecond count and carries whole seconds over, keeping nsec_ in 0..999999999 as
// the rest of the class relies on. Unix(5, -1) becomes second 4 and 999999999 nanoseconds.
Time Time::Unix(int64_t sec, int64_t nsec) {
  if (nsec < 0 || nsec >= 1000000000) {
    int64_t n = FloorDiv(nsec, 1000000000);
    sec += n;
    nsec -= n * 1000000000;
  }
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  t.loc_ = Location::Local();
  return t;
}

// Rounding down keeps the remainder positive before 1970: -1 ms is second -1 plus 999000000
// nanoseconds.
Time Time::UnixMilli(int64_t ms) { return Unix(FloorDiv(ms, 1000), (ms - FloorDiv(ms, 1000) * 1000) * 1000000); }

Time Time::FromSys(std::chrono::system_clock::time_point tp) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return Unix(FloorDiv(ns, 1000000000), ns - FloorDiv(ns, 1000000000) * 1000000000);
}

// Builds an instant from wall clock fields in loc. Fields out of range carry over instead of
// failing: month 14 of 2023 is February 2024, and day 0 is the last day of the month before.
Time Time::Date(int year, int month, int day, int hour, int min, int sec, int nsec, const zarvo::text::Location& loc) {
  // Normalise month, then the clock fields, as Go does.
  int64_t m = month - 1;
  int64_t y = year + FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  int64_t total_ns = static_cast<int64_t>(nsec);
  int64_t s = static_cast<int64_t>(sec) + FloorDiv(total_ns, 1000000000);
  total_ns -= FloorDiv(total_ns, 1000000000) * 1000000000;
  // The wall clock as if it were UTC. The day is added to the number of the month's first day,
  // which is why it may lie outside the month.
  int64_t local = (DaysFromCivil(y, static_cast<int>(m) + 1, 1) + day - 1) * 86400 + int64_t{hour} * 3600 +
                  int64_t{min} * 60 + s;
  // The offset in force at the local time: try the offset at the guess and
  // correct once (what Go's lookup does around transitions).
  int off = loc.Lookup(local).offset;
  int64_t unix = local - off;
  int off2 = loc.Lookup(unix).offset;
  if (off2 != off) {
    int64_t unix2 = local - off2;
    // A wall clock time skipped by a change fits neither offset. 02:30 on that day gives 07:30 UTC
    // first and 06:30 second, where -18000 is back in force, so the first result stands and shows
    // as 03:30.
    if (loc.Lookup(unix2).offset == off2) unix = unix2;
  }
  Time t;
  t.sec_ = unix;
  t.nsec_ = static_cast<int32_t>(total_ns);
  t.loc_ = loc;
  return t;
}

bool Time::IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
// nsec_ is never negative, so the sum rounds toward the earlier millisecond before 1970 as well.
int64_t Time::UnixMilli() const { return sec_ * 1000 + nsec_ / 1000000; }
// Holds for times from about 1678 to 2262, the span that 64-bit nanoseconds can express.
int64_t Time::UnixNano() const { return sec_ * 1000000000 + nsec_; }

std::chrono::system_clock::time_point Time::ToSys() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(sec_) +
                                                                      std::chrono::nanoseconds(nsec_)));
}

// The instant stays the same; only the offset used to show it changes.
Time Time::In(const zarvo::text::Location& loc) const {
  Time t = *this;
  t.loc_ = loc;
  return t;
}

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  // Quotient and remainder share the sign of d, so n lies between -1e9 and 2e9 and a single carry
  // is enough. At nsec_ 200000000, adding -0.5 s gives n = -300000000, which becomes one second
  // less and 700000000.
  int64_t s = ns / 1000000000;
  int64_t n = nsec_ + ns % 1000000000;
  if (n >= 1000000000) {
    ++s;
    n -= 1000000000;
  } else if (n < 0) {
    --s;
    n += 1000000000;
  }
  Time t = *this;
  t.sec_ += s;
  t.nsec_ = static_cast<int32_t>(n);
  return t;
}

Duration Time::Sub(const Time& o) const {
  int64_t ns = 0;
  bool neg = sec_ < o.sec_;
  // A difference too large for a Duration is clamped to the nearest end of its range, chosen by
  // which time has the smaller seconds.
  if (__builtin_mul_overflow(sec_ - o.sec_, int64_t{1000000000}, &ns) ||
      __builtin_add_overflow(ns, int64_t{nsec_ - o.nsec_}, &ns))
    return Duration(neg ? INT64_MIN : INT64_MAX);
  return Duration(ns);
}

// Shifts the instant by the zone's offset and splits the result as if it were UTC.
Time::Civil Time::Fields() const {
  Civil c{};
  auto zone = loc_.Lookup(sec_);
  c.offset = zone.offset;
  c.abbrev = zone.abbrev;
  int64_t local = sec_ + zone.offset;
  // Rounding down keeps rem in 0..86399: local second -1 is day -1 with rem 86399, that is
  // 23:59:59 on 1969-12-31.
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  CivilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem % 3600 / 60);
  c.second = static_cast<int>(rem % 60);
  c.nanosecond = nsec_;
  // Day 0 needs weekday 4. The remainder runs from -6 to 6, and adding 4 + 7 makes it positive
  // before the final reduction.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  return c;
}

// ---------------------------------------------------------------------------
// Layouts

namespace {

// The order carries meaning: IsZoneStd and IsISOStd test ranges, so the numeric zone elements must
// stay together with the kISO8601 ones first. kTZ, the named zone, stands outside both ranges.
enum Std {
  kNone,
  kLongMonth_,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

// A layout cut in three around its first element. The views point into the layout, which must
// outlive the chunk; the fraction fields matter for the two kFracSecond kinds alone.
struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  int frac_digits = 0;
  char frac_sep = '.';
  std::string_view suffix;
};

bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }
bool IsDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Scans from the left for the first element; when there is none, the whole layout comes back as
// prefix with kNone. Where one pattern begins another, the longer is tested first, or "2006" would
// be read as the day "2" followed by "006".
Chunk NextChunk(std::string_view l) {
  auto at = [&](size_t i, Std std, size_t n) { return Chunk{l.substr(0, i), std, 0, '.', l.substr(i + n)}; };
  for (size_t i = 0; i < l.size(); ++i) {
    std::string_view r = l.substr(i);
    switch (l[i]) {
      case 'J':
        if (r.starts_with("Jan")) {
          if (r.starts_with("January")) return at(i, kLongMonth_, 7);
          // A lower-case letter after the short form means an ordinary word, so "Janet" stays
          // literal text.
          if (!StartsWithLower(r.substr(3))) return at(i, kMonth, 3);
        }
        break;
      case 'M':
        if (r.starts_with("Mon")) {
          if (r.starts_with("Monday")) return at(i, kLongWeekDay, 6);
          if (!StartsWithLower(r.substr(3))) return at(i, kWeekDay, 3);
        }
        if (r.starts_with("MST")) return at(i, kTZ, 3);
        break;
      case '0':
        // The second digit indexes the table: "01" is the month, "02" the day, up to "06" for the
        // two-digit year. "002" has a 0 there and so reaches its own test below.
        if (r.size() >= 2 && r[1] >= '1' && r[1] <= '6') {
          static constexpr Std std0x[] = {kZeroMonth, kZeroDay, kZeroHour12, kZeroMinute, kZeroSecond, kYear};
          return at(i, std0x[r[1] - '1'], 2);
        }
        if (r.starts_with("002")) return at(i, kZeroYearDay, 3);
        break;
      case '1':
        if (r.starts_with("15")) return at(i, kHour, 2);
        return at(i, kNumMonth, 1);
      case '2':
        if (r.starts_with("2006")) return at(i, kLongYear, 4);
        return at(i, kDay, 1);
      case '_':
        if (r.size() >= 2 && r[1] == '2') {
          // In "_2006" the underscore is literal and goes into the prefix; without this test it
          // would be taken for "_2" followed by "006".
          if (r.substr(1).starts_with("2006")) return Chunk{l.substr(0, i + 1), kLongYear, 0, '.', l.substr(i + 5)};
          return at(i, kUnderDay, 2);
        }
        if (r.starts_with("__2")) return at(i, kUnderYearDay, 3);
        break;
      case '3':
        return at(i, kHour12, 1);
      case '4':
        return at(i, kMinute, 1);
      case '5':
        return at(i, kSecond, 1);
      case 'P':
        if (r.starts_with("PM")) return at(i, kPM, 2);
        break;
      case 'p':
        if (r.starts_with("pm")) return at(i, kpm, 2);
        break;
      case '-':
        if (r.starts_with("-070000")) return at(i, kNumSecondsTz, 7);
        if (r.starts_with("-07:00:00")) return at(i, kNumColonSecondsTZ, 9);
        if (r.starts_with("-0700")) return at(i, kNumTZ, 5);
        if (r.starts_with("-07:00")) return at(i, kNumColonTZ, 6);
        if (r.starts_with("-07")) return at(i, kNumShortTZ, 3);
        break;
      case 'Z':
        if (r.starts_with("Z070000")) return at(i, kISO8601SecondsTZ, 7);
        if (r.starts_with("Z07:00:00")) return at(i, kISO8601ColonSecondsTZ, 9);
        if (r.starts_with("Z0700")) return at(i, kISO8601TZ, 5);
        if (r.starts_with("Z07:00")) return at(i, kISO8601ColonTZ, 6);
        if (r.starts_with("Z07")) return at(i, kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (r.size() >= 2 && (r[1] == '0' || r[1] == '9')) {
          char ch = r[1];
          size_t j = 1;
          while (j < r.size() && r[j] == ch) ++j;
          // A digit after the run means that this is no fraction. In "04.05" the dot is followed
          // by a 0 and a 5, so it stays literal and "05" is then found as the seconds.
          if (!IsDigitAt(r, j)) {
            Chunk c{l.substr(0, i), ch == '0' ? kFracSecond0 : kFracSecond9, static_cast<int>(j - 1), l[i],
                    l.substr(i + j)};
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  return Chunk{l, kNone, 0, '.', {}};
}

void AppendInt(std::string& b, int64_t x, int width) {
  // The sign does not count toward the width: -5 at width 4 is "-0005". Width 0 means no padding.
  if (x < 0) {
    b += '-';
    x = -x;
  }
  std::string digits = std::to_string(x);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) b += '0';
  b += digits;
}

bool IsZoneStd(Std s) { return s >= kISO8601TZ && s <= kNumColonSecondsTZ; }
bool IsISOStd(Std s) { return s >= kISO8601TZ && s <= kISO8601ColonSecondsTZ; }

}  // namespace

std::string Time::Format(std::string_view layout) const {
  Civil c = Fields();
  std::string b;
  b.reserve(layout.size() + 10);
  while (!layout.empty()) {
    Chunk ch = NextChunk(layout);
    b += ch.prefix;
    // With no element left, the prefix just added was all of the remaining text.
    if (ch.std == kNone) break;
    layout = ch.suffix;
    switch (ch.std) {
      // Adding 100 keeps a year below zero in range: for -1 the remainder is -1 and the output is
      // 99.
      case kYear: AppendInt(b, ((c.year % 100) + 100) % 100, 2); break;
      case kLongYear: AppendInt(b, c.year, 4); break;
      case kMonth: b.append(kLongMonth[c.month - 1], 3); break;
      case kLongMonth_: b += kLongMonth[c.month - 1]; break;
      case kNumMonth: AppendInt(b, c.month, 0); break;
      case kZeroMonth: AppendInt(b, c.month, 2); break;
      case kWeekDay: b.append(kLongDay[c.weekday], 3); break;
      case kLongWeekDay: b += kLongDay[c.weekday]; break;
      case kDay: AppendInt(b, c.day, 0); break;
      case kUnderDay:
        if (c.day < 10) b += ' ';
        AppendInt(b, c.day, 0);
        break;
      case kZeroDay: AppendInt(b, c.day, 2); break;
      case kUnderYearDay:
        if (c.yday < 100) b += c.yday < 10 ? "  " : " ";
        AppendInt(b, c.yday, 0);
        break;
      case kZeroYearDay: AppendInt(b, c.yday, 3); break;
      case kHour: AppendInt(b, c.hour, 2); break;
      // Hours 0 and 12 both show as 12, and 13 shows as 1.
      case kHour12: AppendInt(b, c.hour % 12 == 0 ? 12 : c.hour % 12, 0); break;
      case kZeroHour12: AppendInt(b, c.hour % 12 == 0 ? 12 : c.hour % 12, 2); break;
      case kMinute: AppendInt(b, c.minute, 0); break;
      case kZeroMinute: AppendInt(b, c.minute, 2); break;
      case kSecond: AppendInt(b, c.second, 0); break;
      case kZeroSecond: AppendInt(b, c.second, 2); break;
      case kPM: b += c.hour >= 12 ? "PM" : "AM"; break;
      case kpm: b += c.hour >= 12 ? "pm" : "am"; break;
      case kTZ:
        // A zone without a name prints its offset instead: 19800 seconds is 330 minutes, written
        // "+0530".
        if (!c.abbrev.empty()) {
          b += c.abbrev;
        } else {
          int zone = c.offset / 60;
          if (zone < 0) {
            b += '-';
            zone = -zone;
          } else {
            b += '+';
          }
          AppendInt(b, zone / 60, 2);
          AppendInt(b, zone % 60, 2);
        }
        break;
      case kFracSecond0:
      case kFracSecond9: {
        std::string digits = std::to_string(c.nanosecond);
        // Zeros on the left turn the number into decimal places: 5000000 ns becomes "005000000",
        // of which ".000" keeps ".005". Digits are cut off, not rounded.
        digits.insert(0, 9 - digits.size(), '0');
        if (ch.std == kFracSecond0) {
          b += ch.frac_sep;
          b += digits.substr(0, static_cast<size_t>(ch.frac_digits));
        } else {
          digits.resize(static_cast<size_t>(ch.frac_digits));
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          // The nines form drops trailing zeros, and when nothing remains the separator is left
          // out too.
          if (!digits.empty()) {
            b += ch.frac_sep;
            b += digits;
          }
        }
        break;
      }
      default:
        if (IsZoneStd(ch.std)) {
          // The elements written with Z print a bare "Z" at offset 0, while those written with a
          // sign print zeros, such as "+0000".
          if (c.offset == 0 && IsISOStd(ch.std)) {
            b += 'Z';
            break;
          }
          int zone = c.offset / 60;
          int abs_off = c.offset;
          if (zone < 0) {
            b += '-';
            zone = -zone;
            // Hours and minutes come from zone and seconds from abs_off, so both have to lose
            // their sign. An offset of -18000 gives -300 minutes, then "-", "05" and "00".
            abs_off = -abs_off;
          } else {
            b += '+';
          }
          AppendInt(b, zone / 60, 2);
          bool colon = ch.std == kISO8601ColonTZ || ch.std == kNumColonTZ || ch.std == kISO8601ColonSecondsTZ ||
                       ch.std == kNumColonSecondsTZ;
          if (colon) b += ':';
          if (ch.std != kNumShortTZ && ch.std != kISO8601ShortTZ) AppendInt(b, zone % 60, 2);
          if (ch.std == kISO8601SecondsTZ || ch.std == kNumSecondsTz || ch.std == kNumColonSecondsTZ ||
              ch.std == kISO8601ColonSecondsTZ) {
            if (colon) b += ':';
            AppendInt(b, abs_off % 60, 2);
          }
        }
        break;
    }
  }
  return b;
}

std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

// ---------------------------------------------------------------------------
// Parsing

namespace {

// ParseImpl shortens its own views as it goes, so the full texts are kept here for error messages.
struct ParseState {
  std::string_view layout, value;  // originals
};

Error ParseErr(const ParseState& ps, std::string_view layout_elem, std::string_view value_elem,
               std::string_view message = {}) {
  if (message.empty())
    return Error("parsing time " + TimeQuote(ps.value) + " as " + TimeQuote(ps.layout) + ": cannot parse " +
                 TimeQuote(value_elem) + " as " + TimeQuote(layout_elem));
  return Error("parsing time " + TimeQuote(ps.value) + std::string(message));
}

// Leading digits: exactly two when fixed, else one or two.
bool GetNum(std::string_view& s, bool fixed, int& out) {
  // Consumes digits only on success. When not fixed, "7" and "07" both give 7; at most two digits
  // are taken, so "123" gives 12 and leaves "3".
  if (!IsDigitAt(s, 0)) return false;
  if (!IsDigitAt(s, 1)) {
    if (fixed) return false;
    out = s[0] - '0';
    s.remove_prefix(1);
    return true;
  }
  out = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  return true;
}

bool GetNum3(std::string_view& s, bool fixed, int& out) {
  int n = 0;
  size_t i = 0;
  // Reads up to three digits; the fixed form insists on all three, so "045" passes there and "45"
  // does not.
  for (; i < 3 && IsDigitAt(s, i); ++i) n = n * 10 + (s[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  out = n;
  s.remove_prefix(i);
  return true;
}

// Matches a table name at the start of s, ignoring ASCII case, and consumes it. out is the
// zero-based index, and s is left alone when nothing fits.
bool Lookup(std::string_view& s, const char* const* table, int n, bool abbrev, int& out) {
  for (int i = 0; i < n; ++i) {
    std::string_view name = table[i];
    if (abbrev) name = name.substr(0, 3);
    if (s.size() >= name.size()) {
      bool eq = true;
      for (size_t k = 0; k < name.size(); ++k) {
        char a = s[k], b = name[k];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a + 32);
        if (b >= 'A' && b <= 'Z') b = static_cast<char>(b + 32);
        if (a != b) {
          eq = false;
          break;
        }
      }
      if (eq) {
        out = i;
        s.remove_prefix(name.size());
        return true;
      }
    }
  }
  return false;
}

bool ParseNanos(std::string_view s, size_t n, int& ns) {
  // s[0] is the separator; digits follow.
  if (n < 2) return false;
  int64_t v = 0;
  size_t digits = n - 1;
  for (size_t i = 1; i < n && i <= 9; ++i) {
    if (!IsDigitAt(s, i)) return false;
    v = v * 10 + (s[i] - '0');
  }
  // Scales a short fraction up to nanoseconds: ".5" reads 5 and multiplies by ten eight times,
  // giving 500000000. n counts the separator, and digits after the ninth are ignored.
  for (size_t i = digits; i < 9; ++i) v *= 10;
  ns = static_cast<int>(v);
  return true;
}

// The length of a signed hour offset ("+3", "-11") at the start of v, 0
// when there is none or it is past 23.
size_t SignedOffsetLength(std::string_view v) {
  if (v.empty() || (v[0] != '+' && v[0] != '-')) return 0;
  size_t n = 1;
  int x = 0;
  // Once x passes 23 it stops growing, so a long run of digits cannot overflow it, yet the scan
  // goes on to the end of the run.
  for (; n < v.size() && v[n] >= '0' && v[n] <= '9'; ++n)
    if (x <= 23) x = x * 10 + (v[n] - '0');
  if (n == 1 || x > 23) return 0;
  return n;
}

// The length of a zone abbreviation at the start of v, 0 when there is
// none. Abbreviations are made by people, so this is a guess: three capital
// letters, four or five ending in T (and "WITA"), "ChST" and "MeST", "GMT"
// with an optional hour offset, or a bare signed hour offset ("+03").
size_t ZoneAbbrevLength(std::string_view v) {
  if (v.size() < 3) return 0;
  if (v.starts_with("ChST") || v.starts_with("MeST")) return 4;
  // Tested before capitals are counted, or the offset would be left behind: "GMT+3" has length 5.
  // "GMT+30" counts as 3, because 30 is no valid hour.
  if (v.starts_with("GMT")) return 3 + SignedOffsetLength(v.substr(3));
  if (v[0] == '+' || v[0] == '-') return SignedOffsetLength(v);
  // Counting as far as six tells a run of five from a longer one, which is then rejected.
  size_t upper = 0;
  while (upper < 6 && upper < v.size() && v[upper] >= 'A' && v[upper] <= 'Z') ++upper;
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return v[3] == 'T' || v.starts_with("WITA") ? 4 : 0;
    case 5:
      return v[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

// Fields without a zone are taken in `loc`; zone names and offsets are
// matched against `local`.
Result<Time> ParseImpl(std::string_view layout, std::string_view value, const Location& loc, const Location& local) {
  ParseState ps{layout, value};
  // -1 marks a field the value did not give, so that the steps after the loop can fill it in or
  // compare it. The year defaults to 0.
  int year = 0, month = -1, day = -1, yday = -1, hour = 0, min = 0, sec = 0, nsec = 0;
  bool pm_set = false, am_set = false;
  bool have_zone = false, zone_utc = false;
  int zone_offset = 0;
  std::string zone_name;
  // Each pass matches the literal text before one element and then the element itself, shortening
  // both layout and value. The loop ends when the layout has no more elements.
  while (true) {
    Chunk ch = NextChunk(layout);
    std::string_view std_str = layout.substr(ch.prefix.size(), layout.size() - ch.prefix.size() - ch.suffix.size());
    // The literal prefix must match.
    {
      std::string_view p = ch.prefix;
      while (!p.empty()) {
        if (p[0] == ' ') {
          // A run of spaces in the layout matches one or more in the value. It also matches
          // nothing when the value has already ended.
          if (!value.empty() && value[0] != ' ') return Fail(ParseErr(ps, ch.prefix, value));
          while (!p.empty() && p[0] == ' ') p.remove_prefix(1);
          while (!value.empty() && value[0] == ' ') value.remove_prefix(1);
          continue;
        }
        if (value.empty() || value[0] != p[0]) return Fail(ParseErr(ps, ch.prefix, value));
        p.remove_prefix(1);
        value.remove_prefix(1);
      }
    }
    if (ch.std == kNone) {
      if (!value.empty()) return Fail(ParseErr(ps, "", "", ": extra text: " + TimeQuote(value)));
      break;
    }
    layout = ch.suffix;
    // Kept because the helpers consume from value, while the error message should quote the text
    // from where this element began.
    std::string_view hold = value;
    bool ok = true;
    // Set when a number was read but its value is not allowed, which gets a more telling message
    // than text that could not be read.
    const char* range_err = nullptr;
    switch (ch.std) {
      case kYear: {
        int y;
        if (!GetNum(value, true, y)) {
          ok = false;
          break;
        }
        // Two digits cover 1969 to 2068: "69" is 1969 and "68" is 2068.
        year = y >= 69 ? y + 1900 : y + 2000;
        break;
      }
      case kLongYear:
        if (value.size() < 4 || !IsDigitAt(value, 0) || !IsDigitAt(value, 1) || !IsDigitAt(value, 2) ||
            !IsDigitAt(value, 3)) {
          ok = false;
          break;
        }
        year = (value[0] - '0') * 1000 + (value[1] - '0') * 100 + (value[2] - '0') * 10 + (value[3] - '0');
        value.remove_prefix(4);
        break;
      case kMonth:
      case kLongMonth_:
        ok = Lookup(value, kLongMonth, 12, ch.std == kMonth, month);
        if (ok) ++month;
        break;
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(value, ch.std == kZeroMonth, month);
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case kWeekDay:
      case kLongWeekDay: {
        int wd;
        // The name must be a valid weekday, but it is then dropped and not compared with the date.
        ok = Lookup(value, kLongDay, 7, ch.std == kWeekDay, wd);
        break;
      }
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (ch.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        // The range of the day is tested after the loop, because month and year may come later in
        // the layout.
        ok = GetNum(value, ch.std == kZeroDay, day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        for (int i = 0; i < 2 && ch.std == kUnderYearDay && !value.empty() && value[0] == ' '; ++i)
          value.remove_prefix(1);
        ok = GetNum3(value, ch.std == kZeroYearDay, yday);
        if (ok && (yday < 1 || yday > 366)) range_err = "day-of-year";
        break;
      case kHour:
        ok = GetNum(value, false, hour);
        if (ok && (hour < 0 || hour >= 24)) range_err = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(value, ch.std == kZeroHour12, hour);
        if (ok && (hour < 0 || hour > 12)) range_err = "hour";
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum(value, ch.std == kZeroMinute, min);
        if (ok && (min < 0 || min >= 60)) range_err = "minute";
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum(value, ch.std == kZeroSecond, sec);
        if (!ok) break;
        if (sec < 0 || sec >= 60) {
          range_err = "second";
          break;
        }
        // A fraction in the value that the layout does not name.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigitAt(value, 1)) {
          // If the layout names a fraction next, the digits are left for that element. Otherwise
          // they are taken here, so "15:04:05" also reads "10:20:30.25", with nsec 250000000.
          Chunk next = NextChunk(layout);
          if (next.std == kFracSecond0 || next.std == kFracSecond9) break;
          size_t n = 2;
          while (IsDigitAt(value, n)) ++n;
          ok = ParseNanos(value, n, nsec);
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm:
        if (value.size() < 2) {
          ok = false;
          break;
        }
        if (value.substr(0, 2) == (ch.std == kPM ? "PM" : "pm")) {
          pm_set = true;
        } else if (value.substr(0, 2) == (ch.std == kPM ? "AM" : "am")) {
          am_set = true;
        } else {
          ok = false;
          break;
        }
        value.remove_prefix(2);
        break;
      case kTZ: {
        // Tested ahead of the general abbreviations so that the result carries the real UTC
        // location and not a made-up zone.
        if (value.size() >= 3 && value.substr(0, 3) == "UTC") {
          zone_utc = have_zone = true;
          value.remove_prefix(3);
          break;
        }
        size_t n = ZoneAbbrevLength(value);
        if (n == 0) {
          ok = false;
          break;
        }
        zone_name = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        // Either separator is read, whichever the layout names.
        size_t n = static_cast<size_t>(ch.frac_digits) + 1;
        if (value.size() < n || (value[0] != '.' && value[0] != ',')) {
          ok = false;
          break;
        }
        ok = ParseNanos(value, n, nsec);
        value.remove_prefix(n);
        break;
      }
      case kFracSecond9: {
        // This fraction is optional: when none is present, nothing is consumed and nsec keeps its
        // value.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigitAt(value, 1)) break;
        size_t n = 1;
        while (n < 10 && IsDigitAt(value, n)) ++n;
        ok = ParseNanos(value, n, nsec);
        value.remove_prefix(n);
        break;
      }
      default: {
        // Numeric zones.
        if (IsISOStd(ch.std) && !value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          zone_utc = have_zone = true;
          break;
        }
        // The defaults let the shorter forms go through the same conversion as the full one.
        std::string_view sign, hh, mm = "00", ss = "00";
        bool colon = ch.std == kISO8601ColonTZ || ch.std == kNumColonTZ || ch.std == kISO8601ColonSecondsTZ ||
                     ch.std == kNumColonSecondsTZ;
        bool short_tz = ch.std == kISO8601ShortTZ || ch.std == kNumShortTZ;
        bool secs = ch.std == kISO8601SecondsTZ || ch.std == kNumSecondsTz || ch.std == kISO8601ColonSecondsTZ ||
                    ch.std == kNumColonSecondsTZ;
        // The exact length of each form: "+07" is 3, "+0700" 5, "+070000" 7, "+07:00" 6 and
        // "+07:00:00" 9. The fixed positions read below rely on this test.
        size_t need = short_tz ? 3 : colon ? (secs ? 9 : 6) : (secs ? 7 : 5);
        if (value.size() < need) {
          ok = false;
          break;
        }
        if (colon && (value[3] != ':' || (secs && value[6] != ':'))) {
          ok = false;
          break;
        }
        sign = value.substr(0, 1);
        hh = value.substr(1, 2);
        if (!short_tz) mm = value.substr(colon ? 4 : 3, 2);
        if (secs) ss = value.substr(colon ? 7 : 5, 2);
        value.remove_prefix(need);
        int h, m, s;
        std::string_view th = hh, tm = mm, ts = ss;
        if (!GetNum(th, true, h) || !GetNum(tm, true, m) || !GetNum(ts, true, s)) {
          ok = false;
          break;
        }
        // "-0330" gives (3 * 60 + 30) * 60 = 12600, and the sign makes it -12600.
        zone_offset = (h * 60 + m) * 60 + s;
        if (sign[0] == '-')
          zone_offset = -zone_offset;
        else if (sign[0] != '+')
          ok = false;
        have_zone = true;
        break;
      }
    }
    if (range_err != nullptr) return Fail(ParseErr(ps, "", "", std::string(": ") + range_err + " out of range"));
    if (!ok) return Fail(ParseErr(ps, std_str, hold));
  }
  // Applied after the loop because the marker may come before or after the hour. 12 PM stays 12
  // and 12 AM becomes 0.
  if (pm_set && hour < 12) hour += 12;
  if (am_set && hour == 12) hour = 0;
  if (yday >= 0) {
    int m = 0, d = 0;
    // February 29 has no place in the table below, which describes a common year, so it is settled
    // by itself.
    if (IsLeap(year) && yday == 60) {
      m = 2;
      d = 29;
    } else {
      int rem = yday;
      // Later days of a leap year move back by one to fit the table. Day 61 of 2024 becomes 60,
      // which lies past 59 and within 90, so it is March 1.
      if (IsLeap(year) && yday > 60) --rem;
      static constexpr int cum[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365};
      // Catches day 366 in a common year; in a leap year it has just become 365.
      if (rem > 365) return Fail(ParseErr(ps, "", "", ": day-of-year out of range"));
      for (m = 1; m <= 12 && rem > cum[m]; ++m) {
      }
      d = rem - cum[m - 1];
    }
    // Where the layout also gave a month or a day, they must agree with the day of the year.
    if ((month >= 0 && month != m) || (day >= 0 && day != d))
      return Fail(ParseErr(ps, "", "", ": day-of-year does not match month"));
    month = m;
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // The month is 1 to 12 by now, as DaysIn requires. Without a year the test uses year 0, which
  // counts as a leap year, so February 29 passes.
  if (day < 1 || day > DaysIn(month, year)) return Fail(ParseErr(ps, "", "", ": day out of range"));
  // "UTC" or "Z" in the value is decided first, ahead of any numeric offset or other zone name
  // that was also read.
  if (zone_utc) return Time::Date(year, month, day, hour, min, sec, nsec, Location::UTC());
  if (have_zone) {
    // The clock is read as UTC and the offset taken away: 10:00 at +02:00 is 08:00 UTC.
    Time t = Time::Date(year, month, day, hour, min, sec, nsec, Location::UTC()).Add(-std::chrono::seconds(zone_offset));
    // The local zone when it had this offset (and name, when one was given)
    // at that instant; otherwise a zone made up to keep both.
    auto z = local.Lookup(t.Unix());
    if (z.offset == zone_offset && (zone_name.empty() || z.abbrev == zone_name)) return t.In(local);
    return t.In(Location::Fixed(zone_name, zone_offset));
  }
  if (!zone_name.empty()) {
    // The clock taken as UTC is the form that LookupName expects, and it is also the final instant
    // when the name is not known to the local zone.
    Time t = Time::Date(year, month, day, hour, min, sec, nsec, Location::UTC());
    // A name the local zone uses gives its offset; any other name gets a
    // made-up zone at offset 0 (or the hours of "GMT+3"). Go reads the
    // clock of a made-up zone as UTC: "10:40 GMT+3" is 10:40 UTC, shown at
    // 13:40+03:00.
    if (auto offset = local.LookupName(zone_name, t.Unix())) return t.Add(-std::chrono::seconds(*offset)).In(local);
    int offset = 0;
    if (zone_name.size() > 3 && zone_name.starts_with("GMT")) offset = static_cast<int>(ParseInt(zone_name.substr(3)).value_or(0)) * 3600;
    return t.In(Location::Fixed(zone_name, offset));
  }
  // The value named no zone at all, so its fields are wall clock time in loc.
  return Time::Date(year, month, day, hour, min, sec, nsec, loc);
}

}  // namespace

Result<Time> Parse(std::string_view layout, std::string_view value) {
  // A value without a zone is UTC, yet zone names and offsets are still matched against the
  // process's own zone.
  return ParseImpl(layout, value, Location::UTC(), Location::Local());
}

Result<Time> ParseInLocation(std::string_view layout, std::string_view value, const Location& loc) {
  // The given location plays both parts, so an abbreviation is looked up in loc and not in the
  // process's zone.
  return ParseImpl(layout, value, loc, loc);
}

}  // namespace zarvo::text
