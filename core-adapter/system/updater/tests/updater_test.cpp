// The updater against nginx over TLS (a test CA as the only root): checks,
// downloads on the direct and proxy routes, the redirect and size rules, time
// limits, progress, and the checks before installation.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/subscription/dial.h"
#include "core-adapter/system/updater/tests/update_server.h"
#include "core-adapter/system/updater/updater.h"
#include "engine/common/value/json.h"
#include "lib/tls/ssl/x509.h"

namespace zarvo::coreadapter::updater {
namespace {

using testing::json;
using testing::Manifest;
using testing::Publisher;
using testing::UpdateServer;

constexpr int64_t kInstalled = 100;

// What a reply says: "ok" with the data, or the error's message.
struct Reply {
  bool ok = false;
  // Stays empty on success, so a table row that expects "" expects the call to succeed.
  std::string message;
  value::Value data;
};

// Also holds every failure to one contract: an API error with the code UPDATE_FAILED that isn't
// retryable. These are EXPECTs, so the message is still returned for the caller's own comparison.
Reply Read(const Result<protocol::RawJSON>& r) {
  Reply out;
  if (!r) {
    auto api = protocol::AsAPIError(r.error());
    EXPECT_TRUE(api) << r.error().Text();
    if (api) {
      EXPECT_EQ(api->code, "UPDATE_FAILED");
      EXPECT_FALSE(api->retryable);
    }
    out.message = r.error().Text();
    return out;
  }
  out.ok = true;
  auto v = value::ParseJSON(r->bytes);
  EXPECT_TRUE(v) << r->bytes;
  if (v) out.data = *v;
  return out;
}

// A missing key or another type gives an empty string, so the comparison fails in the test instead
// of crashing on a null pointer.
std::string Str(const value::Value* v) { return v && v->IsString() ? v->AsString() : std::string(); }

// One nginx and one publisher key serve the whole suite, while data_ and roots_ belong to a single
// test. Files in www/ and lines in the access log therefore pile up from test to test: a test
// gives its files names of its own and counts requests from a number read beforehand.
class UpdaterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new UpdateServer();
    pub_ = new Publisher();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete pub_;
    server_ = nullptr;
    pub_ = nullptr;
  }
  // A fatal failure here keeps the test body from running. The server's constructor reports
  // nothing itself when openssl or nginx fails; it shows only in Running().
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ASSERT_TRUE(server_->Running());
    ASSERT_EQ(pub_->publicKey().size(), 32u);
    auto pool = std::make_shared<ssl::CertPool>();
    ASSERT_TRUE(pool->AppendCertsFromPEM(testing::Slurp(server_->CAFile())));
    roots_ = pool;
  }

  // An updater that trusts the test publisher and takes the manifest from
  // /<name>, which is written with the given payload.
  Config ConfigFor(const std::string& name, const json& manifest) {
    server_->Put(name, pub_->Envelope(manifest.dump()));
    Config c;
    c.trust = pub_->Trust(server_->URL("/" + name));
    c.arch = "amd64";
    c.build = kInstalled;
    c.roots = roots_;
    return c;
  }
  // A package of n bytes in www/<name>; its digest.
  std::string Package(const std::string& name, size_t n, char fill = 'p') {
    std::string bytes(n, fill);
    // The first byte of each 4096-byte block gets the block's number (modulo 256), so the blocks
    // differ and a repeated or swapped one changes the digest. 300000 bytes make 74 blocks,
    // numbered 0 to 73.
    for (size_t i = 0; i < n; i += 4096) bytes[i] = static_cast<char>(i / 4096);
    server_->Put(name, bytes);
    return testing::Sha256Hex(server_->WWW(name));
  }

  static inline UpdateServer* server_ = nullptr;
  static inline Publisher* pub_ = nullptr;
  ssl::CertPoolPtr roots_;
  zarvo::testing::TempDir data_;
};

