// The seeded generator the rule benchmarks build their names and
// addresses with (xorshift64: the same data on every run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zarvo::bench {

struct Rng {
  uint64_t x;
  uint64_t Next() {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  std::string Label(size_t min, size_t max) {
    std::string s(min + Below(max - min + 1), 'a');
    for (char& c : s) c = static_cast<char>('a' + Below(26));
    return s;
  }
};

}  // namespace zarvo::bench
