/*
 * Tests the updater from its path helpers up to whole downloads: joining and containment, archive
 * detection and extraction, moving and copying trees, then full runs against a local nginx.
 * Archives are built at run time with the zip and tar programs, and results are compared as path
 * sets from Tree plus file contents read back. The home folder and the size limits outlive a
 * single test, so the tests that change them put them back. Later groups build on earlier ones: a
 * Served run goes through the same extract, cleanup and moveDir that the Archives and Move tests
 * call directly.
 */
#include "engine/component/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "engine/constant/path/path.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"

namespace zarvo::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Await;
using testing::TempDir;

// A file that can't be opened reads as an empty string, so a missing file and an empty one look
// the same to the caller.
std::string ReadWhole(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// The parent folders are made first because ofstream creates only the file itself.
void WriteWhole(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Runs a shell command in dir; true when it succeeded.
bool Sh(const std::string& dir, const std::string& cmd) {
  // The && keeps cmd from running anywhere else when dir can't be entered. The quotes cover only
  // dir; cmd goes to the shell as written, so it may hold pipes and several words.
  return std::system(("cd '" + dir + "' && " + cmd + " >/dev/null 2>&1").c_str()) == 0;
}

// Every path below root, relative, in order ("a/", "a/b" ...; folders end in '/').
std::set<std::string> Tree(const std::string& root) {
  // A missing root gives an empty set, just like an empty folder. Tests that care about the
  // difference also check is_directory or exists.
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::exists(root, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).string();
    // is_directory() follows links, so a link to a folder needs the extra is_symlink() test to be
    // listed without the slash. The iterator doesn't descend into such links by default.
    out.insert(it->is_directory() && !it->is_symlink() ? rel + "/" : rel);
  }
  return out;
}

// The mask can only be read by setting it, so it is zeroed and put back at once. It belongs to the
// whole process, so a file made by another thread in between would get the zero mask.
mode_t Umask() {
  mode_t m = umask(0);
  umask(m);
  return m;
}

// ---- paths ----

TEST(Paths, JoinCleanAndInDest) {
  // joinPath cleans the joined path and inDest then judges the outcome, not the raw name. With
  // "/d" and "a/../../evil", the first ".." cancels "a" and the second cancels "d", which leaves
  // "/evil", outside. "../d/x" leaves "/d" and comes back, so it counts as inside.
  struct Case {
    std::string dest, name, target;
    bool in;
  };
  for (const auto& c : std::vector<Case>{
           {"/d", "a/b.txt", "/d/a/b.txt", true},
           {"/d", "./a//b/../c", "/d/a/c", true},
           {"/d", "/etc/passwd", "/d/etc/passwd", true},  // an absolute name stays under the destination
           {"/d", "//x", "/d/x", true},
           {"/d", "../evil", "/evil", false},
           {"/d", "a/../../evil", "/evil", false},
           {"/d", "../d/x", "/d/x", true},
           {"/d", "../dx/y", "/dx/y", false},  // a sibling sharing the prefix is outside
           {"/d", "", "/d", true},
           {"/d", "a/../..", "/", false},
           {"/", "x", "/x", true},
           {"rel/d", "../../x", "x", false},
           {"rel/d", "x", "rel/d/x", true},
           {".", "x", "x", true},
           {".", "../x", "../x", false},
       }) {
    std::string t = joinPath(c.dest, c.name);
    EXPECT_EQ(t, c.target) << c.dest << " + " << c.name;
    EXPECT_EQ(inDest(t, c.dest), c.in) << c.dest << " + " << c.name;
  }
  EXPECT_FALSE(inDest("/d/x", "d"));  // absolute against relative
  EXPECT_FALSE(inDest("x", "/d"));
}

// ---- extraction ----

TEST(Extract, KindByContent) {
  EXPECT_EQ(detectType(std::string_view("PK\x03\x04rest", 8)), compressionType::typeZip);
  // The length is given because the literal holds a zero byte. Built from a plain pointer, the
  // view would stop there with three bytes, which is the "too short" case below.
  EXPECT_EQ(detectType(std::string_view("\x1f\x8b\x08\x00", 4)), compressionType::typeTarGzip);
  EXPECT_EQ(detectType("\x1f\x8b\x08"), compressionType::typeUnknown);  // too short
  EXPECT_EQ(detectType("PK\x05\x06"), compressionType::typeUnknown);
  EXPECT_EQ(detectType("<html>"), compressionType::typeUnknown);
  EXPECT_EQ(String(compressionType::typeZip), "zip");
  EXPECT_EQ(String(compressionType::typeTarGzip), "tar.gz");
  // A value outside the named kinds must still give a printable name.
  EXPECT_EQ(String(compressionType(7)), "unknown");
  TempDir d;
  auto r = extract("<html>404</html>", d.File("out"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unknown or unsupported file type");
  // The type is settled before anything is written, so not even the destination folder appears.
  EXPECT_TRUE(Tree(d.path()).empty());
}

// Archives made with the zip and tar programs from a source tree.
class Archives : public ::testing::Test {
 protected:
  // site and other give two top-level roots, while evil.txt lies beside site so that a command run
  // inside site can reach it as ../evil.txt.
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("zip");
    ZARVO_REQUIRE_PROGRAM("tar");
    WriteWhole(src_.File("site/index.html"), "<html>ui</html>");
    WriteWhole(src_.File("site/js/app.js"), "app()");
    WriteWhole(src_.File("other/readme"), "two roots");
    WriteWhole(src_.File("evil.txt"), "outside");
    fs::create_directories(src_.File("deep/x"));
  }
  // The archive bytes made by cmd (run in the source folder, writing to OUT).
  std::string Make(const std::string& cmd, const std::string& dir = "") {
    // Each call gets a fresh name (a0.arc, a1.arc ...), because zip adds to an archive that
    // already exists instead of replacing it.
    std::string out = work_.File("a" + std::to_string(n_++) + ".arc");  // zip adds ".zip" to a bare name
    std::string c = cmd;
    // The search starts from the beginning after each replacement, so the work folder's own path
    // must not contain OUT or the loop would not end.
    for (size_t i; (i = c.find("OUT")) != std::string::npos;) c.replace(i, 3, out);
    EXPECT_TRUE(Sh(dir.empty() ? src_.path() : dir, c)) << c;
    return ReadWhole(out);
  }
  // Extracts into scratch/dest; nothing may appear beside dest.
  Result<void> Extract(const std::string& data) {
    // dest is left as it was before the call, so a test that compares whole trees removes it
    // first.
    auto r = extract(data, dest());
    for (const auto& e : fs::directory_iterator(scratch_.path())) EXPECT_EQ(e.path().filename(), "dest");
    return r;
  }
  std::string dest() const { return scratch_.File("dest"); }

  // Sources, finished archives and extraction have separate folders. Anything found in scratch_
  // beside dest can therefore only have come from extract.
  TempDir src_, work_, scratch_;
  int n_ = 0;
};

TEST_F(Archives, ZipAndTarGzKeepTheirLayout) {
  std::set<std::string> want = {"site/", "site/index.html", "site/js/", "site/js/app.js", "other/", "other/readme"};
  for (const std::string& cmd : {std::string("zip -qr OUT site other"), std::string("tar -czf OUT site other")}) {
    // Both formats share one destination, so without this the tar round could pass on files left
    // by the zip round.
    fs::remove_all(dest());
    auto r = Extract(Make(cmd));
    ASSERT_TRUE(r) << cmd << ": " << r.error().Text();
    EXPECT_EQ(Tree(dest()), want) << cmd;
    EXPECT_EQ(ReadWhole(dest() + "/site/js/app.js"), "app()");
  }
}

TEST_F(Archives, LinksAreNeverCreated) {
  // One link has an absolute target and the other climbs to the parent, so both ways of pointing
  // outside are covered.
  ASSERT_EQ(::symlink("/etc/passwd", src_.File("site/out").c_str()), 0);
  ASSERT_EQ(::symlink("..", src_.File("site/up").c_str()), 0);
  fs::create_hard_link(src_.File("site/index.html"), src_.File("site/hard.html"));
  // The y in -qry makes zip store links as links; without it zip would follow them and store what
  // they point to.
  for (const std::string& cmd : {std::string("zip -qry OUT site"), std::string("tar -czf OUT site")}) {
    fs::remove_all(dest());
    auto r = Extract(Make(cmd));
    // A link entry is skipped and does not fail the archive.
    ASSERT_TRUE(r) << cmd << ": " << r.error().Text();
    auto tree = Tree(dest());
    EXPECT_FALSE(tree.contains("site/out")) << cmd;
    EXPECT_FALSE(tree.contains("site/up")) << cmd;
    // tar stores the second name of a hard link as a link entry, ignored;
    // zip stores both as files.
    size_t copies = tree.count("site/index.html") + tree.count("site/hard.html");
    EXPECT_EQ(copies, cmd.starts_with("zip") ? 2u : 1u) << cmd;
    for (const auto& p : tree) EXPECT_FALSE(fs::is_symlink(dest() + "/" + p)) << p;
  }
}

TEST_F(Archives, EscapingNamesStopTheExtraction) {
  // "../evil.txt" stored as given by zip and by tar -P; an absolute tar name
  // lands under the destination instead of at the root.
  std::string sub = src_.File("site");
  for (const std::string& cmd : {std::string("zip -q OUT ../evil.txt"), std::string("tar -czPf OUT ../evil.txt")}) {
    fs::remove_all(dest());
    // Running inside site makes ../evil.txt a real file, so both programs can store that name.
    auto r = Extract(Make(cmd, sub));
    ASSERT_FALSE(r) << cmd;
    // The message carries the cleaned target and not the stored name: dest plus "../evil.txt"
    // becomes evil.txt beside dest.
    EXPECT_EQ(r.error().Text(), "invalid file path: " + cleanPath(scratch_.path() + "/evil.txt")) << cmd;
    EXPECT_FALSE(fs::exists(scratch_.File("evil.txt")));
  }
  auto abs = Extract(Make("tar -czPf OUT " + src_.File("evil.txt")));
  ASSERT_TRUE(abs) << abs.error().Text();
  // The whole absolute source path is rebuilt below dest, hence the plain concatenation.
  EXPECT_EQ(ReadWhole(dest() + src_.File("evil.txt")), "outside");
}

TEST_F(Archives, BrokenArchivesFailWithTheReadersError) {
  std::string notTar = Make("printf 'just some text, not a tar archive at all' | gzip -c > OUT");
  auto r = Extract(notTar);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Text().empty());
  std::string zip = Make("zip -qr OUT site");
  // Half a zip lacks the central directory, which sits at the end of the file. The second input
  // has a valid start, so it passes detectType and has to be refused by the zip reader itself.
  for (std::string bad : {zip.substr(0, zip.size() / 2), std::string("PK\x03\x04garbage", 11)}) {
    auto z = Extract(bad);
    EXPECT_FALSE(z);
  }
  std::string tgz = Make("tar -czf OUT site");
  // The cut removes the gzip trailer and the end of the compressed data, so it shows up only if
  // the stream is read to its end.
  EXPECT_FALSE(Extract(tgz.substr(0, tgz.size() - 30)));
}

// The setuid, sticky and setgid bits are dropped and the umask is then taken off the rest. With a
// umask of 022, 04755 becomes 0755, 01777 becomes 0755 and 02750 becomes 0750.
TEST_F(Archives, ModesAreMaskedAndTheUmaskApplies) {
  fs::permissions(src_.File("site/index.html"), fs::perms(04755));
  fs::permissions(src_.File("site/js"), fs::perms(01777));
  fs::permissions(src_.File("site"), fs::perms(02750));
  auto r = Extract(Make("tar -czf OUT site"));
  ASSERT_TRUE(r) << r.error().Text();
  mode_t mask = Umask();
  EXPECT_EQ(fs::status(dest() + "/site/index.html").permissions(), fs::perms(0755 & ~mask));
  EXPECT_EQ(fs::status(dest() + "/site/js").permissions(), fs::perms(0777 & ~mask));
  EXPECT_EQ(fs::status(dest() + "/site").permissions(), fs::perms(0750 & ~mask));
}

TEST_F(Archives, ExpansionAndEntriesAreCapped) {
  // One MiB of zeros packs into a small archive, so it is the expanded size of 1048576 bytes that
  // passes the cap of 524288, not the archive size.
  WriteWhole(src_.File("big/zeros"), std::string(1 << 20, '\0'));
  std::string zip = Make("zip -qr OUT big"), tgz = Make("tar -czf OUT big site");
  SetLimitsForTesting({.archiveSize = 1 << 20, .extractedSize = 1 << 19, .entries = 100});
  for (const auto& data : {zip, tgz}) {
    fs::remove_all(dest());
    auto r = Extract(data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "archive expands beyond the limit of 524288 bytes");
  }
  // Fields not named here take their default values, so only the entry cap is tight. The tar holds
  // six entries: two from big and four from site.
  SetLimitsForTesting({.entries = 3});
  auto r = Extract(tgz);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "archive holds more than 3 entries");
  // The limits are not tied to this test, so the defaults are put back for whatever runs next.
  SetLimitsForTesting({});
}

