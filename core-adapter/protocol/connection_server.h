// The connections of the per-user socket: one thread each, within bounds.
// A connection beyond the count, one whose thread cannot start, and one
// whose unfinished line no longer fits the shared buffer budget are refused
// alone (closed, and said so in the log); the core and the other
// connections go on.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core-adapter/protocol/line_protocol.h"
#include "engine/common/errors/errors.h"
#include "platform/localipc.h"

namespace zarvo::coreadapter::protocol {

struct ConnectionLimits {
  // Connections served at once.
  size_t max_connections = 128;
  // Bytes the request buffers of all connections hold together: four
  // request lines of the largest size.
  size_t max_buffered = 4 * kMaxRequestLine;
};

// Runs a task on a thread of its own, detached; an error when the thread
// cannot be made (the task is then dropped unrun).
using ThreadStarter = std::function<Result<void>(std::function<void()> task)>;
Result<void> StartDetachedThread(std::function<void()> task);

class ConnectionServer {
 public:
  // closer: closes the listener after a stop method. log: one line for the
  // core log (at most one a second per kind of refusal).
  ConnectionServer(RequestHandler& handler, std::function<void()> closer,
                   std::function<void(std::string_view)> log, ConnectionLimits limits = {},
                   ThreadStarter start = StartDetachedThread);

  // Serves ch on a thread of its own, or refuses it.
  void Accept(std::unique_ptr<platform::ByteChannel> ch);

  size_t Open() const;
  size_t Buffered() const;

  // Shared with the connection threads, which may outlive the server.
  struct State;

 private:
  std::shared_ptr<State> state_;
  ThreadStarter start_;
};

}  // namespace zarvo::coreadapter::protocol
