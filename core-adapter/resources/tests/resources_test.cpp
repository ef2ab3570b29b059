// Geo databases and the resources list through one core object in this
// process: the built-in seeds at initialisation, resources.list and
// resources.update against nginx on a port chosen at run time (direct while
// stopped, through the engine's rules while running), the refusals and the
// schedule on a clock moved by hand.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "core-adapter/engine.h"
#include "core-adapter/resources/geo.h"
#include "core-adapter/system/traffic_sampler.h"
#include "core-adapter/tests/core_test_support.h"
#include "engine/common/value/json.h"
#include "engine/component/ca/ca.h"
#include "engine/component/geodata/geodata.h"
#include "engine/component/mmdb/mmdb.h"
#include "tests/support/mmdb_writer.h"
#include "tests/support/nginx.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter::resourcestest {
namespace {

namespace fs = std::filesystem;
using Answer = testutil::CoreReply;
using zarvo::testing::WaitUntil;

// The result carries its own surrounding quotes, so callers splice it into a JSON text without
// adding any.
std::string Q(std::string_view s) { return value::QuoteJSON(s); }

// A file that cannot be opened reads as an empty string, with no error raised.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream is destroyed at the end of the statement, which flushes and closes it, so
// the bytes are in the file when the call returns.
void WriteAll(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A country database with one network.
std::string CountryDB(const std::string& cidr, const std::string& code) {
  // The country code sits in a nested map, country then iso_code, and GEOIP rules in the tests
  // below are matched against that code.
  zarvo::testing::MmdbWriter w("GeoLite2-Country");
  w.Insert(cidr, zarvo::testing::MmdbMap{{"country", zarvo::testing::MmdbMap{{"iso_code", code}}}});
  return w.Build();
}

// GeoSite and GeoIP list files in their wire form, one list each.
std::string Varint(uint64_t v) {
  std::string out;
  // Seven bits at a time, lowest first; the high bit marks that more follow. The cast to char
  // drops what lies above the low eight bits. 300 gives 0xAC, then 0x02.
  for (; v >= 0x80; v >>= 7) out.push_back(char(v | 0x80));
  out.push_back(char(v));
  return out;
}
std::string Field(int num, std::string_view bytes) {
  // Wire type 2 is the length-delimited one: tag, byte count, bytes. Field(1, "CN") gives 0A 02 43
  // 4E. Messages nest by passing one Field result as the bytes of another.
  return Varint(uint64_t(num) << 3 | 2) + Varint(bytes.size()) + std::string(bytes);
}
std::string SiteList(const std::string& code, const std::string& domain) {
  std::string d = Varint(1 << 3) + Varint(2) + Field(2, domain);
  return Field(1, Field(1, code) + Field(2, d));
}
// The address is given as its four raw bytes in network order, not as dotted text. The prefix is a
// varint under field 2, so 24 is written as 10 18.
std::string IPList(const std::string& code, std::string_view ip4, int prefix) {
  std::string cidr = Field(1, ip4) + Varint(2 << 3) + Varint(uint64_t(prefix));
  return Field(1, Field(1, code) + Field(2, cidr));
}

// A loopback HTTP server answering its connections one after another:
// with `body` and a Content-Length, or (`truncate`) promising 4,096 bytes
// and closing after 100. Answers from the `held`-th request on wait until
// Release().
class ScriptedServer {
 public:
  // The zeroed sockaddr asks for port 0, so the kernel picks a free port and getsockname reads it
  // back. If bind or listen fails, the port stays 0 and no thread is started.
  explicit ScriptedServer(std::string body, bool truncate = false, int held = 0)
      : body_(std::move(body)), truncate_(truncate), held_(held) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd_, 4) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // Started last, when the members the loop reads are set and the socket already listens. A
    // client may therefore connect as soon as the constructor has returned, even before the thread
    // reaches accept.
    thread_ = std::thread([this] {
      for (int n = 1;; ++n) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        // A failing accept is the way out of the loop; the destructor brings it about by shutting
        // the listening socket down.
        if (c < 0) return;
        std::string head;
        char buf[1024];
        // Reads up to the blank line that ends the request's headers. The terminator may be split
        // over two reads, so the search runs over what has been gathered so far. A client that
        // closes early ends the wait, and the answer is then sent regardless.
        while (head.find("\r\n\r\n") == std::string::npos) {
          ssize_t got = ::recv(c, buf, sizeof buf, 0);
          if (got <= 0) break;
          head.append(buf, size_t(got));
        }
        // Connections count from 1, so held = 1 stops the very first answer and held = 2 lets one
        // through. With 0 nothing waits. Once released, the shared future stays ready and later
        // connections pass straight on.
        if (held_ > 0 && n >= held_) released_.wait();
        std::string answer =
            truncate_ ? "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + std::string(100, 'x')
                      : "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body_.size()) +
                            "\r\n\r\n" + body_;
        (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(c);
      }
    });
  }
  // The release has to come before the join: the thread may be waiting for it with a request in
  // hand, and the join would then never return. The shutdown wakes a thread that is blocked in
  // accept instead.
  ~ScriptedServer() {
    Release();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  void Release() {
    // A promise can be set only once and throws the second time. The flag lets a test release the
    // server itself and the destructor call this again.
    if (!released_flag_.exchange(true)) release_.set_value();
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/x"; }
  uint16_t port() const { return port_; }

 private:
  std::string body_;
  bool truncate_;
  int held_;
  std::promise<void> release_;
  // Initialised from the promise above, so it must stay declared after it. It is a shared future
  // because the loop may wait on it for more than one connection.
  std::shared_future<void> released_ = release_.get_future().share();
  std::atomic<bool> released_flag_{false};
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

// The served files and nginx are made once for the suite and shared; the data directory, the
// engine and its port are new for each test. A test that changes a shared file others depend on
// has to put it back.
class Resources : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Without nginx the statics stay null, and SetUp deals with that for each test.
    if (!zarvo::testing::FindProgram("nginx")) return;
    site_ = new zarvo::testing::TempDir();
    const std::string www = site_->File("www");
    fs::create_directories(www);
    fs::create_directories(site_->File("nginx"));
    WriteAll(www + "/country.mmdb", CountryDB("1.2.3.0/24", "CN"));
    WriteAll(www + "/country2.mmdb", CountryDB("5.6.7.0/24", "US"));
    const std::string whole = CountryDB("1.2.3.0/24", "CN");
    // The first half of a valid database: its start is genuine, but the end is missing.
    WriteAll(www + "/cut.mmdb", whole.substr(0, whole.size() / 2));
    WriteAll(www + "/page.mmdb", "<html><body>not found</body></html>");
    WriteAll(www + "/empty", "");
    WriteAll(www + "/site-cn.dat", SiteList("CN", "example.cn"));
    WriteAll(www + "/site-us.dat", SiteList("US", "example.us"));
    // The length is given because the last byte of the network address is zero and would otherwise
    // end the string after three bytes.
    WriteAll(www + "/ip-cn.dat", IPList("CN", std::string("\x01\x02\x03\x00", 4), 24));
    WriteAll(www + "/big", "");
    // One byte over the limit of 128 MiB: 134,217,728 + 1.
    fs::resize_file(www + "/big", (128u << 20) + 1);  // sparse
    // A certificate for 127.0.0.1, trusted by the test as its own CA.
    const std::string tls = site_->File("tls");
    fs::create_directories(tls);
    zarvo::testing::ShellOutput("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                                "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 "
                                "-addext basicConstraints=critical,CA:TRUE -keyout " +
                                tls + "/key.pem -out " + tls + "/cert.pem 2>/dev/null");
    // A chain of redirects: /r1 leads to the site list and /rN to /r(N-1). A download from /r5
    // thus needs five redirects and one from /r6 needs six, the two sides of the limit.
    std::string hops;
    for (int i = 1; i <= 6; ++i)
      hops += "    location = /r" + std::to_string(i) + " { return 302 " + (i == 1 ? "/site-cn.dat" : "/r" + std::to_string(i - 1)) + "; }\n";
    auto peer = zarvo::testing::StartNginxServers(
        site_->File("nginx"),
        [&](uint16_t port) {
          // Chosen while the configuration text is being built and kept in the static, as the
          // callback is handed only the plain port. The /down location on the TLS server points
          // back to that plain port.
          tls_port_ = zarvo::testing::FreeTcpPort();
          return "  server {\n    listen 127.0.0.1:" + std::to_string(port) + ";\n    root " + www + ";\n" + hops +
                 "  }\n  server {\n    listen 127.0.0.1:" + std::to_string(tls_port_) + " ssl;\n    root " + www +
                 ";\n    ssl_certificate " + tls + "/cert.pem;\n    ssl_certificate_key " + tls +
                 "/key.pem;\n    location = /down { return 302 http://127.0.0.1:" + std::to_string(port) +
                 "/site-cn.dat; }\n  }\n";
        },
        &nginx_port_);
    // nginx_ is set only when both servers answer; otherwise it stays null and SetUp's assertion
    // reports it. Moving the peer to the heap keeps the process alive beyond this function.
    if (peer && zarvo::testing::WaitForTcpPort(tls_port_)) nginx_ = new zarvo::testing::Peer(std::move(*peer));
  }
  static void TearDownTestSuite() {
    // nginx goes first, since it serves from, and has its configuration in, the directory that is
    // deleted next.
    delete nginx_;
    nginx_ = nullptr;
    delete site_;
    site_ = nullptr;
  }
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ASSERT_TRUE(nginx_) << "nginx did not start";
    // The engine's readers and its geodata mode (the next configuration's
    // default) are the process's: each test's core starts afresh.
    geodata::SetGeodataMode(false);
    mmdb::ReloadIP();
    mmdb::ReloadASN();
    geodata::ClearGeoIPCache();
    geodata::ClearGeoSiteCache();
  }
  // The reply is ignored, as a test may have stopped the engine already or never have started it.
  void TearDown() override { engine_.Invoke("core.stop", "{}"); }

