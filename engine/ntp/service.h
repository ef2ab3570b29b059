// The NTP service: measures the offset between this machine's clock and an
// NTP server at a fixed interval, keeps it as the engine clock's offset
// (clock.h) and, when asked, writes the measured time to the system clock.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "engine/common/async/context.h"
#include "engine/constant/adapters.h"

namespace zarvo::ntp {

class Service : public std::enable_shared_from_this<Service> {
 public:
  Service(std::string server, constant::DialerPtr dialer, std::chrono::nanoseconds interval,
          bool syncSystemTime);

  // Starts the update task (one measurement at once, then one per interval).
  void Start();
  // Cancels the update task without waiting for it; when it sees the
  // cancellation it sets the offset back to zero.
  void Stop();
  // One measurement: at most three attempts without pause between them.
  constant::Task<Result<void>> update();

  bool SyncSystemTime() const { return syncSystemTime_.load(); }

 private:
  static constant::Task<void> loopUpdate(std::shared_ptr<Service> self);

  std::string server_;
  constant::DialerPtr dialer_;
  std::chrono::nanoseconds interval_;
  std::pair<async::Context, async::CancelFunc> scope_;  // the task's context and its trigger
  uint64_t generation_;                                 // later services have larger ones
  std::atomic<bool> syncSystemTime_;
};

// Stops the current service, if any, and, unless server is empty or
// interval (minutes) is not positive, starts a new one that dials through
// the plain dialer or, when dialerProxy is named, through that proxy of
// tunnel.
void ReCreateNTPService(std::string server, int64_t interval, std::string dialerProxy,
                        constant::TunnelPtr tunnel, bool syncSystemTime);

}  // namespace zarvo::ntp
