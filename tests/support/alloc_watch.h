// Counts the heap blocks of at least a given size taken in this process,
// for tests that a connection holds no buffer before it has data. It hooks
// the sanitizers' allocator, so it counts only in sanitizer builds (the
// suite's); elsewhere Available() is false and the test skips.
#pragma once

#include <atomic>
#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                          void (*free_hook)(const volatile void*));
#define ZARVO_ALLOC_WATCH 1
#endif

namespace zarvo::testing {

class AllocWatch {
 public:
  static bool Available() {
#ifdef ZARVO_ALLOC_WATCH
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree) != 0;
    return installed;
#else
    return false;
#endif
  }
  // Blocks of at least `size` bytes taken so far; one size per process.
  static size_t Taken(size_t size) {
    Threshold().store(size);
    return Count().load();
  }

 private:
  static std::atomic<size_t>& Count() {
    static std::atomic<size_t> n{0};
    return n;
  }
  static std::atomic<size_t>& Threshold() {
    static std::atomic<size_t> t{~size_t{0}};
    return t;
  }
  static void OnMalloc(const volatile void*, size_t size) {
    if (size >= Threshold().load(std::memory_order_relaxed)) Count().fetch_add(1, std::memory_order_relaxed);
  }
  static void OnFree(const volatile void*) {}
};

}  // namespace zarvo::testing
