#include "core-adapter/profile_prepare.h"

#include "core-adapter/dns/entry_retry.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/runtime/runtime_apply.h"
#include "engine/config/config.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::coreadapter {

Result<std::shared_ptr<config::Config>> prepareProfileConfig(std::string_view rendered,
                                                             const std::vector<int64_t>& disabled,
                                                             const runtime::ManagedRuleInstaller& install) {
  // The rendered text is read once; the engine's parse and the entry
  // retries both look into that one document.
  return prepareProfileDocument(config::ReadConfigDocument(rendered), disabled, install);
}

Result<std::shared_ptr<config::Config>> prepareProfileDocument(Result<value::Value> doc,
                                                               const std::vector<int64_t>& disabled,
                                                               const runtime::ManagedRuleInstaller& install) {
  if (!doc)
    return Fail(protocol::NewAPIError("INVALID_CONFIG", "Harlun 拒绝配置：" + doc.error().Text(), false));
  auto cfg = runtime::prepareProfileRuntimeConfig(*doc, disabled, install);
  if (!cfg) return cfg;
  if (auto r = coredns::installDocumentEntryRetries(**cfg, *doc, tunnel::Default()); !r) {
    runtime::closeConfigProviders(**cfg);
    return Fail(protocol::NewAPIError("INVALID_CONFIG", "无法初始化节点入口拨号：" + r.error().Text(), false));
  }
  return cfg;
}

}  // namespace zarvo::coreadapter
