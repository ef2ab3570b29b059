#include "engine/component/geodata/geodata.h"

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include "engine/common/singleflight/singleflight.h"
#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/component/geodata/memconservative/memconservative.h"
#include "engine/component/geodata/standard/standard.h"
#include "engine/component/mmdb/mmdb.h"
#include "engine/constant/path/path.h"
#include "engine/log/log.h"

namespace zarvo::geodata {

namespace fs = std::filesystem;

namespace {

struct Settings {
  std::atomic<bool> mode{false};
  std::mutex mu;  // guards the texts
  std::string loader = "memconservative";
  std::string siteMatcher = "succinct";
  std::string geoIpUrl, mmdbUrl, asnUrl, geoSiteUrl;
  std::shared_ptr<Downloader> downloader;
};
Settings& S() {
  static Settings s;
  return s;
}

std::string Get(std::string Settings::*f) {
  std::lock_guard lk(S().mu);
  return S().*f;
}
void Put(std::string Settings::*f, std::string v) {
  std::lock_guard lk(S().mu);
  S().*f = std::move(v);
}

struct Registry {
  std::mutex mu;
  std::map<std::string, LoaderImplementationCreator, std::less<>> m;
};
Registry& Loaders() {
  static Registry* r = [] {
    auto* r = new Registry;
    r->m["standard"] = [] { return std::make_unique<standard::Loader>(); };
    r->m["memconservative"] = [] { return std::make_unique<memconservative::Loader>(); };
    return r;
  }();
  return *r;
}

class LoaderImpl final : public Loader {
 public:
  explicit LoaderImpl(std::unique_ptr<router::LoaderImplementation> impl) : impl_(std::move(impl)) {}
  Result<std::vector<router::CIDR>> LoadGeoIP(std::string_view country) override {
    return impl_->LoadIPByPath(path::Path().GeoIPName(), country);
  }
  Result<std::vector<router::Domain>> LoadGeoSite(std::string_view list) override {
    return impl_->LoadSiteByPath(path::Path().GeoSiteName(), list);
  }
  Result<std::vector<router::CIDR>> LoadIPByBytes(std::string_view b, std::string_view c) override {
    return impl_->LoadIPByBytes(b, c);
  }
  Result<std::vector<router::CIDR>> LoadIPByPath(std::string_view f, std::string_view c) override {
    return impl_->LoadIPByPath(f, c);
  }
  Result<std::vector<router::Domain>> LoadSiteByBytes(std::string_view b, std::string_view l) override {
    return impl_->LoadSiteByBytes(b, l);
  }
  Result<std::vector<router::Domain>> LoadSiteByPath(std::string_view f, std::string_view l) override {
    return impl_->LoadSiteByPath(f, l);
  }

 private:
  std::unique_ptr<router::LoaderImplementation> impl_;
};

struct Caches {
  singleflight::Group<std::vector<router::Domain>> domainList{true};
  singleflight::Group<router::DomainMatcherPtr> geoSiteMatcher{true};
  singleflight::Group<router::IPMatcherPtr> geoIPMatcher{true};
};
Caches& C() {
  static Caches c;
  return c;
}

// Verification state, each guarded by its initialiser's mutex.
struct InitState {
  std::mutex geoSiteMu, geoIPMu, asnMu;
  int geoSiteVerified = 0;  // 0/1
  int geoIPState = 0;  // 0 nothing, 1 list file, 2 MMDB
  bool asnVerified = false;
};
InitState& I() {
  static InitState i;
  return i;
}

std::vector<std::string> ParseAttrs(const std::vector<std::string_view>& parts) {
  std::vector<std::string> out;
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string a = text::ToLower(text::TrimSpace(parts[i]));
    if (!a.empty()) out.push_back(std::move(a));
  }
  return out;
}

std::vector<std::string_view> SplitAt(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, p - start));
    start = p + 1;
  }
}

bool Missing(const std::string& p) {
  std::error_code ec;
  (void)fs::status(p, ec);
  return ec == std::errc::no_such_file_or_directory;
}

// The whole list decodes.
template <class List>
Result<void> CheckList(const std::string& file, Result<List> (*decode)(std::string_view)) {
  auto b = standard::ReadFile(file);
  if (!b) return Fail(b.error());
  auto l = decode(*b);
  if (!l) return Fail(l.error());
  return {};
}
Result<void> CheckSiteList(const std::string& file) { return CheckList(file, &router::UnmarshalGeoSiteList); }
Result<void> CheckIPList(const std::string& file) { return CheckList(file, &router::UnmarshalGeoIPList); }
Result<void> CheckMmdb(const std::string& file) {
  auto r = mmdb::Open(file);
  if (!r) return Fail(r.error());
  return {};
}

