/*
 * Keeps one instance per user with a flock on a lock file and lets other processes talk to the
 * owner over a Unix socket in the same folder. InstanceLock::Create opens the descriptor that
 * Acquire retries on, so it comes first. The server gathers bytes per connection until they
 * decode, answers once and closes; the client connects anew for each exchange. Both sides compare
 * the peer's uid with their own before exchanging data.
 */
#include "apps/windows/host/linux/instance_linux.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>


namespace zarvo::desktophost {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void ThrowErrno(const std::string& what) { throw std::system_error(errno, std::generic_category(), what); }

// The folder must be a real folder of this user; it is made 0700.
void PrepareFolder(const fs::path& dir) {
  // An existing entry is no error here, as the checks below decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) ThrowErrno("mkdir " + dir.string());
  struct stat st {};
  // With lstat a symbolic link is seen as a link and fails the folder test, even when it points to
  // a folder.
  if (::lstat(dir.c_str(), &st) != 0) ThrowErrno("lstat " + dir.string());
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    throw std::system_error(EPERM, std::generic_category(), dir.string() + " is not a folder of this user");
  // An existing folder may have other permission bits, and mkdir's mode is subject to the umask.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) ThrowErrno("chmod " + dir.string());
}

sockaddr_un Address(const fs::path& path) {
  auto addr = instance::SocketAddress(path);
  if (!addr) throw std::system_error(ENAMETOOLONG, std::generic_category(), path.string());
  return *addr;
}

}  // namespace

InstanceLock::~InstanceLock() {
  // Closing the only descriptor of this open file also drops the flock.
  if (fd_ >= 0) ::close(fd_);
}

EntryPlatform::Lock InstanceLock::Create() {
  try {
    PrepareFolder(paths_.folder);
  } catch (const std::system_error&) {
    return EntryPlatform::Lock::kFailed;
  }
  fd_ = ::open(paths_.Lock().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) return EntryPlatform::Lock::kFailed;
  // When the lock is held elsewhere, fd_ stays open so that Acquire can try again.
  if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
    held_ = true;
    return EntryPlatform::Lock::kOwned;
  }
  return errno == EWOULDBLOCK ? EntryPlatform::Lock::kHeldElsewhere : EntryPlatform::Lock::kFailed;
}

bool InstanceLock::Acquire(std::chrono::milliseconds wait) {
  if (fd_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return held_ = true;
    // The deadline is tested after a try, so a wait of 0 still tries once. Any error but a held
    // lock ends the wait.
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void InstanceLock::Release() {
  // The file itself stays: after an unlink, one process could lock the old file and another a new
  // one of the same name.
  if (fd_ >= 0 && held_) ::flock(fd_, LOCK_UN);
  held_ = false;
}

InstanceServer::InstanceServer(const InstancePaths& paths, Handler handler, Watch watch)
    : path_(paths.Socket()), handler_(std::move(handler)), watch_(std::move(watch)) {
  PrepareFolder(paths.folder);
  sockaddr_un addr = Address(path_);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) ThrowErrno("socket");
  // Only the lock's owner gets here: a socket left behind by a crashed run
  // is replaced.
  ::unlink(path_.c_str());
  // With this umask bind creates the socket as 0600 at once. The umask is process-wide, so the old
  // one is put back right after.
  mode_t old = ::umask(0177);
  int b = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  ::umask(old);
  if (b != 0 || ::chmod(path_.c_str(), 0600) != 0 || ::listen(listen_fd_, 16) != 0) {
    // Saved first, since close may overwrite errno. A throwing constructor runs no destructor, so
    // the descriptor is closed here.
    int e = errno;
    ::close(listen_fd_);
    throw std::system_error(e, std::generic_category(), "listen " + path_.string());
  }
  watch_.add(listen_fd_);
}

InstanceServer::~InstanceServer() {
  // Finish is not used here because it erases from the map being walked.
  for (auto& [fd, bytes] : pending_) {
    watch_.remove(fd);
    ::close(fd);
  }
  if (listen_fd_ >= 0) {
    watch_.remove(listen_fd_);
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
}

void InstanceServer::Finish(int fd) {
  // Unwatched before the close, as the next accept may reuse the number.
  watch_.remove(fd);
  pending_.erase(fd);
  ::close(fd);
}

bool InstanceServer::OnReadable(int fd) {
  if (fd == listen_fd_) {
    for (;;) {
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) break;
      // Another user's connection is closed before a byte is read.
      auto peer = instance::PeerOf(c);
      if (!peer || peer->uid != ::geteuid()) {
        ::close(c);
        continue;
      }
      // The empty entry marks the descriptor as an accepted connection; OnReadable turns down
      // numbers not in the map.
      pending_[c];
      watch_.add(c);
    }
    return true;
  }
  auto it = pending_.find(fd);
  if (it == pending_.end()) return false;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n > 0) {
      it->second.append(buf, static_cast<size_t>(n));
      // The whole buffer is decoded again after each read. An invalid frame is answered with 0
      // without calling the handler.
      auto d = frames::DecodeRequest(it->second);
      if (d.status == frames::Decoded::kNeedMore) continue;
      uint32_t result = d.status == frames::Decoded::kRequest ? handler_(d.request) : 0;
      std::string answer = frames::EncodeAnswer(result);
      (void)!::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      Finish(fd);
      return false;
    }
    // Drained for now; the partial request waits in pending_ for the next call.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (n < 0 && errno == EINTR) continue;
    Finish(fd);  // closed before a whole request
    return false;
  }
}

InstanceProbe::Ms InstanceClient::Now() {
  return std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now().time_since_epoch());
}

void InstanceClient::Sleep(Ms ms) { std::this_thread::sleep_for(ms); }

bool InstanceClient::Find() {
  int error = 0;
  instance::Fd s = instance::Connect(paths_.Socket(), error);
  if (!s) return false;
  auto peer = instance::PeerOf(s.get());
  // Find also compares the executable's file name, which Exchange does not.
  return peer && peer->uid == ::geteuid() && instance::ProcessImage(peer->pid).filename() == image_;
}

std::optional<uint32_t> InstanceClient::Exchange(const std::string& frame, Ms timeout) {
  // Set before connecting, so the connect uses up part of the timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int error = 0;
  instance::Fd s = instance::Connect(paths_.Socket(), error);
  if (!s) return std::nullopt;
  auto peer = instance::PeerOf(s.get());
  if (!peer || peer->uid != ::geteuid()) return std::nullopt;
  return instance::Exchange(s.get(), frame, deadline);
}

std::optional<uint32_t> InstanceClient::Ping(Ms timeout) {
  return Exchange(frames::EncodeRequest(frames::kPingMessage), timeout);
}

std::optional<uint32_t> InstanceClient::HandOver(std::u16string_view link, Ms timeout) {
  return Exchange(frames::EncodeHandOver(frames::kHandOverTag, frames::HandOverBytes(link)), timeout);
}

bool InstanceClient::Quit(Ms timeout) {
  // Any answer counts as success, 0 included.
  return Find() && Exchange(frames::EncodeRequest(frames::kQuitMessage), timeout).has_value();
}

}  // namespace zarvo::desktophost
