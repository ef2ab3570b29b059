// A bounded wait for something the test itself set going (a flow ending on
// a relay thread, a server opening its port): the condition is checked
// until it holds. The limit is a safety net, never the verdict: a condition
// that holds passes however slow the machine, one that never holds fails.
//
//   ASSERT_TRUE(WaitUntil([&] { return manager.Size() == 0; }));
//
// Where the awaited event can be signalled (a latch, a condition variable,
// LogCapture::WaitFor), wait on the signal instead of polling.
#pragma once

#include <chrono>
#include <functional>

#include <gtest/gtest.h>

namespace zarvo::testing {

inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(30);

// Success once cond() is true; a failure saying how long it waited when the
// limit passes first. cond runs on the calling thread.
::testing::AssertionResult WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = kWaitLimit);

}  // namespace zarvo::testing