Result<void> Download(const std::string& dest, const std::string& url,
                      Result<void> (*check)(const std::string&)) {
  return DownloadChecked(url, dest, check);
}

Result<void> RemoveFile(const std::string& p) {
  std::error_code ec;
  if (!fs::remove(p, ec) && ec) return Fail(Error::FromCode(ec, "remove " + p));
  return {};
}

}  // namespace

// --- settings -------------------------------------------------------------------

void SetGeodataMode(bool on) { S().mode = on; }
bool GeodataMode() { return S().mode; }
void SetLoader(std::string_view name) {
  Put(&Settings::loader, name == "memc" ? std::string("memconservative") : std::string(name));
}
std::string LoaderName() { return Get(&Settings::loader); }
void SetSiteMatcher(std::string_view name) {
  Put(&Settings::siteMatcher, name == "mph" || name == "hybrid" ? "mph" : "succinct");
}
std::string SiteMatcher() { return Get(&Settings::siteMatcher); }
void SetGeoIpUrl(std::string url) { Put(&Settings::geoIpUrl, std::move(url)); }
void SetMmdbUrl(std::string url) { Put(&Settings::mmdbUrl, std::move(url)); }
void SetASNUrl(std::string url) { Put(&Settings::asnUrl, std::move(url)); }
void SetGeoSiteUrl(std::string url) { Put(&Settings::geoSiteUrl, std::move(url)); }
std::string GeoIpUrl() { return Get(&Settings::geoIpUrl); }
std::string MmdbUrl() { return Get(&Settings::mmdbUrl); }
std::string ASNUrl() { return Get(&Settings::asnUrl); }
std::string GeoSiteUrl() { return Get(&Settings::geoSiteUrl); }

namespace {
std::atomic<bool> geoAutoUpdate{false};
std::atomic<int64_t> geoUpdateInterval{24};
}  // namespace

void SetGeoAutoUpdate(bool on) { geoAutoUpdate.store(on); }
bool GeoAutoUpdate() { return geoAutoUpdate.load(); }
void SetGeoUpdateInterval(int64_t hours) { geoUpdateInterval.store(hours); }
int64_t GeoUpdateInterval() { return geoUpdateInterval.load(); }

// --- loaders ----------------------------------------------------------------------

void RegisterGeoDataLoaderImplementationCreator(std::string name, LoaderImplementationCreator creator) {
  std::lock_guard lk(Loaders().mu);
  Loaders().m[std::move(name)] = std::move(creator);
}

Result<std::unique_ptr<Loader>> GetGeoDataLoader(std::string_view name) {
  LoaderImplementationCreator creator;
  {
    std::lock_guard lk(Loaders().mu);
    auto it = Loaders().m.find(name);
    if (it == Loaders().m.end()) return Fail(text::Errorf("unable to locate GeoData loader %s", name));
    creator = it->second;
  }
  return std::unique_ptr<Loader>(std::make_unique<LoaderImpl>(creator()));
}

