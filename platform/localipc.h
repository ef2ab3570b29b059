// The per-user local channel of the core process. On Linux: a Unix-domain
// socket in a per-user folder computed from the uid alone (so the core, its
// stop client and the desktop host agree without sharing an environment),
// guarded by a lock file held for the core's life, with the peer's uid
// checked on every connection. On Windows: the per-user named pipe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

// A byte stream: one accepted or dialled connection, or standard
// input/output.
class ByteChannel {
 public:
  virtual ~ByteChannel() = default;
  // Some bytes; 0 at the end of input.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // All of bytes or an error (a closed peer is an error, never a signal).
  virtual Result<void> WriteAll(std::string_view bytes) = 0;
  // Ends the channel; Read and WriteAll fail afterwards.
  virtual void Close() = 0;
  // The peer has closed its end entirely, so nothing written can reach it
  // any more (a peer that only ended its sending side still reads). False
  // where the channel cannot tell.
  virtual bool PeerGone() { return false; }
  // Bounds every later Read and WriteAll to `timeout` (a caller with one
  // deadline for a whole exchange sets what is left before each call);
  // a read or write that runs out fails with errs::DeadlineExceeded().
  // Channels that cannot time out ignore it.
  virtual void SetIoTimeout(std::chrono::milliseconds timeout) { (void)timeout; }
  // The process at the other end of a dialled connection, as the system
  // reports it for this very connection (Linux: SO_PEERCRED; Windows: the
  // pipe's server process); 0 when unknown.
  virtual uint32_t PeerProcessId() { return 0; }
};

// Standard input and standard output as one channel.
std::unique_ptr<ByteChannel> StdioChannel();

// The user's identity in the name of the channel ("S-1-22-1-<uid>" on
// Linux, the SID on Windows) and the channel's path.
std::string LocalUserIdentity();
std::string LocalChannelPath();

// The error of DialLocal when no core of this user listens.
const Error& ErrLocalNotExist();

class LocalListener {
 public:
  // Opens the channel of this user as its first instance: fails when
  // another process of the user serves it. A leftover of a crashed server
  // is replaced.
  static Result<std::unique_ptr<LocalListener>> Listen();
  virtual ~LocalListener() = default;
  // The next connection of this user; connections of any other user are
  // closed unread. ErrListenerClosed() once Close has run.
  virtual Result<std::unique_ptr<ByteChannel>> Accept() = 0;
  // Stops accepting and removes this listener's own endpoint. Safe from any
  // thread, more than once.
  virtual void Close() = 0;
};

const Error& ErrListenerClosed();

// Connects to this user's channel, waiting at most `wait`. ErrLocalNotExist
// when nothing serves it. Reads and writes on the connection time out after
// `io_timeout`.
Result<std::unique_ptr<ByteChannel>> DialLocal(std::chrono::milliseconds wait, std::chrono::milliseconds io_timeout);

}  // namespace zarvo::platform
