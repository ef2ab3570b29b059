// Per-day traffic per profile: the samples of the engine's cumulative
// counters, the store traffic-history.json (read, merged and rewritten
// under .traffic.lock), retention and the replies of the traffic methods.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/text/time.h"

namespace zarvo::coreadapter::system {

inline constexpr std::string_view kTrafficFile = "traffic-history.json";
inline constexpr std::string_view kTrafficLockFile = ".traffic.lock";
inline constexpr int64_t kDefaultTrafficRetention = 180;

struct TrafficAmount {
  int64_t Upload = 0;
  int64_t Download = 0;
  friend bool operator==(const TrafficAmount&, const TrafficAmount&) = default;
};

// profile id -> day (YYYY-MM-DD) -> amount.
using TrafficHistory = std::map<std::string, std::map<std::string, TrafficAmount>>;

struct TrafficStore {
  int64_t RetentionDays = kDefaultTrafficRetention;
  TrafficHistory Profiles;
};

struct TrafficDay {
  std::string Date;
  TrafficAmount Amount;
};

struct TrafficResult {
  int64_t RetentionDays = kDefaultTrafficRetention;
  std::string Today;
  std::vector<TrafficDay> Rows;
};

std::string TrafficResultJSON(const TrafficResult& r);
// The file's JSON (a line feed at the end).
std::string EncodeTrafficStore(const TrafficStore& s);
// Fails on anything but a sound store: retention 1 to 180, "profiles" an
// object (not absent, not null), amounts numbers.
Result<TrafficStore> DecodeTrafficStore(std::string_view text);

// The counters at the previous sample and the growth not yet written.
struct TrafficRecorder {
  TrafficAmount last;
  TrafficHistory pending;
  // Files the growth since the previous sample under profile and t's day;
  // counters that went backwards add nothing. `last` always moves on.
  void sample(std::string_view profile, const text::Time& t, int64_t upload, int64_t download);
};

// 00:00 of the day after t's date, in t's zone.
text::Time NextMidnight(const text::Time& t);
// The time a sample is filed under: just before midnight when it comes
// less than 15 s after a midnight the previous sample had not reached.
text::Time trafficSampleTime(const text::Time& now, const text::Time& previous, const text::Time& midnight);

// Merges pending into the store of data_dir, applies retention and the
// clear, saves when something changed and reports on ids. pending is
// cleared only when that worked. Errors are TRAFFIC_STORAGE records.
Result<TrafficResult> updateTraffic(const std::string& data_dir, const text::Time& now,
                                    TrafficHistory& pending, const std::vector<std::string>& ids, bool clear,
                                    std::optional<int64_t> retention);
Result<void> saveTrafficStore(const std::string& path, int64_t retention, const TrafficHistory& profiles);

// The payloads of traffic.get, traffic.clear and traffic.retention, and of
// traffic.timezone, checked in order (INVALID_REQUEST records).
struct TrafficRequest {
  std::vector<std::string> profileIds;
  std::optional<int64_t> retentionDays;
};
Result<TrafficRequest> decodeTrafficRequest(std::string_view method, std::string_view payload);
struct TrafficZoneRequest {
  std::string name;
  int64_t offset = 0;
};
Result<TrafficZoneRequest> decodeTrafficZoneRequest(std::string_view payload);

}  // namespace zarvo::coreadapter::system
