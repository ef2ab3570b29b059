#include "core-adapter/leftovers.h"

#include <filesystem>

#include "core-adapter/settings/protected_storage.h"
#include "core-adapter/settings/settings.h"

namespace zarvo::coreadapter {

namespace fs = std::filesystem;

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool isStateTempName(std::string_view name) {
  // Every file the core writes through writeCoreState in its data folder.
  static constexpr std::string_view kStateFiles[] = {settings::kSettingsFile, settings::kProtectedAuthFile,
                                                     "route-mode.json", "desktop-network.json"};
  for (std::string_view file : kStateFiles) {
    // GCC 12 false positive (GCC bug 105329): a string built as
    // `"literal" + std::string` is reported as an overlapping memcpy of 2^63 bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
    const std::string prefix = "." + std::string(file) + ".tmp";
#pragma GCC diagnostic pop
    if (!name.starts_with(prefix)) continue;
    std::string_view digits = name.substr(prefix.size());
    if (digits.empty() || digits.size() > 10) return false;
    for (char c : digits)
      if (!isDigit(c)) return false;
    return true;
  }
  return false;
}

bool isValidationFolderName(std::string_view name) {
  constexpr std::string_view prefix = "validate-";
  if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) return false;
  for (char c : name.substr(prefix.size()))
    if (!isAlnum(c)) return false;
  return true;
}

int removeDataFolderLeftovers(const std::string& data_dir) {
  std::error_code ec;
  fs::directory_iterator it(data_dir, ec);
  if (ec) return 0;
  int removed = 0;
  for (const fs::directory_entry& e : it) {
    const std::string name = e.path().filename().string();
    // The entry itself, never what a link points at.
    const fs::file_type type = e.symlink_status(ec).type();
    if (ec) continue;
    if (type == fs::file_type::regular && isStateTempName(name)) {
      removed += fs::remove(e.path(), ec) ? 1 : 0;
    } else if (type == fs::file_type::directory && isValidationFolderName(name)) {
      // remove_all removes links inside as links.
      removed += fs::remove_all(e.path(), ec) > 0 ? 1 : 0;
    }
  }
  return removed;
}

}  // namespace zarvo::coreadapter
