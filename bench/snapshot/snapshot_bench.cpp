// The running snapshot under load: 2,000 live flows through the core's
// mixed port (SOCKS5 CONNECTs held open to a local sink) and 300 groups over
// 600 nodes. One reply (the walk over groups, nodes and flows, then writing
// it) beside writing the same record alone, in one run:
//
//   BM_CoreSnapshot          Engine::Invoke("core.snapshot"): the whole reply line
//   BM_SnapshotReply         fillRunningSnapshot + SnapshotJSON
//   BM_EncodeRecord          the collected record written out (lists + SnapshotJSON)
//   BM_EncodeFilledRecord    SnapshotJSON of a record whose lists are already text
//   BM_GroupsAndNodes, BM_ConnectionRecords: the two halves of the walk
//
// The engine is brought up by core.start on a core object in this process
// (its DNS listener on a port of its own).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core-adapter/engine.h"
#include "core-adapter/runtime/local_listeners.h"
#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/snapshot/request_history.h"
#include "core-adapter/snapshot/snapshot_running.h"
#include "core-adapter/tests/bench_support.h"
#include "engine/common/value/json.h"
#include "engine/config/config.h"
#include "engine/tunnel/statistic/statistic.h"
#include "engine/tunnel/tunnel.h"

using namespace zarvo;
using namespace zarvo::coreadapter;
using namespace zarvo::coreadapter::runtime;
using namespace zarvo::coreadapter::snapshot;

namespace {

constexpr int kFlows = 2000;
constexpr int kGroups = 300;
constexpr int kNodes = 600;
constexpr int kMembers = 10;
const std::string kTestURL = "http://127.0.0.1:9/";

char Buf[64];
const char* Name(const char* prefix, int i) {
  std::snprintf(Buf, sizeof Buf, "%s-%04d", prefix, i);
  return Buf;
}

// Nodes, a third of them dialing through a group; groups of every kind,
// some holding the next group, all over a window of the nodes.
std::string Document() {
  std::string d = "log-level: warning\nproxies:\n";
  for (int i = 0; i < kNodes; ++i) {
    d += "  - {name: ";
    d += Name("node", i);
    d += ", type: direct";
    if (i % 3 == 1) {
      d += ", dialer-proxy: ";
      d += Name("group", (i * 7) % kGroups);
    }
    d += "}\n";
  }
  d += "proxy-groups:\n";
  static const char* kKinds[] = {"select", "select", "select", "fallback", "url-test", "load-balance"};
  for (int g = 0; g < kGroups; ++g) {
    const char* kind = g == 0 ? "select" : kKinds[g % 6];
    d += "  - {name: ";
    d += Name("group", g);
    d += std::string(", type: ") + kind + ", url: \"" + kTestURL + "\", proxies: [";
    if (g % 5 == 2 && g + 1 < kGroups) {
      d += Name("group", g + 1);
      d += ", ";
    }
    for (int j = 0; j < kMembers; ++j) {
      if (j) d += ", ";
      d += Name("node", (g * 2 + j) % kNodes);
    }
    d += ", DIRECT]}\n";
  }
  d += "rules:\n  - MATCH,group-0000\n";
  return d;
}

// Accepts the flows' far ends and keeps them open.
struct Sink {
  int fd = -1;
  uint16_t port = 0;
  std::vector<int> held;
  std::thread th;
  std::atomic<bool> stop{false};

  bool Open() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd, 4096) != 0) return false;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    th = std::thread([this] {
      while (!stop.load()) {
        int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) break;
        held.push_back(c);
      }
    });
    return true;
  }
  void Close() {
    stop = true;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    if (th.joinable()) th.join();
    for (int c : held) ::close(c);
  }
};

bool ReadFull(int fd, uint8_t* p, size_t n) {
  while (n) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// One SOCKS5 CONNECT through the mixed port, left open.
int Connect(uint16_t mixed, uint16_t target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // From 127.0.0.2: Linux hands the same local port to sockets bound for
  // different peers, and a client port equal to one of the engine's own
  // DIRECT sockets on 127.0.0.1 would read as a loop.
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr.s_addr = htonl(0x7f000002);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
    ::close(fd);
    return -1;
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(mixed);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::fprintf(stderr, "connect to %d: errno %d\n", mixed, errno);
    return -1;
  }
  const uint8_t hello[] = {5, 1, 0};
  const uint8_t req[] = {
      5, 1, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(target >> 8), static_cast<uint8_t>(target)};
  uint8_t reply[10];
  if (::write(fd, hello, sizeof hello) != sizeof hello || !ReadFull(fd, reply, 2) ||
      ::write(fd, req, sizeof req) != sizeof req || !ReadFull(fd, reply, 10) || reply[1] != 0) {
    std::fprintf(stderr, "socks reply %d %d errno %d\n", reply[0], reply[1], errno);
    ::close(fd);
    return -1;
  }
  return fd;
}

