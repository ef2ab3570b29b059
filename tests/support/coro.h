// Coroutine tests: run a coroutine on an executor and wait for it with a
// safety time-out, and assertions that end the coroutine on failure.
//
//   TEST(Foo, Bar) {
//     zarvo::testing::Await([]() -> Task<void> {
//       auto c = co_await Dial(...);
//       CO_ASSERT_OK(c);          // stops here instead of using *c below
//       CO_ASSERT_EQ((*c)->RemoteAddr().port(), 80);
//     }());
//   }
//
// The time-out is a safety net for a coroutine that would hang (the test
// fails instead of blocking the suite), never a verdict on speed.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "engine/common/async/runtime.h"

namespace zarvo::testing {

inline constexpr std::chrono::milliseconds kCoroutineLimit = std::chrono::seconds(120);

// Two I/O threads shared by the coroutine tests of a binary.
async::Runtime& TestRuntime();

namespace detail {

// Runs task on ex and waits. Past limit the test fails and the coroutine is
// cancelled; when it then ends, this throws (stopping the test body), and
// when it does not, the process aborts (its frames may use the caller's
// objects, so it cannot be left behind).
void RunFor(const async::Executor& ex, async::Task<void> task, std::chrono::milliseconds limit);

template <class T>
async::Task<void> Keep(async::Task<T> t, std::shared_ptr<std::optional<T>> out) {
  T v = co_await std::move(t);
  out->emplace(std::move(v));
}

template <class R>
::testing::AssertionResult IsOk(const char* text, const R& r) {
  if (r) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << text << " failed: " << r.error().Text();
}

}  // namespace detail

// Runs t on ex and returns its result.
template <class T>
T RunOn(const async::Executor& ex, async::Task<T> t, std::chrono::milliseconds limit = kCoroutineLimit) {
  if constexpr (std::is_void_v<T>) {
    detail::RunFor(ex, std::move(t), limit);
  } else {
    auto out = std::make_shared<std::optional<T>>();
    detail::RunFor(ex, detail::Keep(std::move(t), out), limit);
    return std::move(**out);
  }
}

// Runs t on the test runtime and returns its result.
template <class T>
T Await(async::Task<T> t, std::chrono::milliseconds limit = kCoroutineLimit) {
  return RunOn(TestRuntime().ExecutorAt(0), std::move(t), limit);
}

}  // namespace zarvo::testing

// Fatal assertions for coroutines returning Task<void>: on failure they
// record the failure and co_return, as ASSERT_* return from a test body.
#define ZARVO_CO_FATAL_FAILURE_(message) co_return GTEST_MESSAGE_(message, ::testing::TestPartResult::kFatalFailure)
#define CO_ASSERT_TRUE(condition) \
  GTEST_TEST_BOOLEAN_(condition, #condition, false, true, ZARVO_CO_FATAL_FAILURE_)
#define CO_ASSERT_FALSE(condition) \
  GTEST_TEST_BOOLEAN_(!(condition), #condition, true, false, ZARVO_CO_FATAL_FAILURE_)
#define CO_ASSERT_EQ(a, b) GTEST_ASSERT_(::testing::internal::EqHelper::Compare(#a, #b, a, b), ZARVO_CO_FATAL_FAILURE_)
#define CO_ASSERT_NE(a, b) GTEST_ASSERT_(::testing::internal::CmpHelperNE(#a, #b, a, b), ZARVO_CO_FATAL_FAILURE_)
// A Result (or anything with operator bool and error().Text()) that holds a
// value; the failure shows the error's text.
#define CO_ASSERT_OK(result) \
  GTEST_ASSERT_(::zarvo::testing::detail::IsOk(#result, result), ZARVO_CO_FATAL_FAILURE_)
