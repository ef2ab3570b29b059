/*
 * Checks durations, calendar times, time zones and the layout-driven formatting and parsing of
 * times. Instants are mostly given as Unix seconds or calendar fields, placed in a location, then
 * compared as text, so the offset, the date and the fraction are all covered at once. The local
 * zone is process-wide state: the TZ variable is set during static initialisation, before any test
 * asks for it, and the abbreviation tests depend on that. The zone tests also need the system's
 * zone data for New York, Sydney and Shanghai.
 */
#include "engine/common/text/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace zarvo::text {
namespace {

using namespace std::chrono_literals;

// The local zone is read once, on first use: fix it for this test program
// before main() so the zone-name tests do not depend on the machine.
const bool kLocalZoneSet = ::setenv("TZ", "America/New_York", 1) == 0;

// Below one second a single unit is picked by size, with a fraction if needed: 1100ns is 1.1µs.
// From one second up the form is hours, minutes and seconds, where leading zero units are dropped
// but later ones stay, so 60s is 1m0s and 1h is 1h0m0s.
TEST(Duration, FormatsLikeGo) {
  struct Case {
    // The lowest value is the hard one: its magnitude, 9223372036854775808, is one more than
    // int64_t can hold, so negating the count before printing would overflow.
    Duration d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1µs"},
      {-1us, "-1µs"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {3s, "3s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {-90min, "-1h30m0s"},
      {Duration(INT64_MAX), "2562047h47m16.854775807s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

// A duration is an optional sign and then number and unit pairs, added up; a bare 0 is the one
// number accepted without a unit. Both the micro sign and the Greek letter mu are accepted in
// microseconds.
TEST(Duration, ParsesLikeGo) {
  struct Case {
    // A unit runs up to the next digit or point, so 1sm is the unknown unit sm, and 1.5.5s has no
    // unit after 1.5. Limits are exact: 9223372036854775808ns is refused while its negative is
    // accepted, and 3000000h is about 1.08e19 ns, past the 9.22e18 that fits.
    const char* in;
    // Used in rows that succeed; failing rows carry 0ns as filler.
    Duration want;
    const char* err;
  } cases[] = {
      {"0", 0ns, nullptr},
      {"-0", 0ns, nullptr},
      {"5s", 5s, nullptr},
      {"300ms", 300ms, nullptr},
      {"-1.5h", -90min, nullptr},
      {"2h45m", 2h + 45min, nullptr},
      {"1.5s", 1500ms, nullptr},
      {".5s", 500ms, nullptr},
      {"5.s", 5s, nullptr},
      {"1us", 1us, nullptr},
      {"1µs", 1us, nullptr},
      {"1μs", 1us, nullptr},
      {"10ns", 10ns, nullptr},
      {"+3m", 3min, nullptr},
      {"1h1m1s1ms1us1ns", 1h + 1min + 1s + 1ms + 1us + 1ns, nullptr},
      {"9223372036854775807ns", Duration(INT64_MAX), nullptr},
      {"-9223372036854775808ns", Duration(INT64_MIN), nullptr},
      {"", 0ns, "time: invalid duration \"\""},
      {"1", 0ns, "time: missing unit in duration \"1\""},
      {"1d", 0ns, "time: unknown unit \"d\" in duration \"1d\""},
      {"1sm", 0ns, "time: unknown unit \"sm\" in duration \"1sm\""},
      {".s", 0ns, "time: invalid duration \".s\""},
      {"-", 0ns, "time: invalid duration \"-\""},
      {"s", 0ns, "time: invalid duration \"s\""},
      {"1.5.5s", 0ns, "time: missing unit in duration \"1.5.5s\""},
      {"9223372036854775808ns", 0ns, "time: invalid duration \"9223372036854775808ns\""},
      {"3000000h", 0ns, "time: invalid duration \"3000000h\""},
      {"1\xffs", 0ns, "time: unknown unit \"\\xffs\" in duration \"1\\xffs\""},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.in);
    if (c.err) {
      ASSERT_FALSE(r) << c.in;
      // Messages quote the input with escapes, so a stray byte shows up as \xff instead of
      // corrupting the text.
      EXPECT_EQ(r.error().Text(), c.err);
    } else {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want) << c.in;
    }
  }
}

TEST(Time, ZeroTimeAndRFC3339) {
  // A default-built Time is the first instant of year 1 in UTC, not the Unix epoch.
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_EQ(zero.String(), "0001-01-01 00:00:00 +0000 UTC");

  // The second argument is in nanoseconds: 120000000 is 0.12 s.
  Time t = Time::Unix(1700000000, 120000000).UTC();
  // This layout has no fraction, so the 0.12 s is dropped.
  EXPECT_EQ(t.Format(kRFC3339), "2023-11-14T22:13:20Z");
  // Trailing zeros are trimmed, and for a whole second the point goes too, as the next line shows;
  // a single nanosecond keeps all nine digits.
  EXPECT_EQ(FormatRFC3339Nano(t), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::Unix(1700000000, 0).UTC()), "2023-11-14T22:13:20Z");
  EXPECT_EQ(FormatRFC3339Nano(Time::Unix(1700000000, 1).UTC()), "2023-11-14T22:13:20.000000001Z");
  EXPECT_EQ(DayKey(t), "2023-11-14");

  Location shanghai = Location::Load("Asia/Shanghai").value();
  // Same instant, other clock: 22:13:20 UTC plus 8 hours is 06:13:20 on the following day.
  Time local = t.In(shanghai);
  EXPECT_EQ(FormatRFC3339Nano(local), "2023-11-15T06:13:20.12+08:00");
  // The day key follows the location the time carries, so one instant can have two keys. Code that
  // groups by day must pick the location first.
  EXPECT_EQ(DayKey(local), "2023-11-15");
  EXPECT_EQ(local.Format(kDateTime), "2023-11-15 06:13:20");
  EXPECT_EQ(local.String(), "2023-11-15 06:13:20.12 +0800 CST");
  EXPECT_EQ(Location::Load("Nowhere/City").error().Text(), "unknown time zone Nowhere/City");

  Location ny = Location::Load("America/New_York").value();
  // A July and a November instant in one zone, to show that the offset is looked up for each
  // instant: -04:00 in summer, -05:00 in winter.
  EXPECT_EQ(Time::Unix(1689000000).In(ny).Format(kRFC3339), "2023-07-10T10:40:00-04:00");
  EXPECT_EQ(Time::Unix(1700000000).In(ny).Format(kRFC3339), "2023-11-14T17:13:20-05:00");
  // Fixed takes seconds east of UTC, so the west is negative. The epoch less 5 h 30 min is 18:30
  // on the last day of 1969, and the minutes must show in the offset.
  EXPECT_EQ(Time::Unix(0).In(Location::Fixed("", -(5 * 3600 + 30 * 60))).Format(kRFC3339),
            "1969-12-31T18:30:00-05:30");
}

// Past the last transition in a zone file, the file's closing rule decides
// (New York's files list transitions up to 2037 at most).
TEST(Time, ZonesFollowTheirRuleAfterTheLastTransition) {
  // The wanted text ends with the abbreviation, so a right offset under the wrong season's name
  // still fails. Sydney covers summer time in January, and Shanghai a zone whose rule has no
  // summer time.
  struct Case {
    const char* zone;
    int year, month, day;
    const char* want;
  } cases[] = {
      {"America/New_York", 2045, 7, 1, "2045-07-01T12:00:00-04:00 EDT"},
      {"America/New_York", 2045, 1, 1, "2045-01-01T12:00:00-05:00 EST"},
      {"America/New_York", 2099, 11, 30, "2099-11-30T12:00:00-05:00 EST"},
      {"Australia/Sydney", 2045, 7, 1, "2045-07-01T12:00:00+10:00 AEST"},
      {"Australia/Sydney", 2045, 1, 1, "2045-01-01T12:00:00+11:00 AEDT"},
      {"Asia/Shanghai", 2045, 7, 1, "2045-07-01T12:00:00+08:00 CST"},
  };
  for (const auto& c : cases) {
    Location loc = Location::Load(c.zone).value();
    // Noon keeps the given clock time clear of the night-time changes, where a local time can be
    // missing or occur twice. Date must find the offset for that clock time itself.
    Time t = Time::Date(c.year, c.month, c.day, 12, 0, 0, 0, loc);
    EXPECT_EQ(t.Format("2006-01-02T15:04:05Z07:00 MST"), c.want) << c.zone;
  }
  // The change itself, to the second (the second Sunday of March 2045,
  // 02:00 EST).
  Location ny = Location::Load("America/New_York").value();
  // One second apart, the clock goes from 01:59:59 to 03:00:00; the hour between does not exist
  // that day.
  EXPECT_EQ(Time::Unix(2372914799).In(ny).Format(kRFC3339), "2045-03-12T01:59:59-05:00");
  EXPECT_EQ(Time::Unix(2372914800).In(ny).Format(kRFC3339), "2045-03-12T03:00:00-04:00");
  // Asks the local zone directly for noon UTC on 1 July 2045. It gives EDT because TZ is set to
  // New York at the top.
  EXPECT_EQ(Location::Local().Lookup(2382523200).abbrev, "EDT");
}

// The rules that close zone files, read as Go reads them: each change is
// checked the second before it and at it.
TEST(Time, TZRules) {
  // M3.2.0 means month 3, second week, day 0 for Sunday, and week 5 means the last one. A time
  // after the slash may be negative: M3.5.0/-1 at UTC-2 is 23:00 on the Saturday before, which is
  // 01:00 UTC on Sunday, 26 March 2045. Zero-based day 59 is 1 March in 2045 but 29 February in
  // 2048, while J60 is 1 March in both.
  struct Case {
    // Rule offsets count westward, the reverse of the results: EST5 is five hours west, so the
    // offset is -5 * 3600 = -18000, and AEST-10 gives +36000.
    const char* rule;
    int64_t at;  // a change, in Unix seconds
    const char* before;
    // In seconds east of UTC, as in <+001730>-0:17:30, where 17 * 60 + 30 = 1050.
    int before_offset;
    const char* after;
    int after_offset;
  } cases[] = {
      // Second Sunday of March, first of November, at 02:00 local time.
      {"EST5EDT,M3.2.0,M11.1.0", 2372914800, "EST", -18000, "EDT", -14400},
      {"EST5EDT,M3.2.0,M11.1.0", 2393474400, "EDT", -14400, "EST", -18000},
      // The same by default, and with ';' before the dates.
      {"EST5EDT", 2372914800, "EST", -18000, "EDT", -14400},
      {"EST5EDT4;M3.2.0,M11.1.0", 2393474400, "EDT", -14400, "EST", -18000},
      // Southern hemisphere: summer spans the new year.
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 2374675200, "AEDT", 39600, "AEST", 36000},
      {"AEST-10AEDT,M10.1.0,M4.1.0/3", 2390400000, "AEST", 36000, "AEDT", 39600},
      // Negative times and a time of 0.
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", 2374102800, "-02", -7200, "-01", -3600},
      {"<-02>2<-01>,M3.5.0/-1,M10.5.0/0", 2392851600, "-01", -3600, "-02", -7200},
      // Past 24 hours: the Thursday's 26:00 is Friday 02:00.
      {"IST-2IDT,M3.4.4/26,M10.5.0", 2373926400, "IST", 7200, "IDT", 10800},
      {"IST-2IDT,M3.4.4/26,M10.5.0", 2392844400, "IDT", 10800, "IST", 7200},
      // Half an hour of summer time; minutes in offsets and times.
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 2374671600, "+11", 39600, "+1030", 37800},
      {"<+1030>-10:30<+11>-11,M10.1.0,M4.1.0", 2390398200, "+1030", 37800, "+11", 39600},
      {"<+1245>-12:45<+1345>,M9.5.0/2:45,M4.1.0/3:45", 2389788000, "+1245", 45900, "+1345", 49500},
      {"<-04>4<-03>,M9.1.6/24,M4.1.6/24", 2388024000, "-04", -14400, "-03", -10800},
      // Julian days (1..365, February 29 never counted) keep their dates
      // in leap years; zero-based days (0..365) do not.
      {"XST3XDT,J60/0,J300/0", 2371950000, "XST", -10800, "XDT", -7200},  // 2045-03-01
      {"XST3XDT,J60/0,J300/0", 2392682400, "XDT", -7200, "XST", -10800},  // 2045-10-27
      {"XST3XDT,J60/0,J300/0", 2466644400, "XST", -10800, "XDT", -7200},  // 2048-03-01
      {"XST3XDT,J60/0,J300/0", 2487376800, "XDT", -7200, "XST", -10800},  // 2048-10-27
      {"XST3XDT,59/0,299/0", 2371950000, "XST", -10800, "XDT", -7200},    // 2045-03-01
      {"XST3XDT,59/0,299/0", 2466558000, "XST", -10800, "XDT", -7200},    // 2048-02-29
      {"XST3XDT,59/0,299/0", 2487290400, "XDT", -7200, "XST", -10800},    // 2048-10-26
      // No summer time.
      {"<+0530>-5:30", 2371950000, "+0530", 19800, "+0530", 19800},
      {"<+001730>-0:17:30", 0, "+001730", 1050, "+001730", 1050},
      {"UTC0", 0, "UTC", 0, "UTC", 0},
  };
  for (const auto& c : cases) {
    // The change belongs to the new period: one second before it the old name and offset hold, and
    // at it the new ones do. A rule with no summer time has equal answers on both sides.
    auto before = detail::LookupTZRule(c.rule, c.at - 1);
    auto after = detail::LookupTZRule(c.rule, c.at);
    // Both lookups return something that may be empty, and the checks below dereference them, so a
    // failed parse must stop here.
    ASSERT_TRUE(before && after) << c.rule;
    EXPECT_EQ(before->abbrev, c.before) << c.rule << " " << c.at;
    EXPECT_EQ(before->offset, c.before_offset) << c.rule << " " << c.at;
    EXPECT_EQ(after->abbrev, c.after) << c.rule << " " << c.at;
    EXPECT_EQ(after->offset, c.after_offset) << c.rule << " " << c.at;
  }
  // Each rule breaks one thing: a name under three letters, a missing offset, an unclosed bracket,
  // month 13, a lone date, Julian day 0, day 366, trailing text, or an offset of 169 hours or 60
  // minutes. A semicolon is refused straight after the summer name, though it is accepted once an
  // explicit offset precedes it, as in EST5EDT4;.
  for (const char* bad :
       {"", "AB5", "EST", "<EST5", "EST5EDT,M13.1.0,M11.1.0", "EST5EDT,M3.2.0", "EST5EDT,J0,J300",
        "EST5EDT,366,10", "EST5EDT,M3.2.0,M11.1.0x", "EST5EDT;M3.2.0,M11.1.0", "EST169", "EST5:60"})
    EXPECT_FALSE(detail::LookupTZRule(bad, 0)) << bad;
}

// A layout is written as the reference time, and the time formatted here is that same moment. A
// token that works therefore reproduces itself, and the rows that differ show a rule.
TEST(Time, LayoutTokens) {
  // The digits past the sixth matter: .123456789 under ,999999 gives 123456, so the fraction is
  // cut and not rounded, which would give 123457.
  Time t = Time::Date(2006, 1, 2, 15, 4, 5, 123456789, Location::Fixed("MST", -7 * 3600));
  struct Case {
    // An underscore pads with spaces: _2 gives a two-wide day and __2 a three-wide day of the
    // year. Z0700 prints Z for a zero offset alone, so here it shows -0700.
    const char* layout;
    const char* want;
  } cases[] = {
      {"Mon Jan _2 15:04:05 2006", "Mon Jan  2 15:04:05 2006"},
      {"Monday, 02-Jan-06 15:04:05 MST", "Monday, 02-Jan-06 15:04:05 MST"},
      {"January 2, 2006 3:04PM", "January 2, 2006 3:04PM"},
      {"03:04:05 pm", "03:04:05 pm"},
      {"2006-01-02T15:04:05.000Z07:00", "2006-01-02T15:04:05.123-07:00"},
      {"15:04:05,999999", "15:04:05,123456"},
      {"-0700 -07 Z0700 -07:00:00", "-0700 -07 -0700 -07:00:00"},
      {"002 __2", "002   2"},
      {"1/2/06", "1/2/06"},
  };
  for (const auto& c : cases) EXPECT_EQ(t.Format(c.layout), c.want) << c.layout;
}

// There are two sorts of failure. When the text does not fit the layout, the message names the
// layout and the piece that did not match; when a field is read but impossible, such as 29
// February 2023 or hour 25, it names just the value and the field. A fraction after the seconds is
// read even if the layout has none, and text without an offset is taken as UTC.
TEST(Time, Parse) {
  struct Case {
    // A view is enough, as each row refers to a layout constant or a string literal that outlives
    // the table.
    std::string_view layout;
    const char* in;
    const char* want;  // RFC3339Nano of the result, or the error text
    // Needed because want holds text in both outcomes, so it cannot show by itself which one is
    // expected.
    bool ok;
  } cases[] = {
      {kRFC3339, "2023-11-14T22:13:20Z", "2023-11-14T22:13:20Z", true},
      {kRFC3339, "2023-11-14T22:13:20.5Z", "2023-11-14T22:13:20.5Z", true},
      {kRFC3339Nano, "2023-11-15T06:13:20.123456789+08:00", "2023-11-15T06:13:20.123456789+08:00", true},
      {kDateOnly, "2024-02-29", "2024-02-29T00:00:00Z", true},
      {kDateTime, "2024-02-29 23:59:59", "2024-02-29T23:59:59Z", true},
      {kDateOnly, "2023-02-29", "parsing time \"2023-02-29\": day out of range", false},
      {kDateOnly, "2023-13-01", "parsing time \"2023-13-01\": month out of range", false},
      {kRFC3339, "2023-11-14 22:13:20Z",
       "parsing time \"2023-11-14 22:13:20Z\" as \"2006-01-02T15:04:05Z07:00\": cannot parse \" 22:13:20Z\" "
       "as "
       "\"T\"",
       false},
      {kDateOnly, "23-11-14",
       "parsing time \"23-11-14\" as \"2006-01-02\": cannot parse \"23-11-14\" as \"2006\"", false},
      {kDateOnly, "2023-11-14x", "parsing time \"2023-11-14x\": extra text: \"x\"", false},
      {kRFC3339, "2023-11-14T25:13:20Z", "parsing time \"2023-11-14T25:13:20Z\": hour out of range", false},
      // A comma or a period before the fraction, whichever the layout shows.
      {"2006-01-02 15:04:05,000", "2023-11-14 22:13:20,123", "2023-11-14T22:13:20.123Z", true},
      {"2006-01-02 15:04:05,000", "2023-11-14 22:13:20.123", "2023-11-14T22:13:20.123Z", true},
      {"2006-01-02 15:04:05.000", "2023-11-14 22:13:20,123", "2023-11-14T22:13:20.123Z", true},
      {"2006-01-02 15:04:05,999", "2023-11-14 22:13:20.5", "2023-11-14T22:13:20.5Z", true},
      {kDateTime, "2023-11-14 22:13:20,25", "2023-11-14T22:13:20.25Z", true},
      {"2006-01-02 15:04:05,000", "2023-11-14 22:13:20;123",
       "parsing time \"2023-11-14 22:13:20;123\" as \"2006-01-02 15:04:05,000\": cannot parse \";123\" as "
       "\",000\"",
       false},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.layout, c.in);
    if (c.ok) {
      ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
      // Printing with nanoseconds and offset checks in one comparison that the fraction and the
      // zone survived the parse.
      EXPECT_EQ(FormatRFC3339Nano(*r), c.want);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.want);
    }
  }
  auto t = Parse(kRFC3339, "2023-11-15T06:13:20+08:00").value();
  // 06:13:20 at +08:00 is 22:13:20 UTC the day before, the same 1700000000 used earlier.
  EXPECT_EQ(t.Unix(), 1700000000);
  auto z = Parse(kRFC3339, "0001-01-01T00:00:00Z").value();
  // The text of the zero time reads back as the zero time, so IsZero survives storage as text.
  EXPECT_TRUE(z.IsZero());
}

