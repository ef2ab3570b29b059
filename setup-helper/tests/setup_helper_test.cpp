#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "setup-helper/linux/helper_linux.h"
#include "setup-helper/migrate.h"
#include "setup-helper/paths.h"
#include "setup-helper/setup_helper.h"
#include "tests/support/dirs.h"
#include "tests/support/system_user.h"
#include "tests/support/wait.h"

namespace zarvo::setuphelper {
namespace {

namespace fs = std::filesystem;

std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  // The cast matters: toupper is undefined for a negative char, which a byte above 127 is where
  // char is signed.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// No fold function, so names that differ in case are different paths.
const PathRules kPosix{};
const PathRules kWindows{true, &AsciiUpper};

TEST(PathRulesTest, NormalFormAndRoots) {
  struct Row {
    const PathRules* rules;
    const char* in;
    const char* normal;
    bool absolute;
    bool root_only;
  };
  // The third row shows that ".." stops at the root, the fifth that a relative path keeps the ".."
  // it cannot fold. A backslash is an ordinary character under the POSIX rules, and the bare share
  // gains the separator that belongs to its root.
  const Row rows[] = {
      {&kPosix, "/a/b/", "/a/b", true, false},
      {&kPosix, "/a//./b/../c", "/a/c", true, false},
      {&kPosix, "/../..", "/", true, true},
      {&kPosix, "/", "/", true, true},
      {&kPosix, "a/../../b", "../b", false, false},
      {&kPosix, "a\\b", "a\\b", false, false},
      {&kWindows, "C:\\Apps\\X\\", "C:\\Apps\\X", true, false},
      {&kWindows, "c:/apps/./x/..", "c:\\apps", true, false},
      {&kWindows, "C:\\", "C:\\", true, true},
      {&kWindows, "C:\\..", "C:\\", true, true},
      {&kWindows, "C:x", "C:x", false, false},
      {&kWindows, "\\x", "\\x", false, false},
      {&kWindows, "\\\\srv\\share\\d\\", "\\\\srv\\share\\d", true, false},
      {&kWindows, "\\\\srv\\share", "\\\\srv\\share\\", true, true},
      {&kWindows, "rel\\p", "rel\\p", false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(NormalPath(r.in, *r.rules), r.normal);
    EXPECT_EQ(IsAbsolutePath(r.in, *r.rules), r.absolute);
    EXPECT_EQ(IsRootOnly(r.in, *r.rules), r.root_only);
  }
}

TEST(PathRulesTest, SamenessContainmentAndRelatives) {
  struct Row {
    const PathRules* rules;
    const char* a;
    const char* b;
    bool same;
    bool a_within_b;
  };
  // Pairs such as "C:\Old2" and "C:\Old" share a text prefix but not a folder, so a containment
  // test without the closing separator would fail here. The last row needs ".." folded before
  // comparing: "/old/c/u/../v" is "/old/c/v".
  const Row rows[] = {
      {&kWindows, "C:\\Old", "c:\\old\\", true, false},
      {&kWindows, "C:\\Old\\config\\S-1-5\\n", "C:\\OLD\\Config\\s-1-5", false, true},
      {&kWindows, "C:\\Old2", "C:\\Old", false, false},
      {&kWindows, "C:\\x", "C:\\", false, true},
      {&kPosix, "/Old", "/old", false, false},
      {&kPosix, "/old/", "/old", true, false},
      {&kPosix, "/old/c/u/new", "/old/c/u", false, true},
      {&kPosix, "/old/c/u", "/old/c/u/new", false, false},
      {&kPosix, "/old/c/u2", "/old/c/u", false, false},
      {&kPosix, "/old/c/u/../v", "/old/c", false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " | " + r.b);
    EXPECT_EQ(IsSamePath(r.a, r.b, *r.rules), r.same);
    EXPECT_EQ(IsWithinPath(r.a, r.b, *r.rules), r.a_within_b);
  }
  // ".x/..y" passes because only an element that is exactly ".." is refused, not a name that
  // begins with dots.
  for (const char* ok : {"a", "a/b", "a/./b", ".x/..y"}) EXPECT_TRUE(IsSafeRelative(ok, kPosix)) << ok;
  // "a/.." is refused although it folds to nothing harmful for the path: the elements are checked
  // as written, before any folding.
  for (const char* bad : {"", "/a", "..", "a/../b", "a/.."}) EXPECT_FALSE(IsSafeRelative(bad, kPosix)) << bad;
  for (const char* bad : {"C:\\a", "C:a", "\\a", "a\\..\\b", "a/../b", "\\\\s\\h\\a"})
    EXPECT_FALSE(IsSafeRelative(bad, kWindows)) << bad;
  EXPECT_TRUE(IsSafeRelative("a\\b", kWindows));
}

// Records what the entry asked for; answers with set codes.
class StubActions : public HelperActions {
 public:
  std::optional<std::string> sid = "S-1-22-1-7";
  // Not 0, so a row that expects 4 proves the job's own answer became the exit code.
  int same_user = 4;
  bool migration_fails = false;
  std::vector<std::string> calls;

  std::optional<std::string> CurrentUserSidString() override { return sid; }
  void MigrateUserConfig(const std::string& o, const std::string& n, const std::string& s) override {
    // Recorded before the throw, so a failing migration still shows that it was called.
    calls.push_back("migrate " + o + " " + n + " " + s);
    if (migration_fails) throw MigrationError("CONFIG_MIGRATION_OVERLAP");
  }
  int CheckSameUser(uint32_t pid) override {
    calls.push_back("same " + std::to_string(pid));
    return same_user;
  }
  int RequestUiClose(const UiCloseRequest& r) override {
    // The whole request goes into one string, so a changed title, name or time limit breaks the
    // `--ui` row.
    calls.push_back("ui " + r.title + " " + r.legacy_title + " " + r.image_name + " " + r.mutex_name + " " +
                    std::to_string(r.search_ms) + " " + std::to_string(r.exit_wait_ms));
    return 5;
  }
};

TEST(SetupHelperMainTest, CommandLinesAndExitCodes) {
  struct Row {
    std::vector<std::string> args;
    int code;
    const char* call;  // "" when no job runs
  };
  // A known option with a bad process id gives 3; an unknown option, another letter case or a
  // wrong number of arguments gives 6. Neither may reach a job. The length given with "12\0" keeps
  // the NUL inside the string, where a plain literal would end before it and be read as a valid
  // 12.
  const Row rows[] = {
      {{"h", "--migrate-config", "/o", "/n"}, 0, "migrate /o /n S-1-22-1-7"},
      {{"h", "--ui"}, 5, "ui Zarvo zarvo zarvo Local\\zarvo-ui-S-1-22-1-7 5000 55000"},
      {{"h", "--same-user", "42"}, 4, "same 42"},
      {{"h", "--same-user", " \t42"}, 4, "same 42"},
      {{"h", "--same-user", "+7"}, 4, "same 7"},
      {{"h", "--same-user", "4294967295"}, 4, "same 4294967295"},
      {{"h", "--same-user", ""}, 3, ""},
      {{"h", "--same-user", "0"}, 3, ""},
      {{"h", "--same-user", "-5"}, 3, ""},
      // Negated by the conversion past 32 bits on LP64: refused as too big.
      {{"h", "--same-user", " -5"}, 3, ""},
      {{"h", "--same-user", "12x"}, 3, ""},
      {{"h", "--same-user", "12 "}, 3, ""},
      {{"h", "--same-user", std::string("12\0", 3)}, 3, ""},
      {{"h", "--same-user", "4294967296"}, 3, ""},
      {{"h", "--same-user", "99999999999999999999999"}, 3, ""},
      {{"h"}, 6, ""},
      {{"h", "--UI"}, 6, ""},
      {{"h", "--ui", "x"}, 6, ""},
      {{"h", "--Migrate-Config", "/o", "/n"}, 6, ""},
      {{"h", "--migrate-config", "/o"}, 6, ""},
      {{"h", "--migrate-config", "/o", "/n", "/x"}, 6, ""},
      {{"h", "--same-user"}, 6, ""},
      {{"h", "--same-user", "1", "2"}, 6, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::PrintToString(r.args));
    // A new stub for each row, so calls of earlier rows cannot satisfy a later one.
    StubActions a;
    EXPECT_EQ(SetupHelperMain(r.args, a), r.code);
    if (*r.call)
      EXPECT_EQ(a.calls, std::vector<std::string>{r.call});
    else
      EXPECT_TRUE(a.calls.empty());
  }
  StubActions failing;
  failing.migration_fails = true;
  const std::vector<std::string> migrate = {"h", "--migrate-config", "/o", "/n"};
  // The overlap error thrown by the stub must come out as a code and not leave SetupHelperMain.
  EXPECT_EQ(SetupHelperMain(migrate, failing), 6);
  StubActions no_sid;
  no_sid.sid.reset();
  EXPECT_EQ(SetupHelperMain(migrate, no_sid), 3);
  EXPECT_EQ(SetupHelperMain(std::vector<std::string>{"h", "--ui"}, no_sid), 3);
  // Without an identity, both the migration and the close request stop before their job.
  EXPECT_TRUE(no_sid.calls.empty());
}

// The steps' order under the Windows rules, over a recording file system
// where every folder is real and config\<SID> exists.
class RecordingFs : public MigrationFs {
 public:
  std::vector<std::string> calls;
  void RequireRealDirectory(const std::string& p) override { calls.push_back("real " + p); }
  bool Exists(const std::string& p) override {
    calls.push_back("exists " + p);
    // Having a source everywhere keeps the steps from ending early at the "nothing to copy"
    // return.
    return true;
  }
  std::string EnsureSecureConfigDir(const std::string& root, const std::string& sid) override {
    calls.push_back("ensure " + root);
    // Gives the same path that the steps join themselves, so the overlap check before this call
    // and the one after it judge equal text.
    return JoinPath(JoinPath(root, "config", kWindows), sid, kWindows);
  }
  void CopyTree(const std::string& s, const std::string& t) override { calls.push_back("copy " + s + " " + t); }
};

TEST(MigrationStepsTest, WindowsRulesDecideBeforeAnythingIsMade) {
  struct Row {
    const char* from;
    const char* to;
    const char* sid;
    const char* error;  // nullptr: success
    const char* last_call;
  };
  // The second row folds to one root and ends right after the two root checks. In the third, the
  // target would be c:\OLD\config\S-1-5-21-1\n\config\S-1-5-21-1, below the source; in the fourth,
  // the source lies below the target c:\new\config\S-1-5-21-1. An empty last call means the text
  // alone was refused and the file system was not asked.
  const Row rows[] = {
      {"C:\\Old", "D:\\New", "S-1-5-21-1", nullptr, "copy C:\\Old\\config\\S-1-5-21-1 D:\\New\\config\\S-1-5-21-1"},
      {"C:\\Old", "c:\\old\\", "S-1-5-21-1", nullptr, "real c:\\old\\"},
      {"C:\\Old", "c:\\OLD\\config\\S-1-5-21-1\\n", "S-1-5-21-1", "CONFIG_MIGRATION_OVERLAP",
       "real C:\\Old\\config\\S-1-5-21-1"},
      {"C:\\New\\config\\S-1-5-21-1\\o", "c:\\new", "S-1-5-21-1", "CONFIG_MIGRATION_OVERLAP",
       "real C:\\New\\config\\S-1-5-21-1\\o\\config\\S-1-5-21-1"},
      {"C:\\", "D:\\New", "S-1-5-21-1", "CONFIG_MIGRATION_PATH_INVALID", ""},
      {"Old", "D:\\New", "S-1-5-21-1", "CONFIG_MIGRATION_PATH_INVALID", ""},
      {"C:\\Old", "D:\\New", "s-1-5-21-1", "CONFIG_MIGRATION_OWNER_INVALID", ""},
      {"C:\\Old", "D:\\New", "S-1-5 21", "CONFIG_MIGRATION_OWNER_INVALID", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.from) + " -> " + r.to);
    RecordingFs fs;
    std::string error;
    try {
      MigrateUserConfig(r.from, r.to, r.sid, fs, kWindows);
    } catch (const MigrationError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, r.error ? r.error : "");
    EXPECT_EQ(fs.calls.empty() ? "" : fs.calls.back(), r.last_call);
    // A refused run must not have reached the step that makes folders, wherever in the list that
    // call would stand.
    for (const std::string& c : fs.calls) EXPECT_FALSE(c.starts_with("ensure") && r.error) << c;
  }
}

// Every entry below `root`: its kind, mode and content (or link text).
std::map<std::string, std::string> Snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    // lstat describes a link itself; stat would report what it points to and hide a link that
    // replaced a file.
    EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
    // The mode holds the kind bits as well as the permissions, so a change of either shows in a
    // comparison.
    std::string v = std::to_string(st.st_mode) + ":";
    if (S_ISLNK(st.st_mode)) {
      v += fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      v += s.str();
    }
    // Keys are relative to the root, so the snapshot does not depend on where the tree stands.
    out[fs::relative(it->path(), root).string()] = v;
  }
  return out;
}

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  // Replaces an existing file. The temporary stream closes at the end of the statement, so the
  // text is on file before the next step reads it.
  std::ofstream(p, std::ios::binary) << text;
}