TEST_F(UpdaterTest, CheckDownloadAndPrepare) {
  const std::string sha = Package("good.bin", 300000);
  Updater u(ConfigFor("good.json", Manifest(server_->URL("/good.bin"), 300000, sha, 101)));

  Reply check = Read(u.Handle("updates.check", "", data_.path(), {}));
  ASSERT_TRUE(check.ok) << check.message;
  EXPECT_EQ(
      value::ToJSON(check.data).value_or(""),
      R"({"verified":true,"available":true,"version":"v2099.0101.000001","build":101,"size":300000,"sha256":")" +
          sha + R"(","notes":"test notes"})");

  Reply got = Read(u.Handle("updates.download", R"({"id":"d1"})", data_.path(), {}));
  ASSERT_TRUE(got.ok) << got.message;
  const std::string dir = data_.File("updates");
  // The package is stored under its digest, not under the name in its URL.
  const std::string path = dir + "/" + sha + ".tar.gz";
  EXPECT_EQ(Str(got.data.Find("path")), path);
  EXPECT_EQ(Str(got.data.Find("packageId")), "zarvo");
  EXPECT_EQ(testing::Sha256Hex(path), sha);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/pending-manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The record is the envelope byte for byte, signature included, which lets the signature be
  // verified again before installation.
  EXPECT_EQ(testing::Slurp(dir + "/pending-manifest.json"), testing::Slurp(server_->WWW("good.json")));
  // Nothing but the package and the record stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 2);

  Reply prep = Read(u.Handle("updates.prepareInstall", "", data_.path(), {}));
  ASSERT_TRUE(prep.ok) << prep.message;
  // The two fallbacks differ, so if neither value could be written as JSON, the comparison would
  // still fail.
  EXPECT_EQ(value::ToJSON(prep.data).value_or("?"), value::ToJSON(got.data).value_or("!"));

  EXPECT_EQ(Read(u.Handle("updates.other", "", data_.path(), {})).message, "不支持的更新操作");
}

TEST_F(UpdaterTest, ManifestFetchFailures) {
  const std::string sha = Package("m.bin", 10);
  struct Case {
    const char* name;
    std::string url;
    std::string want;
  };
  server_->Put("big.json", std::string(2097153, ' '));
  // Signed and valid, but with the installed build: a fetch that succeeds reports available as
  // false, which is what the row with five redirects checks.
  server_->Put("equal.json", pub_->Envelope(Manifest(server_->URL("/m.bin"), 10, sha, kInstalled).dump()));
  // /hop5 needs five redirects to reach the file and /hop6 six, so the pair marks the limit: the
  // fifth is followed and the sixth refused.
  const Case cases[] = {
      {"404", server_->URL("/missing.json"), "更新服务器返回 HTTP 404"},
      {"403", server_->URL("/forbidden"), "更新服务器返回 HTTP 403"},
      {"body above 2 MiB", server_->URL("/big.json"), "更新清单读取失败或超出限制"},
      {"nothing listening", "https://127.0.0.1:1/m.json", "无法连接更新服务器，请稍后重试"},
      {"five redirects", server_->URL("/hop5/equal.json"), ""},
      {"six redirects", server_->URL("/hop6/equal.json"), "更新重定向过多"},
      {"redirect to http", server_->URL("/tohttp/equal.json"), "更新地址必须是可信 HTTPS 地址"},
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.trust = pub_->Trust(c.url);
    cfg.arch = "amd64";
    cfg.build = kInstalled;
    cfg.roots = roots_;
    Updater u(cfg);
    Reply r = Read(u.Handle("updates.check", "", data_.path(), {}));
    EXPECT_EQ(r.message, c.want) << c.name;
    if (c.want.empty()) {
      EXPECT_FALSE(r.data.Find("available")->AsBool()) << c.name;
    }
  }
  // An untrusted server certificate is a connection failure.
  Config untrusted = ConfigFor("u.json", Manifest(server_->URL("/m.bin"), 10, sha, 101));
  // An empty pool holds no CA, so the handshake fails at a server that answers the other rows; the
  // message is the same as when nothing listens.
  untrusted.roots = std::make_shared<ssl::CertPool>();
  EXPECT_EQ(Read(Updater(untrusted).Handle("updates.check", "", data_.path(), {})).message,
            "无法连接更新服务器，请稍后重试");
  // Equal build: verified, nothing to download.
  Config equal;
  equal.trust = pub_->Trust(server_->URL("/equal.json"));
  equal.arch = "amd64";
  equal.build = kInstalled;
  equal.roots = roots_;
  EXPECT_EQ(Read(Updater(equal).Handle("updates.download", "", data_.path(), {})).message,
            "当前没有可安装的新版本");
  EXPECT_FALSE(std::filesystem::exists(data_.File("updates")));
}

