#include "engine/constant/path/path.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/common/text/strconv.h"
#include "engine/common/text/unicode.h"
#include "engine/common/utils/utils.h"
#include "engine/constant/version.h"
#include "platform/platform.h"

namespace zarvo::path {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
constexpr char kListSeparator = ';';
constexpr bool kWindowsNames = true;
#else
constexpr char kListSeparator = ':';
constexpr bool kWindowsNames = false;
#endif

// filepath.Join: the parts joined and cleaned, no trailing separator.
std::string Join(std::string_view dir, std::string_view name) {
  fs::path p = fs::path(std::string(dir)) / fs::path(std::string(name));
  p = p.lexically_normal();
  if (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  std::string out = p.string();
  return out.empty() ? "." : out;
}

// The path with the symbolic links of its existing parts followed; the
// plain cleaned path when that fails.
fs::path Real(const fs::path& p) {
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// The relative path from base to p can be computed and stays below base.
bool Inside(const fs::path& base, const fs::path& p) {
  // A relative base never contains an absolute path, nor the other way.
  if (base.is_absolute() != p.is_absolute()) return false;
  fs::path rel = Real(p).lexically_relative(Real(base));
  if (rel.empty() || rel.is_absolute() || rel.has_root_name()) return false;
  for (const auto& part : rel) {
    if (part == "..") return false;
    if (kWindowsNames && IsReservedDeviceName(part.string())) return false;
  }
  return true;
}

std::vector<std::string> SplitSafePaths(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    size_t at = list.find(kListSeparator);
    std::string_view item = text::TrimSpace(list.substr(0, at));
    if (!item.empty()) out.emplace_back(item);
    if (at == std::string_view::npos) break;
    list.remove_prefix(at + 1);
  }
  return out;
}

std::string DefaultHome() {
  std::string user;
  if (auto h = platform::UserHomeDir()) {
    user = *h;
  } else {
    std::error_code ec;
    user = fs::current_path(ec).string();
  }
  std::string candidate = Join(Join(user, ".config"), constant::kEngineName);
  std::error_code ec;
  [[maybe_unused]] fs::file_status st = fs::status(candidate, ec);
  if (ec) {
    if (auto xdg = platform::GetEnv("XDG_CONFIG_HOME")) return Join(*xdg, constant::kEngineName);
  }
  return candidate;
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

bool IsReservedDeviceName(std::string_view element) {
  // The device part is what comes before the first dot, without trailing
  // blanks: "nul.txt" and "CON " open the devices too.
  std::string_view base = element.substr(0, element.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper;
  for (char c : base) upper += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
    if (upper == name) return true;
  if (upper.size() >= 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
    std::string_view digit = std::string_view(upper).substr(3);
    // COM1-COM9 and the superscript ones Windows also maps (¹ ² ³).
    if (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') return true;
    if (digit == "\xc2\xb9" || digit == "\xc2\xb2" || digit == "\xc2\xb3") return true;
  }
  return false;
}

std::unique_ptr<PathRecord> PathRecord::FromEnvironment() {
  auto r = std::make_unique<PathRecord>();
  r->home_ = DefaultHome();
  if (auto skip = platform::GetEnv("SKIP_SAFE_PATH_CHECK"))
    r->allow_unsafe_ = text::ParseBool(*skip).value_or(false);
  if (auto list = platform::GetEnv("SAFE_PATHS")) r->safe_ = SplitSafePaths(*list);
  return r;
}

std::string PathRecord::HomeDir() const {
  std::lock_guard lk(mu_);
  return home_;
}

void PathRecord::SetHomeDir(std::string dir) {
  std::lock_guard lk(mu_);
  home_ = std::move(dir);
}

void PathRecord::SetConfigPathRoot(std::string dir) {
  std::lock_guard lk(mu_);
  root_ = std::move(dir);
}

std::vector<std::string> PathRecord::SafePaths() const {
  std::lock_guard lk(mu_);
  return safe_;
}

void PathRecord::SetSafePaths(std::vector<std::string> dirs) {
  std::lock_guard lk(mu_);
  safe_ = std::move(dirs);
}

bool PathRecord::AllowUnsafePath() const {
  std::lock_guard lk(mu_);
  return allow_unsafe_;
}

void PathRecord::SetAllowUnsafePath(bool allow) {
  std::lock_guard lk(mu_);
  allow_unsafe_ = allow;
}

std::string PathRecord::Resolve(std::string_view p) const {
  if (fs::path(std::string(p)).is_absolute()) return std::string(p);
  std::string root;
  {
    std::lock_guard lk(mu_);
    root = RootLocked();
  }
  return Join(root, p);
}

bool PathRecord::IsSafePath(std::string_view p) const {
  std::vector<std::string> bases;
  std::string home;
  {
    std::lock_guard lk(mu_);
    if (allow_unsafe_) return true;
    home = RootLocked();
    bases.push_back(home);
    bases.insert(bases.end(), safe_.begin(), safe_.end());
  }
  fs::path resolved =
      fs::path(std::string(p)).is_absolute() ? fs::path(std::string(p)) : fs::path(Join(home, p));
  return std::any_of(bases.begin(), bases.end(), [&](const std::string& b) { return Inside(b, resolved); });
}

std::vector<std::string> PathRecord::AllowedPaths() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out{RootLocked()};
  out.insert(out.end(), safe_.begin(), safe_.end());
  return out;
}

Error PathRecord::ErrNotSafePath(std::string_view p) const {
  return NewErrNotSafePath(std::string(p), AllowedPaths());
}

std::string PathRecord::GetPathByHash(std::string_view folder, std::string_view key) const {
  return Join(Join(HomeDir(), folder), utils::MakeHash(key).String());
}

std::string PathRecord::Cache() const { return Join(HomeDir(), "cache.db"); }

std::string PathRecord::GetAssetLocation(std::string_view name) const { return Join(HomeDir(), name); }

std::string PathRecord::Lookup(std::initializer_list<std::string_view> wanted, int remember,
                               std::string_view fallback) const {
  // One snapshot of the home directory for the whole lookup, so the path
  // returned always pairs the folder listed with the name found in it.
  std::string home = HomeDir();
  std::error_code ec;
  fs::directory_iterator it(home, ec);
  if (ec) return "";
  std::vector<std::string> files;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return "";
    std::error_code sec;
    if (it->symlink_status(sec).type() == fs::file_type::directory) continue;
    files.push_back(it->path().filename().string());
  }
  if (ec) return "";
  std::sort(files.begin(), files.end());
  for (const std::string& name : files) {
    for (std::string_view w : wanted) {
      if (!text::EqualFold(name, w)) continue;
      if (remember >= 0) {
        std::lock_guard lk(mu_);
        names_[remember] = name;
      }
      return Join(home, name);
    }
  }
  return Join(home, fallback.empty() ? Remembered(remember) : std::string(fallback));
}

std::string PathRecord::MMDB() const {
  return Lookup({"Country.mmdb", "geoip.db", "geoip.vexadb"}, -1, "geoip.vexadb");
}
std::string PathRecord::ASN() const { return Lookup({"ASN.mmdb"}, kASN, {}); }
std::string PathRecord::GeoIP() const { return Lookup({"GeoIP.dat"}, kGeoIP, "GeoIP.dat"); }
std::string PathRecord::GeoSite() const { return Lookup({"GeoSite.dat"}, kGeoSite, "GeoSite.dat"); }
std::string PathRecord::BundleHRS() const { return Lookup({"BundleHRS.7z"}, kBundle, {}); }

std::string PathRecord::Remembered(int which) const {
  std::lock_guard lk(mu_);
  return names_[which];
}

std::string PathRecord::GeoSiteName() const { return Remembered(kGeoSite); }
std::string PathRecord::GeoIPName() const { return Remembered(kGeoIP); }
std::string PathRecord::ASNName() const { return Remembered(kASN); }
std::string PathRecord::BundleHRSName() const { return Remembered(kBundle); }

PathRecord& Path() {
  static std::unique_ptr<PathRecord> p = PathRecord::FromEnvironment();
  return *p;
}

namespace {
// The record is made as the program loads, so the environment it reads is
// the one the process started with.
[[maybe_unused]] const PathRecord& kLoaded = Path();
}  // namespace

}  // namespace zarvo::path
