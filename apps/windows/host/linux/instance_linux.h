// The Linux form of the single instance: the lock file zarvo-ui-<SID>.lock
// held with flock for the run (the instance mutex), and the Unix socket
// zarvo-ui-<SID> (mode 0600) in the same 0700 folder, the core's socket
// folder, standing in for the main window's messages (instance_frames.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "apps/windows/host/activation.h"
#include "apps/windows/host/entry.h"
#include "apps/windows/host/instance_frames.h"
#include "apps/windows/instance/client_linux.h"

namespace zarvo::desktophost {

// The folder is made 0700 when missing and must be the user's.
using InstancePaths = instance::InstancePaths;

using instance::DefaultInstancePaths;

class InstanceLock {
 public:
  explicit InstanceLock(InstancePaths paths) : paths_(std::move(paths)) {}
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  EntryPlatform::Lock Create();
  // Takes the lock within `wait` (0: one try). The wait follows the lock's
  // release in steps of 10 ms.
  bool Acquire(std::chrono::milliseconds wait);
  void Release();

 private:
  InstancePaths paths_;
  int fd_ = -1;
  bool held_ = false;
};

// The socket's server side, driven by the owner's main loop: it reports the
// descriptors to watch, and each readable one is handed back. A connection
// of another uid is closed before a byte is read; a request is answered by
// `handler` (on the loop's thread) with its 4-byte result.
class InstanceServer {
 public:
  using Handler = std::function<uint32_t(const frames::Request&)>;
  struct Watch {
    std::function<void(int fd)> add;     // watch fd for input
    std::function<void(int fd)> remove;  // stop watching fd (before it closes)
  };
  // Raises std::system_error when the socket cannot be opened.
  InstanceServer(const InstancePaths& paths, Handler handler, Watch watch);
  ~InstanceServer();
  InstanceServer(const InstanceServer&) = delete;
  InstanceServer& operator=(const InstanceServer&) = delete;

  int ListenFd() const { return listen_fd_; }
  // For every readable descriptor: the listening one accepts, a connection
  // reads on. Returns false when the descriptor is closed now.
  bool OnReadable(int fd);

 private:
  void Finish(int fd);

  std::filesystem::path path_;
  Handler handler_;
  Watch watch_;
  int listen_fd_ = -1;
  std::map<int, std::string> pending_;  // connection -> bytes so far
};

// The client side: a second start's probe, `--shutdown`'s quit request.
// The server must run as this user, and the process behind it must be an
// executable named `image` (its /proc/<pid>/exe).
class InstanceClient final : public InstanceProbe {
 public:
  InstanceClient(InstancePaths paths, std::string image = "zarvo") : paths_(std::move(paths)), image_(std::move(image)) {}

  Ms Now() override;
  void Sleep(Ms ms) override;
  bool Find() override;
  std::optional<uint32_t> Ping(Ms timeout) override;
  std::optional<uint32_t> HandOver(std::u16string_view link, Ms timeout) override;
  // Sends the quit request; false when no instance answered.
  bool Quit(Ms timeout);
  // One request and its answer (tests send malformed frames).
  std::optional<uint32_t> Exchange(const std::string& frame, Ms timeout);

 private:
  InstancePaths paths_;
  std::string image_;
};

}  // namespace zarvo::desktophost
