// The real core program: run modes, the stdio channel, the validation child
// and the parent's isolated validator with real and stand-in children.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core-adapter/tests/entry_support.h"
#include "core-adapter/validate.h"
#include "tests/support/netns.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter {
namespace {

using namespace protocol;

using testing::CoreBinary;
using testing::RunCoreProgram;
using testing::TempDir;

TEST(EntryProcessTest, RunModesAndRefusals) {
  TempDir dir;
  std::string d = dir.path + "/core";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // exact standard error (empty: none), or a prefix ending in "…"
  } cases[] = {
      {{"--desktop-stdio"}, 1, "桌面标准输入输出通道仅用于 Linux 客户端\n"},
      {{"--desktop-stdio", "--stdio"}, 1, "桌面通道不能与其他运行模式混用\n"},
      {{"-desktop-stdio=true", "--validate=1"}, 1, "桌面通道不能与其他运行模式混用\n"},
      {{"--enable-tun", "--stdio"}, 1, "提升权限命令不能与其他运行模式混用\n"},
      // Run as root (elevated): the owner named must be this user.
      {{"--enable-tun"}, 1,
       ::geteuid() == 0 ? "提升权限的用户与原用户不一致，拒绝接管原核心\n" : "新核心未获得管理员权限\n"},
      {{"--desktop-stdio=false", "--nope"}, 2, "flag provided but not defined: -nope\nUsage of …"},
      {{"--stdio=maybe"}, 2, "invalid boolean value \"maybe\" for -stdio: parse error\n…"},
      {{"--data-dir"}, 2, "flag needs an argument: -data-dir\n…"},
      {{"-h"}, 0, "Usage of …"},
      // Parsing stops at the first argument that is not a switch.
      {{"--stdio", "stop-here", "--desktop-stdio"}, 0, ""},
      {{"--owner-sid", "S-1-5-21-1", "--ready-event=x", "--stdio"}, 0, ""},
  };
  for (const auto& c : cases) {
    // The data folder goes in front of the case's own arguments, because parsing stops at the
    // first word that is not a switch. In the "--data-dir" case the switch therefore appears
    // twice, and the second one, at the very end, has no value.
    std::vector<std::string> argv{CoreBinary(), "--data-dir", d};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SCOPED_TRACE(argv.back());
    // Standard input is empty, so the cases that do reach the stdio channel meet the end of input
    // at once and leave with code 0.
    auto r = RunCoreProgram(argv, "", std::chrono::seconds(20));
    EXPECT_EQ(r.code, c.code);
    // The mark "…" takes three bytes in UTF-8, hence the size less 3: "Usage of …" is compared as
    // the prefix "Usage of ".
    if (c.err.ends_with("…")) {
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 3))) << r.err;
    } else {
      EXPECT_EQ(r.err, c.err);
    }
  }
  // The descriptions are looked up one by one as substrings, so the order and layout of the help
  // text may change but these wordings may not.
  auto help = RunCoreProgram({CoreBinary(), "--help"});
  for (const char* text : {"应用私有数据目录", "隔离候选校验子进程", "仅供集成测试的逐行 JSON 通道", "Linux 桌面宿主的私有输入输出通道",
                           "仅连接本用户现有核心，安全停止并退出", "已获授权的新宿主接管原核心并开启虚拟网卡", "发起提升权限的原用户身份",
                           "提升权限的私有握手事件"})
    EXPECT_NE(help.err.find(text), std::string::npos) << text;
}

TEST(EntryProcessTest, DefaultDataFolderFollowsTheConfigFolder) {
  TempDir dir;
  ::setenv("XDG_CONFIG_HOME", dir.path.c_str(), 1);
  // No --data-dir is given here, so the folder has to come from XDG_CONFIG_HOME, which is set just
  // around this run so that later tests do not see it.
  auto r = RunCoreProgram({CoreBinary(), "--stdio"}, R"({"id":1,"method":"settings.get"})");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(r.code, 0);
  // The providers folder is made by the initialisation, so finding it shows that the start really
  // used this path.
  EXPECT_TRUE(std::filesystem::is_directory(dir.path + "/zarvo/core/providers"));
}

