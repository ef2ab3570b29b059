// The HTTPS debugging commands of the core (mitm.*): settings, CA, the
// running proxy and its owner lease. One per core object.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core-adapter/system/mitm/ca.h"
#include "core-adapter/system/mitm/proxy.h"
#include "core-adapter/system/mitm/recorder.h"

namespace zarvo::coreadapter::mitm {

class Debugging {
 public:
  // mainLock is the core's main lock: the commands run under it, and the
  // lease watcher takes it after stopping a proxy whose owner ended.
  Debugging(std::mutex& mainLock, ProxyFactory factory, std::function<Clock::time_point()> clock = {});
  // Stops a running proxy and waits for the lease watchers; the caller
  // must not hold the main lock.
  ~Debugging();
  Debugging(const Debugging&) = delete;
  Debugging& operator=(const Debugging&) = delete;

  // mitm.get, mitm.set, mitm.configure, mitm.certificate, mitm.records,
  // mitm.clear: the reply's JSON.
  Result<std::string> commandLocked(const std::string& dataDir, std::string_view method,
                                    std::string_view payload);
  // mitm.key.setup: always MITM_UNAVAILABLE.
  Result<void> setupKeyLocked(std::string_view payload);
  // The desktop exit: stops a running proxy and forgets it.
  void stopLocked();

  std::shared_ptr<mitmRecorder> recorder() const { return records_; }

 private:
  bool runningLocked() const;
  Result<std::string> viewLocked(const mitmSettings& s) const;
  Result<void> startLocked(const mitmSettings& s, uint32_t ownerPid);
  void watch(std::shared_ptr<class mitmOwnerLease> lease, std::shared_ptr<mitmProxy> proxy);

  std::mutex& main_;
  ProxyFactory factory_;
  std::function<Clock::time_point()> clock_;
  std::shared_ptr<mitmProxy> proxy_;  // guarded by main_
  std::shared_ptr<mitmRecorder> records_ = std::make_shared<mitmRecorder>();
  // Lease watchers, joined when the object goes (finished ones on the way).
  std::mutex watchersMu_;
  std::vector<std::pair<std::thread, std::shared_ptr<bool>>> watchers_;
};

}  // namespace zarvo::coreadapter::mitm
