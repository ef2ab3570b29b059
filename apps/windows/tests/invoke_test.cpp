// The invoke dispatcher with its stores and file methods, the core side an
// in-memory endpoint and the shell scripted.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apps/windows/core_client.h"
#include "apps/windows/core_routing.h"
#include "apps/windows/dispatcher.h"
#include "apps/windows/envelope.h"
#include "apps/windows/files.h"
#include "apps/windows/updates.h"
#include "apps/windows/tests/support.h"
#include "platform/protect.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

namespace zarvo::desktop {
namespace {

using namespace testing;
using nlohmann::json;

// Fixture that wires a real dispatcher, router and core client to an in-memory core and a scripted
// shell, all under a scratch root. A test calls Call or CallJ, then reads the JSON reply together
// with what core.lines, shell.calls or shell.dialogs recorded, so it can tell both the answer and
// who was asked. The recorders add up across calls, so a test that counts entries clears them
// first.
class InvokeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(root / "zarvo", "launcher", 0755);
    host.legacy_ = root / "legacy";
    // The key path is set through a platform function, not through the host, so it must be in
    // place before a test seals or opens a value. TearDown sets it again before the folder holding
    // the key is removed.
    platform::SetProtectionKeyPath((root / "keys" / "protect.key").string());
    // The default core echoes the request: the payload it was sent comes back as data. A test can
    // therefore read from the reply what the core received, and replaces core.answer when it needs
    // some other reply.
    core.answer = [](const std::string& line) {
      auto j = json::parse(line);
      return json{{"id", j["id"]}, {"ok", true}, {"data", j["payload"]}}.dump();
    };
  }
  void TearDown() override {
    platform::SetProtectionKeyPath("");
    fs::remove_all(root);
  }
  json Call(std::string_view method, std::string_view params) { return json::parse(d.Invoke(method, params)); }
  // The temporary string from dump() lives until the whole return expression ends, so the view
  // stays valid while Call runs.
  json CallJ(std::string_view method, const json& params) { return Call(method, std::string_view(params.dump())); }
  // For error replies only: operator[] on a const json requires the key to exist, so a reply
  // without "error" must not be passed here or to Message.
  static std::string Code(const json& r) { return r["error"]["code"]; }
  static std::string Message(const json& r) { return r["error"]["message"]; }
  fs::path Secure() { return root / "config" / host.UserSid() / "secure"; }

  // Members are built in this order and destroyed in reverse. The client, the router and the
  // dispatcher are handed objects declared above them, so moving one of those below its user would
  // hand out a reference to an object not yet constructed.
  fs::path root = Scratch("desktop-invoke");
  ScratchHost host{root / "app" / "zarvo-host"};
  FakeTransport core;
  RecordingLog log;
  std::atomic<uint8_t> exiting{0};
  CoreClient client{host, core, log, exiting};
  NoTunHandover handover;
  CoreRouter router{client, host, handover, exiting};
  ScriptedShell shell;
  std::unique_ptr<UpdatePlatform> updates = NewUpdatePlatform();
  std::atomic<int> automatic_installs{0};
  Dispatcher d{host, router, shell, *updates, automatic_installs};
};

TEST_F(InvokeTest, SizeAndShape) {
  // The 8 subtracted is the JSON around the filler: six characters of {"a":" before it and two of
  // "} after it, so the whole text is exactly kInvokeLimit long.
  std::string at_limit = R"({"a":")" + std::string(kInvokeLimit - 8, 'x') + R"("})";
  ASSERT_EQ(at_limit.size(), kInvokeLimit);
  // Exactly the limit passes the check (and is parsed); one byte more does not.
  EXPECT_EQ(Code(Call("traffic.timezone", std::string_view(at_limit))), "UNSUPPORTED_METHOD");
  // A trailing blank is still valid JSON, so this text can be refused for its length alone.
  std::string over = at_limit + " ";
  auto r = Call("core.snapshot", std::string_view(over));
  EXPECT_EQ(Code(r), "REQUEST_TOO_LARGE");
  EXPECT_EQ(Message(r), "请求过大。");
  // At the limit for the core, the request line around it is too long.
  auto line = Call("core.snapshot", std::string_view(at_limit));
  EXPECT_EQ(Message(line), text::kRequestTooLarge);
  // Neither the oversized request nor the one at the limit got as far as the core; both were
  // answered on the host's side.
  EXPECT_TRUE(core.lines.empty());
  // The export's own limit: the same text passes the size check.
  EXPECT_EQ(Code(Call("configBackup.exportFile", std::string_view(over))), "BACKUP_SIZE");
  // Blanks alone do not parse as JSON, so the REQUEST_TOO_LARGE answer also shows that the length
  // is checked before the text is parsed.
  std::string export_over(kExportInvokeLimit + 1, ' ');
  EXPECT_EQ(Code(Call("configBackup.exportFile", std::string_view(export_over))), "REQUEST_TOO_LARGE");

  // Bytes that are not UTF-8 read as replacement characters and pass on.
  auto replaced = Call("core.snapshot", std::string_view("{\"a\":\"\xff\"}"));
  // The three bytes are U+FFFD in UTF-8, standing in for the single byte 0xff. They are visible
  // here because the fake core echoes the payload.
  EXPECT_EQ(replaced["data"]["a"], "\xef\xbf\xbd");
  core.lines.clear();
  // Two kinds of bad parameters get the same answer: text that does not parse ("" and "{") and
  // valid JSON that is not an object (an array, null, a number, a string).
  for (const char* bad : {"[]", "", "null", "1", "{", "\"x\""}) {
    auto b = Call("core.snapshot", std::string_view(bad));
    EXPECT_EQ(Code(b), "NATIVE_OPERATION_FAILED") << bad;
    EXPECT_EQ(b["error"]["retryable"], false);
  }
  EXPECT_TRUE(core.lines.empty());
}

