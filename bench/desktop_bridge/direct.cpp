// core.snapshot sent straight to the user's running core, one request per
// fresh connection, as the host's core client does: the median of
// `count` sequential calls, then the throughput of `streams` concurrent
// callers for `seconds`. Prints "direct median_us=<n> mean_us=<n>
// per_s=<n>".
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/localipc.h"

namespace {

using Clock = std::chrono::steady_clock;

bool Snapshot(uint64_t id) {
  auto ch = zarvo::platform::DialLocal(std::chrono::milliseconds(2000), std::chrono::milliseconds(45000));
  if (!ch) return false;
  std::string line = R"({"id":)" + std::to_string(id) + R"(,"method":"core.snapshot","payload":{}})" "\n";
  if (!(*ch)->WriteAll(line)) return false;
  std::string reply;
  char buf[65536];
  while (reply.find('\n') == std::string::npos) {
    auto n = (*ch)->Read(buf);
    if (!n || *n == 0) return false;
    reply.append(buf, *n);
  }
  return reply.find(R"("ok":true)") != std::string::npos;
}

}  // namespace

int main(int argc, char** argv) {
  int count = argc > 1 ? std::atoi(argv[1]) : 1000;
  int streams = argc > 2 ? std::atoi(argv[2]) : 16;
  int seconds = argc > 3 ? std::atoi(argv[3]) : 10;
  std::atomic<uint64_t> id{1};
  if (!Snapshot(id++)) {
    std::fprintf(stderr, "direct: no core answers\n");
    return 1;
  }
  std::vector<double> us;
  auto begin = Clock::now();
  for (int i = 0; i < count; ++i) {
    auto a = Clock::now();
    if (!Snapshot(id++)) return 1;
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - a).count());
  }
  double mean = std::chrono::duration<double, std::micro>(Clock::now() - begin).count() / count;
  std::sort(us.begin(), us.end());
  std::atomic<uint64_t> done{0};
  auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (int s = 0; s < streams; ++s)
    threads.emplace_back([&] {
      while (Clock::now() < end)
        if (Snapshot(id++)) ++done;
    });
  for (auto& t : threads) t.join();
  std::printf("direct median_us=%.0f mean_us=%.0f per_s=%.0f\n", us[us.size() / 2], mean,
              static_cast<double>(done) / seconds);
  return 0;
}
