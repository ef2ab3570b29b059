#include "engine/component/profile/cachefile/cachefile.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/stat.h>

#include "engine/component/fakeip/fakeip.h"
#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/component/profile/profile.h"
#include "tests/support/log_capture.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::cachefile {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

using testing::ShellOutput;

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

utils::HashType Hash(uint8_t fill) {
  std::array<uint8_t, 16> h;
  h.fill(fill);
  return utils::HashType(h);
}

// ---- the ETag record's bytes ----

TEST(EtagRecord, EncodesTheMapByteForByte) {
  std::string head = Bytes({0x83, 0xa4, 'H', 'a', 's', 'h', 0xc4, 0x10});
  std::string hash(16, '\x01');
  struct Case {
    const char* what;
    std::string etag;
    text::Time time;
    std::string etag_bytes, time_bytes;
  };
  std::vector<Case> cases = {
      {"32-bit timestamp", "\"abc\"", text::Time::Unix(0x5f5e1000, 0), Bytes({0xa5, '"', 'a', 'b', 'c', '"'}),
       Bytes({0xd6, 0xff, 0x5f, 0x5e, 0x10, 0x00})},
      {"64-bit timestamp", "", text::Time::Unix(1, 1), Bytes({0xa0}),
       Bytes({0xd7, 0xff, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x01})},
      {"96-bit timestamp (zero time)", "", text::Time{}, Bytes({0xa0}),
       Bytes({0xc7, 0x0c, 0xff, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xf1, 0x88, 0x6e, 0x09, 0x00})},
      {"str8 etag", std::string(40, 'e'), text::Time::Unix(7, 0), Bytes({0xd9, 40}) + std::string(40, 'e'),
       Bytes({0xd6, 0xff, 0, 0, 0, 7})},
  };
  for (const auto& c : cases) {
    std::string want = head + hash + Bytes({0xa4, 'E', 'T', 'a', 'g'}) + c.etag_bytes +
                       Bytes({0xa4, 'T', 'i', 'm', 'e'}) + c.time_bytes;
    std::string got = EncodeEtagWithHash(EtagWithHash{Hash(1), c.etag, c.time});
    EXPECT_EQ(text::HexEncode(got), text::HexEncode(want)) << c.what;
    EtagWithHash back;
    ASSERT_TRUE(DecodeEtagWithHash(got, back)) << c.what;
    EXPECT_EQ(back.Hash, Hash(1));
    EXPECT_EQ(back.ETag, c.etag);
    EXPECT_TRUE(back.Time.Equal(c.time)) << c.what;
  }
}

TEST(EtagRecord, DecodesDefensively) {
  std::string good = EncodeEtagWithHash(EtagWithHash{Hash(2), "x", text::Time::Unix(5, 0)});
  // Cut anywhere: an error, never a read past the end; fields before the cut stay.
  for (size_t n = 0; n < good.size(); n++) {
    EtagWithHash out;
    EXPECT_FALSE(DecodeEtagWithHash(good.substr(0, n), out)) << n;
  }
  EtagWithHash partial;
  EXPECT_FALSE(DecodeEtagWithHash(good.substr(0, good.size() - 2), partial));
  EXPECT_EQ(partial.Hash, Hash(2));
  EXPECT_EQ(partial.ETag, "x");
  // Unknown members are skipped, deep nesting refused.
  std::string extra = Bytes({0x82, 0xa1, 'z', 0x92, 0x01, 0xa1, 'q', 0xa4, 'E', 'T', 'a', 'g', 0xa1, 'y'});
  EtagWithHash e;
  ASSERT_TRUE(DecodeEtagWithHash(extra, e));
  EXPECT_EQ(e.ETag, "y");
  std::string deep = Bytes({0x81, 0xa1, 'z'}) + std::string(10000, '\x91');
  EXPECT_FALSE(DecodeEtagWithHash(deep, e));
  // A hash of another length is refused.
  std::string short_hash = Bytes({0x81, 0xa4, 'H', 'a', 's', 'h', 0xc4, 0x02, 1, 2});
  EXPECT_FALSE(DecodeEtagWithHash(short_hash, e));
}

// ---- the file ----

