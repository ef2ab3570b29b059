// The synchronous in-memory pipe each stream receives its data through: a
// write returns only when readers have taken every byte, the pipe closed or
// the write deadline passed. Both ends are thread-safe.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/common/async/mutex.h"
#include "engine/common/async/notifier.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/deadline/deadline.h"

namespace zarvo::anytls {

using net::Task;

class Pipe {
 public:
  // Reader end: at least one byte per read, the closing error once the
  // pipe closed, "i/o timeout" once the read deadline passed.
  Task<Result<size_t>> Read(net::Bytes b);
  // Writer end: all of d, or the error with the count taken so far in
  // *taken. Empty data is offered once, so one reader returns 0 for it.
  Task<Result<size_t>> Write(net::ConstBytes d, size_t* taken = nullptr);

  // Close the reader end with e (nothing: the closed-pipe error) or the
  // writer end with e (nothing: end of stream). The first error of each end
  // is kept; the pipe closes once.
  void CloseRead(std::optional<Error> e = std::nullopt);
  void CloseWrite(std::optional<Error> e = std::nullopt);

  // The closed-pipe error once the pipe is closed.
  Result<void> SetReadDeadline(net::Deadline d);
  Result<void> SetWriteDeadline(net::Deadline d);

  bool Done() const;

 private:
  Error ReadCloseError() const;   // under mu_
  Error WriteCloseError() const;  // under mu_

  mutable std::mutex mu_;
  async::Mutex wr_mu_;
  async::Notifier changed_;
  bool done_ = false;
  std::optional<Error> rerr_, werr_;
  // The writer's offer: the bytes not taken yet.
  bool offering_ = false;
  const uint8_t* offer_ = nullptr;
  size_t offer_len_ = 0;
  net::deadline::PipeDeadline read_deadline_, write_deadline_;
};
using PipePtr = std::shared_ptr<Pipe>;

// A one-shot watch: action runs on ex after d unless the returned stop
// operation ran first. Stopping twice, or after the action, does nothing.
using StopFunc = std::function<void()>;
StopFunc NewDeadlineWatcher(const net::Executor& ex, std::chrono::steady_clock::duration d,
                            std::function<void()> action);

}  // namespace zarvo::anytls