TEST(Time, ArithmeticAndNormalisation) {
  Time a = Time::Date(2023, 12, 31, 23, 59, 59, 0, Location::UTC());
  // Adding 1.5 s to 23:59:59 on 31 December carries through the minute, hour, day, month and year.
  Time b = a.Add(1500ms);
  EXPECT_EQ(FormatRFC3339Nano(b), "2024-01-01T00:00:00.5Z");
  EXPECT_EQ(b.Sub(a), 1500ms);
  EXPECT_TRUE(a.Before(b));
  // Fields out of range roll over instead of failing: month 13 of 2023 is January 2024. Parse, in
  // contrast, refuses month 13.
  EXPECT_EQ(FormatRFC3339Nano(Time::Date(2023, 13, 1, 0, 0, 0, 0, Location::UTC())), "2024-01-01T00:00:00Z");
  // Day 0 is the day before the first, so day 0 of March is the last of February, the 29th in a
  // leap year.
  EXPECT_EQ(FormatRFC3339Nano(Time::Date(2024, 3, 0, 0, 0, 0, 0, Location::UTC())), "2024-02-29T00:00:00Z");
  // One millisecond before the epoch must split into second -1 and 999 ms; rounding toward zero
  // would leave a negative fraction.
  EXPECT_EQ(Time::UnixMilli(-1).UTC().Format(kRFC3339Nano), "1969-12-31T23:59:59.999Z");
}

