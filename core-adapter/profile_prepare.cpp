#include "core-adapter/profile_prepare.h"

#include "core-adapter/dns/entry_retry.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/runtime/runtime_apply.h"
#include "engine/config/config.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::coreadapter {

Result<std::shared_ptr<config::Config>> prepareProfileConfig(std::string_view rendered,
                                                             const std::vector<int64_t>& disabled) {
  auto cfg = runtime::prepareProfileRuntimeConfig(rendered, disabled);
  if (!cfg) return cfg;
  if (auto r = coredns::installEntryRetries(**cfg, rendered, tunnel::Default()); !r) {
    runtime::closeConfigProviders(**cfg);
    return Fail(protocol::NewAPIError("INVALID_CONFIG", "无法初始化节点入口拨号：" + r.error().Text(), false));
  }
  return cfg;
}

}  // namespace zarvo::coreadapter
