// core.delay: one URL test through a proxy of the running engine, outside
// the main lock.
#include <chrono>

#include "core-adapter/engine.h"
#include "core-adapter/logs/logging.h"
#include "core-adapter/protocol/network_error.h"
#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/runtime/wait_on_runtime.h"
#include "engine/common/async/context.h"
#include "engine/common/value/json.h"
#include "engine/constant/adapters.h"

namespace zarvo::coreadapter {

namespace {

constexpr int64_t kLongestDelayTest = 30000;

}  // namespace

Result<protocol::RawJSON> Engine::delay(std::string_view payload) {
  std::string name, url, expected_revision, expected_instance;
  int64_t timeout = 0;
  const protocol::JSONField fields[] = {
      {"name", &name},
      {"url", &url},
      {"timeout", &timeout},
      {"expectedRevision", &expected_revision},
      {"expectedInstanceId", &expected_instance},
  };
  if (auto r = protocol::decodePayload(payload, "delayRequest", fields); !r) return Fail(r.error());
  uint64_t generation = 0;
  constant::ProxyPtr proxy;
  {
    std::lock_guard lock(mu_);
    if (!expected_instance.empty() && expected_instance != instance_id_)
      return Fail(protocol::NewAPIError("STALE_OPERATION", "测速内核已切换，请刷新节点列表", true));
    if (state_ != runtime::CoreState::Running)
      return Fail(protocol::NewAPIError("NOT_RUNNING", "请先连接后测速", false));
    if (!expected_revision.empty() && expected_revision != revision_)
      return Fail(protocol::NewAPIError("STALE_OPERATION", "测速配置已切换，请刷新节点列表", true));
    generation = generation_;
    proxy = runtime::proxyNamed(name);
    if (url.empty()) url = settings_.TestURL;
    if (timeout <= 0) timeout = settings_.TestTimeout;
  }
  // A bad URL is refused before an unknown name.
  if (auto r = settings::validateTestURL(url); !r) return Fail(std::move(r.error()));
  if (timeout > kLongestDelayTest) timeout = kLongestDelayTest;
  if (!proxy) {
    std::string message = "节点不在当前已应用配置中：" + name;
    appendLog("warning", logs::redactLog(message));
    return Fail(protocol::NewAPIError("NODE_NOT_FOUND", std::move(message), false));
  }

  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), std::chrono::milliseconds(timeout));
  Result<uint16_t> tested = runtime::WaitOnRuntime(proxy->URLTest(ctx, url, {}), proxy);
  const bool deadline_passed = ctx.Err() && Is(*ctx.Err(), errs::ContextDeadline());
  cancel();

  {
    std::lock_guard lock(mu_);
    const bool current =
        state_ == runtime::CoreState::Running && generation_ == generation && runtime::proxyNamed(name) == proxy;
    if (!current)
      return Fail(protocol::NewAPIError("STALE_OPERATION", "测速期间连接配置发生变化，请重新测速", true));
  }
  if (!tested) {
    std::string_view kind = protocol::networkErrorKind(tested.error());
    const bool timed_out = deadline_passed || kind == protocol::kNetworkErrorTimeout;
    std::string message =
        "节点 " + name + " 测速失败（" + std::string(kind) + "）：" + logs::redactLog(tested.error().Text());
    appendLog("warning", message);
    return Fail(
        protocol::NewAPIError(timed_out ? "DELAY_TIMEOUT" : "DELAY_FAILED", std::move(message), true));
  }
  return protocol::RawJSON{"{\"name\":" + value::QuoteJSON(name) + ",\"delay\":" + std::to_string(*tested) +
                           ",\"url\":" + value::QuoteJSON(url) + "}"};
}

}  // namespace zarvo::coreadapter
