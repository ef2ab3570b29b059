/*
 * Checks local copies, both vehicles and the fetcher against real files and real servers on the
 * loopback address. The Served fixture starts nginx over a temporary folder and installs its own
 * ETag cache through process-wide setters, so its tests share that state with the code under test
 * and TearDown has to reset it. Vehicle tests read through ReadVehicle, while fetcher tests await
 * Initial or Update and then look at the copy on disk, the callback's values and the log. Replies
 * that nginx would not produce come from a small socat server in the last test.
 */
#include "engine/component/resource/resource.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/component/http/http.h"
#include "engine/component/profile/cachefile/cachefile.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"

namespace zarvo::resource {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Await;
using testing::TempDir;

// A file that cannot be opened reads as an empty string, so a comparison with non-empty text also
// fails when the file is missing.
std::string ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// The stream is a temporary, closed at the end of the statement, so the bytes are in the file
// before a server or vehicle reads it.
void WriteWhole(const std::string& path, std::string_view data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Waits for the read to finish, so a caller may pass a vehicle that lives only for the one
// statement.
Result<VehicleContent> ReadVehicle(Vehicle& v, utils::HashType old = {}) {
  return Await(v.Read(async::Context::Background(), old));
}

// A parser that refuses texts beginning with "bad".
Result<std::string> Parse(std::string_view bytes) {
  if (bytes.starts_with("bad")) return Fail(Error("bad content"));
  return std::string(bytes);
}

// ---- local copies ----

TEST(safeWrite, ReplacesWholeFilesAndKeepsModes) {
  TempDir dir;
  std::string path = dir.File("a/b/copy.yaml");
  ASSERT_TRUE(safeWrite(path, "one"));
  EXPECT_EQ(ReadWhole(path), "one");
  // umask can only be read by setting it, so it is set to 0 and put straight back. With a mask of
  // 022 the folders are expected to be 0755.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(dir.File("a/b")).permissions(), fs::perms(0777 & ~mask));
  // 0640 differs from the 0600 of a new copy, so the second write shows whether the mode is
  // carried over to the replacement.
  fs::permissions(path, fs::perms(0640));
  ASSERT_TRUE(safeWrite(path, "two, longer"));
  EXPECT_EQ(ReadWhole(path), "two, longer");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0640));
  // Nothing but the file is left in its folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.File("a/b")), fs::directory_iterator()), 1);
}

TEST(Fetcher, RetryDelays) {
  struct Case {
    std::chrono::nanoseconds interval;
    uint64_t n;
    std::chrono::nanoseconds want;
  };
  // Ten seconds is the base for a one-hour interval: 10 s doubled 8 times is 2560 s, and a ninth
  // doubling gives 5120 s, which is cut to 3600 s. Doubling 200 times would overflow the
  // nanosecond count, so that case needs the cap to act early. With 5 s the base is the interval
  // itself, and with 30 s the second doubling reaches 40 s and is cut to 30 s.
  for (auto c : std::vector<Case>{{1h, 1, 20s}, {1h, 2, 40s}, {1h, 3, 80s}, {1h, 8, 2560s}, {1h, 9, 1h},
                                  {1h, 200, 1h}, {5s, 1, 5s}, {10s, 4, 10s}, {30s, 1, 20s}, {30s, 2, 30s}}) {
    // The path need not exist, because making a fetcher reads nothing; only the interval matters
    // for the delay.
    auto f = Fetcher<std::string>::New("p", c.interval, std::make_shared<FileVehicle>("/nonexistent"), nullptr, Parse,
                                       nullptr);
    EXPECT_EQ(f->Core().RetryDelay(c.n), c.want) << c.interval.count() << " " << c.n;
  }
}