std::string Read(const fs::path& p) {
  // A file that cannot be opened reads as empty text, so comparing with non-empty content also
  // proves that the file exists.
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the real actions on a fresh pair of roots, where the old one holds a text file, a binary
// file, a file at the top and an empty folder.
class MigrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into this text, so it must be an array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/zarvo-migrate-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    old_ = base_ / "old";
    new_ = base_ / "new";
    fs::create_directories(old_);
    fs::create_directories(new_);
    // Taken from the same actions that run the migration, so the source stands exactly where they
    // will look for it.
    sid_ = *actions_->CurrentUserSidString();
    src_ = old_ / "config" / sid_;
    dst_ = new_ / "config" / sid_;
    Write(src_ / "core" / "config.yaml", "mixed-port: 7890\n");
    // The explicit length keeps the leading NUL; without it the string would be empty.
    Write(src_ / "secure" / "a.bin", std::string("\0\1\2", 3));
    Write(src_ / "top.json", "{}");
    fs::create_directories(src_ / "empty");
  }
  void TearDown() override { fs::remove_all(base_); }

  int Migrate(const fs::path& from, const fs::path& to) {
    // Goes through the command line, so a refusal is seen as 6 and not as an exception.
    const std::vector<std::string> args = {"zarvo-setup-helper", "--migrate-config", from.string(), to.string()};
    return SetupHelperMain(args, *actions_);
  }
  bool Leftovers(const fs::path& root) {
    // The iterator throws on a missing folder, and a root that was not made holds no leftovers.
    if (!fs::exists(root)) return false;
    for (auto& e : fs::recursive_directory_iterator(root))
      if (e.path().filename().string().starts_with(".zarvo-migrate-")) return true;
    return false;
  }

  std::unique_ptr<HelperActions> actions_ = NewHelperActions();
  fs::path base_, old_, new_, src_, dst_;
  std::string sid_;
};

