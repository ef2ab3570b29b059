#include "core-adapter/cmd/dezoravu/entry.h"

#include "core-adapter/cmd/dezoravu/elevated.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <thread>

#include "core-adapter/engine.h"
#include "core-adapter/engine_hooks.h"
#include "core-adapter/leftovers.h"
#include "core-adapter/protocol/api_error.h"
#include "core-adapter/protocol/connection_server.h"
#include "core-adapter/protocol/line_protocol.h"
#include "core-adapter/protocol/pipe_client.h"
#include "core-adapter/release/version.h"
#include "core-adapter/rulescript/child.h"
#include "core-adapter/validate.h"
#include "engine/log/log.h"
#include "platform/localipc.h"
#include "platform/memory.h"
#include "platform/platform.h"
#include "platform/signals.h"

namespace zarvo::coreadapter {

namespace {

struct SwitchDef {
  std::string_view name;
  bool is_text;
  std::string_view usage;
};

// In name order, as the usage text lists them.
constexpr SwitchDef kSwitches[] = {
    {"data-dir", true, "应用私有数据目录"},
    {"desktop-stdio", false, "Linux 桌面宿主的私有输入输出通道"},
    {"enable-tun", false, "已获授权的新宿主接管原核心并开启虚拟网卡"},
    {"home-dir", true, "隔离校验时解析配置中文件路径所依据的数据目录"},
    {"owner-sid", true, "发起提升权限的原用户身份"},
    {"ready-event", true, "提升权限的私有握手事件"},
    {"routing-script", false, "分流脚本的一次性运行子进程"},
    {"shutdown", false, "仅连接本用户现有核心，安全停止并退出"},
    {"stdio", false, "仅供集成测试的逐行 JSON 通道"},
    {"validate", false, "隔离候选校验子进程"},
};

std::string Usage(const std::string& program, const std::string& default_data_dir) {
  std::string out = "Usage of " + program + ":\n";
  for (const SwitchDef& d : kSwitches) {
    out += "  -" + std::string(d.name);
    if (d.is_text) out += " string";
    out += "\n    \t" + std::string(d.usage);
    if (d.name == "data-dir" && !default_data_dir.empty()) out += " (default \"" + default_data_dir + "\")";
    out += "\n";
  }
  return out;
}

std::optional<bool> ParseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

std::string DefaultDataDir() {
  auto dir = platform::UserConfigDir();
  if (!dir || dir->empty()) return "zarvo/core";
  return *dir + "/zarvo/core";
}

ParsedSwitches ParseSwitches(const std::vector<std::string>& args, const std::string& default_data_dir) {
  ParsedSwitches p;
  p.switches.data_dir = default_data_dir;
  std::string program = args.empty() ? "zarvo-dezoravu" : args[0];
  auto fail = [&](std::string msg) {
    p.exit = true;
    p.exit_code = 2;
    p.message = msg + "\n" + Usage(program, default_data_dir);
    return p;
  };
  std::map<std::string_view, std::string> text;
  std::map<std::string_view, bool> flags;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = a[1] == '-' ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the switches
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "h" || name == "help") {
      p.exit = true;
      p.exit_code = 0;
      p.message = Usage(program, default_data_dir);
      return p;
    }
    const SwitchDef* def = nullptr;
    for (const SwitchDef& d : kSwitches)
      if (d.name == name) def = &d;
    if (!def) return fail("flag provided but not defined: -" + name);
    if (def->is_text) {
      if (!value) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: -" + name);
        value = args[++i];
      }
      text[def->name] = *value;
    } else {
      bool on = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b) return fail("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
        on = *b;
      }
      flags[def->name] = on;
    }
  }
  Switches& s = p.switches;
  if (text.count("data-dir")) s.data_dir = text["data-dir"];
  s.home_dir = text["home-dir"];
  s.owner_sid = text["owner-sid"];
  s.ready_event = text["ready-event"];
  s.validate = flags["validate"];
  s.stdio = flags["stdio"];
  s.desktop_stdio = flags["desktop-stdio"];
  s.shutdown = flags["shutdown"];
  s.enable_tun = flags["enable-tun"];
  s.routing_script = flags["routing-script"];
  return p;
}

namespace {

int Fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return 1;
}

