// Helpers shared by the fetcher and the vehicles.
#pragma once

#include <optional>
#include <string>

#include "engine/common/errors/errors.h"
#include "engine/common/text/time.h"

namespace zarvo::resource {

// The whole file; a folder is an error, not an empty file.
Result<std::string> ReadWholeFile(const std::string& path);
// The file's modification time; none when it cannot be read.
std::optional<text::Time> ModTime(const std::string& path);

}  // namespace zarvo::resource
