#include "core-adapter/settings/settings_methods.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core-adapter/settings/overlay.h"
#include "core-adapter/settings/tests/settings_fixture.h"
#include "engine/common/value/json.h"
#include "platform/protect.h"

namespace zarvo::coreadapter::settings {
namespace {

using namespace protocol;

using testing::kProfile;
using testing::Outcome;
using testing::ReadFile;
using testing::TempDir;

std::string JSON(const value::Mapping& m) { return *value::ToJSON(value::Value(m)); }

class SettingsMethods : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetProtectionKeyPath(keys.file("protect.key"));
    stored = defaultSettings();
    st.dataDir = data.path();
    st.settings = &stored;
    st.appliedSettings = &applied;
    st.logMinimum = &logMinimum;
    st.activeConfig = &activeConfig;
    st.configHash = &configHash;
    st.mode = "rule";
    st.currentPort = 7890;
    st.instanceId = "inst-1";
  }
  void TearDown() override { platform::SetProtectionKeyPath(""); }

  // A running engine rendered from the stored settings.
  void Run() {
    applied = stored;
    auto r = normalizeSettings(kProfile, st.mode, false, 7890, applied);
    ASSERT_TRUE(r);
    activeConfig = r->text;
    configHash = r->hash;
    st.sourceConfig = std::string(kProfile);
    st.running = true;
  }

  TempDir data, keys;
  CoreSettings stored, applied;
  std::atomic<int32_t> logMinimum{2};
  std::string activeConfig, configHash;
  SettingsState st;
};

