// The system proxy pointed at the core's local port, with a backup of the
// user's four values in the data folder and their restore (also after a
// crash). The restore only writes while "ProxyServer" still points at the
// address the backup records: the ownership test.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core-adapter/system/registry.h"
#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::system {

inline constexpr std::string_view kProxyBackupFile = "system-proxy-backup.json";

struct ProxyValue {
  bool exists = false;
  std::string string;
  uint64_t integer = 0;
  std::string kind;
  friend bool operator==(const ProxyValue&, const ProxyValue&) = default;
};

struct ProxyBackup {
  std::map<std::string, ProxyValue> values;
  std::string server;
};

// Compact JSON: values (keys in byte order) then server; a value's
// exists, string (when not empty), integer (when not 0), kind.
std::string EncodeProxyBackup(const ProxyBackup& b);
// Unknown keys ignored; wrong types fail.
Result<ProxyBackup> DecodeProxyBackup(std::string_view text);

// Plain errors with the messages the restore reports.
Result<void> validateProxyBackup(const std::map<std::string, ProxyValue>& values, std::string_view server);
// changed false when "ProxyServer" no longer equals server.
Result<bool> restoreProxySnapshot(ProxyRegistry& reg, const std::map<std::string, ProxyValue>& values,
                                  std::string_view server);

// Restore steps 1-9; every error is an API error.
Result<void> restoreProxyBackup(const std::string& data_dir, const ProxyPlatform& platform);
// On: at 127.0.0.1:port with a backup first. Off: restoreProxyBackup.
Result<void> setSystemProxy(const std::string& data_dir, bool enabled, int64_t port,
                            const ProxyPlatform& platform);

// The system proxy as other programs see it: "ProxyServer" and
// "ProxyOverride" while "ProxyEnable" is 1 and the server is set; none
// otherwise (or when the store cannot be read).
struct EnabledSystemProxy {
  std::string server;
  std::string bypass;
};
std::optional<EnabledSystemProxy> enabledSystemProxy(const ProxyPlatform& platform);

}  // namespace zarvo::coreadapter::system
