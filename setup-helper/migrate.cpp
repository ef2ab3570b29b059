/*
 * Moves one user's configuration between install roots by copying: path text is judged first, then
 * the folders are checked through MigrationFs, and only then is the target made and filled. Each
 * refusal is an exception, so a plain return means success, even where there was nothing to copy.
 */
#include "setup-helper/migrate.h"

#include "apps/windows/config_dir.h"
#include "setup-helper/setup_helper.h"

namespace zarvo::setuphelper {

std::string JoinPath(const std::string& a, const std::string& b, const PathRules& rules) {
  const char sep = rules.windows ? '\\' : '/';
  // An empty `a` yields `b` alone, and a separator is not doubled: "C:\" and "config" give
  // "C:\config".
  if (a.empty() || a.back() == sep || (rules.windows && a.back() == '/')) return a + b;
  return a + sep + b;
}

void MigrateUserConfig(const std::string& old_root, const std::string& new_root, const std::string& sid,
                       MigrationFs& fs, const PathRules& rules) {
  if (!IsAbsolutePath(old_root, rules) || !IsAbsolutePath(new_root, rules) || IsRootOnly(old_root, rules) ||
      IsRootOnly(new_root, rules))
    throw MigrationError("CONFIG_MIGRATION_PATH_INVALID");
  if (!desktop::WellFormedSid(sid)) throw MigrationError("CONFIG_MIGRATION_OWNER_INVALID");
  fs.RequireRealDirectory(old_root);
  fs.RequireRealDirectory(new_root);
  // Tested after both folder checks, so a missing root is an error even when the two are the same.
  if (IsSamePath(old_root, new_root, rules)) return;
  const std::string config = JoinPath(old_root, "config", rules);
  const std::string source = JoinPath(config, sid, rules);
  // A user without an old configuration is a success, and the new root gains no folder.
  if (!fs.Exists(source)) return;
  fs.RequireRealDirectory(config);
  fs.RequireRealDirectory(source);
  auto overlap = [&](const std::string& target) {
    return IsSamePath(source, target, rules) || IsWithinPath(source, target, rules) ||
           IsWithinPath(target, source, rules);
  };
  // Decided on the paths before anything is made: a new root inside the
  // source must not gain folders from a run that is then refused.
  if (overlap(JoinPath(JoinPath(new_root, "config", rules), sid, rules)))
    throw MigrationError("CONFIG_MIGRATION_OVERLAP");
  const std::string target = fs.EnsureSecureConfigDir(new_root, sid);
  // CopyTree gets the path the folder routine returned, not the joined one, so that path is
  // checked as well.
  if (overlap(target)) throw MigrationError("CONFIG_MIGRATION_OVERLAP");
  fs.CopyTree(source, target);
}

}  // namespace zarvo::setuphelper
