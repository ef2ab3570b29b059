// A rule list of 1,000 rules of mixed kinds, in the proportions a routing
// configuration tends to have, tested in order for a flow that only the
// last rule matches (so every flow tests all of them): walks per second on
// one thread and on one thread per processor, with every rule wrapped
// (statistics on) beside the same rules unwrapped. The wrapped walk takes
// the clock once per walk, as the tunnel does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/common/netip/netip.h"
#include "engine/rules/parser.h"
#include "engine/rules/wrapper/wrapper.h"

namespace {

using namespace zarvo;

constexpr int kRules = 1000;

// One line per slot of a cycle of 100, so the mix is the same however many
// rules are made: domain kinds first, then addresses, ports, process,
// inbound and logic rules. None matches the flow below.
std::string LineFor(int i) {
  const std::string n = std::to_string(i);
  const int slot = i % 100;
  if (slot < 30) return "DOMAIN-SUFFIX,site" + n + ".test,P";
  if (slot < 45) return "DOMAIN,www.host" + n + ".test,P";
  if (slot < 53) return "DOMAIN-KEYWORD,kw" + n + "x,P";
  if (slot < 54) return "DOMAIN-REGEX,^r" + n + "\\.(cdn|img)\\.,P";
  if (slot < 57) return "DOMAIN-WILDCARD,*.w" + n + ".test,P";
  if (slot < 67) return "IP-CIDR,10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24,P,no-resolve";
  if (slot < 72) return "IP-CIDR6,2001:db8:" + n + "::/48,P,no-resolve";
  if (slot < 74) return "SRC-IP-CIDR,172.16." + std::to_string(i % 256) + ".0/24,P";
  if (slot < 76) return "IP-SUFFIX,0.0.0." + std::to_string(100 + i % 100) + "/8,P,no-resolve";
  if (slot < 81) return "DST-PORT," + std::to_string(1000 + i) + "/" + std::to_string(2000 + i) + "-" +
                        std::to_string(2010 + i) + ",P";
  if (slot < 83) return "SRC-PORT," + std::to_string(3000 + i) + ",P";
  if (slot < 87) return "PROCESS-NAME,proc" + n + ".exe,P";
  if (slot < 88) return "PROCESS-PATH-WILDCARD,c:\\apps\\p" + n + "\\*,P";
  if (slot < 89) return "IN-TYPE,http/tun,P";
  if (slot < 90) return "IN-NAME,in" + n + ",P";
  if (slot < 91) return "NETWORK,udp,P";
  if (slot < 95) return "AND,((DOMAIN-SUFFIX,a" + n + ".test),(DST-PORT,443)),P";
  if (slot < 98) return "OR,((DOMAIN,o" + n + ".test),(DST-PORT," + std::to_string(5000 + i) + ")),P";
  return "NOT,((DST-PORT,443)),P";
}

struct Lists {
  std::vector<constant::RulePtr> plain;
  std::vector<constant::RulePtr> wrapped;
};

const Lists& TheLists() {
  static const Lists lists = [] {
    Lists l;
    for (int i = 0; i < kRules; ++i) {
      std::string line = i + 1 == kRules ? "AND,((DOMAIN-SUFFIX,example.test),(DST-PORT,443)),TARGET" : LineFor(i);
      auto r = rules::ParseRuleLine(line);
      if (!r) {
        std::fprintf(stderr, "%s: %s\n", line.c_str(), r.error().Text().c_str());
        std::abort();
      }
      l.plain.push_back(*r);
      l.wrapped.push_back(rules::wrapper::NewRuleWrapper(*r));
    }
    return l;
  }();
  return lists;
}

constant::Metadata TheFlow() {
  constant::Metadata m;
  m.NetWork = constant::NetWork::TCP;
  m.Type = constant::Type::SOCKS5;
  m.Host = "www.example.test";
  m.DstIP = *netip::ParseAddr("203.0.113.7");
  m.DstPort = 443;
  m.SrcIP = *netip::ParseAddr("192.168.1.20");
  m.SrcPort = 50000;
  m.InName = "mixed";
  m.InPort = 7890;
  m.Process = "browser.exe";
  m.ProcessPath = "c:\\program files\\browser\\browser.exe";
  return m;
}

// The index of the first matching rule.
int Walk(const std::vector<constant::RulePtr>& list, constant::Metadata& m, const constant::RuleMatchHelper& h) {
  for (int i = 0; i < static_cast<int>(list.size()); ++i) {
    if (list[i]->Match(m, h).matched) return i;
  }
  return -1;
}

template <bool Wrapped>
void BM_RuleList(benchmark::State& state) {
  const auto& lists = TheLists();
  const auto& list = Wrapped ? lists.wrapped : lists.plain;
  constant::Metadata m = TheFlow();
  // The tunnel's helper once the flow has its address and owner: the
  // lookups have nothing left to do.
  constant::RuleMatchHelper h;
  h.ResolveIP = [] {};
  h.FindProcess = [] {};
  h.CheckPassRule = [](std::string_view) { return false; };
  for (auto _ : state) {
    if constexpr (Wrapped) h.Now = std::chrono::system_clock::now();
    int at = Walk(list, m, h);
    if (at != kRules - 1) state.SkipWithError("the walk did not end at the last rule");
    benchmark::DoNotOptimize(at);
  }
  state.SetItemsProcessed(state.iterations());
}

const int kThreads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

// On a shared machine the all-core run gets what the others leave: the CPU
// time per walk (the "CPU" column) beside the one-thread run shows whether
// the cores slow each other down.
BENCHMARK(BM_RuleList<false>)->Name("unwrapped")->Threads(1)->Threads(std::max(1, kThreads / 2))->Threads(kThreads)->UseRealTime();
BENCHMARK(BM_RuleList<true>)->Name("wrapped")->Threads(1)->Threads(std::max(1, kThreads / 2))->Threads(kThreads)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
