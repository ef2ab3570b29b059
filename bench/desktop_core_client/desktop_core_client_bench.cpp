// The host's core client against a running core process, beside a bare
// request line on a fresh connection, in the same run:
//
//   BM_CoreCall   CoreCall("core.snapshot") through the routing and the
//                 client (counter, deadline, reply assembly, the merge of
//                 the host's capability flags)
//   BM_RawLine    the same request line written on a fresh connection to
//                 the core's socket and its reply line read
//
// each from 1 and from 16 threads. The core is the real program, started by
// the client itself from a scratch install root with a runtime folder of its
// own, and runs a profile of 2,000 direct nodes (its ports chosen free).
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "apps/windows/core_client.h"
#include "apps/windows/core_routing.h"
#include "apps/windows/core_transport.h"
#include "apps/windows/folders.h"
#include "platform/localipc.h"

namespace {

using namespace zarvo::desktop;
namespace fs = std::filesystem;

// A port nobody listens on now (the kernel's choice for a bound socket).
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so sin_port is 0 and the kernel picks the port; getsockname then reads the choice back
  // into this struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port arrives in network byte order: bytes 0x1F 0x90 become 8080. The socket is already
  // closed, which leaves the number for the core to bind.
  return ntohs(a.sin_port);
}

std::string Profile() {
  std::string p = "log-level: warning\nproxies:\n";
  // The longest line, for node-1999, takes 36 characters and the final null, well within 96.
  char b[96];
  for (int i = 0; i < 2000; ++i) {
    std::snprintf(b, sizeof b, "  - {name: node-%04d, type: direct}\n", i);
    p += b;
  }
  p += "proxy-groups:\n  - name: all\n    type: select\n    proxies: [";
  for (int i = 0; i < 2000; ++i) {
    // Names must be formatted as in the first loop, or the group would list nodes that don't
    // exist. The separator is empty for i = 0, giving "node-0000, node-0001" with no leading
    // comma.
    std::snprintf(b, sizeof b, "%snode-%04d", i ? ", " : "", i);
    p += b;
  }
  p += "]\nrules:\n  - MATCH,all\n";
  return p;
}

// Replaces the two path answers and forwards the rest to the real host. With exe_ at
// <root>/app/zarvo-host the legacy folder is <root>/app/legacy, so it stays inside the scratch
// root.
class StaticHost final : public HostSystem {
 public:
  explicit StaticHost(fs::path exe) : real_(NewHostSystem()), exe_(std::move(exe)) {}
  fs::path ExecutablePath() override { return exe_; }
  std::string UserSid() override { return real_->UserSid(); }
  fs::path LegacyDataDirectory() override { return exe_.parent_path() / "legacy"; }
  uint32_t ProcessId() override { return real_->ProcessId(); }
  std::optional<uint64_t> WorkingSetBytes() override { return real_->WorkingSetBytes(); }
  void SecureUserFolder(const fs::path& u, std::string_view s) override { real_->SecureUserFolder(u, s); }
  bool TrustedExecutable(const fs::path& e) override { return real_->TrustedExecutable(e); }
  bool StartDetached(const fs::path& e, const std::vector<std::string>& a) override { return real_->StartDetached(e, a); }
  Created CreateNewFile(const fs::path& p, std::string_view b) override { return real_->CreateNewFile(p, b); }

 private:
  std::unique_ptr<HostSystem> real_;
  fs::path exe_;
};

// Members stand in construction order: what client and router are built from comes before them,
// and destruction in reverse takes router and client down first.
struct World {
  fs::path root;
  std::unique_ptr<StaticHost> host;
  std::unique_ptr<CoreTransport> transport = NewLocalCoreTransport();
  std::unique_ptr<FileStartupLog> log;
  std::atomic<uint8_t> exiting{0};
  std::unique_ptr<CoreClient> client;
  NoTunHandover handover;
  std::unique_ptr<CoreRouter> router;
  std::string error;

