// What a killed core leaves in its data folder: temporary files of the
// atomic state writer and the isolated validator's scratch folders. They are
// removed when a long-lived core starts, before anything writes or
// validates.
#pragma once

#include <string>
#include <string_view>

namespace zarvo::coreadapter {

// ".<state file>.tmp<digits>" for one of the core's state files.
bool isStateTempName(std::string_view name);
// "validate-" followed by the six letters or digits of a unique folder.
bool isValidationFolderName(std::string_view name);

// Removes the entries of data_dir with those names: temporary files only
// when they are regular files, scratch folders only when they are real
// folders (a link of such a name is left, and nothing is followed). The
// number removed; failures are skipped.
int removeDataFolderLeftovers(const std::string& data_dir);

}  // namespace zarvo::coreadapter
