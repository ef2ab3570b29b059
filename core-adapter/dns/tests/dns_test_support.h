// Stand-ins shared by the core DNS tests: a fake-IP mapper, nodes and a
// proxy provider whose list a test replaces.
#pragma once

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core-adapter/dns/entry_disclosure.h"
#include "lib/dnsmsg/msg.h"
#include "tests/support/stub_proxy.h"

namespace zarvo::coreadapter::coredns::testutil {

// Fake IPs are 10.8.0.0/16 and fd00:8::/32; the pool holds the listed ones.
class FakeMapper final : public EntryMapper {
 public:
  explicit FakeMapper(std::set<std::string> pool) : pool_(std::move(pool)) {}
  bool IsFakeIP(const netip::Addr& ip) const override {
    auto s = ip.ToString();
    return s.starts_with("10.8.") || s.starts_with("fd00:8:");
  }
  bool IsExistFakeIP(const netip::Addr& ip) const override { return pool_.contains(ip.ToString()); }

 private:
  std::set<std::string> pool_;
};

class Node final : public zarvo::testing::StubProxy {
 public:
  Node(std::string name, std::string addr, constant::AdapterType type = constant::AdapterType::Socks5)
      : StubProxy(std::move(name)), addr_(std::move(addr)), type_(type) {}
  std::string Addr() const override { return addr_; }
  constant::AdapterType Type() const override { return type_; }

 private:
  std::string addr_;
  constant::AdapterType type_;
};

inline constant::ProxyPtr MakeNode(std::string name, std::string addr,
                                   constant::AdapterType type = constant::AdapterType::Socks5) {
  return std::make_shared<Node>(std::move(name), std::move(addr), type);
}

class ListProvider final : public constant::provider::ProxyProvider {
 public:
  void Replace(std::vector<constant::ProxyPtr> list) {
    std::lock_guard lk(mu_);
    list_ = std::move(list);
    ++version_;
  }
  std::vector<constant::ProxyPtr> Proxies() const override {
    std::lock_guard lk(mu_);
    return list_;
  }
  uint32_t Version() const override { return version_; }

  async::Task<Result<void>> Initial() override { co_return Result<void>{}; }
  std::string Name() const override { return "list"; }
  constant::provider::ProviderType Type() const override { return constant::provider::ProviderType::Proxy; }
  async::Task<Result<void>> Update() override { co_return Result<void>{}; }
  constant::provider::VehicleType VehicleType() const override {
    return constant::provider::VehicleType::Compatible;
  }
  int64_t Count() const override { return static_cast<int64_t>(Proxies().size()); }
  async::Task<void> HealthCheck() override { co_return; }
  std::string HealthCheckURL() const override { return ""; }
  void RegisterHealthCheckTask(std::string, utils::IntRanges<uint16_t>, std::string, uint32_t) override {}
  void Touch() override {}
  Result<std::string> MarshalJSON() const override { return "{}"; }
  Result<void> Close() override { return {}; }

 private:
  mutable std::mutex mu_;
  std::vector<constant::ProxyPtr> list_;
  std::atomic<uint32_t> version_{0};
};

// A reply to query carrying the given records.
inline dnsmsg::Msg Reply(const dnsmsg::Msg& query, std::vector<dnsmsg::RR> answer,
                         int rcode = dnsmsg::RcodeSuccess) {
  dnsmsg::Msg m;
  dnsmsg::SetRcode(m, query, rcode);
  m.answer = std::move(answer);
  return m;
}

inline dnsmsg::Msg Query(std::string name, uint16_t qtype) {
  dnsmsg::Msg q;
  dnsmsg::SetQuestion(q, std::move(name), qtype);
  return q;
}

inline dnsmsg::RR ARecord(std::string name, std::string addr, uint32_t ttl = 60) {
  return dnsmsg::RR::Make(std::move(name), ttl, dnsmsg::A{*netip::ParseAddr(addr)});
}
inline dnsmsg::RR AAAARecord(std::string name, std::string addr, uint32_t ttl = 60) {
  return dnsmsg::RR::Make(std::move(name), ttl, dnsmsg::AAAA{*netip::ParseAddr(addr)});
}
inline dnsmsg::RR CNAMERecord(std::string name, std::string target, uint32_t ttl = 60) {
  return dnsmsg::RR::Make(std::move(name), ttl, dnsmsg::CNAME{std::move(target)});
}

}  // namespace zarvo::coreadapter::coredns::testutil

