// The encrypted per-user store: one sealed file per key in <config>/secure
// (platform/protect.h: DPAPI on Windows, the core's secret box and key file
// on Linux), written whole and moved into place, so that every failed call
// leaves the value as it was. Values an earlier layout kept in the legacy
// folder are copied in, still sealed, the first time they are read.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "apps/windows/host_system.h"

namespace zarvo::desktop {

inline constexpr size_t kStorePlainLimit = 16777216;
inline constexpr uintmax_t kStoreFileLimit = 16842752;

// A key as the store takes it: 1 to 96 bytes of letters, digits, ".", "_"
// and "-".
bool ValidStorageKey(std::string_view key);

// A new GUID in registry form ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}").
std::string UniqueSuffix();

class SecureStore {
 public:
  // `config` gives the per-user configuration folder (computed once by the
  // dispatcher), `legacy` the earlier layout's data folder.
  SecureStore(HostSystem& sys, std::function<std::filesystem::path()> config,
              std::function<std::filesystem::path()> legacy)
      : sys_(sys), config_(std::move(config)), legacy_(std::move(legacy)) {}

  // "storage.get", "storage.set", "storage.recover" with the parsed
  // request; a reply envelope. A bad key or a missing or mistyped member is
  // raised (the invoke worker's generic failure).
  std::string StorageCall(std::string_view method, const nlohmann::json& request);

 private:
  std::filesystem::path ValuePath(const nlohmann::json& request, bool legacy);
  void WriteEncrypted(const std::filesystem::path& temp, const nlohmann::json& value);
  nlohmann::json ReadValue(const std::filesystem::path& target, const std::filesystem::path& source);
  std::filesystem::path RecoverValue(const std::filesystem::path& target, const std::filesystem::path& source,
                                     const nlohmann::json& value);

  HostSystem& sys_;
  std::function<std::filesystem::path()> config_;
  std::function<std::filesystem::path()> legacy_;
  std::mutex mu_;
};

}  // namespace zarvo::desktop
