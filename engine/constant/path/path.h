// The engine's home directory and the rule for which files configuration
// may name: a path is usable when it lies inside the home directory or one of
// the folders listed in the environment variable SAFE_PATHS.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::path {

// The payload of a refused path (find it with As<ErrNotSafePath>(err)).
struct ErrNotSafePath {
  std::string Path;
  std::vector<std::string> SafePaths;
  std::string Text() const;
};
Error NewErrNotSafePath(std::string path, std::vector<std::string> safePaths);

class PathRecord {
 public:
  std::string HomeDir() const;
  void SetHomeDir(std::string dir);
  // Folders of SAFE_PATHS (read once, at first use; separated by ':' on
  // Unix and ';' on Windows).
  std::vector<std::string> SafePaths() const;
  void SetSafePaths(std::vector<std::string> dirs);
  void SetAllowUnsafePath(bool allow);

  // An absolute path unchanged, else joined under the home directory.
  std::string Resolve(std::string_view p) const;
  // Inside the home directory or a safe path (after resolving symbolic
  // links of the parts that exist), or unsafe paths are allowed.
  bool IsSafePath(std::string_view p) const;
  // The home directory followed by the safe paths (for ErrNotSafePath).
  std::vector<std::string> AllowedPaths() const;
};

// The process's record.
PathRecord& Path();

}  // namespace zarvo::path