TEST(EntryProcessTest, InitialisationFailuresStopTheStartWithOneLine) {
  TempDir dir;
  // The folder must exist first, because an ofstream creates the file but no folders.
  std::filesystem::create_directories(dir.path + "/core");
  // The text is well-formed JSON. It is the string given for testTimeout that has to stop the
  // start.
  std::ofstream(dir.path + "/core/core-settings.json") << "{\"testTimeout\":\"x\"}";
  auto r = RunCoreProgram({CoreBinary(), "--stdio", "--data-dir", dir.path + "/core"}, "", std::chrono::seconds(20));
  EXPECT_EQ(r.code, 1);
  // Counts line ends rather than comparing the text: the wording is free, but the error must stay
  // on one line and nothing may reach standard output.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  EXPECT_EQ(r.out, "");
  // A data folder that cannot be made.
  std::ofstream(dir.path + "/file") << "x";
  // The path leads through a regular file, so making the folder fails even for root, which a
  // permission bit would not ensure.
  auto f = RunCoreProgram({CoreBinary(), "--stdio", "--data-dir", dir.path + "/file/core"}, "", std::chrono::seconds(20));
  EXPECT_EQ(f.code, 1);
  EXPECT_EQ(std::count(f.err.begin(), f.err.end(), '\n'), 1) << f.err;
}