bool AttributeList::Match(const router::Domain& d) const {
  for (const auto& name : matcher) {
    bool found = false;
    for (const auto& a : d.Attribute) {
      if (text::EqualFold(a.Key, name)) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

std::string AttributeList::String() const {
  std::string s;
  for (size_t i = 0; i < matcher.size(); ++i) {
    if (i) s += ",";
    s += matcher[i];
  }
  return s;
}

// --- matchers -----------------------------------------------------------------------

Result<router::DomainMatcherPtr> LoadGeoSiteMatcher(std::string_view code) {
  static const Error kEmpty("country code could not be empty");
  if (code.empty()) return Fail(kEmpty);
  bool Not = false;
  if (code[0] == '!') {
    Not = true;
    code.remove_prefix(1);
    if (code.empty()) return Fail(kEmpty);
  }
  const std::string lowered = text::ToLower(code);
  auto parts = SplitAt(lowered, '@');
  std::string listName(text::TrimSpace(parts[0]));
  AttributeList attrs{ParseAttrs(parts)};
  if (listName.empty()) return Fail(text::Errorf("empty listname in rule: %s", lowered));
  std::string key = attrs.IsEmpty() ? listName : listName + "@" + attrs.String();

  auto r = C().geoSiteMatcher.Do(key, [&]() -> Result<router::DomainMatcherPtr> {
    log::Infoln("Load GeoSite rule: %s", key);
    auto domains = C().domainList.Do(listName, [&]() -> Result<std::vector<router::Domain>> {
      auto loader = GetGeoDataLoader(LoaderName());
      if (!loader) return Fail(loader.error());
      return (*loader)->LoadGeoSite(listName);
    });
    if (domains.Err) {
      if (!domains.Shared) C().domainList.Forget(listName);
      return Fail(*domains.Err);
    }
    std::vector<router::Domain> list;
    if (!attrs.IsEmpty()) {
      for (const auto& d : domains.Val) {
        if (attrs.Match(d)) list.push_back(d);
      }
      if (list.empty()) log::Warnln("attribute match no rule: geosite: %s", lowered);
    } else {
      if (lowered.find('@') != std::string::npos) log::Warnln("empty attribute list: %s", lowered);
      list = domains.Val;
    }
    if (SiteMatcher() == "mph") return router::NewMphMatcherGroup(list);
    return router::NewSuccinctMatcherGroup(list);
  });
  if (r.Err) {
    if (!r.Shared) C().geoSiteMatcher.Forget(key);
    return Fail(*r.Err);
  }
  if (Not) return router::NewNotDomainMatcherGroup(r.Val);
  return r.Val;
}

Result<router::IPMatcherPtr> LoadGeoIPMatcher(std::string_view code) {
  if (code.empty()) return Fail(Error("country code could not be empty"));
  bool Not = false;
  if (code[0] == '!') {
    Not = true;
    code.remove_prefix(1);
  }
  const std::string country = text::ToLower(code);
  auto r = C().geoIPMatcher.Do(country, [&]() -> Result<router::IPMatcherPtr> {
    log::Infoln("Load GeoIP rule: %s", country);
    auto loader = GetGeoDataLoader(LoaderName());
    if (!loader) return Fail(loader.error());
    auto cidrs = (*loader)->LoadGeoIP(country);
    if (!cidrs) return Fail(cidrs.error());
    return router::NewGeoIPMatcher(*cidrs);
  });
  if (r.Err) {
    if (!r.Shared) {
      C().geoIPMatcher.Forget(country);
      log::Warnln("Load GeoIP rule: %s", country);
    }
    return Fail(*r.Err);
  }
  if (Not) return router::NewNotIpMatcherGroup(r.Val);
  return r.Val;
}

void ClearGeoSiteCache() {
  C().domainList.Reset();
  C().geoSiteMatcher.Reset();
}

void ClearGeoIPCache() { C().geoIPMatcher.Reset(); }

Result<void> Verify(std::string_view name) {
  if (name == path::Path().GeoSiteName()) {
    auto r = LoadGeoSiteMatcher("CN");
    if (!r) return Fail(r.error());
    return {};
  }
  if (name == path::Path().GeoIPName()) {
    auto r = LoadGeoIPMatcher("CN");
    if (!r) return Fail(r.error());
    return {};
  }
  return Fail(Error("not support name"));
}

// --- data files -------------------------------------------------------------------------

namespace {

// One data file: where it lives, where it comes from, how a download is
// checked, and the names its messages use.
struct DataFile {
  std::string path, url;
  std::string listName;  // what Verify and the loaders go by (list files)
  Result<void> (*check)(const std::string&);
  const char* name;         // "can't download <name>" for a missing file
  const char* invalidName;  // "can't remove invalid <...>", and the re-download
};

Error CantDownload(const char* what, const Error& e) {
  return Error(text::Sprintf("can't download %s: %s", what, e.Text()));
}

// Step 1 of an initialiser: a missing file is downloaded.
Result<bool> DownloadIfMissing(const DataFile& f, const char* findLine) {
  if (!Missing(f.path)) return false;
  log::Infoln(findLine);
  if (auto r = Download(f.path, f.url, f.check); !r) return Fail(CantDownload(f.name, r.error()));
  return true;
}

// An unreadable file is removed and downloaded again (checked like any
// download, so junk never stays).
Result<void> Replace(const DataFile& f) {
  if (auto rm = RemoveFile(f.path); !rm) {
    return Fail(Error(text::Sprintf("can't remove invalid %s: %s", f.invalidName, rm.error().Text())));
  }
  if (auto r = Download(f.path, f.url, f.check); !r) return Fail(CantDownload(f.invalidName, r.error()));
  return {};
}

// The list-file initialisers (GeoSite, and GeoIP in geodata mode): a
// download lowers the state to 0, a passed or replaced file raises it to
// `verified`.
Result<void> InitList(const DataFile& f, const char* findLine, const char* finishLine, const char* invalidLine,
                      int& state, int verified) {
  auto got = DownloadIfMissing(f, findLine);
  if (!got) return Fail(got.error());
  if (*got) {
    log::Infoln(finishLine);
    state = 0;
  }
  if (state != verified) {
    if (auto v = Verify(f.listName); !v) {
      log::Warnln(invalidLine, v.error().Text());
      if (auto r = Replace(f); !r) return r;
    }
    state = verified;
  }
  return {};
}

}  // namespace

Result<void> InitGeoSite() {
  std::lock_guard lk(I().geoSiteMu);
  DataFile f{path::Path().GeoSite(), GeoSiteUrl(), path::Path().GeoSiteName(), CheckSiteList, "GeoSite.dat",
             "GeoSite.dat"};
  return InitList(f, "Can't find GeoSite.dat, start download", "Download GeoSite.dat finish",
                  "GeoSite.dat invalid, remove and download: %s", I().geoSiteVerified, 1);
}

Result<void> InitGeoIP() {
  std::lock_guard lk(I().geoIPMu);
  if (GeodataMode()) {
    DataFile f{path::Path().GeoIP(), GeoIpUrl(), path::Path().GeoIPName(), CheckIPList, "GeoIP.dat", "GeoIP.dat"};
    return InitList(f, "Can't find GeoIP.dat, start download", "Download GeoIP.dat finish",
                    "GeoIP.dat invalid, remove and download: %s", I().geoIPState, 1);
  }
  DataFile f{path::Path().MMDB(), MmdbUrl(), "", CheckMmdb, "MMDB", "MMDB"};
  // No completion line and no change of state here.
  if (auto got = DownloadIfMissing(f, "Can't find MMDB, start download"); !got) return Fail(got.error());
  if (I().geoIPState != 2) {
    if (!mmdb::Verify(f.path)) {
      log::Warnln("MMDB invalid, remove and download");
      if (auto r = Replace(f); !r) return r;
      mmdb::ReloadIP();  // an opener that failed on the old file tries the new one
    }
    I().geoIPState = 2;
  }
  return {};
}

Result<void> InitASN() {
  std::lock_guard lk(I().asnMu);
  DataFile f{path::Path().ASN(), ASNUrl(), "", CheckMmdb, "ASN.mmdb", "ASN"};
  auto got = DownloadIfMissing(f, "Can't find ASN.mmdb, start download");
  if (!got) return Fail(got.error());
  if (*got) {
    log::Infoln("Download ASN.mmdb finish");
    I().asnVerified = false;
  }
  if (!I().asnVerified) {
    if (!mmdb::Verify(f.path)) {
      log::Warnln("ASN invalid, remove and download");
      if (auto r = Replace(f); !r) return r;
      mmdb::ReloadASN();
    }
    I().asnVerified = true;
  }
  return {};
}

Result<void> DownloadChecked(const std::string& url, const std::string& dest,
                             const std::function<Result<void>(const std::string& file)>& check) {
  std::shared_ptr<Downloader> d;
  {
    std::lock_guard lk(S().mu);
    d = S().downloader;
  }
  if (!d) d = HttpDownloader();
  // Beside the target, so the rename stays on one file system.
  const std::string tmp = dest + ".download";
  auto done = [&](Result<void> r) -> Result<void> {
    if (!r) {
      std::error_code ec;
      fs::remove(tmp, ec);
    }
    return r;
  };
  if (auto r = d->Download(url, tmp); !r) return done(Fail(r.error()));
  if (check) {
    if (auto r = check(tmp); !r) return done(Fail(r.error()));
  }
  std::error_code ec;
  fs::rename(tmp, dest, ec);
  if (ec) return done(Fail(Error::FromCode(ec, "rename " + tmp)));
  return {};
}

void SetDownloader(std::shared_ptr<Downloader> d) {
  std::lock_guard lk(S().mu);
  S().downloader = std::move(d);
}

void ResetForTesting() {
  SetGeodataMode(false);
  SetLoader("memconservative");
  SetSiteMatcher("succinct");
  SetGeoIpUrl("");
  SetMmdbUrl("");
  SetASNUrl("");
  SetGeoSiteUrl("");
  SetDownloader(nullptr);
  ClearGeoSiteCache();
  ClearGeoIPCache();
  std::scoped_lock lk(I().geoSiteMu, I().geoIPMu, I().asnMu);
  I().geoSiteVerified = 0;
  I().geoIPState = 0;
  I().asnVerified = false;
}

}  // namespace zarvo::geodata