// ---- moving into place ----

TEST(Move, SingleRootIsUnwrappedOnce) {
  TempDir d;
  WriteWhole(d.File("tmp/root/inner/index.html"), "x");
  WriteWhole(d.File("tmp/root/app.js"), "y");
  // moveDir renames into the destination and doesn't create it, so it has to exist first.
  fs::create_directories(d.File("ui"));
  // The only entry of tmp is the folder root, so the entries of root are moved and its own name
  // disappears. inner stays a folder because unwrapping goes one level deep.
  ASSERT_TRUE(moveDir(d.File("tmp"), d.File("ui")));
  EXPECT_EQ(Tree(d.File("ui")), (std::set<std::string>{"app.js", "inner/", "inner/index.html"}));
  // A single file at the top is not a root.
  WriteWhole(d.File("tmp2/only.html"), "z");
  fs::create_directories(d.File("ui2"));
  ASSERT_TRUE(moveDir(d.File("tmp2"), d.File("ui2")));
  EXPECT_EQ(Tree(d.File("ui2")), std::set<std::string>{"only.html"});
  // A missing source fails while it is being listed, before the destination is touched.
  auto missing = moveDir(d.File("none"), d.File("ui2"));
  EXPECT_FALSE(missing);
}

// /dev/shm is its own file system here: a rename from it fails with EXDEV
// and the entries are copied and the sources removed.
TEST(Move, AcrossVolumesCopiesAndRemoves) {
  struct stat shm {}, tmp {};
  TempDir d;
  // Equal device numbers would mean that rename simply works, and the copy path would go untested.
  if (::stat("/dev/shm", &shm) != 0 || ::stat(d.path().c_str(), &tmp) != 0 || shm.st_dev == tmp.st_dev)
    GTEST_SKIP() << "no second file system (/dev/shm) to move across";
  // The process id keeps parallel runs apart, and the removal below clears what an earlier process
  // with the same id may have left.
  std::string src = "/dev/shm/zarvo-updater-" + std::to_string(::getpid());
  fs::remove_all(src);
  WriteWhole(src + "/root/index.html", "ui");
  WriteWhole(src + "/root/assets/app.js", "app()");
  fs::create_symlink("index.html", src + "/root/home.html");
  fs::create_directories(d.File("ui"));
  auto r = moveDir(src, d.File("ui"));
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Tree(d.File("ui")), (std::set<std::string>{"index.html", "home.html", "assets/", "assets/app.js"}));
  // The link is copied as a link with its target text unchanged, not as a copy of index.html.
  EXPECT_EQ(fs::read_symlink(d.File("ui/home.html")), "index.html");
  // The entries of the single root are removed one by one, while the emptied root folder itself
  // stays.
  EXPECT_TRUE(Tree(src + "/root").empty());
  // A name already taken in the destination fails the copy; nothing is
  // overwritten.
  WriteWhole(src + "/x/index.html", "again");
  WriteWhole(src + "/x/other", "o");
  // Entries are handled in name order, so index.html meets the clash before other is reached.
  auto clash = moveDir(src + "/x", d.File("ui"));
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().Text().starts_with("Copy " + d.File("ui/index.html") + ": ")) << clash.error().Text();
  EXPECT_EQ(ReadWhole(d.File("ui/index.html")), "ui");
  fs::remove_all(src);
}

