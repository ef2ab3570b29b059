// The Linux form of update installation. The core stages "<sha256>.tar.gz";
// the lock is a read-only descriptor opened without following a link,
// whose identity must still be the path's after the core's second check,
// and the package's SHA-256 is read through it. Linux has no installer and
// no embedded signature: after the checks the host says so and stops, and
// the command-line check refuses every package it can open.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "apps/windows/envelope.h"
#include "apps/windows/updates.h"

namespace zarvo::desktop {

namespace fs = std::filesystem;

namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

class FdLock final : public UpdatePlatform::Lock {
 public:
  FdLock(int fd, const struct stat& st) : fd_(fd), st_(st) {}
  ~FdLock() override { ::close(fd_); }

  bool Unchanged(const fs::path& path, std::string_view sha256) override {
    struct stat now {}, at_path {};
    if (::fstat(fd_, &now) != 0 || ::lstat(path.c_str(), &at_path) != 0) return false;
    if (!S_ISREG(at_path.st_mode) || !SameFile(now, st_) || !SameFile(at_path, st_)) return false;
    crypto_hash_sha256_state h;
    crypto_hash_sha256_init(&h);
    unsigned char buf[65536];
    for (off_t at = 0;;) {
      ssize_t n = ::pread(fd_, buf, sizeof buf, at);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return false;
      if (n == 0) break;
      crypto_hash_sha256_update(&h, buf, static_cast<unsigned long long>(n));
      at += n;
    }
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&h, digest);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : digest) {
      hex.push_back(kHex[c >> 4]);
      hex.push_back(kHex[c & 15]);
    }
    return hex == sha256;
  }

 private:
  int fd_;
  struct stat st_;
};

int OpenNoFollow(const fs::path& path) { return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); }

class LinuxUpdates final : public UpdatePlatform {
 public:
  bool PackageName(const fs::path& path, std::string_view sha256) override {
    if (sha256.size() != 64) return false;
    for (char c : sha256)
      if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return path.filename().string() == std::string(sha256) + ".tar.gz";
  }
  bool SafePath(const fs::path& path) override {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  }
  std::unique_ptr<Lock> LockPackage(const fs::path& path) override {
    int fd = OpenNoFollow(path);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return nullptr;
    }
    return std::make_unique<FdLock>(fd, st);
  }
  // The staged package's content was checked against the core's digest;
  // there is no embedded signature to check here.
  std::optional<std::string> Verify(const fs::path&, std::string_view, Lock&) override { return std::nullopt; }
  std::string RunInstaller(const fs::path&, bool, std::unique_ptr<Lock>) override {
    return ErrorReply("UPDATE_INSTALL_FAILED", "无法启动安装器，当前版本保持运行。");
  }
  int VerifyCommandLine(const fs::path& path, std::string_view) override {
    int fd = OpenNoFollow(path);
    if (fd < 0) return 2;
    ::close(fd);
    return 1;
  }
};

}  // namespace

std::unique_ptr<UpdatePlatform> NewUpdatePlatform() { return std::make_unique<LinuxUpdates>(); }

}  // namespace zarvo::desktop
