/*
 * Checks the switching of the system proxy and the stores beneath it. The GNOME tests cover the
 * text form of the four proxy servers and its mapping onto desktop keys. The SystemProxy tests
 * follow one path: setSystemProxy saves the current values in a backup file, writes the core's own
 * address and notifies, and switching off uses that backup to decide what to put back.
 * FileStoreFixture supplies a private store, backup folder and notification count.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/settings/tests/settings_fixture.h"
#include "core-adapter/system/file_util.h"
#include "core-adapter/system/gnome_text.h"
#include "core-adapter/system/registry.h"
#include "core-adapter/system/system_proxy.h"
#include "tests/support/shell.h"

namespace zarvo::coreadapter::system {
namespace {

using coreadapter::testing::ReadFile;
using coreadapter::testing::TempDir;
using coreadapter::testing::WriteFile;

// The file store behind a counting notifier.
struct FileStoreFixture {
  TempDir dir;
  std::string store = dir.file("registry.json");
  int notified = 0;
  ProxyPlatform platform{
      [this]() -> Result<std::unique_ptr<ProxyRegistry>> { return OpenFileRegistry(store); },
      [this]() -> Result<void> {
        ++notified;
        return {};
      }};
  std::unique_ptr<ProxyRegistry> Reg() { return OpenFileRegistry(store); }
  // Every failure reads as "<missing>", a wrong value type as well as an absent name, so tests
  // that care about the reason ask the registry itself.
  std::string Str(std::string_view name) {
    auto v = Reg()->GetStringValue(name);
    return v ? v->first : "<missing>";
  }
  std::string BackupPath() { return dir.file("system-proxy-backup.json"); }
};

// The fallback is static so that the returned reference stays valid. An error of another kind then
// shows an empty code and fails the comparison instead of dereferencing null.
const protocol::APIError& API(const Error& e) {
  static const protocol::APIError none{"", "", false};
  const auto* a = protocol::AsAPIError(e);
  return a ? *a : none;
}

TEST(GnomeProxyServer, ReadsAndWritesEveryForm) {
  struct Case {
    GnomeProxyServers servers;
    std::string text;
  };
  // The four servers stand in the order http, https, ftp, socks. The short host:port form needs
  // the first three equal and the last empty: in the final case a:1 fills three places, but the
  // socks host s forces the keyed form even with port 0. IPv6 hosts gain brackets.
  const Case cases[] = {
      {{{{"127.0.0.1", 7890}, {"127.0.0.1", 7890}, {"127.0.0.1", 7890}, {"", 0}}}, "127.0.0.1:7890"},
      {{{{"", 0}, {"", 0}, {"", 0}, {"", 0}}}, ":0"},
      {{{{"::1", 80}, {"::1", 80}, {"::1", 80}, {"", 0}}}, "[::1]:80"},
      {{{{"a", 1}, {"b", 2}, {"", 3}, {"fe80::1", 1080}}}, "http=a:1;https=b:2;ftp=:3;socks=[fe80::1]:1080"},
      {{{{"a", 1}, {"a", 1}, {"a", 1}, {"s", 0}}}, "http=a:1;https=a:1;ftp=a:1;socks=s:0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatGnomeProxyServer(c.servers), c.text);
    auto parsed = ParseGnomeProxyServer(c.text);
    ASSERT_TRUE(parsed) << c.text;
    EXPECT_EQ(*parsed, c.servers) << c.text;
  }
  // Refused are empty text, a missing port, ports outside 0 to 65535, a leading zero, a scheme
  // given twice, an unknown scheme and an unclosed bracket.
  for (const char* bad :
       {"", "host", "h:65536", "h:-1", "h:08", "ftp=a:1;ftp=b:2", "gopher=a:1", "[::1:80"}) {
    EXPECT_FALSE(ParseGnomeProxyServer(bad)) << bad;
  }
  EXPECT_EQ(ParseGnomeIgnoreHosts("<local>;;x.test"),
            (std::vector<std::string>{"localhost", "127.0.0.0/8", "::1", "x.test"}));
  EXPECT_TRUE(ParseGnomeIgnoreHosts("").empty());
}

// GNOME's keys through a keyfile backend, checked with the gsettings tool.
TEST(GnomeRegistry, MapsTheFourValuesOntoTheKeys) {
  TempDir dir;
  // The path below dir matches where the keyfile backend looks when XDG_CONFIG_HOME is dir, so the
  // registry and the gsettings process share one file.
  const std::string keyfile = dir.file("glib-2.0/settings/keyfile");
  auto reg = OpenGnomeRegistry(keyfile);
  if (!reg) GTEST_SKIP() << "org.gnome.system.proxy is not installed (gsettings-desktop-schemas)";
  using zarvo::testing::ShellOutput;
  auto gs = [&dir](const std::string& args) {
    return ShellOutput("GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME=" + dir.path() + " gsettings get " + args);
  };
  // Defaults: mode none, http port 8080 (so the keyed form), GNOME's ignore list.
  EXPECT_EQ(reg->GetIntegerValue("ProxyEnable")->first, 0u);
  EXPECT_EQ(reg->GetStringValue("ProxyServer")->first, "http=:8080;https=:0;ftp=:0;socks=:0");
  EXPECT_EQ(reg->GetStringValue("ProxyOverride")->first, "localhost;127.0.0.0/8;::1");
  EXPECT_TRUE(Is(reg->GetStringValue("AutoConfigURL").error(), ErrValueNotFound()));

  ASSERT_TRUE(reg->SetStringValue("ProxyServer", "http=h:1;https=[::1]:2;ftp=:3;socks=s:4"));
  ASSERT_TRUE(reg->SetStringValue("ProxyOverride", "<local>;*.corp"));
  ASSERT_TRUE(reg->SetStringValue("AutoConfigURL", "http://pac.test/p.pac"));
  ASSERT_TRUE(reg->SetDWordValue("ProxyEnable", 2));
  // Released before the gsettings process reads, so the checks see what reached the keyfile and
  // not state held by this object.
  reg.reset();
  EXPECT_EQ(gs("org.gnome.system.proxy mode"), "'auto'\n");
  EXPECT_EQ(gs("org.gnome.system.proxy.https host"), "'::1'\n");
  EXPECT_EQ(gs("org.gnome.system.proxy.socks port"), "4\n");
  EXPECT_EQ(gs("org.gnome.system.proxy ignore-hosts"), "['localhost', '127.0.0.0/8', '::1', '*.corp']\n");
  EXPECT_EQ(gs("org.gnome.system.proxy autoconfig-url"), "'http://pac.test/p.pac'\n");

  reg = OpenGnomeRegistry(keyfile);
  EXPECT_EQ(reg->GetStringValue("ProxyServer")->first, "http=h:1;https=[::1]:2;ftp=:3;socks=s:4");
  EXPECT_EQ(reg->GetStringValue("ProxyOverride")->first, "localhost;127.0.0.0/8;::1;*.corp");
  ASSERT_TRUE(reg->SetDWordValue("ProxyEnable", 7));  // other numbers are 'none'
  EXPECT_EQ(reg->GetIntegerValue("ProxyEnable")->first, 0u);
  // Deleting resets a key to its schema default and does not blank it, which is why the http port
  // below is 8080 again.
  for (const char* name : {"ProxyServer", "ProxyOverride", "AutoConfigURL", "ProxyEnable"})
    ASSERT_TRUE(reg->DeleteValue(name)) << name;
  reg.reset();
  EXPECT_EQ(gs("org.gnome.system.proxy.socks host"), "''\n");
  EXPECT_EQ(gs("org.gnome.system.proxy.http port"), "8080\n");
}

TEST(FileRegistry, KeepsTypesAndRefusesLinks) {
  FileStoreFixture f;
  ASSERT_TRUE(SetFileRegistryValueForTest(f.store, "ProxyEnable", ValueType::kQWord, "5"));
  // The last argument is JSON text, hence the inner quotes; the %X% in it must come back
  // unexpanded along with its type.
  ASSERT_TRUE(SetFileRegistryValueForTest(f.store, "ProxyOverride", ValueType::kExpandString, "\"%X%\""));
  auto reg = f.Reg();
  EXPECT_EQ(*reg->GetIntegerValue("ProxyEnable"), std::pair(uint64_t{5}, ValueType::kQWord));
  EXPECT_EQ(*reg->GetStringValue("ProxyOverride"), std::pair(std::string("%X%"), ValueType::kExpandString));
  EXPECT_TRUE(Is(reg->GetStringValue("ProxyEnable").error(), ErrValueType()));
  EXPECT_TRUE(Is(reg->DeleteValue("Nope").error(), ErrValueNotFound()));
  struct stat st {};
  ASSERT_EQ(::stat(f.store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  TempDir other;
  WriteFile(other.file("target.json"), "{}");
  std::filesystem::remove(f.store);
  std::filesystem::create_symlink(other.file("target.json"), f.store);
  EXPECT_FALSE(reg->GetStringValue("ProxyServer"));
}

TEST(SystemProxy, SwitchOnBacksUpOnceAndOffRestores) {
  FileStoreFixture f;
  auto reg = f.Reg();
  ASSERT_TRUE(reg->SetStringValue("ProxyServer", "corp:3128"));
  ASSERT_TRUE(reg->SetStringValue("AutoConfigURL", "http://pac"));
  ASSERT_TRUE(SetFileRegistryValueForTest(f.store, "ProxyEnable", ValueType::kQWord, "1"));

  // Switching off without a backup writes and announces nothing.
  ASSERT_TRUE(setSystemProxy(f.dir.path(), false, 0, f.platform));
  EXPECT_EQ(f.notified, 0);

  ASSERT_TRUE(setSystemProxy(f.dir.path(), true, 7890, f.platform));
  // The backup records each value with an exists flag, so ProxyOverride, absent here, is deleted
  // on restore rather than written as empty text. Its server field holds the address the core set,
  // which later tells whether the current proxy is still the core's own. Kind integer carries no
  // width.
  const std::string backup = ReadFile(f.BackupPath());
  EXPECT_EQ(
      backup,
      R"({"values":{"AutoConfigURL":{"exists":true,"string":"http://pac","kind":"string"},)"
      R"("ProxyEnable":{"exists":true,"integer":1,"kind":"integer"},)"
      R"("ProxyOverride":{"exists":false,"kind":"string"},)"
      R"("ProxyServer":{"exists":true,"string":"corp:3128","kind":"string"}},"server":"127.0.0.1:7890"})");
  struct stat st {};
  ASSERT_EQ(::stat(f.BackupPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(f.Str("ProxyServer"), "127.0.0.1:7890");
  EXPECT_EQ(f.Str("ProxyOverride"), "<local>");
  EXPECT_EQ(f.Str("AutoConfigURL"), "<missing>");
  ASSERT_TRUE(setSystemProxy(f.dir.path(), true, 7890, f.platform));
  EXPECT_EQ(ReadFile(f.BackupPath()), backup);
  EXPECT_EQ(f.notified, 2);

  ASSERT_TRUE(setSystemProxy(f.dir.path(), false, 0, f.platform));
  EXPECT_EQ(f.notified, 3);
  EXPECT_FALSE(std::filesystem::exists(f.BackupPath()));
  EXPECT_EQ(f.Str("ProxyServer"), "corp:3128");
  EXPECT_EQ(f.Str("AutoConfigURL"), "http://pac");
  EXPECT_EQ(f.Str("ProxyOverride"), "<missing>");
  // A 64-bit number comes back as a 32-bit one.
  EXPECT_EQ(*f.Reg()->GetIntegerValue("ProxyEnable"), std::pair(uint64_t{1}, ValueType::kDWord));
}

TEST(SystemProxy, SwitchOnAtANewPortKeepsTheUsersValues) {
  FileStoreFixture f;
  ASSERT_TRUE(f.Reg()->SetStringValue("ProxyServer", "corp:3128"));
  ASSERT_TRUE(setSystemProxy(f.dir.path(), true, 7890, f.platform));
  ASSERT_TRUE(setSystemProxy(f.dir.path(), true, 7891, f.platform));
  EXPECT_NE(ReadFile(f.BackupPath()).find("\"server\":\"127.0.0.1:7891\""), std::string::npos);
  ASSERT_TRUE(setSystemProxy(f.dir.path(), false, 0, f.platform));
  EXPECT_EQ(f.Str("ProxyServer"), "corp:3128");

  // A proxy the user set in between is what switching off gives back.
  ASSERT_TRUE(setSystemProxy(f.dir.path(), true, 7890, f.platform));
  ASSERT_TRUE(f.Reg()->SetStringValue("ProxyServer", "other:8080"));
  ASSERT_TRUE(setSystemProxy(f.dir.path(), true, 7891, f.platform));
  ASSERT_TRUE(setSystemProxy(f.dir.path(), false, 0, f.platform));
  EXPECT_EQ(f.Str("ProxyServer"), "other:8080");
}

// What the subscription route reads: the proxy only while it is on.
TEST(SystemProxy, EnabledProxyForOtherReaders) {
  FileStoreFixture f;
  EXPECT_FALSE(enabledSystemProxy(f.platform));
  ASSERT_TRUE(f.Reg()->SetStringValue("ProxyServer", "corp:3128"));
  EXPECT_FALSE(enabledSystemProxy(f.platform));
  ASSERT_TRUE(setSystemProxy(f.dir.path(), true, 7890, f.platform));
  auto on = enabledSystemProxy(f.platform);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->server, "127.0.0.1:7890");
  EXPECT_EQ(on->bypass, "<local>");
}

TEST(SystemProxy, AForeignProxyIsLeftAndTheBackupRemoved) {
  FileStoreFixture f;
  ASSERT_TRUE(setSystemProxy(f.dir.path(), true, 7890, f.platform));
  // From here the proxy no longer matches the backup's server, so switching off has nothing to
  // undo: the value stays, no notification goes out, and the backup is removed because it
  // describes a state that is over.
  ASSERT_TRUE(f.Reg()->SetStringValue("ProxyServer", "user:1"));
  const int before = f.notified;
  ASSERT_TRUE(setSystemProxy(f.dir.path(), false, 0, f.platform));
  EXPECT_EQ(f.notified, before);
  EXPECT_EQ(f.Str("ProxyServer"), "user:1");
  EXPECT_FALSE(std::filesystem::exists(f.BackupPath()));
}

TEST(SystemProxy, PortOutOfRangeFailsBeforeOpening) {
  int opened = 0;
  // Counts calls and would fail if reached. The ports tried lie just outside 1 to 65535, and the
  // range check must reject them before the opener, the folder or the empty notifier is used.
  ProxyPlatform p{[&opened]() -> Result<std::unique_ptr<ProxyRegistry>> {
                    ++opened;
                    return Fail(Error("no"));
                  },
                  nullptr};
  for (int64_t port : {0, 65536}) {
    auto r = setSystemProxy("/nonexistent", true, port, p);
    ASSERT_FALSE(r);
    EXPECT_EQ(API(r.error()).code, "SYSTEM_PROXY_PORT_DISABLED");
  }
  EXPECT_EQ(opened, 0);
}

TEST(SystemProxy, BadBackupsFailAndStay) {
  // A complete and well-formed set of four values, so the cases built on it can fail on the server
  // field alone.
  const std::string values4 =
      R"("values":{"AutoConfigURL":{"exists":false,"kind":"string"},"ProxyEnable":{"exists":false,"kind":"integer"},)"
      R"("ProxyOverride":{"exists":false,"kind":"string"},"ProxyServer":{"exists":false,"kind":"string"}})";
  struct Case {
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {"{not json", "上次系统代理快照损坏，未改写系统设置"},
      {R"({"values":[],"server":"127.0.0.1:1"})", "上次系统代理快照损坏，未改写系统设置"},
      {"{" + values4 + R"(,"server":"localhost:7890"})", "上次系统代理快照缺少有效的本核心监听地址"},
      {"{" + values4 + R"(,"server":"127.0.0.1:0"})", "上次系统代理快照缺少有效的本核心监听地址"},
      {R"({"values":{"AutoConfigURL":{"kind":"string"},"ProxyEnable":{"kind":"integer"},"ProxyServer":{"kind":"string"}},"server":"127.0.0.1:1"})",
       "上次系统代理快照不完整，未改写系统设置"},
      {R"({"values":{"AutoConfigURL":{"kind":"string"},"ProxyEnable":{"kind":"string"},"ProxyOverride":{"kind":"string"},"ProxyServer":{"kind":"string"}},"server":"127.0.0.1:1"})",
       "上次系统代理快照字段 ProxyEnable 无效"},
      {R"({"values":{"AutoConfigURL":{"kind":"string"},"ProxyEnable":{"kind":"integer","integer":4294967296},"ProxyOverride":{"kind":"string"},"X":{"kind":"string"}},"server":"127.0.0.1:1"})",
       "上次系统代理快照字段 ProxyServer 无效"},
  };
  for (const auto& c : cases) {
    FileStoreFixture f;
    ASSERT_TRUE(f.Reg()->SetStringValue("ProxyServer", "127.0.0.1:1"));
    WriteFile(f.BackupPath(), c.file);
    auto r = restoreProxyBackup(f.dir.path(), f.platform);
    ASSERT_FALSE(r) << c.file;
    EXPECT_EQ(API(r.error()).code, "SYSTEM_PROXY_RECOVERY_FAILED");
    EXPECT_EQ(API(r.error()).message, c.message) << c.file;
    EXPECT_FALSE(API(r.error()).retryable);
    // A rejected backup must survive byte for byte, as it may hold the record of the user's own
    // settings, and the live proxy stays as it was without a notification.
    EXPECT_EQ(ReadFile(f.BackupPath()), c.file);
    EXPECT_EQ(f.Str("ProxyServer"), "127.0.0.1:1");
    EXPECT_EQ(f.notified, 0);
  }
  // A backup that is a link cannot be read: retryable, and it stays.
  FileStoreFixture f;
  WriteFile(f.dir.file("elsewhere"), "{}");
  std::filesystem::create_symlink(f.dir.file("elsewhere"), f.BackupPath());
  auto r = restoreProxyBackup(f.dir.path(), f.platform);
  ASSERT_FALSE(r);
  EXPECT_TRUE(API(r.error()).message.starts_with("读取上次系统代理快照失败：")) << API(r.error()).message;
  EXPECT_TRUE(API(r.error()).retryable);
  EXPECT_TRUE(std::filesystem::is_symlink(f.BackupPath()));
}

TEST(SystemProxy, BackupWriteFailureChangesNothing) {
  FileStoreFixture f;
  ASSERT_TRUE(f.Reg()->SetStringValue("ProxyServer", "corp:3128"));
  // The backup folder does not exist, so saving fails; corp:3128 surviving shows that the backup
  // has to succeed before the proxy is changed.
  auto r = setSystemProxy(f.dir.file("missing-folder"), true, 7890, f.platform);
  ASSERT_FALSE(r);
  EXPECT_EQ(API(r.error()).code, "STORAGE_ERROR");
  EXPECT_EQ(API(r.error()).message, "无法保存原系统代理，未更改设置");
  EXPECT_EQ(f.Str("ProxyServer"), "corp:3128");
}

}  // namespace
}  // namespace zarvo::coreadapter::system