TEST_F(MigrationTest, CopiesTheTreeKeepingWhatTheTargetHas) {
  // Puts a different file at a path the source also has, so an overwrite would show.
  Write(dst_ / "core" / "config.yaml", "kept\n");
  auto before = Snapshot(old_);
  ASSERT_EQ(Migrate(old_, new_), 0);
  EXPECT_EQ(Read(dst_ / "core" / "config.yaml"), "kept\n");
  EXPECT_EQ(Read(dst_ / "secure" / "a.bin"), std::string("\0\1\2", 3));
  EXPECT_EQ(Read(dst_ / "top.json"), "{}");
  EXPECT_TRUE(fs::is_directory(dst_ / "empty"));
  struct stat st {};
  ASSERT_EQ(::lstat(dst_.c_str(), &st), 0);
  // The mask keeps the permission, set-id and sticky bits. Write made this folder earlier with the
  // default mode, so an existing folder must end up private to its owner too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(Snapshot(old_), before);
  EXPECT_FALSE(Leftovers(new_));
  // A second run finds everything there and changes nothing.
  auto after = Snapshot(new_);
  ASSERT_EQ(Migrate(old_, new_), 0);
  EXPECT_EQ(Snapshot(new_), after);
}

TEST_F(MigrationTest, LinksInTheSourceStopTheRunAndKeepWhatWasCopied) {
  // Names sort: "core" is walked before "m-link", "zz" after it.
  struct Row {
    const char* link;
    bool to_dir;
  };
  // The link stands at the top, beside a file, and two folders deep, and points to a file or a
  // folder, so the refusal is tried at different depths of the walk.
  const Row rows[] = {{"m-link", false}, {"core/m-link", true}, {"secure/deeper/m-link", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.link);
    // The previous row's second run filled the new root; what it copied would hide whether this
    // row copied too much.
    fs::remove_all(new_);
    fs::create_directories(new_);
    fs::path link = src_ / r.link;
    // Needed for "secure/deeper", which the fixture does not make.
    fs::create_directories(link.parent_path());
    Write(src_ / "zz" / "late.txt", "late");
    // The folder link leads to the folder that holds both roots, so following it would lead back
    // into the source and the target.
    if (r.to_dir)
      fs::create_directory_symlink(base_, link);
    else
      fs::create_symlink(src_ / "top.json", link);
    EXPECT_EQ(Migrate(old_, new_), 6);
    // "core" sorts before each of the links, so its file was copied before the stop and is not
    // taken back.
    EXPECT_EQ(Read(dst_ / "core" / "config.yaml"), "mixed-port: 7890\n");
    EXPECT_FALSE(fs::exists(dst_ / "zz" / "late.txt"));
    EXPECT_FALSE(fs::exists(dst_ / r.link));
    EXPECT_FALSE(Leftovers(new_));
    // Without the link a new run copies the rest.
    fs::remove(link);
    // The second run starts on a half-filled target and must accept what the first one left there.
    EXPECT_EQ(Migrate(old_, new_), 0);
    EXPECT_EQ(Read(dst_ / "zz" / "late.txt"), "late");
  }
}

