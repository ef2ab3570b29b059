/*
 * Runs the geodata front end against data files in a temporary home directory: its settings, the
 * site and IP matchers it builds and shares, and the initialisers that verify or download the
 * files. Lists are written as protobuf text, encoded by protoc, stored as .dat files and read back
 * through the chosen loader into matchers. Front moves the process-wide home directory and resets
 * the module around each test, because settings and caches outlive a single call. Served adds an
 * nginx child that serves www_, so download tests set a URL first and then call an initialiser.
 * Many expectations read the captured log, which shows how often a rule was really built.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>

#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/common/async/runtime.h"
#include "engine/common/netip/netip.h"
#include "engine/component/geodata/geodata.h"
#include "tests/support/log_capture.h"
#include "engine/component/geodata/router/tests/protoc_fixture.h"
#include "engine/component/mmdb/mmdb.h"
#include "engine/constant/path/path.h"
#include "tests/support/mmdb_writer.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"

namespace zarvo::geodata {
namespace {

namespace fs = std::filesystem;
using testing::ProtocEncode;
using testing::ReadWhole;
using testing::WriteWhole;

// The CN list has three rules so that filters give different counts: "cn" keeps 3, "cn@ads" keeps
// cn.test and ads-only.test (the key "ADS" matches despite its case), and "cn@ads@!cn" keeps
// cn.test alone. It needs protoc, so callers check for that program first.
std::string Sites() {
  return ProtocEncode("GeoSiteList", R"(
    entry { country_code: "CN"
      domain { type: Domain value: "cn.test" attribute { key: "ads" } attribute { key: "!cn" } }
      domain { type: Full value: "ads-only.test" attribute { key: "ADS" } }
      domain { type: Domain value: "plain.test" } }
    entry { country_code: "geolocation-!cn" domain { type: Domain value: "abroad.test" } })");
}

std::string IPs() {
  return ProtocEncode("GeoIPList", R"(
    entry { country_code: "CN" cidr { ip: "\x01\x00\x01\x00" prefix: 24 } }
    entry { country_code: "" cidr { ip: "\x02\x00\x00\x00" prefix: 8 } })");
}

class Front : public ::testing::Test {
 protected:
  void SetUp() override {
    old_home_ = path::Path().HomeDir();
    path::Path().SetHomeDir(dir_.path());
    // Settings and cached matchers are process-wide, so they are reset on both sides of a test;
    // otherwise one test's loader or lists would answer the next one.
    ResetForTesting();
  }
  void TearDown() override {
    ResetForTesting();
    path::Path().SetHomeDir(old_home_);
  }
  std::string File(const std::string& n) { return dir_.File(n); }

  // Destroyed after TearDown, by which time the home directory has been pointed back to old_home_.
  testing::TempDir dir_;
  std::string old_home_;
};

TEST_F(Front, SettingsKeepTheirStoredSpellings) {
  EXPECT_EQ(LoaderName(), "memconservative");
  EXPECT_EQ(SiteMatcher(), "succinct");
  EXPECT_FALSE(GeodataMode());
  SetLoader("memc");
  EXPECT_EQ(LoaderName(), "memconservative");
  // An unknown loader name is stored as given; the error comes only when the loader is looked up,
  // as with "nope" below.
  SetLoader("whatever");
  EXPECT_EQ(LoaderName(), "whatever");
  SetSiteMatcher("hybrid");
  EXPECT_EQ(SiteMatcher(), "mph");
  // Spelling is case-sensitive here: "MPH" is not taken as "mph" and selects "succinct".
  SetSiteMatcher("MPH");
  EXPECT_EQ(SiteMatcher(), "succinct");
  EXPECT_EQ(GetGeoDataLoader("nope").error().Text(), "unable to locate GeoData loader nope");
  EXPECT_TRUE(GetGeoDataLoader("standard"));
}

TEST_F(Front, GeoSiteCodesAttributesAndSharing) {
  ZARVO_REQUIRE_PROGRAM("protoc");
  WriteWhole(File("GeoSite.dat"), Sites());
  for (const char* loader : {"memconservative", "standard"}) {
    for (const char* kind : {"succinct", "mph"}) {
      SCOPED_TRACE(std::string(loader) + " " + kind);
      // Each of the four loader and matcher combinations must build its own matchers; with a
      // filled cache the later rounds would only test the first one's results.
      ClearGeoSiteCache();
      SetLoader(loader);
      SetSiteMatcher(kind);
      testing::LogCapture logs;
      // "cn@" builds the whole list under the key "cn", with a warning.
      auto whole = LoadGeoSiteMatcher("cn@");
      ASSERT_TRUE(whole);
      EXPECT_TRUE(logs.Has("empty attribute list: cn@"));
      EXPECT_TRUE((*whole)->ApplyDomain("plain.test"));
      auto cn = LoadGeoSiteMatcher("cn");
      auto notcn = LoadGeoSiteMatcher("!CN");
      ASSERT_TRUE(cn && notcn) << (cn ? notcn.error().Text() : cn.error().Text());
      // "cn@", "cn" and "!CN" have all been loaded by now, yet one build is logged. The count is
      // taken before the attribute rules below, whose log lines begin with the same text.
      EXPECT_EQ(logs.Count("Load GeoSite rule: cn"), 1u);  // one build, shared
      for (const char* d : {"cn.test", "a.cn.test", "ads-only.test", "x.test", "plain.test"}) {
        // The negated matcher must give the opposite answer for hits and misses alike: x.test is
        // in no rule, so cn says false and !cn says true.
        EXPECT_NE((*cn)->ApplyDomain(d), (*notcn)->ApplyDomain(d)) << d;
      }
      EXPECT_EQ((*cn)->Count(), 3);

      // A domain must carry every listed attribute. "!cn" after an @ is a literal key, not a
      // negation: ads-only.test lacks that key and is left out.
      auto both = LoadGeoSiteMatcher("cn@ads@!cn");
      ASSERT_TRUE(both);
      EXPECT_TRUE((*both)->ApplyDomain("cn.test"));
      EXPECT_FALSE((*both)->ApplyDomain("ads-only.test"));
      EXPECT_EQ((*both)->Count(), 1);
      EXPECT_TRUE(logs.Has("Load GeoSite rule: cn@ads,!cn"));
      // Case, blanks around an attribute and an empty trailing attribute make no difference, so
      // this selects the same two rules as "cn@ads".
      auto ads = LoadGeoSiteMatcher("CN@ Ads @");
      ASSERT_TRUE(ads);
      EXPECT_TRUE((*ads)->ApplyDomain("ads-only.test"));
      EXPECT_EQ((*ads)->Count(), 2);

      // Only a leading "!" negates; inside a code it is an ordinary character.
      auto abroad = LoadGeoSiteMatcher("geolocation-!cn");
      ASSERT_TRUE(abroad) << abroad.error().Text();
      EXPECT_TRUE((*abroad)->ApplyDomain("abroad.test"));


      // A filter that leaves no rule is not an error: the matcher is valid, matches nothing and a
      // warning is logged.
      auto none = LoadGeoSiteMatcher("cn@nothing");
      ASSERT_TRUE(none);
      EXPECT_EQ((*none)->Count(), 0);
      EXPECT_FALSE((*none)->ApplyDomain("cn.test"));
      EXPECT_TRUE(logs.Has("attribute match no rule: geosite: cn@nothing"));
    }
  }
  EXPECT_EQ(LoadGeoSiteMatcher("").error().Text(), "country code could not be empty");
  // The "!" is taken off before the check for an empty code, so it fails just like the empty rule.
  EXPECT_EQ(LoadGeoSiteMatcher("!").error().Text(), "country code could not be empty");
  EXPECT_EQ(LoadGeoSiteMatcher("@ads").error().Text(), "empty listname in rule: @ads");
}

TEST_F(Front, FailuresAreForgottenAndCachesCleared) {
  ZARVO_REQUIRE_PROGRAM("protoc");
  SetLoader("standard");
  auto missing = LoadGeoSiteMatcher("cn");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("failed to open file: GeoSite.dat")) << missing.error().Text();
  WriteWhole(File("GeoSite.dat"), Sites());
  EXPECT_TRUE(LoadGeoSiteMatcher("cn"));  // the unshared failure was not kept
  // With the file gone, the next two loads can succeed only from memory. "cn@ads" is a new key, so
  // its matcher has to be built from the list kept for "cn".
  fs::remove(File("GeoSite.dat"));
  EXPECT_TRUE(LoadGeoSiteMatcher("cn"));  // kept
  EXPECT_TRUE(LoadGeoSiteMatcher("cn@ads"));  // its list was kept as well
  ClearGeoSiteCache();
  EXPECT_FALSE(LoadGeoSiteMatcher("cn"));
  SetLoader("nope");
  // The file is missing as well, so this error shows that the loader is looked up before any file
  // is opened.
  EXPECT_EQ(LoadGeoSiteMatcher("cn").error().Text(), "unable to locate GeoData loader nope");
}

// Concurrent requests for one key share one build and one matcher.
TEST_F(Front, ConcurrentRequestsShareOneBuild) {
  ZARVO_REQUIRE_PROGRAM("protoc");
  WriteWhole(File("GeoSite.dat"), Sites());
  testing::LogCapture logs;
  // Sized before the threads start: each one writes only its own element, so the vector needs no
  // lock.
  std::vector<router::DomainMatcherPtr> got(8);
  {
    // The jthreads join when this block ends, so the checks below see every result.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&got, i] {
        auto m = LoadGeoSiteMatcher(i % 2 ? "cn" : "!cn");
        if (m) got[i] = *m;
      });
    }
  }
  for (const auto& m : got) ASSERT_TRUE(m);
  EXPECT_EQ(logs.Count("Load GeoSite rule: cn"), 1u);
  // Odd slots asked for "cn" and must hold the very same matcher object, not merely an equal one.
  for (size_t i = 3; i < got.size(); i += 2) EXPECT_EQ(got[i], got[1]);
  EXPECT_TRUE(got[1]->ApplyDomain("cn.test"));
  EXPECT_FALSE(got[0]->ApplyDomain("cn.test"));
}

TEST_F(Front, GeoIPMatchers) {
  ZARVO_REQUIRE_PROGRAM("protoc");
  WriteWhole(File("GeoIP.dat"), IPs());
  testing::LogCapture logs;
  auto cn = LoadGeoIPMatcher("CN");
  auto notcn = LoadGeoIPMatcher("!cn");
  ASSERT_TRUE(cn && notcn);
  auto a = *netip::ParseAddr("1.0.1.7");
  auto b = *netip::ParseAddr("1.0.2.7");
  EXPECT_TRUE((*cn)->Match(a));
  EXPECT_FALSE((*notcn)->Match(a));
  EXPECT_TRUE((*notcn)->Match(b));
  EXPECT_EQ(logs.Count("Load GeoIP rule: cn"), 1u);
  // "!" alone looks up the empty code, which this file has.
  auto empty = LoadGeoIPMatcher("!");
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_FALSE((*empty)->Match(*netip::ParseAddr("2.1.1.1")));
  auto xx = LoadGeoIPMatcher("xx");
  ASSERT_FALSE(xx);
  EXPECT_EQ(logs.Count("Load GeoIP rule: xx"), 2u);  // info, then the warning
  EXPECT_EQ(LoadGeoIPMatcher("").error().Text(), "country code could not be empty");

  EXPECT_TRUE(Verify("GeoIP.dat"));
  EXPECT_EQ(Verify("other.dat").error().Text(), "not support name");
}

// --- downloads ------------------------------------------------------------------

class Served : public Front {
 protected:
  void SetUp() override {
    // Must come first: GoogleTest calls TearDown even after a skip, and that restores old_home_,
    // which is set here.
    Front::SetUp();
    if (!testing::FindProgram("nginx")) GTEST_SKIP() << "nginx is not installed";
    fs::create_directories(www_.path());
    // Another process can take the free port before nginx binds it, so a failed start is tried
    // again with a new port.
    for (int attempt = 0; attempt < 3 && !nginx_; ++attempt) {
      port_ = testing::FreeTcpPort();
      WriteWhole(conf_.File("nginx.conf"),
                 testing::NginxConfig(conf_.path(), "server { listen 127.0.0.1:" + std::to_string(port_) +
                                                        "; root " + www_.path() + "; }"));
      auto p = testing::Peer::Start({"nginx", "-p", conf_.path() + "/", "-c", conf_.File("nginx.conf"), "-e",
                                     conf_.File("error.log")});
      // An open port alone could belong to some other process, so nginx must also still be
      // running.
      if (p && testing::WaitForTcpPort(port_, std::chrono::seconds(5)) && p->Running()) nginx_.emplace(std::move(*p));
    }
    ASSERT_TRUE(nginx_) << ReadWhole(conf_.File("error.log"));
  }
  std::string Url(const std::string& name) { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }

  // Declared before nginx_ so that, with members destroyed in reverse order, the server object
  // goes before the directories it uses.
  testing::TempDir www_, conf_;
  uint16_t port_ = 0;
  std::optional<testing::Peer> nginx_;
};

TEST_F(Served, MissingFilesAreDownloadedAndChecked) {
  ZARVO_REQUIRE_PROGRAM("protoc");
  WriteWhole(www_.File("sites.dat"), Sites());
  WriteWhole(www_.File("ips.dat"), IPs());
  testing::MmdbWriter w("GeoLite2-ASN");
  w.Insert("1.2.3.0/24", testing::MmdbMap{{"autonomous_system_number", testing::MmdbUint32{64500}}});
  WriteWhole(www_.File("asn.mmdb"), w.Build());
  SetGeoSiteUrl(Url("sites.dat"));
  SetGeoIpUrl(Url("ips.dat"));
  SetASNUrl(Url("asn.mmdb"));
  SetMmdbUrl(Url("asn.mmdb"));
  testing::LogCapture logs;
  auto r = InitGeoSite();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(logs.Has("Can't find GeoSite.dat, start download"));
  EXPECT_TRUE(logs.Has("Download GeoSite.dat finish"));
  EXPECT_EQ(ReadWhole(File("GeoSite.dat")), Sites());
  // The mode decides what InitGeoIP fetches: GeoIP.dat when on, the MMDB file when off. Both
  // branches are run here.
  SetGeodataMode(true);
  ASSERT_TRUE(InitGeoIP());
  EXPECT_EQ(ReadWhole(File("GeoIP.dat")), IPs());
  ASSERT_TRUE(InitASN());
  EXPECT_TRUE(fs::exists(File("ASN.mmdb")));
  SetGeodataMode(false);
  ASSERT_TRUE(InitGeoIP());
  EXPECT_TRUE(mmdb::Verify(path::Path().MMDB()));
  // Downloads go through a temporary name ending in .download; none may remain after success.
  for (const auto& e : fs::directory_iterator(dir_.path())) {
    EXPECT_NE(e.path().extension(), ".download") << e.path();
  }
}

// A 404 page, a cut-off body or a body that is not the kind's file is never
// left in place: the initialiser reports "can't download ..." with the
// cause, no file (nor temporary file) stays, and nothing ends the process.
TEST_F(Served, BadDownloadsLeaveNoFile) {
  ZARVO_REQUIRE_PROGRAM("socat");
  // Served with status 200, so only the check of the content can refuse it.
  WriteWhole(www_.File("junk.dat"), "<html>not a list</html>\xff");
  struct Case {
    std::string url;
    std::string want;  // the start of the error
  };
  // A canned reply announcing 1000 bytes and sending 10, then closing.
  WriteWhole(conf_.File("cut.txt"), "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n0123456789");
  uint16_t cut_port = testing::FreeTcpPort();
  // fork keeps socat listening after its first connection, so the readiness wait does not use up
  // the only reply.
  auto socat = testing::Peer::Start({"socat", "TCP-LISTEN:" + std::to_string(cut_port) + ",bind=127.0.0.1,reuseaddr,fork",
                                     "SYSTEM:cat " + conf_.File("cut.txt") + ";sleep 0.2"});
  ASSERT_TRUE(socat && testing::WaitForTcpPort(cut_port));
  std::string cut_url = "http://127.0.0.1:" + std::to_string(cut_port) + "/x";

  const Case cases[] = {
      {Url("absent.dat"), "can't download GeoSite.dat: unexpected status 404"},
      {cut_url, "can't download GeoSite.dat: "},
      {Url("junk.dat"), "can't download GeoSite.dat: proto: "},
      {"http://127.0.0.1:1/", "can't download GeoSite.dat: "},
  };
  // No file may survive a round, which also means that each case starts with GeoSite.dat absent
  // and has to download.
  for (const auto& c : cases) {
    SetGeoSiteUrl(c.url);
    auto r = InitGeoSite();
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().Text().starts_with(c.want)) << r.error().Text();
    EXPECT_FALSE(fs::exists(File("GeoSite.dat"))) << c.url;
    EXPECT_FALSE(fs::exists(File("GeoSite.dat.download"))) << c.url;
  }
  SetMmdbUrl(Url("junk.dat"));
  auto m = InitGeoIP();
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Text().starts_with("can't download MMDB: ")) << m.error().Text();
  EXPECT_FALSE(fs::exists(path::Path().MMDB()));
  SetASNUrl(Url("absent.dat"));
  EXPECT_FALSE(InitASN());
  EXPECT_FALSE(fs::exists(File("ASN.mmdb")));
}

// A caller on an engine I/O thread is not left waiting for itself, with one
// loop or several; callers on every loop at once do not wait for each other.
TEST_F(Served, DownloadFromAnIOThread) {
  auto& rt = async::Runtime::Default();
  std::vector<std::promise<Result<void>>> done(rt.Size());
  std::vector<std::string> urls, dests;
  for (size_t k = 0; k < rt.Size(); ++k) {
    const std::string name = "f" + std::to_string(k) + ".bin";
    WriteWhole(www_.File(name), "payload");
    urls.push_back(Url(name));
    dests.push_back(File(name));
  }
  // Posted only after urls and dests are complete: the tasks read both vectors by reference, and a
  // later push_back could move the elements under them.
  for (size_t k = 0; k < rt.Size(); ++k) {
    boost::asio::post(rt.ContextAt(k),
                      [&, k] { done[k].set_value(HttpDownloader()->Download(urls[k], dests[k])); });
  }
  for (size_t k = 0; k < rt.Size(); ++k) {
    auto fut = done[k].get_future();
    // The time limit turns a deadlocked loop into a test failure instead of a hang.
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(60)), std::future_status::ready) << k;
    auto r = fut.get();
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(ReadWhole(dests[k]), "payload");
  }
}

// An unreadable file is removed and downloaded again; the second copy is
// checked too, so a server that still sends junk leaves no file behind.
TEST_F(Served, InvalidFileIsReplaced) {
  ZARVO_REQUIRE_PROGRAM("protoc");
  WriteWhole(File("GeoSite.dat"), "junk");
  WriteWhole(www_.File("sites.dat"), Sites());
  WriteWhole(www_.File("junk.dat"), "junk");
  SetGeoSiteUrl(Url("junk.dat"));
  testing::LogCapture logs;
  auto r = InitGeoSite();
  ASSERT_FALSE(r);
  EXPECT_TRUE(logs.Has("GeoSite.dat invalid, remove and download: ")) << logs.All();
  // Both copies are gone: the local junk was removed before the download, and the downloaded junk
  // failed its own check.
  EXPECT_FALSE(fs::exists(File("GeoSite.dat")));

  WriteWhole(File("GeoSite.dat"), "junk");
  SetGeoSiteUrl(Url("sites.dat"));
  ASSERT_TRUE(InitGeoSite());
  EXPECT_EQ(ReadWhole(File("GeoSite.dat")), Sites());
  ASSERT_TRUE(InitGeoSite());  // verified: nothing more happens

  WriteWhole(File("geoip.vexadb"), "junk");
  testing::MmdbWriter w("sing-geoip");
  w.Insert("1.2.3.0/24", "US");
  WriteWhole(www_.File("c.mmdb"), w.Build());
  SetMmdbUrl(Url("c.mmdb"));
  ASSERT_TRUE(InitGeoIP());
  EXPECT_TRUE(logs.Has("MMDB invalid, remove and download"));
  std::vector<uint8_t> ip{1, 2, 3, 4};
  EXPECT_EQ(mmdb::IPInstance().LookupCode(ip), std::vector<std::string>{"US"});
  mmdb::ReloadIP();
}

}  // namespace
}  // namespace zarvo::geodata