  static std::string Url(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(nginx_port_) + "/" + path;
  }
  Answer Call(std::string_view method, std::string_view payload = "{}") {
    return testutil::CallCore(engine_, method, payload);
  }
  // For calls that have to succeed. A failure is recorded with its code and message but does not
  // end the test, and the data is returned as it is.
  value::Value Ok(std::string_view method, std::string_view payload = "{}") {
    Answer r = Call(method, payload);
    EXPECT_TRUE(r.ok) << method << " " << payload << ": " << r.code << " " << r.message;
    return r.data;
  }
  // The four download addresses as settings overrides.
  void Urls(const std::string& mmdb, const std::string& asn, const std::string& geoip, const std::string& geosite,
            const std::string& more = "") {
    // `more` lands inside "overrides", right after the geox-url object, so it must begin with a
    // comma, as in ,"geo-auto-update":true.
    Ok("settings.set", "{\"patch\":{\"overrides\":{\"geox-url\":{\"mmdb\":" + Q(Url(mmdb)) + ",\"asn\":" +
                           Q(Url(asn)) + ",\"geoip\":" + Q(Url(geoip)) + ",\"geosite\":" + Q(Url(geosite)) + "}" +
                           more + "}}}");
  }
  Answer Update(const std::string& id) { return Call("resources.update", "{\"id\":" + Q(id) + "}"); }
  // id:size:updating of every row.
  std::vector<std::string> Rows() {
    std::vector<std::string> out;
    const value::Value rows = Ok("resources.list");
    for (const auto& r : rows.AsSequence())
      out.push_back(r["id"].AsString() + ":" + std::to_string(r["size"].AsInt()) + ":" +
                    (r["updating"].AsBool() ? "busy" : "idle"));
    return out;
  }
  // Starts the core with two outbounds, D (direct) and R (reject), so that a trace shows which
  // rule took a host. `rules` are whole, indented YAML lines; `more` is top-level YAML put before
  // them. Returns an empty string on success, otherwise the code and message. The profile is p1 at
  // revision r1, which traces and targeted updates must name.
  std::string Start(const std::string& rules, const std::string& more = "") {
    std::string profile = "proxies:\n  - {name: D, type: direct}\n  - {name: R, type: reject}\n" + more +
                          "rules:\n" + rules;
    Answer r = Call("core.start", "{\"config\":" + Q(profile) + ",\"port\":" + std::to_string(mixed_) +
                                      ",\"profileId\":\"p1\",\"revision\":\"r1\"}");
    return r.ok ? "" : r.code + " " + r.message;
  }
  // Where the trace of a host (port 80) ends.
  std::string TraceOutbound(const std::string& host) {
    value::Value t = Ok("core.rules.trace", "{\"revision\":\"r1\",\"profileId\":\"p1\",\"host\":" + Q(host) +
                                                ",\"port\":80}");
    // When there is no outbound, the whole reply is returned as JSON, so a failed comparison shows
    // what came back.
    return t.IsMapping() && t["outbound"].IsString() ? t["outbound"].AsString() : value::ToJSON(t).value_or("?");
  }
  bool Logged(std::string_view text) {
    for (const auto& rec : engine_.Log().records())
      if (rec.Message.find(text) != std::string::npos) return true;
    return false;
  }

