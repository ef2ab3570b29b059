// Preparing a rendered configuration for the engine: the parse, the rules
// the user switched off, and the managed rule sets this build cannot serve.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::config {
struct Config;
}

namespace zarvo::value {
class Value;
}

namespace zarvo::coreadapter::runtime {

// Gives the rule providers the desktop host manages their vehicles (the
// core's remote rule sets); an error fails the parse.
using ManagedRuleInstaller = std::function<Result<void>(const value::Value& doc, config::Config& cfg)>;

// The engine parser on the document read from the rendered bytes
// (config::ReadConfigDocument), then the installer (none: a managed rule
// set is refused as not available). A refusal of the parser is returned as
// the parser's error; after the installer's the providers are closed.
Result<std::shared_ptr<config::Config>> parseCoreConfig(const value::Value& doc,
                                                        const ManagedRuleInstaller& install = {});

// parseCoreConfig (a refusal: INVALID_CONFIG "Harlun 拒绝配置：…"), then
// the switched-off rules; on a later failure the providers are closed.
Result<std::shared_ptr<config::Config>> prepareProfileRuntimeConfig(const value::Value& doc,
                                                                    const std::vector<int64_t>& disabled,
                                                                    const ManagedRuleInstaller& install = {});

}  // namespace zarvo::coreadapter::runtime
