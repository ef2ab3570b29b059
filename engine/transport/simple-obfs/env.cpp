#include <random>

#include "engine/transport/simple-obfs/simpleobfs.h"
#include "lib/crypto/random.h"

namespace zarvo::simpleobfs {

namespace {

std::mt19937_64& ThreadRng() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return rng;
}

int DefaultIntn(int n) {
  if (n <= 0) return 0;
  return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(ThreadRng()));
}

void DefaultRandom(std::span<uint8_t> out) {
  if (crypto::RandomFill(out)) return;
  // The secure source failed (it does not on the systems we run on): the
  // disguise only needs bytes that look random.
  for (auto& b : out) b = static_cast<uint8_t>(ThreadRng()());
}

}  // namespace

const Env& Env::Default() {
  static const Env env = [] {
    Env e;
    e.Random = DefaultRandom;
    e.Intn = DefaultIntn;
    e.Clock = constant::EngineClock();
    e.LocalClock = std::make_shared<constant::OffsetClock>();
    e.NginxVersion = {DefaultIntn(11), DefaultIntn(12)};
    return e;
  }();
  return env;
}

}  // namespace zarvo::simpleobfs