  static inline zarvo::testing::TempDir* site_ = nullptr;
  static inline zarvo::testing::Peer* nginx_ = nullptr;
  static inline uint16_t nginx_port_ = 0;
  static inline uint16_t tls_port_ = 0;
  // Declared before the engine and so destroyed after it: the directory outlives the core that has
  // files in it.
  zarvo::testing::TempDir dir_;
  Engine engine_;
  int64_t mixed_ = zarvo::testing::FreeTcpUdpPort();
};

using Strings = std::vector<std::string>;

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // A directory is iterated in no particular order; sorting gives the listing a stable one.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(Resources, SeedsFillOnlyWhatIsMissingAndTheEngineReadsThem) {
  // A country database under an alias in another letter case wins over the
  // seed and is the MMDB file; a folder named like a database is no file.
  WriteAll(dir_.File("COUNTRY.MMDB"), CountryDB("5.6.7.0/24", "US"));
  fs::create_directories(dir_.File("GeoSite.dat"));
  // Nothing called "nowhere" exists, so the link resolves to no file although its own name is
  // taken.
  fs::create_symlink("nowhere", dir_.File("asn.mmdb"));
  ASSERT_TRUE(engine_.Initialize(dir_.path()));
  const Strings files = Listing(dir_.path());
  for (const char* name : {"asn.mmdb", "GeoIP.dat", "BundleHRS.7z", "COUNTRY.MMDB", "GeoSite.dat"})
    EXPECT_NE(std::find(files.begin(), files.end(), name), files.end()) << name;
  // A link named like a database counts as one, even a dangling one.
  EXPECT_EQ(std::count(files.begin(), files.end(), "geoip.vexadb"), 0);
  // The names are compared exactly, so the link asn.mmdb does not count here: what is checked is
  // that no second ASN database was put beside it.
  EXPECT_EQ(std::count(files.begin(), files.end(), "ASN.mmdb"), 0);
  // No temporary file of the seeding is left behind.
  for (const auto& f : files) EXPECT_FALSE(f.starts_with(".geo-seed-")) << f;
  // The folder took the seed's name first: the seed is not published.
  EXPECT_TRUE(fs::is_directory(dir_.File("GeoSite.dat")));

  const auto size = [](const std::string& p) { return std::to_string(fs::file_size(p)); };
  // Rows come in the order ASN, GEOIP, GEOSITE, MMDB. The dangling link and the folder are listed
  // too, with size 0, while the MMDB row reports the size of the file under its alias.
  EXPECT_EQ(Rows(), (Strings{"geo:ASN:0:idle",
                             "geo:GEOIP:" + size(dir_.File("GeoIP.dat")) + ":idle", "geo:GEOSITE:0:idle",
                             "geo:MMDB:" + size(dir_.File("COUNTRY.MMDB")) + ":idle"}));
  EXPECT_TRUE(Ok("core.snapshot")["capabilities"]["resources"].AsBool());

  // The engine reads the country database under its alias.
  ASSERT_EQ(Start("  - GEOIP,US,R,no-resolve\n  - MATCH,D\n"), "");
  EXPECT_EQ(TraceOutbound("5.6.7.8"), "R");
  EXPECT_EQ(TraceOutbound("1.2.3.4"), "D");
}

TEST_F(Resources, TheSeedsAreRealDatabases) {
  ASSERT_TRUE(engine_.Initialize(dir_.path()));
  for (const char* kind : {"GEOIP", "GEOSITE", "ASN", "MMDB"}) {
    // The row works out the path of its file in the data directory, so the check reads the same
    // file the resources list reports on.
    const resources::GeoResource* row = resources::FindGeoResource(kind);
    ASSERT_TRUE(row);
    EXPECT_TRUE(resources::validateGeoResource(kind, ReadAll(row->path(dir_.path())))) << kind;
  }
  EXPECT_FALSE(ReadAll(dir_.File("BundleHRS.7z")).empty());
  // China's addresses by the country database and the GeoIP list, its
  // sites by the GeoSite list.
  ASSERT_EQ(Start("  - GEOSITE,cn,R\n  - GEOIP,CN,R,no-resolve\n  - MATCH,D\n"), "");
  EXPECT_EQ(TraceOutbound("www.gov.cn"), "R");
  EXPECT_EQ(TraceOutbound("114.114.114.114"), "R");
  EXPECT_EQ(TraceOutbound("8.8.8.8"), "D");
  // SetUp turned geodata mode off, so the first start answers GEOIP from the country database. The
  // second start switches the mode on, and the same rule is answered from the GeoIP list.
  Ok("core.stop");
  ASSERT_EQ(Start("  - GEOIP,CN,R,no-resolve\n  - MATCH,D\n", "geodata-mode: true\n"), "");
  EXPECT_EQ(TraceOutbound("114.114.114.114"), "R");
  EXPECT_EQ(TraceOutbound("8.8.8.8"), "D");
}

