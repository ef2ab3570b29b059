// https-debug.json: the host list and the debugging CA (certificate and
// protected key) in the core's data folder.
#pragma once

#include <string>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::mitm {

inline constexpr std::string_view kSettingsFile = "https-debug.json";
inline constexpr size_t kMaxSettingsBytes = 65536;

struct mitmSettings {
  std::vector<std::string> hosts;
  std::string certificate;   // DER
  std::string protectedKey;  // PKCS #8 DER, sealed for the current user

  mitmSettings() = default;
  mitmSettings(const mitmSettings&) = default;
  mitmSettings& operator=(const mitmSettings&) = default;
  // The sealed key is wiped when the record goes.
  ~mitmSettings();
};

// Zeroes a buffer the optimiser cannot skip.
void wipe(std::string& s);

// The file's bytes; a missing file is an error the caller can tell by
// platform::IsNotExist.
Result<std::string> readMitmSettingsFile(const std::string& dataDir);
// Missing file: no hosts, no CA. MITM_STORAGE, or the host list's error.
Result<mitmSettings> loadMitmSettings(const std::string& dataDir);
// Compact JSON, replaced atomically. MITM_STORAGE.
Result<void> saveMitmSettings(const std::string& dataDir, const mitmSettings& s);

// The settings' JSON text and its decoder (a file's contents).
std::string encodeMitmSettings(const mitmSettings& s);
Result<mitmSettings> decodeMitmSettings(std::string_view json);

}  // namespace zarvo::coreadapter::mitm
