/*
 * Turns raw traffic counters into per-day history and answers requests about it.
 * TrafficRecorder::sample adds counter growth to pending amounts per profile and day.
 * updateTraffic then takes a lock file, merges pending into the stored JSON, drops days past the
 * retention, clears profiles if asked, saves when something changed, and sums rows for the
 * requested ids. Day keys are text that sorts by date, so age checks are plain string comparisons.
 * Pending is emptied after success alone, so a failed update can be repeated without losing days
 * still in range.
 */
#include "core-adapter/system/traffic.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/protocol/envelope.h"
#include "core-adapter/system/file_util.h"
#include "platform/fileio.h"
#include "platform/safefile.h"

namespace zarvo::coreadapter::system {

namespace {

constexpr size_t kMaxTrafficFileBytes = 64u << 20;

Error StorageError() { return protocol::NewAPIError("TRAFFIC_STORAGE", "无法读取或保存流量统计", true); }
Error InvalidRequest(std::string message) {
  return protocol::NewAPIError("INVALID_REQUEST", std::move(message), false);
}

// The day text of t moved by days (calendar days in t's zone).
std::string DayOffset(const text::Time& t, int64_t days) {
  // Noon keeps the result on the intended day when a clock change moves the hour. Date carries
  // over a day number outside the month: 2025-03-10 moved by -179 has day -169 and gives
  // 2024-09-12.
  auto c = t.Fields();
  return text::DayKey(
      text::Time::Date(c.year, c.month, c.day + static_cast<int>(days), 12, 0, 0, 0, t.Location()));
}

void AppendQuoted(std::string& out, std::string_view s) {
  // The replace handler turns invalid UTF-8 into U+FFFD, where the library's default would throw.
  out += nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool ValidProfileID(std::string_view id) { return !id.empty() && id.size() <= 128; }

}  // namespace

std::string TrafficResultJSON(const TrafficResult& r) {
  std::string out = "{\"retentionDays\":" + std::to_string(r.RetentionDays) + ",\"today\":";
  AppendQuoted(out, r.Today);
  out += ",\"rows\":[";
  for (size_t i = 0; i < r.Rows.size(); ++i) {
    if (i) out += ',';
    out += "{\"date\":";
    AppendQuoted(out, r.Rows[i].Date);
    out += ",\"upload\":" + std::to_string(r.Rows[i].Amount.Upload) +
           ",\"download\":" + std::to_string(r.Rows[i].Amount.Download) + "}";
  }
  return out + "]}";
}

std::string EncodeTrafficStore(const TrafficStore& s) {
  std::string out = "{\"retentionDays\":" + std::to_string(s.RetentionDays) + ",\"profiles\":{";
  bool first = true;
  for (const auto& [id, days] : s.Profiles) {
    if (!first) out += ',';
    first = false;
    AppendQuoted(out, id);
    out += ":{";
    bool first_day = true;
    for (const auto& [day, a] : days) {
      if (!first_day) out += ',';
      first_day = false;
      AppendQuoted(out, day);
      out += ":{\"upload\":" + std::to_string(a.Upload) + ",\"download\":" + std::to_string(a.Download) + "}";
    }
    out += '}';
  }
  return out + "}}\n";
}

// Accepts null for a profile, a day or an amount and keeps the defaults there, but refuses a wrong
// type in the fields it reads, so a damaged file is reported and not half used.
Result<TrafficStore> DecodeTrafficStore(std::string_view text) {
  const Error bad("damaged traffic history");
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Fail(bad);
  TrafficStore s;
  // Zero makes a missing or null retentionDays fail the range check below; otherwise the struct's
  // own default would pass for a stored value.
  s.RetentionDays = 0;
  auto ret = doc.find("retentionDays");
  if (ret != doc.end() && !ret->is_null()) {
    if (!ret->is_number_integer()) return Fail(bad);
    s.RetentionDays = ret->get<int64_t>();
  }
  if (s.RetentionDays < 1 || s.RetentionDays > 180) return Fail(bad);
  auto profiles = doc.find("profiles");
  if (profiles == doc.end() || !profiles->is_object()) return Fail(bad);
  auto number = [](const nlohmann::json& o, const char* key, int64_t& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  for (auto p = profiles->begin(); p != profiles->end(); ++p) {
    if (p->is_null()) {
      s.Profiles[p.key()];
      continue;
    }
    if (!p->is_object()) return Fail(bad);
    auto& days = s.Profiles[p.key()];
    for (auto d = p->begin(); d != p->end(); ++d) {
      TrafficAmount a;
      if (!d->is_null()) {
        if (!d->is_object() || !number(*d, "upload", a.Upload) || !number(*d, "download", a.Download))
          return Fail(bad);
      }
      days[d.key()] = a;
    }
  }
  return s;
}

void TrafficRecorder::sample(std::string_view profile, const text::Time& t, int64_t upload,
                             int64_t download) {
  const TrafficAmount prev = last;
  // The baseline moves before any early return: after an invalid id or counters that fell back,
  // the next difference is still measured from this reading.
  last = TrafficAmount{upload, download};
  if (!ValidProfileID(profile)) return;
  const int64_t du = upload - prev.Upload, dd = download - prev.Download;
  // One direction may grow while the other fell: 100/100 followed by 50/120 adds 0 up and 20 down.
  if (du < 1 && dd < 1) return;
  TrafficAmount& a = pending[std::string(profile)][text::DayKey(t)];
  a.Upload += std::max<int64_t>(du, 0);
  a.Download += std::max<int64_t>(dd, 0);
}

text::Time NextMidnight(const text::Time& t) {
  auto c = t.Fields();
  return text::Time::Date(c.year, c.month, c.day + 1, 0, 0, 0, 0, t.Location());
}

// Moves a sample taken less than 15 s after midnight to the last nanosecond of the old day, since
// the growth it measures began there. This needs a previous sample from before midnight in the
// same zone; at exactly 15 s the time stays as it is.
text::Time trafficSampleTime(const text::Time& now, const text::Time& previous, const text::Time& midnight) {
  if (now.Location() == previous.Location() && !now.Before(midnight) &&
      now.Sub(midnight) < std::chrono::seconds(15) && previous.Before(midnight))
    return midnight.Add(-std::chrono::nanoseconds(1));
  return now;
}

Result<void> saveTrafficStore(const std::string& path, int64_t retention, const TrafficHistory& profiles) {
  // The temporary file is ".traffic-history.json.tmp<random>" beside it,
  // flushed and renamed over it.
  return platform::WriteFileAtomic(path, EncodeTrafficStore(TrafficStore{retention, profiles}), 0600);
}

// A given retention must already lie within 1 to 180, as decodeTrafficRequest ensures; another
// value would be saved and then refused by DecodeTrafficStore on the next read.
Result<TrafficResult> updateTraffic(const std::string& data_dir, const text::Time& now,
                                    TrafficHistory& pending, const std::vector<std::string>& ids, bool clear,
                                    std::optional<int64_t> retention) {
  // Today counts as a day, so -179 spans the longest retention, 180 days. Done before any file is
  // touched, this also limits how many days pending holds while updates keep failing.
  const std::string oldest = DayOffset(now, -179);
  for (auto p = pending.begin(); p != pending.end();) {
    std::erase_if(p->second, [&oldest](const auto& d) { return d.first < oldest; });
    p = p->second.empty() ? pending.erase(p) : std::next(p);
  }

  // The lock has its own file because a save renames a new file over the history, which would
  // leave a lock held on the replaced one.
  auto lock = platform::RegularFile::Open(data_dir + "/" + std::string(kTrafficLockFile),
                                          platform::RegularFile::Access::kReadWrite, true, 0600);
  if (!lock || !lock->Lock()) return Fail(StorageError());
  const std::string path = data_dir + "/" + std::string(kTrafficFile);
  TrafficStore store;
  // A missing file leaves the default store. Another read failure or damaged text returns before
  // any save, so the old content is not replaced.
  if (auto bytes = ReadSmallFile(path, kMaxTrafficFileBytes); bytes) {
    auto decoded = DecodeTrafficStore(*bytes);
    if (!decoded) return Fail(StorageError());
    store = std::move(*decoded);
  } else if (!platform::IsNotExist(bytes.error())) {
    return Fail(StorageError());
  }

  bool changed = false;
  if (retention && *retention != store.RetentionDays) {
    store.RetentionDays = *retention;
    changed = true;
  }
  for (const auto& [id, days] : pending) {
    for (const auto& [day, a] : days) {
      TrafficAmount& s = store.Profiles[id][day];
      s.Upload += a.Upload;
      s.Download += a.Download;
      changed = true;
    }
  }
  // The offset is 1 - retention because today is included: 7 days on 2025-03-10 moves back 6 and
  // keeps 2025-03-04 onwards.
  const std::string cutoff = DayOffset(now, 1 - store.RetentionDays);
  for (auto p = store.Profiles.begin(); p != store.Profiles.end();) {
    changed |= std::erase_if(p->second, [&cutoff](const auto& d) { return d.first < cutoff; }) > 0;
    p = p->second.empty() ? store.Profiles.erase(p) : std::next(p);
  }
  // Runs after the merge, so amounts still pending for these ids are dropped with the stored ones.
  if (clear) {
    for (const auto& id : ids) changed |= store.Profiles.erase(id) > 0;
  }
  if (changed) {
    // Returning here leaves pending filled, and store is a local copy, so the next call can merge
    // the same amounts again.
    if (!saveTrafficStore(path, store.RetentionDays, store.Profiles)) return Fail(StorageError());
  }
  pending.clear();

  TrafficResult r{store.RetentionDays, text::DayKey(now), {}};
  std::map<std::string, TrafficAmount, std::greater<>> rows;
  for (const auto& id : std::set<std::string>(ids.begin(), ids.end())) {
    auto p = store.Profiles.find(id);
    if (p == store.Profiles.end()) continue;
    for (const auto& [day, a] : p->second) {
      rows[day].Upload += a.Upload;
      rows[day].Download += a.Download;
    }
  }
  for (const auto& [day, a] : rows) r.Rows.push_back(TrafficDay{day, a});
  return r;
}

Result<TrafficRequest> decodeTrafficRequest(std::string_view method, std::string_view payload) {
  TrafficRequest req;
  protocol::RawJSON ids;
  const protocol::JSONField fields[] = {{"profileIds", &ids}, {"retentionDays", &req.retentionDays}};
  if (auto r = protocol::decodePayload(payload, "trafficRequest", fields); !r) return Fail(r.error());
  if (!ids.empty()) {
    auto list = nlohmann::json::parse(ids.bytes, nullptr, false);
    // An absent list and a null one both end as no ids, which traffic.get accepts and
    // traffic.clear refuses below.
    if (!list.is_null()) {
      if (!list.is_array())
        return Fail(InvalidRequest("JSON 参数错误：json: cannot unmarshal into profileIds"));
      for (const auto& id : list) {
        if (!id.is_string())
          return Fail(InvalidRequest("JSON 参数错误：json: cannot unmarshal into profileIds"));
        req.profileIds.push_back(id.get<std::string>());
      }
    }
  }
  if (method == "traffic.clear" && req.profileIds.empty())
    return Fail(InvalidRequest("请先选择需清空的订阅"));
  for (const auto& id : req.profileIds)
    if (!ValidProfileID(id)) return Fail(InvalidRequest("订阅标识无效"));
  if (method == "traffic.retention") {
    if (!req.retentionDays || *req.retentionDays < 1 || *req.retentionDays > 180)
      return Fail(InvalidRequest("流量保存天数必须为 1～180 天"));
  } else {
    // Dropped unchecked for other methods, so a traffic.get carrying 999 neither fails nor changes
    // the stored retention.
    req.retentionDays.reset();
  }
  return req;
}

Result<TrafficZoneRequest> decodeTrafficZoneRequest(std::string_view payload) {
  TrafficZoneRequest req;
  const protocol::JSONField fields[] = {{"name", &req.name}, {"offset", &req.offset}};
  if (auto r = protocol::decodePayload(payload, "trafficTimeZoneRequest", fields); !r) return Fail(r.error());
  if (req.name.empty() || req.name.size() > 128 || req.offset < -86400 || req.offset > 86400)
    return Fail(InvalidRequest("统计时区无效"));
  return req;
}

}  // namespace zarvo::coreadapter::system
