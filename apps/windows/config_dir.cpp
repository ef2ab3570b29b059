#include "apps/windows/config_dir.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "apps/windows/envelope.h"

namespace zarvo::desktop {

namespace fs = std::filesystem;

bool WellFormedSid(std::string_view sid) {
  if (!sid.starts_with("S-1-")) return false;
  return std::all_of(sid.begin(), sid.end(), [](char c) { return c == 'S' || c == '-' || (c >= '0' && c <= '9'); });
}

fs::path EnsureSecureConfigDir(const fs::path& root, std::string_view sid, const SecureFolderStep& secure) {
  if (!WellFormedSid(sid)) throw HostError("INVALID_CONFIG_OWNER");
  fs::path config = root / "config";
  std::error_code ec;
  fs::create_directories(config, ec);
  // A real folder: not a link (or junction).
  bool real = !ec && fs::symlink_status(config, ec).type() == fs::file_type::directory && !ec;
  if (!real) throw HostError("APP_CONFIG_PERMISSION");
  fs::path user = config / std::string(sid);
  secure(user, sid);
  return user;
}

}  // namespace zarvo::desktop