struct World {
  std::string home;
  Engine engine;
  Sink sink;
  std::vector<int> clients;
  std::string error;

  bool Up() {
    home =
        (std::filesystem::temp_directory_path() / ("snapshot-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(home);
    int64_t mixed = 0;
    if (auto e = benchcore::StartCore(engine, home, Document(), &mixed); !e.empty()) return Failed(e);
    if (!sink.Open()) return Failed("sink");
    for (int i = 0; i < kFlows; ++i) {
      int fd = Connect(static_cast<uint16_t>(mixed), sink.port);
      if (fd < 0) return Failed("flow " + std::to_string(i));
      clients.push_back(fd);
    }
    // Every flow is tracked once its dial to the sink is done.
    for (int i = 0; i < 5000 && statistic::DefaultManager().Size() < kFlows; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (statistic::DefaultManager().Size() < kFlows) return Failed("flows not tracked");
    return true;
  }
  bool Failed(std::string e) {
    error = std::move(e);
    return false;
  }
  void Down() {
    for (int fd : clients) ::close(fd);
    engine.Invoke("core.stop", "{}");
    sink.Close();
    std::filesystem::remove_all(home);
  }
};

World* world = nullptr;

// The fields the core fills before the running half.
Snapshot Base() {
  Snapshot s;
  s.capabilities = CapabilityTable([](std::string_view) { return true; }, false, true);
  s.instance_id = "0f3c2b7e-8a41-4d6e-9c55-2e7a1b3f9d10";
  s.state = CoreState::Running;
  s.generation = 3;
  s.revision = std::string(64, 'a');
  s.mode = "rule";
  s.port = 7890;
  s.sampled_at = "2026-12-17T13:00:00.123456789Z";
  return s;
}

void Counters(benchmark::State& state, size_t bytes) {
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["flows"] = static_cast<double>(statistic::DefaultManager().Size());
}

void BM_CoreSnapshot(benchmark::State& state) {
  size_t bytes = 0;
  for (auto _ : state) {
    std::string reply = world->engine.Invoke("core.snapshot", "");
    bytes = reply.size();
    benchmark::DoNotOptimize(reply);
  }
  Counters(state, bytes);
}
BENCHMARK(BM_CoreSnapshot)->Unit(benchmark::kMicrosecond);

void BM_SnapshotReply(benchmark::State& state) {
  size_t bytes = 0;
  RequestHistory history;  // as the core's, offered every flow
  for (auto _ : state) {
    Snapshot s = Base();
    auto all = allProxies();
    fillRunningSnapshot(s, *all, kTestURL, history);
    auto json = SnapshotJSON(s);
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  Counters(state, bytes);
}
BENCHMARK(BM_SnapshotReply)->Unit(benchmark::kMicrosecond);

void BM_EncodeRecord(benchmark::State& state) {
  auto all = allProxies();
  auto engine = tunnel::Default()->Proxies();
  RunningSnapshot r = collectRunningSnapshot(*all, *engine, statistic::DefaultManager(), kTestURL);
  size_t bytes = 0;
  for (auto _ : state) {
    Snapshot s = Base();
    writeRunningSnapshot(s, r);
    auto json = SnapshotJSON(s);
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  Counters(state, bytes);
}
BENCHMARK(BM_EncodeRecord)->Unit(benchmark::kMicrosecond);

void BM_EncodeFilledRecord(benchmark::State& state) {
  Snapshot s = Base();
  RequestHistory history;
  fillRunningSnapshot(s, *allProxies(), kTestURL, history);
  size_t bytes = 0;
  for (auto _ : state) {
    auto json = SnapshotJSON(s);
    bytes = json->size();
    benchmark::DoNotOptimize(json);
  }
  Counters(state, bytes);
}
BENCHMARK(BM_EncodeFilledRecord)->Unit(benchmark::kMicrosecond);

// The parts of a reply on their own.
void BM_GroupsAndNodes(benchmark::State& state) {
  auto all = allProxies();
  auto engine = tunnel::Default()->Proxies();
  statistic::Manager noFlows;
  for (auto _ : state) benchmark::DoNotOptimize(collectRunningSnapshot(*all, *engine, noFlows, kTestURL));
}
BENCHMARK(BM_GroupsAndNodes)->Unit(benchmark::kMicrosecond);

void BM_ConnectionRecords(benchmark::State& state) {
  for (auto _ : state) {
    RecordCounts counts;
    benchmark::DoNotOptimize(connectionRecords(statistic::DefaultManager(), &counts));
  }
}
BENCHMARK(BM_ConnectionRecords)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  World w;
  world = &w;
  return benchcore::RunBenchmarks(argc, argv, w);
}
