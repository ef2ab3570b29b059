// The payload of core.start (and of core.validate, which reads the same
// record), plus what only the core itself sets on a start.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core-adapter/settings/settings.h"

namespace zarvo::coreadapter::runtime {

struct StartOptions {
  std::string ProfileID;
  std::string CustomOverride;
  bool IncludeConfig = false;
  bool RenderOnly = false;
  std::string Config;
  std::string Revision;
  std::string Mode;
  std::optional<bool> Tun;
  bool ConfirmReconnect = false;
  bool SyntheticGlobal = false;
  bool SwitchProfile = false;
  bool HotReloadOnly = false;
  std::map<std::string, std::string> Selections;
  std::string RefreshRevision;
  std::optional<int64_t> Port;
  std::vector<int64_t> DisabledRuleIndices;

  // Set only inside the core.
  std::optional<settings::CoreSettings> settingsOverride;  // used instead of the stored settings
  bool validatedHandoff = false;                 // already validated: skip the isolated check
  bool keepPlatformTun = false;                  // a stop on the way keeps the virtual adapter
  std::map<std::string, std::string> runtimeSelections;  // restored before Selections
};

}  // namespace zarvo::coreadapter::runtime