TEST(Fetcher, FileVehicleLoadsAndWatches) {
  TempDir dir;
  std::string path = dir.File("p.yaml");
  WriteWhole(path, "first");
  // The watch reports from another thread, so seen is touched only under mu. These locals are
  // declared before f and so outlive it; f closes itself when destroyed.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;
  auto f = Fetcher<std::string>::New("files", 0ns, std::make_shared<FileVehicle>(path), nullptr, Parse,
                                     [&](const std::string& s) {
                                       std::lock_guard lk(mu);
                                       seen.push_back(s);
                                       cv.notify_all();
                                     });
  auto first = Await(f->Initial());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, "first");
  // Replaced by rename, as editors do: one update after the file is quiet.
  WriteWhole(dir.File("tmp"), "second");
  // The new text is written under another name first, so path goes from the old content to the new
  // in one step and never holds half a file.
  fs::rename(dir.File("tmp"), path);
  std::unique_lock lk(mu);
  // Two entries are expected because the initial load also calls back: "first", then "second". The
  // predicate is checked before sleeping, so an update that arrived before the lock was taken is
  // not missed.
  ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return seen.size() == 2; }));
  EXPECT_EQ(seen.back(), "second");
  // Released before Close, so that a callback still running can take mu and finish.
  lk.unlock();
  ASSERT_TRUE(f->Close());
  auto after = Await(f->Update());
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "context canceled");
}

// ---- downloads ----

class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine without nginx skips these tests, but in CI that is a failure, so the coverage
    // cannot vanish unnoticed.
    if (!testing::FindProgram("nginx")) {
      if (testing::InCI()) GTEST_FAIL() << "nginx is not installed";
      GTEST_SKIP() << "nginx is not installed";
    }
    fs::create_directories(www_.File("slow"));
    // The port is only known to be free at the moment it is picked; another process may take it
    // before nginx binds it, hence up to three tries, each with a new port and config.
    for (int attempt = 0; attempt < 3 && !nginx_; ++attempt) {
      port_ = testing::FreeTcpPort();
      // The header line needs "always": without it nginx leaves the header off error replies such
      // as 503 and 404, and the response hook test expects it on those too. The slow folder is
      // held to 2 KiB/s so that a body outlasts a timeout or a Close.
      std::string servers = "server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + www_.path() + ";\n" +
                            "  add_header subscription-userinfo \"upload=1; download=2; total=3\" always;\n"
                            "  location = /err { return 503; }\n"
                            "  location = /notmod { return 304; }\n"
                            "  location = /moved { return 302 /sub.txt; }\n"
                            "  location /slow/ { limit_rate 2k; }\n"
                            "}";
      WriteWhole(conf_.File("nginx.conf"), testing::NginxConfig(conf_.path(), servers));
      auto p = testing::Peer::Start({"nginx", "-p", conf_.path() + "/", "-c", conf_.File("nginx.conf"), "-e",
                                     conf_.File("error.log")});
      // An answering port is not enough, since a stranger that took the port would answer as well;
      // nginx must also still be running, as it exits when it cannot bind.
      if (p && testing::WaitForTcpPort(port_, 5s) && p->Running()) nginx_.emplace(std::move(*p));
    }
    ASSERT_TRUE(nginx_) << ReadWhole(conf_.File("error.log"));
    cache_ = cachefile::CacheFile::Open(conf_.File("cache.db"));
    SetCacheFile(cache_);
    SetETag(true);
  }
  // The switch and the cache outlive the fixture, so later tests would otherwise go on using a
  // cache in a deleted folder.
  void TearDown() override {
    SetETag(false);
    SetCacheFile(nullptr);
  }
  std::string Url(const std::string& name) { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  // A limit of 0 leaves only the 64 MiB ceiling. The copy goes under a folder that does not exist
  // yet, so the first write has to create it.
  std::shared_ptr<HTTPVehicle> Vehicle(const std::string& name, int64_t limit = 0,
                                       std::chrono::nanoseconds timeout = 20s, HTTPVehicle::InRead in = nullptr) {
    return std::make_shared<HTTPVehicle>(Url(name), local_.File("copy/" + name), "", HTTPVehicle::Header{}, timeout,
                                         limit, std::move(in));
  }

  // Members are destroyed in reverse order, so the cache and the nginx process go before the
  // folders they use.
  TempDir www_, conf_, local_;
  uint16_t port_ = 0;
  std::optional<testing::Peer> nginx_;
  std::shared_ptr<cachefile::CacheFile> cache_;
};

