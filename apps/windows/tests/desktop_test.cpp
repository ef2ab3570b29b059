/*
 * Checks the host's reply envelopes, its folder rules and its handling of files from an earlier
 * layout, mostly against real files in scratch folders. Pure functions are run over tables of
 * input and expected result. The folder and migration tests are sequences instead, where a step
 * relies on what the one before left on disk. ScratchHost stands in for the system and can be told
 * to fail a file creation, and RecordingLog collects the warnings for counting.
 */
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
  // 0xff cannot occur in UTF-8 and comes back as EF BF BD, which is U+FFFD. The literals are split
  // because the hex escape would otherwise take the "a" as another digit.
  EXPECT_EQ(bad["error"]["message"], "\xef\xbf\xbd" "a");
}

TEST(Envelope, EscapedFailures) {
  // One failure and the reply expected for it. Of these rows only APP_CONFIG_PERMISSION keeps its
  // own code. filesystem_error derives from system_error yet expects the other message, so a
  // handler for the base class must not come first; the thrown 42 covers a failure outside
  // std::exception.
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
  // The truncated text raises the JSON library's own exception; current_exception() yields it only
  // while it is being handled, so the reply is built inside the handler.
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

// The parent is the root only when the folder is named "app", in either case, and a launcher file
// stands beside it; otherwise the folder is its own root. The trees vary the folder's name and
// what stands at "zarvo".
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
  // A plain file named Bundle does not count, so the path without "resources" is returned even
  // though nothing exists there.
  EXPECT_EQ(Folders::BundleRootDirectory(base / "g"), base / "g" / "Bundle");
  fs::create_directories(base / "h" / "resources" / "Bundle");
  EXPECT_EQ(Folders::BundleRootDirectory(base / "h"), base / "h" / "resources" / "Bundle");
  fs::remove_all(base);
}

TEST(Folders, SidText) {
  // Only the shape is checked: the bare prefix "S-1-" passes, while a lower-case s, a blank, a
  // letter or another revision number does not.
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
  // The Linux form of the SID ends in the effective user id, so uid 1000 gives "S-1-22-1-1000".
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

  // True only for a HostError with this one code. Success or another code gives false, and a
  // different exception escapes and fails the test.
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
  // 0755 differs from the 0700 set on a user folder, so a chmod through the link would show here.
  EXPECT_EQ(ModeOf(elsewhere), 0755u);
  // "config" itself a link.
  fs::path r3 = Scratch("desktop-linkcfg");
  fs::create_directory_symlink(elsewhere, r3 / "config");
  // O_NOFOLLOW guards only the last path component, so a link one level up needs a refusal of its
  // own.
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
    // Giving a folder to another user needs root, hence the condition above. Were this to fail,
    // the folder would still be the caller's and the refusal below would prove nothing.
    ASSERT_EQ(::chown((r5 / "config" / sid).c_str(), 4242, 4242), 0);
    EXPECT_TRUE(refused(r5, sid));
    // The unchanged 0755 shows that ownership is checked before the mode is touched.
    EXPECT_EQ(ModeOf(r5 / "config" / sid), 0755u);
    fs::remove_all(r5);
  }
  // Warnings go to startup.log in the log folder.
  FileStartupLog startup(host);
  startup.Warning("first");
  startup.Warning("second");
  EXPECT_EQ(ReadFile(user / "core" / "logs" / "startup.log"), "[warning] first\n[warning] second\n");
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

TEST(Legacy, ReadCoreSettings) {
  fs::path dir = Scratch("desktop-legacy");
  // Builds a valid JSON object of exactly `size` bytes: the opening takes 6 and the close 2, so
  // 262144 gets 262136 letters and only the size can be the reason for a refusal.
  auto padded = [](size_t size) {
    std::string t = R"({"a":")";
    t += std::string(size - t.size() - 2, 'p');
    return t + "\"}";
  };
  struct Row {
    const char* name;
    std::optional<std::string> content;  // none: no file
    std::string code;                    // empty: read
    std::string message;
  } rows[] = {
      {"absent", std::nullopt, "", ""},
      {"object", R"({"theme":"dark","n":1})", "", ""},
      {"at the limit", padded(262144), "", ""},
      {"one byte over", padded(262145), "SETTINGS_LEGACY_TOO_LARGE", "旧版应用设置超过 256 KiB 限制，未覆盖原文件"},
      {"empty", "", "SETTINGS_LEGACY_INVALID", "旧版应用设置编码或内容无效，未覆盖原文件"},
      {"bad UTF-8", "{\"a\":\"\xc0\xaf\"}", "SETTINGS_LEGACY_INVALID", "旧版应用设置编码或内容无效，未覆盖原文件"},
      {"array", "[1]", "SETTINGS_LEGACY_INVALID", "旧版应用设置不是有效的 JSON 对象，未覆盖原文件"},
      {"null", "null", "SETTINGS_LEGACY_INVALID", "旧版应用设置不是有效的 JSON 对象，未覆盖原文件"},
      {"two values", "{} {}", "SETTINGS_LEGACY_INVALID", "旧版应用设置不是有效的 JSON 对象，未覆盖原文件"},
  };
  // Rows share one file name, so the file is removed before each. A row fails when an expected
  // error does not come, and also when an unexpected one does, since its code is then compared
  // with the empty string.
  for (const auto& r : rows) {
    fs::path f = dir / "core-settings.json";
    fs::remove(f);
    if (r.content) WriteFile(f, *r.content);
    try {
      json got = ReadCoreSettings(f);
      EXPECT_TRUE(r.code.empty()) << r.name;
      EXPECT_EQ(got["present"], r.content.has_value()) << r.name;
      if (r.content) {
        EXPECT_EQ(got["settings"], json::parse(*r.content)) << r.name;
      } else {
        EXPECT_FALSE(got.contains("settings"));
      }
    } catch (const CodedError& e) {
      EXPECT_EQ(e.code(), r.code) << r.name;
      EXPECT_EQ(e.what(), r.message) << r.name;
      if (r.content) {
        EXPECT_EQ(ReadFile(f), *r.content) << "never rewritten";
      }
    }
  }
  fs::remove_all(dir);
}