TEST(Move, CleanupAndCopyAll) {
  TempDir d;
  WriteWhole(d.File("ui/a/b"), "1");
  WriteWhole(d.File("ui/c"), "2");
  // cleanup empties the folder but keeps the folder itself.
  ASSERT_TRUE(cleanup(d.File("ui")));
  EXPECT_TRUE(fs::is_directory(d.File("ui")));
  EXPECT_TRUE(Tree(d.File("ui")).empty());
  auto missing = cleanup(d.File("none"));
  ASSERT_FALSE(missing);
  // The system code must survive the wrapping, because downloadUI uses this same check to accept a
  // UI folder that doesn't exist yet.
  EXPECT_TRUE(Is(missing.error(), std::errc::no_such_file_or_directory));

  WriteWhole(d.File("src/dir/f"), "data");
  fs::create_symlink("dir/f", d.File("src/link"));
  fs::permissions(d.File("src/dir/f"), fs::perms(0640));
  ASSERT_TRUE(copyAll(d.File("src"), d.File("dst")));
  EXPECT_EQ(ReadWhole(d.File("dst/dir/f")), "data");
  EXPECT_EQ(fs::status(d.File("dst/dir/f")).permissions(), fs::perms(0640));
  EXPECT_EQ(fs::read_symlink(d.File("dst/link")), "dir/f");
  // The copy never overwrites.
  auto again = copyAll(d.File("src/dir"), d.File("dst/dir"));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Text().starts_with("Copy " + d.File("dst/dir/f") + ": ")) << again.error().Text();
  // A fifo is neither link, folder nor regular file and is refused by its type. Opening it to read
  // could block with no writer.
  ASSERT_EQ(::mkfifo(d.File("src/fifo").c_str(), 0600), 0);
  auto fifo = copyAll(d.File("src/fifo"), d.File("dst2"));
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().Text(), "CopyFS " + d.File("src/fifo") + ": invalid argument");
}

