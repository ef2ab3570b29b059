// Reply bytes through the reply assembly and the desktop-exit check of the
// core client, MergeHostCapabilities and SnapshotIsRunning. The merge keeps
// every value it does not set: the input and its merge read the same once
// the host's members are taken out.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "apps/windows/core_client.h"
#include "apps/windows/core_routing.h"
#include "apps/windows/envelope.h"
#include "apps/windows/json_splice.h"
#include "apps/windows/tests/support.h"

namespace {

using namespace zarvo::desktop;
using namespace zarvo::desktop::testing;

bool SnapshotShaped(const nlohmann::json& j) {
  if (!j.is_object() || !j.contains("ok") || j["ok"] != true || !j.contains("data")) return false;
  const auto& d = j["data"];
  return d.is_object() && d.contains("state") && d.contains("capabilities") && d["capabilities"].is_object();
}

void Strip(nlohmann::json& j) {
  j["data"].erase("applicationMemory");
  for (const char* k : {"tun", "tunRequiresAuthorization", "openLogsFolder", "backgroundImage"})
    j["data"]["capabilities"].erase(k);
}

struct World {
  World() : host(Scratch("desktop-reply-fuzz") / "zarvo-host") {
    CoreClientOptions fast;
    fast.exit_wait = std::chrono::milliseconds(0);  // no process to wait for here
    client = std::make_unique<CoreClient>(host, core, log, exiting, fast);
    router = std::make_unique<CoreRouter>(*client, host, handover, exiting);
  }
  ScratchHost host;
  FakeTransport core;
  RecordingLog log;
  std::atomic<uint8_t> exiting{0};
  NoTunHandover handover;
  std::unique_ptr<CoreClient> client;
  std::unique_ptr<CoreRouter> router;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* world = new World();
  std::string input(reinterpret_cast<const char*>(data), size);

  // The validator agrees with the parser on what the parser accepts.
  if (nlohmann::json::accept(input) && !ValidJson(input)) std::abort();

  // The merge.
  try {
    std::string merged = world->router->MergeHostCapabilities(input);
    if (nlohmann::json::accept(input)) {
      auto before = nlohmann::json::parse(input);
      auto after = nlohmann::json::parse(merged);  // must still be JSON
      if (SnapshotShaped(before)) {
        Strip(before);
        Strip(after);
        if (before != after) std::abort();
      } else if (merged != input) {
        std::abort();
      }
    }
  } catch (...) {
    if (nlohmann::json::accept(input) && input.find("\"capabilities\"") != std::string::npos &&
        nlohmann::json::parse(input).is_object())
      std::abort();  // a valid object never fails the merge
  }
  (void)SnapshotIsRunning(input);

  // The same bytes as what a core answers: the reply is the line before the
  // first line feed, or an envelope.
  world->core.answer = [&input](const std::string&) { return input; };
  for (const char* method : {"core.snapshot", "core.desktopExit"}) {
    try {
      std::string reply = world->client->CoreRequest(method, "{}", false, true);
      if (std::string_view(method) == "core.snapshot" && reply != input.substr(0, input.find('\n'))) std::abort();
    } catch (...) {
      (void)EscapedFailureReply(std::current_exception());
    }
  }
  return 0;
}
