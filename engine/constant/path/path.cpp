#include "engine/constant/path/path.h"

#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/platform.h"

namespace zarvo::path {

namespace fs = std::filesystem;

namespace {

struct State {
  std::mutex mu;
  bool init = false;
  std::string home;
  std::vector<std::string> safe;
  bool allow_unsafe = false;

  void Init() {
    if (init) return;
    init = true;
    if (home.empty()) {
      if (auto dir = platform::UserConfigDir()) home = (fs::path(*dir) / "zarvo").string();
      else home = fs::current_path().string();
    }
    if (auto env = platform::GetEnv("SAFE_PATHS")) {
#ifdef _WIN32
      const char sep = ';';
#else
      const char sep = ':';
#endif
      std::string_view rest = *env;
      while (!rest.empty()) {
        auto at = rest.find(sep);
        std::string_view item = rest.substr(0, at);
        if (!item.empty()) safe.emplace_back(fs::absolute(fs::path(item)).lexically_normal().string());
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + 1);
      }
    }
  }
};

State& S() {
  static State s;
  return s;
}

// Lexically inside, after following the links of the parts that exist.
bool Inside(const fs::path& base, const fs::path& p) {
  std::error_code ec;
  fs::path b = fs::weakly_canonical(base, ec);
  if (ec) b = base.lexically_normal();
  fs::path q = fs::weakly_canonical(p, ec);
  if (ec) q = p.lexically_normal();
  fs::path rel = q.lexically_relative(b);
  if (rel.empty()) return false;
  auto first = rel.begin();
  return first == rel.end() || *first != "..";
}

}  // namespace

std::string ErrNotSafePath::Text() const {
  return fmt::format("path is not subpath of home directory or SAFE_PATHS: {} \n allowed paths: [{}]", Path,
                     fmt::join(SafePaths, " "));
}

Error NewErrNotSafePath(std::string path, std::vector<std::string> safePaths) {
  ErrNotSafePath e{std::move(path), std::move(safePaths)};
  std::string text = e.Text();
  return Error::WithPayload(std::move(text), std::move(e));
}

std::string PathRecord::HomeDir() const {
  std::lock_guard lk(S().mu);
  S().Init();
  return S().home;
}

void PathRecord::SetHomeDir(std::string dir) {
  std::lock_guard lk(S().mu);
  S().Init();
  S().home = std::move(dir);
}

std::vector<std::string> PathRecord::SafePaths() const {
  std::lock_guard lk(S().mu);
  S().Init();
  return S().safe;
}

void PathRecord::SetSafePaths(std::vector<std::string> dirs) {
  std::lock_guard lk(S().mu);
  S().Init();
  S().safe = std::move(dirs);
}

void PathRecord::SetAllowUnsafePath(bool allow) {
  std::lock_guard lk(S().mu);
  S().Init();
  S().allow_unsafe = allow;
}

std::string PathRecord::Resolve(std::string_view p) const {
  fs::path path{std::string(p)};
  if (path.is_absolute()) return std::string(p);
  return (fs::path(HomeDir()) / path).lexically_normal().string();
}

bool PathRecord::IsSafePath(std::string_view p) const {
  std::vector<std::string> bases;
  {
    std::lock_guard lk(S().mu);
    S().Init();
    if (S().allow_unsafe) return true;
    bases.push_back(S().home);
    bases.insert(bases.end(), S().safe.begin(), S().safe.end());
  }
  fs::path resolved = Resolve(p);
  for (auto& b : bases)
    if (Inside(b, resolved)) return true;
  return false;
}

std::vector<std::string> PathRecord::AllowedPaths() const {
  std::lock_guard lk(S().mu);
  S().Init();
  std::vector<std::string> out{S().home};
  out.insert(out.end(), S().safe.begin(), S().safe.end());
  return out;
}

PathRecord& Path() {
  static PathRecord p;
  return p;
}

}  // namespace zarvo::path