// ---- the updater ----

TEST(Updater, FoldersFromTheSettings) {
  TempDir home;
  // The home folder is shared by the whole process, so the old value is kept and put back at the
  // end.
  std::string old = path::Path().HomeDir();
  path::Path().SetHomeDir(home.path());
  // With neither a folder nor a name set, the path is still filled in but automatic download stays
  // off. Either setting alone turns it on, as the next cases show.
  auto none = NewUiUpdater("", "http://x/ui.zip", "");
  EXPECT_FALSE(none->AutoDownload());
  EXPECT_EQ(none->ExternalUIPath(), home.File("ui"));
  EXPECT_EQ(none->ExternalUIURL(), "http://x/ui.zip");
  auto named = NewUiUpdater("", "", "dash");
  EXPECT_TRUE(named->AutoDownload());
  EXPECT_EQ(named->ExternalUIPath(), home.File("ui/dash"));
  auto rel = NewUiUpdater("panel", "", "");
  EXPECT_TRUE(rel->AutoDownload());
  EXPECT_EQ(rel->ExternalUIPath(), home.File("panel"));
  // An absolute folder is taken as it is, and the name is still appended to it.
  auto abs = NewUiUpdater("/srv/ui", "", "x");
  EXPECT_EQ(abs->ExternalUIPath(), "/srv/ui/x");
  path::Path().SetHomeDir(old);
}

