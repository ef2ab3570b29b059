#include "engine/ntp/service.h"

#include <algorithm>
#include <mutex>

#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/text/time.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/proxydialer/proxydialer.h"
#include "engine/log/log.h"
#include "engine/ntp/clock.h"
#include "engine/ntp/sntp.h"
#include "platform/systime.h"

namespace zarvo::ntp {

namespace {
constexpr int kAttempts = 3;
// Longer intervals are taken as this one, a century, so that minutes turned
// into nanoseconds cannot overflow.
constexpr int64_t kMaxIntervalMinutes = int64_t{100} * 366 * 24 * 60;

std::mutex g_mu;  // serialises re-creations
std::shared_ptr<Service> g_service;

// Writers of the offset (Now reads it without any lock). Each service has a
// generation; the offset remembers the generation that stored it, so a
// stopped service that finishes late can neither store its measurement nor
// reset to zero what a newer service has measured.
std::atomic<uint64_t> g_generations{0};
std::mutex g_offset_mu;
uint64_t g_offset_owner = 0;

bool StoreOffset(const async::Context& ctx, uint64_t generation, std::chrono::nanoseconds offset) {
  std::lock_guard lock(g_offset_mu);
  if (ctx.Err()) return false;
  SetOffset(offset);
  g_offset_owner = generation;
  return true;
}

void ResetOffset(uint64_t generation) {
  std::lock_guard lock(g_offset_mu);
  if (g_offset_owner > generation) return;
  SetOffset({});
  g_offset_owner = generation;
}
}  // namespace

Service::Service(std::string server, constant::DialerPtr dialer, std::chrono::nanoseconds interval,
                 bool syncSystemTime)
    : server_(std::move(server)),
      dialer_(std::move(dialer)),
      interval_(interval),
      scope_(async::WithCancel(async::Context::Background())),
      generation_(++g_generations),
      syncSystemTime_(syncSystemTime) {}

void Service::Start() {
  log::Infoln("NTP service start, sync system time is %t", syncSystemTime_.load());
  async::Spawn(async::Runtime::Default().NextExecutor(), loopUpdate(shared_from_this()));
}

void Service::Stop() {
  log::Infoln("NTP service stop");
  scope_.second();
}

constant::Task<Result<void>> Service::update() {
  std::optional<Response> resp;
  std::optional<Error> last;
  for (int i = 0; i < kAttempts && !resp; ++i) {
    auto r = co_await Query(scope_.first, dialer_, server_);
    if (scope_.first.Err()) co_return Result<void>{};  // stopped meanwhile: not a failure
    if (r)
      resp = std::move(*r);
    else
      last = r.error();
  }
  if (!resp) co_return Fail(*last);

  auto offset = resp->ClockOffset;
  if (!StoreOffset(scope_.first, generation_, offset)) co_return Result<void>{};
  if (offset > std::chrono::nanoseconds::zero())
    log::Infoln("System clock is behind NTP time by %s", text::FormatDuration(offset));
  else if (offset < std::chrono::nanoseconds::zero())
    log::Infoln("System clock is ahead of NTP time by %s", text::FormatDuration(-offset));

  if (syncSystemTime_.load()) {
    if (auto w = platform::SetSystemTime(resp->Time); !w) {
      log::Errorln("Write time to system: %s", w.error());
      syncSystemTime_.store(false);
    } else {
      log::Infoln("Sync system time success: %s",
                  text::Time::FromSys(resp->Time).Local().Format("2006-01-02 15:04:05 -0700"));
    }
  }
  co_return Result<void>{};
}

constant::Task<void> Service::loopUpdate(std::shared_ptr<Service> self) {
  auto interval = std::chrono::duration_cast<async::Clock::duration>(self->interval_);
  auto next = async::Clock::now();
  for (;;) {
    if (auto r = co_await self->update(); !r) log::Warnln("Sync time failed: %s", r.error());
    // A ticker: the period counts from the previous tick, not from the end
    // of the measurement; ticks missed while measuring are dropped.
    next += interval;
    auto now = async::Clock::now();
    if (next < now) next = now + interval - (now - next) % interval;
    auto slept = co_await async::Sleep(self->scope_.first, next - now);
    if (!slept) break;
  }
  ResetOffset(self->generation_);
}

void ReCreateNTPService(std::string server, int64_t interval, std::string dialerProxy,
                        constant::TunnelPtr tunnel, bool syncSystemTime) {
  std::lock_guard lock(g_mu);
  if (g_service) g_service->Stop();
  if (server.empty() || interval <= 0) return;
  constant::DialerPtr d;
  if (dialerProxy.empty())
    d = std::make_shared<dialer::Dialer>(dialer::NewDialer());
  else
    d = proxydialer::NewByName(std::move(dialerProxy), std::move(tunnel));
  g_service = std::make_shared<Service>(std::move(server), std::move(d),
                                        std::chrono::minutes(std::min(interval, kMaxIntervalMinutes)),
                                        syncSystemTime);
  g_service->Start();
}

}  // namespace zarvo::ntp
