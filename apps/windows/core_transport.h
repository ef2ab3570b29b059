// The host's side of the core's per-user endpoint (the named pipe on
// Windows, the Unix socket on Linux), reached through platform/localipc.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

namespace zarvo::desktop {

using Deadline = std::chrono::steady_clock::time_point;

class CoreConnection {
 public:
  virtual ~CoreConnection() = default;
  // Moves at most buf.size() bytes in one read or write; 0 when the core
  // closed its end. Raises "IPC_TIMEOUT" once `deadline` has passed, the
  // system's error otherwise.
  virtual size_t Transfer(bool write, std::span<char> buf, Deadline deadline) = 0;
  // The process serving this very connection; 0 when unknown.
  virtual uint32_t ServerProcessId() = 0;
};

class CoreTransport {
 public:
  enum class Dial { kConnected, kAbsent, kFailed };
  virtual ~CoreTransport() = default;
  // A connection, waiting at most `busy` for a free instance. *why tells
  // an absent endpoint (no core) from another failure.
  virtual std::unique_ptr<CoreConnection> Connect(std::chrono::milliseconds busy, Dial* why) = 0;
  // Whether a core serves within `wait`; *absent when there was no
  // endpoint at all.
  virtual bool WaitForCore(std::chrono::milliseconds wait, bool* absent) = 0;
};

// The form over platform/localipc.h.
std::unique_ptr<CoreTransport> NewLocalCoreTransport();

}  // namespace zarvo::desktop
