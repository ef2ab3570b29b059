// core.subscriptionDownload of a 10 MiB document from nginx on loopback
// (the "direct" route, a fresh connection per request) beside curl
// fetching the same URL to /dev/null (its process start included), timed
// in the same repetition (interleaved).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "core-adapter/engine.h"
#include "core-adapter/tests/bench_support.h"
#include "engine/common/value/json.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"

extern char** environ;

using namespace zarvo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kDocument = 10u << 20;  // the largest document the method takes

struct World {
  std::string home, error, url;
  coreadapter::Engine engine;
  std::optional<zarvo::testing::Peer> nginx;

  bool Up() {
    home = (std::filesystem::temp_directory_path() / ("subscription-bench-" + std::to_string(::getpid())))
               .string();
    std::filesystem::create_directories(home + "/www");
    std::filesystem::create_directories(home + "/core");
    {
      std::string doc;
      doc.reserve(kDocument);
      for (int i = 0; doc.size() < kDocument; ++i)
        doc += "  - {name: node-" + std::to_string(i) + ", type: direct}\n";
      doc.resize(kDocument);
      std::ofstream(home + "/www/sub.yaml", std::ios::binary) << doc;
    }
    uint16_t port = 0;
    auto started = zarvo::testing::StartNginx(home, home + "/www", &port);
    if (!started) return Failed("nginx did not start");
    nginx.emplace(std::move(*started));
    url = "http://127.0.0.1:" + std::to_string(port) + "/sub.yaml";
    if (auto r = engine.Initialize(home + "/core"); !r) return Failed(r.error().Text());
    return true;
  }
  bool Failed(std::string e) {
    error = std::move(e);
    return false;
  }
  void Down() {
    nginx.reset();
    std::filesystem::remove_all(home);
  }
};

World* world = nullptr;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// curl's exit code, -1 when it could not run.
int Curl(const std::string& url) {
  const char* argv[] = {"curl", "-s", "-o", "/dev/null", url.c_str(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

void BM_DownloadVsCurl(benchmark::State& state) {
  World& w = *world;
  const std::string payload =
      R"({"url":)" + value::QuoteJSON(w.url) + R"(,"route":"direct","timeout":30000})";
  double ours = 0, curl = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    const std::string reply = w.engine.Invoke("core.subscriptionDownload", payload);
    const double t_ours = Seconds(t0);
    if (reply.rfind(R"({"ok":true)", 0) != 0) {
      state.SkipWithError(("download: " + reply.substr(0, 300)).c_str());
      break;
    }
    bytes = reply.size();
    t0 = Clock::now();
    const int rc = Curl(w.url);
    const double t_curl = Seconds(t0);
    if (rc != 0) {
      state.SkipWithError("curl failed");
      break;
    }
    ours += t_ours;
    curl += t_curl;
    state.SetIterationTime(t_ours);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["curl_ms"] = curl / n * 1e3;
  state.counters["ours_per_curl"] = curl > 0 ? ours / curl : 0;
  state.counters["reply_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_DownloadVsCurl)->Iterations(5)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  World w;
  world = &w;
  return benchcore::RunBenchmarks(argc, argv, w);
}
