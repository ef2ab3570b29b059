// Per-day traffic of the core object: the sampler for the running profile,
// the traffic methods and the statistics time zone. Everything here runs
// under the main lock; the sampler's thread takes it at each wake-up.
#include "core-adapter/engine.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/system/traffic.h"
#include "engine/tunnel/statistic/statistic.h"

namespace zarvo::coreadapter {

// Each sampler tick takes mu_, so joining under the lock could wait forever on a thread that waits
// for it. The tasks are moved out under the lock and joined after it is released. With
// traffic_stop_ already reset, a tick that still gets the lock finds a mismatch and ends.
Engine::~Engine() {
  std::vector<TrafficTask> tasks;
  {
    std::lock_guard lock(mu_);
    traffic_stop_.reset();
    tasks = std::move(traffic_tasks_);
    stopGeoSchedulerLocked();
    for (auto& t : geo_tasks_) tasks.push_back(std::move(t));
    geo_tasks_.clear();
  }
  for (auto& task : tasks) {
    task.stop->Close();
    if (task.thread.joinable()) task.thread.join();
  }
}

void Engine::SetTrafficClockForTest(std::shared_ptr<system::TrafficClock> clock) {
  std::lock_guard lock(mu_);
  traffic_clock_ = std::move(clock);
}

// Until a zone has been set through traffic.timezone, days follow the machine's local time.
text::Time Engine::trafficNowLocked() {
  const text::Time now = traffic_clock_->Now();
  return traffic_zone_ ? now.In(*traffic_zone_) : now.Local();
}

void Engine::sampleTrafficLocked(const text::Time& t) {
  if (traffic_profile_.empty()) return;
  auto [up, down] = statistic::DefaultManager().Total();
  traffic_.sample(traffic_profile_, t, up, down);
}

Result<system::TrafficResult> Engine::updateTrafficLocked(const text::Time& now,
                                                          const std::vector<std::string>& ids, bool clear,
                                                          std::optional<int64_t> retention) {
  return system::updateTraffic(data_dir_, now, traffic_.pending, ids, clear, retention);
}

// An unusable id, or the one already running, returns before the stop, so the current sampler
// carries on undisturbed.
void Engine::startTrafficLocked(const std::string& profile_id) {
  if (profile_id.empty() || profile_id.size() > 128 || profile_id == traffic_profile_) return;
  stopTrafficLocked();
  // Tasks that have ended are joined here (never one still running: it may
  // be waiting for the lock this caller holds).
  std::erase_if(traffic_tasks_, [](TrafficTask& t) {
    if (!t.stop->finished) return false;
    if (t.thread.joinable()) t.thread.join();
    return true;
  });
  auto [up, down] = statistic::DefaultManager().Total();
  // The totals belong to the whole process, not to a profile. Taking them as the baseline keeps
  // bytes counted before this start off the new profile; stopTrafficLocked has already sampled the
  // old one.
  traffic_.last = system::TrafficAmount{up, down};
  traffic_profile_ = profile_id;
  auto stop = std::make_shared<system::TrafficStop>();
  traffic_stop_ = stop;
  system::TrafficTick tick = [this, stop](const text::Time& previous,
                                          const text::Time& midnight) -> std::optional<text::Time> {
    std::lock_guard lock(mu_);
    return trafficTickLocked(stop, previous, midnight);
  };
  // The caller holds mu_, so a first tick waits until the task is stored and the caller lets go.
  std::thread thread = system::StartTrafficSampler(traffic_clock_, stop, trafficNowLocked(), std::move(tick));
  traffic_tasks_.push_back(TrafficTask{stop, std::move(thread)});
}

std::optional<text::Time> Engine::trafficTickLocked(const std::shared_ptr<system::TrafficStop>& stop,
                                                    const text::Time& previous, const text::Time& midnight) {
  // A task whose signal was replaced (restarted meanwhile) ends.
  if (traffic_stop_ != stop) return std::nullopt;
  const text::Time now = trafficNowLocked();
  sampleTrafficLocked(system::trafficSampleTime(now, previous, midnight));
  // A change of day forces an update even with nothing pending: previous at 23:59 and now at 00:00
  // give different keys. A failed update does not end the sampler.
  if (!traffic_.pending.empty() || text::DayKey(now) != text::DayKey(previous))
    (void)updateTrafficLocked(now, {}, false, std::nullopt);
  return now;
}

void Engine::stopTrafficLocked() {
  if (traffic_stop_) {
    traffic_stop_->Close();
    traffic_stop_.reset();
  }
  // This must come before the id is cleared, since sampleTrafficLocked does nothing without a
  // profile and the last bytes would go uncounted.
  sampleTrafficLocked(trafficNowLocked());
  traffic_profile_.clear();
  if (!traffic_.pending.empty() && !data_dir_.empty())
    (void)updateTrafficLocked(trafficNowLocked(), {}, false, std::nullopt);
}

Result<protocol::RawJSON> Engine::trafficLocked(std::string_view method, std::string_view payload) {
  if (method == "traffic.timezone") return setTrafficTimeZoneLocked(payload);
  auto req = system::decodeTrafficRequest(method, payload);
  if (!req) return Fail(std::move(req.error()));
  const text::Time now = trafficNowLocked();
  // Sampling first brings the figures up to the moment of the request.
  sampleTrafficLocked(now);
  auto r = updateTrafficLocked(now, req->profileIds, method == "traffic.clear", req->retentionDays);
  if (!r) return Fail(std::move(r.error()));
  return protocol::RawJSON{system::TrafficResultJSON(*r)};
}

Result<protocol::RawJSON> Engine::setTrafficTimeZoneLocked(std::string_view payload) {
  auto req = system::decodeTrafficZoneRequest(payload);
  if (!req) return Fail(std::move(req.error()));
  const protocol::RawJSON updated{"{\"updated\":true}"};
  const text::Time old_now = trafficNowLocked();
  // The name alone is not enough: a fixed zone held at offset 3600 is replaced when the same name
  // arrives with 7200.
  if (req->name == traffic_zone_id_ && old_now.Fields().offset == req->offset) return updated;
  auto loaded = text::Location::Load(req->name);
  // A name that cannot be loaded still works, as a fixed offset taken from the request.
  text::Location zone = loaded ? *loaded : text::Location::Fixed(req->name, static_cast<int>(req->offset));
  // Bytes so far are sampled with the old zone's time, before the switch can move the day
  // boundary.
  sampleTrafficLocked(old_now);
  traffic_zone_id_ = req->name;
  traffic_zone_ = zone;
  (void)updateTrafficLocked(trafficNowLocked(), {}, false, std::nullopt);
  return updated;
}

}  // namespace zarvo::coreadapter
