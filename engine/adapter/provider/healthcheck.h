// The health checker of a proxy provider: URL tests of every proxy of the
// provider's list against its test URL and the extra URLs groups register,
// periodically (optionally only while the provider is in use) and on
// demand, coalesced and at most ten at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/singledo/singledo.h"
#include "engine/constant/adapters.h"

namespace zarvo::provider {

using async::Task;
using utils::IntRanges;

// URL tests of one check running at once.
inline constexpr size_t kMaxCheckConcurrency = 10;

class HealthCheck : public std::enable_shared_from_this<HealthCheck> {
 public:
  struct extraOption {
    IntRanges<uint16_t> expectedStatus;
    std::set<std::string> filters;
  };

  // timeout in milliseconds (0: 5000), interval in seconds. Without a URL
  // the interval is 0 and any status is accepted.
  HealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, uint32_t timeout, uint32_t interval,
              bool lazy, IntRanges<uint16_t> expectedStatus);
  ~HealthCheck();

  // The periodic task: one check at once, then one per interval (skipped
  // in lazy mode while the provider was not touched for an interval).
  // Ends when the checker is closed.
  Task<void> process();
  // One coalesced check of the whole list.
  Task<void> check();
  void touch();
  void registerHealthCheckTask(std::string url, IntRanges<uint16_t> expectedStatus, std::string filter,
                               uint32_t interval);
  // Ends the periodic task and cancels the tests in flight.
  void close();

  void setProxies(std::vector<constant::ProxyPtr> proxies);
  std::vector<constant::ProxyPtr> proxies() const;
  const std::string& url() const { return url_; }
  std::chrono::seconds interval() const;
  const IntRanges<uint16_t>& expectedStatus() const { return expectedStatus_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  bool lazy() const { return lazy_; }
  std::map<std::string, extraOption> extraSnapshot() const;
  // Callbacks the checker's context still holds (none once checks end).
  size_t registrationsForTesting() const { return ctx_.Registrations(); }

 private:
  static Task<void> Run(std::shared_ptr<HealthCheck> self);
  static Task<Result<bool>> RunOnce(std::shared_ptr<HealthCheck> self);

  async::Context ctx_ = async::Context::Background();
  async::CancelFunc ctxCancel_;
  std::string url_;
  mutable std::mutex mu_;
  std::map<std::string, extraOption> extra_;
  std::chrono::seconds interval_;
  std::atomic<std::shared_ptr<const std::vector<constant::ProxyPtr>>> proxies_;
  bool lazy_;
  IntRanges<uint16_t> expectedStatus_;
  std::atomic<int64_t> lastTouch_{0};  // steady-clock nanoseconds; 0: never
  singledo::Single<bool> singleDo_{std::chrono::seconds(1)};
  std::chrono::milliseconds timeout_;
};
using HealthCheckPtr = std::shared_ptr<HealthCheck>;

HealthCheckPtr NewHealthCheck(std::vector<constant::ProxyPtr> proxies, std::string url, uint32_t timeout,
                              uint32_t interval, bool lazy, IntRanges<uint16_t> expectedStatus);

}  // namespace zarvo::provider
