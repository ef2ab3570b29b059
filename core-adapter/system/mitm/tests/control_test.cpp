#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>
#include "core-adapter/system/mitm/control.h"
#include "core-adapter/system/mitm/settings.h"
#include "core-adapter/system/mitm/tests/mitm_support.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter::mitm {
namespace {

// Stands in for the network proxy: the commands only start, stop and read it.
class StubProxy final : public mitmProxy {
 public:
  void stop() override {
    std::function<void()> f;
    {
      std::lock_guard l(mu_);
      if (stopped_) return;
      stopped_ = true;
      f = std::move(onStop_);
    }
    if (f) f();
  }
  bool stopped() const override {
    std::lock_guard l(mu_);
    return stopped_;
  }
  std::string address() const override { return "127.0.0.1:1234"; }
  std::string password() const override { return "pw"; }
  void onStop(std::function<void()> f) override {
    {
      std::lock_guard l(mu_);
      if (!stopped_) {
        onStop_ = std::move(f);
        return;
      }
    }
    f();
  }

 private:
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::function<void()> onStop_;
};

class MitmCommands : public ::testing::Test {
 protected:
  MitmCommands()
      : debugging_(
            mainMu_,
            [this](const std::vector<std::string>&, std::shared_ptr<const OpenedCA>,
                   std::shared_ptr<mitmRecorder>) -> Result<std::shared_ptr<mitmProxy>> {
              ++started_;
              return std::shared_ptr<mitmProxy>(std::make_shared<StubProxy>());
            },
            [this] { return now_; }) {}

  // The reply, or "CODE: message".
  std::string Run(std::string_view method, std::string_view payload = "{}") {
    std::lock_guard l(mainMu_);
    auto r = debugging_.commandLocked(dir_.path(), method, payload);
    return r ? *r : testutil::ErrorOf(r.error());
  }
  nlohmann::json Json(std::string_view method, std::string_view payload = "{}") {
    std::string r = Run(method, payload);
    auto v = nlohmann::json::parse(r, nullptr, false);
    EXPECT_TRUE(v.is_object()) << r;
    return v;
  }
  static std::string Text(const nlohmann::json& v, const char* key) {
    return v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : std::string();
  }

