// The engine's file locations: the home directory, where the geo databases,
// the cache file and the rule-set bundle live, how downloaded provider files
// are named, and the rule for which files configuration may name (inside
// the home directory or a folder listed in SAFE_PATHS).
#pragma once

#include <memory>
#include <mutex>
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

// Whether one path element names a Windows device ("NUL", "com1.txt",
// "CON "): such a name opens the device wherever it appears.
bool IsReservedDeviceName(std::string_view element);

class PathRecord {
 public:
  // A record as the program makes it at load:
  // - home: <user home>/.config/harlun, or $XDG_CONFIG_HOME/harlun when that
  //   folder is missing and XDG_CONFIG_HOME is set (the working folder
  //   stands in for an unknown user home);
  // - SKIP_SAFE_PATH_CHECK read as a boolean (1, t, true ...; anything
  //   else is false);
  // - SAFE_PATHS split at ':' (';' on Windows), elements trimmed, empty
  //   ones dropped.
  static std::unique_ptr<PathRecord> FromEnvironment();

  PathRecord() = default;
  PathRecord(const PathRecord&) = delete;
  PathRecord& operator=(const PathRecord&) = delete;

  std::string HomeDir() const;
  // The core replaces the home directory with its data folder when it
  // initialises.
  void SetHomeDir(std::string dir);
  // The folder the configuration's own file paths (keys, certificates,
  // provider files, the web UI) are resolved against and must lie in, in
  // place of the home directory; empty: the home directory. The validation
  // child keeps the engine's own files in a scratch home but judges the
  // candidate's paths by the folder the engine will run with.
  void SetConfigPathRoot(std::string dir);
  // "config.yaml".
  std::string ConfigFile() const { return "config.yaml"; }
  std::vector<std::string> SafePaths() const;
  void SetSafePaths(std::vector<std::string> dirs);
  bool AllowUnsafePath() const;
  void SetAllowUnsafePath(bool allow);

  // An absolute path unchanged, else joined under the home directory (the
  // configuration's path root when one is set, as for the three below).
  std::string Resolve(std::string_view p) const;
  // Unsafe paths allowed, or the resolved path lies inside the home
  // directory or a safe path. Symbolic links of the parts that exist are
  // followed first, so a link cannot lead out.
  bool IsSafePath(std::string_view p) const;
  // The home directory followed by the safe paths.
  std::vector<std::string> AllowedPaths() const;
  // The error for a refused p, listing AllowedPaths.
  Error ErrNotSafePath(std::string_view p) const;

  // home/folder/<32 lower-case hex digits of the MD5 of key>: the name of a
  // downloaded provider file (folder "proxies" or "rules", the URL as key).
  std::string GetPathByHash(std::string_view folder, std::string_view key) const;
  // home/cache.db.
  std::string Cache() const;
  // home/name.
  std::string GetAssetLocation(std::string_view name) const;

  // Data files, looked up in the home directory in any letter case: the
  // first file (folders are skipped) in byte order of the names wins. An
  // unreadable home directory gives "". ASN, BundleHRS, GeoIP and GeoSite
  // remember the name found in its own letter case; without a match they
  // give the remembered ASN and bundle names, and "GeoIP.dat" and
  // "GeoSite.dat".
  std::string MMDB() const;  // Country.mmdb, geoip.db or geoip.vexadb
  std::string ASN() const;
  std::string GeoIP() const;
  std::string GeoSite() const;
  std::string BundleHRS() const;
  // The data-file names as last found ("GeoSite.dat", "GeoIP.dat",
  // "ASN.mmdb", "BundleHRS.7z" until a lookup finds another spelling).
  std::string GeoSiteName() const;
  std::string GeoIPName() const;
  std::string ASNName() const;
  std::string BundleHRSName() const;

 private:
  enum NameSlot { kGeoSite, kGeoIP, kASN, kBundle, kRememberedCount };
  std::string Lookup(std::initializer_list<std::string_view> wanted, int remember,
                     std::string_view fallback) const;
  std::string Remembered(int which) const;
  // The configuration's path root, else home_; under mu_.
  const std::string& RootLocked() const { return root_.empty() ? home_ : root_; }

  mutable std::mutex mu_;
  std::string home_;
  std::string root_;
  std::vector<std::string> safe_;
  bool allow_unsafe_ = false;
  mutable std::string names_[kRememberedCount] = {"GeoSite.dat", "GeoIP.dat", "ASN.mmdb", "BundleHRS.7z"};
};

// The process's record, made from the environment when the program loads.
PathRecord& Path();

}  // namespace zarvo::path