TEST(CacheFile, BucketsKeysAndValuesAsStored) {
  ZARVO_REQUIRE_PROGRAM("mdb_dump");
  TempDir dir;
  std::string path = dir.File("cache.db");
  auto c = CacheFile::Open(path);
  ASSERT_TRUE(c->HasDB());
  c->SetETagWithHash("http://a/b", Hash(3), "W/\"1\"", text::Time::Unix(100, 0));
  c->SetSubscriptionInfo("prov", "upload=1; download=2");
  auto v4 = c->FakeIpStore("fakeip");
  v4->PutByHost("example.com", netip::Addr::V4({198, 18, 0, 5}));
  v4->PutByIP(netip::Addr::V4({198, 18, 0, 5}), "example.com");
  v4->PutPoolState(fakeip::PoolState{netip::Addr::V4({198, 18, 0, 5}), true});
  ASSERT_TRUE(c->Sync());
  ASSERT_TRUE(c->Close());

  EXPECT_TRUE(fs::exists(path + "-lock"));
  // The user's own, the lock file too.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms(0600));
  EXPECT_EQ(fs::status(path + "-lock").permissions(), fs::perms(0600));
  std::string stat = ShellOutput("mdb_stat -n -a " + path);
  for (const char* b : {"etag", "subscriptioninfo", "fakeip"}) EXPECT_NE(stat.find(std::string("Status of ") + b), std::string::npos) << stat;
  std::string sub = ShellOutput("mdb_dump -n -p -s subscriptioninfo " + path);
  EXPECT_NE(sub.find(" prov\n upload=1; download=2\n"), std::string::npos) << sub;
  std::string etag = ShellOutput("mdb_dump -n -s etag " + path);
  std::string want = text::HexEncode(EncodeEtagWithHash(EtagWithHash{Hash(3), "W/\"1\"", text::Time::Unix(100, 0)}));
  EXPECT_NE(etag.find(" " + want + "\n"), std::string::npos) << etag;
  std::string fake = ShellOutput("mdb_dump -n -s fakeip " + path);
  EXPECT_NE(fake.find(" c6120005\n " + text::HexEncode(std::string_view("example.com")) + "\n"), std::string::npos) << fake;
  EXPECT_NE(fake.find(" " + text::HexEncode(std::string_view("key-cycle-fake-ip")) + "\n c6120005\n"), std::string::npos);

  auto again = CacheFile::Open(path);
  EXPECT_EQ(again->GetSubscriptionInfo("prov"), "upload=1; download=2");
  EXPECT_EQ(again->GetETagWithHash("http://a/b").ETag, "W/\"1\"");
  EXPECT_EQ(again->FakeIpStore("fakeip")->GetByHost("example.com"), netip::Addr::V4({198, 18, 0, 5}));
}

TEST(CacheFile, InvalidFilesAreReplaced) {
  TempDir dir;
  std::string path = dir.File("cache.db");
  // A valid database cut short, so its meta page points past the end (LMDB
  // would fault reading it), then plain garbage.
  {
    auto c = CacheFile::Open(path);
    for (int i = 0; i < 2000; i++) c->Put("selected", "g" + std::to_string(i), std::string(200, 'x'));
    ASSERT_TRUE(c->Close());
  }
  std::vector<std::string> bad;
  {
    std::ifstream f(path, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(f)), {});
    ASSERT_GT(all.size(), 64u * 1024);
    bad.push_back(all.substr(0, all.size() / 2));
    bad.push_back(all.substr(0, 100));
  }
  bad.push_back("this is not a database file at all, just some text that is long enough" + std::string(5000, '#'));
  for (const auto& content : bad) {
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << content; }
    testing::LogCapture log;
    auto c = CacheFile::Open(path);
    EXPECT_TRUE(c->HasDB());
    EXPECT_TRUE(log.Has("[CacheFile] remove invalid cache file and create new one")) << log.All();
    auto selected = c->SelectedMap();
    ASSERT_TRUE(selected);
    EXPECT_TRUE(selected->empty());
    c->Put("selected", "g", "p");
    ASSERT_TRUE(c->Sync());
    EXPECT_EQ(c->SelectedMap()->at("g"), "p");
  }
}

TEST(CacheFile, HeldByAnotherProcessGivesNoOpMode) {
  ZARVO_REQUIRE_PROGRAM("flock");
  TempDir dir;
  std::string path = dir.File("cache.db");
  std::string ready = dir.File("ready");
  std::string gate = dir.File("gate");
  ASSERT_EQ(mkfifo(gate.c_str(), 0600), 0);
  // flock holds the file until the test opens (and closes) the gate.
  auto holder = testing::Peer::Start({"flock", path, "sh", "-c", "touch " + ready + "; cat " + gate});
  ASSERT_TRUE(holder);
  while (!fs::exists(ready)) std::this_thread::yield();

  testing::LogCapture log;
  auto start = std::chrono::steady_clock::now();
  auto c = CacheFile::Open(path);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_FALSE(c->HasDB());
  EXPECT_TRUE(log.Has("[CacheFile] can't open cache file: timeout")) << log.All();
  EXPECT_FALSE(c->SelectedMap());
  c->SetETagWithHash("u", Hash(1), "e", text::Time::Now());
  EXPECT_FALSE(c->GetETagWithHash("u").Hash.IsValid());
  auto fake = c->FakeIpStore("fakeip");
  fake->PutByHost("a", netip::Addr::V4({1, 2, 3, 4}));
  EXPECT_FALSE(fake->GetByHost("a"));
  EXPECT_TRUE(fake->FlushFakeIP());
  { std::ofstream(gate) << "go\n"; }
}