#include <functional>
#include <map>

#include "core-adapter/dns/entry_reference_servers.h"
#include "engine/component/resolver/resolver.h"
#include "engine/dns/handoff.h"

namespace zarvo::coreadapter::coredns::testutil {

inline dns::NameServer NS(std::string net, std::string addr, std::map<std::string, std::string> params = {}) {
  dns::NameServer ns;
  ns.Net = std::move(net);
  ns.Addr = std::move(addr);
  ns.Params = std::move(params);
  return ns;
}

// An upstream answering from a script; a closed gate holds every exchange
// until the test opens it.
class ScriptedUpstream final : public entryUpstream {
 public:
  using Script = std::function<Result<dnsmsg::Msg>(const dnsmsg::Msg&)>;
  explicit ScriptedUpstream(Script s) : script_(std::move(s)) {}

  async::Task<Result<dnsmsg::Msg>> ExchangeContext(async::Context, dnsmsg::Msg m) override {
    ++exchanges;
    if (gate) {
      ++waiting;
      auto w = dns::Handoff<bool>::Wait(gate);
      auto opened = co_await std::move(w);
      (void)opened;
    }
    co_return script_(m);
  }
  void ClearCache() override { ++cleared; }
  void ResetConnection() override { ++resets; }

  std::shared_ptr<dns::Handoff<bool>> gate;
  std::atomic<int> exchanges{0}, waiting{0}, cleared{0}, resets{0};

 private:
  Script script_;
};

// Upstreams by nameserver address, made as the servers ask for them.
struct Upstreams {
  std::map<std::string, ScriptedUpstream::Script> scripts;
  std::map<std::string, std::shared_ptr<ScriptedUpstream>> made;
  std::shared_ptr<dns::Handoff<bool>> gate;

  entryUpstreamFactory Factory() {
    return [this](const dns::NameServer& ns, const entryBaseSettings&) -> entryUpstreamPtr {
      auto it = scripts.find(ns.Addr);
      ScriptedUpstream::Script s =
          it != scripts.end() ? it->second : [](const dnsmsg::Msg& q) -> Result<dnsmsg::Msg> {
        dnsmsg::Msg r;
        dnsmsg::SetRcode(r, q, dnsmsg::RcodeServerFailure);
        return r;
      };
      auto u = std::make_shared<ScriptedUpstream>(std::move(s));
      u->gate = gate;
      made[ns.Addr] = u;
      return u;
    };
  }
};

// A script answering every question with these address records (owner =
// the question's name) and this code.
inline ScriptedUpstream::Script Answers(std::vector<std::pair<std::string, uint32_t>> addrs,
                                        int rcode = dnsmsg::RcodeSuccess) {
  return [addrs, rcode](const dnsmsg::Msg& q) -> Result<dnsmsg::Msg> {
    dnsmsg::Msg r;
    dnsmsg::SetRcode(r, q, rcode);
    for (const auto& [a, ttl] : addrs) {
      auto addr = *netip::ParseAddr(a);
      if (addr.Is4()) {
        r.answer.push_back(dnsmsg::RR::Make(q.question.front().name, ttl, dnsmsg::A{addr}));
      } else {
        r.answer.push_back(dnsmsg::RR::Make(q.question.front().name, ttl, dnsmsg::AAAA{addr}));
      }
    }
    return r;
  };
}

// A resolver that answers nothing: wrapped where node entries never reach it.
class NoResolver final : public resolver::Resolver {
 public:
  bool Invalid() const override { return true; }
  async::Task<Result<std::vector<uint8_t>>> ExchangeContext(async::Context, std::vector<uint8_t>) override {
    co_return Fail(Error("not asked"));
  }
  async::Task<Result<resolver::IPs>> LookupIP(async::Context, std::string) override {
    co_return Fail(Error("not asked"));
  }
  async::Task<Result<resolver::IPs>> LookupIPv4(async::Context, std::string) override {
    co_return Fail(Error("not asked"));
  }
  async::Task<Result<resolver::IPs>> LookupIPv6(async::Context, std::string) override {
    co_return Fail(Error("not asked"));
  }
};

}  // namespace zarvo::coreadapter::coredns::testutil