TEST_F(UpdaterTest, PackageFailuresLeaveNothing) {
  const std::string sha = Package("p.bin", 5000);
  Package("other.bin", 5000, 'q');
  server_->Put("short.bin", testing::Slurp(server_->WWW("p.bin")).substr(0, 4999));
  struct Case {
    const char* name;
    std::string url;
    std::string want;
    int requests;  // of the logged line below
    std::string line;
  };
  // Wrong content gets a second try, so two requests are logged, while a 403 on the direct route
  // ends the download after one. The redirect rows have no line and skip the count.
  const Case cases[] = {
      {"one byte short, tried twice", server_->URL("/short.bin"),
       "更新包大小与签名清单不符（预期 5000 字节，收到 4999 字节），已保留当前版本", 2, "/short.bin 200"},
      {"other content, tried twice", server_->URL("/other.bin"),
       "更新包 SHA-256 与签名清单不符，已保留当前版本", 2, "/other.bin 200"},
      {"403 direct: once", server_->URL("/forbidden"), "更新包服务器返回 HTTP 403", 1, "/forbidden 403"},
      {"six redirects", server_->URL("/hop6/p.bin"), "更新重定向过多", 0, ""},
      {"redirect to http", server_->URL("/tohttp/p.bin"), "更新地址必须是可信 HTTPS 地址", 0, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const int before = c.line.empty() ? 0 : server_->Count(c.line);
    Updater u(ConfigFor("f" + std::to_string(n++) + ".json", Manifest(c.url, 5000, sha, 101)));
    EXPECT_EQ(Read(u.Handle("updates.download", "", data_.path(), {})).message, c.want) << c.name;
    if (!c.line.empty()) {
      // nginx writes the line after the request has ended, so WaitCount waits for the number; the
      // exact comparison then also catches a request too many that is already logged.
      EXPECT_EQ(server_->WaitCount(c.line, before + c.requests) - before, c.requests) << c.name;
    }
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_.File("updates")), {}), 0) << c.name;
  }
  // Five redirects are followed.
  Updater hops(ConfigFor("hops.json", Manifest(server_->URL("/hop5/p.bin"), 5000, sha, 101)));
  EXPECT_TRUE(Read(hops.Handle("updates.download", "", data_.path(), {})).ok);
}

TEST_F(UpdaterTest, ProxyRefusalFallsBackToDirect) {
  const std::string sha = Package("viaproxy.bin", 2000);
  Updater u(ConfigFor("proxy.json", Manifest(server_->URL("/viaproxy.bin"), 2000, sha, 101)));
  const uint16_t proxyPort = server_->proxyPort();
  std::atomic<int> dials{0};
  RouteFunc route = [&](const std::string& url) {
    EXPECT_EQ(url, server_->URL("/viaproxy.bin"));
    DownloadRoute r;
    // A "proxy" that reaches a server answering 403 to everything.
    r.ProxyDial = [&dials, proxyPort](async::Context ctx, std::string network, std::string) {
      // The address asked for is ignored and the second port of the same nginx is dialled. It
      // presents the same certificate for localhost, so the TLS handshake passes and the refusal
      // arrives as an HTTP 403 and not as a connection error.
      ++dials;
      return subscription::subscriptionDirectDial(std::move(ctx), std::move(network),
                                                  "127.0.0.1:" + std::to_string(proxyPort));
    };
    return r;
  };
  const int refused = server_->Count("/viaproxy.bin 403", true);
  Reply r = Read(u.Handle("updates.download", "", data_.path(), route));
  ASSERT_TRUE(r.ok) << r.message;
  // A 403 through the proxy isn't tried again there; the next attempt goes direct, unlike a 403 on
  // the direct route, which ends the download.
  EXPECT_EQ(dials.load(), 1);
  EXPECT_EQ(server_->WaitCount("/viaproxy.bin 403", refused + 1, true) - refused, 1);
  EXPECT_EQ(testing::Sha256Hex(Str(r.data.Find("path"))), sha);
}

