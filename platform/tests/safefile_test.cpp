/*
 * Exercises RegularFile and the path helpers on real files in a temporary folder, often checking
 * the outcome through separate system calls (stat, fcntl, flock) so that the tested code does not
 * merely confirm itself. One test covers what may be opened, one creation and truncation, one the
 * lock. Steps within a test build on each other: a later size, link count or lock result depends
 * on the writes, removals and unlocks before it.
 */
#include "platform/safefile.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/support/peers.h"

namespace zarvo::platform {
namespace {

using Access = RegularFile::Access;

// The descriptors of this process open on path, all close-on-exec (and at
// least one).
bool EveryDescriptorOfIsCloseOnExec(const std::string& path) {
  int found = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A link that cannot be read yields an empty path instead of throwing, and so is passed over.
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec) != path) continue;
    const int fd = std::stoi(e.path().filename().string());
    if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) return false;
    found++;
  }
  return found > 0;
}

TEST(SafeFile, OpensOnlyRegularFilesAndNeverFollowsALink) {
  testing::TempDir dir;
  const std::string file = dir.File("f"), link = dir.File("l"), fifo = dir.File("p");
  std::ofstream(file) << "abc";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_EQ(Lstat(file)->kind, FileKind::kRegular);
  EXPECT_EQ(Lstat(link)->kind, FileKind::kSymlink);
  EXPECT_EQ(Lstat(fifo)->kind, FileKind::kOther);
  EXPECT_EQ(Lstat(dir.path())->kind, FileKind::kDirectory);
  EXPECT_TRUE(IsNotExist(Lstat(dir.File("missing")).error()));

  // The link points at a regular file, so the refusal is about the link itself, with or without
  // creation.
  EXPECT_FALSE(RegularFile::Open(link, Access::kAppend, false));
  EXPECT_FALSE(RegularFile::Open(link, Access::kAppend, true));
  // A pipe without a reader would block a plain open for writing.
  auto p = RegularFile::Open(fifo, Access::kAppend, false);
  ASSERT_FALSE(p);
  EXPECT_TRUE(Is(p.error(), NotRegularFile()));
  EXPECT_TRUE(Is(RegularFile::Open(dir.path(), Access::kRead, false).error(), NotRegularFile()));

  auto f = RegularFile::Open(file, Access::kAppend, false);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write("def"));
  EXPECT_EQ(f->Stat()->size, 6u);
  EXPECT_TRUE(f->Stat()->SameFile(*Lstat(file)));
  EXPECT_TRUE(EveryDescriptorOfIsCloseOnExec(file));
  char buf[8] = {};
  auto r = RegularFile::Open(file, Access::kRead, false);
  ASSERT_TRUE(r);
  // The file now holds "abcdef"; from offset 2 only 4 bytes are left, so the read is shorter than
  // the 8-byte buffer.
  EXPECT_EQ(*r->ReadAt(buf, sizeof buf, 2), 4u);
  EXPECT_EQ(std::string(buf, 4), "cdef");
  // A removed file has no name left.
  EXPECT_EQ(f->Stat()->links, 1u);
  ASSERT_TRUE(RemoveFile(file));
  EXPECT_EQ(f->Stat()->links, 0u);
}

TEST(SafeFile, CreatesWithModeAndTruncates) {
  testing::TempDir dir;
  const std::string nested = dir.File("a/b/c");
  ASSERT_TRUE(MkdirAll(nested, 0700));
  // Repeating the call shows that folders already there are no error.
  ASSERT_TRUE(MkdirAll(nested, 0700));
  struct stat st{};
  ASSERT_EQ(::stat(nested.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto f = RegularFile::Open(nested + "/x", Access::kWrite, true, 0600);
  ASSERT_TRUE(f);
  ASSERT_EQ(::stat((nested + "/x").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(f->Write("12345"));
  ASSERT_TRUE(f->Truncate(0));
  EXPECT_EQ(f->Stat()->size, 0u);
  ASSERT_TRUE(Rename(nested + "/x", nested + "/y"));
  EXPECT_TRUE(IsNotExist(Lstat(nested + "/x").error()));
}

// Two open files of one lock file exclude each other, as two processes do.
TEST(SafeFile, LockExcludesAnotherOpenFile) {
  testing::TempDir dir;
  auto a = RegularFile::Open(dir.File("lock"), Access::kReadWrite, true);
  auto b = RegularFile::Open(dir.File("lock"), Access::kReadWrite, false);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Lock());
  // flock locks belong to the open file, not the process, so this separate open conflicts with a
  // even here. LOCK_NB turns the conflict into a failure instead of a hang.
  int fd = ::open(dir.File("lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_NE(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(a->Unlock());
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  // Closing fd gave up its lock; until then b could not have taken it.
  ASSERT_TRUE(b->Lock());
  ASSERT_TRUE(b->Unlock());
}

}  // namespace
}  // namespace zarvo::platform