TEST_F(MigrationTest, TargetEntriesOfTheWrongKindAreRefused) {
  // A folder where the source has a file.
  fs::create_directories(dst_ / "top.json");
  EXPECT_EQ(Migrate(old_, new_), 6);
  fs::remove_all(dst_);
  // A link where the source has a file, or a folder.
  fs::create_directories(dst_);
  // The link dangles: "elsewhere" does not exist yet, so a copy that wrote through the link would
  // create it, which the check after the run would notice.
  fs::create_symlink(base_ / "elsewhere", dst_ / "top.json");
  EXPECT_EQ(Migrate(old_, new_), 6);
  EXPECT_FALSE(fs::exists(base_ / "elsewhere"));
  fs::remove(dst_ / "top.json");
  // The refused run may have copied "core" before it reached "top.json"; the name must be free for
  // the link.
  fs::remove_all(dst_ / "core");
  fs::create_directories(base_ / "elsewhere");
  fs::create_directory_symlink(base_ / "elsewhere", dst_ / "core");
  EXPECT_EQ(Migrate(old_, new_), 6);
  // An entry here would mean that the copy went through the folder link and left the new root.
  EXPECT_TRUE(fs::is_empty(base_ / "elsewhere"));
  // A FIFO in the source is refused without waiting for a writer.
  fs::remove(dst_ / "core");
  // Opening a FIFO for reading normally blocks until a writer appears, so a copy that opened it
  // carelessly would hang the test instead of failing.
  ASSERT_EQ(::mkfifo((src_ / "a-fifo").c_str(), 0600), 0);
  EXPECT_EQ(Migrate(old_, new_), 6);
}

