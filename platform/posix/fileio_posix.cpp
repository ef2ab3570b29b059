#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <thread>

#include "platform/fileio.h"

namespace zarvo::platform {

namespace {

Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, Error::FromErrno(err));
}

Result<void> WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> WriteFileAtomic(const std::string& path, std::string_view bytes, unsigned new_mode) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
  struct stat st{};
  mode_t mode = static_cast<mode_t>(new_mode);
  bool existed = ::stat(path.c_str(), &st) == 0;
  if (existed) {
    mode = st.st_mode & 07777;
  } else {
    mode_t mask = ::umask(0);
    ::umask(mask);
    mode &= ~mask;
  }
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  for (int i = 0; i < 16 && fd < 0; i++) {
    std::string name = ".";
    name.append(target.filename().string()).append(".tmp").append(std::to_string(rng() % 1000000000));
    tmp = (dir / name).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return Fail(SysError("open", tmp, errno));
  }
  if (fd < 0) return Fail(SysError("open", tmp, EEXIST));
  auto fail = [&](Error e) -> Result<void> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  if (auto w = WriteAll(fd, bytes); !w) return fail(Errorf("write {}: {}", tmp, w.error()));
  if (::fchmod(fd, mode) != 0) return fail(SysError("chmod", tmp, errno));
  if (::fsync(fd) != 0) return fail(SysError("sync", tmp, errno));
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(SysError("rename", path, err));
  }
  // The rename itself must reach the disk.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

struct FileLock::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);  // closing drops the lock
  }
};

FileLock::FileLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileLock::~FileLock() = default;

Result<std::unique_ptr<FileLock>> FileLock::Acquire(const std::string& path, unsigned mode,
                                                    std::chrono::milliseconds wait) {
  auto impl = std::make_unique<Impl>();
  impl->fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  if (impl->fd < 0) return Fail(SysError("open", path, errno));
  auto deadline = std::chrono::steady_clock::now() + wait;
  // flock has no timed form: try, then retry in short steps until the
  // deadline, as other embedded stores do.
  for (;;) {
    if (::flock(impl->fd, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR) return Fail(SysError("flock", path, errno));
    if (std::chrono::steady_clock::now() >= deadline) return Fail(Error("timeout"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::unique_ptr<FileLock>(new FileLock(std::move(impl)));
}

}  // namespace zarvo::platform
