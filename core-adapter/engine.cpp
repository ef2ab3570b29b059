/*
 * Creates the core object, hands out the process's single instance and prepares its data folder.
 * Initialize reduces the given path to one spelling, makes the private folders, loads the settings
 * and seeds the geo databases before it changes any member. Setting data_dir_ then marks the
 * engine as initialized, and the log files, log pump, traffic retention, route mode and service
 * endpoints follow. The pump target shares the log, minimum level, request history and DNS records
 * with the engine through shared pointers, so none of its methods needs the main lock.
 */
#include "core-adapter/engine.h"

#include <chrono>
#include <filesystem>
#include <random>

#include "core-adapter/dns/dns_observation.h"
#include "core-adapter/engine_hooks.h"
#include "core-adapter/logs/logging.h"
#include "core-adapter/settings/route_mode.h"
#include "core-adapter/snapshot/snapshot.h"
#include "core-adapter/rulescript/runner.h"
#include "core-adapter/system/mitm/control.h"
#include "core-adapter/system/mitm/mitm_proxy.h"
#include "core-adapter/system/updater/updater.h"
#include "engine/common/async/timer_queue.h"
#include "engine/constant/path/path.h"
#include "engine/constant/version.h"
#include "engine/tunnel/statistic/statistic.h"
#include "platform/child.h"

namespace zarvo::coreadapter {

namespace fs = std::filesystem;

std::string NewInstanceIDFallback() {
  static std::atomic<uint64_t> counter{0};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  // The counter separates two calls that read the same clock value. fetch_add returns the old
  // count, so the first id ends in "-1".
  return std::to_string(platform::CurrentProcessID()) + "-" + std::to_string(ns) + "-" +
         std::to_string(counter.fetch_add(1) + 1);
}

std::string NewInstanceID() {
  // Both opening and reading the random source may throw; either way the partial text is dropped
  // and the fallback supplies the id.
  try {
    std::random_device rd;  // the system's random source
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 4; ++i) {
      uint32_t v = rd();
      for (int k = 0; k < 4; ++k) {
        // Takes the lowest byte first, high digit before low: 0x12345678 becomes "78563412". Four
        // draws of four bytes give 32 digits.
        uint8_t b = static_cast<uint8_t>(v >> (8 * k));
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      }
    }
    return out;
  } catch (...) {
    return NewInstanceIDFallback();
  }
}

Engine::Engine()
    : instance_id_(NewInstanceID()),
      dns_log_(std::make_shared<coredns::DNSRecordLog>()),
      mitm_(std::make_shared<mitm::Debugging>(mu_, mitm::newMitmProxy)),
      updater_(std::make_shared<updater::Updater>(updater::ProductionConfig())),
      rulescript_(std::make_shared<rulescript::Runner>(rulescript::ChildProgram{
          platform::SelfExecutablePath().value_or(""), {platform::SelfExecutablePath().value_or(""), "--routing-script"}})) {
  // Runs in the body, when every member, including those with initializers in the header, already
  // exists.
  initDiagnosis();
}

void Engine::SetRoutingScriptProgram(rulescript::ChildProgram program) {
  // The pointer is swapped without mu_, so no request may be using it yet.
  rulescript_ = std::make_shared<rulescript::Runner>(std::move(program));
}

Engine& TheEngine() {
  // Initialization of a local static is thread-safe, so concurrent first calls get the same
  // object. A raw pointer leaves no destructor to run at exit.
  static Engine* engine = new Engine();
  return *engine;
}

std::string Engine::DataDir() const {
  std::lock_guard lock(mu_);
  return data_dir_;
}

void Engine::SetValidator(Validator v) {
  std::lock_guard lock(mu_);
  validator_ = std::move(v);
}

void Engine::SetFaultMethodForTest(std::string method) {
  std::lock_guard lock(mu_);
  fault_method_ = std::move(method);
}

namespace {

// Creates dir and its missing parents, each new one owner-only.
Result<void> MakePrivateDirs(const fs::path& dir) {
  std::error_code ec;
  // An existing folder ends the recursion and keeps its permissions. With only /a present, /a/b/c
  // creates b, then c.
  if (fs::is_directory(dir, ec)) return {};
  // The root is its own parent; without the second test the recursion would never end there.
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto r = MakePrivateDirs(dir.parent_path()); !r) return r;
  }
  // A false result without an error means the folder appeared in the meantime, which counts as
  // success.
  if (!fs::create_directory(dir, ec) && ec) return Fail(Error::FromCode(ec, "mkdir " + dir.string()));
  // The mode of a new folder depends on the process umask, so it is set explicitly.
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return Fail(Error::FromCode(ec, "chmod " + dir.string()));
  return {};
}

