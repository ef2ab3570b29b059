// Zero-copy moves between two kernel sockets through an in-kernel pipe
// (Linux splice). Portable code asks Open() and falls back to a buffered
// copy when the OS has no such service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

// A socket's native handle (an fd here, a SOCKET on Windows).
using NativeSocket = std::intptr_t;

class SplicePipe {
 public:
  // A new pipe, as large as the user's pipe budget allows. "splice is not
  // supported" where the OS lacks it.
  static Result<std::unique_ptr<SplicePipe>> Open();
  // A pipe holds two descriptors and kernel pages counted against the
  // user's pipe budget, so a copy holds one only while bytes move: it takes
  // one from this thread's pool of idle pipes (or a new one) and hands it
  // back when it waits. Recycle keeps an empty full-size pipe for the next
  // taker on this thread; a pipe holding bytes, a small one or one beyond
  // the pool's size is closed.
  static Result<std::unique_ptr<SplicePipe>> Acquire();
  static void Recycle(std::unique_ptr<SplicePipe> pipe);
  // Idle pipes in this thread's pool.
  static size_t PooledOnThisThread();
  virtual ~SplicePipe() = default;

  struct Step {
    size_t n = 0;             // bytes moved
    bool would_block = false; // the socket has nothing to give / no room now
  };
  // Moves up to max bytes from a non-blocking socket into the pipe. n == 0
  // without would_block is the end of the stream.
  virtual Result<Step> FromSocket(NativeSocket fd, size_t max) = 0;
  // Moves what the pipe holds into a non-blocking socket.
  virtual Result<Step> ToSocket(NativeSocket fd) = 0;
  // Bytes waiting in the pipe.
  virtual size_t Buffered() const = 0;
  // How many bytes the pipe can hold.
  virtual size_t Capacity() const = 0;
};

}  // namespace zarvo::platform
