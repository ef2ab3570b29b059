#include "core-adapter/settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core-adapter/release/version.h"
#include "core-adapter/settings/protected_storage.h"
#include "core-adapter/settings/tests/settings_fixture.h"
#include "engine/common/value/json.h"
#include "platform/protect.h"

namespace zarvo::coreadapter::settings {
namespace {

using namespace protocol;

using testing::Describe;
using testing::Outcome;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string DefaultFileText() {
  return R"({"ports":{"mixed":7890,"http":0,"socks":0,"redir":0,"tproxy":0},"subscriptionUserAgent":")" +
         release::DefaultUserAgent() +
         R"(","testUrl":"https://www.gstatic.com/generate_204","testTimeout":5000,"logLevel":"warning","ipv6":null,)"
         R"("tcpConcurrent":true,"unifiedDelay":true,"findProcessMode":null,"dns":null,"overrides":{"etag-support":false,)"
         R"("geo-auto-update":true,"geo-update-interval":72,"geodata-loader":"memconservative"},"tun":null})";
}

// Every test gets its own key file, so none touches the user's.
class Settings : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetProtectionKeyPath(keys.file("keys/protect.key")); }
  void TearDown() override { platform::SetProtectionKeyPath(""); }
  TempDir data;
  TempDir keys;
};

TEST_F(Settings, MissingFileGivesDefaultsAndWritesNothing) {
  auto s = loadSettings(data.path());
  ASSERT_TRUE(s) << Outcome(s);
  EXPECT_EQ(*s, defaultSettings());
  EXPECT_EQ(s->Ports.Mixed, 7890);
  EXPECT_EQ(s->TestTimeout, 5000);
  EXPECT_EQ(s->LogLevel, "warning");
  EXPECT_EQ(s->TCPConcurrent, true);
  EXPECT_EQ(s->UnifiedDelay, true);
  EXPECT_FALSE(std::filesystem::exists(data.file("core-settings.json")));
  EXPECT_TRUE(std::filesystem::is_empty(data.path()));
}

TEST_F(Settings, FileIsCompactInFieldOrder) {
  CoreSettings s = defaultSettings();
  EXPECT_EQ(*encodeSettings(s), DefaultFileText());
  s.PortsConfigured = true;
  s.IPv6 = false;
  s.FindProcessMode = "off";
  s.Tun = value::Mapping{{"mtu", 1500.0}, {"autoRoute", false}};
  auto text = encodeSettings(s);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("tproxy":0},"_portsConfigured":true,"subscriptionUserAgent")"), std::string::npos) << *text;
  EXPECT_NE(text->find(R"("ipv6":false,)"), std::string::npos);
  EXPECT_NE(text->find(R"("findProcessMode":"off",)"), std::string::npos);
  // Nested keys sorted, integral numbers without a fraction.
  EXPECT_TRUE(text->ends_with(R"("tun":{"autoRoute":false,"mtu":1500}})")) << *text;

  // Saved and loaded back, the record is the same.
  ASSERT_TRUE(saveSettings(data.path(), s));
  EXPECT_EQ(ReadFile(data.file("core-settings.json")), *text);
  auto back = loadSettings(data.path());
  ASSERT_TRUE(back) << Outcome(back);
  EXPECT_EQ(*back, s);
}

TEST_F(Settings, ViewIsAMappingWithSortedKeys) {
  CoreSettings s = defaultSettings();
  s.PortsConfigured = true;
  auto text = value::ToJSON(value::Value(settingsView(s, true)));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"dns":null,"findProcessMode":null,"ipv6":null,"logLevel":"warning",)"
                   R"("overrides":{"etag-support":false,"geo-auto-update":true,"geo-update-interval":72,)"
                   R"("geodata-loader":"memconservative"},"ports":{"http":0,"mixed":7890,"redir":0,"socks":0,"tproxy":0},)"
                   R"("portsConfigured":true,"requiresReconnect":true,"subscriptionUserAgent":")" +
                       release::DefaultUserAgent() +
                       R"(","tcpConcurrent":true,"testTimeout":5000,"testUrl":"https://www.gstatic.com/generate_204",)"
                       R"("tun":null,"unifiedDelay":true})");
}