TEST_F(Resources, ASeedThatCannotBeWrittenFailsInitialisation) {
  // Only the ASN seed is spoilt; the other names go to the built-in opener. The failure therefore
  // comes from unpacking that one seed.
  engine_.SetGeoSeedOpenerForTest([](std::string_view name) -> Result<std::string_view> {
    if (name == "geo-seed/ASN.mmdb.gz") return std::string_view("not gzip");
    return resources::BuiltinSeedOpener()(name);
  });
  auto r = engine_.Initialize(dir_.path());
  ASSERT_FALSE(r);
  Answer a = Call("core.snapshot");
  EXPECT_EQ(a.code, "NOT_INITIALIZED");
  // Only the beginning is compared, up to the colon; the unpacker's own words follow it.
  EXPECT_TRUE(r.error().Text().starts_with("补齐离线地理资源 ASN.mmdb 失败：")) << r.error().Text();
  // A seeding that failed cleans up its temporary files as well.
  for (const auto& f : Listing(dir_.path())) EXPECT_FALSE(f.starts_with(".geo-seed-")) << f;
}

TEST_F(Resources, UpdatesAreCheckedAndOnlyNewBytesReplaceTheFile) {
  ASSERT_TRUE(engine_.Initialize(dir_.path()));
  // The ASN row is given the country database too, and its update at the end is expected to be
  // taken.
  Urls("country.mmdb", "country.mmdb", "ip-cn.dat", "site-cn.dat");
  // The name of the country seed: no alias was laid down beforehand, so this is the file the MMDB
  // row updates.
  const std::string mmdb = dir_.File("geoip.vexadb");

  Answer first = Update("geo:MMDB");
  ASSERT_TRUE(first.ok) << first.code << " " << first.message;
  EXPECT_EQ(first.data["id"].AsString(), "geo:MMDB");
  EXPECT_EQ(first.data["kind"].AsString(), "geo");
  EXPECT_EQ(first.data["vehicleType"].AsString(), "HTTP");
  EXPECT_TRUE(first.data["canUpdate"].AsBool());
  // The engine is not running during this update, and the reply carries no reloadedGeneration.
  EXPECT_FALSE(first.data.Find("reloadedGeneration"));
  EXPECT_EQ(ReadAll(mmdb), ReadAll(site_->File("www/country.mmdb")));
  EXPECT_EQ(first.data["size"].AsInt(), int64_t(fs::file_size(mmdb)));

  // The same bytes again (the server's copy touched): the file is left
  // alone, its time included.
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
  // Set 48 hours back, so that any rewrite would show as a time close to now, even with the same
  // bytes.
  fs::last_write_time(mmdb, old);
  fs::last_write_time(site_->File("www/country.mmdb"), fs::file_time_type::clock::now());
  ASSERT_TRUE(Update("geo:MMDB").ok);
  EXPECT_EQ(fs::last_write_time(mmdb), old);

  // New bytes with the server's old time kept: taken all the same.
  const std::string www = site_->File("www/");
  // The reverse case. The served time is saved, the content exchanged and the time put back, so by
  // its time the file looks unchanged. Only a comparison of the bytes can tell that it is new.
  const auto served = fs::last_write_time(www + "country.mmdb");
  fs::copy_file(www + "country.mmdb", www + "keep.mmdb", fs::copy_options::overwrite_existing);
  fs::copy_file(www + "country2.mmdb", www + "country.mmdb", fs::copy_options::overwrite_existing);
  fs::last_write_time(www + "country.mmdb", served);
  ASSERT_TRUE(Update("geo:MMDB").ok);
  EXPECT_EQ(ReadAll(mmdb), ReadAll(www + "country2.mmdb"));
  // Puts the shared file back, as later tests are served from the same directory.
  fs::copy_file(www + "keep.mmdb", www + "country.mmdb", fs::copy_options::overwrite_existing);

  for (const char* id : {"geo:ASN", "geo:GEOIP", "geo:GEOSITE"}) EXPECT_TRUE(Update(id).ok) << id;
  for (const auto& f : Listing(dir_.path())) EXPECT_FALSE(f.starts_with(".geo-update-")) << f;
}

