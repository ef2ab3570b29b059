// The front door to the geographic data: the process-wide settings, the
// initialisers that make sure a data file is present and readable before a
// rule needs it (downloading it when missing or unreadable), the list-file
// loaders by name, and the cached domain and address matchers.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/component/geodata/router/condition.h"
#include "engine/component/geodata/router/loader.h"

namespace zarvo::geodata {

// --- settings (written by the configuration apply sequence) ---------------
void SetGeodataMode(bool on);  // on: GeoIP from the list file; off: the MMDB
bool GeodataMode();
void SetLoader(std::string_view name);  // "memc" is stored as "memconservative"
std::string LoaderName();
void SetSiteMatcher(std::string_view name);  // "mph"/"hybrid" -> "mph", else "succinct"
std::string SiteMatcher();
void SetGeoIpUrl(std::string url);
void SetMmdbUrl(std::string url);
void SetASNUrl(std::string url);
void SetGeoSiteUrl(std::string url);
std::string GeoIpUrl();
std::string MmdbUrl();
std::string ASNUrl();
std::string GeoSiteUrl();
// geo-auto-update and geo-update-interval (hours): kept for read-back; the
// core layer's update schedule acts on them, the engine does not.
void SetGeoAutoUpdate(bool on);
bool GeoAutoUpdate();
void SetGeoUpdateInterval(int64_t hours);
int64_t GeoUpdateInterval();

// --- loaders ---------------------------------------------------------------
using LoaderImplementationCreator = std::function<std::unique_ptr<router::LoaderImplementation>()>;
// "standard" and "memconservative" are there from the start.
void RegisterGeoDataLoaderImplementationCreator(std::string name, LoaderImplementationCreator creator);

class Loader : public router::LoaderImplementation {
 public:
  virtual Result<std::vector<router::CIDR>> LoadGeoIP(std::string_view country) = 0;
  virtual Result<std::vector<router::Domain>> LoadGeoSite(std::string_view list) = 0;
};
// A new loader instance per call ("unable to locate GeoData loader %s").
Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name);

// The attribute filter of one GeoSite request: every name must be a key of
// one of the entry's attributes (letter case ignored).
struct AttributeList {
  std::vector<std::string> matcher;
  bool IsEmpty() const { return matcher.empty(); }
  bool Match(const router::Domain& d) const;
  std::string String() const;
};

// --- matchers (cached for the process) ---------------------------------------
// "!" only leading negates; "@" separates attribute names.
Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view code);
Result<router::IPMatcherPtr> LoadGeoIPMatcher(std::string_view code);
void ClearGeoSiteCache();
void ClearGeoIPCache();

// Loads list "CN" from the named list file (GeoSite or GeoIP list-file
// name); any other name: "not support name".
Result<void> Verify(std::string_view name);

// --- data files ---------------------------------------------------------------
Result<void> InitGeoSite();
Result<void> InitGeoIP();
Result<void> InitASN();

// Fetches one URL into a file. An implementation fails unless the status is
// 2xx and the whole body arrived; what it leaves at `dest` on failure is
// removed by the caller.
class Downloader {
 public:
  virtual ~Downloader() = default;
  virtual Result<void> Download(const std::string& url, const std::string& dest) = 0;
};
// The engine's HTTP request function with a 90 s limit. Blocks the calling
// thread (never an I/O thread: initialisers run while a configuration is
// applied).
std::shared_ptr<Downloader> HttpDownloader();
// Replaces the downloader (the resource fetcher, tests); nullptr restores
// the HTTP one.
void SetDownloader(std::shared_ptr<Downloader> d);

// Downloads url to dest soundly: into a temporary file beside dest, then
// the kind's check on it, then a rename into place. Nothing is left on
// failure. Exposed for tests.
Result<void> DownloadChecked(const std::string& url, const std::string& dest,
                             const std::function<Result<void>(const std::string& file)>& check);

// Resets settings, verification state and caches (tests).
void ResetForTesting();

}  // namespace zarvo::geodata