TEST_F(SettingsMethods, PatchRefusals) {
  const std::string inv = "INVALID_SETTINGS ";
  struct Case {
    std::string_view payload;
    std::string want;
  } cases[] = {
      {"", inv + "缺少 patch 对象"},
      {"{}", inv + "缺少 patch 对象"},
      {R"({"patch":null})", inv + "缺少 patch 对象"},
      {R"({"patch":{"portsConfigured":true}})", inv + "不支持的设置项：portsConfigured"},
      {R"({"patch":{"_portsConfigured":true}})", inv + "不支持的设置项：_portsConfigured"},
      {R"({"patch":{"theme":"dark"}})", inv + "不支持的设置项：theme"},
      {R"({"patch":{"testUrl":null}})", inv + "testUrl 不能为空"},
      {R"({"patch":{"ports":null}})", inv + "ports 不能为空"},
      {R"({"patch":{"ports":[]}})", "INVALID_PORT ports 必须为端口对象"},
      {R"({"patch":{"ports":{"Mixed":7891}}})", "INVALID_PORT 不支持或为空的端口字段：Mixed"},
      {R"({"patch":{"ports":{"mixed":null}}})", "INVALID_PORT 不支持或为空的端口字段：mixed"},
      {R"({"patch":{"testTimeout":"5000"}})",
       inv + "设置项类型错误：json: cannot unmarshal string into Go struct field CoreSettings.testTimeout of type int64"},
      {R"({"patch":{"testTimeout":999}})", inv + "测速超时必须在 1000～30000 毫秒之间"},
      {R"({"patch":{"overrides":{"tun":{}}}})", inv + "不支持的核心覆写字段：tun"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(setSettings(st, c.payload)), c.want) << c.payload;
  EXPECT_EQ(stored, defaultSettings());
  EXPECT_FALSE(std::filesystem::exists(data.file("core-settings.json")));
}

TEST_F(SettingsMethods, DeepPayloadsFail) {
  for (const char* key : {"dns", "overrides", "tun"}) {
    std::string deep = std::string(R"({"patch":{")") + key + R"(":{"x":)" + std::string(9000, '[') +
                       std::string(9000, ']') + "}}}";
    EXPECT_FALSE(setSettings(st, deep)) << key;
  }
  EXPECT_EQ(stored, defaultSettings());
}

TEST_F(SettingsMethods, PatchOfOnePort) {
  auto r = setSettings(st, R"({"other":1,"patch":{"ports":{"mixed":7891}}})");
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_EQ(stored.Ports.Mixed, 7891);
  EXPECT_EQ(stored.Ports.HTTP, 0);
  EXPECT_TRUE(stored.PortsConfigured);
  EXPECT_NE(ReadFile(data.file("core-settings.json")).find(R"("tproxy":0},"_portsConfigured":true,)"), std::string::npos);
  EXPECT_EQ(JSON(*r).substr(0, 12), R"({"settings":)");
  EXPECT_TRUE(JSON(*r).ends_with(R"(,"requiresReconnect":false,"validationLevel":"structure"})")) << JSON(*r);
  auto view = JSON(settingsGet(st));
  EXPECT_NE(view.find(R"("ports":{"http":0,"mixed":7891,)"), std::string::npos) << view;
  EXPECT_NE(view.find(R"("portsConfigured":true,)"), std::string::npos) << view;
}

TEST_F(SettingsMethods, EqualPatchWritesNothing) {
  auto r = setSettings(st, R"({"patch":{"testTimeout":5000,"logLevel":"warning"}})");
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_FALSE(std::filesystem::exists(data.file("core-settings.json")));
  // ipv6 null clears; the file then holds null.
  stored.IPv6 = true;
  ASSERT_TRUE(setSettings(st, R"({"patch":{"ipv6":null,"tcpConcurrent":null}})"));
  EXPECT_FALSE(stored.IPv6);
  EXPECT_FALSE(stored.TCPConcurrent);
  EXPECT_NE(ReadFile(data.file("core-settings.json")).find(R"("ipv6":null,"tcpConcurrent":null,)"), std::string::npos);
}

TEST_F(SettingsMethods, LogLevelAloneNeedsNoReconnect) {
  Run();
  std::string before = configHash;
  auto r = setSettings(st, R"({"patch":{"logLevel":"debug"}})");
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_EQ(logMinimum.load(), 0);
  EXPECT_EQ(applied.LogLevel, "debug");
  EXPECT_NE(configHash, before);
  EXPECT_NE(activeConfig.find("log-level: debug\n"), std::string::npos);
  EXPECT_EQ((*r->Find(std::string_view("requiresReconnect"))).AsBool(), false);

  // Another change does ask for one.
  r = setSettings(st, R"({"patch":{"overrides":{"geo-update-interval":24}}})");
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_EQ((*r->Find(std::string_view("requiresReconnect"))).AsBool(), true);
  EXPECT_TRUE(settingsReconnect(st));
  st.running = false;
  EXPECT_FALSE(settingsReconnect(st)) << "a stopped engine never needs a reconnect";
}

TEST_F(SettingsMethods, FullValidationOfDNSAndOverrides) {
  auto r = setSettings(st, R"({"patch":{"overrides":{"geo-update-interval":24}}})");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r->Find(std::string_view("validationLevel"))).AsString(), "structure");

  std::string seen;
  st.validator = [&](std::string_view text) -> Result<void> {
    seen = std::string(text);
    return {};
  };
  r = setSettings(st, R"({"patch":{"overrides":{"geo-update-interval":48}}})");
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_EQ((*r->Find(std::string_view("validationLevel"))).AsString(), "full");
  EXPECT_NE(seen.find("geo-update-interval: 48\n"), std::string::npos);
  EXPECT_NE(seen.find("- MATCH,DIRECT\n"), std::string::npos) << "rendered from the one-rule profile";

  // The validator's error comes back unchanged and nothing is stored.
  st.validator = [](std::string_view) -> Result<void> { return Fail(NewAPIError("VALIDATION_FAILED", "bad", false)); };
  EXPECT_EQ(Outcome(setSettings(st, R"({"patch":{"dns":{"ipv6":true}}})")), "VALIDATION_FAILED bad");
  EXPECT_FALSE(stored.DNS);
  r = setSettings(st, R"({"patch":{"testTimeout":6000}})");
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_EQ((*r->Find(std::string_view("validationLevel"))).AsString(), "structure");
}

TEST_F(SettingsMethods, OverlayOfTheRunningProfileIsChecked) {
  Run();
  auto with = settingsWithProfile("socks-port: 7893\n", stored);
  ASSERT_TRUE(with);
  applied = *with;
  EXPECT_EQ(Outcome(setSettings(st, R"({"patch":{"ports":{"mixed":7893}}})")),
            "INVALID_PORT mixed 与 socks 不能使用同一个非零端口");
  EXPECT_EQ(stored.Ports.Mixed, 7890);
}

