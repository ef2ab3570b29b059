#include "core-adapter/system/mitm/lease.h"

#include <system_error>

#include "platform/processwait.h"

namespace zarvo::coreadapter::mitm {

namespace {

Error ownerGone() { return Error("桌面客户端已退出"); }

}  // namespace

mitmOwnerLease::mitmOwnerLease(std::unique_ptr<platform::ProcessExitWait> w) : w_(std::move(w)) {}
mitmOwnerLease::~mitmOwnerLease() = default;

Result<std::shared_ptr<mitmOwnerLease>> mitmOwnerLease::acquire(uint32_t pid) {
  if (pid == 0) return std::shared_ptr<mitmOwnerLease>();
  auto w = platform::ProcessExitWait::Open(pid);
  if (!w) {
    // A process that is gone is the same answer as one that has ended.
    if (w.error().Code() == std::errc::no_such_process) return Fail(ownerGone());
    return Fail(w.error());
  }
  if ((*w)->Exited()) return Fail(ownerGone());
  return std::make_shared<mitmOwnerLease>(std::move(*w));
}

bool mitmOwnerLease::wait() {
  auto r = w_->Wait();
  return !r || *r;
}

void mitmOwnerLease::stopWaiting() { w_->Cancel(); }

}  // namespace zarvo::coreadapter::mitm
