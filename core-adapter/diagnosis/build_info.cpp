/*
 * Fills a BuildInfo from compile-time macros, so platform and architecture describe the target the
 * binary was built for.
 */
#include "core-adapter/diagnosis/self_check.h"

namespace zarvo::coreadapter::diagnosis {

extern const char* const kCoreCommit;  // generated at configure time

BuildInfo buildInfo() {
  BuildInfo b;
#if defined(_WIN32)
  b.platform = "windows";
#elif defined(__APPLE__)
  b.platform = "darwin";
#else
  b.platform = "linux";
#endif
#if defined(__x86_64__) || defined(_M_X64)
  b.arch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  b.arch = "arm64";
#else
  b.arch = "unknown";
#endif
#if defined(__clang__)
  // Clang is tested first because it also defines __GNUC__ and would otherwise be reported as gcc.
  b.compiler = "clang " __clang_version__;
#elif defined(__GNUC__)
  b.compiler = "gcc " __VERSION__;
#endif
  b.commit = kCoreCommit;
  return b;
}

}  // namespace zarvo::coreadapter::diagnosis