// Accepts until the listener closes. A lasting accept error (out of
// descriptors or buffers) backs off 5 ms doubling to 1 s instead of
// spinning, and is reported at most once a second.
void AcceptLoop(const std::shared_ptr<platform::LocalListener>& shared, Engine& engine) {
  platform::LocalListener& listener = *shared;
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds backoff{0};
  Clock::time_point last_report{};
  // Connection threads hold the listener too: one may close it while the
  // main thread is already on its way out.
  auto closer = [shared] { shared->Close(); };
  // Bounded: connections, their threads and their buffered request bytes.
  protocol::ConnectionServer server(
      engine, closer, [&engine](std::string_view line) { appendCoreLog(engine, "warning", line); });
  while (true) {
    auto conn = listener.Accept();
    if (!conn) {
      if (conn.error().SameAs(platform::ErrListenerClosed())) return;
      auto now = Clock::now();
      if (last_report == Clock::time_point{} || now - last_report >= std::chrono::seconds(1)) {
        std::fprintf(stderr, "本地 IPC 接收失败：%s\n", conn.error().Text().c_str());
        last_report = now;
      }
      backoff = backoff.count() == 0 ? std::chrono::milliseconds(5) : std::min(backoff * 2, std::chrono::milliseconds(1000));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = std::chrono::milliseconds(0);
    server.Accept(std::move(*conn));
  }
}

// The take-over's operations, bound to the switches and the core object.
TunUpgradeOps tunUpgradeOps(Engine& engine, const Switches& s, const ElevationEvents& events) {
  TunUpgradeOps ops;
  ops.check_identity = [&s] { return checkElevationIdentity(s.owner_sid, s.ready_event); };
  ops.export_state = [&s] { return exportExistingHost(s.data_dir); };
  ops.validate_state = [&engine](const runtime::RuntimeHandoff& r) { return engine.ValidateHandoff(r); };
  ops.working = events.working;
  ops.shutdown_old = [] { return protocol::shutdownExistingHost(); };
  ops.listen = [] { return platform::LocalListener::Listen(); };
  ops.recover_system_proxy = [&engine] { return engine.RecoverSystemProxy(); };
  ops.restore = [&engine](const runtime::RuntimeHandoff& r) -> Result<void> {
    if (auto done = engine.restoreHandoff(true, r); !done) return Fail(std::move(done.error()));
    return {};
  };
  ops.stop = [&engine]() -> Result<void> {
    protocol::ReplyEnvelope reply = engine.InvokeEnvelope("core.stop", "{}");
    if (reply.ok) return {};
    if (reply.error)
      return Fail(protocol::NewAPIError(reply.error->code, reply.error->message, reply.error->retryable));
    return Fail(Error("停止内核失败"));
  };
  ops.record_failure = [&engine](const Error& e) { engine.RecordHostFailure(&e); };
  ops.ready = events.ready;
  return ops;
}

}  // namespace

int RunCore(const std::vector<std::string>& args) {
  // Before any thread starts, so every thread inherits the mask and only
  // the watcher takes these signals.
  platform::BlockTerminationSignals();
  platform::TuneAllocatorForServer();
  ParsedSwitches parsed = ParseSwitches(args, DefaultDataDir());
  if (!parsed.exit && !release::Init()) return Fatal(std::string(release::kInvalidRelease));
  if (parsed.exit) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.exit_code;
  }
  const Switches& s = parsed.switches;
  // A script child touches nothing of the core: one request, one reply.
  if (s.routing_script) {
    platform::UnblockTerminationSignals();
    return rulescript::RunScriptChild();
  }
  if (s.desktop_stdio) {
    if (s.enable_tun || s.shutdown || s.validate || s.stdio) return Fatal("桌面通道不能与其他运行模式混用");
    return Fatal("桌面标准输入输出通道仅用于 Linux 客户端");
  }
  std::optional<ElevationEvents> events;
  if (s.enable_tun) {
    if (s.shutdown || s.validate || s.stdio) return Fatal("提升权限命令不能与其他运行模式混用");
    auto opened = openElevationReady(s.owner_sid, s.ready_event);
    if (!opened) return Fatal(opened.error().Text());
    events = std::move(*opened);
  }
  // Every way out from here releases the hand-over events.
  struct ReleaseEvents {
    std::optional<ElevationEvents>& ev;
    ~ReleaseEvents() {
      if (ev) ev->cleanup();
    }
  } release_events{events};
  Engine& engine = TheEngine();
  // Standard output carries replies (--stdio, --validate): the engine's log
  // reaches the core log through its pump, never the console.
  auto prepare = [] {
    log::SetOutput(log::DiscardWriter());
    installEngineParsers();
  };
  // The validation child's set-up already starts threads: what fails there
  // is its verdict, told on its reply line.
  if (s.validate && !s.shutdown) {
    return RunValidationChild(engine, s.data_dir, s.home_dir, [&] {
      prepare();
      platform::UnblockTerminationSignals();
    });
  }
  prepare();
  if (s.shutdown) {
    platform::UnblockTerminationSignals();
    if (auto r = protocol::shutdownExistingHost(); !r) return Fatal(r.error().Text());
    return 0;
  }
  if (s.stdio) platform::UnblockTerminationSignals();  // no watcher here
  if (auto r = engine.Initialize(s.data_dir); !r) return Fatal(r.error().Text());
  // What a killed core left behind; nothing writes or validates yet.
  if (int n = removeDataFolderLeftovers(engine.DataDir()); n > 0)
    appendCoreLog(engine, "info", "removed leftovers of an earlier run: " + std::to_string(n));
  // Every relayed flow holds several descriptors (two sockets and a splice
  // pipe pair): a soft limit of 1,024 would stop the core at a few hundred.
  if (auto limit = platform::RaiseOpenFileLimit())
    appendCoreLog(engine, "info", "open files limit: " + std::to_string(*limit));
  engine.SetValidator(isolatedValidator(engine.DataDir()));
  // What a burst of flows freed goes back to the system once it is over.
  platform::FreedMemoryReleaser releaser;
  if (s.stdio) {
    auto ch = platform::StdioChannel();
    protocol::Serve(*ch, engine, {});
    return 0;
  }
  Result<std::unique_ptr<platform::LocalListener>> listener =
      events ? runTunUpgrade(tunUpgradeOps(engine, s, *events)) : platform::LocalListener::Listen();
  if (!listener) return Fatal(listener.error().Text());
  if (!events) {
    if (auto r = engine.RecoverSystemProxy(); !r) std::fprintf(stderr, "%s\n", r.error().Text().c_str());
  }
  std::shared_ptr<platform::LocalListener> shared = std::move(*listener);
  std::thread([shared, &engine] {
    platform::WaitTerminationSignal();
    engine.Invoke("core.stop", "{}");
    shared->Close();
  }).detach();
  AcceptLoop(shared, engine);
  shared->Close();
  return 0;
}

}  // namespace zarvo::coreadapter
