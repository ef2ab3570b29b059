/*
 * Works out where the program is installed and where the current user's files live, and appends
 * startup warnings there. LogDirectory chains the steps: install root from the executable's path,
 * user SID, secured config folder, then core/logs below it. FileStartupLog goes through that whole
 * chain for every line.
 */
#include "apps/windows/folders.h"

#include <algorithm>
#include <fstream>
#include <system_error>

#include "apps/windows/envelope.h"

namespace zarvo::desktop {

namespace fs = std::filesystem;

namespace {

bool IsAppFolderName(const fs::path& name) {
  std::string n = name.string();
  if (n.size() != 3) return false;
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return n == "app";
}

// A real folder: exists, a directory, not a link (or junction).
bool RealDirectory(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() == fs::file_type::directory;
}

}  // namespace

fs::path InstallRootFromFolder(const fs::path& folder) {
  fs::path f = folder;
  // A trailing separator leaves an empty filename; parent_path then only drops the separator, so
  // "C:\Zarvo\app\" is still recognised as an app folder.
  if (!f.has_filename() && f.has_parent_path()) f = f.parent_path();
  if (IsAppFolderName(f.filename()) && f.has_parent_path()) {
    fs::path parent = f.parent_path();
    fs::path launcher = parent / (std::string("zarvo") + std::string(ExecutableSuffix()));
    std::error_code ec;
    auto st = fs::status(launcher, ec);
    // status also sets ec for a missing file. Absence just means the folder itself is the root,
    // but an error such as denied access must not silently select a different root.
    if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
      throw fs::filesystem_error("status", launcher, ec);
    if (!ec && st.type() == fs::file_type::regular) return parent;
  }
  return f;
}

fs::path Folders::InstallRootDirectory() { return InstallRootFromFolder(sys_.ExecutablePath().parent_path()); }

std::string Folders::RequireCurrentUserSid() { return sys_.UserSid(); }

fs::path Folders::EnsureSecureConfigDir(const fs::path& root, std::string_view sid) {
  // The desktop:: prefix is required: inside the class the plain name finds this member, not the
  // free function.
  return desktop::EnsureSecureConfigDir(root, sid, [this](const fs::path& user, std::string_view s) {
    sys_.SecureUserFolder(user, s);
  });
}

fs::path Folders::LogDirectory() {
  fs::path config = EnsureSecureConfigDir(InstallRootDirectory(), RequireCurrentUserSid());
  fs::path logs;
  // Each level is checked before the next is created, so a link in place of "core" raises before
  // anything is made beneath it.
  for (fs::path p : {config / "core", config / "core" / "logs"}) {
    std::error_code ec;
    fs::create_directories(p, ec);
    if (ec) throw fs::filesystem_error("create_directories", p, ec);
    if (!RealDirectory(p)) throw HostError("LOG_DIRECTORY_INVALID");
    logs = p;
  }
  return logs;
}

fs::path Folders::BundleRootDirectory(const fs::path& root) {
  fs::path bundle = root / "resources" / "Bundle";
  std::error_code ec;
  // status follows links, so a linked Bundle folder counts. The fallback path is returned without
  // checking that it exists.
  auto st = fs::status(bundle, ec);
  if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory)
    throw fs::filesystem_error("status", bundle, ec);
  if (!ec && st.type() == fs::file_type::directory) return bundle;
  return root / "Bundle";
}

void FileStartupLog::Warning(std::string_view text) {
  std::lock_guard lock(mu_);
  // The try includes LogDirectory, whose failures would otherwise reach the code that is logging.
  // A stream that fails to open does not throw; its writes do nothing.
  try {
    std::ofstream out(folders_.LogDirectory() / "startup.log", std::ios::binary | std::ios::app);
    out << "[warning] " << text << '\n';
  } catch (...) {
  }
}

}  // namespace zarvo::desktop
