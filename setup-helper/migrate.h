// The migration's steps in their order, over the file-system calls that
// differ per system.
#pragma once

#include <string>

#include "setup-helper/paths.h"

namespace zarvo::setuphelper {

class MigrationFs {
 public:
  virtual ~MigrationFs() = default;
  // Raises "CONFIG_MIGRATION_PATH_INVALID" unless `path` is a real folder
  // (not a link, junction or other reparse point).
  virtual void RequireRealDirectory(const std::string& path) = 0;
  // Whether anything is at `path` (a link counts); raises the file-system
  // error when that cannot be answered.
  virtual bool Exists(const std::string& path) = 0;
  // The host's configuration-folder routine: <root>/config/<sid>, made or
  // verified and secured.
  virtual std::string EnsureSecureConfigDir(const std::string& root, const std::string& sid) = 0;
  // Copies the tree below `source` into `target` without overwriting or
  // following a link; raises the migration's errors.
  virtual void CopyTree(const std::string& source, const std::string& target) = 0;
};

// <old root>/config/<sid> into <new root>/config/<sid>. Raises
// MigrationError and whatever `fs` raises; nothing of the source changes.
void MigrateUserConfig(const std::string& old_root, const std::string& new_root, const std::string& sid,
                       MigrationFs& fs, const PathRules& rules);

std::string JoinPath(const std::string& a, const std::string& b, const PathRules& rules);

}  // namespace zarvo::setuphelper
