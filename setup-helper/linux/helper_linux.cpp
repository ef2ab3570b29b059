// The Linux form of the setup helper's jobs. The user's identity is
// "S-1-22-1-<effective uid>", the session the audit login session; the
// migration walks the source through directory descriptors, never following
// a link, and gives each copy its final name with a rename that refuses to
// replace. `--ui` finds the host through its instance socket.
#include "setup-helper/linux/helper_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "apps/windows/config_dir.h"
#include "setup-helper/migrate.h"
#include "setup-helper/paths.h"
#include "setup-helper/setup_helper.h"

namespace zarvo::setuphelper {

namespace fs = std::filesystem;

PathRules NativePathRules() { return PathRules{}; }

namespace {

using Fd = instance::Fd;

Fd OpenPidfd(pid_t pid) { return Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

// Whether the process behind the pidfd ended within `timeout`.
bool EndsWithin(int pidfd, std::chrono::milliseconds timeout) {
  const auto deadline = instance::Clock::now() + timeout;
  return instance::WaitFd(pidfd, POLLIN, deadline);
}

[[noreturn]] void Fail(const char* code) { throw MigrationError(code); }

// A real folder: there, a directory, not a link.
void RequireRealDirectory(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) Fail("CONFIG_MIGRATION_PATH_INVALID");
}

uint64_t TickMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

std::vector<std::string> Entries(int dirfd) {
  std::vector<std::string> names;
  int dup = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) Fail("CONFIG_MIGRATION_REPARSE_POINT");
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    Fail("CONFIG_MIGRATION_REPARSE_POINT");
  }
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) throw fs::filesystem_error("directory_iterator", std::error_code(err, std::generic_category()));
  // Walk order is the names' order, so a refused run stops at the same
  // entry each time.
  std::sort(names.begin(), names.end());
  return names;
}

// Copies the open source to a new temporary file in `folder` and gives it
// the name `dest` without replacing anything there. False when the
// destination appeared meanwhile (the entry is skipped).
bool CopyNew(int src, mode_t mode, const fs::path& folder, const fs::path& dest) {
  fs::path tmp =
      folder / (".zarvo-migrate-" + std::to_string(::getpid()) + "-" + std::to_string(TickMs()) + ".tmp");
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) Fail("CONFIG_MIGRATION_COPY_FAILED");
  bool ok = true;
  {
    Fd o(out);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(src, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
          ok = false;
          break;
        }
        done += w;
      }
      if (!ok) break;
    }
    // The user's own bits; the folder is private to the user anyway.
    ok = ok && ::fchmod(out, mode & 0700) == 0 && ::fsync(out) == 0;
  }
  if (!ok) {
    ::unlink(tmp.c_str());
    Fail("CONFIG_MIGRATION_COPY_FAILED");
  }
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, dest.c_str(), RENAME_NOREPLACE) == 0) return true;
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the flag: a hard link refuses to replace too.
    if (::link(tmp.c_str(), dest.c_str()) == 0) {
      ::unlink(tmp.c_str());
      return true;
    }
    err = errno;
  }
  ::unlink(tmp.c_str());
  if (err == EEXIST) return false;
  Fail("CONFIG_MIGRATION_COPY_FAILED");
}

void CopyTree(int dirfd, const fs::path& rel, const fs::path& target, const PathRules& rules) {
  for (const std::string& name : Entries(dirfd)) {
    fs::path relative = rel / name;
    if (!IsSafeRelative(relative.string(), rules)) Fail("CONFIG_MIGRATION_PATH_INVALID");
    fs::path dest = target / relative;
    struct stat st {};
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode))
      Fail("CONFIG_MIGRATION_REPARSE_POINT");
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(dest.c_str(), 0700) != 0 && errno != EEXIST)
        throw fs::filesystem_error("create_directory", dest, std::error_code(errno, std::generic_category()));
      RequireRealDirectory(dest);
      // Opened without following: a folder swapped for a link meanwhile is
      // refused, not walked.
      Fd child(::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (child.get() < 0) Fail("CONFIG_MIGRATION_REPARSE_POINT");
      CopyTree(child.get(), relative, target, rules);
      continue;
    }
    RequireRealDirectory(dest.parent_path());
    struct stat dt {};
    if (::lstat(dest.c_str(), &dt) == 0) {
      if (S_ISDIR(dt.st_mode) || S_ISLNK(dt.st_mode)) Fail("CONFIG_MIGRATION_TARGET_INVALID");
      continue;  // an existing file is kept
    }
    if (errno != ENOENT) throw fs::filesystem_error("status", dest, std::error_code(errno, std::generic_category()));
    // A FIFO, socket or device has no content to copy (and opening a FIFO
    // would wait for a writer).
    if (!S_ISREG(st.st_mode)) Fail("CONFIG_MIGRATION_COPY_FAILED");
    Fd src(::openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat ot {};
    if (src.get() < 0 || ::fstat(src.get(), &ot) != 0 || !S_ISREG(ot.st_mode) || ot.st_ino != st.st_ino ||
        ot.st_dev != st.st_dev)
      Fail("CONFIG_MIGRATION_COPY_FAILED");
    CopyNew(src.get(), ot.st_mode, dest.parent_path(), dest);
  }
}