TEST_F(Settings, LoadRules) {
  const std::string corrupt = "INVALID_SETTINGS 核心设置文件损坏，请修复后重试";
  struct Case {
    std::string_view file;
    std::string want;  // "ok" or "CODE message"
  } cases[] = {
      {R"({"ports":{"mixed":7890)", corrupt},
      {"", corrupt},
      {"[]", corrupt},
      {"null", corrupt},
      {R"({"testTimeout":"5000"})", corrupt},
      {R"({"testTimeout":5000.5})", corrupt},
      {R"({"ports":{"mixed":"7890"}})", corrupt},
      {R"({"ipv6":"yes"})", corrupt},
      {R"({"dns":[]})", corrupt},
      {R"({"testTimeout":1} trailing)", corrupt},
      {R"({"testTimeout":999})", "INVALID_SETTINGS 测速超时必须在 1000～30000 毫秒之间"},
      {R"({"testTimeout":30001})", "INVALID_SETTINGS 测速超时必须在 1000～30000 毫秒之间"},
      {R"({"testTimeout":1000})", "ok"},
      {R"({"testTimeout":30000})", "ok"},
      {R"({"logLevel":"Warning"})", "INVALID_SETTINGS 不支持的日志等级"},
      {R"({"findProcessMode":"Strict"})", "INVALID_SETTINGS 进程匹配仅支持 off、strict、always 或 null"},
      {R"({"ports":{"mixed":7890,"socks":7890}})", "INVALID_PORT mixed 与 socks 不能使用同一个非零端口"},
      {R"({"ports":{"http":70000}})", "INVALID_PORT http 端口必须为 0～65535 的整数"},
      {R"({"ports":{"redir":7892}})", "UNSUPPORTED_CAPABILITY 当前运行环境不支持 Redir 或无 /dev/pf 权限，请保持端口为 0"},
      {R"({"testUrl":"ftp://example.com/generate_204"})", "INVALID_SETTINGS 测速地址必须为不含账号密码的 HTTP 或 HTTPS 地址"},
      {R"({"dns":{"enable":true}})", "INVALID_SETTINGS 当前核心不支持或平台持有 DNS 字段：enable"},
      {R"({"tun":{"device":"x"}})", "INVALID_SETTINGS 不支持的 TUN 设置：device；enable/device/fd/地址由平台管理"},
      {R"({"overrides":{"proxies":[]}})", "INVALID_SETTINGS 不支持的核心覆写字段：proxies"},
      {R"({"unknownKey":1,"ports":{"other":3}})", "ok"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    WriteFile(dir.file("core-settings.json"), c.file);
    EXPECT_EQ(Outcome(loadSettings(dir.path())), c.want) << c.file;
    if (c.want != "ok") {
      EXPECT_EQ(ReadFile(dir.file("core-settings.json")), c.file) << "left untouched";
    }
  }
}

TEST_F(Settings, LoadFillsAndCleans) {
  WriteFile(data.file("core-settings.json"),
            R"({"TESTTIMEOUT":2000,"tcpConcurrent":null,"unifiedDelay":false,"ipv6":null,)"
            R"("subscriptionUserAgent":"Zarvo/Harlun/v2025.0101.000123",)"
            R"("overrides":{"secret":"s","external-controller":"1.2.3.4:9090","global-ua":"x","geodata-loader":"",)"
            R"("geo-update-interval":24,"hosts":{}},"dns":{"ipv6":false,"nameserver":[]},"tun":{"mtu":null}})");
  auto s = loadSettings(data.path());
  ASSERT_TRUE(s) << Outcome(s);
  EXPECT_EQ(s->TestTimeout, 2000);
  EXPECT_EQ(s->TCPConcurrent, true);
  EXPECT_EQ(s->UnifiedDelay, false);
  EXPECT_FALSE(s->IPv6);
  EXPECT_EQ(s->SubscriptionUserAgent, release::DefaultUserAgent());
  ASSERT_TRUE(s->Overrides);
  value::JSONWriteOptions sorted;
  sorted.sort_keys = true;
  EXPECT_EQ(*value::ToJSON(value::Value(*s->Overrides), sorted),
            R"({"etag-support":false,"geo-auto-update":true,"geo-update-interval":24,"geodata-loader":"memconservative"})");
  ASSERT_TRUE(s->DNS);
  EXPECT_EQ(*value::ToJSON(value::Value(*s->DNS)), R"({"ipv6":false})");
  EXPECT_FALSE(s->Tun);
}

TEST_F(Settings, UserAgentAndTestURLRules) {
  const std::string lengthMsg = "INVALID_SETTINGS 订阅 User-Agent 必须为 1～512 字符且不能包含首尾空格";
  const std::string controlMsg = "INVALID_SETTINGS 订阅 User-Agent 不能包含换行或控制字符";
  std::string threeByte;
  for (int i = 0; i < 171; ++i) threeByte += "中";
  struct Case {
    std::string ua;
    std::string want;
  } uas[] = {{std::string(512, 'a'), "ok"},         {std::string(513, 'a'), lengthMsg},
             {threeByte, lengthMsg},                {" agent", lengthMsg},
             {"agent ", lengthMsg},                 {"", lengthMsg},
             {"a\tb", controlMsg},                  {std::string("a\x7f") + "b", controlMsg}};
  for (const auto& c : uas) {
    CoreSettings s = defaultSettings();
    s.SubscriptionUserAgent = c.ua;
    EXPECT_EQ(Outcome(validateSettings(s)), c.want) << c.ua;
  }
  const std::string urlMsg = "INVALID_SETTINGS 测速地址必须为不含账号密码的 HTTP 或 HTTPS 地址";
  std::string longURL = "https://example.com/" + std::string(2048 - 20, 'a');
  ASSERT_EQ(longURL.size(), 2048u);
  struct URLCase {
    std::string url;
    std::string want;
  } urls[] = {{"HTTPS://example.com/generate_204", "ok"},
              {"http://127.0.0.1:8080/", "ok"},
              {longURL, "ok"},
              {longURL + "a", urlMsg},
              {"ftp://example.com/", urlMsg},
              {"https://user:pass@example.com/", urlMsg},
              {"https://user@example.com/", urlMsg},
              {"https:///path", urlMsg},
              {"example.com/generate_204", urlMsg},
              {"https://exa mple.com/", urlMsg}};
  for (const auto& c : urls) EXPECT_EQ(Outcome(validateTestURL(c.url)), c.want) << c.url;
}

TEST_F(Settings, UnreadableFileIsAStorageError) {
  std::filesystem::create_directory(data.file("core-settings.json"));
  auto s = loadSettings(data.path());
  ASSERT_FALSE(s);
  const APIError* a = AsAPIError(s.error());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->code, "STORAGE_ERROR");
  EXPECT_TRUE(a->message.starts_with("读取核心设置失败：")) << a->message;
  EXPECT_TRUE(a->retryable);
}

TEST_F(Settings, WriteCoreStateIsAtomicAndPrivate) {
  ASSERT_TRUE(writeCoreState(data.path(), "route-mode.json", "路由模式", "{\"mode\":\"rule\"}"));
  EXPECT_EQ(ReadFile(data.file("route-mode.json")), "{\"mode\":\"rule\"}");
  struct stat st{};
  ASSERT_EQ(::stat(data.file("route-mode.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A folder that does not exist: the temporary file cannot be created.
  auto missing = writeCoreState(data.file("nope"), "core-settings.json", "核心设置", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Describe(missing.error()).starts_with("STORAGE_ERROR 无法创建核心设置临时文件：")) << Describe(missing.error());
  EXPECT_TRUE(AsAPIError(missing.error())->retryable);

  // The target is a non-empty folder: the rename fails, the temporary file
  // is removed, nothing else changes.
  std::filesystem::create_directories(data.file("core-settings.json/inside"));
  auto blocked = writeCoreState(data.path(), "core-settings.json", "核心设置", "x");
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(Describe(blocked.error()).starts_with("STORAGE_ERROR 保存核心设置失败：")) << Describe(blocked.error());
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(data.path())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"core-settings.json", "route-mode.json"}));
}

TEST_F(Settings, AuthenticationIsKeptInProtectedStorage) {
  CoreSettings s = defaultSettings();
  s.Overrides->Set("authentication", value::Value(value::Sequence{value::Value("alice:s3cret-pass")}));
  ASSERT_TRUE(saveSettings(data.path(), s));
  std::string file = ReadFile(data.file("core-settings.json"));
  EXPECT_EQ(file, DefaultFileText()) << "the settings file keeps its format without the entry";
  std::string sealed = ReadFile(data.file(kProtectedAuthFile));
  EXPECT_EQ(sealed.find("s3cret"), std::string::npos);
  EXPECT_EQ(sealed.find("alice"), std::string::npos);

  // The key lives outside the data folder, private to the user.
  struct stat st{};
  ASSERT_EQ(::stat(platform::ProtectionKeyPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(platform::ProtectionKeyPath().starts_with(data.path()));

  auto back = loadSettings(data.path());
  ASSERT_TRUE(back) << Outcome(back);
  EXPECT_EQ(*back, s);
  // The view still shows the entries.
  auto view = value::ToJSON(value::Value(settingsView(*back, false)));
  EXPECT_NE(view->find(R"("authentication":["alice:s3cret-pass"])"), std::string::npos) << *view;

  // Entries alone: the file keeps an empty mapping, the load brings the
  // entries back beside the default overrides.
  CoreSettings only = defaultSettings();
  only.Overrides = value::Mapping{{"authentication", value::Value(value::Sequence{value::Value("d:e")})}};
  ASSERT_TRUE(saveSettings(data.path(), only));
  EXPECT_NE(ReadFile(data.file("core-settings.json")).find(R"("overrides":{},)"), std::string::npos);
  auto onlyBack = loadSettings(data.path());
  ASSERT_TRUE(onlyBack) << Outcome(onlyBack);
  EXPECT_EQ(onlyBack->Overrides->size(), 5u);
  // Without a settings file the protected entries still load.
  std::filesystem::remove(data.file("core-settings.json"));
  onlyBack = loadSettings(data.path());
  ASSERT_TRUE(onlyBack) << Outcome(onlyBack);
  EXPECT_EQ(*value::ToJSON(*onlyBack->Overrides->Find(std::string_view("authentication"))), R"(["d:e"])");

  // Saving without entries removes the protected file.
  ASSERT_TRUE(saveSettings(data.path(), defaultSettings()));
  EXPECT_FALSE(std::filesystem::exists(data.file(kProtectedAuthFile)));
}

// The protected file is written first and keeps the pair on disk beside
// the new one: a crash before the settings file follows loads the old pair
// whole; once it follows, the new one. A settings file edited by hand
// matches no pair and gets the newest entries.
TEST_F(Settings, ACrashBetweenTheTwoWritesLoadsTheOldPair) {
  auto with = [](int64_t timeout, const char* user) {
    CoreSettings s = defaultSettings();
    s.TestTimeout = timeout;
    s.Overrides->Set("authentication", value::Value(value::Sequence{value::Value(user)}));
    return s;
  };
  auto auth = [](const CoreSettings& s) {
    return *value::ToJSON(*s.Overrides->Find(std::string_view("authentication")));
  };
  ASSERT_TRUE(saveSettings(data.path(), with(3000, "a:1")));
  const std::string oldFile = ReadFile(data.file("core-settings.json"));
  CoreSettings next = with(4000, "b:2");
  CoreSettings clear = next;
  clear.Overrides->Erase("authentication");
  auto newFile = encodeSettings(clear);
  ASSERT_TRUE(newFile);
  auto oldAuth = value::ParseJSON(R"(["a:1"])"), newAuth = value::ParseJSON(R"(["b:2"])");
  ASSERT_TRUE(
      writeProtectedAuthentication(data.path(), AuthPair{*newFile, *newAuth}, AuthPair{oldFile, *oldAuth}));

  auto back = loadSettings(data.path());
  ASSERT_TRUE(back) << Outcome(back);
  EXPECT_EQ(back->TestTimeout, 3000);
  EXPECT_EQ(auth(*back), R"(["a:1"])");

  ASSERT_TRUE(writeCoreState(data.path(), kSettingsFile, kSettingsLabel, *newFile));
  back = loadSettings(data.path());
  ASSERT_TRUE(back) << Outcome(back);
  EXPECT_EQ(*back, next);

  WriteFile(data.file("core-settings.json"), R"({"testTimeout":5000})");
  back = loadSettings(data.path());
  ASSERT_TRUE(back) << Outcome(back);
  EXPECT_EQ(back->TestTimeout, 5000);
  EXPECT_EQ(auth(*back), R"(["b:2"])");
}

TEST_F(Settings, OlderClearEntriesAreMovedAtLoad) {
  const std::string older =
      R"({"ports":{"mixed":7891,"http":0,"socks":0,"redir":0,"tproxy":0},"testTimeout":3000,)"
      R"("overrides":{"authentication":["bob:hunter2"],"geo-update-interval":12}})";
  WriteFile(data.file("core-settings.json"), older);
  auto s = loadSettings(data.path());
  ASSERT_TRUE(s) << Outcome(s);
  EXPECT_EQ(s->Ports.Mixed, 7891);
  EXPECT_EQ(*value::ToJSON(*s->Overrides->Find(std::string_view("authentication"))), R"(["bob:hunter2"])");
  std::string rewritten = ReadFile(data.file("core-settings.json"));
  EXPECT_EQ(rewritten, R"({"ports":{"mixed":7891,"http":0,"socks":0,"redir":0,"tproxy":0},"testTimeout":3000,)"
                       R"("overrides":{"geo-update-interval":12}})");
  EXPECT_TRUE(std::filesystem::exists(data.file(kProtectedAuthFile)));
  auto again = loadSettings(data.path());
  ASSERT_TRUE(again) << Outcome(again);
  EXPECT_EQ(*again, *s);
}

TEST_F(Settings, FailedMoveStillLoads) {
  const std::string older = R"({"overrides":{"authentication":["bob:hunter2"]}})";
  WriteFile(data.file("core-settings.json"), older);
  // The key cannot be made: its folder's place is taken by a file.
  WriteFile(keys.file("keys"), "");
  auto s = loadSettings(data.path());
  ASSERT_TRUE(s) << Outcome(s);
  EXPECT_EQ(*value::ToJSON(*s->Overrides->Find(std::string_view("authentication"))), R"(["bob:hunter2"])");
  EXPECT_EQ(ReadFile(data.file("core-settings.json")), older) << "left as it was until a move succeeds";
  EXPECT_FALSE(std::filesystem::exists(data.file(kProtectedAuthFile)));
}

TEST_F(Settings, UnreadableProtectedFileFailsTheLoad) {
  CoreSettings s = defaultSettings();
  s.Overrides->Set("authentication", value::Value(value::Sequence{value::Value("carol:pw")}));
  ASSERT_TRUE(saveSettings(data.path(), s));
  std::string sealed = ReadFile(data.file(kProtectedAuthFile));
  sealed.back() ^= 1;
  WriteFile(data.file(kProtectedAuthFile), sealed);
  auto damaged = loadSettings(data.path());
  ASSERT_FALSE(damaged);
  EXPECT_TRUE(Describe(damaged.error()).starts_with("STORAGE_ERROR 读取核心设置失败：")) << Describe(damaged.error());

  // Sealed under another key (the key file was lost).
  ASSERT_TRUE(saveSettings(data.path(), s));
  std::filesystem::remove(platform::ProtectionKeyPath());
  auto lost = loadSettings(data.path());
  ASSERT_FALSE(lost);
  EXPECT_TRUE(Describe(lost.error()).starts_with("STORAGE_ERROR 读取核心设置失败：")) << Describe(lost.error());
}

TEST_F(Settings, KeyFileMustBePrivate) {
  ASSERT_TRUE(platform::ProtectData("x"));
  ASSERT_EQ(::chmod(platform::ProtectionKeyPath().c_str(), 0644), 0);
  EXPECT_FALSE(platform::ProtectData("x"));
  ASSERT_EQ(::chmod(platform::ProtectionKeyPath().c_str(), 0600), 0);
  std::filesystem::remove(platform::ProtectionKeyPath());
  std::filesystem::create_symlink(data.file("elsewhere"), platform::ProtectionKeyPath());
  EXPECT_FALSE(platform::ProtectData("x"));
  EXPECT_FALSE(std::filesystem::exists(data.file("elsewhere")));
}

}  // namespace
}  // namespace zarvo::coreadapter::settings