TEST_F(MigrationTest, OverlapIsRefusedBeforeAnythingIsMade) {
  // The new root inside the old user folder: a refused run leaves the
  // source entry for entry and byte for byte as it was.
  fs::path inside = src_ / "nested";
  fs::create_directories(inside);
  auto before = Snapshot(old_);
  // The target would be <source>/nested/config/<SID>, so the copy would be walking into its own
  // output.
  EXPECT_EQ(Migrate(old_, inside), 6);
  EXPECT_EQ(Snapshot(old_), before);
  EXPECT_FALSE(fs::exists(inside / "config"));
  // The old root inside the new user folder.
  fs::path outer = base_ / "outer";
  // With the old root here, the source <moved>/config/<SID> lies below the target
  // <outer>/config/<SID>, the reverse of the first case.
  fs::path moved = outer / "config" / sid_ / "old";
  fs::create_directories(moved.parent_path());
  fs::rename(old_, moved);
  // Taken after the rename, since the old place no longer exists.
  before = Snapshot(moved);
  EXPECT_EQ(Migrate(moved, outer), 6);
  EXPECT_EQ(Snapshot(moved), before);
}

TEST_F(MigrationTest, RootsAndMissingFolders) {
  struct Row {
    std::string from, to;
    int code;
  };
  // Relative paths, bare roots and a missing folder fail. The two spellings of the old root, with
  // "/" and "/." at the end, normalise to the same path and succeed without copying.
  const Row rows[] = {
      {"relative/old", new_.string(), 6},
      {old_.string(), "new", 6},
      {"/", new_.string(), 6},
      {old_.string(), "/", 6},
      {old_.string(), (base_ / "missing").string(), 6},
      {old_.string(), old_.string() + "/", 0},
      {old_.string() + "/.", old_.string(), 0},
      {new_.string(), old_.string(), 0},  // no config/<SID> in the new root
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.from + " -> " + r.to);
    EXPECT_EQ(Migrate(r.from, r.to), r.code);
  }
  // None of the rows has both a source and a different valid target, so nothing may have been made
  // in the new root.
  EXPECT_FALSE(fs::exists(dst_));
  // A root given as a link is no real folder.
  fs::create_directory_symlink(new_, base_ / "new-link");
  EXPECT_EQ(Migrate(old_, base_ / "new-link"), 6);
  // config/<SID> as a link in the old root.
  fs::rename(src_, base_ / "moved");
  fs::create_directory_symlink(base_ / "moved", src_);
  EXPECT_EQ(Migrate(old_, new_), 6);
  EXPECT_FALSE(fs::exists(dst_ / "top.json"));
}