TEST_F(InvokeTest, Routing) {
  struct Row {
    // Names are matched with case, so "Core.snapshot" is unknown while any "core." name such as
    // "core.anything" goes through. "core.desktopExit" is the exception under that prefix. The
    // last row has a known method but a number where a boolean belongs, and it fails before the
    // core is asked.
    const char* method;
    const char* params;
    const char* reaches;  // "core", "shell", or an error code
  } rows[] = {
      {"core.snapshot", "{}", "core"},
      {"updates.progress", "{}", "core"},
      {"core.anything", "{}", "core"},
      {"dns.query", "{}", "core"},
      {"resources.ruleContents", "{}", "core"},
      {"traffic.timezone", "{}", "UNSUPPORTED_METHOD"},
      {"mitm.key.setup", "{}", "UNSUPPORTED_METHOD"},
      {"Core.snapshot", "{}", "UNSUPPORTED_METHOD"},
      {"core.desktopExit", "{}", "UNSUPPORTED_METHOD"},
      {"editor.open", R"({ "a" : 1.50 })", "shell"},
      {"editor.other", "{}", "UNSUPPORTED_METHOD"},
      {"portal.read", "{}", "shell"},
      {"window.drag", "{}", "shell"},
      {"links.poll", "{}", "shell"},
      {"appearance.background.prune", R"({"uri":"x"})", "shell"},
      {"updates.install", R"({"automatic":1})", "NATIVE_OPERATION_FAILED"},
  };
  for (const auto& r : rows) {
    core.lines.clear();
    shell.calls.clear();
    auto reply = Call(r.method, std::string_view(r.params));
    std::string_view reaches = r.reaches;
    // Both counts are checked for each row, so a request that reached the wrong side, or both
    // sides, fails. A row that expects an error code demands that neither side was called.
    EXPECT_EQ(core.lines.size(), reaches == "core" ? 1u : 0u) << r.method;
    EXPECT_EQ(shell.calls.size(), reaches == "shell" ? 1u : 0u) << r.method;
    if (reaches != "core" && reaches != "shell") {
      EXPECT_EQ(Code(reply), reaches) << r.method;
    }
  }
  EXPECT_EQ(Message(Call("core.desktopExit", std::string_view("{}"))), "请使用 Windows 托盘菜单退出 Zarvo。");
  EXPECT_EQ(Message(Call("traffic.timezone", std::string_view("{}"))), "当前 Windows 宿主不支持此操作。");
  // Passed on as received, not re-serialised.
  shell.calls.clear();
  Call("editor.open", std::string_view(R"({ "a" : 1.50 })"));
  // Parsing and dumping again would give {"a":1.5}, losing the blanks and the final zero, so this
  // comparison only holds if the original text is handed over.
  EXPECT_EQ(shell.calls.at(0), R"(editor.open { "a" : 1.50 })");
}

TEST_F(InvokeTest, MitmOwner) {
  // An ownerPid sent by the caller never reaches the core. With enabled true it is replaced by the
  // host's own process id, so 7 becomes self; with enabled false it is dropped; other fields such
  // as x are kept, and an empty object gains nothing.
  const uint32_t self = host.ProcessId();
  struct {
    json params;
    json payload;
  } rows[] = {
      {{{"enabled", false}, {"ownerPid", 7}, {"x", 1}}, {{"enabled", false}, {"x", 1}}},
      {{{"enabled", true}, {"ownerPid", 7}}, {{"enabled", true}, {"ownerPid", self}}},
      {json::object(), json::object()},
  };
  for (const auto& r : rows) {
    core.lines.clear();
    CallJ("mitm.set", r.params);
    ASSERT_EQ(core.lines.size(), 1u);
    // Compared as parsed JSON, so the order of the keys in the request line does not matter.
    EXPECT_EQ(json::parse(core.lines[0])["payload"], r.payload) << r.params;
  }
  EXPECT_EQ(Code(CallJ("mitm.set", json{{"enabled", "yes"}})), "NATIVE_OPERATION_FAILED");
}