TEST(EntryProcessTest, StdioSessionRepliesInOrder) {
  TempDir dir;
  // Seven lines go in, the blank one included, and seven replies are expected. One line ends in CR
  // LF and the last has no line end, and both must still be served.
  std::string input =
      "{\"id\":1.0,\"method\":\"core.stop\"}\n"
      "\n"
      "[\"array\"]\n"
      "null\n"
      "{\"id\":123456789012345678901234567890,\"method\":\"host.shutdown\"}\n"
      "{\"id\":{\"a\":\"<b>\"},\"method\":\"core.lan\",\"payload\":{\"enabled\":true}}\r\n"
      "{\"id\":\"last\",\"method\":\"records.get\",\"payload\":{\"kind\":\"dns\"}}";  // no line end
  auto r = RunCoreProgram({CoreBinary(), "--stdio", "--data-dir", dir.path}, input);
  EXPECT_EQ(r.code, 0);
  std::vector<std::string> lines;
  std::stringstream ss(r.out);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  // Must hold before the indexed checks below, and it also shows that the blank line is answered
  // rather than skipped.
  ASSERT_EQ(lines.size(), 7u) << r.out;
  // The id comes back as it was written: 1.0 does not become 1.
  EXPECT_TRUE(lines[0].starts_with(R"({"id":1.0,"ok":true,"data":{"coreVersion":"Harlun v1.19.34","coreCommit":")"));
  EXPECT_EQ(lines[1], R"({"id":null,"ok":false,"error":{"code":"INVALID_REQUEST","message":"IPC 请求不是合法 JSON","retryable":false}})");
  // An array is legal JSON but not a request object, so it gets the same refusal as the blank
  // line.
  EXPECT_EQ(lines[2], lines[1]);
  // A bare null passes as a request with no fields: the id is null and the method name is empty,
  // which is why the message ends right after the colon.
  EXPECT_EQ(lines[3], R"({"id":null,"ok":false,"error":{"code":"UNKNOWN_METHOD","message":"不支持的内核方法：","retryable":false}})");
  // This id does not fit a 64-bit integer, so it would lose digits if it were ever turned into a
  // number.
  EXPECT_EQ(lines[4], R"({"id":123456789012345678901234567890,"ok":false,"error":{"code":"HOST_METHOD_UNAVAILABLE","message":"此通道不允许宿主退出命令","retryable":false}})");
  // core.lan while stopped only stores the switch.
  EXPECT_TRUE(lines[5].starts_with(R"({"id":{"a":"\u003cb\u003e"},"ok":true,"data":{)")) << lines[5];
  EXPECT_NE(lines[5].find(R"("state":"stopped")"), std::string::npos);
  EXPECT_NE(lines[5].find(R"("allowLan":true)"), std::string::npos);
  EXPECT_EQ(lines[6], R"({"id":"last","ok":true,"data":[]})");
}

TEST(EntryProcessTest, StoppedSnapshot) {
  TempDir dir;
  auto r = RunCoreProgram({CoreBinary(), "--stdio", "--data-dir", dir.path}, R"({"id":1,"method":"core.snapshot"})");
  ASSERT_EQ(r.code, 0);
  auto v = value::ParseJSON(r.out);
  ASSERT_TRUE(v) << r.out;
  const value::Value& data = (*v)["data"];
  std::vector<std::string> keys;
  // The keys are gathered in the order they were written, so the comparison below fixes the order
  // of the fields as well as their names.
  for (const auto& e : data.AsMapping()) keys.push_back(e.key.AsString());
  std::vector<std::string> want{"coreVersion", "coreCommit", "ports", "instanceId", "state", "generation", "mode",
                                "systemProxy", "tun", "allowLan", "port", "up", "down", "uploadTotal",
                                "downloadTotal", "upPeak", "downPeak", "memory", "memorySource", "sampledAt", "groups",
                                "nodes", "connections", "recordCounts", "capabilities"};
  keys.erase(std::remove(keys.begin(), keys.end(), "localIp"), keys.end());  // only where the machine has one
  EXPECT_EQ(keys, want);
  EXPECT_EQ(data["state"].AsString(), "stopped");
  EXPECT_EQ(data["port"].AsInt(), 7890);
  EXPECT_EQ(data["groups"].size(), 0u);
  // The type is checked beside the size because an empty list has to stay a list for the reader,
  // not turn into null.
  EXPECT_TRUE(data["groups"].IsSequence());
  EXPECT_TRUE(data["connections"].IsSequence());
  // An exact count, so adding or dropping a capability means changing this number too.
  EXPECT_EQ(data["capabilities"].size(), 31u);
  EXPECT_TRUE(data["capabilities"]["fullValidationIsolated"].AsBool());
  EXPECT_TRUE(data["capabilities"]["logs"].AsBool());
  EXPECT_TRUE(data["capabilities"]["proxy"].AsBool());
  EXPECT_TRUE(data["capabilities"]["profileHotReload"].AsBool());
  for (const char* served : {"delay", "atomicRouteMode", "selectorSelectionsOnStart"})
    EXPECT_TRUE(data["capabilities"][served].AsBool()) << served;
  EXPECT_GT(data["memory"].AsUint(), 0u);
  const std::string& t = data["sampledAt"].AsString();
  EXPECT_TRUE(t.ends_with("Z")) << t;
  EXPECT_FALSE(t.ends_with("0Z")) << t;  // trailing fraction zeros dropped
}

// A network namespace with two veth adapters, for the LAN address:
// 192.0.2.10 on the first, 198.51.100.7 on the second.
struct LanNamespace {
  // Must stay above name: members are initialised in the order they are declared, and name is made
  // by a call on lab.
  zarvo::testing::NetnsLab lab;
  std::string name = lab.Add("lan");
  LanNamespace() {
    // Both ends of each pair stay in the same namespace and are set up, since a veth end has a
    // carrier only while its peer is up. The addresses go on v1 and v3; v0 and v2 have none.
    lab.Run({"ip -n " + name + " link add v0 type veth peer name v1",
             "ip -n " + name + " link add v2 type veth peer name v3",
             "for l in v0 v1 v2 v3; do ip -n " + name + " link set $l up; done",
             "ip -n " + name + " addr add 192.0.2.10/24 dev v1", "ip -n " + name + " addr add 198.51.100.7/24 dev v3"});
  }
  // Runs the whole program inside the namespace and takes the address from its snapshot. Gives ""
  // when the reply is not JSON or has no localIp, so a failed run shows up as a wrong address.
  std::string LocalIP(const std::string& data_dir) const {
    auto r = RunCoreProgram({"/usr/sbin/ip", "netns", "exec", name, CoreBinary(), "--stdio", "--data-dir", data_dir},
                            R"({"id":1,"method":"core.snapshot"})");
    auto v = value::ParseJSON(r.out);
    if (!v || !(*v)["data"]["localIp"].IsString()) return "";
    return (*v)["data"]["localIp"].AsString();
  }
};

TEST(EntryProcessTest, LanAddressIsTheDefaultRoutesAdapterElseTheFirstHardwareOne) {
  LanNamespace ns;
  ZARVO_REQUIRE_NETNS(ns.lab);
  TempDir dir;
  EXPECT_EQ(ns.LocalIP(dir.path), "192.0.2.10");
  // The gateway lies in v3's own /24, which the kernel requires before it accepts the route. No
  // host has to answer there.
  ASSERT_TRUE(ns.lab.Run({"ip -n " + ns.name + " route add default via 198.51.100.1 dev v3"}));
  EXPECT_EQ(ns.LocalIP(dir.path), "198.51.100.7");
}

TEST(EntryProcessTest, ValidateReadsAtMostTenMebibytes) {
  TempDir dir;
  // Exactly the limit, all of it one comment line, so the size is tested without any content to
  // refuse.
  std::string exact(kMaxCandidate, '#');
  auto ok = RunCoreProgram({CoreBinary(), "--validate", "--data-dir", dir.path}, exact);
  EXPECT_EQ(ok.code, 0);
  // The candidate is read and handed to the engine's parser (a document of
  // comments only is the default configuration).
  EXPECT_EQ(ok.out, R"({"ok":true,"data":{"valid":true}})" "\n");
  // One byte over the limit. The exit code is still 0 because the refusal travels in the reply,
  // and a caller has to read that rather than the code.
  auto big = RunCoreProgram({CoreBinary(), "--validate", "--data-dir", dir.path}, exact + "#");
  EXPECT_EQ(big.code, 0);
  EXPECT_EQ(big.out, R"({"ok":false,"error":{"code":"INVALID_CONFIG","message":"候选读取失败或过大","retryable":false}})" "\n");
  // --validate wins over --stdio.
  auto both = RunCoreProgram({CoreBinary(), "--stdio", "--validate", "--data-dir", dir.path}, exact + "#");
  // The oversized candidate tells the modes apart: the stdio channel would have answered it as a
  // malformed request instead.
  EXPECT_EQ(both.out, big.out);
}

// The data folder holds no validate-* folder.
bool NoScratchLeft(const std::string& dir) {
  // Looks at the direct children of the folder, which is where the validator makes its scratch
  // folders.
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().starts_with("validate-")) return false;
  return true;
}

