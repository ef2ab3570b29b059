// The core object's geo-database and resource members: download URLs,
// invalidation of the engine's readers, the update schedule, and the
// resources.list and resources.update methods.
#include <algorithm>
#include <exception>

#include "core-adapter/engine.h"
#include "core-adapter/logs/logging.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/resources/geo.h"
#include "core-adapter/resources/resource.h"
#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/runtime/wait_on_runtime.h"
#include "engine/adapter/provider/provider.h"
#include "engine/common/text/format.h"
#include "engine/common/value/json.h"
#include "engine/component/geodata/geodata.h"
#include "engine/component/mmdb/mmdb.h"
#include "engine/component/resource/resource.h"
#include "engine/config/config.h"
#include "engine/config/raw.h"
#include "engine/constant/provider/provider.h"
#include "engine/rules/provider/provider.h"

namespace zarvo::coreadapter {

namespace {

using constant::provider::VehicleType;

// The file a provider's vehicle keeps, looked up through the core's ready
// wrapper; empty when it has none.
std::string providerPath(const constant::provider::ProxyProviderPtr& p) {
  // The casts below test for the concrete provider class, which the ready wrapper would hide, so
  // the wrapper is opened first.
  constant::provider::ProxyProviderPtr inner = p;
  if (auto* ready = dynamic_cast<const runtime::ReadyProxyProvider*>(p.get())) inner = ready->Inner();
  if (auto* set = dynamic_cast<const provider::ProxySetProvider*>(inner.get()))
    if (const auto& v = set->fetcher().Vehicle()) return v->Path();
  return "";
}

std::string providerPath(const constant::provider::RuleProviderPtr& p) {
  constant::provider::RuleProviderPtr inner = p;
  if (auto* ready = dynamic_cast<const runtime::ReadyRuleProvider*>(p.get())) inner = ready->Inner();
  if (auto* set = dynamic_cast<const rules::provider::RuleSetProvider*>(inner.get()))
    if (const auto& v = set->GetVehicle()) return v->Path();
  return "";
}

template <class Ptr>
resources::Resource providerResource(const Ptr& p, std::string_view kind, const std::set<std::string>& updating) {
  resources::Resource r;
  r.name = p->Name();
  // The id is kind, colon and name, so a rule provider named "ads" becomes "rule:ads".
  // updateResourceWithActivation matches and marks ids in this same form; if the two drift apart,
  // updates and the busy flag no longer find the row.
  r.id = std::string(kind) + ":" + r.name;
  r.kind = std::string(kind);
  r.vehicleType = std::string(constant::provider::String(p->VehicleType()));
  r.canUpdate = p->VehicleType() == VehicleType::HTTP;
  r.count = p->Count();
  if (std::string path = providerPath(p); !path.empty()) resources::resourceFileInfo(r, path);
  r.updating = updating.contains(r.id);
  return r;
}

// A fault inside an update is its error; the old content stays.
Result<void> runResourceUpdate(const std::function<Result<void>()>& update) {
  // The caller runs this without the lock and afterwards takes back its busy mark and counter. An
  // exception that got through would skip that step, and the id would answer RESOURCE_BUSY from
  // then on.
  try {
    return update();
  } catch (...) {
    return Fail(Error("资源更新出现内部异常，旧配置保持运行"));
  }
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Starts from the default URLs and lays one source over them: the active config while running,
// otherwise the settings' overrides. An empty value keeps the default, so overrides that name just
// "asn" change that URL and leave the other three. An unknown kind gives an empty string.
std::string Engine::geoResourceURLLocked(std::string_view kind) const {
  config::RawConfig defaults = config::DefaultRawConfig();
  // This array, the indexes passed to take, kKeys and kKinds share one order: MMDB, ASN, GEOIP,
  // GEOSITE. Reordering one alone would hand out another database's URL.
  std::string urls[4] = {defaults.GeoXUrl.Mmdb, defaults.GeoXUrl.ASN, defaults.GeoXUrl.GeoIp,
                         defaults.GeoXUrl.GeoSite};
  auto take = [&](int at, const std::string& v) {
    if (!v.empty()) urls[at] = v;
  };
  if (state_ == runtime::CoreState::Running && current_ && current_->General) {
    const config::GeoXUrl& g = current_->General->GeoXUrl;
    take(0, g.Mmdb);
    take(1, g.ASN);
    take(2, g.GeoIp);
    take(3, g.GeoSite);
  } else if (settings_.Overrides) {
    if (const value::Value* geox = settings_.Overrides->Find(std::string_view("geox-url")); geox && geox->IsMapping()) {
      static constexpr std::string_view kKeys[] = {"mmdb", "asn", "geoip", "geosite"};
      for (int i = 0; i < 4; ++i)
        if (const value::Value* v = geox->AsMapping().Find(kKeys[i]); v && v->IsString()) take(i, v->AsString());
    }
  }
  static constexpr std::string_view kKinds[] = {"MMDB", "ASN", "GEOIP", "GEOSITE"};
  for (int i = 0; i < 4; ++i)
    if (kind == kKinds[i]) return urls[i];
  return "";
}

// Makes a replaced file visible to the engine; the caller holds mu_. The two geodata kinds drop
// their cache at once, while the two mmdb kinds are noted as pending and reloaded here if the core
// is stopped.
void Engine::invalidateGeoLocked(std::string_view kind) {
  if (kind == "GEOIP") {
    geodata::ClearGeoIPCache();
  } else if (kind == "GEOSITE") {
    geodata::ClearGeoSiteCache();
  } else if (kind == "MMDB" || kind == "ASN") {
    // The open database stays in use until the next start.
    pending_geo_readers_.insert(std::string(kind));
    if (state_ == runtime::CoreState::Stopped) resetPendingGeoReadersLocked();
  }
}

void Engine::resetPendingGeoReadersLocked() {
  if (pending_geo_readers_.contains("MMDB")) mmdb::ReloadIP();
  if (pending_geo_readers_.contains("ASN")) mmdb::ReloadASN();
  pending_geo_readers_.clear();
}

bool Engine::pendingGeoReadersLocked() const { return !pending_geo_readers_.empty(); }

// Signals the schedule without joining it. The thread holds its own reference to the stop object
// and stays in geo_tasks_ until a later startGeoSchedulerLocked finds it finished.
void Engine::stopGeoSchedulerLocked() {
  if (geo_update_cancel_) geo_update_cancel_->Close();
  geo_update_cancel_.reset();
}

void Engine::startGeoSchedulerLocked(int64_t hours) {
  stopGeoSchedulerLocked();
  // Tasks that have ended are joined here, never one still running (it may
  // wait for the lock this caller holds).
  std::erase_if(geo_tasks_, [](TrafficTask& t) {
    if (!t.stop->finished) return false;
    if (t.thread.joinable()) t.thread.join();
    return true;
  });
  if (hours <= 0) return;
  auto stop = std::make_shared<system::TrafficStop>();
  geo_update_cancel_ = stop;
  const auto interval = std::chrono::hours(hours);
  // The clock and the first due time are captured while the caller holds the lock, so the thread
  // does not read geo_clock_ unguarded later.
  std::thread thread([this, stop, clock = geo_clock_, interval, first = geo_clock_->Now().Add(interval)] {
    try {
      // Due times step from the planned time, not from the end of the downloads: with 24 hours
      // they are 24, 48 and 72 hours after the start.
      for (text::Time next = first; clock->Wait(*stop, next); next = next.Add(interval)) {
        for (const resources::GeoResource& row : resources::GeoResources()) {
          if (stop->Closed()) break;
          // Goes through the same method as a request, so the busy checks and the invalidation
          // apply here too. That method takes mu_, so this thread must not hold it. A failed
          // resource is logged and the round goes on with the next.
          auto r = updateResourceWithActivation("{\"id\":" + value::QuoteJSON("geo:" + std::string(row.name)) + "}");
          if (!r)
            appendLog("warning", fmt::format("地理资源 {} 自动更新失败：{}", row.name, logs::redactLog(r.error().Text())));
        }
      }
    } catch (...) {
      appendLog("warning", "地理资源定时更新异常，现有服务保持运行");
    }
    // Set as the thread's last step: after it the thread takes no lock, so the join in
    // startGeoSchedulerLocked cannot deadlock on mu_.
    stop->finished = true;
  });
  geo_tasks_.push_back(TrafficTask{stop, std::move(thread)});
}

void Engine::SetGeoClockForTest(std::shared_ptr<system::TrafficClock> clock) {
  std::lock_guard lock(mu_);
  geo_clock_ = std::move(clock);
}

void Engine::SetGeoSeedOpenerForTest(resources::SeedOpener open) {
  std::lock_guard lock(mu_);
  geo_seed_opener_ = std::move(open);
}

void Engine::SetGeoDownloadLimitForTest(std::chrono::nanoseconds limit) {
  std::lock_guard lock(mu_);
  geo_download_limit_ = limit;
}

// The id must equal a whole resource id such as "geo:ASN"; an empty one turns the fault off. The
// fault replaces the update of a resource that was found, so an unknown id still gets
// RESOURCE_NOT_UPDATABLE.
void Engine::SetResourceUpdateFaultForTest(std::string id) {
  std::lock_guard lock(mu_);
  resource_fault_id_ = std::move(id);
}

std::vector<resources::Resource> Engine::resourcesLocked() const {
  std::vector<resources::Resource> rows;
  // Without a current config the list holds just the geo rows.
  if (current_) {
    for (const auto& [name, p] : current_->Providers)
      if (p && p->VehicleType() != VehicleType::Compatible) rows.push_back(providerResource(p, "proxy", resource_updating_));
    for (const auto& [name, p] : current_->RuleProviders)
      if (p && p->VehicleType() != VehicleType::Compatible) rows.push_back(providerResource(p, "rule", resource_updating_));
  }
  for (const resources::GeoResource& g : resources::GeoResources()) {
    resources::Resource r;
    r.id = "geo:" + std::string(g.name);
    r.name = std::string(g.name);
    r.kind = "geo";
    r.vehicleType = "HTTP";
    r.canUpdate = true;
    r.updating = resource_updating_.contains(r.id);
    resources::resourceFileInfo(r, g.path(data_dir_));
    rows.push_back(std::move(r));
  }
  return rows;
}

Result<protocol::RawJSON> Engine::resourcesListLocked() const {
  return protocol::RawJSON{resources::ResourcesJSON(resourcesLocked()), true};
}

// Works in three phases: under mu_ it checks the request and builds the update as a closure, then
// runs the closure with the lock released, then locks again to clear the marks, recheck staleness
// and build the reply. Anything read before the release may have changed afterwards.
Result<protocol::RawJSON> Engine::updateResourceWithActivation(std::string_view payload) {
  std::string id;
  protocol::RawJSON profile_raw, revision_raw;
  std::string profile_id, revision;
  {
    const protocol::JSONField fields[] = {{"id", &id}, {"profileId", &profile_id}, {"expectedRevision", &revision}};
    if (auto r = protocol::decodePayload(payload, "resourceUpdateRequest", fields); !r) return Fail(r.error());
    // The second decode fetches the raw JSON of the two fields, because a plain string cannot tell
    // an absent field from an empty one. A null counts as not given.
    const protocol::JSONField present[] = {{"profileId", &profile_raw}, {"expectedRevision", &revision_raw}};
    (void)protocol::decodePayload(payload, "resourceUpdateRequest", present);
  }
  auto given = [](const protocol::RawJSON& raw) { return !raw.bytes.empty() && raw.bytes != "null"; };
  const bool targeted = given(profile_raw) || given(revision_raw);
  // "rule:" has five characters, so a size of 5 means the name is missing. Giving just one of the
  // two fields is refused too, instead of falling back to an untargeted update.
  if (targeted && (!startsWith(id, "rule:") || id.size() == 5 || !given(profile_raw) || profile_id.empty() ||
                   profile_id.size() > 128 || !given(revision_raw) || revision.empty()))
    return Fail(protocol::NewAPIError("INVALID_REQUEST", "定向更新需要远程规则集、订阅和配置版本", false));

  std::unique_lock lock(mu_);
  if (data_dir_.empty()) return Fail(protocol::NewAPIError("NOT_INITIALIZED", "内核尚未初始化", false));
  const auto running = [this] { return state_ == runtime::CoreState::Running && current_ != nullptr; };
  // Reads live state at each call, so it needs the lock. It runs before the update and again after
  // it, to catch a profile or revision switched in between.
  const auto stale = [&] { return targeted && !(running() && traffic_profile_ == profile_id && revision_ == revision); };
  if (stale())
    return Fail(protocol::NewAPIError("STALE_OPERATION", "远程规则所属订阅或配置已切换，请刷新后重试", true));
  if (resource_updating_.contains(id))
    return Fail(protocol::NewAPIError("RESOURCE_BUSY", "该资源正在更新，请稍后重试", true));

  std::function<Result<void>()> update;
  const resources::GeoResource* geo = nullptr;
  auto replaced = std::make_shared<bool>(false);
  if (startsWith(id, "geo:")) {
    // Geo resources update one at a time: while "geo:ASN" is marked, "geo:MMDB" is refused.
    if (std::any_of(resource_updating_.begin(), resource_updating_.end(),
                    [](const std::string& u) { return startsWith(u, "geo:"); }))
      return Fail(protocol::NewAPIError("RESOURCE_BUSY", "地理资源正在更新，请完成后再更新其他地理资源", true));
    geo = resources::FindGeoResource(std::string_view(id).substr(4));
    if (geo) {
      resources::GeoDownload d;
      d.url = geoResourceURLLocked(geo->name);
      d.path = geo->path(data_dir_);
      d.userAgent = settings_.SubscriptionUserAgent;
      d.throughEngine = running();
      d.limit = geo_download_limit_;
      // The closure runs after the lock is released, so it works on its own copy of d, filled
      // under the lock. The shared flag carries back whether the file changed.
      update = [kind = std::string(geo->name), d, replaced]() -> Result<void> {
        auto r = resources::updateGeoResource(kind, d);
        if (!r) return Fail(std::move(r.error()));
        *replaced = *r;
        return {};
      };
    }
  } else if (running()) {
    // The closure holds its own copy of the provider pointer, which keeps the provider alive if
    // current_ is replaced while the update runs unlocked.
    for (const auto& [name, p] : current_->Providers)
      if (p && "proxy:" + name == id && p->VehicleType() == VehicleType::HTTP)
        update = [p = p] { return runtime::WaitOnRuntime(p->Update(), p); };
    if (!update)
      for (const auto& [name, p] : current_->RuleProviders)
        if (p && "rule:" + name == id && p->VehicleType() == VehicleType::HTTP)
          update = [p = p] { return runtime::WaitOnRuntime(p->Update(), p); };
  }
  if (!update)
    return Fail(protocol::NewAPIError("RESOURCE_NOT_UPDATABLE", "找不到可更新的 HTTP 资源，内置或 inline 资源无需下载", false));
  if (!resource_fault_id_.empty() && resource_fault_id_ == id)
    update = []() -> Result<void> { throw std::runtime_error("fault injected for a test"); };

  ++resource_updates_;
  resource_updating_.insert(id);
  lock.unlock();
  Result<void> result = runResourceUpdate(update);
  lock.lock();
  --resource_updates_;
  resource_updating_.erase(id);

  if (stale())
    return Fail(protocol::NewAPIError("STALE_OPERATION", "远程规则更新期间所属订阅或配置已切换，请刷新后重试", true));
  if (!result) {
    std::string message = fmt::format("资源 {} 更新失败：{}", id, logs::redactLog(result.error().Text()));
    appendLog("warning", message);
    return Fail(protocol::NewAPIError("RESOURCE_UPDATE_FAILED", std::move(message), true));
  }
  // The flag stays false when the download matched the file on disk, and the engine's readers are
  // then left alone.
  if (geo && *replaced) invalidateGeoLocked(geo->name);
  for (const resources::Resource& r : resourcesLocked())
    if (r.id == id) return protocol::RawJSON{resources::ResourceJSON(r), true};
  return Fail(protocol::NewAPIError("RESOURCE_NOT_FOUND", "更新后资源已不存在", true));
}

}  // namespace zarvo::coreadapter