// A proxy that takes the connection and then says nothing: its attempt
// ends at two thirds of the time left, which leaves the direct attempt the
// rest (with the whole time, nothing would be left for it).
TEST_F(UpdaterTest, ASilentProxyGetsTwoThirdsOfTheTime) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Nobody calls accept: the kernel completes the TCP connection from the backlog, so the dial
  // succeeds and the wait begins in the TLS handshake, where no answer comes.
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const uint16_t silent = ntohs(a.sin_port);

  const std::string sha = Package("silent.bin", 3000);
  Config c = ConfigFor("silent.json", Manifest(server_->URL("/silent.bin"), 3000, sha, 101));
  // The proxy attempt thus ends after about 6 seconds and leaves about 3 for the direct one.
  c.limits.operation = std::chrono::seconds(9);
  Updater u(c);
  RouteFunc route = [silent](const std::string&) {
    DownloadRoute r;
    r.ProxyDial = [silent](async::Context ctx, std::string network, std::string) {
      return subscription::subscriptionDirectDial(std::move(ctx), std::move(network),
                                                  "127.0.0.1:" + std::to_string(silent));
    };
    return r;
  };
  const int before = server_->Count("/silent.bin 200");
  Reply r = Read(u.Handle("updates.download", R"({"id":"s"})", data_.path(), route));
  EXPECT_TRUE(r.ok) << r.message;
  EXPECT_EQ(server_->WaitCount("/silent.bin 200", before + 1) - before, 1);
  ::close(fd);
}

TEST_F(UpdaterTest, ProgressOfASlowDownload) {
  // 160 KiB at 64 KiB/s take about 2.5 seconds, so a poll every 20 ms finds many states in
  // between.
  const std::string sha = Package("slow.bin", 160 * 1024);
  Updater u(ConfigFor("slow.json", Manifest(server_->URL("/slow/slow.bin"), 160 * 1024, sha, 101)));
  std::atomic<bool> done{false};
  Reply result;
  // Handle blocks until the download ends, so it runs in its own thread while this one asks the
  // same Updater for progress. result is read only after join.
  std::thread t([&] {
    result = Read(u.Handle("updates.download", R"({"id":"slow-1"})", data_.path(), {}));
    done = true;
  });
  bool sawMiddle = false;
  int64_t last = 0;
  while (!done) {
    auto p = value::ParseJSON(u.Progress(R"({"id":"slow-1"})")->bytes).value();
    const int64_t received = p["receivedBytes"].AsInt();
    if (p["active"].AsBool()) {
      EXPECT_LE(received, p["totalBytes"].AsInt());
      // Holds because the download needs one attempt; a second would start again at 0.
      EXPECT_GE(received, last);
      last = received;
      // Bytes are never counted beyond the total, which is 0 until an attempt starts. So a count
      // above 0 means that the attempt's total and route have been set.
      if (received > 0 && received < 160 * 1024) {
        sawMiddle = true;
        EXPECT_EQ(Str(p.Find("route")), "direct");
        EXPECT_EQ(p["totalBytes"].AsInt(), 160 * 1024);
      }
    }
    // Even in the middle of the download another id sees inactive zeros, with the route left out.
    EXPECT_EQ(u.Progress(R"({"id":"other"})")->bytes, R"({"active":false,"receivedBytes":0,"totalBytes":0})");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  t.join();
  EXPECT_TRUE(result.ok) << result.message;
  EXPECT_TRUE(sawMiddle);
  // Finished: no current download.
  EXPECT_EQ(u.Progress(R"({"id":"slow-1"})")->bytes, R"({"active":false,"receivedBytes":0,"totalBytes":0})");
  EXPECT_EQ(Read(u.Progress(R"({"id":"a b"})")).message, "更新下载标识无效");
  EXPECT_EQ(Read(u.Handle("updates.download", R"({"id":")" + std::string(97, 'x') + "\"}", data_.path(), {}))
                .message,
            "更新下载标识无效");
}

