// Hysteria 2 and TUIC nodes while the engine is stopped: one candidate
// outbound per entry address, each pointed at a placeholder address that
// only its preview dialer maps to the real one, and the staggered race of
// the candidates shared by the delay test and the diagnosis.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "core-adapter/diagnosis/run.h"
#include "core-adapter/preview/route.h"
#include "engine/common/async/context.h"
#include "engine/common/async/notifier.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/conn.h"
#include "engine/common/netip/netip.h"
#include "engine/common/value/value.h"

namespace zarvo::coreadapter::preview {

// Every candidate outbound believes it talks to this address on the node's
// port; only the preview dialer knows the real one.
inline constexpr std::string_view kPreviewQUICPlaceholder = "127.0.0.1";

// A "tuic" or "hysteria2" entry: raced as QUIC candidates.
bool isPreviewQUICNode(const value::Mapping& entry);

// The entry addresses of a QUIC node in race order: the literal server (or
// a TUIC `ip`) or the entry resolver's answer for the network's family,
// filtered, deduplicated and interleaved from the preferred family.
async::Task<Result<std::vector<netip::Addr>>> previewQUICAddresses(async::Context ctx, value::Mapping entry,
                                                                   std::string network,
                                                                   std::optional<previewLookup> resolve);
// The last three steps of the above on a list.
Result<std::vector<netip::Addr>> orderPreviewQUICAddresses(std::vector<netip::Addr> addrs, std::string_view network,
                                                           std::string_view host);

// What one traced candidate's sockets tell the diagnosis: the first
// datagram sent and the peer of the first received.
struct previewUDPTrace {
  using Time = std::chrono::system_clock::time_point;
  diagnosis::diagnosisRun* run = nullptr;
  diagnosis::Clock now;
  std::function<void(Time sent, Time reply)> response;

  std::optional<Time> sentAt() const;
  std::optional<netip::AddrPort> replyPeer() const;
  // Set once each; later calls change nothing.
  void sent(Time t);
  void replied(netip::AddrPort peer);