// Runs the updater against a real nginx on the loopback address, with a temporary folder as the
// home folder. The access log shows which archives were asked for.
class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    ZARVO_REQUIRE_PROGRAM("zip");
    ZARVO_REQUIRE_PROGRAM("tar");
    // Another process can take the free port before nginx binds it, so a failed start is retried
    // with a new port.
    for (int attempt = 0; attempt < 3 && !nginx_; ++attempt) {
      port_ = testing::FreeTcpPort();
      std::string servers = "server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + www_.path() + ";\n" +
                            "  access_log " + conf_.File("access.log") + ";\n"
                            "  error_page 404 /404.html;\n"
                            "}";
      WriteWhole(conf_.File("nginx.conf"), testing::NginxConfig(conf_.path(), servers));
      auto p = testing::Peer::Start({"nginx", "-p", conf_.path() + "/", "-c", conf_.File("nginx.conf"), "-e",
                                     conf_.File("error.log")});
      // Running() is asked after the port answers: if some other process holds the port, the wait
      // succeeds although this nginx has already exited.
      if (p && testing::WaitForTcpPort(port_, 5s) && p->Running()) nginx_.emplace(std::move(*p));
    }
    ASSERT_TRUE(nginx_) << ReadWhole(conf_.File("error.log"));
    // The body of the 404 answer is HTML, so a missing archive reaches extract as bytes of an
    // unknown type.
    WriteWhole(www_.File("404.html"), "<html><body>not here</body></html>");
    WriteWhole(src_.File("dist/index.html"), "<html>ui</html>");
    WriteWhole(src_.File("dist/assets/app.js"), "app()");
    WriteWhole(src_.File("b/readme"), "b");
    WriteWhole(src_.File("evil.txt"), "outside");
    ASSERT_TRUE(Sh(src_.path(), "zip -qr " + www_.File("single.zip") + " dist"));
    ASSERT_TRUE(Sh(src_.path(), "tar -czf " + www_.File("two.tgz") + " dist b"));
    // Run inside dist so that an ordinary entry comes first and the escaping name second.
    ASSERT_TRUE(Sh(src_.File("dist"), "zip -q " + www_.File("escape.zip") + " index.html ../evil.txt"));
    ASSERT_TRUE(Sh(src_.path(), "printf 'plain text' | gzip -c > " + www_.File("text.gz")));
    old_home_ = path::Path().HomeDir();
    path::Path().SetHomeDir(home_.path());
  }
  // TearDown also runs when SetUp stopped early. old_home_ is then still empty and the home folder
  // was never changed, so there is nothing to put back.
  void TearDown() override {
    if (!old_home_.empty()) path::Path().SetHomeDir(old_home_);
  }
  std::string Url(const std::string& name) { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  size_t Requests(const std::string& name) {
    std::string log = ReadWhole(conf_.File("access.log"));
    size_t n = 0;
    // The space after the name ends the match, so a longer path with the same beginning isn't
    // counted. ++i steps past the start of the last match; without it find would return the same
    // one forever.
    for (size_t i = 0; (i = log.find("GET /" + name + " ", i)) != std::string::npos; ++i) ++n;
    return n;
  }
  // nginx writes its log line after the response; wait (bounded) for it.
  size_t RequestsAtLeast(const std::string& name, size_t want) {
    // After the deadline the last count is returned, so the caller's comparison fails instead of
    // the test hanging.
    auto end = std::chrono::steady_clock::now() + 10s;
    size_t n = Requests(name);
    while (n < want && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
      n = Requests(name);
    }
    return n;
  }
  // Runs AutoDownloadUI; returns the log.
  std::string Run(std::shared_ptr<UIUpdater> u) {
    // The capture has to be in place before the run starts, or the first log lines would be
    // missed.
    testing::LogCapture log;
    Await(u->AutoDownloadUI());
    // The temporary folder never outlives a download.
    EXPECT_FALSE(fs::exists(home_.File("downloadUI.tmp")));
    return log.All();
  }
  // The same path NewUiUpdater builds from an empty folder setting and the name "dash".
  std::string UI() const { return home_.File("ui/dash"); }

  TempDir www_, conf_, src_, home_;
  uint16_t port_ = 0;
  // Declared after the folders, so it is destroyed before them and the server's files outlast the
  // peer object.
  std::optional<testing::Peer> nginx_;
  std::string old_home_;
};