TEST_F(InvokeTest, Store) {
  // 96 characters is the longest key accepted; the refused list below has 97. A key becomes the
  // file name <key>.bin in the secure folder, so separators are refused along with blanks,
  // non-ASCII bytes and the empty key.
  std::string k96(96, 'k');
  for (const std::string& key : {std::string("a"), std::string("a_b-c.d"), k96}) {
    EXPECT_EQ(CallJ("storage.set", json{{"key", key}, {"value", {{"n", 1}}}})["ok"], true) << key;
    EXPECT_EQ(CallJ("storage.get", json{{"key", key}})["data"]["value"], json({{"n", 1}}));
  }
  for (const std::string& key : {std::string(""), std::string(97, 'k'), std::string("a/b"), std::string("a b"),
                                 std::string("\xc3\xa9"), std::string("..\\x")}) {
    EXPECT_EQ(Code(CallJ("storage.get", json{{"key", key}})), "NATIVE_OPERATION_FAILED") << key;
  }
  EXPECT_EQ(Code(CallJ("storage.get", json{{"key", 1}})), "NATIVE_OPERATION_FAILED");
  // A set without a value is an error, not a way to store null or to delete the key.
  EXPECT_EQ(Code(CallJ("storage.set", json{{"key", "nov"}})), "NATIVE_OPERATION_FAILED");

  // Stored nowhere: null, and nothing made but the folder.
  auto none = CallJ("storage.get", json{{"key", "none"}});
  EXPECT_TRUE(none["data"]["value"].is_null());
  EXPECT_FALSE(fs::exists(Secure() / "none.bin"));

  // Sealed on disk: no trace of the value.
  const json secret = {{"token", "very-secret-token-1234567890"}, {"big", 18446744073709551615u}};
  ASSERT_EQ(CallJ("storage.set", json{{"key", "s"}, {"value", secret}})["ok"], true);
  EXPECT_EQ(ReadFile(Secure() / "s.bin").find("very-secret"), std::string::npos);
  // The big number is 2^64 - 1, which neither a signed 64-bit integer nor a double can hold
  // exactly, so equality also shows that large unsigned numbers survive the round trip.
  EXPECT_EQ(CallJ("storage.get", json{{"key", "s"}})["data"]["value"], secret);
  EXPECT_EQ(ModeOf(Secure() / "s.bin"), 0600u);
  // Checks that writing left no temporary file behind: each entry in the folder must end in .bin.
  for (auto& e : fs::directory_iterator(Secure())) EXPECT_EQ(e.path().extension(), ".bin") << e.path();
}

TEST_F(InvokeTest, StoreLimitsAndDamage) {
  // The store is called directly here, so the dispatcher's own size and shape checks play no part.
  // Both folders are given as functions, and the legacy one reads host.legacy_ at the time it is
  // called.
  SecureStore& store = *new SecureStore(host, [this] { return root / "config" / host.UserSid(); },
                                        [this] { return host.legacy_; });
  // Takes ownership of the object that store refers to. It is deleted when the test ends, so the
  // reference and the call lambda are valid only within this test.
  std::unique_ptr<SecureStore> owned(&store);
  auto call = [&](std::string_view m, const json& req) { return json::parse(store.StorageCall(m, req)); };
  fs::create_directories(Secure());
  // The JSON text at the limit is kept; one byte more is refused and the
  // old value stays.
  ASSERT_EQ(call("storage.set", {{"key", "big"}, {"value", std::string(kStorePlainLimit - 2, 'v')}})["ok"], true);
  std::string before = ReadFile(Secure() / "big.bin");
  // The limit counts the JSON text including its two quotes: kStorePlainLimit - 2 letters fill it
  // exactly, and one letter more is one byte over.
  auto over = call("storage.set", {{"key", "big"}, {"value", std::string(kStorePlainLimit - 1, 'v')}});
  EXPECT_EQ(Code(over), "STORAGE_TOO_LARGE");
  EXPECT_EQ(over["error"]["retryable"], false);
  EXPECT_EQ(ReadFile(Secure() / "big.bin"), before);
  fs::remove(Secure() / "big.bin");

  // Seals with the same key file the store uses, so these bytes open normally and a row can then
  // fail at the later step of reading the text as JSON.
  auto sealed = [](std::string_view plain) { return *platform::ProtectData(plain); };
  std::string good = sealed(R"({"a":1})");
  struct Row {
    // The codes follow the stages of a read. A file over kStoreFileLimit is reported by its size
    // although its bytes could not be opened either; bytes that cannot be opened give
    // STORAGE_DECRYPT_FAILED; bytes that open but hold no valid UTF-8 JSON give STORAGE_CORRUPT.
    // None is retryable, since reading the same file again cannot help.
    const char* name;
    std::string bytes;
    const char* code;
    bool retryable;
  } rows[] = {
      {"random", std::string("\x13\x37garbage-not-sealed-at-all-0123456789abcdef", 45), "STORAGE_DECRYPT_FAILED", false},
      {"truncated", good.substr(0, good.size() - 3), "STORAGE_DECRYPT_FAILED", false},
      {"changed", [&] { std::string b = good; b[b.size() - 1] ^= 1; return b; }(), "STORAGE_DECRYPT_FAILED", false},
      {"sealed, not JSON", sealed("not json"), "STORAGE_CORRUPT", false},
      {"sealed, not UTF-8", sealed("\"\xff\""), "STORAGE_CORRUPT", false},
      {"too large", std::string(kStoreFileLimit + 1, 'z'), "STORAGE_TOO_LARGE", false},
  };
  for (const auto& r : rows) {
    WriteFile(Secure() / "d.bin", r.bytes, 0600);
    auto got = call("storage.get", {{"key", "d"}});
    EXPECT_EQ(Code(got), r.code) << r.name;
    EXPECT_EQ(got["error"]["retryable"], r.retryable) << r.name;
    // The remedy: the old file kept beside, the new value stored.
    auto rec = call("storage.recover", {{"key", "d"}, {"value", "fresh"}});
    ASSERT_EQ(rec["ok"], true) << r.name;
    fs::path backup = rec["data"]["backupPath"].get<std::string>();
    EXPECT_EQ(backup.parent_path(), Secure());
    EXPECT_TRUE(backup.filename().string().starts_with("d.bin.recovery-{"));
    EXPECT_EQ(backup.filename().string().size(), std::string("d.bin.recovery-").size() + 38);
    EXPECT_EQ(ReadFile(backup), r.bytes) << r.name;
    EXPECT_EQ(call("storage.get", {{"key", "d"}})["data"]["value"], "fresh");
    // The backup does not end in .bin, so leaving it would fail the folder check at the end of
    // this test.
    fs::remove(backup);
  }
  // The key file: gone means the value cannot be opened; present but not
  // usable (mode) is a passing read failure.
  WriteFile(Secure() / "k.bin", good, 0600);
  fs::path key = root / "keys" / "protect.key";
  ::chmod(key.c_str(), 0644);
  // Here the failure is marked retryable, unlike the damaged files above: the stored value is
  // intact and opens again once the key file's mode is put back.
  auto unusable = call("storage.get", {{"key", "k"}});
  EXPECT_EQ(Code(unusable), "STORAGE_READ_FAILED");
  EXPECT_EQ(unusable["error"]["retryable"], true);
  ::chmod(key.c_str(), 0600);
  // Moved away, not deleted, because the value in k.bin can only be opened with this same key. The
  // read after it is moved back shows that neither failed attempt altered the stored file.
  fs::rename(key, root / "keys" / "away");
  EXPECT_EQ(Code(call("storage.get", {{"key", "k"}})), "STORAGE_DECRYPT_FAILED");
  fs::rename(root / "keys" / "away", key);
  EXPECT_EQ(call("storage.get", {{"key", "k"}})["data"]["value"], json({{"a", 1}}));

  // Nothing to recover from: refused, nothing left behind.
  auto nowhere = call("storage.recover", {{"key", "nowhere"}, {"value", 1}});
  EXPECT_EQ(Code(nowhere), "STORAGE_RECOVERY_FAILED");
  EXPECT_EQ(nowhere["error"]["retryable"], true);
  for (auto& e : fs::directory_iterator(Secure())) EXPECT_EQ(e.path().extension(), ".bin") << e.path();
}