 private:
  mutable std::mutex mu_;
  std::optional<Time> sentAt_;
  std::optional<netip::AddrPort> replyPeer_;
};
using previewUDPTracePtr = std::shared_ptr<previewUDPTrace>;

// A candidate outbound and its closer (withdraws the context's callback,
// closes the dialer with its sockets, then the outbound; call it once).
struct previewQUICOutbound {
  constant::ProxyPtr proxy;
  previewCloser close;
};
Result<previewQUICOutbound> newPreviewQUICCandidate(async::Context ctx, const value::Mapping& entry,
                                                     netip::Addr address, previewUDPTracePtr trace,
                                                     previewDialFunc dial = {});

// The delay test of a QUIC node: the candidates raced, each a URL test
// through its own outbound. Without unified delay the figure counts from
// before the address lookup.
async::Task<Result<uint16_t>> previewQUICURLTest(async::Context ctx, value::Mapping entry, std::string network,
                                                 std::optional<previewLookup> resolve, std::string url, bool unified,
                                                 previewDialFunc dial = {});

// ---- the race ----------------------------------------------------------------

template <class T>
struct previewResult {
  T value{};
  std::optional<Error> err;
};

template <class T>
using previewQUICAttempt = std::function<async::Task<previewResult<T>>(async::Context, netip::Addr)>;

struct previewQUICRaceTimings {
  std::chrono::milliseconds stagger{300};
  previewSleepFunc sleep;  // async::Sleep when empty
};

// The interval between two starts: the stagger, or with a deadline and
// more than one address the time left over 2n - 2, within 1 ms and the
// stagger.
std::chrono::nanoseconds previewQUICInterval(std::optional<std::chrono::nanoseconds> left, size_t n,
                                             std::chrono::milliseconds stagger);

// The refusal of an attempt that threw.
Error previewQUICPanic();

namespace detail {

template <class T>
struct quicRace {
  std::mutex mu;
  std::vector<previewResult<T>> results;
  size_t ticks = 0;
  size_t running = 0;
  async::Notifier changed;
};

template <class T>
async::Task<void> quicRaceAttempt(std::shared_ptr<quicRace<T>> st, async::Context ctx, netip::Addr a,
                                  previewQUICAttempt<T> attempt) {
  previewResult<T> r;
  bool threw = false;
  try {
    auto op = attempt(ctx, a);
    r = co_await std::move(op);
  } catch (...) {
    threw = true;
  }
  if (threw) r = previewResult<T>{.value = T{}, .err = previewQUICPanic()};
  {
    std::lock_guard lk(st->mu);
    if (!ctx.Done()) st->results.push_back(std::move(r));
    --st->running;
  }
  st->changed.Notify();
}

template <class T>
async::Task<void> quicRaceTicker(std::shared_ptr<quicRace<T>> st, async::Context ctx, previewSleepFunc sleep,
                                 std::chrono::nanoseconds every) {
  for (;;) {
    auto op = sleep(ctx, every);
    auto slept = co_await std::move(op);
    if (!slept) co_return;
    {
      std::lock_guard lk(st->mu);
      ++st->ticks;
    }
    st->changed.Notify();
  }
}

}  // namespace detail

// Starts the first address at once and the next one on every tick or
// failure; the first success wins. The others are cancelled and awaited
// before it returns. All failing: the last failure; the context ending
// first: the last failure's value with the context's error.
template <class T>
async::Task<previewResult<T>> racePreviewQUIC(async::Context ctx, std::vector<netip::Addr> addrs,
                                              previewQUICAttempt<T> attempt, previewQUICRaceTimings timings = {}) {
  if (!timings.sleep) timings.sleep = async::Sleep;
  const size_t n = addrs.size();
  auto st = std::make_shared<detail::quicRace<T>>();
  auto raced = async::WithCancel(ctx);
  const async::Context raceCtx = raced.first;
  const async::CancelFunc cancelRace = raced.second;
  auto ticking = async::WithCancel(raceCtx);
  const async::CancelFunc stopTicks = ticking.second;
  auto wake = ctx.OnDone([c = st->changed] { c.Notify(); });
  auto ex = co_await boost::asio::this_coro::executor;
  size_t next = 0, pending = 0;
  auto start = [&] {
    if (next >= n) return;
    {
      std::lock_guard lk(st->mu);
      ++st->running;
    }
    ++pending;
    async::Spawn(ex, detail::quicRaceAttempt<T>(st, raceCtx, addrs[next++], attempt));
  };
  std::optional<std::chrono::nanoseconds> left;
  if (auto deadline = ctx.Deadline()) left = *deadline - async::Clock::now();
  start();
  if (n > 1)
    async::Spawn(ex, detail::quicRaceTicker<T>(st, ticking.first, timings.sleep,
                                               previewQUICInterval(left, n, timings.stagger)));
  previewResult<T> last;
  std::optional<previewResult<T>> out;
  size_t ticksSeen = 0;
  while (pending > 0 && !out) {
    const uint64_t gen = st->changed.Generation();
    std::vector<previewResult<T>> got;
    size_t ticks = 0;
    {
      std::lock_guard lk(st->mu);
      got = std::exchange(st->results, {});
      ticks = st->ticks;
    }
    for (auto& r : got) {
      --pending;
      if (!r.err) {
        out = std::move(r);
        break;
      }
      last = std::move(r);
      start();
    }
    if (out) break;
    for (; ticksSeen < ticks; ++ticksSeen) start();
    if (next >= n) stopTicks();
    if (pending == 0) break;
    if (ctx.Done()) {
      out = previewResult<T>{.value = std::move(last.value), .err = ctx.Err().value_or(errs::Canceled())};
      break;
    }
    const bool woke = co_await st->changed.Wait(gen);
    if (!woke) {
      out = previewResult<T>{.value = std::move(last.value), .err = ctx.Err().value_or(errs::Canceled())};
      break;
    }
  }
  if (!out) out = std::move(last);
  cancelRace();
  stopTicks();
  // No attempt outlives the race.
  for (;;) {
    const uint64_t gen = st->changed.Generation();
    {
      std::lock_guard lk(st->mu);
      if (st->running == 0) break;
    }
    const bool woke = co_await st->changed.Wait(gen);
    if (!woke) break;
  }
  co_return std::move(*out);
}

}  // namespace zarvo::coreadapter::preview