TEST(CacheFile, FakeIpStoreEdges) {
  TempDir dir;
  auto c = CacheFile::Open(dir.File("cache.db"));
  auto s = c->FakeIpStore("fakeip6");
  // Never written: flush and delete succeed.
  EXPECT_TRUE(s->FlushFakeIP());
  s->DelByIP(netip::Addr::V4({1, 1, 1, 1}));
  // A value of neither 4 nor 16 bytes is not an address.
  c->Put("fakeip6", "odd.example", "abc");
  EXPECT_FALSE(s->GetByHost("odd.example"));
  // Read-your-writes before any commit, then after.
  netip::Addr ip6 = netip::Addr::V6({0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9});
  s->PutByHost("h.example", ip6);
  s->PutByIP(ip6, "h.example");
  EXPECT_EQ(s->GetByHost("h.example"), ip6);
  ASSERT_TRUE(c->Sync());
  EXPECT_EQ(s->GetByIP(ip6), "h.example");
  s->DelByIP(ip6);
  EXPECT_FALSE(s->GetByIP(ip6));
  EXPECT_FALSE(s->GetByHost("h.example"));
  // The position's reserved keys are not reachable as host names.
  s->PutPoolState(fakeip::PoolState{ip6, false});
  s->PutByHost("key-offset-fake-ip", netip::Addr::V4({9, 9, 9, 9}));
  EXPECT_FALSE(s->GetByHost("key-offset-fake-ip"));
  EXPECT_EQ(s->GetPoolState(), (fakeip::PoolState{ip6, false}));
  s->PutPoolState(fakeip::PoolState{ip6, true});
  EXPECT_EQ(s->GetPoolState(), (fakeip::PoolState{ip6, true}));
  s->PutPoolState(fakeip::PoolState{ip6, false});
  EXPECT_FALSE(s->GetPoolState()->cycle);
  // The flush empties the bucket, the state included, and waits for the disk.
  s->PutByHost("x.example", ip6);
  ASSERT_TRUE(s->FlushFakeIP());
  EXPECT_FALSE(s->GetByHost("x.example"));
  EXPECT_FALSE(s->GetPoolState());
}

TEST(CacheFile, SelectedMapFollowsTheSwitch) {
  TempDir dir;
  auto c = CacheFile::Open(dir.File("cache.db"));
  c->Put("selected", "Proxy", "HK");
  EXPECT_EQ(c->SelectedMap()->at("Proxy"), "HK");
  profile::StoreSelected.store(false);
  EXPECT_FALSE(c->SelectedMap());
  profile::StoreSelected.store(true);
}

TEST(CacheFile, ConcurrentWritersAndGrowth) {
  TempDir dir;
  std::string path = dir.File("cache.db");
  Options opt;
  opt.initial_map_size = 64 * 1024;  // fills at once: the map has to grow
  {
    auto c = CacheFile::Open(path, opt);
    std::vector<std::thread> ts;
    for (int t = 0; t < 16; t++) {
      ts.emplace_back([&, t] {
        auto s = c->FakeIpStore("fakeip");
        for (int i = 0; i < 300; i++) {
          std::string host = "h" + std::to_string(t) + "-" + std::to_string(i) + ".example";
          netip::Addr ip = netip::Addr::V4({10, uint8_t(t), uint8_t(i >> 8), uint8_t(i)});
          s->PutByHost(host, ip);
          s->PutByIP(ip, host + std::string(100, 'p'));
          // Read-your-writes from the same thread, whatever the writer does.
          if (s->GetByHost(host) != ip) ADD_FAILURE() << host;
        }
      });
    }
    for (auto& t : ts) t.join();
    ASSERT_TRUE(c->Sync());
  }
  auto c = CacheFile::Open(path, opt);
  auto s = c->FakeIpStore("fakeip");
  for (int t = 0; t < 16; t++) {
    for (int i = 0; i < 300; i += 37) {
      EXPECT_EQ(s->GetByHost("h" + std::to_string(t) + "-" + std::to_string(i) + ".example"),
                netip::Addr::V4({10, uint8_t(t), uint8_t(i >> 8), uint8_t(i)}));
    }
  }
}

TEST(CacheFile, FakeIpPoolKeepsItsPositionAcrossRestarts) {
  TempDir dir;
  std::string path = dir.File("cache.db");
  auto prefix = netip::ParsePrefix("198.18.0.0/24");
  ASSERT_TRUE(prefix);
  netip::Addr last;
  {
    auto c = CacheFile::Open(path);
    auto pool = fakeip::New(*prefix, c->FakeIpStore("fakeip"));
    ASSERT_TRUE(pool);
    for (int i = 0; i < 3; i++) last = (*pool)->Lookup("n" + std::to_string(i) + ".example");
    (*pool)->StoreState();
  }
  auto c = CacheFile::Open(path);
  auto pool = fakeip::New(*prefix, c->FakeIpStore("fakeip"));
  ASSERT_TRUE(pool);
  EXPECT_EQ((*pool)->Lookup("n2.example"), last);
  EXPECT_EQ((*pool)->Lookup("new.example"), last.Next());
}

}  // namespace
}  // namespace zarvo::cachefile
