// Lexical path rules of the migration: normalisation, sameness and
// containment, and the check of a walked entry's relative path. Pure text
// functions, so both systems' rules are tested on either system.
#pragma once

#include <string>
#include <string_view>

namespace zarvo::setuphelper {

struct PathRules {
  // Windows: "\" and "/" separate, roots are "X:\" or "\\server\share\",
  // normal form uses "\". Otherwise "/" alone.
  bool windows = false;
  // Folds a normal path for comparison ignoring case (Windows: ordinal
  // upper case); null compares exactly.
  std::string (*fold)(std::string_view) = nullptr;
};

// The rules of the system the program runs on.
PathRules NativePathRules();

// Lexical normal form: separators unified and collapsed, "." dropped, ".."
// folded into its parent (never above the root), no trailing separator
// except the root's own.
std::string NormalPath(std::string_view p, const PathRules& rules);
bool IsAbsolutePath(std::string_view p, const PathRules& rules);
// True when the normal path is nothing but its root ("/", "C:\").
bool IsRootOnly(std::string_view p, const PathRules& rules);

// Both normal forms compared whole (ignoring case where the rules fold).
bool IsSamePath(std::string_view a, std::string_view b, const PathRules& rules);
// `path` lies below `base`: the base's normal form plus a separator is a
// prefix of the path's. A path equal to the base is not within it.
bool IsWithinPath(std::string_view path, std::string_view base, const PathRules& rules);
// A walked entry's path relative to the source: not empty, not absolute,
// no ".." element.
bool IsSafeRelative(std::string_view rel, const PathRules& rules);

}  // namespace zarvo::setuphelper