TEST_F(Resources, BadDownloadsFailAndLeaveTheFileAlone) {
  ASSERT_TRUE(engine_.Initialize(dir_.path()));
  // Promises more than it sends, so the download breaks off while the body is being read and not
  // when connecting.
  ScriptedServer short_body("", /*truncate=*/true);
  ASSERT_NE(short_body.port(), 0);
  // Taken before the first download, to compare with the files after the last failure.
  const std::string seed = ReadAll(dir_.File("GeoSite.dat"));
  const std::string seedMMDB = ReadAll(dir_.File("geoip.vexadb"));
  struct Case {
    std::string id, url, message;
  };
  const std::string short_url = short_body.Url();
  // The messages are compared as prefixes, since details of the parser or the connection may
  // follow. site-us.dat is a well-formed list but lacks cn, which the check requires. The r6
  // message quotes /r1, because that is the address whose redirect would have been the sixth.
  const Case cases[] = {
      {"geo:GEOSITE", Url("site-us.dat"), "资源 geo:GEOSITE 更新失败：GEOSITE 数据库格式无效：list cn not found"},
      {"geo:GEOSITE", Url("empty"), "资源 geo:GEOSITE 更新失败：地理资源为空或超过 128MiB 上限"},
      {"geo:GEOSITE", Url("big"), "资源 geo:GEOSITE 更新失败：地理资源为空或超过 128MiB 上限"},
      {"geo:GEOSITE", Url("missing"), "资源 geo:GEOSITE 更新失败：地理资源下载返回 HTTP 404"},
      {"geo:GEOSITE", Url("r6"), "资源 geo:GEOSITE 更新失败：地理资源下载失败：Get \"" + Url("r1") + "\": stopped after 5 redirects"},
      {"geo:GEOSITE", short_url, "资源 geo:GEOSITE 更新失败：读取地理资源失败："},
      {"geo:MMDB", Url("page.mmdb"), "资源 geo:MMDB 更新失败：MMDB 数据库格式无效："},
      {"geo:MMDB", Url("cut.mmdb"), "资源 geo:MMDB 更新失败：MMDB 数据库格式无效："},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Picks which of the two addresses the case overrides.
    const bool site = c.id == "geo:GEOSITE";
    Ok("settings.set", "{\"patch\":{\"overrides\":{\"geox-url\":{" + std::string(site ? "\"geosite\":" : "\"mmdb\":") +
                           Q(c.url) + "}}}}");
    Answer r = Update(c.id);
    ASSERT_FALSE(r.ok);
    EXPECT_EQ(r.code, "RESOURCE_UPDATE_FAILED");
    EXPECT_TRUE(r.retryable);
    EXPECT_TRUE(r.message.starts_with(c.message)) << r.message;
    // The log holds the same text as the reply.
    EXPECT_TRUE(Logged(r.message));
  }
  // Compared once, after the eight failures: none of them has left a trace in either file.
  EXPECT_EQ(ReadAll(dir_.File("GeoSite.dat")), seed);
  EXPECT_EQ(ReadAll(dir_.File("geoip.vexadb")), seedMMDB);
  // Five redirects are followed.
  Ok("settings.set", "{\"patch\":{\"overrides\":{\"geox-url\":{\"geosite\":" + Q(Url("r5")) + "}}}}");
  // The other side of the limit: /r5 to /r1 are five redirects, and the fifth ends at the list.
  EXPECT_TRUE(Update("geo:GEOSITE").ok);
  EXPECT_EQ(ReadAll(dir_.File("GeoSite.dat")), ReadAll(site_->File("www/site-cn.dat")));
}

TEST_F(Resources, AnHttpsDownloadNeverStepsDownToHttp) {
  ASSERT_TRUE(engine_.Initialize(dir_.path()));
  // The certificate is its own issuer, so without this the TLS handshake would fail before any
  // redirect is seen.
  ASSERT_TRUE(ca::AddCertificate(ReadAll(site_->File("tls/cert.pem"))));
  const std::string https = "https://127.0.0.1:" + std::to_string(tls_port_) + "/";
  Ok("settings.set", "{\"patch\":{\"overrides\":{\"geox-url\":{\"geosite\":" + Q(https + "down") + "}}}}");
  Answer down = Update("geo:GEOSITE");
  // The target of the redirect is the same good list that other tests download over http, so the
  // change of scheme alone is what stops this one.
  EXPECT_EQ(down.message, "资源 geo:GEOSITE 更新失败：地理资源下载失败：Get \"" + https +
                              "down\": redirect from https to http refused");
  // The same site over https is taken.
  Ok("settings.set", "{\"patch\":{\"overrides\":{\"geox-url\":{\"geosite\":" + Q(https + "site-cn.dat") + "}}}}");
  Answer direct = Update("geo:GEOSITE");
  EXPECT_TRUE(direct.ok) << direct.code << " " << direct.message;
  // The added certificate belongs to the process, not to this engine, and would otherwise stay in
  // force for later tests.
  ca::ResetCertificate();
}

