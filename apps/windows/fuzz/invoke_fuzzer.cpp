// Method and parameter bytes through DispatchInvoke with the core and the
// shell scripted: every call answers exactly one well-formed envelope.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "apps/windows/core_client.h"
#include "apps/windows/core_routing.h"
#include "apps/windows/dispatcher.h"
#include "apps/windows/tests/support.h"
#include "platform/protect.h"

namespace {

using namespace zarvo::desktop;
using namespace zarvo::desktop::testing;

// The first input byte indexes this list: 0 is storage.get and 24 is core.start. Reordering or
// inserting entries changes what saved inputs mean.
constexpr const char* kMethods[] = {
    "storage.get", "storage.set", "storage.recover", "settings.legacy.get", "files.pick", "configBackup.exportFile",
    "configBackup.importFile", "configBackup.readBackground", "appearance.background.prune", "links.poll",
    "editor.open", "portal.read", "window.state", "platform.copyText", "platform.openUrl", "updates.install",
    "platform.openLogsFolder", "mitm.set", "core.desktopExit", "core.snapshot", "core.tun", "updates.progress",
    "dns.query", "traffic.timezone", "core.start"};

// The dispatcher and everything it calls, wired to scripted parts. The objects passed by reference
// are declared before the client, router and dispatcher that use them, so they are destroyed after
// them.
struct World {
  World() {
    fs::path root = Scratch("desktop-invoke-fuzz");
    // A regular file named zarvo beside the app folder is what InstallRootFromFolder needs to
    // choose root over root/app, where executables have no suffix.
    WriteFile(root / "zarvo", "launcher", 0755);
    zarvo::platform::SetProtectionKeyPath((root / "keys" / "protect.key").string());
    host = std::make_unique<ScratchHost>(root / "app" / "zarvo-host");
    host->legacy_ = root / "legacy";
    // Echoes the request's id and returns its payload as data, so fuzzed parameters also travel
    // the reply path.
    core.answer = [](const std::string& line) {
      auto j = nlohmann::json::parse(line);
      return nlohmann::json{{"id", j["id"]}, {"ok", true}, {"data", j["payload"]}}.dump();
    };
    client = std::make_unique<CoreClient>(*host, core, log, exiting);
    router = std::make_unique<CoreRouter>(*client, *host, handover, exiting);
    updates = NewUpdatePlatform();
    dispatcher = std::make_unique<Dispatcher>(*host, *router, shell, *updates, installs);
  }
  std::unique_ptr<ScratchHost> host;
  FakeTransport core;
  RecordingLog log;
  std::atomic<uint8_t> exiting{0};
  std::atomic<int> installs{0};
  NoTunHandover handover;
  ScriptedShell shell;
  std::unique_ptr<CoreClient> client;
  std::unique_ptr<CoreRouter> router;
  std::unique_ptr<UpdatePlatform> updates;
  std::unique_ptr<Dispatcher> dispatcher;
};

void Check(const std::string& reply) {
  // With exceptions off, invalid JSON yields a discarded value, which is not an object and aborts
  // below.
  auto j = nlohmann::json::parse(reply, nullptr, false);
  if (!j.is_object() || !j.contains("ok") || !j["ok"].is_boolean()) std::abort();
  if (!j["ok"].get<bool>()) {
    const auto& e = j.at("error");
    if (!e.is_object() || !e.contains("code") || !e["code"].is_string() || !e.contains("message") ||
        !e["message"].is_string() || !e.contains("retryable") || !e["retryable"].is_boolean())
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built once and never freed, so files and stored state carry over from one input to the next.
  static World* world = new World();
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first byte picks a method (or, past the list, names one from the
  // bytes up to the first NUL).
  std::string method;
  // The cast keeps pick within 0 to 255 where char is signed.
  size_t pick = static_cast<uint8_t>(input[0]);
  input.remove_prefix(1);
  if (pick < std::size(kMethods)) {
    method = kMethods[pick];
  } else {
    size_t nul = input.find('\0');
    // Byte 200 followed by "dns.query", a NUL and "{}" gives that method with "{}" as parameters.
    // Without a NUL, the whole rest is the name and the parameters are empty.
    method = std::string(input.substr(0, nul));
    input.remove_prefix(nul == std::string_view::npos ? input.size() : nul + 1);
  }
  // Client and router share this flag by reference, so a value left by the previous input would
  // affect this one.
  world->exiting.store(0);
  // Invoke, not DispatchInvoke: a raised failure must come back as an envelope too.
  Check(world->dispatcher->Invoke(method, input));
  // No input may leave an automatic installation counted.
  if (world->installs.load() != 0) std::abort();
  return 0;
}
