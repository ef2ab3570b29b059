// The core object's remote rule-set methods: resources.prepareRule and
// resources.ruleStatus run without the main lock and take it only to read
// the data folder, the user agent setting and the engine's state.
#include <filesystem>

#include "core-adapter/engine.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/resources/presetrules.h"
#include "core-adapter/resources/remoterules.h"
#include "engine/config/config.h"
#include "engine/tunnel/tunnel.h"
#include "engine/component/http/http.h"

namespace zarvo::coreadapter {

namespace {

// Wraps a result that is already there in a task, because a DialFunc has to return one while the
// tunnel handle answers directly.
async::Task<Result<net::ConnPtr>> answered(Result<net::ConnPtr> conn) { co_return std::move(conn); }

std::string joinData(const std::string& dir, const std::string& rel) {
  return (std::filesystem::path(dir) / rel).string();
}

}  // namespace

// The adjustment is kept and applied to each network built from now on; networks already handed
// out do not change.
void Engine::SetRemoteRuleNetworkForTest(std::function<void(resources::RuleNetwork&)> adjust) {
  std::lock_guard lk(rule_network_mu_);
  rule_network_adjust_ = std::move(adjust);
}

resources::RuleNetwork Engine::remoteRuleNetwork() const {
  resources::RuleNetwork net;
  subscription::DirectDialOptions direct;
  // Holds a pointer to the engine's tun_ and asks it at dial time, so a TUN switched on later is
  // seen. The network must not outlive the engine.
  direct.tunActive = [tun = &tun_] { return tun->Active(); };
  net.direct = [direct](async::Context ctx, std::string network, std::string address) {
    return subscription::subscriptionDirectDial(std::move(ctx), std::move(network), std::move(address), direct);
  };
  net.systemProxy = downloadSystemProxy();
  // The engine's tunnel handle once a configuration was applied: the flow
  // enters the pipeline and the rules choose its way.
  net.tunnel = []() -> std::optional<subscription::DialFunc> {
    // Looked up on each call, not when the network is built, so a configuration applied in between
    // is picked up. Without a handle there is no tunnel route.
    http::InnerHandler handle = http::CurrentInnerHandler();
    if (!handle) return std::nullopt;
    return subscription::DialFunc([handle](async::Context, std::string, std::string address) {
      return answered(handle(std::move(address), ""));
    });
  };
  std::function<void(resources::RuleNetwork&)> adjust;
  {
    // Copied under the lock but called after it is released, so an adjustment may itself call the
    // setter without a deadlock.
    std::lock_guard lk(rule_network_mu_);
    adjust = rule_network_adjust_;
  }
  if (adjust) adjust(net);
  return net;
}

std::function<Result<void>(const value::Value& doc, config::Config& cfg)> Engine::managedRuleInstaller() const {
  // Asked under the main lock (a start or a reload), so the data folder
  // is read here once.
  return [this, home = data_dir_](const value::Value& doc, config::Config& cfg) {
    // The network is built when the inner callback runs, not when the vehicles are installed, so
    // it reflects the state of that moment. Both callbacks hold the engine pointer.
    return resources::installManagedRemoteRuleVehicles(doc, cfg, home, [this] { return remoteRuleNetwork(); });
  };
}

// Null unless the core is running and its current configuration has a matching preset. The shared
// pointer keeps the provider alive for the caller after the lock is released.
std::shared_ptr<resources::builtInRuleProvider> Engine::activeBuiltInRules(std::string_view name,
                                                                           std::string_view path) {
  std::lock_guard lk(mu_);
  if (state_ != runtime::CoreState::Running || !current_) return nullptr;
  return resources::findBuiltInRules(current_->RuleProviders, name, path);
}

void Engine::publishBuiltInRules(std::string_view name, std::string_view path,
                                 constant::provider::RuleProviderPtr provider) {
  std::lock_guard lk(mu_);
  if (state_ != runtime::CoreState::Running || !current_) return;
  // Searched again here because the configuration may have changed during the download. With no
  // match nothing is published, and the new rules stay in the cache file only.
  auto preset = resources::findBuiltInRules(current_->RuleProviders, name, path);
  if (!preset) return;
  preset->Publish(std::move(provider));
  clearEgressCacheLocked();
  tunnel::Default()->RuleUpdateCallback().Emit(preset);
}

// Checks the request, copies what it needs from the engine, marks a preset as busy, downloads,
// parses, saves and then publishes. The download and the file write run without mu_, so a slow
// server does not hold up the rest of the engine.
Result<protocol::RawJSON> Engine::prepareRemoteRule(std::string_view payload) {
  auto req = resources::decodeRemoteRuleRequest(payload);
  if (!req) return Fail(std::move(req.error()));
  auto checked = resources::checkRemoteRuleRequest(*req);
  if (!checked) return Fail(std::move(checked.error()));
  std::string data_dir, ua;
  bool running = false, exited = false;
  {
    // All four values are taken under one lock, so they describe the same moment.
    std::lock_guard lk(mu_);
    data_dir = data_dir_;
    ua = settings_.SubscriptionUserAgent;
    running = state_ == runtime::CoreState::Running;
    exited = desktop_exited_;
  }
  if (data_dir.empty() || exited) return Fail(protocol::NewAPIError("NOT_INITIALIZED", "内核尚未初始化"));
  // An agent given in the request wins; the setting only fills an empty one.
  if (req->userAgent.empty()) req->userAgent = ua;
  // One prepare per preset cache file at a time; the mark lives for the call.
  std::string busy;
  if (req->builtIn) {
    auto rel = req->cachePath(checked->headers);
    if (!rel) return Fail(std::move(rel.error()));
    busy = joinData(data_dir, *rel);
    std::lock_guard lk(builtin_mu_);
    // insert reports false when the path is already marked. This return comes before Unmark
    // exists, so a refused call leaves the other call's mark in place.
    if (!builtin_preparing_.insert(busy).second)
      return Fail(protocol::NewAPIError("RESOURCE_UPDATE_BUSY", "该内置规则集正在更新", true));
  }
  // Clears the mark on every way out below, failures included. For rules that are not built in,
  // busy is empty and nothing is removed. It refers to busy, which is declared earlier and so is
  // destroyed later.
  struct Unmark {
    Engine* e;
    const std::string& path;
    ~Unmark() {
      if (path.empty()) return;
      std::lock_guard lk(e->builtin_mu_);
      e->builtin_preparing_.erase(path);
    }
  } unmark{this, busy};

  resources::RuleNetwork net = remoteRuleNetwork();
  auto got = resources::downloadRemoteRuleBlocking(
      resources::remoteRuleRoutes(net, running), net.overallLimit, checked->target, checked->headers,
      req->userAgent, net.roots, resources::remoteRuleContentCheck(req->behavior, req->format));
  if (!got) {
    // Content errors are told apart from transport errors: bad content is reported as not
    // retryable, a failed download as retryable.
    if (auto content = resources::firstRemoteRuleContentError(got.error()))
      return Fail(protocol::NewAPIError("INVALID_REMOTE_RULE_CONTENT", content->Text()));
    return Fail(protocol::NewAPIError("REMOTE_RULE_DOWNLOAD_FAILED", got.error().Text(), true));
  }
  // What the download settled on replaces the requested behavior and format before the cache path
  // is asked for again and the content is parsed, so both go by the actual content.
  req->behavior = got->behavior;
  req->format = got->format;
  auto path = req->cachePath(checked->headers);
  if (!path) return Fail(std::move(path.error()));
  const std::string file = joinData(data_dir, *path);
  constant::provider::RuleProviderPtr preset;
  if (req->builtIn) {
    // Parsed before anything is written, so content that cannot be used does not replace an
    // existing cache file.
    auto parsed = resources::parseBuiltInRuleProvider(got->content, *req);
    if (!parsed) return Fail(protocol::NewAPIError("INVALID_REMOTE_RULE_CONTENT", parsed.error().Text()));
    preset = std::move(*parsed);
  }
  // Saved before publishing: if the write fails, the running rules stay as they were.
  if (!resources::writeRemoteRuleCache(file, got->content))
    return Fail(protocol::NewAPIError("REMOTE_RULE_CACHE_FAILED", "下载完成，但无法保存本地规则缓存", true));
  // Stays 0 for rules that are not built in, as they are not parsed here.
  int64_t count = 0;
  if (preset) {
    count = preset->Count();
    publishBuiltInRules(req->name, file, preset);
  }
  return resources::preparedRuleJSON(got->behavior, got->format, got->content.size(), count);
}

// Reports one row per requested provider, in request order, from local files and the running
// engine without any download. A single invalid entry fails the whole answer.
Result<protocol::RawJSON> Engine::remoteRuleStatus(std::string_view payload) {
  auto query = resources::decodeRemoteRuleStatusQuery(payload);
  if (!query) return Fail(std::move(query.error()));
  std::string data_dir;
  {
    std::lock_guard lk(mu_);
    data_dir = data_dir_;
  }
  std::string out = "[";
  for (auto& r : query->providers) {
    // Set before the header, path and row calls below, which all work from r.
    r.profileId = query->profileId;
    if (r.builtIn && !resources::validBuiltInRuleRequest(r))
      return Fail(protocol::NewAPIError("INVALID_REMOTE_RULE", "内置规则集参数无效"));
    // A failure in either header step ends in the same INVALID_REMOTE_RULE answer; the detailed
    // error is dropped.
    auto object = resources::remoteRuleHeaderObject(r);
    auto headers = object ? resources::remoteRuleHeaders(*object) : Result<resources::RuleHeaderMap>(Fail(object.error()));
    if (!headers) return Fail(protocol::NewAPIError("INVALID_REMOTE_RULE", "无效的规则集请求头"));
    auto path = r.cachePath(*headers);
    if (!path) return Fail(std::move(path.error()));
    resources::Resource row = resources::remoteRuleRow(r);
    // Without a data folder the rows are still listed, just without file details or counts from
    // the engine.
    if (!data_dir.empty()) {
      const std::string file = joinData(data_dir, *path);
      std::error_code ec;
      // The overload with an error code does not throw; a path that cannot be examined counts as
      // not found.
      const bool found = std::filesystem::is_regular_file(file, ec);
      resources::resourceFileInfo(row, file);
      if (r.builtIn) {
        // The running provider's count comes first. Only when it is not active and no cache file
        // exists does the fallback list count: three fallback rules then give 3.
        if (auto active = activeBuiltInRules(r.name, file))
          row.count = active->Count();
        else if (!found)
          row.count = static_cast<int64_t>(r.fallback.size());
      } else if (!found && !r.profileId.empty()) {
        // With no file under the profile's path, the path without a profile id is tried. The id is
        // cleared on a copy so that r keeps its own.
        resources::remoteRuleRequest unscoped = r;
        unscoped.profileId.clear();
        if (auto other = unscoped.cachePath(*headers)) resources::resourceFileInfo(row, joinData(data_dir, *other));
      }
    }
    // out starts as "[", so a size above 1 means a row is already there and needs a comma. No
    // providers give "[]".
    if (out.size() > 1) out += ',';
    out += resources::ResourceJSON(row);
  }
  out += ']';
  return protocol::RawJSON{std::move(out)};
}

}  // namespace zarvo::coreadapter
