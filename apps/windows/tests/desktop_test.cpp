#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apps/windows/envelope.h"
#include "apps/windows/folders.h"
#include "apps/windows/legacy.h"
#include "apps/windows/tests/support.h"

namespace zarvo::desktop {
namespace {

using namespace testing;
using nlohmann::json;

TEST(Envelope, Builders) {
  EXPECT_EQ(json::parse(OkReply(nullptr)), json::parse(R"({"ok":true,"data":null})"));
  std::string msg = "a \"quoted\" \\ back\nslash 中文";
  auto e = json::parse(ErrorReply("SOME_CODE", msg, true));
  EXPECT_EQ(e["ok"], false);
  EXPECT_EQ(e["error"]["code"], "SOME_CODE");
  EXPECT_EQ(e["error"]["message"], msg);
  EXPECT_EQ(e["error"]["retryable"], true);
  // Invalid UTF-8 is replaced, never refused.
  auto bad = json::parse(ErrorReply("X", "\xff" "a"));
  EXPECT_EQ(bad["error"]["message"], "\xef\xbf\xbd" "a");
}

TEST(Envelope, EscapedFailures) {
  struct Row {
    std::exception_ptr failure;
    std::string code, message;
  } rows[] = {
      {std::make_exception_ptr(HostError("APP_CONFIG_PERMISSION")), "APP_CONFIG_PERMISSION",
       std::string(text::kConfigPermission)},
      {std::make_exception_ptr(HostError("IPC_TIMEOUT")), "NATIVE_OPERATION_FAILED", std::string(text::kNativeWithText)},
      {std::make_exception_ptr(HostError("IPC_CLOSED")), "NATIVE_OPERATION_FAILED", std::string(text::kNativeWithText)},
      {std::make_exception_ptr(std::logic_error("pending core handoff was not resolved")), "NATIVE_OPERATION_FAILED",
       std::string(text::kNativeWithText)},
      {std::make_exception_ptr(std::filesystem::filesystem_error("status", "/x", std::make_error_code(std::errc::io_error))),
       "NATIVE_OPERATION_FAILED", std::string(text::kNativeWithText)},
      {std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::broken_pipe))),
       "NATIVE_OPERATION_FAILED", std::string(text::kNativeNoText)},
      {std::make_exception_ptr(ModelError()), "NATIVE_OPERATION_FAILED", std::string(text::kNativeNoText)},
      {std::make_exception_ptr(42), "NATIVE_OPERATION_FAILED", std::string(text::kNativeNoText)},
  };
  try {
    auto never = json::parse("[");
    (void)never;
  } catch (...) {
    auto e = json::parse(EscapedFailureReply(std::current_exception()));
    EXPECT_EQ(e["error"]["message"], text::kNativeNoText);
  }
  for (const auto& r : rows) {
    auto e = json::parse(EscapedFailureReply(r.failure));
    EXPECT_EQ(e["error"]["code"], r.code) << r.message;
    EXPECT_EQ(e["error"]["message"], r.message);
    EXPECT_EQ(e["error"]["retryable"], false);
  }
}

TEST(Folders, InstallRoot) {
  fs::path base = Scratch("desktop-root");
  WriteFile(base / "a" / "zarvo", "launcher", 0755);
  fs::create_directories(base / "a" / "app");
  WriteFile(base / "b" / "APP" / "x", "");
  WriteFile(base / "b" / "zarvo", "launcher", 0755);
  fs::create_directories(base / "c" / "app");  // no launcher
  fs::create_directories(base / "d" / "zarvo");  // the launcher is a folder
  fs::create_directories(base / "d" / "app");
  fs::create_directories(base / "e" / "bin");
  WriteFile(base / "e" / "zarvo", "launcher", 0755);
  fs::create_directories(base / "f" / "app");
  fs::create_symlink(base / "a" / "zarvo", base / "f" / "zarvo");  // a link to a regular file counts
  struct {
    fs::path folder, root;
  } rows[] = {
      {base / "a" / "app", base / "a"},           {base / "b" / "APP", base / "b"},
      {base / "c" / "app", base / "c" / "app"},   {base / "d" / "app", base / "d" / "app"},
      {base / "e" / "bin", base / "e" / "bin"},   {base / "f" / "app", base / "f"},
  };
  for (const auto& r : rows) EXPECT_EQ(InstallRootFromFolder(r.folder), r.root) << r.folder;

  ScratchHost host(base / "a" / "app" / "zarvo-host");
  EXPECT_EQ(Folders(host).InstallRootDirectory(), base / "a");

  WriteFile(base / "g" / "resources" / "Bundle", "a file");
  EXPECT_EQ(Folders::BundleRootDirectory(base / "g"), base / "g" / "Bundle");
  fs::create_directories(base / "h" / "resources" / "Bundle");
  EXPECT_EQ(Folders::BundleRootDirectory(base / "h"), base / "h" / "resources" / "Bundle");
  fs::remove_all(base);
}

