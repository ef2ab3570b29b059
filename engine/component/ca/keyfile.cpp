/*
 * Resolves and checks configured paths, reads files whole and builds the error for a text that
 * worked neither as inline data nor as a path.
 */
#include "engine/component/ca/keyfile.h"

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "engine/constant/path/path.h"

namespace zarvo::ca {

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Saved at once, since later calls may change errno; a value of 0 is reported as ENOENT.
    int e = errno;
    return Fail(Errorf("open {}: {}", path, Error::FromErrno(e ? e : ENOENT)));
  }
  std::ostringstream ss;
  // An empty file sets the failbit of ss, but str still returns an empty string, so it is no
  // error.
  ss << in.rdbuf();
  return ss.str();
}

Result<std::vector<std::string>> ResolveSafePaths(const std::vector<std::string>& texts) {
  auto& P = path::Path();
  std::vector<std::string> paths;
  paths.reserve(texts.size());
  for (const auto& t : texts) paths.push_back(P.Resolve(t));
  for (const auto& p : paths)
    if (!P.IsSafePath(p)) return Fail(path::NewErrNotSafePath(p, P.AllowedPaths()));
  return paths;
}

Error ParseFailed(std::string_view what, std::string_view formatErr, const Error& pathErr) {
  return Error::Wrapping(fmt::format("parse {} failed, maybe format error:{}, or path error: {}", what,
                                     formatErr, pathErr.Text()),
                         {pathErr});
}

}  // namespace zarvo::ca
