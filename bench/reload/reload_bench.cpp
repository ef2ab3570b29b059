// Changing a running engine in place, each beside what it replaces, timed
// in the same repetition (interleaved):
//
//   BM_HotReloadVsReconnect  core.start switching to a changed profile
//                            (2,000 direct nodes, 50 groups) in place, then
//                            a confirmed reconnect to the same profile;
//                            500 flows open through the mixed port during
//                            both, and the flows each one lost counted
//   BM_RefreshVsParse        a rules-only refresh of 10,000 rules with one
//                            line added (or taken away again), then the
//                            engine's parse of the same profile alone
//
// The engine runs on a core object in this process (its DNS listener on a
// port of its own); the flows are HTTP CONNECT tunnels to an echo server on
// a thread of this program, each checked by one byte echoed after every
// step.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core-adapter/engine.h"
#include "core-adapter/tests/bench_support.h"
#include "engine/common/value/json.h"
#include "engine/config/config.h"

using namespace zarvo;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kNodes = 2000;
constexpr int kGroups = 50;
constexpr int kMembers = 40;
constexpr int kFlows = 500;
constexpr int kRules = 10000;

std::string Numbered(const char* prefix, int i) {
  char b[48];
  std::snprintf(b, sizeof b, "%s-%04d", prefix, i);
  return b;
}

// 2,000 direct nodes, 50 select groups over 40 of them each; `variant`
// changes one rule, so two variants render different texts.
std::string NodesProfile(int variant) {
  std::string d = "log-level: warning\nproxies:\n";
  for (int i = 0; i < kNodes; ++i) d += "  - {name: " + Numbered("node", i) + ", type: direct}\n";
  d += "proxy-groups:\n";
  for (int g = 0; g < kGroups; ++g) {
    d += "  - {name: " + Numbered("group", g) + ", type: select, proxies: [";
    for (int j = 0; j < kMembers; ++j) d += Numbered("node", (g * kMembers + j) % kNodes) + ", ";
    d += "DIRECT]}\n";
  }
  d += "rules:\n  - DOMAIN-SUFFIX,variant-" + std::to_string(variant) + ".test,group-0001\n";
  d += "  - MATCH,group-0000\n";
  return d;
}

// A few nodes and one group, then 10,000 DOMAIN-SUFFIX rules (one more
// with `extra`) before MATCH.
std::string RulesProfile(bool extra) {
  std::string d = "log-level: warning\nproxies:\n";
  for (int i = 0; i < 4; ++i) d += "  - {name: " + Numbered("node", i) + ", type: direct}\n";
  d += "proxy-groups:\n  - {name: G, type: select, proxies: [node-0000, node-0001, node-0002, DIRECT]}\n";
  d += "rules:\n";
  if (extra) d += "  - DOMAIN,added.test,G\n";
  for (int i = 0; i < kRules; ++i) d += "  - DOMAIN-SUFFIX,site-" + std::to_string(i) + ".example,G\n";
  d += "  - MATCH,DIRECT\n";
  return d;
}

// An echo server on 127.0.0.1 served by one thread.
class Echo {
 public:
  bool Up() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 1024) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return false;
    port = ntohs(a.sin_port);
    ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, listen_, &ev);
    ev.data.fd = stop_;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, stop_, &ev);
    thread_ = std::thread([this] { Run(); });
    return true;
  }
  void Down() {
    if (!thread_.joinable()) return;
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    thread_.join();
    ::close(ep_);
    ::close(stop_);
    ::close(listen_);
  }
  uint16_t port = 0;

 private:
  void Run() {
    epoll_event evs[64];
    char buf[4096];
    for (;;) {
      const int n = ::epoll_wait(ep_, evs, 64, -1);
      for (int i = 0; i < n; ++i) {
        const int fd = evs[i].data.fd;
        if (fd == stop_) return;
        if (fd == listen_) {
          for (int c; (c = ::accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            epoll_event ev{};
            ev.events = EPOLLIN;
            ev.data.fd = c;
            ::epoll_ctl(ep_, EPOLL_CTL_ADD, c, &ev);
          }
          continue;
        }
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got <= 0) {
          ::close(fd);  // leaves the epoll set with its last descriptor
          continue;
        }
        (void)!::write(fd, buf, static_cast<size_t>(got));
      }
    }
  }
  int listen_ = -1, ep_ = -1, stop_ = -1;
  std::thread thread_;
};

// Reads until the end of an HTTP head; false on a timeout or close.
bool ReadHead(int fd, std::string& head) {
  char c;
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 5000) != 1 || ::read(fd, &c, 1) != 1) return false;
    head += c;
  }
  return true;
}

// One byte there and back; false when the tunnel is gone.
bool Alive(int fd) {
  const char x = 'x';
  if (::send(fd, &x, 1, MSG_NOSIGNAL) != 1) return false;
  pollfd p{fd, POLLIN, 0};
  char y = 0;
  return ::poll(&p, 1, 5000) == 1 && ::read(fd, &y, 1) == 1 && y == x;
}

struct World {
  std::string home, error;
  coreadapter::Engine engine;
  Echo echo;
  int64_t mixed = 0;
  std::vector<int> flows;
  int revision = 0;
  int variant = 0;  // the profile variant of the next hot reload