TEST(SameUserTest, OwnProcessAndThisProgram) {
  auto actions = NewHelperActions();
  EXPECT_EQ(actions->CheckSameUser(static_cast<uint32_t>(::getpid())), 0);
  // The largest value ParseProcessId lets through, far above the ids Linux gives out, so the
  // lookup fails with 3 and does not report another user.
  EXPECT_EQ(actions->CheckSameUser(4294967295u), 3);

  // The program itself, by the pid of its parent (this test).
  std::string cmd = std::string(testing::BuildDir()) + "/bin/zarvo-setup-helper --same-user " +
                    std::to_string(::getpid());
  // system returns a wait status, not the exit code, hence the two macros below.
  int status = std::system(cmd.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A child that runs `setup` (false: it exits at once) and then waits until
// the test lets it go; its pid once it is ready.
class HeldChild {
 public:
  template <typename Setup>
  explicit HeldChild(Setup setup) {
    // Two pipes keep the sides in step: one byte on `ready` says that setup has succeeded, and the
    // child then blocks on `hold` until the parent closes its end.
    int hold[2], ready[2];
    if (::pipe(hold) != 0 || ::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(hold[1]);
      ::close(ready[0]);
      // Exiting closes the child's end of `ready` without a byte, which the parent sees as end of
      // file and not as success.
      if (!setup()) ::_exit(1);
      char c = 'r';
      (void)!::write(ready[1], &c, 1);
      (void)!::read(hold[0], &c, 1);
      ::_exit(0);
    }
    ::close(hold[0]);
    ::close(ready[1]);
    hold_ = hold[1];
    char c = 0;
    // The parent has closed its own write end before this read; with that end open, a child that
    // failed would leave the read waiting forever.
    ok_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~HeldChild() {
    // Closing comes first: it ends the child's read, and waiting before that would block for good.
    if (hold_ >= 0) ::close(hold_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  bool ok() const { return ok_; }
  uint32_t pid() const { return static_cast<uint32_t>(pid_); }

 private:
  // The -1 defaults make the destructor do nothing when a pipe could not be made.
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ok_ = false;
};

// A throwaway user's ids, and a child's switch to them.
struct UserIds {
  uid_t uid = 0;
  gid_t gid = 0;
  // The group changes first, because a process that has given up root may no longer change it.
  // Setting the real, effective and saved ids leaves none to switch back to.
  bool Become() const { return ::setresgid(gid, gid, gid) == 0 && ::setresuid(uid, uid, uid) == 0; }
};
std::optional<UserIds> IdsOf(const testing::ThrowawayUser& user) {
  passwd* pw = user.ok() ? ::getpwnam(user.name().c_str()) : nullptr;
  if (!pw) return std::nullopt;
  // getpwnam returns storage that a later lookup may overwrite, so the two ids are copied out
  // here.
  return UserIds{pw->pw_uid, pw->pw_gid};
}

TEST(SameUserTest, AnotherUsersProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "a process of another user needs root";
  testing::ThrowawayUser user("zarvo-same");
  auto ids = IdsOf(user);
  ASSERT_TRUE(ids);
  // The switch happens in the child alone; the test itself stays root.
  HeldChild child([&] { return ids->Become(); });
  ASSERT_TRUE(child.ok());
  EXPECT_EQ(NewHelperActions()->CheckSameUser(child.pid()), 4);
}

// The same user in another audit login session: a child that sets its
// login uid gets a session of its own.
TEST(SameUserTest, AnotherSessionOfTheUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "a new login session needs root";
  auto own = std::ifstream("/proc/self/loginuid");
  std::string loginuid;
  own >> loginuid;
  // This value is -1 as 32 bits and means that no login uid was set. The test needs that state,
  // since a uid that is already set may be locked against change.
  if (loginuid != "4294967295") GTEST_SKIP() << "this process's login uid is set already";
  HeldChild child([] {
    int fd = ::open("/proc/self/loginuid", O_WRONLY);
    std::string uid = std::to_string(::getuid());
    // The kernel must take the whole number in one write; a short write counts as failure.
    bool ok = fd >= 0 && ::write(fd, uid.data(), uid.size()) == static_cast<ssize_t>(uid.size());
    if (fd >= 0) ::close(fd);
    return ok;
  });
  // A refused write ends the child's setup, and that tells about the system and not about the
  // helper, so the test skips.
  if (!child.ok()) GTEST_SKIP() << "the kernel gives no audit login sessions here";
  // The uid is the same on both sides, so a comparison of users alone would answer 0 here.
  EXPECT_EQ(NewHelperActions()->CheckSameUser(child.pid()), 4);
}

// `--ui` against the host's own lock and socket server: the stand-in host
// of launcher/tests/linux as <base>/app/zarvo, its runtime folder <base>/run.
class UiCloseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zarvo-ui-close-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    base_ = tmpl;
    fs::create_directories(base_ / "app");
    fs::create_directory(base_ / "run");
    // The runtime folder must belong to its user alone, as the XDG rules ask.
    fs::permissions(base_ / "run", fs::perms::owner_all);
    // Must name the same folder and identity that the spawned helper derives from its environment
    // and user, because HelperUi passes neither of them.
    paths_ = {base_ / "run" / "zarvo", "S-1-22-1-" + std::to_string(::geteuid())};
    env_.push_back("XDG_RUNTIME_DIR=" + (base_ / "run").string());
    // The inherited value is dropped, so the host and the helper find one definition and do not
    // touch the real runtime folder of whoever runs the tests.
    for (char** e = environ; *e; ++e)
      if (!std::string_view(*e).starts_with("XDG_RUNTIME_DIR=")) env_.push_back(*e);
  }
  void TearDown() override {
    // The check is essential: kill with -1 would signal every process this user may signal.
    if (host_ > 0) {
      ::kill(host_, SIGKILL);
      ::waitpid(host_, nullptr, 0);
    }
    fs::remove_all(base_);
  }

  pid_t Spawn(const std::vector<std::string>& args) {
    // Copies, because execve takes pointers to writable text. They are prepared before the fork,
    // so the child only has to call execve; its exit code 99 shows that the program could not be
    // started.
    std::vector<std::string> a = args, e = env_;
    std::vector<char*> argv, envp;
    for (auto& x : a) argv.push_back(x.data());
    argv.push_back(nullptr);
    for (auto& x : e) envp.push_back(x.data());
    envp.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(99);
    }
    return pid;
  }
  int Wait(pid_t pid) {
    int st = 0;
    EXPECT_EQ(::waitpid(pid, &st, 0), pid);
    // A process ended by a signal gives -1, which no exit code can equal.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  // The program itself, in the test's runtime folder.
  int HelperUi() { return Wait(Spawn({std::string(testing::BuildDir()) + "/bin/zarvo-setup-helper", "--ui"})); }

  // Starts the stand-in host and waits until it serves its socket.
  void StartHost(const std::string& control) {
    // The copy is named "zarvo" because the helper accepts only a server whose executable has the
    // requested image name.
    fs::copy_file(fs::path(testing::BuildDir()) / "bin" / "zarvo_stub_host", base_ / "app" / "zarvo",
                  fs::copy_options::overwrite_existing);
    // Written before the start, so the host finds its instructions when it runs.
    std::ofstream(base_ / "app" / "stub.txt") << control;
    host_ = Spawn({(base_ / "app" / "zarvo").string()});
    ASSERT_GT(host_, 0);
    // A request sent before the host serves its socket would test the search and not the quit.
    ASSERT_TRUE(testing::WaitUntil([&] { return HostLog().find("serving") != std::string::npos; }));
  }
  std::string HostLog() { return Read(base_ / "app" / "stub.log"); }

  // The lock taken by the test, as a host that serves no socket would.
  int HoldLock() {
    fs::create_directories(paths_.folder);
    // Close-on-exec keeps the descriptor, and the lock with it, out of programs that are started
    // while it is held.
    int fd = ::open(paths_.Lock().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    // flock belongs to the open file, not to the process: another open of the same file conflicts
    // even inside this test, while a forked child shares the lock and keeps it until its own copy
    // is closed too.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }

  UiCloseRequest Request(uint32_t search_ms, uint32_t exit_wait_ms) {
    // Starts from the real request and replaces only the time limits, so image and lock names stay
    // those of the program.
    UiCloseRequest r = MakeUiCloseRequest(paths_.sid);
    r.search_ms = search_ms;
    r.exit_wait_ms = exit_wait_ms;
    return r;
  }

  fs::path base_;
  instance::InstancePaths paths_;
  std::vector<std::string> env_;
  pid_t host_ = -1;
};

TEST_F(UiCloseTest, TheHostQuitsOrNoneRuns) {
  // No host has run: no lock file, not even the folder.
  EXPECT_EQ(HelperUi(), 0);
  EXPECT_FALSE(fs::exists(paths_.folder)) << "the helper makes nothing";

  StartHost("exit 7\n");
  EXPECT_EQ(HelperUi(), 0);
  // The log tells a host that was asked to quit from one that ended by itself.
  EXPECT_NE(HostLog().find("quit"), std::string::npos);
  // It ended through the request; its own exit code is the host's business.
  EXPECT_EQ(Wait(host_), 7);
  // The process has been collected and its id may be reused, so TearDown must not signal it.
  host_ = -1;
  // The lock file stays behind, free.
  ASSERT_TRUE(fs::exists(paths_.Lock()));
  // A leftover lock file is no running host: only a held lock counts.
  EXPECT_EQ(HelperUi(), 0);
}

TEST_F(UiCloseTest, AHostThatStaysIsNotWaitedForPastTheLimit) {
  StartHost("quit ignore\n");
  // The host is found at once, so the 300 ms for its exit are what run out.
  EXPECT_EQ(RequestUiCloseAt(paths_, Request(5000, 300)), 2);
  EXPECT_NE(HostLog().find("quit"), std::string::npos);
  // Signal 0 delivers nothing and only asks whether the process exists. TearDown ends this host.
  EXPECT_EQ(::kill(host_, 0), 0);
}

TEST_F(UiCloseTest, AHeldLockWithoutTheHostsSocket) {
  // Nothing binds the socket at this point, so the held lock is the only sign of a host.
  int lock = HoldLock();
  // Nothing serves the socket: the search runs out.
  EXPECT_EQ(RequestUiCloseAt(paths_, Request(300, 55000)), 2);
  ::close(lock);
  {
    // Another program serves the name (this test's child: its image is not
    // "zarvo"): it gets no quit request, and the free lock says none runs.
    HeldChild other([&] {
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      auto addr = instance::SocketAddress(paths_.Socket());
      // All of this runs before HeldChild reports ready, so the socket accepts connections by the
      // time the helper looks for it.
      return s >= 0 && ::bind(s, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0 && ::listen(s, 4) == 0;
    });
    ASSERT_TRUE(other.ok());
    EXPECT_EQ(RequestUiCloseAt(paths_, Request(5000, 300)), 0);
    // A bound socket's file outlasts its server; left in place, it would be found by the next
    // step.
    fs::remove(paths_.Socket());
  }
  // The lock released during the search: nothing runs any more.
  lock = HoldLock();
  // No exit code has this value, so a thread that stored nothing cannot pass.
  int result = -1;
  // The long search limit leaves ample time for the release. Whether the lock is closed before or
  // after the helper's first look, the answer is 0.
  std::thread helper([&] { result = RequestUiCloseAt(paths_, Request(30000, 55000)); });
  ::close(lock);
  // Joining makes the thread's write to `result` visible, so it must come before the check.
  helper.join();
  EXPECT_EQ(result, 0);
}

TEST_F(UiCloseTest, AnotherUsersSocketIsDenied) {
  if (::geteuid() != 0) GTEST_SKIP() << "a server of another user needs root";
  testing::ThrowawayUser user("zarvo-ui");
  auto ids = IdsOf(user);
  ASSERT_TRUE(ids);
  // Taken before the fork, so the child shares it. The lock has to be held, because a free one
  // already answers 0 without a look at the server.
  int lock = HoldLock();
  // Bound here, then listening as the other user: the kernel hands a client
  // the listener's credentials.
  HeldChild server([&] {
    int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto addr = instance::SocketAddress(paths_.Socket());
    // The order is fixed: bind needs write access to a folder that is private to the first user,
    // and listen must follow the switch so that the socket carries the other user's ids.
    return s >= 0 && ::bind(s, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) == 0 && ids->Become() &&
           ::listen(s, 4) == 0;
  });
  ASSERT_TRUE(server.ok());
  // Both time limits are far from used up: a foreign server is answered with 5 and not treated as
  // a failed search, which would be 2.
  EXPECT_EQ(RequestUiCloseAt(paths_, Request(5000, 55000)), 5);
  ::close(lock);
}

}  // namespace
}  // namespace zarvo::setuphelper