TEST(EntryProcessTest, IsolatedValidatorWithStandInChildren) {
  TempDir dir;
  struct Case {
    std::string script;
    std::string code;
    std::string message;
  } cases[] = {
      {"exec sleep 60", "VALIDATION_TIMEOUT", "隔离配置校验超时，当前连接保持运行"},
      {"echo '{\"ok\":true}'; exec sleep 60", "VALIDATION_TIMEOUT", "隔离配置校验超时，当前连接保持运行"},
      {"cat >/dev/null; exit 3", "VALIDATION_FAILED", "隔离配置校验进程失败"},
      {"cat >/dev/null; echo garbage", "VALIDATION_FAILED", "隔离校验返回了无效结果"},
      {"echo '{\"ok\":false}'", "INVALID_CONFIG", "候选配置无效"},
      {"echo '{\"ok\":false,\"error\":{\"code\":\"X\",\"message\":\"m\",\"retryable\":true}}'", "X", "m"},
      // The arguments the child gets: --validate --data-dir <a validate-* folder of the data folder>
      // --home-dir <the data folder>.
      {"[ \"$1\" = --validate ] && [ \"$2\" = --data-dir ] && [ -d \"$3\" ] && case \"$3\" in " + dir.path +
           "/validate-*) true;; *) false;; esac && [ \"$(stat -c %a \"$3\")\" = 700 ] && "
           "[ \"$4\" = --home-dir ] && [ \"$5\" = '" + dir.path + "' ] && "
           "[ \"$(cat)\" = candidate ] && echo '{\"ok\":true,\"data\":{\"valid\":true}}'",
       "", ""},
  };
  // The second script prints a good reply and then hangs, so a reply counts only once the child
  // has ended. A failing exit code and unreadable output share VALIDATION_FAILED but differ in
  // message. A refusal without an error object gets INVALID_CONFIG, and one with an error object
  // keeps its own code and message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Only the hanging children meet the short deadline; the others get a
    // long one, so a slow machine cannot turn their verdict into a timeout.
    const bool hangs = c.code == "VALIDATION_TIMEOUT";
    // The shell takes the word after the script as $0, so the extra "sh" makes the arguments added
    // by the validator begin at $1, as the last script expects.
    ValidatorOptions opts{"/bin/sh", {"-c", c.script, "sh"},
                          hangs ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(30000)};
    // isolatedValidator returns a callable, used at once here. The candidate text reaches the
    // child on standard input, which the last script checks with cat.
    auto r = isolatedValidator(dir.path, opts)("candidate");
    if (c.code.empty()) {
      EXPECT_TRUE(r) << r.error().Text();
    } else {
      ASSERT_FALSE(r);
      const APIError* api = OwnAPIError(r.error());
      // Guards the two reads below, as an error that carries no APIError would give a null
      // pointer.
      ASSERT_NE(api, nullptr);
      EXPECT_EQ(api->code, c.code);
      EXPECT_EQ(api->message, c.message);
    }
    // Checked after every case, so a folder left behind by a timeout or a failed child is pinned
    // on the script that caused it.
    EXPECT_TRUE(NoScratchLeft(dir.path));
  }
  // The child inherits nothing but the standard descriptors, even one this
  // process left without close-on-exec.
  int leaked = ::open("/dev/null", O_RDONLY);
  // The script tries descriptors 3 up to leaked + 8, so with leaked = 5 it tests 3 to 13 and exits
  // with 9 if one is open. It first makes sure descriptor 2 is visible in /proc, since without
  // /proc the search would find nothing and pass for no reason.
  auto fds = isolatedValidator(dir.path, {"/bin/sh",
                                          {"-c", "cat >/dev/null; [ -e /proc/$$/fd/2 ] || exit 9; n=3; while [ $n -le " +
                                                     std::to_string(leaked + 8) +
                                                     " ]; do [ -e /proc/$$/fd/$n ] && exit 9; n=$((n+1)); done; "
                                                     "echo '{\"ok\":true}'",
                                           "sh"},
                                          std::chrono::seconds(10)})("x");
  ::close(leaked);
  EXPECT_TRUE(fds) << fds.error().Text();
  // A program that cannot start.
  auto missing = isolatedValidator(dir.path, {"/nonexistent/program", {}, std::chrono::seconds(5)})("x");
  // A failed launch must look to the caller like a child that failed, and it must also clear the
  // scratch folder made for it.
  ASSERT_FALSE(missing);
  EXPECT_EQ(OwnAPIError(missing.error())->code, "VALIDATION_FAILED");
  EXPECT_TRUE(NoScratchLeft(dir.path));
}