TEST_F(InvokeTest, StoreLegacyMigration) {
  std::string legacy_bytes = *platform::ProtectData(R"(["from","before"])");
  WriteFile(host.legacy_ / "secure" / "old.bin", legacy_bytes, 0600);
  // The first read finds nothing in the current folder and brings the legacy file over. The
  // expected value is a two-element array: nlohmann builds an object from a braced list only when
  // each element is itself a pair starting with a string.
  EXPECT_EQ(CallJ("storage.get", json{{"key", "old"}})["data"]["value"], json({"from", "before"}));
  // Copied as it was, still sealed; the legacy file stays.
  EXPECT_EQ(ReadFile(Secure() / "old.bin"), legacy_bytes);
  EXPECT_EQ(ReadFile(host.legacy_ / "secure" / "old.bin"), legacy_bytes);
  EXPECT_FALSE(fs::exists(Secure() / "old.bin.migrate"));
  // The legacy file is spoilt after the copy was made. The next read still gives the old value, so
  // once a key exists in the current folder the legacy one no longer counts.
  WriteFile(host.legacy_ / "secure" / "old.bin", "changed", 0600);
  EXPECT_EQ(CallJ("storage.get", json{{"key", "old"}})["data"]["value"], json({"from", "before"}));
}

TEST_F(InvokeTest, Backups) {
  fs::path dir = root / "files";
  fs::create_directories(dir);
  // Export.
  EXPECT_EQ(Code(CallJ("configBackup.exportFile", json{{"content", ""}})), "BACKUP_SIZE");
  // A missing content field is treated like an empty one.
  EXPECT_EQ(Code(CallJ("configBackup.exportFile", json::object())), "BACKUP_SIZE");
  EXPECT_TRUE(shell.dialogs.empty());  // refused before any dialog
  EXPECT_EQ(CallJ("configBackup.exportFile", json{{"content", "x"}})["data"], json({{"cancelled", true}}));
  shell.chosen = dir / "config.zarvo";
  // An existing file is put at the chosen path first, so the export has to replace the old content
  // and not merely create a file.
  WriteFile(*shell.chosen, "older");
  EXPECT_EQ(CallJ("configBackup.exportFile", json{{"content", "新配置"}})["data"], json({{"saved", true}}));
  EXPECT_EQ(ReadFile(*shell.chosen), "新配置");
  shell.chosen = dir / "missing-folder" / "config.zarvo";
  auto failed = CallJ("configBackup.exportFile", json{{"content", "x"}});
  EXPECT_EQ(Code(failed), "BACKUP_FILE_ERROR");
  EXPECT_EQ(Message(failed), "无法保存配置备份，请检查目标文件夹权限。");
  // The one entry is config.zarvo from the export that worked, so the failed export did not create
  // the missing folder either.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);  // no temporary left

  // Import.
  struct Row {
    const char* name;
    std::string bytes;
    const char* code;  // empty: read
  } rows[] = {
      {"empty", "", "BACKUP_SIZE"},
      {"at the limit", std::string(kBackupLimit, 'a'), ""},
      {"one byte over", std::string(kBackupLimit + 1, 'a'), "BACKUP_SIZE"},
      {"lone continuation byte", "ab\x80" "cd", "BACKUP_ENCODING"},
      {"text", "mixed-port: 7890\n", ""},
  };
  for (const auto& r : rows) {
    shell.chosen = dir / "in.zarvo";
    WriteFile(*shell.chosen, r.bytes);
    auto got = Call("configBackup.importFile", std::string_view("{}"));
    if (*r.code) {
      EXPECT_EQ(Code(got), r.code) << r.name;
    } else {
      EXPECT_EQ(got["data"]["content"], r.bytes) << r.name;
    }
  }
  // The same undecodable file picked as a subscription: replaced, not refused.
  WriteFile(dir / "in.zarvo", "ab\x80" "cd");
  auto picked = Call("files.pick", std::string_view("{}"));
  // Import refuses these bytes with BACKUP_ENCODING, while a pick turns the bad byte into U+FFFD.
  // The literal is split because "cd" are hex digits and would otherwise be read as part of the
  // escape before them.
  EXPECT_EQ(picked["data"]["content"], "ab\xef\xbf\xbd" "cd");
  EXPECT_EQ(picked["data"]["name"], "in.zarvo");
  // A link chosen for import.
  fs::create_symlink(dir / "in.zarvo", dir / "link.zarvo");
  shell.chosen = dir / "link.zarvo";
  // The link is refused for what it is: its target is a regular file, yet the answer is the same
  // one a folder gets below.
  EXPECT_EQ(Message(Call("configBackup.importFile", std::string_view("{}"))), "请选择可读取的普通配置备份文件。");
  shell.chosen = dir;
  EXPECT_EQ(Message(Call("configBackup.importFile", std::string_view("{}"))), "请选择可读取的普通配置备份文件。");
  shell.chosen.reset();
  EXPECT_EQ(Call("configBackup.importFile", std::string_view("{}"))["data"], json({{"cancelled", true}}));
}

