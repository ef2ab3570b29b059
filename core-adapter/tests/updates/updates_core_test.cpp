// updates.* through the real core (--stdio): a build of tests trusts the
// test publisher (ZARVO_TEST_UPDATE_TRUST) and, through SSL_CERT_FILE, the
// test CA of nginx. The package goes direct while the engine is stopped and
// through dante (a SOCKS5 node of the profile) when the user's choice leads
// there; dante's log shows the path.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core-adapter/release/version.h"
#include "core-adapter/system/updater/tests/update_server.h"
#include "core-adapter/tests/system/system_core_support.h"
#include "engine/common/value/json.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter::systemtest {
namespace {

using testing::StdioCore;
using updater::testing::Manifest;
using updater::testing::Publisher;
using updater::testing::UpdateServer;

class UpdatesCore : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ASSERT_TRUE(server_.Running());
    ASSERT_TRUE(release::Init());
    std::string bytes(700000, 'u');
    for (size_t i = 0; i < bytes.size(); i += 1000) bytes[i] = static_cast<char>(i / 1000);
    server_.Put("pkg.tar.gz", bytes);
    sha_ = updater::testing::Sha256Hex(server_.WWW("pkg.tar.gz"));
    server_.Put(
        "stable/linux-amd64.json",
        pub_.Envelope(Manifest(server_.URL("/pkg.tar.gz"), 700000, sha_, release::Build() + 1).dump()));
    desk_.env.Set("ZARVO_TEST_UPDATE_TRUST", pub_.Trust(server_.URL("/stable/linux-amd64.json")));
    desk_.env.Set("SSL_CERT_FILE", server_.CAFile());
  }

  UpdateServer server_;
  Publisher pub_;
  Desktop desk_{/*gnome=*/false};
  std::string sha_;
};

TEST_F(UpdatesCore, CheckDownloadAndPrepareWhileStopped) {
  StdioCore core(desk_.data);
  EXPECT_EQ(Dump(core.Call("updates.progress", R"({"id":"x"})")["data"]),
            R"({"active":false,"receivedBytes":0,"totalBytes":0})");
  auto check = core.Call("updates.check");
  ASSERT_EQ(Code(check), "") << Dump(check);
  EXPECT_TRUE(check["data"]["available"].AsBool());
  EXPECT_EQ(check["data"]["build"].AsInt(), release::Build() + 1);

  auto got = core.Call("updates.download", R"({"id":"core-1"})");
  ASSERT_EQ(Code(got), "") << Dump(got);
  const std::string dir = desk_.data + "/updates";
  EXPECT_EQ(Text(got["data"], "path"), dir + "/" + sha_ + ".tar.gz");
  EXPECT_EQ(updater::testing::Sha256Hex(dir + "/" + sha_ + ".tar.gz"), sha_);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/pending-manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(server_.WaitCount("/pkg.tar.gz 200", 1), 1);

  auto prep = core.Call("updates.prepareInstall");
  ASSERT_EQ(Code(prep), "") << Dump(prep);
  EXPECT_EQ(Dump(prep["data"]), Dump(got["data"]));

  auto bad = core.Call("updates.download", R"({"id":"a b"})");
  EXPECT_EQ(Code(bad), "UPDATE_FAILED");
  EXPECT_EQ(Message(bad), "更新下载标识无效");
  EXPECT_FALSE(bad["error"]["retryable"].AsBool());

  // A planted link as the record, then the staging folder as a link.
  std::filesystem::rename(dir + "/pending-manifest.json", desk_.root.path + "/record.json");
  std::filesystem::create_symlink(desk_.root.path + "/record.json", dir + "/pending-manifest.json");
  EXPECT_EQ(Message(core.Call("updates.prepareInstall")), "没有可安装的已验证更新包");
  std::filesystem::rename(dir, desk_.root.path + "/moved");
  std::filesystem::create_symlink(desk_.root.path + "/moved", dir);
  EXPECT_EQ(Message(core.Call("updates.download")), "更新暂存目录不安全");
  EXPECT_EQ(Message(core.Call("updates.prepareInstall")), "没有可安装的已验证更新包");
}