TEST(EntryProcessTest, IsolatedValidatorRunsTheRealChild) {
  TempDir dir;
  // The argument list is empty because the validator adds --validate and the folders itself.
  auto ok = isolatedValidator(dir.path, {CoreBinary(), {}, std::chrono::seconds(30)})("proxies: []\n");
  EXPECT_TRUE(ok) << ok.error().Text();
  // The parser's refusal comes back as the child worded it.
  auto r = isolatedValidator(dir.path, {CoreBinary(), {}, std::chrono::seconds(30)})(
      "proxies:\n  - {name: a, type: nope}\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(OwnAPIError(r.error())->code, "INVALID_CONFIG");
  // The whole text is compared, so the prefix and the parser's wording both count. Proxies are
  // numbered from 0, so the first entry is "proxy 0".
  EXPECT_EQ(r.error().Text(), "Harlun 配置校验失败：proxy 0: unsupport proxy type: nope");
  EXPECT_TRUE(NoScratchLeft(dir.path));
}

TEST(EntryProcessTest, ProfileOfGroupsValidatedThroughTheServingCore) {
  TempDir dir;
  // The doubled backslashes leave the two characters \n in the request, which JSON turns into a
  // line end. A real line end here would cut the request in two, as the channel reads one request
  // per line.
  std::string profile =
      "proxies: []\\nproxy-groups:\\n  - name: G\\n    type: select\\n    proxies: [DIRECT, REJECT]\\nrules:\\n  - MATCH,G\\n";
  // The same profile is sent twice, so the differences between the two replies come from
  // includeConfig and renderOnly alone.
  auto r = RunCoreProgram({CoreBinary(), "--stdio", "--data-dir", dir.path},
               "{\"id\":1,\"method\":\"core.validate\",\"payload\":{\"config\":\"" + profile + "\"}}\n"
               "{\"id\":2,\"method\":\"core.validate\",\"payload\":{\"config\":\"" + profile +
                   "\",\"includeConfig\":true,\"renderOnly\":true}}\n");
  std::vector<std::string> lines;
  std::stringstream ss(r.out);
  for (std::string l; std::getline(ss, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 2u);
  // Rendered, then checked by the real child.
  auto full = value::ParseJSON(lines[0]);
  ASSERT_TRUE(full);
  EXPECT_TRUE((*full)["ok"].AsBool()) << lines[0];
  EXPECT_TRUE((*full)["data"]["valid"].AsBool());
  EXPECT_EQ((*full)["data"]["level"].AsString(), "full");
  auto v = value::ParseJSON(lines[1]);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["data"]["level"].AsString(), "rendered");
  // A profile that was merely rendered is not reported as valid, although the first reply has just
  // accepted the same text.
  EXPECT_FALSE((*v)["data"]["valid"].AsBool());
  EXPECT_EQ((*v)["data"]["hash"].AsString().size(), 64u);
  // The text is searched for the group's name rather than compared, as rendering may add to the
  // profile or lay it out anew.
  EXPECT_NE((*v)["data"]["config"].AsString().find("name: G"), std::string::npos);
  // Covers the serving core's own use of the validator: its child has to leave the data folder as
  // tidy as in the direct calls above.
  EXPECT_TRUE(NoScratchLeft(dir.path));
}

}  // namespace
}  // namespace zarvo::coreadapter
