/*
 * Serves a fixed proxy list and leaves the testing to the health checker it holds.
 * NewCompatibleProvider refuses an empty list, and Initial then starts the periodic checks in the
 * background. Close and the destructor both end them by closing the checker.
 */
#include "engine/adapter/provider/compatible.h"

#include <boost/asio/this_coro.hpp>

#include "engine/common/value/json.h"

namespace zarvo::provider {

// The periodic task holds its own shared pointer to the checker, so dropping healthCheck_ alone
// would leave it running.
CompatibleProvider::~CompatibleProvider() { healthCheck_->close(); }

Result<std::shared_ptr<CompatibleProvider>> NewCompatibleProvider(std::string name,
                                                                  std::vector<constant::ProxyPtr> proxies,
                                                                  HealthCheckPtr hc) {
  if (proxies.empty()) return Fail(Error("provider need one proxy at least"));
  return std::make_shared<CompatibleProvider>(std::move(name), std::move(proxies), std::move(hc));
}

Task<Result<void>> CompatibleProvider::Initial() {
  if (healthCheck_->interval().count() != 0) {
    // The interval is read once here; one registered later does not start the task by itself.
    auto ex = co_await boost::asio::this_coro::executor;
    // The pointer goes in as a parameter because the coroutine frame keeps parameters, while a
    // capture would die with the temporary lambda.
    async::Spawn(ex, [](HealthCheckPtr hc) -> Task<void> { co_await hc->process(); }(healthCheck_));
  }
  co_return Result<void>{};
}

Task<Result<void>> CompatibleProvider::Update() { co_return Result<void>{}; }

Result<void> CompatibleProvider::Close() {
  healthCheck_->close();
  return {};
}

Result<std::string> CompatibleProvider::MarshalJSON() const {
  value::Mapping m;
  m.Set("name", name_);
  m.Set("type", "Proxy");
  m.Set("vehicleType", "Compatible");
  value::Sequence list;
  for (auto& p : proxies_) {
    auto j = p->MarshalJSON();
    if (!j) return Fail(j.error());
    // Parsed back so that each proxy is nested as an object and not as quoted text; one failure
    // fails the whole result.
    auto v = value::ParseJSON(*j);
    if (!v) return Fail(v.error());
    list.push_back(std::move(*v));
  }
  m.Set("proxies", value::Value(std::move(list)));
  m.Set("testUrl", healthCheck_->url());
  m.Set("expectedStatus", healthCheck_->expectedStatus().String());
  m.Set("updatedAt", "0001-01-01T00:00:00Z");
  return value::ToJSON(value::Value(std::move(m)));
}

}  // namespace zarvo::provider