// Connections dante passed to nginx so far (its log names the target port).
int DanteConnects(const std::string& log, uint16_t port) {
  const std::string text = updater::testing::Slurp(log);
  const std::string target = "." + std::to_string(port);
  int n = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + start, end - start);
    if (line.find("tcp/connect") != std::string_view::npos && line.find("-> ") != std::string_view::npos &&
        line.ends_with(target))
      ++n;
    start = end + 1;
  }
  return n;
}

TEST_F(UpdatesCore, RouteFollowsTheChosenProxy) {
  ZARVO_REQUIRE_PROGRAM("danted");
  zarvo::testing::TempDir danteDir;
  uint16_t dante = 0;
  auto peer = zarvo::testing::StartDante(danteDir.path(), &dante, "none",
                                         "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 log: connect }\n");
  ASSERT_TRUE(peer);
  const std::string log = danteDir.File("d.log");
  auto connects = [&] { return DanteConnects(log, server_.port()); };
  // Waits for dante to log what it passed (it logs once a session ends).
  auto waitConnects = [&](int n) {
    (void)zarvo::testing::WaitUntil([&] { return connects() >= n; });
    return connects();
  };

  StdioCore core(desk_.data);
  MoveDNSListener(core);
  const std::string profile =
      "proxies:\n  - {name: dante, type: socks5, server: 127.0.0.1, port: " + std::to_string(dante) +
      "}\nproxy-groups:\n  - {name: Auto, type: select, proxies: [dante]}\n"
      "  - {name: Proxy, type: select, proxies: [DIRECT, dante]}\nrules:\n  - MATCH,Proxy\n";
  const std::string start = R"({"config":)" + value::QuoteJSON(profile) + R"(,"profileId":"p1","port":)" +
                            std::to_string(FreePort()) + "}";
  auto started = core.Call("core.start", start);
  ASSERT_EQ(Code(started), "") << Dump(started);

  // Nothing chosen yet: the smallest group ("Auto") leads to dante.
  auto first = core.Call("updates.download");
  ASSERT_EQ(Code(first), "") << Dump(first);
  EXPECT_EQ(waitConnects(1), 1);

  // The user's choice in "Proxy" is DIRECT: direct.
  ASSERT_EQ(Code(core.Call("core.select", R"({"group":"Proxy","name":"DIRECT"})")), "");
  ASSERT_EQ(Code(core.Call("updates.download")), "");
  EXPECT_EQ(server_.WaitCount("/pkg.tar.gz 200", 2), 2);
  EXPECT_EQ(connects(), 1);

  // Global mode: what GLOBAL uses decides (a choice there is not recorded).
  ASSERT_EQ(Code(core.Call("core.mode", R"({"mode":"global"})")), "");
  ASSERT_EQ(Code(core.Call("core.select", R"({"group":"GLOBAL","name":"dante"})")), "");
  ASSERT_EQ(Code(core.Call("updates.download")), "");
  EXPECT_EQ(waitConnects(2), 2);
  ASSERT_EQ(Code(core.Call("core.mode", R"({"mode":"rule"})")), "");
  ASSERT_EQ(Code(core.Call("updates.download")), "");
  EXPECT_EQ(server_.WaitCount("/pkg.tar.gz 200", 4), 4);
  EXPECT_EQ(connects(), 2);

  // The choice of dante in "Proxy": through dante.
  ASSERT_EQ(Code(core.Call("core.select", R"({"group":"Proxy","name":"dante"})")), "");
  ASSERT_EQ(Code(core.Call("updates.download")), "");
  EXPECT_EQ(waitConnects(3), 3);

  // A new start of the same profile forgets the choice (DIRECT here): the
  // smallest group decides again.
  ASSERT_EQ(Code(core.Call("core.select", R"({"group":"Proxy","name":"DIRECT"})")), "");
  ASSERT_EQ(Code(core.Call("core.stop")), "");
  started = core.Call("core.start", start);
  ASSERT_EQ(Code(started), "") << Dump(started);
  ASSERT_EQ(Code(core.Call("updates.download")), "");
  EXPECT_EQ(waitConnects(4), 4);
  EXPECT_EQ(Code(core.Call("core.stop")), "");
}

}  // namespace
}  // namespace zarvo::coreadapter::systemtest
