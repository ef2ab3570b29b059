// Small file helpers of the system package: whole-file reads of regular
// files only (a link, folder or device is refused, never followed).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core-adapter/system/registry.h"
#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::system {

// The file's bytes; "file too large" past max_bytes. A missing file gives
// an error for which platform::IsNotExist holds.
Result<std::string> ReadSmallFile(const std::string& path, size_t max_bytes);

// Test seam: plants a value of any type in the file store.
Result<void> SetFileRegistryValueForTest(const std::string& path, std::string_view name, ValueType type,
                                         std::string_view json_data);

}  // namespace zarvo::coreadapter::system
