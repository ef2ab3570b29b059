// The settings methods (settings.get, settings.set, settings.sync) as
// functions over the settings store and what they need of the core object,
// which the dispatcher passes in while it holds the core's main lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core-adapter/settings/render.h"
#include "core-adapter/settings/settings.h"
#include "engine/common/errors/errors.h"
#include "engine/common/value/value.h"

namespace zarvo::coreadapter::settings {

// The isolated validator of a rendered configuration (the validation child);
// its error is returned to the caller unchanged.
using ConfigValidator = std::function<Result<void>(std::string_view configText)>;

// The parts of the core object the settings methods read and change.
struct SettingsState {
  std::string dataDir;
  CoreSettings* settings = nullptr;         // the stored settings
  CoreSettings* appliedSettings = nullptr;  // settings of the running configuration; may be null
  std::atomic<int32_t>* logMinimum = nullptr;
  bool running = false;                     // the engine's state is "running"
  std::string sourceConfig;                 // profile text last rendered; empty when none
  std::string mode;                         // the core's route mode
  bool allowLAN = false;
  int64_t currentPort = 0;                  // the engine's current mixed port
  std::string* activeConfig = nullptr;      // running configuration text and hash
  std::string* configHash = nullptr;
  std::string instanceId;
  ConfigValidator validator;                // empty when no validator is installed
};

// Whether the stored settings would render another configuration than the
// running one (false when the engine is not running).
bool settingsReconnect(const SettingsState& st);
// settings.get: the settings view.
value::Mapping settingsGet(const SettingsState& st);
// settings.set: payload {"patch": {...}}; answers settings,
// requiresReconnect and validationLevel.
Result<value::Mapping> setSettings(SettingsState& st, std::string_view payload);
// settings.sync: payload {"settings": {...all public keys...}}; answers as
// settings.set plus instanceId.
Result<value::Mapping> syncSettings(SettingsState& st, std::string_view payload);

// The full-sync decoding, also used for candidate settings of core.validate.
Result<CoreSettings> decodeCompleteSettings(std::string_view payload);

}  // namespace zarvo::coreadapter::settings