// The Linux calls of the migration; the folder routine is the host's own.
class LinuxMigrationFs final : public MigrationFs {
 public:
  void RequireRealDirectory(const std::string& path) override { setuphelper::RequireRealDirectory(path); }

  bool Exists(const std::string& path) override {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw fs::filesystem_error("status", path, std::error_code(errno, std::generic_category()));
  }

  std::string EnsureSecureConfigDir(const std::string& root, const std::string& sid) override {
    return desktop::EnsureSecureConfigDir(root, sid, desktop::SecureUserFolder).string();
  }

  void CopyTree(const std::string& source, const std::string& target) override {
    Fd top(::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (top.get() < 0) Fail("CONFIG_MIGRATION_REPARSE_POINT");
    setuphelper::CopyTree(top.get(), fs::path(), target, NativePathRules());
  }
};

// One line of /proc/<pid>/<file>'s text: the whole text, or the first
// field after `key` when a key is given.
std::optional<std::string> ProcText(uint32_t pid, const char* file, const char* key) {
  std::ifstream in("/proc/" + (pid ? std::to_string(pid) : std::string("self")) + "/" + file);
  if (!in) return std::nullopt;
  std::string line;
  if (!key) {
    if (!std::getline(in, line)) return std::nullopt;
    return line;
  }
  const std::string k = key;
  while (std::getline(in, line)) {
    if (line.compare(0, k.size(), k) != 0) continue;
    std::string real, effective;
    std::istringstream fields(line.substr(k.size()));
    if (fields >> real >> effective) return effective;
    return std::nullopt;
  }
  return std::nullopt;
}

class LinuxHelperActions final : public HelperActions {
 public:
  std::optional<std::string> CurrentUserSidString() override {
    return "S-1-22-1-" + std::to_string(::geteuid());
  }

  void MigrateUserConfig(const std::string& old_root, const std::string& new_root, const std::string& sid) override {
    LinuxMigrationFs fs;
    setuphelper::MigrateUserConfig(old_root, new_root, sid, fs, NativePathRules());
  }

  int CheckSameUser(uint32_t pid) override {
    // The pidfd pins the process: what /proc says is trusted only when it
    // is still running afterwards (else the number may be another's).
    Fd pidfd = OpenPidfd(static_cast<pid_t>(pid));
    if (pidfd.get() < 0) return kExitQueryFailed;
    auto uid = ProcText(pid, "status", "Uid:");
    auto session = ProcText(pid, "sessionid", nullptr);
    auto own_session = ProcText(0, "sessionid", nullptr);
    if (!uid || !session || !own_session) return kExitQueryFailed;
    pollfd p{pidfd.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) != 0) return kExitQueryFailed;
    bool same = "S-1-22-1-" + *uid == *CurrentUserSidString() && *session == *own_session;
    return same ? kExitOk : kExitOther;
  }

  int RequestUiClose(const UiCloseRequest& request) override {
    return RequestUiCloseAt(instance::DefaultInstancePaths(), request);
  }
};

}  // namespace

int RequestUiCloseAt(const instance::InstancePaths& paths, const UiCloseRequest& request) {
  const auto deadline = instance::Clock::now() + std::chrono::milliseconds(request.search_ms);
  // Without a lock file no host has run here.
  Fd lock(::open(paths.Lock().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (lock.get() < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return kExitOk;
    return errno == EACCES ? kExitDenied : kExitQueryFailed;
  }
  for (;;) {
    int error = 0;
    instance::Fd socket = instance::Connect(paths.Socket(), error);
    if (!socket && error == EACCES) return kExitDenied;
    if (socket) {
      auto peer = instance::PeerOf(socket.get());
      if (!peer) return kExitQueryFailed;
      if (peer->uid != ::geteuid()) return kExitDenied;
      // Another program serving the name is no desktop host: the lock
      // decides below.
      if (peer->pid != ::getpid() && instance::ProcessImage(peer->pid).filename() == request.image_name) {
        // The pidfd pins the process; what /proc said is its own only while
        // it still runs afterwards.
        Fd pidfd = OpenPidfd(peer->pid);
        if (pidfd.get() < 0 || EndsWithin(pidfd.get(), std::chrono::milliseconds(0))) return kExitQueryFailed;
        const std::string quit = instance::frames::EncodeRequest(instance::frames::kQuitMessage);
        if (::send(socket.get(), quit.data(), quit.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(quit.size()))
          return kExitFailed;
        return EndsWithin(pidfd.get(), std::chrono::milliseconds(request.exit_wait_ms)) ? kExitOk : kExitNotInTime;
      }
    }
    // No host answers: the lock says whether one still runs.
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      ::flock(lock.get(), LOCK_UN);
      return kExitOk;
    }
    if (errno != EWOULDBLOCK) return kExitQueryFailed;
    if (instance::Clock::now() >= deadline) return kExitNotInTime;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::unique_ptr<HelperActions> NewHelperActions() { return std::make_unique<LinuxHelperActions>(); }

}  // namespace zarvo::setuphelper
