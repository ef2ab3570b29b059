// Races an operation against a context or a time limit. The loser is
// cancelled through Asio's per-operation cancellation and awaited, so nothing
// is left running when these return.
//
// The race itself is compiled once (race.cpp); these templates only carry
// the operation's result across it, so including this header costs little.
#pragma once

#include <optional>
#include <utility>

#include "engine/common/async/context.h"

namespace zarvo::async {

namespace detail {

// Run op against the end of ctx / against a timer. True when op finished
// first (it has stored its result); false when the other side came first (op
// was cancelled and awaited, and what it stored then is not its answer).
Task<bool> RaceContext(Context ctx, Task<void> op);
Task<bool> RaceTimer(Clock::duration limit, Task<void> op);

// op's result, kept in the racing caller's frame (which outlives op).
template <class T>
Task<void> StoreResult(Task<T> op, std::optional<T>* out) {
  T r = co_await std::move(op);
  out->emplace(std::move(r));
}

}  // namespace detail

// Runs op until it finishes or ctx ends; in the second case op is cancelled
// and the result is ctx's error.
template <class T>
Task<Result<T>> Bind(Context ctx, Task<Result<T>> op) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  if (!ctx.Cancellable()) co_return co_await std::move(op);
  std::optional<Result<T>> out;
  auto store = detail::StoreResult(std::move(op), &out);
  auto race = detail::RaceContext(ctx, std::move(store));
  if (co_await std::move(race)) co_return std::move(*out);
  if (auto e = ctx.Err()) co_return Fail(*e);
  co_return Fail(errs::Canceled());
}

// Runs op with a time limit; past it, op is cancelled and the result is
// errs::DeadlineExceeded() ("i/o timeout").
template <class T>
Task<Result<T>> Timeout(Clock::duration limit, Task<Result<T>> op) {
  std::optional<Result<T>> out;
  auto store = detail::StoreResult(std::move(op), &out);
  auto race = detail::RaceTimer(limit, std::move(store));
  if (co_await std::move(race)) co_return std::move(*out);
  co_return Fail(errs::DeadlineExceeded());
}

// Sleeps for d, or less when ctx ends first (then returns ctx's error).
Task<Result<void>> Sleep(Context ctx, Clock::duration d);

}  // namespace zarvo::async