TEST(Folders, SidText) {
  struct {
    const char* sid;
    bool ok;
  } rows[] = {{"S-1-5-21-1004336348-1177238915-682003330-512", true}, {"S-1-22-1-1000", true},
              {"s-1-5-21-1", false}, {"S-1-5 -21", false}, {"S-2-5-21", false}, {"", false}, {"S-1-", true},
              {"S-1-5-x", false}};
  for (const auto& r : rows) EXPECT_EQ(WellFormedSid(r.sid), r.ok) << r.sid;
}

TEST(Folders, ProtectedConfigFolder) {
  fs::path root = Scratch("desktop-config");
  ScratchHost host(root / "zarvo-host");
  Folders folders(host);
  const std::string sid = host.UserSid();
  EXPECT_EQ(sid, "S-1-22-1-" + std::to_string(::geteuid()));

  // A malformed SID is refused before anything is made.
  try {
    folders.EnsureSecureConfigDir(root, "s-1-5");
    ADD_FAILURE();
  } catch (const HostError& e) {
    EXPECT_STREQ(e.what(), "INVALID_CONFIG_OWNER");
  }
  EXPECT_FALSE(fs::exists(root / "config"));

  fs::path user = folders.EnsureSecureConfigDir(root, sid);
  EXPECT_EQ(user, root / "config" / sid);
  EXPECT_EQ(ModeOf(user), 0700u);
  // A widened folder is narrowed again, its contents kept.
  WriteFile(user / "kept", "x");
  ::chmod(user.c_str(), 0777);
  EXPECT_EQ(folders.EnsureSecureConfigDir(root, sid), user);
  EXPECT_EQ(ModeOf(user), 0700u);
  EXPECT_EQ(ReadFile(user / "kept"), "x");
  EXPECT_EQ(folders.LogDirectory(), user / "core" / "logs");

  auto refused = [&](const fs::path& r, std::string_view s) {
    try {
      folders.EnsureSecureConfigDir(r, s);
      return false;
    } catch (const HostError& e) {
      return std::string_view(e.what()) == "APP_CONFIG_PERMISSION";
    }
  };
  // The user folder as a link to a folder elsewhere: refused, the target
  // untouched.
  fs::path elsewhere = Scratch("desktop-elsewhere");
  ::chmod(elsewhere.c_str(), 0755);
  fs::path r2 = Scratch("desktop-link");
  fs::create_directories(r2 / "config");
  fs::create_directory_symlink(elsewhere, r2 / "config" / sid);
  EXPECT_TRUE(refused(r2, sid));
  EXPECT_EQ(ModeOf(elsewhere), 0755u);
  // "config" itself a link.
  fs::path r3 = Scratch("desktop-linkcfg");
  fs::create_directory_symlink(elsewhere, r3 / "config");
  EXPECT_TRUE(refused(r3, sid));
  // "config" a file.
  fs::path r4 = Scratch("desktop-filecfg");
  WriteFile(r4 / "config", "");
  EXPECT_TRUE(refused(r4, sid));
  // Another user's folder: refused and left as it was.
  if (::geteuid() == 0) {
    fs::path r5 = Scratch("desktop-foreign");
    fs::create_directories(r5 / "config" / sid);
    ::chmod((r5 / "config" / sid).c_str(), 0755);
    ASSERT_EQ(::chown((r5 / "config" / sid).c_str(), 4242, 4242), 0);
    EXPECT_TRUE(refused(r5, sid));
    EXPECT_EQ(ModeOf(r5 / "config" / sid), 0755u);
    fs::remove_all(r5);
  }
  // A log folder that is a link.
  fs::remove_all(user / "core" / "logs");
  fs::create_directory_symlink(elsewhere, user / "core" / "logs");
  try {
    folders.LogDirectory();
    ADD_FAILURE();
  } catch (const HostError& e) {
    EXPECT_STREQ(e.what(), "LOG_DIRECTORY_INVALID");
  }
  for (auto& p : {root, elsewhere, r2, r3, r4}) fs::remove_all(p);
}

}  // namespace
}  // namespace zarvo::desktop