TEST_F(InvokeTest, PickCopyOpen) {
  fs::path dir = root / "files";
  shell.chosen.reset();
  // A cancelled pick is an error with the code CANCELLED, whereas a cancelled import or export
  // succeeds with cancelled set to true.
  EXPECT_EQ(Code(CallJ("files.pick", json{{"kind", "script"}})), "CANCELLED");
  struct Row {
    // Only the exact word "script" selects the script dialog and its limit. "Script" falls back to
    // the subscription dialog, and a file one byte over the script limit is then accepted, so the
    // two limits must stay apart for that row to hold.
    const char* kind;
    uintmax_t size;
    bool ok;
    DesktopShell::Dialog dialog;
  } rows[] = {
      {"subscription", kSubscriptionFileLimit, true, DesktopShell::Dialog::kPickSubscription},
      {"subscription", kSubscriptionFileLimit + 1, false, DesktopShell::Dialog::kPickSubscription},
      {"script", kScriptFileLimit, true, DesktopShell::Dialog::kPickScript},
      {"script", kScriptFileLimit + 1, false, DesktopShell::Dialog::kPickScript},
      {"Script", kScriptFileLimit + 1, true, DesktopShell::Dialog::kPickSubscription},
  };
  for (const auto& r : rows) {
    shell.chosen = dir / "f.txt";
    WriteFile(*shell.chosen, std::string(r.size, 's'));
    shell.dialogs.clear();
    auto got = CallJ("files.pick", json{{"kind", r.kind}});
    EXPECT_EQ(got["ok"], r.ok) << r.kind << " " << r.size;
    EXPECT_EQ(shell.dialogs, std::vector<DesktopShell::Dialog>{r.dialog});
    if (!r.ok) {
      EXPECT_EQ(Code(got), "FILE_TOO_LARGE");
    }
  }

  struct Copy {
    // The limit of 65536 counts UTF-16 units. The emoji is four bytes in UTF-8 but two units:
    // 32768 of them make 65536 units and are copied, 32769 make 65538 and are refused. Counting
    // bytes would refuse both, counting characters would accept both. The text with an embedded
    // NUL is given its length of 3, as it would otherwise end after "a".
    std::string text;
    std::string code;  // empty: copied
  } copies[] = {
      {std::string(65536, 'c'), ""},
      {std::string(65537, 'c'), "COPY_INVALID"},
      {[] { std::string s; for (int i = 0; i < 32768; ++i) s += "\xf0\x9f\x98\x80"; return s; }(), ""},
      {[] { std::string s; for (int i = 0; i < 32769; ++i) s += "\xf0\x9f\x98\x80"; return s; }(), "COPY_INVALID"},
      {std::string("a\0b", 3), "COPY_INVALID"},
      {"", "COPY_INVALID"},
  };
  for (const auto& c : copies) {
    auto got = CallJ("platform.copyText", json{{"text", c.text}});
    if (c.code.empty()) {
      EXPECT_EQ(got["data"], json({{"copied", true}}));
    } else {
      EXPECT_EQ(Code(got), c.code) << c.text.size();
    }
  }
  shell.copy_result = DesktopShell::Copy::kBusy;
  EXPECT_EQ(Message(CallJ("platform.copyText", json{{"text", "x"}})), "无法写入系统剪贴板，请重试。");

  struct Url {
    // Two kinds of refusal: a well-formed address whose scheme is not http or https gives
    // URL_INVALID, while text that is no absolute address, or a missing or non-string url, gives
    // NATIVE_OPERATION_FAILED. The javascript row uses the delimiter j because its text contains
    // )" which would end a plain raw string early.
    const char* params;
    const char* code;  // empty: opened
  } urls[] = {
      {R"({"url":"HTTPS://example.test/a?b"})", ""},
      {R"({"url":"http://example.test"})", ""},
      {R"({"url":"ftp://example.test"})", "URL_INVALID"},
      {R"j({"url":"javascript:alert(1)"})j", "URL_INVALID"},
      {R"({"url":"example.test"})", "NATIVE_OPERATION_FAILED"},
      {R"({"url":"https://a b"})", "NATIVE_OPERATION_FAILED"},
      {"{}", "NATIVE_OPERATION_FAILED"},
      {R"({"url":5})", "NATIVE_OPERATION_FAILED"},
  };
  for (const auto& u : urls) {
    auto got = Call("platform.openUrl", std::string_view(u.params));
    if (*u.code) {
      EXPECT_EQ(Code(got), u.code) << u.params;
    } else {
      EXPECT_EQ(got["ok"], true) << u.params;
    }
  }
  // Repeated because the loop's last successful row left another address in shell.opened. The
  // shell receives the address with its scheme in lower case, not the caller's spelling.
  Call("platform.openUrl", std::string_view(R"({"url":"HTTPS://example.test/a?b"})"));
  EXPECT_EQ(shell.opened, "https://example.test/a?b");
  EXPECT_EQ(Call("platform.openLogsFolder", std::string_view("{}"))["data"], json({{"opened", true}}));
  EXPECT_EQ(shell.opened, (root / "config" / host.UserSid() / "core" / "logs").string());
}

TEST_F(InvokeTest, LegacySettings) {
  EXPECT_EQ(Call("settings.legacy.get", std::string_view("{}"))["data"], json({{"present", false}}));
  WriteFile(host.legacy_ / "core" / "core-settings.json", R"({"from":"legacy"})");
  EXPECT_EQ(Call("settings.legacy.get", std::string_view("{}"))["data"]["settings"], json({{"from", "legacy"}}));
  // The current file wins as soon as it exists. "[]" is valid JSON but not an object, and the
  // answer is an error although the legacy file is still readable, so there is no falling back.
  WriteFile(root / "config" / host.UserSid() / "core" / "core-settings.json", "[]");
  auto r = Call("settings.legacy.get", std::string_view("{}"));
  EXPECT_EQ(Code(r), "SETTINGS_LEGACY_INVALID");
  EXPECT_EQ(r["error"]["retryable"], false);
}

TEST_F(InvokeTest, ConfigFolderRetriedAfterFailure) {
  // A "config" that is a file: refused now, computed once it is mended.
  WriteFile(root / "config", "");
  EXPECT_EQ(Code(CallJ("storage.get", json{{"key", "a"}})), "APP_CONFIG_PERMISSION");
  fs::remove(root / "config");
  // The same dispatcher is used for both calls, so the earlier failure was not remembered. The key
  // was never stored; the read succeeds with a null value and makes the folder on the way.
  EXPECT_EQ(CallJ("storage.get", json{{"key", "a"}})["ok"], true);
  EXPECT_TRUE(fs::is_directory(Secure()));
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string hex;
  // Two lower-case digits for each byte, with a leading zero where needed (10 becomes "0a"), so
  // the result has 64 characters and can serve as the package's file name.
  for (unsigned char c : d) hex += fmt::format("{:02x}", c);
  return hex;
}

TEST_F(InvokeTest, UpdateInstall) {
  const fs::path staging = root / "config" / host.UserSid() / "core" / "updates";
  const std::string content = "package bytes";
  const std::string sha = Sha256Hex(content);
  const fs::path pkg = staging / (sha + ".tar.gz");
  // Builds the core's reply for a staged package. The path and the digest are separate arguments
  // so that a row can make them disagree.
  auto staged = [&](const fs::path& p, const std::string& digest) {
    return json{{"ok", true},
                {"data", {{"path", p.string()}, {"sha256", digest}, {"publisherIdentity", "Zarvo"}}}}
        .dump();
  };
  struct Row {
    // An install asks the core twice, and the host compares what it finds after the second answer
    // with the first. Each row sets up the files with arrange, then gives the first reply and, if
    // second is set, a different one for the second question. Path rows fail on the first reply:
    // the package must lie directly in the staging folder and be named exactly <digest>.tar.gz.
    const char* name;
    std::function<void()> arrange;
    std::string first;                                    // the first reply
    std::function<std::string()> second;                  // the second (may change the file)
    std::string code, message;
  } rows[] = {
      {"core refuses", [] {}, R"({"ok":false,"error":{"code":"UPDATE_FAILED","message":"m","retryable":false}})",
       nullptr, "UPDATE_FAILED", "m"},
      {"in a subfolder", [&] { WriteFile(staging / "sub" / (sha + ".tar.gz"), content); },
       staged(staging / "sub" / (sha + ".tar.gz"), sha), nullptr, "UPDATE_PATH_INVALID", "更新包不在受控暂存目录。"},
      {"name in capitals", [&] { WriteFile(staging / (sha + ".TAR.GZ"), content); },
       staged(staging / (sha + ".TAR.GZ"), sha), nullptr, "UPDATE_PATH_INVALID", "更新包不在受控暂存目录。"},
      {"name of another digest", [&] { WriteFile(staging / "x.tar.gz", content); }, staged(staging / "x.tar.gz", sha),
       nullptr, "UPDATE_PATH_INVALID", "更新包不在受控暂存目录。"},
      {"outside", [&] { WriteFile(root / (sha + ".tar.gz"), content); }, staged(root / (sha + ".tar.gz"), sha), nullptr,
       "UPDATE_PATH_INVALID", "更新包不在受控暂存目录。"},
      {"a link", [&] {
         // Folder, name and content are all as required here, so the link itself is the only thing
         // left to refuse.
         WriteFile(root / "elsewhere", content);
         fs::create_directories(staging);
         fs::create_symlink(root / "elsewhere", pkg);
       },
       staged(pkg, sha), nullptr, "UPDATE_PATH_INVALID", "更新包路径不安全。"},
      {"second check names another path", [&] { WriteFile(pkg, content); }, staged(pkg, sha),
       [&] { return staged(staging / "other.tar.gz", sha); }, "UPDATE_SIGNATURE_INVALID", "安装前更新包完整性复核失败。"},
      {"replaced meanwhile", [&] { WriteFile(pkg, content); }, staged(pkg, sha),
       [&] {
         // The new file has the same path and the same bytes, so hashing it again would find no
         // difference. The refusal has to come from noticing that it is another file.
         WriteFile(staging / "new", content);
         fs::rename(staging / "new", pkg);
         return staged(pkg, sha);
       },
       "UPDATE_SIGNATURE_INVALID", "安装前更新包完整性复核失败。"},
      {"changed in place, times kept", [&] { WriteFile(pkg, content); }, staged(pkg, sha),
       [&] {
         // The times must be read before the write, since the write moves them and they are put
         // back afterwards.
         struct stat st {};
         ::stat(pkg.c_str(), &st);
         // Opening for both reading and writing keeps the rest of the file, where writing alone
         // would truncate it. Turning "p" into "P" keeps the size, and the temporary stream is
         // closed at the end of this statement, before the times are restored. Neither size nor
         // modification time gives the change away.
         std::fstream(pkg, std::ios::in | std::ios::out | std::ios::binary).write("P", 1);
         timespec times[2] = {st.st_atim, st.st_mtim};
         ::utimensat(AT_FDCWD, pkg.c_str(), times, 0);
         return staged(pkg, sha);
       },
       "UPDATE_SIGNATURE_INVALID", "安装前更新包完整性复核失败。"},
      {"checked, no installer here", [&] { WriteFile(pkg, content); }, staged(pkg, sha), nullptr,
       "UPDATE_INSTALL_FAILED", "无法启动安装器，当前版本保持运行。"},
  };
  for (const auto& r : rows) {
    fs::remove_all(staging);
    fs::create_directories(staging);
    r.arrange();
    int calls = 0;
    // The first question gets r.first and later ones r.second, or r.first again when second is
    // null. The function holds calls and r by reference, so it must not be used after this
    // iteration; the next row or the assignment after the loop replaces it.
    core.answer = [&](const std::string&) { return ++calls == 1 || !r.second ? r.first : r.second(); };
    for (bool automatic : {false, true}) {
      calls = 0;
      // The manual run has already changed the package's first byte, so the automatic run needs
      // the original content again. Repeating arrange for each row would not do: creating the link
      // a second time throws because it already exists.
      if (r.arrange && automatic && std::string_view(r.name).starts_with("changed")) r.arrange();
      auto got = CallJ("updates.install", json{{"automatic", automatic}});
      EXPECT_EQ(Code(got), r.code) << r.name;
      EXPECT_EQ(Message(got), r.message) << r.name;
      EXPECT_EQ(automatic_installs.load(), 0) << r.name;
    }
  }
  // A successful reply without what the host reads is the model's failure.
  core.answer = [](const std::string&) { return std::string(R"({"ok":true,"data":{}})"); };
  EXPECT_EQ(Code(CallJ("updates.install", json::object())), "NATIVE_OPERATION_FAILED");

  // The command-line check: nothing to open, or refused.
  EXPECT_EQ(updates->VerifyCommandLine(root / "nothing", "Zarvo"), 2);
  WriteFile(pkg, content);
  EXPECT_EQ(updates->VerifyCommandLine(pkg, "Zarvo"), 1);
}

TEST(UpdateDecision, Table) {
  // The pin is in lower case and the certificate's digest in upper case, so the accepted rows also
  // show that the comparison ignores case. The time is a fixed number handed to the decision,
  // which keeps the validity rows independent of the clock.
  const std::string pin(64, 'a');
  const int64_t now = 1800000000;
  TrustFacts trusted;
  trusted.has_certificate = true;
  trusted.display_name = "Zarvo Ltd";
  trusted.sha256_hex = std::string(64, 'A');
  // The pinned self-signed certificate on a machine that does not trust it.
  TrustFacts self = trusted;
  self.result = kCertUntrustedRoot;
  self.step_results = {kTrustSuccess, kCertUntrustedRoot};
  self.signer_chain_certificates = 1;
  self.self_signed = true;
  self.chain_error_status = 0x20;
  self.simple_chains = 1;
  self.chain_elements = 1;
  self.not_before = now - 10;
  self.not_after = now + 10;
  // Takes the facts by value and returns the changed copy, so trusted and self stay as they are
  // and each row differs from its base only by its own change.
  auto with = [](TrustFacts f, auto change) {
    change(f);
    return f;
  };
  const std::string chain = "安装包签名证书未通过 Windows 证书链校验。";
  struct Row {
    // In the "pinned" rows, self is accepted as it stands and each later row alters one fact, so
    // each condition is shown to be required by itself. The chain status must match exactly: 0x21
    // contains the bit of 0x20 and is still refused. A chain that Windows trusts does not replace
    // the pin, as the row with another thumbprint shows.
    const char* name;
    TrustFacts facts;
    // Compared with the certificate's display name without regard to case but without trimming, so
    // "ZARVO LTD" matches and a trailing blank does not.
    std::string publisher;
    // No value means the package is accepted; otherwise this is the exact text of the refusal.
    std::optional<std::string> message;
  } rows[] = {
      {"trusted", trusted, "Zarvo Ltd", std::nullopt},
      {"name in another case", trusted, "ZARVO LTD", std::nullopt},
      {"trailing blank", trusted, "Zarvo Ltd ", "安装包的发布者与签名清单不一致。"},
      {"no publisher", trusted, "", "无法读取安装包或发布清单中的发布者。"},
      {"bad signature", with(trusted, [](TrustFacts& f) { f.result = static_cast<int32_t>(0x80096010u); }), "Zarvo Ltd",
       "Windows 校验安装包数字签名失败（0x80096010）。"},
      {"no certificate", with(trusted, [](TrustFacts& f) { f.has_certificate = false; }), "Zarvo Ltd",
       "Windows 未返回安装包的签名证书。"},
      {"trusted chain, other thumbprint", with(trusted, [](TrustFacts& f) { f.sha256_hex = std::string(64, 'b'); }),
       "Zarvo Ltd", "安装包的签名证书指纹与客户端内置的发布证书不一致。"},
      {"pinned self-signed", self, "Zarvo Ltd", std::nullopt},
      {"pinned, expired", with(self, [&](TrustFacts& f) { f.not_after = now - 1; }), "Zarvo Ltd", chain},
      {"pinned, not yet valid", with(self, [&](TrustFacts& f) { f.not_before = now + 1; }), "Zarvo Ltd", chain},
      {"pinned, revoked", with(self, [](TrustFacts& f) { f.revoked = true; }), "Zarvo Ltd", chain},
      {"pinned, another chain error", with(self, [](TrustFacts& f) { f.chain_error_status = 0x21; }), "Zarvo Ltd", chain},
      {"pinned, longer chain", with(self, [](TrustFacts& f) { f.chain_elements = 2; }), "Zarvo Ltd", chain},
      {"pinned, not self-signed", with(self, [](TrustFacts& f) { f.self_signed = false; }), "Zarvo Ltd", chain},
      {"pinned, a failed step", with(self, [](TrustFacts& f) { f.step_results.push_back(1); }), "Zarvo Ltd", chain},
      {"pinned, no steps", with(self, [](TrustFacts& f) { f.step_results.clear(); }), "Zarvo Ltd", chain},
      {"pinned, provider error", with(self, [](TrustFacts& f) { f.provider_error = true; }), "Zarvo Ltd", chain},
      {"pinned, signer error", with(self, [](TrustFacts& f) { f.signer_error = true; }), "Zarvo Ltd", chain},
  };
  for (const auto& r : rows) EXPECT_EQ(DecideUpdatePackage(r.facts, r.publisher, pin, now), r.message) << r.name;
}

}  // namespace
}  // namespace zarvo::desktop
