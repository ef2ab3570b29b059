#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "engine/constant/path/path.h"
#include "tests/support/peers.h"

namespace zarvo::path {
namespace {

namespace fs = std::filesystem;

// Sets (or unsets) environment variables for one test and restores them.
class ScopedEnv {
 public:
  ScopedEnv& Set(const char* name, std::optional<std::string> value) {
    if (!saved_.contains(name)) {
      const char* old = ::getenv(name);
      saved_.emplace(name, old ? std::optional<std::string>(old) : std::nullopt);
    }
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
    return *this;
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

void Touch(const std::string& file) { std::ofstream(file) << "x"; }

TEST(PathTest, ResolveAndSafety) {
  testing::TempDir home, safe, outside;
  Path().SetHomeDir(home.path());
  Path().SetSafePaths({safe.path()});
  EXPECT_EQ(Path().Resolve("certs/a.pem"), home.path() + "/certs/a.pem");
  EXPECT_EQ(Path().Resolve("/abs/a.pem"), "/abs/a.pem");

  struct Case {
    std::string path;
    bool safe;
  } cases[] = {
      {"a.pem", true},
      {"sub/dir/a.pem", true},
      {"sub/../a.pem", true},
      {"../a.pem", false},
      {home.path(), true},
      {safe.path() + "/x.pem", true},
      {outside.path() + "/x.pem", false},
      {safe.path() + "/../x.pem", false},
  };
  for (auto& c : cases) EXPECT_EQ(Path().IsSafePath(c.path), c.safe) << c.path;

  // A link inside the home directory that points outside is judged by its
  // target.
  fs::create_directory_symlink(outside.path(), home.path() + "/escape");
  EXPECT_FALSE(Path().IsSafePath("escape/x.pem"));

  Path().SetAllowUnsafePath(true);
  EXPECT_TRUE(Path().IsSafePath("/etc/passwd"));
  Path().SetAllowUnsafePath(false);

  Error e = NewErrNotSafePath("/etc/x", Path().AllowedPaths());
  EXPECT_EQ(e.Text(), "path is not subpath of home directory or SAFE_PATHS: /etc/x \n allowed paths: [" +
                          home.path() + " " + safe.path() + "]");
  ASSERT_NE(As<ErrNotSafePath>(e), nullptr);
  EXPECT_EQ(As<ErrNotSafePath>(e)->Path, "/etc/x");
  Error m = Path().ErrNotSafePath("/etc/y");
  EXPECT_EQ(As<ErrNotSafePath>(m)->SafePaths, (std::vector<std::string>{home.path(), safe.path()}));
}

TEST(PathTest, HomeDirectoryRule) {
  testing::TempDir user, xdg;
  ScopedEnv env;
  env.Set("HOME", user.path()).Set("SKIP_SAFE_PATH_CHECK", std::nullopt).Set("SAFE_PATHS", std::nullopt);

  // No ~/.config/harlun: XDG_CONFIG_HOME decides when it is set.
  env.Set("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(PathRecord::FromEnvironment()->HomeDir(), user.path() + "/.config/harlun");
  env.Set("XDG_CONFIG_HOME", xdg.path());
  EXPECT_EQ(PathRecord::FromEnvironment()->HomeDir(), xdg.path() + "/harlun");
  // Once the folder exists it wins over XDG_CONFIG_HOME.
  fs::create_directories(user.path() + "/.config/harlun");
  EXPECT_EQ(PathRecord::FromEnvironment()->HomeDir(), user.path() + "/.config/harlun");

  auto r = PathRecord::FromEnvironment();
  EXPECT_EQ(r->ConfigFile(), "config.yaml");
  r->SetHomeDir("/data/core");
  EXPECT_EQ(r->HomeDir(), "/data/core");
  EXPECT_EQ(r->Cache(), "/data/core/cache.db");
  EXPECT_EQ(r->GetAssetLocation("Country.mmdb"), "/data/core/Country.mmdb");
  EXPECT_EQ(r->Resolve("rules/../proxies/a.yaml"), "/data/core/proxies/a.yaml");
  EXPECT_EQ(r->Resolve("sub/dir/"), "/data/core/sub/dir");
}

TEST(PathTest, SafetySwitchesFromTheEnvironment) {
  ScopedEnv env;
  env.Set("SAFE_PATHS", std::nullopt);
  const std::pair<std::optional<std::string>, bool> skips[] = {
      {"1", true},     {"t", true},  {"T", true},           {"true", true}, {"TRUE", true},
      {"True", true},  {"0", false}, {"false", false},      {"yes", false}, {"on", false},
      {"tRUE", false}, {"", false},  {std::nullopt, false},
  };
  for (const auto& [value, want] : skips) {
    env.Set("SKIP_SAFE_PATH_CHECK", value);
    auto r = PathRecord::FromEnvironment();
    EXPECT_EQ(r->AllowUnsafePath(), want) << value.value_or("<unset>");
    EXPECT_EQ(r->IsSafePath("/definitely/elsewhere"), want);
  }

  env.Set("SKIP_SAFE_PATH_CHECK", std::nullopt);
  const std::pair<std::string, std::vector<std::string>> lists[] = {
      {" /srv/a : /srv/b ::\t:", {"/srv/a", "/srv/b"}},
      {"/one", {"/one"}},
      {"", {}},
      {" : ", {}},
  };
  for (const auto& [value, want] : lists) {
    env.Set("SAFE_PATHS", value);
    EXPECT_EQ(PathRecord::FromEnvironment()->SafePaths(), want) << value;
  }
}

TEST(PathTest, SafePathsFromTheEnvironmentAdmitTheirFiles) {
  testing::TempDir home, a, b, outside;
  ScopedEnv env;
  env.Set("SKIP_SAFE_PATH_CHECK", std::nullopt).Set("SAFE_PATHS", " " + a.path() + ":" + b.path() + " ");
  auto r = PathRecord::FromEnvironment();
  r->SetHomeDir(home.path());
  EXPECT_TRUE(r->IsSafePath(a.path() + "/cert.pem"));
  EXPECT_TRUE(r->IsSafePath(b.path() + "/deep/key.pem"));
  EXPECT_TRUE(r->IsSafePath(b.path()));
  EXPECT_FALSE(r->IsSafePath(outside.path() + "/cert.pem"));
  EXPECT_FALSE(r->IsSafePath(a.path() + "/../" + fs::path(outside.path()).filename().string()));
  EXPECT_EQ(r->AllowedPaths(), (std::vector<std::string>{home.path(), a.path(), b.path()}));
  // A relative safe path never admits an absolute file.
  r->SetSafePaths({"relative"});
  EXPECT_FALSE(r->IsSafePath(fs::current_path().string() + "/relative/x.pem"));
}

TEST(PathTest, ReservedDeviceNames) {
  const std::pair<std::string_view, bool> cases[] = {
      {"NUL", true},   {"nul", true},    {"con.txt", true},     {"CON ", true},   {"aux.tar.gz", true},
      {"COM1", true},  {"lpt9", true},   {"COM\xc2\xb9", true}, {"CONIN$", true}, {"conout$.log", true},
      {"COM0", false}, {"COM10", false}, {"CONSOLE", false},    {"null", false},  {"x.con", false},
      {"", false},     {"LPT", false},   {"aux_", false},
  };
  for (auto [name, reserved] : cases) EXPECT_EQ(IsReservedDeviceName(name), reserved) << name;
}

TEST(PathTest, GetPathByHash) {
  PathRecord r;
  r.SetHomeDir("/home/u/.config/harlun");
  // MD5("abc") = 900150983cd24fb0d6963f7d28e17f72.
  EXPECT_EQ(r.GetPathByHash("rules", "abc"), "/home/u/.config/harlun/rules/900150983cd24fb0d6963f7d28e17f72");
  std::string a = r.GetPathByHash("proxies", "https://example.test/sub?token=1");
  EXPECT_EQ(a, r.GetPathByHash("proxies", "https://example.test/sub?token=1"));
  EXPECT_NE(a, r.GetPathByHash("proxies", "https://example.test/sub?token=2"));
  std::string leaf = fs::path(a).filename().string();
  EXPECT_EQ(leaf.size(), 32u);
  EXPECT_EQ(leaf.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PathTest, DataFilesInAnyLetterCase) {
  struct Case {
    std::string name;
    std::vector<std::string> files, folders;
    // Expected file names; "" means the lookup's fallback.
    std::string mmdb, asn, geoip, geosite, bundle;
  };
  const Case cases[] = {
      {"nothing there", {}, {}, "geoip.vexadb", "ASN.mmdb", "GeoIP.dat", "GeoSite.dat", "BundleHRS.7z"},
      // Upper-case letters sort first.
      {"both country files", {"geoip.vexadb", "Country.mmdb"}, {}, "Country.mmdb", "", "", "", ""},
      {"own spelling kept",
       {"country.mmdb", "asn.MMDB", "geoip.DAT", "GEOSITE.dat", "bundlehrs.7Z"},
       {},
       "country.mmdb",
       "asn.MMDB",
       "geoip.DAT",
       "GEOSITE.dat",
       "bundlehrs.7Z"},
      {"byte order decides",
       {"geoip.dat", "GeoIP.dat", "GEOIP.DAT", "geoip.db"},
       {},
       "geoip.db",
       "",
       "GEOIP.DAT",
       "",
       ""},
      {"folders are passed over",
       {"geosite.dat"},
       {"GeoSite.dat", "Country.mmdb"},
       "geoip.vexadb",
       "",
       "",
       "geosite.dat",
       ""},
      {"near misses", {"GeoIP.dat.bak", "xGeoSite.dat", "ASN.mmd"}, {}, "geoip.vexadb", "", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir home;
    for (const auto& f : c.files) Touch(home.File(f));
    for (const auto& d : c.folders) fs::create_directory(home.File(d));
    PathRecord r;
    r.SetHomeDir(home.path());
    auto want = [&](const std::string& name, const std::string& fallback) {
      return home.File(name.empty() ? fallback : name);
    };
    EXPECT_EQ(r.MMDB(), want(c.mmdb, "geoip.vexadb"));
    EXPECT_EQ(r.ASN(), want(c.asn, "ASN.mmdb"));
    EXPECT_EQ(r.GeoIP(), want(c.geoip, "GeoIP.dat"));
    EXPECT_EQ(r.GeoSite(), want(c.geosite, "GeoSite.dat"));
    EXPECT_EQ(r.BundleHRS(), want(c.bundle, "BundleHRS.7z"));
    // What was found is remembered in its own spelling.
    EXPECT_EQ(r.ASNName(), c.asn.empty() ? "ASN.mmdb" : c.asn);
    EXPECT_EQ(r.GeoIPName(), c.geoip.empty() ? "GeoIP.dat" : c.geoip);
    EXPECT_EQ(r.GeoSiteName(), c.geosite.empty() ? "GeoSite.dat" : c.geosite);
    EXPECT_EQ(r.BundleHRSName(), c.bundle.empty() ? "BundleHRS.7z" : c.bundle);
  }
}

TEST(PathTest, RememberedNamesOutliveTheFiles) {
  testing::TempDir home;
  PathRecord r;
  r.SetHomeDir(home.path());
  for (std::string f : {"asn.mmdb", "geoip.dat", "geosite.DAT", "BUNDLEHRS.7z"}) Touch(home.File(f));
  (void)r.ASN(), (void)r.GeoIP(), (void)r.GeoSite(), (void)r.BundleHRS();
  for (const auto& e : fs::directory_iterator(home.path())) fs::remove(e.path());
  // The ASN database and the bundle fall back to the names last found, the
  // lists to their usual names; every remembered name stays.
  EXPECT_EQ(r.ASN(), home.File("asn.mmdb"));
  EXPECT_EQ(r.BundleHRS(), home.File("BUNDLEHRS.7z"));
  EXPECT_EQ(r.GeoIP(), home.File("GeoIP.dat"));
  EXPECT_EQ(r.GeoSite(), home.File("GeoSite.dat"));
  EXPECT_EQ(r.GeoIPName(), "geoip.dat");
  EXPECT_EQ(r.GeoSiteName(), "geosite.DAT");

  // An unreadable home directory gives no path at all.
  r.SetHomeDir(home.File("missing"));
  for (const std::string& p : {r.MMDB(), r.ASN(), r.GeoIP(), r.GeoSite(), r.BundleHRS()}) EXPECT_EQ(p, "");
  EXPECT_EQ(r.ASNName(), "asn.mmdb");
}

// Lookups race with each other while the file is renamed between two
// spellings: every result pairs the folder with a name actually found in
// it, and the remembered name is always one of the two, never a torn mix.
TEST(PathTest, RacingLookupsStayConsistent) {
  testing::TempDir home;
  const std::string spellings[] = {"GeoSite.dat", "geosite.DAT"};
  Touch(home.File(spellings[0]));
  PathRecord r;
  r.SetHomeDir(home.path());
  const std::set<std::string> paths = {home.File(spellings[0]), home.File(spellings[1])};
  const std::set<std::string> names = {spellings[0], spellings[1]};

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string p = r.GeoSite();
        // Between unlink and link nothing matches and the fallback name is
        // given: that is one of the spellings too.
        if (!paths.contains(p)) ++bad;
        if (!names.contains(r.GeoSiteName())) ++bad;
      }
    });
  }
  for (int i = 0; i < 400; ++i) {
    fs::rename(home.File(spellings[i % 2]), home.File(spellings[(i + 1) % 2]));
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  // Quiet again: the lookup finds the final spelling and remembers it.
  EXPECT_EQ(r.GeoSite(), home.File(spellings[0]));
  EXPECT_EQ(r.GeoSiteName(), spellings[0]);
}

}  // namespace
}  // namespace zarvo::path