TEST_F(Served, DownloadsIntoTheUIFolder) {
  auto log = Run(NewUiUpdater("", Url("single.zip"), "dash"));
  EXPECT_NE(log.find("External UI downloading ..."), std::string::npos) << log;
  EXPECT_NE(log.find("dir " + UI() + " does not exist, creating"), std::string::npos) << log;
  EXPECT_NE(log.find("match the singleRoot: " + home_.File("downloadUI.tmp/dist")), std::string::npos) << log;
  EXPECT_EQ(log.find("Error downloading UI"), std::string::npos) << log;
  EXPECT_EQ(Tree(UI()), (std::set<std::string>{"index.html", "assets/", "assets/app.js"}));
  // Filled now: the next apply leaves it alone and asks nothing.
  auto again = Run(NewUiUpdater("", Url("two.tgz"), "dash"));
  EXPECT_NE(again.find("UI already exists, skip downloading"), std::string::npos) << again;
  EXPECT_EQ(RequestsAtLeast("single.zip", 1), 1u);
  EXPECT_EQ(Requests("two.tgz"), 0u);
}

TEST_F(Served, TwoRootsKeepTheirLayout) {
  // A folder that exists but is empty still counts as not filled, so the download goes ahead.
  fs::create_directories(UI());
  auto log = Run(NewUiUpdater(UI(), Url("two.tgz"), ""));
  EXPECT_EQ(log.find("Error downloading UI"), std::string::npos) << log;
  EXPECT_EQ(Tree(UI()), (std::set<std::string>{"dist/", "dist/index.html", "dist/assets/", "dist/assets/app.js", "b/",
                                                 "b/readme"}));
}