  bool Up() {
    char tmpl[] = "/tmp/desktop-bench-XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable array and not a string
    // literal.
    root = ::mkdtemp(tmpl);
    // The folder is closed to other users, and both variables are set before the client exists, so
    // this process and the core it starts see the scratch folders.
    fs::create_directories(root / "run");
    ::chmod((root / "run").c_str(), 0700);
    ::setenv("XDG_RUNTIME_DIR", (root / "run").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    fs::create_directories(root / "core");
    fs::copy_file(ZARVO_BENCH_CORE, root / "core" / "zarvo-dezoravu");
    { FILE* f = std::fopen((root / "zarvo").c_str(), "w"); if (f) std::fclose(f); }
    // Nothing is created at this path; StaticHost only reports it as the running program.
    host = std::make_unique<StaticHost>(root / "app" / "zarvo-host");
    log = std::make_unique<FileStartupLog>(*host);
    client = std::make_unique<CoreClient>(*host, *transport, *log, exiting);
    router = std::make_unique<CoreRouter>(*client, *host, handover, exiting);
    // Sent before core.start, so the DNS listener already has a free port when the profile starts.
    std::string r = router->CoreCall(
        "settings.set", R"({"patch":{"dns":{"listen":"127.0.0.1:)" + std::to_string(FreePort()) + R"("}}})");
    // The comma operator stores the message and then returns false. The reply is cut to 300
    // characters to keep the error readable.
    if (r.find(R"("ok":true)") == std::string::npos) return error = "settings.set: " + r.substr(0, 300), false;
    // dump() escapes the profile's line breaks, so the multi-line YAML travels as one JSON string.
    nlohmann::json start = {{"config", Profile()}, {"profileId", "bench"}, {"port", FreePort()}};
    r = router->CoreCall("core.start", start.dump());
    if (r.find(R"("ok":true)") == std::string::npos) return error = "core.start: " + r.substr(0, 300), false;
    return true;
  }
  // Also works after a failed Up: router may still be null, and the error_code overload keeps a
  // failed removal from throwing. The core is stopped before its folders go.
  void Down() {
    if (router) router->StopCoreForExit();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

// Benchmark functions receive only the state, so they reach the set-up through this pointer. main
// sets it before the run, and the threads share the one router.
World* world = nullptr;

void BM_CoreCall(benchmark::State& state) {
  for (auto _ : state) {
    std::string r = world->router->CoreCall("core.snapshot", "{}");
    if (r.size() < 20) state.SkipWithError("short reply");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_RawLine(benchmark::State& state) {
  // Each thread gets its own id range: thread 0 starts at 1, thread 1 at 2^40 + 1 = 1099511627777.
  std::atomic<uint64_t> id{1 + (static_cast<uint64_t>(state.thread_index()) << 40)};
  std::string reply;
  char buf[65536];
  for (auto _ : state) {
    auto ch = zarvo::platform::DialLocal(std::chrono::milliseconds(2000), std::chrono::milliseconds(45000));
    if (!ch) {
      // SkipWithError doesn't leave the loop by itself, hence the break.
      state.SkipWithError("dial");
      break;
    }
    // The line end is a separate ordinary literal; inside the raw string \n would be a backslash
    // and an n.
    std::string line = R"({"id":)" + std::to_string(id++) + R"(,"method":"core.snapshot","payload":{}})" "\n";
    (void)(*ch)->WriteAll(line);
    reply.clear();
    while (reply.find('\n') == std::string::npos) {
      // A reply larger than the 64 KiB buffer needs several reads, joined until the newline; an
      // error or a read of 0 bytes ends the wait.
      auto n = (*ch)->Read(buf);
      if (!n || *n == 0) break;
      reply.append(buf, *n);
    }
    benchmark::DoNotOptimize(reply);
  }
  state.SetItemsProcessed(state.iterations());
}

// Much of the work happens in the core's process, which this process's CPU time would miss, so
// wall time is used. Only the aggregates of the five repetitions are printed.
BENCHMARK(BM_CoreCall)->Threads(1)->Threads(16)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_RawLine)->Threads(1)->Threads(16)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  World w;
  world = &w;
  if (!w.Up()) {
    std::fprintf(stderr, "set-up failed: %s\n", w.error.c_str());
    // A refused core.start can leave a core running, so a failed set-up is taken down as well.
    w.Down();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  w.Down();
  return 0;
}