TEST_F(Served, ConditionalDownloads) {
  WriteWhole(www_.File("sub.txt"), "proxies: []\n");
  auto v = Vehicle("sub.txt");
  auto first = ReadVehicle(*v);
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(first->bytes, "proxies: []\n");
  EXPECT_EQ(first->hash, utils::MakeHash("proxies: []\n"));
  // The record ties the server's ETag to the MD5 of the body it came with; the following reads
  // depend on that pair.
  auto rec = cache_->GetETagWithHash(Url("sub.txt"));
  EXPECT_EQ(rec.Hash, first->hash);
  EXPECT_FALSE(rec.ETag.empty());
  // The stored ETag belongs to the hash: a 304, no bytes, the old hash.
  auto second = ReadVehicle(*v, first->hash);
  ASSERT_TRUE(second) << second.error().Text();
  EXPECT_TRUE(second->bytes.empty());
  EXPECT_EQ(second->hash, first->hash);
  // Another hash: no condition, the whole body.
  auto other = ReadVehicle(*v, utils::MakeHash("x"));
  ASSERT_TRUE(other);
  EXPECT_EQ(other->bytes, "proxies: []\n");
  // Switched off: never conditional.
  SetETag(false);
  // The record still matches this hash, since the previous read stored the same body again. With
  // the switch on this would be a 304 without bytes, so a full body shows that the switch was
  // obeyed.
  auto plain = ReadVehicle(*v, first->hash);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->bytes, "proxies: []\n");
}

TEST_F(Served, StatusesRedirectsAndResponseHook) {
  WriteWhole(www_.File("sub.txt"), "abc");
  std::vector<std::string> infos;
  // Four requests must give four entries although "moved" takes two exchanges: the hook sees the
  // response the redirect leads to, not the 302 itself.
  auto hook = [&](const http::Response& r) { infos.push_back(r.Get("subscription-userinfo")); };
  struct Case {
    std::string name;
    std::string error;  // "" for success
  };
  for (const auto& c : std::vector<Case>{{"err", "503 Service Temporarily Unavailable"},
                                         {"notmod", "304 Not Modified"},
                                         {"missing", "404 Not Found"},
                                         {"moved", ""}}) {
    // No old hash is passed, so the request carries no condition and the 304 from /notmod is an
    // error like any other status outside 200 to 299.
    auto r = ReadVehicle(*Vehicle(c.name, 0, 20s, hook));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->bytes, "abc");
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().Text(), c.error);
      EXPECT_FALSE(r.has_value());
    }
  }
  // Every response reached the hook, whatever its status.
  EXPECT_EQ(infos, std::vector<std::string>(4, "upload=1; download=2; total=3"));
}

TEST_F(Served, SizeLimitsRefuseWholeBodies) {
  WriteWhole(www_.File("big.txt"), std::string(100, 'x'));
  // The body is 100 bytes, one over the limit, and the announced length alone is enough to refuse
  // it.
  auto over = ReadVehicle(*Vehicle("big.txt", 99));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "response body is larger than the size limit of 99 bytes");
  // A refused body must leave no ETag behind, or a later request could be answered 304 for content
  // that was never accepted.
  EXPECT_FALSE(cache_->GetETagWithHash(Url("big.txt")).Hash.IsValid());
  // The limit is inclusive: 100 bytes pass a limit of 100.
  auto exact = ReadVehicle(*Vehicle("big.txt", 100));
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->bytes.size(), 100u);
}

