// The dial retry shared by the stream and packet roads.
#include "engine/component/loopback/loopback.h"
#include "engine/component/resolver/resolver.h"
#include "engine/component/slowdown/slowdown.h"
#include "engine/tunnel/tunnel.h"
#include "platform/unavailable.h"

namespace zarvo::tunnel {

// Failures that end the retry at once instead of using up the remaining attempts. Any other error
// is tried again.
bool ShouldStopRetry(const Error& err) {
  return Is(err, resolver::ErrIPNotFound()) || Is(err, resolver::ErrIPVersion()) ||
         Is(err, resolver::ErrIPv6Disabled()) || Is(err, loopback::ErrReject()) ||
         Is(err, platform::ErrNotInBuild());
}

namespace {

constexpr int kMaxAttempts = 10;

// The arguments are taken by value so that they live in the coroutine's frame across its
// suspensions.
template <class T>
Task<Result<T>> RetryLoop(Context ctx, DialFunc<T> dial, OnDialError onError) {
  // Local to this call, so each Retry starts its own backoff and does not slow down other flows.
  slowdown::SlowDown gate(slowdown::Backoff(2, true, std::chrono::milliseconds(10), std::chrono::seconds(1)));
  // Only a starting value: the loop runs at least once and overwrites it.
  Result<T> last = Fail(Error("no dial attempt"));
  for (int i = 0; i < kMaxAttempts; ++i) {
    // The same dial is called up to ten times, so it must not use up its captured state on the
    // first call.
    last = co_await dial(ctx);
    if (last) co_return last;
    // Runs before the stop check, so the callback also hears the error that ends the retry.
    if (onError) onError(last.error());
    if (ShouldStopRetry(last.error())) co_return last;
    // A context that ends while waiting ends the retry with the dial's
    // error, not the context's.
    if (auto w = co_await gate.Wait(ctx); !w) co_return last;
  }
  co_return last;
}

}  // namespace

Task<Result<constant::ConnPtr>> Retry(Context ctx, DialFunc<constant::ConnPtr> dial, OnDialError onError) {
  return RetryLoop<constant::ConnPtr>(std::move(ctx), std::move(dial), std::move(onError));
}

Task<Result<constant::PacketConnPtr>> Retry(Context ctx, DialFunc<constant::PacketConnPtr> dial,
                                            OnDialError onError) {
  return RetryLoop<constant::PacketConnPtr>(std::move(ctx), std::move(dial), std::move(onError));
}

}  // namespace zarvo::tunnel
