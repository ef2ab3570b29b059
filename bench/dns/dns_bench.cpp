// The engine's DNS listener under load, driven by run.sh:
//
//   dns_bench serve <listen host:port> <upstream host:port> <cache|fakeip>
//     runs the engine's listener (resolver over the upstream, or fake-IP
//     mode) until stdin closes.
//   dns_bench core <listen host:port> <upstream host:port> <cache|redir|fakeip>
//     the same service behind the core's own DNS listener, with the hosts
//     table and the system's hosts file in use as the core's defaults have
//     them; redir is the redir-host mode (answers recorded for reverse
//     lookup).
//   dns_bench memory <names>
//     fills a resolver's answer cache with one single-address answer per
//     name (an in-process upstream) and prints the resident-memory growth
//     per entry.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core-adapter/logs/core_log.h"
#include "core-adapter/runtime/dns_listener.h"
#include "engine/component/resolver/table.h"
#include "engine/dns/server.h"
#include "engine/log/log.h"
#include "platform/memory.h"

using namespace zarvo;

namespace {

class OneAddress final : public dns::Client {
 public:
  std::string Address() const override { return "bench://upstream"; }
  async::Task<Result<dnsmsg::Msg>> ExchangeContext(async::Context, dnsmsg::Msg q) override {
    dnsmsg::Msg r;
    dnsmsg::SetReply(r, q);
    r.answer.push_back(dnsmsg::RR::Make(q.question[0].name, 3600, dnsmsg::A{netip::Addr::V4({192, 0, 2, 1})}));
    co_return r;
  }
};

uint64_t Rss() {
  auto m = platform::GetMemoryInfo(platform::CurrentPid());
  return m ? m->RSS : 0;
}

int Memory(int names) {
  auto r = dns::NewResolverWithClients({std::make_shared<OneAddress>()}, false, "", names + names / 2);
  boost::asio::io_context io;
  auto fill = [](dns::ResolverPtr r, int from, int to) -> async::Task<void> {
    for (int i = from; i < to; ++i) {
      dnsmsg::Msg q;
      dnsmsg::SetQuestion(q, "host-" + std::to_string(i) + ".bench.example.", dnsmsg::TypeA);
      auto ex = r->ExchangeContext(async::Context::Background(), std::move(q));
      (void)co_await std::move(ex);
    }
  };
  // Warm the allocator and code paths first, then measure.
  boost::asio::co_spawn(io, fill(r, -2000, 0), boost::asio::detached);
  io.run();
  io.restart();
  uint64_t before = Rss();
  boost::asio::co_spawn(io, fill(r, 0, names), boost::asio::detached);
  io.run();
  uint64_t after = Rss();
  std::printf("entries %zu rss_before %llu rss_after %llu bytes_per_entry %.1f\n", r->AnswerCache().Len(),
              static_cast<unsigned long long>(before), static_cast<unsigned long long>(after),
              double(after - before) / names);
  return 0;
}

dns::ServicePtr BenchService(const std::string& upstream, const std::string& mode, bool hosts) {
  dns::Config cfg;
  cfg.Main = {dns::NameServer{"udp", upstream}};
  cfg.CacheSize = 200000;
  auto resolvers = dns::NewResolver(cfg);
  const bool fake = mode == "fakeip";
  fakeip::PoolPtr pool = *fakeip::New(*netip::ParsePrefix("198.18.0.0/15"), 200000, false);
  const auto m = fake              ? constant::DNSMode::FakeIP
                 : mode == "redir" ? constant::DNSMode::Mapping
                                   : constant::DNSMode::Normal;
  auto e = dns::NewEnhancer(false, m, pool, nullptr, {}, 1, hosts);
  return dns::NewService(resolvers, e);
}

void UntilStdinCloses() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "rss") {
      std::printf("rss %llu\n", static_cast<unsigned long long>(Rss()));
      std::fflush(stdout);
    }
  }
}

int Core(const std::string& listen, const std::string& upstream, const std::string& mode) {
  log::SetLevel(log::LogLevel::Warning);
  coreadapter::logs::CoreLog corelog;
  resolver::SetSystemHostsEnabled(true);
  auto l = coreadapter::runtime::startDNSListener(corelog, listen, BenchService(upstream, mode, true));
  if (!l || !*l) {
    std::fprintf(stderr, "listen %s: %s\n", listen.c_str(), l ? "disabled" : l.error().Text().c_str());
    return 1;
  }
  std::printf("serving %s\n", listen.c_str());
  std::fflush(stdout);
  UntilStdinCloses();
  (*l)->Close();
  return 0;
}

int Serve(const std::string& listen, const std::string& upstream, const std::string& mode) {
  log::SetLevel(log::LogLevel::Warning);
  dns::ReCreateServer(listen, dns::NewPlainListenConfig(), BenchService(upstream, mode, false));
  std::printf("serving %s\n", listen.c_str());
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "rss") {
      std::printf("rss %llu\n", static_cast<unsigned long long>(Rss()));
      std::fflush(stdout);
    }
  }
  dns::ReCreateServer("", nullptr, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "memory" && argc > 2) return Memory(std::atoi(argv[2]));
  if (cmd == "serve" && argc > 4) return Serve(argv[2], argv[3], argv[4]);
  if (cmd == "core" && argc > 4) return Core(argv[2], argv[3], argv[4]);
  std::fprintf(stderr, "usage: dns_bench serve|core <listen> <upstream> <cache|fakeip> | memory <names>\n");
  return 2;
}