TEST_F(Served, SlowBodiesEndAtTheTimeout) {
  WriteWhole(www_.File("slow/body.txt"), std::string(64 * 1024, 's'));
  // 64 KiB at 2 KiB/s takes about 32 s, so the 300 ms must cover reading the body and not just the
  // wait for the headers.
  auto r = ReadVehicle(*Vehicle("slow/body.txt", 0, 300ms));
  ASSERT_FALSE(r);
}

TEST_F(Served, FetcherPullsAppliesAndKeepsTheCopy) {
  WriteWhole(www_.File("sub.txt"), "v1");
  std::vector<std::string> applied;
  auto v = Vehicle("sub.txt");
  auto f = Fetcher<std::string>::New("sub", 0ns, v, nullptr, Parse,
                                     [&](const std::string& s) { applied.push_back(s); });
  auto first = Await(f->Initial());
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_EQ(*first, "v1");
  EXPECT_EQ(ReadWhole(v->Path()), "v1");
  // Unchanged: a 304, nothing applied.
  auto same = Await(f->Update());
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->same);
  // A refused download: counted, the copy and content stay.
  WriteWhole(www_.File("sub.txt"), "bad v2");
  // The download itself succeeds here; it is the parser that refuses the text, and that counts as
  // a failed pull too.
  auto bad = Await(f->Update());
  ASSERT_FALSE(bad);
  EXPECT_EQ(f->Core().Attempts(), 1u);
  EXPECT_EQ(ReadWhole(v->Path()), "v1");
  // Then a good one.
  WriteWhole(www_.File("sub.txt"), "v3");
  // The refused body replaced the ETag record with its own hash, so a request holding v1's hash is
  // not conditional. This matters because v1 and v3 have the same length, and nginx derives its
  // ETag from the modification time in seconds and the length, so the two can share one.
  auto good = Await(f->Update());
  ASSERT_TRUE(good);
  EXPECT_FALSE(good->same);
  EXPECT_EQ(good->content, "v3");
  EXPECT_EQ(f->Core().Attempts(), 0u);
  EXPECT_EQ(ReadWhole(v->Path()), "v3");
  // Neither the unchanged pull nor the refused one reaches the callback.
  EXPECT_EQ(applied, (std::vector<std::string>{"v1", "v3"}));
}

TEST_F(Served, InitialFromTheLocalCopy) {
  WriteWhole(www_.File("sub.txt"), "remote");
  // A fresh copy: no download at start.
  {
    auto v = Vehicle("sub.txt");
    ASSERT_TRUE(safeWrite(v->Path(), "local"));
    auto f = Fetcher<std::string>::New("fresh", 1h, v, nullptr, Parse, nullptr);
    auto r = Await(f->Initial());
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "local");
    // The server offers "remote", so a copy that still says "local" shows that nothing was
    // downloaded over it.
    EXPECT_EQ(ReadWhole(v->Path()), "local");
    ASSERT_TRUE(f->Close());
  }
  // A copy two hours old with a one-hour interval: forced refresh.
  {
    auto v = Vehicle("sub.txt");
    // Reuses the copy the first block left behind, still "local", and only makes it look old.
    fs::last_write_time(v->Path(), fs::file_time_type::clock::now() - 2h);
    testing::LogCapture log;
    std::atomic<int> updates{0};
    auto f = Fetcher<std::string>::New("stale", 1h, v, nullptr, Parse, [&](const std::string&) { updates++; });
    auto r = Await(f->Initial());
    ASSERT_TRUE(r);
    // Initial answers with the old copy without waiting for the refresh, which is why the new
    // content is looked for through the log and then on disk.
    EXPECT_EQ(*r, "local");
    EXPECT_TRUE(log.WaitFor("[Provider] stale not updated for a long time, force refresh"));
    EXPECT_TRUE(log.WaitFor("[Provider] stale's content update"));
    // The second pull right after finds the content unchanged.
    EXPECT_TRUE(log.WaitFor("[Provider] stale's content doesn't change"));
    EXPECT_EQ(ReadWhole(v->Path()), "remote");
    ASSERT_TRUE(f->Close());
  }
}