  bool Up() {
    home = (std::filesystem::temp_directory_path() / ("reload-bench-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(home);
    if (!echo.Up()) return Failed("echo server");
    if (auto e = benchcore::StartCore(engine, home, NodesProfile(0), &mixed); !e.empty()) return Failed(e);
    return true;
  }
  bool Failed(std::string e) {
    error = std::move(e);
    return false;
  }
  void Down() {
    CloseFlows();
    engine.Invoke("core.stop", "{}");
    echo.Down();
    std::filesystem::remove_all(home);
  }

  // core.start of profile on the running engine with the extra fields; the
  // reply's error text, empty on success.
  std::string Start(const std::string& profile, const std::string& more) {
    const std::string reply = engine.Invoke("core.start", R"({"config":)" + value::QuoteJSON(profile) +
                                                              R"(,"profileId":"bench","port":)" +
                                                              std::to_string(mixed) + more + "}");
    return reply.rfind(R"({"ok":true)", 0) == 0 ? "" : reply.substr(0, 300);
  }
  std::string Revision() { return "r" + std::to_string(++revision); }
  std::string Running() {
    const std::string snap = engine.Invoke("core.snapshot", "");
    const size_t at = snap.find(R"("revision":")");
    if (at == std::string::npos) return "";
    const size_t from = at + 12;
    return snap.substr(from, snap.find('"', from) - from);
  }

  // Opens flows up to kFlows; false when one cannot be opened.
  bool OpenFlows() {
    const std::string target = "127.0.0.1:" + std::to_string(echo.port);
    while (flows.size() < static_cast<size_t>(kFlows)) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(static_cast<uint16_t>(mixed));
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
      }
      const std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n";
      std::string head;
      if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()) ||
          !ReadHead(fd, head) || head.find(" 200") == std::string::npos || !Alive(fd)) {
        ::close(fd);
        return false;
      }
      flows.push_back(fd);
    }
    return true;
  }
  // Closes the flows that died; how many.
  int DropDead() {
    int lost = 0;
    std::vector<int> kept;
    for (int fd : flows) {
      if (Alive(fd)) {
        kept.push_back(fd);
      } else {
        ::close(fd);
        ++lost;
      }
    }
    flows = std::move(kept);
    return lost;
  }
  void CloseFlows() {
    for (int fd : flows) ::close(fd);
    flows.clear();
  }
};

World* world = nullptr;

double Seconds(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void BM_HotReloadVsReconnect(benchmark::State& state) {
  World& w = *world;
  const std::string a = NodesProfile(1), b = NodesProfile(2);
  double hot = 0, reconnect = 0, lost_hot = 0, lost_reconnect = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (!w.OpenFlows()) {
      state.SkipWithError("flows could not be opened");
      break;
    }
    state.ResumeTiming();
    // A changed profile, in place.
    const std::string& next = (w.variant++ % 2) ? a : b;
    auto t0 = Clock::now();
    std::string e =
        w.Start(next, R"(,"switchProfile":true,"hotReloadOnly":true,"revision":")" + w.Revision() + "\"");
    const double t_hot = Seconds(t0);
    if (!e.empty()) {
      state.SkipWithError(("hot reload: " + e).c_str());
      break;
    }
    lost_hot += w.DropDead();
    if (!w.OpenFlows()) {
      state.SkipWithError("flows could not be opened again");
      break;
    }
    // The same profile again, reconnected.
    t0 = Clock::now();
    e = w.Start(next, R"(,"switchProfile":true,"confirmReconnect":true,"revision":")" + w.Revision() + "\"");
    const double t_reconnect = Seconds(t0);
    if (!e.empty()) {
      state.SkipWithError(("reconnect: " + e).c_str());
      break;
    }
    lost_reconnect += w.DropDead();
    hot += t_hot;
    reconnect += t_reconnect;
    state.SetIterationTime(t_hot);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["hot_ms"] = hot / n * 1e3;
  state.counters["reconnect_ms"] = reconnect / n * 1e3;
  state.counters["hot_per_reconnect"] = reconnect > 0 ? hot / reconnect : 0;
  state.counters["flows_lost_hot"] = lost_hot / n;
  state.counters["flows_lost_reconnect"] = lost_reconnect / n;
}
BENCHMARK(BM_HotReloadVsReconnect)
    ->Iterations(3)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_RefreshVsParse(benchmark::State& state) {
  World& w = *world;
  w.CloseFlows();
  const std::string base = RulesProfile(false), grown = RulesProfile(true);
  if (auto e = w.Start(base,
                       R"(,"switchProfile":true,"confirmReconnect":true,"revision":")" + w.Revision() + "\"");
      !e.empty()) {
    state.SkipWithError(("start: " + e).c_str());
    return;
  }
  double refresh = 0, parse = 0;
  bool added = false;
  for (auto _ : state) {
    added = !added;
    const std::string& next = added ? grown : base;
    const std::string running = w.Running();
    auto t0 = Clock::now();
    std::string e =
        w.Start(next, R"(,"refreshRevision":")" + running + R"(","revision":")" + w.Revision() + "\"");
    const double t_refresh = Seconds(t0);
    if (!e.empty()) {
      state.SkipWithError(("refresh: " + e).c_str());
      break;
    }
    // The same profile's rules parsed alone, nothing applied.
    t0 = Clock::now();
    auto cfg = config::Parse(next);
    const double t_parse = Seconds(t0);
    if (!cfg || (*cfg)->Rules.size() != static_cast<size_t>(kRules + (added ? 2 : 1))) {
      state.SkipWithError("parse");
      break;
    }
    cfg->reset();
    refresh += t_refresh;
    parse += t_parse;
    state.SetIterationTime(t_refresh);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["refresh_ms"] = refresh / n * 1e3;
  state.counters["parse_ms"] = parse / n * 1e3;
  state.counters["refresh_per_parse"] = parse > 0 ? refresh / parse : 0;
}
BENCHMARK(BM_RefreshVsParse)->Iterations(4)->Repetitions(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  World w;
  world = &w;
  return benchcore::RunBenchmarks(argc, argv, w);
}
