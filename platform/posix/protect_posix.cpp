// Secrets sealed with XSalsa20-Poly1305 (libsodium's secret box) under a
// 32-byte key in a file of its own: 0600, owned by the user, in a 0700
// folder outside the core's data folder, never followed through a link.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "platform/protect.h"

namespace zarvo::platform {

namespace {

constexpr std::string_view kMagic = "ZPS1";
constexpr size_t kKeySize = crypto_secretbox_KEYBYTES;

// Guards pathOverride. Both are function statics, built on first use, so they work even when
// called during static initialisation.
std::mutex& pathMu() {
  static std::mutex mu;
  return mu;
}
std::string& pathOverride() {
  static std::string p;
  return p;
}

Error sysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, Error::FromErrno(err));
}

std::string defaultKeyPath() {
  // Only an absolute XDG_DATA_HOME counts; a relative one would make the key's place depend on the
  // working directory.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/zarvo/protect.key";
  const char* home = std::getenv("HOME");
  return std::string(home && *home ? home : "/") + "/.local/share/zarvo/protect.key";
}

// Creates each missing folder of path's parent; the last one gets 0700.
Result<void> makeKeyFolder(const std::string& keyPath) {
  std::string dir = keyPath.substr(0, keyPath.rfind('/'));
  // Stops at every slash and at the end: "/home/u/.local" gives "/home", "/home/u" and
  // "/home/u/.local". Starting at 1 skips the root, and folders that exist already are kept with
  // their mode.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string part = dir.substr(0, i);
    if (::mkdir(part.c_str(), i == dir.size() ? 0700 : 0755) != 0 && errno != EEXIST)
      return Fail(sysError("mkdir", part, errno));
  }
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0) return Fail(sysError("stat", dir, errno));
  // An existing folder may be readable by others but not writable, since write access would let
  // them replace the key file.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
    return Fail(Error("key folder " + dir + " is not a private folder of this user"));
  return {};
}

Result<std::string> readKey(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open", path, errno));
  struct stat st{};
  std::string key(kKeySize, '\0');
  // The checks use the open descriptor, so they hold for the very file that is read, even if the
  // path is changed meanwhile.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0 &&
            st.st_size == static_cast<off_t>(kKeySize);
  ssize_t n = ok ? ::read(fd, key.data(), kKeySize) : -1;
  ::close(fd);
  if (!ok) return Fail(Error("key file " + path + " is not a 0600 file of " + std::to_string(kKeySize) + " bytes owned by this user"));
  if (n != static_cast<ssize_t>(kKeySize)) return Fail(Error("read " + path + ": short key"));
  return key;
}

// Writes a fresh key beside the target and links it into place, so two
// processes creating it at once end up with the same key.
Result<std::string> createKey(const std::string& path) {
  if (auto r = makeKeyFolder(path); !r) return Fail(r.error());
  std::string key(kKeySize, '\0');
  randombytes_buf(key.data(), key.size());
  std::string tmp = path + ".new-" + std::to_string(::getpid()) + "-" + std::to_string(randombytes_random());
  // O_EXCL refuses a name that exists, so the key goes only into a file created here, with mode
  // 0600 from the start.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(sysError("open", tmp, errno));
  bool ok = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
  // Saved before close and unlink, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (!ok) {
    ::unlink(tmp.c_str());
    sodium_memzero(key.data(), key.size());
    return Fail(sysError("write", tmp, err));
  }
  // link fails if the target exists, where rename would replace it and make data sealed with the
  // earlier key unreadable. The full, synced content appears under the final name in one step.
  int linked = ::link(tmp.c_str(), path.c_str());
  err = errno;
  ::unlink(tmp.c_str());
  if (linked != 0) {
    sodium_memzero(key.data(), key.size());
    // Another process was first; its key is the one to use, and ours has been wiped.
    if (err == EEXIST) return readKey(path);
    return Fail(sysError("link", path, err));
  }
  return key;
}

// Reads the key file anew on each call. Only a missing file leads to createKey, and only when
// sealing; a file that fails the checks of readKey stays an error and is left untouched.
Result<std::string> loadKey(bool create) {
  // Must come before the random functions are used. A result of 1 means already initialised and is
  // no failure.
  if (sodium_init() < 0) return Fail(Error("libsodium could not be initialised"));
  std::string path = ProtectionKeyPath();
  auto key = readKey(path);
  if (key || !create || !Is(key.error(), std::errc::no_such_file_or_directory)) return key;
  return createKey(path);
}

}  // namespace

// Takes effect with the next seal or open, as the path is asked for each time. An empty path
// brings back the default.
void SetProtectionKeyPath(std::string path) {
  std::lock_guard lock(pathMu());
  pathOverride() = std::move(path);
}

std::string ProtectionKeyPath() {
  std::lock_guard lock(pathMu());
  return pathOverride().empty() ? defaultKeyPath() : pathOverride();
}

Result<std::string> ProtectData(std::string_view plain) {
  auto key = loadKey(true);
  if (!key) return Fail(key.error());
  std::string out(kMagic);
  // The layout is magic, nonce, authentication tag, ciphertext: 4 + 24 + 16 bytes and the length
  // of the secret, so 5 bytes become 49.
  out.resize(kMagic.size() + crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  auto* nonce = reinterpret_cast<unsigned char*>(out.data() + kMagic.size());
  // A fresh nonce for each seal is vital: two secrets under the same key and nonce would reveal
  // their XOR. It is no secret and travels with the data.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), nonce, reinterpret_cast<const unsigned char*>(key->data()));
  sodium_memzero(key->data(), key->size());
  return out;
}

const Error& ErrSealedUnreadable() {
  // Never freed, so the reference stays valid while other statics are being destroyed.
  static const Error* e = new Error("protected data cannot be opened");
  return *e;
}

Result<std::string> UnprotectData(std::string_view sealed) {
  constexpr size_t head = kMagic.size() + crypto_secretbox_NONCEBYTES;
  // The shortest valid input, an empty secret, has 44 bytes. This test also keeps the subtraction
  // for the plain size from wrapping below zero.
  if (sealed.size() < head + crypto_secretbox_MACBYTES || !sealed.starts_with(kMagic))
    return Fail(Error::Wrapping("protected data is damaged", {ErrSealedUnreadable()}));
  auto key = loadKey(false);
  // Without the key file the data can no longer be opened, so this case also carries
  // ErrSealedUnreadable. Other key errors, such as wrong permissions, are passed on without it
  // because they may be cured.
  if (!key && Is(key.error(), std::errc::no_such_file_or_directory))
    return Fail(Error::Wrapping(key.error().Text(), {ErrSealedUnreadable(), key.error()}));
  if (!key) return Fail(key.error());
  const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data() + kMagic.size());
  std::string plain(sealed.size() - head - crypto_secretbox_MACBYTES, '\0');
  int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
                                      sealed.size() - head, nonce, reinterpret_cast<const unsigned char*>(key->data()));
  // Wiped before the result is looked at, so that it happens on failure too.
  sodium_memzero(key->data(), key->size());
  if (rc != 0)
    return Fail(Error::Wrapping("protected data is damaged or was sealed with another key", {ErrSealedUnreadable()}));
  return plain;
}

}  // namespace zarvo::platform
