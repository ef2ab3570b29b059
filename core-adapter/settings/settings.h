// The core settings: the record, its defaults and checks, the file
// `core-settings.json` in the data folder, the atomic writer every file of
// that folder goes through, and the settings view the desktop host reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/protocol/api_error.h"
#include "engine/common/errors/errors.h"
#include "engine/common/value/value.h"

namespace zarvo::coreadapter::settings {

// The five local ports; 0 is off.
struct PortSettings {
  int64_t Mixed = 7890;
  int64_t HTTP = 0;
  int64_t Socks = 0;
  int64_t Redir = 0;
  int64_t TProxy = 0;

  friend bool operator==(const PortSettings&, const PortSettings&) = default;
};

// A profile's custom override text and its layers (one YAML mapping per
// document, at most four). Applied to a configuration by overlay.h.
struct profileOverlay {
  std::string text;
  std::vector<value::Mapping> layers;

  friend bool operator==(const profileOverlay&, const profileOverlay&) = default;
};

struct CoreSettings {
  // Set only on the copy a start or reload merges with a profile; never
  // stored or serialised.
  std::optional<profileOverlay> profile;
  PortSettings Ports;
  bool PortsConfigured = false;
  std::string SubscriptionUserAgent;
  std::string TestURL;
  int64_t TestTimeout = 5000;
  std::string LogLevel = "warning";
  std::optional<bool> IPv6;
  std::optional<bool> TCPConcurrent;
  std::optional<bool> UnifiedDelay;
  std::optional<std::string> FindProcessMode;
  // Free-form mappings; numbers in them are floating-point, as JSON gives.
  std::optional<value::Mapping> DNS;
  std::optional<value::Mapping> Overrides;
  std::optional<value::Mapping> Tun;

  friend bool operator==(const CoreSettings&, const CoreSettings&) = default;
};

inline constexpr std::string_view kSettingsFile = "core-settings.json";
inline constexpr std::string_view kSettingsLabel = "核心设置";
inline constexpr std::string_view kDefaultTestURL = "https://www.gstatic.com/generate_204";

// The defaults, with a fresh overrides mapping on every call.
CoreSettings defaultSettings();
// The four overrides every rendered configuration starts from, in order.
value::Mapping defaultCoreOverrides();

// http or https, a host, no user information, at most 2048 bytes.
Result<void> validateTestURL(std::string_view raw);
// The local port rules: range, no nonzero port twice, redir/tproxy off.
Result<void> validatePorts(const PortSettings& ports);
// Every rule of the record, first failure wins.
Result<void> validateSettings(const CoreSettings& s);
// dns, overrides and tun cleaned, then every rule checked.
Result<CoreSettings> cleanSettingsCandidate(CoreSettings s);

// Reads `core-settings.json` of dataDir over the defaults (absent file:
// defaults), merges the protected authentication entries back and moves
// clear ones of an older file into protected storage.
Result<CoreSettings> loadSettings(const std::string& dataDir);
// Decodes a settings file text over the defaults and cleans it, without
// touching any file (the load's steps 3 to 8).
Result<CoreSettings> decodeSettingsFile(std::string_view text);

// Reads a JSON object over s by the file's rules: keys matched without
// regard to case, unknown keys ignored, null clears optional fields and
// leaves plain ones. Errors carry the decoder's text.
Result<void> decodeSettingsOver(CoreSettings& s, const value::Value& obj);
// The JSON object of the record as a mapping (see encodeSettings).
value::Mapping settingsJSONObject(const CoreSettings& s);

// The JSON object of the record in field order, compact; `_portsConfigured`
// only when true, unset values as null. Holds overrides.authentication
// as it is: callers writing the file use saveSettings.
Result<std::string> encodeSettings(const CoreSettings& s);
// Writes the record: authentication entries to protected storage, the rest
// to `core-settings.json`, both through writeCoreState.
Result<void> saveSettings(const std::string& dataDir, const CoreSettings& s);

// Replaces dir/name with bytes atomically: a 0600 temporary "." + name + "-"
// + random in the same folder, flushed and renamed; removed on any failure.
Result<void> writeCoreState(const std::string& dir, std::string_view name, std::string_view label,
                            std::string_view bytes);

// The settings view: the stored record as a mapping without
// `_portsConfigured`, plus `portsConfigured` and `requiresReconnect`.
// Encoded with sorted keys.
value::Mapping settingsView(const CoreSettings& s, bool requiresReconnect);

// The core's minimum log level number (debug 0 ... silent 4); -1 for an
// unknown name.
int logLevelNumber(std::string_view level);

}  // namespace zarvo::coreadapter::settings