// The engine log pump delivers to the core object.
class PumpTarget final : public logs::LogPumpTarget, public std::enable_shared_from_this<PumpTarget> {
 public:
  PumpTarget(std::shared_ptr<logs::CoreLog> log, std::shared_ptr<std::atomic<int32_t>> minimum,
             std::shared_ptr<snapshot::RequestHistory> requests, std::shared_ptr<coredns::DNSRecordLog> dns)
      : log_(std::move(log)),
        minimum_(std::move(minimum)),
        requests_(std::move(requests)),
        dns_(std::move(dns)) {}
  // The engine's own "[DNS] " lines become records while a scope exists.
  void observeDNSTransport(std::string_view payload,
                           std::chrono::system_clock::time_point now) noexcept override {
    // An exception leaving a noexcept method would terminate the process, so everything is caught
    // here.
    try {
      auto scope = dns_->dnsScope();
      if (!scope) return;
      auto record = coredns::dnsTransportObservation(payload, now);
      if (!record) return;
      record->scope = std::move(scope);
      dns_->appendDNSRecord(std::move(*record));
    } catch (...) {
      // No memory for the record: the line still reaches the log.
    }
  }
  int32_t logMinimum() const noexcept override { return minimum_->load(); }
  void appendLog(std::string_view level, std::string_view message) noexcept override {
    log_->appendLog(level, message);
  }
  // A new flow was logged: the request history scans the live flows soon.
  void scheduleRequestObservation() noexcept override {
    using Clock = snapshot::RequestHistory::Clock;
    // A weak reference keeps a waiting timer from prolonging this target's life. It requires the
    // target to be owned by a shared_ptr, as Initialize does.
    std::weak_ptr<const PumpTarget> self = weak_from_this();
    auto stillTarget = [self] {
      auto t = self.lock();
      // Being alive is not enough: a target that has since been replaced in the pump must not scan
      // either.
      return t && logs::isLogPumpTarget(t.get());
    };
    auto timer = [](Clock::duration delay, std::function<void()> fire) {
      async::TimerQueue::Default().Schedule(Clock::now() + delay, std::move(fire));
    };
    try {
      snapshot::scheduleRequestScan(requests_, statistic::DefaultManager(), stillTarget, timer, Clock::now);
    } catch (...) {
      // No memory for the timer: this trigger is lost, the next one
      // queues the scan again.
    }
  }

 private:
  std::shared_ptr<logs::CoreLog> log_;
  std::shared_ptr<std::atomic<int32_t>> minimum_;
  std::shared_ptr<snapshot::RequestHistory> requests_;
  std::shared_ptr<coredns::DNSRecordLog> dns_;
};

}  // namespace

Result<void> Engine::Initialize(std::string_view data_dir) {
  // Held until the return, as the Locked helpers below expect. The mutex is not recursive, so
  // calling DataDir() in here would deadlock.
  std::unique_lock lock(mu_);
  std::error_code ec;
  fs::path abs;
  if (!data_dir.empty()) abs = fs::absolute(fs::path(data_dir), ec);
  if (data_dir.empty() || ec)
    return Fail(protocol::NewAPIError("INVALID_DIRECTORY", "必须提供应用私有数据目录", false));
  // Two spellings of one folder must compare equal below: "/data/x/../core/" becomes
  // "/data/core/", then loses its trailing slash. Symbolic links are not resolved.
  abs = abs.lexically_normal();
  std::string dir = abs.string();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (!data_dir_.empty()) {
    if (data_dir_ == dir) return {};
    return Fail(protocol::NewAPIError("ALREADY_INITIALIZED", "内核运行期间不能切换数据目录", false));
  }
  if (auto r = MakePrivateDirs(dir); !r)
    return Fail(protocol::NewAPIError("STORAGE_ERROR", r.error().Text(), true));
  if (auto r = MakePrivateDirs(fs::path(dir) / "providers"); !r) return Fail(r.error());
  auto loaded = settings::loadSettings(dir);
  if (!loaded) return Fail(loaded.error());
  // Geo databases missing from the folder come from the built-in seeds.
  if (auto r = resources::seedGeoResources(dir, geo_seed_opener_); !r)
    return Fail(protocol::NewAPIError("STORAGE_ERROR", r.error().Text(), true));
  // Members change only from here on, and no later step returns an error. An earlier failure
  // leaves data_dir_ empty, so the caller can try again, even with another folder.
  settings_ = std::move(*loaded);
  // A negative number leaves the default minimum of 2 in place.
  if (int level = settings::logLevelNumber(settings_.LogLevel); level >= 0) log_minimum_->store(level);
  data_dir_ = dir;
  // A failure is kept in the log's own file error; memory logging goes on.
  (void)log_->initializeLogFiles(dir);
  // The engine resolves its relative paths (providers, geo data, the web
  // UI) under the data folder and names itself with the core's version.
  path::Path().SetHomeDir(dir);
  constant::SetEngineVersion(std::string(snapshot::kEngineVersionText));
  auto pump = std::make_shared<PumpTarget>(log_, log_minimum_, request_history_, dns_log_);
  // Must come before the move below, which empties pump. Only a weak reference is kept, so the
  // engine does not own the target.
  pump_target_ = pump;
  logs::installLogPump(std::move(pump));
  // Applies the stored retention; a damaged store stays as it is.
  (void)updateTrafficLocked(trafficNowLocked(), {}, false, std::nullopt);
  auto mode = settings::readRouteMode(dir);
  // An unreadable mode does not fail the start-up: it is logged, and mode_ keeps "rule", as it
  // does for an empty stored mode.
  if (!mode) {
    appendCoreLog(*this, "warning", mode.error().Text());
  } else if (!mode->empty()) {
    mode_ = *mode;
  }
  loadServiceEndpointsLocked();
  return {};
}

std::string Engine::localLANAddressLocked(const text::Time& now) {
  // The address is cached for five seconds: after a lookup at 100 s, a call at 104 s reuses it and
  // one at exactly 105 s looks it up again. An empty result is cached just the same.
  if (!now.Before(local_ip_refresh_at_)) {
    local_ip_ = runtime::lanAddress();
    local_ip_refresh_at_ = now.Add(text::Duration(5'000'000'000LL));
  }
  return local_ip_;
}

}  // namespace zarvo::coreadapter
