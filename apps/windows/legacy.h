// The earlier layout's core folder: reading its settings file for the UI,
// and carrying its system-proxy backup into the current core folder once.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>

#include "apps/windows/host_system.h"

namespace zarvo::desktop {

inline constexpr uintmax_t kLegacySettingsLimit = 262144;
inline constexpr uintmax_t kLegacyBackupLimit = 1048576;

// {"present":bool[,"settings":{...}]}; raises CodedError with the reader's
// codes. The file is never written.
nlohmann::json ReadCoreSettings(const std::filesystem::path& file);

// Whether a core may be started now. Only with `run` (no core's endpoint
// at all) is anything looked at; the marker
// "legacy-proxy-migration-v1.done" makes it once per folder. A backup
// above 1 MiB is left where it is with one warning line, and the core
// starts; a failed copy of a valid one leaves no marker and answers false,
// so the next start tries again. Raises the file-system errors "exists"
// and "file_size".
bool MigrateLegacyProxyBackup(HostSystem& sys, StartupLog& log, const std::filesystem::path& legacy,
                              const std::filesystem::path& current, bool run);

// Whether `bytes` are well-formed UTF-8 (no overlong forms, surrogates or
// values above U+10FFFF).
bool ValidUtf8(std::string_view bytes);
// The length of the well-formed UTF-8 sequence at bytes[i], 0 when none
// starts there.
size_t Utf8SequenceAt(std::string_view bytes, size_t i);
// Bytes as UTF-8 text, each byte that starts no valid sequence replaced by
// U+FFFD (a byte-order mark stays).
std::string ReplaceInvalidUtf8(std::string_view bytes);

}  // namespace zarvo::desktop