// An abbreviation alone does not fix an offset, so the result depends on the zone it is read
// against. CST is Shanghai time when Shanghai is given, and a zone at offset 0 when New York is
// local.
TEST(Time, ParseZoneAbbreviations) {
  ASSERT_TRUE(kLocalZoneSet);
  // Proves that the variable was set before anything read the local zone; otherwise the rows below
  // would test whatever zone the machine uses.
  ASSERT_EQ(Location::Local().Name(), "America/New_York");
  // The table stores pointers to these three locations, so they must be declared before it and
  // outlive it.
  const Location shanghai = Location::Load("Asia/Shanghai").value();
  const Location sydney = Location::Load("Australia/Sydney").value();
  const Location fixed = Location::Fixed("FOO", 3600);
  constexpr std::string_view kLayout = "2006-01-02 15:04 MST";
  // An out-of-season name still sets the offset, and the result is then shown in the season's own
  // time: 10:40 EDT in January is 14:40 UTC, which New York calls 09:40 EST. With GMT+3 the clock
  // is read as UTC and then shown three hours later, 13:40+03:00.
  struct Case {
    const Location* in;  // nullptr: Parse, against the local zone
    const char* value;
    // The location name is listed as well as the abbreviation, because it tells a real zone from a
    // made-up one, which uses the abbreviation for both.
    const char* want;  // RFC 3339, location name, abbreviation; or the error
  } cases[] = {
      // Names the local zone uses take its offset, even out of season.
      {nullptr, "2023-07-10 10:40 EDT", "2023-07-10T10:40:00-04:00 America/New_York EDT"},
      {nullptr, "2023-01-10 10:40 EST", "2023-01-10T10:40:00-05:00 America/New_York EST"},
      {nullptr, "2023-01-10 10:40 EDT", "2023-01-10T09:40:00-05:00 America/New_York EST"},
      {nullptr, "2023-07-10 10:40 EST", "2023-07-10T11:40:00-04:00 America/New_York EDT"},
      {nullptr, "2023-07-10 10:40 EWT", "2023-07-10T10:40:00-04:00 America/New_York EDT"},  // war time, 1942
      // Unknown names: a made-up zone at offset 0.
      {nullptr, "2023-07-10 10:40 CEST", "2023-07-10T10:40:00Z CEST CEST"},
      {nullptr, "2023-07-10 10:40 CST", "2023-07-10T10:40:00Z CST CST"},
      {nullptr, "2023-07-10 10:40 ABCDT", "2023-07-10T10:40:00Z ABCDT ABCDT"},
      {nullptr, "2023-07-10 10:40 ChST", "2023-07-10T10:40:00Z ChST ChST"},
      {nullptr, "2023-07-10 10:40 WITA", "2023-07-10T10:40:00Z WITA WITA"},
      {nullptr, "2023-07-10 10:40 +03", "2023-07-10T10:40:00Z +03 +03"},
      {nullptr, "2023-07-10 10:40 GMT", "2023-07-10T10:40:00Z GMT GMT"},
      // "GMT+3" carries its hours, but the clock is read as UTC, as Go does.
      {nullptr, "2023-07-10 10:40 GMT+3", "2023-07-10T13:40:00+03:00 GMT+3 GMT+3"},
      {nullptr, "2023-07-10 10:40 GMT-11", "2023-07-09T23:40:00-11:00 GMT-11 GMT-11"},
      {nullptr, "2023-07-10 10:40 UTC", "2023-07-10T10:40:00Z UTC UTC"},
      // Against another zone, its own names count (and the local zone's do not).
      {&shanghai, "2023-07-10 10:40 CST", "2023-07-10T10:40:00+08:00 Asia/Shanghai CST"},
      {&shanghai, "2023-07-10 10:40 CDT", "2023-07-10T09:40:00+08:00 Asia/Shanghai CST"},  // summer time, 1986-91
      {&shanghai, "2023-07-10 10:40 EDT", "2023-07-10T10:40:00Z EDT EDT"},
      {&sydney, "2023-07-10 10:40 AEDT", "2023-07-10T09:40:00+10:00 Australia/Sydney AEST"},
      {&sydney, "2023-01-10 10:40 AEST", "2023-01-10T11:40:00+11:00 Australia/Sydney AEDT"},
      {&fixed, "2023-07-10 10:40 FOO", "2023-07-10T10:40:00+01:00 FOO FOO"},
      {&fixed, "2023-07-10 10:40 BAR", "2023-07-10T10:40:00Z BAR BAR"},
      // Not zone names.
      {nullptr, "2023-07-10 10:40 ABCD",
       "parsing time \"2023-07-10 10:40 ABCD\" as \"2006-01-02 15:04 MST\": cannot parse \"ABCD\" as \"MST\""},
      {nullptr, "2023-07-10 10:40 ABCDEF",
       "parsing time \"2023-07-10 10:40 ABCDEF\" as \"2006-01-02 15:04 MST\": cannot parse \"ABCDEF\" as \"MST\""},
      {nullptr, "2023-07-10 10:40 est",
       "parsing time \"2023-07-10 10:40 est\" as \"2006-01-02 15:04 MST\": cannot parse \"est\" as \"MST\""},
      {nullptr, "2023-07-10 10:40 +24",
       "parsing time \"2023-07-10 10:40 +24\" as \"2006-01-02 15:04 MST\": cannot parse \"+24\" as \"MST\""},
      {nullptr, "2023-07-10 10:40 GMT+24", "parsing time \"2023-07-10 10:40 GMT+24\": extra text: \"+24\""},
  };
  for (const auto& c : cases) {
    // The null pointer selects Parse, so both entry points run through one table.
    auto r = c.in == nullptr ? Parse(kLayout, c.value) : ParseInLocation(kLayout, c.value, *c.in);
    // Success and failure are folded into one string, which lets a single comparison handle both
    // and makes an unexpected error readable in the output.
    std::string got = r ? r->Format(kRFC3339) + " " + r->Location().Name() + " " + r->Format("MST") : r.error().Text();
    EXPECT_EQ(got, c.want) << c.value;
  }

  // An offset with a name: the local zone only when both match.
  constexpr std::string_view kWithOffset = "2006-01-02 15:04:05 -0700 MST";
  // The numeric offset fixes the instant and the name is then a label. -0500 with EDT contradicts
  // New York, which is at -0400 on that date, so the result keeps -05:00 in a made-up zone called
  // EDT.
  struct OffsetCase {
    const char* value;
    const char* want;
  } offset_cases[] = {
      {"2023-07-10 10:40:00 -0400 EDT", "2023-07-10T10:40:00-04:00 America/New_York EDT"},
      {"2023-07-10 10:40:00 -0500 EDT", "2023-07-10T10:40:00-05:00 EDT EDT"},
      {"2023-07-10 10:40:00 -0400 XYZ", "2023-07-10T10:40:00-04:00 XYZ XYZ"},
      {"2023-07-10 10:40:00 +0800 CST", "2023-07-10T10:40:00+08:00 CST CST"},
      {"2023-07-10 10:40:00 +0000 UTC", "2023-07-10T10:40:00Z UTC UTC"},
  };
  for (const auto& c : offset_cases) {
    auto r = Parse(kWithOffset, c.value);
    // Fatal, since the next line reads through the result.
    ASSERT_TRUE(r) << c.value << ": " << r.error().Text();
    EXPECT_EQ(r->Format(kRFC3339) + " " + r->Location().Name() + " " + r->Format("MST"), c.want) << c.value;
  }
  // Time::String() reads back to the same instant and zone.
  Time t = Time::Date(2023, 7, 10, 10, 40, 0, 0, Location::Local());
  // The nines make the fraction optional: String prints none for this whole second, and the text
  // must still match the layout.
  auto back = Parse("2006-01-02 15:04:05.999999999 -0700 MST", t.String());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Equal(t));
  // Equal instants are not enough here: -0400 EDT fits the local zone, so the parsed time must
  // carry that very location and not a fixed zone of the same offset.
  EXPECT_EQ(back->Location(), Location::Local());
}

}  // namespace
}  // namespace zarvo::text
