// Bringing the engine up for a benchmark program (bench/): core.start on a
// core object in the bench process, its DNS listener on a port of its own.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "core-adapter/engine.h"
#include "core-adapter/runtime/local_listeners.h"
#include "engine/common/value/json.h"
#include "platform/memory.h"

namespace zarvo::benchcore {

// Starts profile on engine (initialized at home), its mixed port stored in
// *mixed_port when given; the error text, empty on success.
inline std::string StartCore(coreadapter::Engine& engine, const std::string& home, const std::string& profile,
                             int64_t* mixed_port = nullptr) {
  if (auto r = engine.Initialize(home); !r) return "initialize: " + r.error().Text();
  auto mixed = coreadapter::runtime::probeListenPort("127.0.0.1", 0);
  auto dns = coreadapter::runtime::probeListenPort("127.0.0.1", 0);
  if (!mixed || !dns) return "no free port";
  std::string reply = engine.Invoke(
      "settings.set", R"({"patch":{"dns":{"listen":"127.0.0.1:)" + std::to_string(*dns) + R"("}}})");
  if (reply.rfind(R"({"ok":true)", 0) != 0) return "settings.set: " + reply;
  reply = engine.Invoke("core.start", R"({"config":)" + value::QuoteJSON(profile) +
                                          R"(,"profileId":"bench","port":)" + std::to_string(*mixed) + "}");
  if (reply.rfind(R"({"ok":true)", 0) != 0) return "core.start: " + reply.substr(0, 400);
  if (mixed_port) *mixed_port = *mixed;
  return "";
}

// A bench program's main: the heap as the core process sets it up, the
// world's Up(), the benchmarks, its Down().
template <class World>
int RunBenchmarks(int argc, char** argv, World& w) {
  platform::TuneAllocatorForServer();
  benchmark::Initialize(&argc, argv);
  if (!w.Up()) {
    std::fprintf(stderr, "set-up failed: %s\n", w.error.c_str());
    w.Down();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  w.Down();
  return 0;
}

}  // namespace zarvo::benchcore
