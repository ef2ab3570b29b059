// Runs one engine task on the engine's runtime and waits for its result on
// the calling thread. For the core's request threads, which hold the main
// lock while a group changes its member or the tunnel its mode; never call
// it on an engine I/O thread (it would wait for itself).
#pragma once

#include <future>
#include <memory>
#include <type_traits>

#include "engine/common/async/runtime.h"

namespace zarvo::coreadapter::runtime {

namespace detail {

// keep holds whatever the task's frame points into (a group, a tunnel).
template <class T>
async::Task<void> RunInto(async::Task<T> task, std::shared_ptr<const void> keep,
                          std::shared_ptr<std::promise<T>> out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(task);
    keep.reset();
    out->set_value();
  } else {
    T value = co_await std::move(task);
    keep.reset();
    out->set_value(std::move(value));
  }
}

}  // namespace detail

template <class T>
T WaitOnRuntime(async::Task<T> task, std::shared_ptr<const void> keep) {
  auto out = std::make_shared<std::promise<T>>();
  auto result = out->get_future();
  async::Spawn(async::Runtime::Default().NextExecutor(),
               detail::RunInto<T>(std::move(task), std::move(keep), std::move(out)));
  return result.get();
}

}  // namespace zarvo::coreadapter::runtime