TEST_F(Served, AFailedFirstDownloadIsRetriedAtOnce) {
  testing::LogCapture log;
  auto f = Fetcher<std::string>::New("down", 1h, Vehicle("err"), nullptr, Parse, nullptr);
  auto r = Await(f->Initial());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "503 Service Temporarily Unavailable");
  // The pull task's first pull is due at once (the next after 40 s).
  EXPECT_TRUE(log.WaitFor("[Provider] down pull error: 503 Service Temporarily Unavailable"));
  // One failure from Initial and one from the task's first pull. RetryDelay(2) with a one-hour
  // interval is 40 s, so no third pull changes the count meanwhile.
  EXPECT_EQ(f->Core().Attempts(), 2u);
  ASSERT_TRUE(f->Close());
}

TEST_F(Served, CloseAbortsADownload) {
  WriteWhole(www_.File("slow/long.txt"), std::string(256 * 1024, 'l'));  // two minutes at 2 KiB/s
  std::shared_ptr<Fetcher<std::string>> f;
  // Closed as soon as the response has arrived, while its body is slow.
  auto v = Vehicle("slow/long.txt", 0, 600s, [&](const http::Response&) { (void)f->Close(); });
  f = Fetcher<std::string>::New("slow", 0ns, v, nullptr, Parse, nullptr);
  auto start = std::chrono::steady_clock::now();
  auto r = Await(f->Update());
  ASSERT_FALSE(r);
  // The body needs about 128 s and the vehicle allows 600 s, so ending within 60 s means that
  // Close cut the download off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  EXPECT_FALSE(fs::exists(v->Path()));
}

// Bodies that end early, from a hand-written server.
TEST(Download, BodiesCutShortAreErrors) {
  ZARVO_REQUIRE_PROGRAM("socat");
  TempDir dir;
  auto cache = cachefile::CacheFile::Open(dir.File("cache.db"));
  SetCacheFile(cache);
  SetETag(true);
  struct Case {
    const char* what;
    std::string reply;
  };
  // The doubled backslashes keep the line ends as escape text, because the reply is placed inside
  // a printf command. The first reply promises 100 bytes and sends 5. The second has no length to
  // compare, so the missing final chunk has to surface as a read error.
  for (const auto& c : std::vector<Case>{
           {"short content-length", "HTTP/1.1 200 OK\\r\\nContent-Length: 100\\r\\nETag: \\\"e\\\"\\r\\n\\r\\nshort"},
           {"chunked without its last chunk",
            "HTTP/1.1 200 OK\\r\\nTransfer-Encoding: chunked\\r\\nETag: \\\"e\\\"\\r\\n\\r\\n5\\r\\nhello\\r\\n"},
       }) {
    std::optional<testing::Peer> peer;
    uint16_t port = 0;
    for (int attempt = 0; attempt < 3 && !peer; attempt++) {
      port = testing::FreeTcpPort();
      // With fork each connection gets its own child, so the probe that waits for the port does
      // not use up the server.
      auto p = testing::Peer::Start({"socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,fork",
                                     std::string("SYSTEM:printf '") + c.reply + "'"});
      if (p && testing::WaitForTcpPort(port, 5s)) peer.emplace(std::move(*p));
    }
    ASSERT_TRUE(peer);
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/s";
    HTTPVehicle v(url, dir.File("copy"), "", {}, 5s, 0);
    auto r = ReadVehicle(v);
    ASSERT_FALSE(r) << c.what;
    // Both replies carry an ETag, yet none may be stored for a body that did not arrive whole.
    EXPECT_FALSE(cache->GetETagWithHash(url).Hash.IsValid()) << c.what;
  }
  SetETag(false);
  SetCacheFile(nullptr);
}

}  // namespace
}  // namespace zarvo::resource