TEST_F(UpdaterTest, TimeLimitsEndSlowTransfers) {
  const std::string sha = Package("crawl.bin", 1 << 20);
  Config c = ConfigFor("crawl.json", Manifest(server_->URL("/slow/crawl.bin"), 1 << 20, sha, 101));
  // The package needs about 16 seconds at 64 KiB/s. Each attempt is cut off after 2 seconds and
  // the whole operation after 5, so two attempts fit (2 + 2 = 4) and neither can finish.
  c.limits.operation = std::chrono::seconds(5);
  c.limits.request = std::chrono::seconds(2);
  Updater u(c);
  const int before = server_->Count("/slow/crawl.bin 200");
  EXPECT_EQ(Read(u.Handle("updates.download", "", data_.path(), {})).message,
            "更新包下载超时，已保留当前版本");
  // The status is 200 although the transfers were cut: the headers had gone out before.
  EXPECT_EQ(server_->WaitCount("/slow/crawl.bin 200", before + 2) - before, 2);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_.File("updates")), {}), 0);
}

TEST_F(UpdaterTest, PrepareRefusesChangedFiles) {
  const std::string sha = Package("prep.bin", 4096);
  json manifest = Manifest(server_->URL("/prep.bin"), 4096, sha, 101);
  Config c = ConfigFor("prep.json", manifest);
  Updater u(c);
  ASSERT_TRUE(Read(u.Handle("updates.download", "", data_.path(), {})).ok);
  const std::string dir = data_.File("updates");
  const std::string pkg = dir + "/" + sha + ".tar.gz", record = dir + "/pending-manifest.json";
  const std::string good = testing::Slurp(pkg), envelope = testing::Slurp(record);
  auto prepare = [&] { return Read(u.Handle("updates.prepareInstall", "", data_.path(), {})).message; };
  ASSERT_EQ(prepare(), "");

  struct Case {
    const char* name;
    std::function<void()> change;
    std::string want;
  };
  // Each row starts from a valid pair of package and record. The linked files hold the right bytes
  // and are refused for being links; the record above 2 MiB is still valid JSON with spaces behind
  // it and is refused for its size. The linked folder must stay the last row, because the code
  // after the loop works on the link and on real-updates as that row leaves them.
  const Case cases[] = {
      {"same size, other bytes", [&] { testing::Spit(pkg, std::string(4096, 'x')); }, "安装前更新包校验失败"},
      {"other size", [&] { testing::Spit(pkg, good + "x"); }, "更新文件已变化，必须重新下载"},
      {"package is a link",
       [&] {
         testing::Spit(dir + "/copy", good);
         std::filesystem::remove(pkg);
         std::filesystem::create_symlink(dir + "/copy", pkg);
       },
       "更新文件已变化，必须重新下载"},
      {"package gone", [&] { std::filesystem::remove(pkg); }, "更新文件已变化，必须重新下载"},
      {"record damaged", [&] { testing::Spit(record, "{damaged"); }, "更新清单格式无效"},
      {"record above 2 MiB", [&] { testing::Spit(record, envelope + std::string(2097152, ' ')); },
       "没有可安装的已验证更新包"},
      {"record is a link",
       [&] {
         testing::Spit(dir + "/elsewhere.json", envelope);
         std::filesystem::remove(record);
         std::filesystem::create_symlink(dir + "/elsewhere.json", record);
       },
       "没有可安装的已验证更新包"},
      {"record gone", [&] { std::filesystem::remove(record); }, "没有可安装的已验证更新包"},
      {"updates folder is a link",
       [&] {
         std::filesystem::rename(dir, data_.File("real-updates"));
         std::filesystem::create_symlink(data_.File("real-updates"), dir);
       },
       "没有可安装的已验证更新包"},
  };
  for (const auto& ca : cases) {
    // The folder is removed first because Spit writes through a symbolic link. remove_all takes a
    // link away but not its target, hence the separate call for real-updates.
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(data_.File("real-updates"));
    std::filesystem::create_directories(dir);
    testing::Spit(pkg, good);
    testing::Spit(record, envelope);
    ca.change();
    EXPECT_EQ(prepare(), ca.want) << ca.name;
  }
  // The download refuses a linked staging folder as well, and leaves the
  // folder it points at untouched.
  EXPECT_EQ(Read(u.Handle("updates.download", "", data_.path(), {})).message, "更新暂存目录不安全");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data_.File("real-updates")), {}), 2);

  // Expired since the download: the record is checked again with the clock.
  std::filesystem::remove(dir);
  // dir was still the link, and only the link was removed; from here it is a real folder again.
  std::filesystem::create_directories(dir);
  testing::Spit(pkg, good);
  testing::Spit(record, envelope);
  Config later = c;
  // The manifest is valid for seven days from its making, so eight days ahead the signature still
  // holds and only the time refuses it.
  later.now = [] { return text::Time::Now().Add(std::chrono::hours(24 * 8)); };
  EXPECT_EQ(Read(Updater(later).Handle("updates.prepareInstall", "", data_.path(), {})).message,
            "更新清单已过期或系统时间异常");
  // Installed meanwhile: no reinstall.
  Config installed = c;
  // Equal to the manifest's build. A check accepts an equal build as verified, but installation
  // needs a newer one.
  installed.build = 101;
  EXPECT_EQ(Read(Updater(installed).Handle("updates.prepareInstall", "", data_.path(), {})).message,
            "拒绝重复安装或降级");
}