TEST_F(Served, FailuresAreLoggedAndLeaveTheFolderEmpty) {
  struct Case {
    std::string file, error;
  };
  std::string tmp = home_.File("downloadUI.tmp");
  for (const auto& c : std::vector<Case>{
           {"escape.zip", "can't extract compressed file: invalid file path: " + home_.File("evil.txt")},
           {"missing.zip", "can't extract compressed file: unknown or unsupported file type"},
           {"text.gz", "can't extract compressed file: "},
       }) {
    // The cases share one UI folder. If a failed case left anything in it, the next would log "UI
    // already exists" instead of its own error.
    auto log = Run(NewUiUpdater("", Url(c.file), "dash"));
    EXPECT_NE(log.find("Error downloading UI: " + c.error), std::string::npos) << c.file << "\n" << log;
    EXPECT_TRUE(Tree(UI()).empty()) << c.file;
    EXPECT_FALSE(fs::exists(home_.File("evil.txt")));
    // One request in the log also shows that a failed archive isn't fetched again.
    EXPECT_EQ(RequestsAtLeast(c.file, 1), 1u) << c.file;
  }
  SetLimitsForTesting({.archiveSize = 100});
  auto log = Run(NewUiUpdater("", Url("single.zip"), "dash"));
  // The limits are reset before the check, so later runs in this test have the defaults again.
  SetLimitsForTesting({});
  EXPECT_NE(log.find("Error downloading UI: can't download file: response body is larger than the limit of 100 bytes"),
            std::string::npos)
      << log;
  // Nothing is expected to listen on port 1, so the connection itself fails. The rest of the
  // message is left open because it comes from the network layer.
  auto refused = Run(NewUiUpdater("", "http://127.0.0.1:1/ui.zip", "dash"));
  EXPECT_NE(refused.find("Error downloading UI: can't download file: "), std::string::npos) << refused;
}

TEST_F(Served, NothingIsAskedWithoutAFolderOrWithAFilledOne) {
  // Automatic download is off here, so the run returns before its first log line.
  auto none = Run(NewUiUpdater("", Url("single.zip"), ""));
  EXPECT_EQ(none.find("External UI downloading"), std::string::npos) << none;
  // A single file of the user's own is enough to count as filled, and it must survive.
  WriteWhole(UI() + "/mine.txt", "keep");
  auto filled = Run(NewUiUpdater("", Url("single.zip"), "dash"));
  EXPECT_NE(filled.find("UI already exists, skip downloading"), std::string::npos) << filled;
  EXPECT_EQ(Tree(UI()), std::set<std::string>{"mine.txt"});
  EXPECT_EQ(Requests("single.zip"), 0u);
}

}  // namespace
}  // namespace zarvo::updater