  testutil::DataDir dir_;
  std::mutex mainMu_;
  Clock::time_point now_ = Clock::now();
  std::atomic<int> started_ = 0;
  Debugging debugging_;
};

TEST_F(MitmCommands, ConfigureStoresTheNormalForm) {
  EXPECT_EQ(Run("mitm.configure",
                R"({"hosts":[" Example.COM. ","example.com:443","EXAMPLE.com","example.com:8443"]})"),
            R"({"supported":true,"enabled":false,"hosts":["example.com","example.com:8443"]})");
  std::ifstream f(dir_.File("https-debug.json"));
  std::string file((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(file, R"({"hosts":["example.com","example.com:8443"]})");
  EXPECT_EQ(
      std::filesystem::status(dir_.File("https-debug.json")).permissions() & std::filesystem::perms::all,
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(Run("mitm.configure", "{}"), "INVALID_REQUEST: 请提供 HTTPS 调试域名列表");
  EXPECT_EQ(Run("mitm.configure", R"({"hosts":["1.2.3.4"]})"),
            "MITM_INVALID_HOST: 请输入精确域名和可选端口，例如 example.com、localhost:8443");
  EXPECT_EQ(Run("mitm.get"),
            R"({"supported":true,"enabled":false,"hosts":["example.com","example.com:8443"]})");
}

TEST_F(MitmCommands, CertificateIsMadeOnceAndExported) {
  auto first = Json("mitm.certificate");
  std::string fp = Text(first, "fingerprint");
  ASSERT_EQ(fp.size(), 64u);
  EXPECT_EQ(Text(first, "path"), dir_.File("Zarvo-HTTPS-Debug-CA.crt"));
  std::ifstream f(dir_.File("Zarvo-HTTPS-Debug-CA.crt"));
  std::string exported((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(exported, Text(first, "pem"));
  EXPECT_TRUE(exported.starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(Text(Json("mitm.certificate"), "fingerprint"), fp);
  EXPECT_NE(Text(Json("mitm.certificate", R"({"renew":true})"), "fingerprint"), fp);
  // The view carries the summary without the PEM or the path.
  auto view = Json("mitm.get");
  ASSERT_TRUE(view.contains("certificate"));
  EXPECT_FALSE(view["certificate"].contains("pem"));
  EXPECT_EQ(Text(view["certificate"], "notAfter").size(), 20u);
}

TEST_F(MitmCommands, SwitchingOnChecksInOrder) {
  EXPECT_EQ(Run("mitm.set", "{}"), "INVALID_REQUEST: 请选择开启或关闭 HTTPS 调试");
  EXPECT_EQ(Run("mitm.set", R"({"enabled":true})"), "MITM_NO_HOST: 请先添加需要调试的域名");
  Run("mitm.configure", R"({"hosts":["localhost"]})");
  EXPECT_EQ(Run("mitm.set", R"({"enabled":true})"), "MITM_CERTIFICATE: 请先生成有效的本机 HTTPS 调试证书");
  Run("mitm.certificate");
  // A process that has ended cannot own the session.
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  ASSERT_GT(gone, 0);
  ::waitpid(gone, nullptr, 0);
  EXPECT_EQ(Run("mitm.set", R"({"enabled":true,"ownerPid":)" + std::to_string(gone) + "}"),
            "MITM_OWNER: 无法确认桌面客户端仍在运行");
  EXPECT_EQ(started_, 0);
  auto on = Json("mitm.set", R"({"enabled":true,"ownerPid":0})");
  EXPECT_EQ(on.value("enabled", false), true);
  EXPECT_EQ(Text(on, "proxyAddress"), "127.0.0.1:1234");
  EXPECT_EQ(Text(on, "proxyUser"), "zarvo");
  EXPECT_EQ(Text(on, "proxyPassword"), "pw");
  // Switching on again keeps the running proxy.
  Json("mitm.set", R"({"enabled":true})");
  EXPECT_EQ(started_, 1);
  EXPECT_EQ(Run("mitm.certificate", R"({"renew":true})"),
            "MITM_RUNNING: 请先停止 HTTPS 调试，再重新生成证书");
  EXPECT_EQ(Run("mitm.configure", R"({"hosts":["example.com"]})"),
            "MITM_RUNNING: 请先停止 HTTPS 调试，再修改域名");
  auto off = Json("mitm.set", R"({"enabled":false})");
  EXPECT_EQ(off.value("enabled", false), false);
  EXPECT_FALSE(off.contains("proxyAddress"));
  EXPECT_FALSE(off.contains("proxyPassword"));
}

TEST_F(MitmCommands, ExpiredCANeedsRenewal) {
  Run("mitm.configure", R"({"hosts":["localhost"]})");
  now_ -= std::chrono::hours(24 * 400);
  Run("mitm.certificate");
  now_ = Clock::now();
  EXPECT_EQ(Run("mitm.set", R"({"enabled":true})"), "MITM_CERTIFICATE: 请先生成有效的本机 HTTPS 调试证书");
  Run("mitm.certificate", R"({"renew":true})");
  EXPECT_EQ(Json("mitm.set", R"({"enabled":true})").value("enabled", false), true);
}

TEST_F(MitmCommands, KeyOfAnotherAccountStillShowsTheCertificate) {
  Run("mitm.configure", R"({"hosts":["localhost"]})");
  Run("mitm.certificate");
  platform::SetProtectionKeyPath(dir_.File("another-account.key"));
  EXPECT_EQ(Run("mitm.set", R"({"enabled":true})"), "MITM_CERTIFICATE: 请先生成有效的本机 HTTPS 调试证书");
  EXPECT_TRUE(Json("mitm.get").contains("certificate"));
}

TEST_F(MitmCommands, OwnerEndingStopsTheProxy) {
  Run("mitm.configure", R"({"hosts":["localhost"]})");
  Run("mitm.certificate");
  pid_t owner = 0;
  char sleepArg0[] = "sleep", sleepArg1[] = "600";
  char* argv[] = {sleepArg0, sleepArg1, nullptr};
  ASSERT_EQ(posix_spawnp(&owner, "sleep", nullptr, nullptr, argv, environ), 0);
  auto on = Json("mitm.set", R"({"enabled":true,"ownerPid":)" + std::to_string(owner) + "}");
  ASSERT_EQ(on.value("enabled", false), true);
  ::kill(owner, SIGKILL);
  ::waitpid(owner, nullptr, 0);
  EXPECT_TRUE(zarvo::testing::WaitUntil([&] { return Json("mitm.get").value("enabled", false) == false; }));
  auto off = Json("mitm.get");
  EXPECT_FALSE(off.contains("proxyAddress"));
  EXPECT_FALSE(off.contains("proxyUser"));
}

TEST_F(MitmCommands, UnreadableSettingsFailAllButTheRecords) {
  const std::string path = dir_.File("https-debug.json");
  std::filesystem::create_directories(dir_.File("elsewhere"));
  const std::pair<const char*, std::function<void()>> damages[] = {
      {"not JSON", [&] { std::ofstream(path) << "{\"hosts\":"; }},
      {"wrong type", [&] { std::ofstream(path) << R"({"hosts":"example.com"})"; }},
      {"bad base64", [&] { std::ofstream(path) << R"({"hosts":[],"certificate":"@@"})"; }},
      {"too large",
       [&] { std::ofstream(path) << R"({"hosts":[],"x":")" << std::string(65536, 'a') << "\"}"; }},
      {"a link",
       [&] {
         std::ofstream(dir_.File("elsewhere/real.json")) << R"({"hosts":[]})";
         std::filesystem::create_symlink(dir_.File("elsewhere/real.json"), path);
       }},
  };
  for (const auto& [name, damage] : damages) {
    std::filesystem::remove(path);
    damage();
    for (const char* m : {"mitm.get", "mitm.configure", "mitm.certificate"})
      EXPECT_EQ(Run(m, R"({"hosts":["example.com"]})"), "MITM_STORAGE: 无法读取 HTTPS 调试设置")
          << name << " " << m;
    EXPECT_EQ(Run("mitm.records"), "[]") << name;
    EXPECT_EQ(Run("mitm.clear"), R"({"cleared":true})") << name;
  }
  // A damaged host list fails the load with the list's own error.
  std::filesystem::remove(path);
  std::ofstream(path) << R"({"hosts":["_bad_"]})";
  EXPECT_EQ(Run("mitm.get"), "MITM_INVALID_HOST: 请输入精确域名和可选端口，例如 example.com、localhost:8443");
}

TEST_F(MitmCommands, KeySetupIsUnavailable) {
  std::lock_guard l(mainMu_);
  auto r = debugging_.setupKeyLocked("{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(testutil::ErrorOf(r.error()), "MITM_UNAVAILABLE: 当前平台不使用宿主调试密钥");
}

TEST(MitmRecorder, RingOfTwoHundredNewestFirstIdsKeepRising) {
  mitmRecorder r;
  auto t = Clock::now();
  for (int i = 0; i < 201; ++i) r.add("example.com", i % 2 ? "443" : "8443", "GET", 200 + i % 2, t);
  auto l = r.list();
  ASSERT_EQ(l.size(), 200u);
  EXPECT_EQ(l.front().id, 201u);
  EXPECT_EQ(l.front().host, "example.com:8443");
  EXPECT_EQ(l.back().id, 2u);
  EXPECT_EQ(l.back().host, "example.com");
  r.clear();
  EXPECT_TRUE(r.list().empty());
  EXPECT_EQ(r.listJSON(), "[]");
  r.add("localhost", "443", "POST", 502, t);
  ASSERT_EQ(r.list().size(), 1u);
  EXPECT_EQ(r.list()[0].id, 202u);
  EXPECT_TRUE(r.listJSON().starts_with(R"([{"id":202,"time":")")) << r.listJSON();
}

TEST(MitmRecorder, WritersAndReadersOnSeveralThreads) {
  mitmRecorder r;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&r] {
      for (int i = 0; i < 100; ++i) r.add("example.com", "443", "GET", 200, Clock::now());
    });
  threads.emplace_back([&r] {
    for (int i = 0; i < 100; ++i) {
      auto l = r.list();
      for (size_t k = 1; k < l.size(); ++k) {
        ASSERT_GT(l[k - 1].id, l[k].id);
      }
    }
  });
  for (auto& t : threads) t.join();
  auto l = r.list();
  ASSERT_EQ(l.size(), 200u);
  EXPECT_EQ(l.front().id, 400u);
}

}  // namespace
}  // namespace zarvo::coreadapter::mitm