TEST_F(UpdaterTest, HostileManifests) {
  const std::string sha = Package("h.bin", 100);
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  json m = Manifest(server_->URL("/h.bin"), 100, sha, 101);
  json other = m;
  other["platform"] = "windows";
  json huge = m;
  // 2 GiB; the 64-bit operand keeps the shift from overflowing an int.
  huge["size"] = int64_t{1} << 31;
  json plain = m;
  plain["packageUrl"] = "http://localhost/h.bin";
  // The last three rows are signed with the configured key, so each passes the signature check and
  // falls to its own field. "k9" carries a valid signature too, but under an id the configuration
  // lacks.
  const Case cases[] = {
      {"not json", "<html>", "更新清单格式无效"},
      {"unknown key id", pub_->Envelope(m.dump(), "k9"), "更新签名公钥不受信任"},
      {"another platform", pub_->Envelope(other.dump()), "更新清单与当前产品、平台、架构或渠道不匹配"},
      {"package above 1 GiB", pub_->Envelope(huge.dump()), "更新包大小或校验和无效"},
      {"plain http package", pub_->Envelope(plain.dump()), "更新地址必须是可信 HTTPS 地址"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string name = "hostile" + std::to_string(n++) + ".json";
    // Stored as it is; ConfigFor would sign it and turn "<html>" into the payload of a valid
    // envelope.
    server_->Put(name, c.body);
    Config cfg;
    cfg.trust = pub_->Trust(server_->URL("/" + name));
    cfg.arch = "amd64";
    cfg.build = kInstalled;
    cfg.roots = roots_;
    EXPECT_EQ(Read(Updater(cfg).Handle("updates.download", "", data_.path(), {})).message, c.want) << c.name;
  }
}

}  // namespace
}  // namespace zarvo::coreadapter::updater