TEST_F(SettingsMethods, FailedWriteChangesNothing) {
  st.dataDir = data.file("missing");
  auto r = setSettings(st, R"({"patch":{"testTimeout":6000}})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(testing::Describe(r.error()).starts_with("STORAGE_ERROR ")) << testing::Describe(r.error());
  EXPECT_EQ(stored.TestTimeout, 5000);
}

std::string SyncPayload(std::string_view extra = "", bool tun = true, std::string_view ports = "") {
  std::string p = R"({"settings":{"ports":)" +
                  std::string(ports.empty() ? R"({"mixed":7899,"http":0,"socks":0,"redir":0,"tproxy":0})" : ports) +
                  R"(,"portsConfigured":true,"subscriptionUserAgent":"agent/1","testUrl":"https://example.com/generate_204",)"
                  R"("testTimeout":3000,"logLevel":"info","ipv6":null,"tcpConcurrent":false,"unifiedDelay":null,)"
                  R"("findProcessMode":"off","dns":null,"overrides":{"inbound-tfo":true})";
  if (tun) p += R"(,"tun":null)";
  p += extra;
  p += "}}";
  return p;
}

TEST_F(SettingsMethods, SyncRefusals) {
  const std::string inv = "INVALID_SETTINGS ";
  struct Case {
    std::string payload;
    std::string want;
  } cases[] = {
      {R"({"settings":{},"x":1})", inv + "完整同步只接受 settings 对象"},
      {R"({})", inv + "完整同步只接受 settings 对象"},
      {R"({"settings":[]})", inv + "settings 必须为完整的应用偏好对象"},
      {R"({"settings":null})", inv + "settings 必须为完整的应用偏好对象"},
      {SyncPayload(R"(,"theme":"dark")"), inv + "完整应用偏好字段缺失或包含额外状态"},
      {SyncPayload(R"(,"theme":"dark")", false).replace(SyncPayload("", false).find(R"("testTimeout":3000,)"), 19, ""),
       inv + "完整应用偏好缺少字段：testTimeout"},
      {SyncPayload(R"(,"theme":"dark")", true).replace(SyncPayload("", true).find(R"("testTimeout":3000,)"), 19, ""),
       inv + "完整应用偏好缺少字段：testTimeout"},
      {SyncPayload(R"(,"theme":"dark")", false), inv + "完整同步不接受字段：theme"},
      {SyncPayload("", true, R"({"mixed":7899,"http":0,"socks":0,"redir":0})"), inv + "完整同步必须包含全部五项端口"},
      {SyncPayload("", true, R"({"mixed":7899,"http":0,"socks":0,"redir":0,"TPROXY":0})"),
       inv + "端口字段缺失、为空或不受支持：TPROXY"},
      {SyncPayload("", true, R"({"mixed":7899,"http":0,"socks":0,"redir":0,"tproxy":null})"),
       inv + "端口字段缺失、为空或不受支持：tproxy"},
      {SyncPayload().replace(SyncPayload().find(R"("logLevel":"info")"), 17, R"("logLevel":null)"), inv + "logLevel 不能为空"},
      {SyncPayload().replace(SyncPayload().find(R"("testTimeout":3000)"), 18, R"("testTimeout":"3")"),
       inv + "完整应用偏好类型无效：json: cannot unmarshal string into Go struct field CoreSettings.testTimeout of type int64"},
  };
  for (const auto& c : cases) EXPECT_EQ(Outcome(syncSettings(st, c.payload)), c.want) << c.payload;
  EXPECT_EQ(stored, defaultSettings());
}

TEST_F(SettingsMethods, SyncReplacesTheRecord) {
  stored.Tun = value::Mapping{{"mtu", 1400.0}};
  auto r = syncSettings(st, SyncPayload("", false));
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_EQ(stored.Ports.Mixed, 7899);
  EXPECT_TRUE(stored.PortsConfigured);
  EXPECT_EQ(stored.SubscriptionUserAgent, "agent/1");
  EXPECT_EQ(stored.TCPConcurrent, false);
  EXPECT_FALSE(stored.UnifiedDelay);
  EXPECT_EQ(*value::ToJSON(value::Value(*stored.Tun)), R"({"mtu":1400})") << "12 keys keep the stored TUN settings";
  EXPECT_EQ(logMinimum.load(), 2) << "a sync leaves the log level of the core alone";
  EXPECT_TRUE(JSON(*r).ends_with(R"("requiresReconnect":false,"validationLevel":"structure","instanceId":"inst-1"})"))
      << JSON(*r);
  r = syncSettings(st, SyncPayload("", true));
  ASSERT_TRUE(r) << Outcome(r);
  EXPECT_FALSE(stored.Tun) << "13 keys with tun null clear it";
  auto candidate = decodeCompleteSettings(SyncPayload("", true));
  ASSERT_TRUE(candidate);
  EXPECT_EQ(*candidate, stored);
}

}  // namespace
}  // namespace zarvo::coreadapter::settings
