// The Hysteria 2 server record's checks and texts, the file masquerade's
// confinement to its directory, the user table, and the listener's
// sockets: one per address, and none left open when an address fails.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/common/net/udp.h"
#include "engine/listener/sing_hysteria2/sing_hysteria2.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"

namespace zarvo::sing_hysteria2 {
namespace {

namespace fs = std::filesystem;

void Write(const fs::path& p, const std::string& body) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << body;
}

TEST(Hysteria2Masquerade, FilesStayInsideTheirDirectory) {
  zarvo::testing::TempDir dir;
  const fs::path site = fs::path(dir.path()) / "site";
  Write(site / "index.html", "home");
  Write(site / "a b.txt", "spaced");
  Write(site / "sub" / "index.html", "sub home");
  Write(site / "sub" / "c.txt", "c");
  Write(fs::path(dir.path()) / "secret.txt", "secret");
  Write(fs::path(dir.path()) / "site2" / "x.txt", "neighbour");
  fs::create_symlink(fs::path(dir.path()) / "secret.txt", site / "link.txt");
  fs::create_directory_symlink(fs::path(dir.path()) / "site2", site / "out");
  fs::create_symlink(site / "sub" / "c.txt", site / "inner.txt");
  const fs::path root = fs::canonical(site);

  struct {
    const char* target;
    const char* file;  // under root; nullptr: 404
  } cases[] = {
      {"/", "index.html"},
      {"/?q=1", "index.html"},
      {"/a%20b.txt", "a b.txt"},
      {"/sub/", "sub/index.html"},
      {"/sub/./c.txt", "sub/c.txt"},
      {"/inner.txt", "sub/c.txt"},  // a link inside stays inside
      {"//sub//c.txt", "sub/c.txt"},
      {"/missing", nullptr},
      {"/../secret.txt", nullptr},
      {"/sub/../../secret.txt", nullptr},
      {"/%2e%2e/secret.txt", nullptr},
      {"/..%2fsecret.txt", nullptr},
      {"/sub%2F..%2F..%2Fsecret.txt", nullptr},
      {"/..%5csecret.txt", nullptr},
      {"/link.txt", nullptr},  // a link leading out
      {"/out/x.txt", nullptr},
      {"/c.txt%00.html", nullptr},
      {"/bad%zz", nullptr},
      {"/trailing%2", nullptr},
  };
  for (const auto& c : cases) {
    auto got = ResolveMasqueradeFile(root, c.target);
    if (!c.file) {
      EXPECT_FALSE(got) << c.target << " -> " << got->string();
      continue;
    }
    ASSERT_TRUE(got) << c.target;
    EXPECT_EQ(*got, fs::canonical(root / c.file)) << c.target;
  }
}

TEST(Hysteria2Users, SharedPasswordsKeepOneAndWarnNamingBoth) {
  std::vector<std::string> warnings;
  auto t = UserTable({{"alice", "pw"}, {"bob", "pw"}, {"carol", "other"}}, &warnings);
  EXPECT_EQ(t, (std::map<std::string, std::string>{{"pw", "bob"}, {"other", "carol"}}));
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("alice"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("bob"), std::string::npos) << warnings[0];
}

Hysteria2Server Record(std::string listen) {
  Hysteria2Server s;
  s.Enable = true;
  s.Listen = std::move(listen);
  s.Users = {{"alice", "pw"}};
  return s;
}

TEST(Hysteria2Listener, RefusalsInOrder) {
  struct {
    void (*edit)(Hysteria2Server&);
    const char* error;
  } cases[] = {
      {[](Hysteria2Server& s) { s.Obfs = "salamander"; }, "missing obfs password"},
      {[](Hysteria2Server& s) { s.Obfs = "nope"; }, "missing obfs password"},
      {[](Hysteria2Server& s) {
         s.Obfs = "Salamander";
         s.ObfsPassword = "x";
       },
       "unknown obfs type: Salamander"},
      {[](Hysteria2Server& s) {
         s.Obfs = "gecko";
         s.ObfsPassword = "x";
       },
       "hysteria2: obfs gecko: not available in this build"},
      {[](Hysteria2Server& s) { s.Masquerade = "ftp://example.com/"; }, "unknown masquerade URL scheme: ftp"},
      {[](Hysteria2Server& s) { s.Masquerade = "http://[::1"; },
       "parse masquerade URL: parse \"http://[::1\": missing ']' in host"},
      {[](Hysteria2Server& s) {
         s.RealmOpts.Enable = true;
         s.RealmOpts.ServerURL = "ftp://realm.example";
       },
       "unsupported realm server URL scheme: ftp"},
  };
  for (const auto& c : cases) {
    auto s = Record("127.0.0.1:0");
    c.edit(s);
    auto l = New(s, nullptr, nullptr, {});
    ASSERT_FALSE(l) << c.error;
    EXPECT_EQ(l.error().Text(), c.error);
  }
}

TEST(Hysteria2Listener, OneSocketPerAddressAndNoneLeftWhenOneFails) {
  const uint16_t a = zarvo::testing::FreeUdpPort(), b = zarvo::testing::FreeUdpPort();
  const std::string addrA = "127.0.0.1:" + std::to_string(a), addrB = "127.0.0.1:" + std::to_string(b);
  {
    auto l = New(Record(addrA + "," + addrB), nullptr, nullptr, {});
    ASSERT_TRUE(l) << l.error().Text();
    auto list = (*l)->AddrList();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].ToString(), addrA);
    EXPECT_EQ(list[1].ToString(), addrB);
    EXPECT_NE((*l)->Config().find("\"listen\":\"" + addrA + "," + addrB + "\""), std::string::npos);
    EXPECT_TRUE((*l)->Close());
  }
  // b held by another socket: a is closed again before the error returns.
  auto holder = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(0), *netip::ParseAddrPort(addrB));
  ASSERT_TRUE(holder);
  auto l = New(Record(addrA + "," + addrB), nullptr, nullptr, {});
  ASSERT_FALSE(l);
  auto again = net::UdpConn::Listen(zarvo::testing::TestRuntime().ExecutorAt(0), *netip::ParseAddrPort(addrA));
  EXPECT_TRUE(again) << "the first address stayed open";
  if (again) (*again)->Close();
  (*holder)->Close();
}

}  // namespace
}  // namespace zarvo::sing_hysteria2
