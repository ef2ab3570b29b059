// A profile's engine configuration as a run uses it: parsed, its
// switched-off rules applied, and every domain-addressed node of the stream
// protocols given the retry across its entry addresses.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "core-adapter/runtime/runtime_apply.h"
#include "engine/common/errors/errors.h"
#include "engine/common/value/value.h"

namespace zarvo::config {
struct Config;
}

namespace zarvo::coreadapter {

// Refusals: those of runtime::prepareProfileRuntimeConfig, and INVALID_CONFIG
// "无法初始化节点入口拨号：…" when a node cannot be built again for its
// entry retry (the providers are closed then).
Result<std::shared_ptr<config::Config>> prepareProfileConfig(std::string_view rendered,
                                                             const std::vector<int64_t>& disabled,
                                                             const runtime::ManagedRuleInstaller& install);

// The same on what config::ReadConfigDocument returned for the rendered
// text (read beforehand, while the validation child ran).
Result<std::shared_ptr<config::Config>> prepareProfileDocument(Result<value::Value> read,
                                                               const std::vector<int64_t>& disabled,
                                                               const runtime::ManagedRuleInstaller& install);

}  // namespace zarvo::coreadapter
