// Shared by the simple-obfs tests: a fixed environment (random bytes that
// count up, a fixed clock, a fixed PRNG) and loopback pairs.
#pragma once

#include <string>
#include <vector>

#include "engine/common/net/tests/test_util.h"
#include "engine/transport/simple-obfs/simpleobfs.h"

namespace zarvo::simpleobfs::testutil {

class FixedClock final : public constant::Clock {
 public:
  explicit FixedClock(int64_t unix) : t_(std::chrono::seconds(unix)) {}
  std::chrono::system_clock::time_point Now() const override { return t_; }

 private:
  std::chrono::system_clock::time_point t_;
};

// Random bytes 0, 1, 2, ... (per call), Intn(n) = n - 1, time 0x5F5E1000.
inline Env FixedEnv() {
  Env e;
  e.Random = [](std::span<uint8_t> out) {
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(i);
  };
  e.Intn = [](int n) { return n - 1; };
  e.Clock = std::make_shared<FixedClock>(0x5F5E1000);
  e.LocalClock = e.Clock;
  e.NginxVersion = {7, 3};
  return e;
}

inline std::vector<uint8_t> Hex(std::string_view h) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : h)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

inline net::ConstBytes Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string Text(net::ConstBytes b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

using net::testutil::MakeTcpPair;

// Reads exactly n bytes (or until the stream fails) in reads of at most
// chunk bytes; every read must give at least one byte.
inline net::Task<std::string> ReadN(net::ConnPtr c, size_t n, size_t chunk) {
  std::string out;
  std::vector<uint8_t> buf(chunk);
  while (out.size() < n) {
    auto got = co_await c->Read(net::Bytes(buf).first(std::min(chunk, n - out.size())));
    if (!got || *got == 0) break;
    out.append(reinterpret_cast<char*>(buf.data()), *got);
  }
  co_return out;
}

}  // namespace zarvo::simpleobfs::testutil