// The first steps share `current` and depend on their order: the failed run must leave it empty
// for the retry, and the retry's marker is what stops the run after it. Later cases use folders of
// their own.
TEST(Legacy, ProxyBackupMigration) {
  fs::path dir = Scratch("desktop-migrate");
  ScratchHost host(dir / "host");
  RecordingLog log;
  fs::path legacy = dir / "legacy", current = dir / "current";
  fs::create_directories(current);
  // The number is above 2^53, so passing it through a double would change it; the copy is compared
  // byte for byte below.
  const std::string backup = R"({"proxy":"old","big":12345678901234567890})";
  WriteFile(legacy / "system-proxy-backup.json", backup);
  fs::path marker = current / "legacy-proxy-migration-v1.done";

  // A core's endpoint existed (busy): nothing looked at.
  EXPECT_TRUE(MigrateLegacyProxyBackup(host, log, legacy, current, false));
  EXPECT_FALSE(fs::exists(marker));

  // A failed copy leaves neither a partial backup nor the marker; the next
  // start tries again.
  host.fail_create = [](const fs::path& p) { return p.filename().string().find(".tmp-") != std::string::npos; };
  EXPECT_FALSE(MigrateLegacyProxyBackup(host, log, legacy, current, true));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(current / "system-proxy-backup.json"));
  // Counts every entry, so a leftover temporary file fails the test too.
  EXPECT_EQ(std::distance(fs::directory_iterator(current), fs::directory_iterator()), 0);
  host.fail_create = nullptr;

  EXPECT_TRUE(MigrateLegacyProxyBackup(host, log, legacy, current, true));
  EXPECT_EQ(ReadFile(current / "system-proxy-backup.json"), backup);
  EXPECT_EQ(ReadFile(marker), "v1\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(current), fs::directory_iterator()), 2);
  // Migrated: the legacy folder is not consulted again.
  WriteFile(legacy / "system-proxy-backup.json", "changed");
  EXPECT_TRUE(MigrateLegacyProxyBackup(host, log, legacy, current, true));
  EXPECT_EQ(ReadFile(current / "system-proxy-backup.json"), backup);

  // A newer backup is never overwritten; only the marker is written.
  fs::path c2 = dir / "c2";
  WriteFile(c2 / "system-proxy-backup.json", "newer");
  EXPECT_TRUE(MigrateLegacyProxyBackup(host, log, legacy, c2, true));
  EXPECT_EQ(ReadFile(c2 / "system-proxy-backup.json"), "newer");
  EXPECT_TRUE(fs::exists(c2 / "legacy-proxy-migration-v1.done"));

  // A backup above 1 MiB does not block the core: not copied, one warning,
  // the marker written.
  for (size_t size : {kLegacyBackupLimit, kLegacyBackupLimit + 1}) {
    // Each size gets its own folder, or the first round's marker would end the second round early.
    fs::path c3 = dir / ("c3-" + std::to_string(size));
    fs::create_directories(c3);
    // This content is not JSON, yet at exactly the limit it is still copied: size decides here,
    // not syntax.
    WriteFile(legacy / "system-proxy-backup.json", std::string(size, 'b'));
    log.lines.clear();
    EXPECT_TRUE(MigrateLegacyProxyBackup(host, log, legacy, c3, true));
    EXPECT_TRUE(fs::exists(c3 / "legacy-proxy-migration-v1.done"));
    EXPECT_EQ(fs::exists(c3 / "system-proxy-backup.json"), size == kLegacyBackupLimit);
    EXPECT_EQ(log.lines.size(), size == kLegacyBackupLimit ? 0u : 1u);
  }
  // Nothing in the legacy folder: just the marker.
  fs::path c4 = dir / "c4";
  fs::create_directories(c4);
  EXPECT_TRUE(MigrateLegacyProxyBackup(host, log, dir / "nowhere", c4, true));
  EXPECT_TRUE(fs::exists(c4 / "legacy-proxy-migration-v1.done"));
  fs::remove_all(dir);
}

TEST(Legacy, Utf8) {
  // Refused rows in order: a lone continuation byte, a lead byte with nothing after it, an
  // overlong NUL, the surrogate U+D800, U+110000 just past the last code point, and a three-byte
  // character cut after two. EF BF BD passes, because U+FFFD is itself a valid character.
  struct {
    std::string bytes;
    bool ok;
  } rows[] = {{"plain", true},       {"中文 é 😀", true},    {"\x80", false},       {"\xc3", false},
              {"\xc0\x80", false},   {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},
              {"\xef\xbf\xbd", true}, {"a\xe4\xb8", false}};
  for (const auto& r : rows) EXPECT_EQ(ValidUtf8(r.bytes), r.ok) << r.bytes;
}

}  // namespace
}  // namespace zarvo::desktop