TEST_F(Resources, TheRedirectRuleOfDownloads) {
  struct Case {
    std::string from, to;
    int count;
    bool ok;
  };
  // The count includes the redirect being judged: 5 passes and 6 does not. Going from http up to
  // https is allowed, the way down is not, and the scheme is compared without regard to letter
  // case.
  const Case cases[] = {
      {"https://a.test/x", "https://b.test/y", 5, true}, {"http://a.test/x", "https://b.test/y", 1, true},
      {"http://a.test/x", "http://b.test/y", 1, true},   {"https://a.test/x", "http://a.test/x", 1, false},
      {"HTTPS://a.test/x", "http://a.test/x", 1, false}, {"http://a.test/x", "http://a.test/y", 6, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(static_cast<bool>(resources::checkGeoRedirect(c.from, c.to, c.count)), c.ok) << c.from << " " << c.to;
}

TEST_F(Resources, RefusalsOfTheUpdateMethod) {
  // Asked on purpose before Initialize.
  Answer early = Update("geo:MMDB");
  EXPECT_EQ(early.code, "NOT_INITIALIZED");
  EXPECT_EQ(early.message, "内核尚未初始化");
  ASSERT_TRUE(engine_.Initialize(dir_.path()));
  struct Case {
    std::string payload, code, message;
    bool retryable;
  };
  const std::string targeted = "定向更新需要远程规则集、订阅和配置版本";
  const std::string none = "找不到可更新的 HTTP 资源，内置或 inline 资源无需下载";
  // Either profileId or expectedRevision makes a request a targeted one, even an empty revision.
  // It then needs both, plus an id that starts with "rule:" and has a name after it. A profileId
  // of 129 characters is refused. A complete request goes stale here because no profile is
  // running, while an untargeted one with an unknown id is merely not updatable.
  const Case cases[] = {
      {R"({"id":"proxy:P","profileId":"p1","expectedRevision":"r1"})", "INVALID_REQUEST", targeted, false},
      {R"({"id":"rule:","profileId":"p1","expectedRevision":"r1"})", "INVALID_REQUEST", targeted, false},
      {R"({"id":"rule:R","profileId":"p1"})", "INVALID_REQUEST", targeted, false},
      {R"({"id":"rule:R","expectedRevision":""})", "INVALID_REQUEST", targeted, false},
      {R"({"id":"rule:R","profileId":")" + std::string(129, 'p') + R"(","expectedRevision":"r1"})", "INVALID_REQUEST",
       targeted, false},
      {R"({"id":"rule:R","profileId":"p1","expectedRevision":"r1"})", "STALE_OPERATION",
       "远程规则所属订阅或配置已切换，请刷新后重试", true},
      {R"({"id":"geo:FOO"})", "RESOURCE_NOT_UPDATABLE", none, false},
      {R"({"id":"proxy:P"})", "RESOURCE_NOT_UPDATABLE", none, false},
      {R"({"id":7})", "INVALID_REQUEST", "", false},
  };
  for (const Case& c : cases) {
    Answer r = Call("resources.update", c.payload);
    EXPECT_EQ(r.code, c.code) << c.payload;
    // An empty message in the table means the wording is not checked, as for the id of the wrong
    // type.
    if (!c.message.empty()) {
      EXPECT_EQ(r.message, c.message) << c.payload;
    }
    EXPECT_EQ(r.retryable, c.retryable) << c.payload;
  }
}

TEST_F(Resources, OneUpdatePerIdAndOneGeoRowAtATime) {
  ASSERT_TRUE(engine_.Initialize(dir_.path()));
  // Locals are destroyed in reverse order, and a future from std::async waits for its task when
  // destroyed. If an assertion leaves the test early, the server must go first and release the
  // request, or that wait would never end.
  std::future<Answer> slow;  // ends after the server below has let it go
  ScriptedServer held(ReadAll(site_->File("www/country.mmdb")), false, /*held=*/1);
  Ok("settings.set", "{\"patch\":{\"overrides\":{\"geox-url\":{\"mmdb\":" + Q(held.Url()) + ",\"asn\":" +
                         Q(Url("country.mmdb")) + "}}}}");
  slow = std::async(std::launch::async, [this] { return Update("geo:MMDB"); });
  // Waits until the row shows as busy, so that the calls below surely meet an update in progress.
  // The size in the row is still the seed's, as nothing is replaced before the download has ended.
  ASSERT_TRUE(WaitUntil([&] {
    auto rows = Rows();
    return std::find(rows.begin(), rows.end(), "geo:MMDB:" + std::to_string(fs::file_size(dir_.File("geoip.vexadb"))) +
                                                    ":busy") != rows.end();
  }));
  Answer same = Update("geo:MMDB");
  EXPECT_EQ(same.code, "RESOURCE_BUSY");
  EXPECT_EQ(same.message, "该资源正在更新，请稍后重试");
  // Another id, but also a geo row: it is refused with its own message, different from the one for
  // the same id.
  Answer other = Update("geo:ASN");
  EXPECT_EQ(other.code, "RESOURCE_BUSY");
  EXPECT_EQ(other.message, "地理资源正在更新，请完成后再更新其他地理资源");
  EXPECT_TRUE(other.retryable);
  // The engine neither starts nor stops meanwhile.
  EXPECT_EQ(Start("  - MATCH,D\n"), "RESOURCE_BUSY 资源正在更新，请稍后连接");
  held.Release();
  Answer done = slow.get();
  ASSERT_TRUE(done.ok) << done.code << " " << done.message;
  EXPECT_FALSE(done.data["updating"].AsBool());
  // The row refused before goes through now: the finished update has freed the geo rows.
  EXPECT_TRUE(Update("geo:ASN").ok);
}

TEST_F(Resources, RunningDownloadsTakeTheRulesAndAReplacedDatabaseWaitsForTheNextStart) {
  ASSERT_TRUE(engine_.Initialize(dir_.path()));
  Urls("country.mmdb", "country.mmdb", "ip-cn.dat", "site-cn.dat");
  // The rules send nginx's address to REJECT: the download fails while
  // the engine runs and goes direct once it is stopped.
  ASSERT_EQ(Start("  - IP-CIDR,127.0.0.1/32,R,no-resolve\n  - MATCH,D\n"), "");
  Answer refused = Update("geo:GEOSITE");
  EXPECT_EQ(refused.code, "RESOURCE_UPDATE_FAILED");
  EXPECT_TRUE(refused.message.starts_with("资源 geo:GEOSITE 更新失败：地理资源下载失败：")) << refused.message;
  Ok("core.stop");
  EXPECT_TRUE(Update("geo:GEOSITE").ok);
  // A country database replaced while running: a hot reload is refused
  // until the next start has opened it.
  ASSERT_EQ(Start("  - MATCH,D\n"), "");
  ASSERT_TRUE(Update("geo:MMDB").ok);
  // Differs from the running profile by leaving out R, so there is something to reload.
  const std::string next = "proxies:\n  - {name: D, type: direct}\nrules:\n  - MATCH,D\n";
  Answer reload = Call("core.start", "{\"config\":" + Q(next) + ",\"port\":" + std::to_string(mixed_) +
                                          ",\"profileId\":\"p2\",\"revision\":\"r2\",\"switchProfile\":true,"
                                          "\"hotReloadOnly\":true}");
  // With hotReloadOnly the core refuses instead of restarting on its own.
  EXPECT_EQ(reload.code, "HOT_RELOAD_UNAVAILABLE");
  Ok("core.stop");
  // This start opens the replaced database, after which the very same request succeeds.
  ASSERT_EQ(Start("  - MATCH,D\n"), "");
  reload = Call("core.start", "{\"config\":" + Q(next) + ",\"port\":" + std::to_string(mixed_) +
                                  ",\"profileId\":\"p2\",\"revision\":\"r2\",\"switchProfile\":true,"
                                  "\"hotReloadOnly\":true}");
  EXPECT_TRUE(reload.ok) << reload.code << " " << reload.message;
  Ok("core.stop");

  // The running configuration's own address is used (no override names
  // one now), checked first.
  Ok("settings.set", R"({"patch":{"overrides":{}}})");
  // The address now comes from the profile itself. Its ftp scheme is refused with a message about
  // the address, not about a failed download.
  ASSERT_EQ(Start("  - MATCH,D\n", "geox-url: {geosite: 'ftp://127.0.0.1/x'}\n"), "");
  Answer ftp = Update("geo:GEOSITE");
  EXPECT_EQ(ftp.message, "资源 geo:GEOSITE 更新失败：地理资源下载地址必须为有效 HTTP/HTTPS 地址");
}

TEST_F(Resources, ReplacedListsAreReadByTheNextMatch) {
  ASSERT_TRUE(engine_.Initialize(dir_.path()));
  Urls("country.mmdb", "country.mmdb", "ip-cn.dat", "site-cn.dat");
  // The seeds hold all of cn and China's addresses; the served lists only
  // example.cn and 1.2.3.0/24.
  ASSERT_EQ(Start("  - GEOSITE,cn,R\n  - GEOIP,CN,R,no-resolve\n  - MATCH,D\n", "geodata-mode: true\n"), "");
  // These two traces also make the engine load the seed lists. The different answers after the
  // updates, with no restart between, show that the loaded lists were given up along with the
  // files.
  EXPECT_EQ(TraceOutbound("www.gov.cn"), "R");
  EXPECT_EQ(TraceOutbound("114.114.114.114"), "R");
  ASSERT_TRUE(Update("geo:GEOSITE").ok);
  ASSERT_TRUE(Update("geo:GEOIP").ok);
  EXPECT_EQ(TraceOutbound("www.gov.cn"), "D");
  // Matched through the entry example.cn, of which it is a subdomain.
  EXPECT_EQ(TraceOutbound("www.example.cn"), "R");
  EXPECT_EQ(TraceOutbound("114.114.114.114"), "D");
  EXPECT_EQ(TraceOutbound("1.2.3.4"), "R");
}

TEST_F(Resources, ProviderRowsAndAFaultInsideAnUpdate) {
  ASSERT_TRUE(engine_.Initialize(dir_.path()));
  // One provider of each sort: an inline one that has nothing to download, and a rule set fetched
  // over HTTP. Its interval of 0 leaves the updates to the calls made below.
  const std::string providers =
      "proxy-groups:\n  - {name: S, type: select, proxies: [D]}\n"
      "proxy-providers:\n  inl:\n    type: inline\n    payload:\n      - {name: X, type: direct}\n"
      "rule-providers:\n  web:\n    type: http\n    behavior: domain\n    format: text\n    url: " +
      Url("rules.txt") + "\n    interval: 0\n";
  // Written before the start, which loads the rule set from nginx.
  WriteAll(site_->File("www/rules.txt"), "example.org\nexample.net\n");
  ASSERT_EQ(Start("  - RULE-SET,web,R\n  - MATCH,D\n", providers), "");
  value::Value rows = Ok("resources.list");
  // Four geo rows, then the proxy provider, then the rule provider; the indexes 4 and 5 below
  // depend on this order.
  ASSERT_EQ(rows.AsSequence().size(), 6u) << value::ToJSON(rows).value_or("");
  EXPECT_EQ(rows[0]["id"].AsString(), "geo:ASN");
  const value::Value& inl = rows[4];
  // Compared as a whole text, so the order of the keys and the absence of updatedAt count as well.
  EXPECT_EQ(value::ToJSON(inl).value_or(""),
            R"({"id":"proxy:inl","name":"inl","kind":"proxy","vehicleType":"Inline","count":1,"size":0,"updating":false,"canUpdate":false})");
  const value::Value& web = rows[5];
  EXPECT_EQ(web["id"].AsString(), "rule:web");
  EXPECT_EQ(web["vehicleType"].AsString(), "HTTP");
  EXPECT_EQ(web["count"].AsInt(), 2);
  EXPECT_TRUE(web["canUpdate"].AsBool());
  EXPECT_GT(web["size"].AsInt(), 0);
  EXPECT_TRUE(web.Find("updatedAt"));

  EXPECT_EQ(Update("proxy:inl").code, "RESOURCE_NOT_UPDATABLE");
  // A third domain, so that the count going from 2 to 3 proves the new text was read.
  WriteAll(site_->File("www/rules.txt"), "example.org\nexample.net\nexample.com\n");
  Answer updated = Update("rule:web");
  ASSERT_TRUE(updated.ok) << updated.code << " " << updated.message;
  EXPECT_EQ(updated.data["count"].AsInt(), 3);

  // Makes the update of this one id fail inside the core, without any fault in the network or the
  // file.
  engine_.SetResourceUpdateFaultForTest("rule:web");
  Answer fault = Update("rule:web");
  EXPECT_EQ(fault.code, "RESOURCE_UPDATE_FAILED");
  EXPECT_EQ(fault.message, "资源 rule:web 更新失败：资源更新出现内部异常，旧配置保持运行");
  // The fault stays within the update: the engine keeps running and the rule set keeps its three
  // entries.
  EXPECT_EQ(Ok("core.snapshot")["state"].AsString(), "running");
  EXPECT_EQ(Ok("resources.list")[5]["count"].AsInt(), 3);
  // A targeted update that matches the running profile goes ahead.
  engine_.SetResourceUpdateFaultForTest("");
  EXPECT_TRUE(Call("resources.update", R"({"id":"rule:web","profileId":"p1","expectedRevision":"r1"})").ok);
}

TEST_F(Resources, ATargetedUpdateThatWentStaleMeanwhile) {
  ASSERT_TRUE(engine_.Initialize(dir_.path()));
  // The first request (the start's load) is answered at once, the
  // update's only when the revision has moved.
  std::future<Answer> slow;  // ends after the server below has let it go
  ScriptedServer held("example.org\nexample.net\n", false, /*held=*/2);
  const std::string providers = "rule-providers:\n  web:\n    type: http\n    behavior: domain\n    format: text\n"
                                "    url: " + held.Url() + "\n    interval: 0\n";
  const std::string profile = "proxies:\n  - {name: D, type: direct}\n  - {name: R, type: reject}\n" + providers +
                              "rules:\n  - RULE-SET,web,R\n  - MATCH,D\n";
  // Left open at the revision, so the two starts below send the same configuration and differ in
  // nothing else.
  const std::string start = "{\"config\":" + Q(profile) + ",\"port\":" + std::to_string(mixed_) +
                            ",\"profileId\":\"p1\",\"revision\":";
  ASSERT_TRUE(Call("core.start", start + "\"r1\"}").ok);
  slow = std::async(std::launch::async, [this] {
    return Call("resources.update", R"({"id":"rule:web","profileId":"p1","expectedRevision":"r1"})");
  });
  // The update must have passed its first check against r1 before the revision moves. Otherwise it
  // would be refused at the outset, with another message than the one expected below.
  ASSERT_TRUE(WaitUntil([&] {
    const value::Value rows = Ok("resources.list");
    for (const auto& r : rows.AsSequence())
      if (r["id"].AsString() == "rule:web") return r["updating"].AsBool();
    return false;
  }));
  // The same text under another revision is taken meanwhile (no reload).
  Answer moved = Call("core.start", start + "\"r2\"}");
  EXPECT_TRUE(moved.ok) << moved.code << " " << moved.message;
  held.Release();
  Answer late = slow.get();
  // The download itself succeeded; the profile and revision are compared again after it, and r1 is
  // no longer the running one.
  EXPECT_EQ(late.code, "STALE_OPERATION");
  EXPECT_EQ(late.message, "远程规则更新期间所属订阅或配置已切换，请刷新后重试");
  EXPECT_TRUE(late.retryable);
  // Asked anew, the same request still names r1 while r2 runs, and is refused as well.
  EXPECT_EQ(Call("resources.update", R"({"id":"rule:web","profileId":"p1","expectedRevision":"r1"})").code,
            "STALE_OPERATION");
}

TEST_F(Resources, TheScheduleUpdatesEachKindOneIntervalAfterTheStart) {
  auto clock = std::make_shared<system::ManualTrafficClock>(text::Time::Unix(1'800'000'000));
  // Set before initialisation, so the schedule goes by the hand-moved time from its start.
  engine_.SetGeoClockForTest(clock);
  ASSERT_TRUE(engine_.Initialize(dir_.path()));
  // Three kinds fail, one is taken; the failures are logged and the next
  // kind follows. (A replaced country database would hold the hot reload
  // below back.)
  Urls("missing-mmdb", "missing-asn", "missing-geoip", "site-cn.dat",
       R"(,"geo-auto-update":true,"geo-update-interval":2)");
  ASSERT_EQ(Start("  - MATCH,D\n"), "");
  // Lets the schedule settle into its wait before the clock moves; each later step waits the same
  // way before looking at files or the log.
  clock->AwaitIdle();
  // Nothing before the first interval has passed.
  clock->Set(text::Time::Unix(1'800'000'000 + 7199));
  clock->AwaitIdle();
  // One second short of the interval of 2 hours, 7,200 seconds: the file is still the seed.
  EXPECT_NE(ReadAll(dir_.File("GeoSite.dat")), ReadAll(site_->File("www/site-cn.dat")));
  clock->Set(text::Time::Unix(1'800'000'000 + 7200));
  clock->AwaitIdle();
  EXPECT_EQ(ReadAll(dir_.File("GeoSite.dat")), ReadAll(site_->File("www/site-cn.dat")));
  // The log line names the kind and then repeats the update's own failure message in full.
  EXPECT_TRUE(Logged("地理资源 MMDB 自动更新失败：资源 geo:MMDB 更新失败：地理资源下载返回 HTTP 404"));
  EXPECT_TRUE(Logged("地理资源 ASN 自动更新失败：资源 geo:ASN 更新失败：地理资源下载返回 HTTP 404"));
  EXPECT_TRUE(Logged("地理资源 GEOIP 自动更新失败：资源 geo:GEOIP 更新失败：地理资源下载返回 HTTP 404"));

  // A hot reload to another interval starts the schedule again from its
  // own time: one hour later this time.
  fs::remove(dir_.File("GeoSite.dat"));
  Urls("missing-mmdb", "missing-asn", "missing-geoip", "site-cn.dat",
       R"(,"geo-auto-update":true,"geo-update-interval":1)");
  const std::string next = "proxies:\n  - {name: D, type: direct}\nrules:\n  - MATCH,D\n";
  Answer reload = Call("core.start", "{\"config\":" + Q(next) + ",\"port\":" + std::to_string(mixed_) +
                                          ",\"profileId\":\"p2\",\"revision\":\"r2\",\"switchProfile\":true,"
                                          "\"hotReloadOnly\":true}");
  ASSERT_TRUE(reload.ok) << reload.code << " " << reload.message;
  clock->AwaitIdle();
  // The new interval counts from the reload, which took place at 7,200: one second short of 7,200
  // + 3,600, and the file is still missing.
  clock->Set(text::Time::Unix(1'800'000'000 + 7200 + 3599));
  clock->AwaitIdle();
  EXPECT_FALSE(fs::exists(dir_.File("GeoSite.dat")));
  clock->Set(text::Time::Unix(1'800'000'000 + 7200 + 3600));
  clock->AwaitIdle();
  EXPECT_EQ(ReadAll(dir_.File("GeoSite.dat")), ReadAll(site_->File("www/site-cn.dat")));
}

}  // namespace
}  // namespace zarvo::coreadapter::resourcestest
