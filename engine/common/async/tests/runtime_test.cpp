#include "engine/common/async/runtime.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace zarvo::async {
namespace {

struct Seen {
  std::thread::id caller, worker, resumed;
  std::string result;
};

// The offloaded call owns text that lives inside the callable (short texts
// sit in the string object itself), so a callable that is relocated
// without its move constructor shows up here.
Task<Seen> OffloadHolding(std::string text) {
  Seen s;
  s.caller = std::this_thread::get_id();
  auto work = [text = std::move(text), owner = std::make_unique<int>(7), &s] {
    s.worker = std::this_thread::get_id();
    return text + std::to_string(*owner);
  };
  auto task = Offload(std::move(work));
  s.result = co_await std::move(task);
  s.resumed = std::this_thread::get_id();
  co_return s;
}

TEST(Runtime, OffloadRunsOnTheBlockingPoolAndResumesOnTheCaller) {
  Runtime rt(1);
  for (std::string text : {std::string("short"), std::string(100, 'x')}) {
    Seen s = asio::co_spawn(rt.ExecutorAt(0), OffloadHolding(text), asio::use_future).get();
    EXPECT_EQ(s.result, text + "7");
    EXPECT_NE(s.worker, s.caller) << "the blocking call ran on the I/O thread";
    EXPECT_EQ(s.resumed, s.caller);
  }
}

}  // namespace
}  // namespace zarvo::async
