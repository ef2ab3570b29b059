// Applies a configuration file with force on, prints the engine's lines
// (the listening lines among them), the parse and apply times and the
// resident size, then serves until SIGINT or SIGTERM and calls Shutdown.
// Freed heap memory is given back after bursts, as in the core.
//
//   executor_driver config.yaml [home-folder]
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include "engine/config/config.h"
#include "engine/constant/path/path.h"
#include "engine/hub/executor/executor.h"
#include "platform/memory.h"

namespace {

double Ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

uint64_t RssKiB() {
  auto m = zarvo::platform::GetMemoryInfo(zarvo::platform::CurrentPid());
  return m ? m->RSS / 1024 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zarvo;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s config.yaml [home-folder]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::stringstream text;
  text << in.rdbuf();
  if (argc > 2) path::Path().SetHomeDir(argv[2]);

  const auto t0 = std::chrono::steady_clock::now();
  auto cfg = config::Parse(text.str());
  const auto t1 = std::chrono::steady_clock::now();
  if (!cfg) {
    std::fprintf(stderr, "parse: %s\n", cfg.error().Text().c_str());
    return 1;
  }
  const uint64_t parsedRss = RssKiB();
  auto applied = executor::ZarvoApplyConfig(*cfg, true, nullptr);
  const auto t2 = std::chrono::steady_clock::now();
  if (!applied) {
    std::fprintf(stderr, "apply: %s\n", applied.error().Text().c_str());
    return 1;
  }
  std::printf("parse %.1f ms, apply %.1f ms, RSS after parse %llu KiB, after apply %llu KiB\n", Ms(t1 - t0),
              Ms(t2 - t1), static_cast<unsigned long long>(parsedRss),
              static_cast<unsigned long long>(RssKiB()));
  std::fflush(stdout);

  // As the core does: what a burst of connections freed goes back.
  platform::FreedMemoryReleaser releaser;
  boost::asio::io_context io;
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([](const boost::system::error_code&, int) {});
  io.run();

  executor::Shutdown();
  return 0;
}
