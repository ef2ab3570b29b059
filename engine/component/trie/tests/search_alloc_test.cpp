// A search runs on every flow: it must not touch the heap. This binary
// counts the allocations of the thread that asks for it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "engine/component/trie/trie.h"

namespace {
thread_local bool counting = false;
thread_local size_t allocations = 0;
}  // namespace

void* operator new(size_t n) {
  if (counting) ++allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace zarvo::trie {
namespace {

TEST(DomainTrie, SearchAllocatesNothing) {
  DomainTrie<std::string> t;
  for (std::string_view p : {"+.alpha.lan", "*.beta.lan", "gamma.lan", ".delta.lan", "web.*.lan", "äpfel.lan"})
    ASSERT_TRUE(t.Insert(p, std::string(p)).has_value());
  t.Optimize();
  const std::string long_name = std::string(250, 'X') + ".ALPHA.lan";
  const std::string junk = std::string(255, '\xff');
  const std::string_view hosts[] = {"a.alpha.lan", "A.ALPHA.LAN", "x.beta.lan", "gamma.lan", "miss.lan",
                                    "web.q.lan", "ÄPFEL.LAN", "a..lan", "\xff\xfe.alpha.lan", long_name, junk,
                                    std::string_view("\0.alpha.lan", 11)};
  // The counter sees allocations at all.
  counting = true;
  auto* probe = new std::string(100, 'x');
  counting = false;
  delete probe;
  ASSERT_GT(allocations, 0u);
  allocations = 0;

  size_t found = 0;
  counting = true;
  for (auto h : hosts) found += t.Search(h) != nullptr;
  counting = false;
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(found, 9u);
}

}  // namespace
}  // namespace zarvo::trie
