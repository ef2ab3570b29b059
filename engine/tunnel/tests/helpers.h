// Pieces the tunnel tests share: rules and name services written in code,
// outbounds that can be held at chosen points, and a harness that hands
// loopback connections to a tunnel of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/net/tcp.h"
#include "engine/common/net/tests/test_util.h"
#include "engine/common/once/latch.h"
#include "engine/component/resolver/resolver.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/coro.h"
#include "tests/support/pipeline/logtap.h"
#include "tests/support/pipeline/outbounds.h"
#include "tests/support/stub_proxy.h"
#include "tests/support/wait.h"

namespace zarvo::tunnel::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using constant::Metadata;
using pipeline::LogTap;

// A safety net only, like every limit of these tests: a coroutine that
// hangs fails the test instead of the suite.
inline constexpr auto kLimit = 30s;

using zarvo::testing::WaitUntil;

template <class T>
T Await(const async::Executor& ex, Task<T> t) {
  return zarvo::testing::RunOn(ex, std::move(t));
}

inline netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

// A rule of the given kind that matches when its test says so. The test
// may call the helper's actions like a real rule does.
class FakeRule final : public constant::Rule {
 public:
  using Test = std::function<bool(Metadata&, const constant::RuleMatchHelper&)>;
  FakeRule(constant::RuleType type, std::string payload, std::string adapter, Test test)
      : type_(type), payload_(std::move(payload)), adapter_(std::move(adapter)), test_(std::move(test)) {}
  std::string Adapter() const override { return adapter_; }
  constant::RuleMatch Match(Metadata& m, const constant::RuleMatchHelper& h) const override {
    ++asked;
    if (test_(m, h)) return {true, adapter_};
    return {};
  }
  std::string Payload() const override { return payload_; }
  std::vector<std::string> ProviderNames() const override { return {}; }
  constant::RuleType RuleType() const override { return type_; }

  mutable std::atomic<int> asked{0};

 private:
  constant::RuleType type_;
  std::string payload_, adapter_;
  Test test_;
};

inline std::shared_ptr<FakeRule> MatchAll(std::string adapter) {
  return std::make_shared<FakeRule>(constant::RuleType::Match, "", std::move(adapter),
                                    [](Metadata&, const constant::RuleMatchHelper&) { return true; });
}

// IP-CIDR-like: asks for the address, matches one address.
inline std::shared_ptr<FakeRule> IPIs(std::string ip, std::string adapter) {
  auto want = IP(ip);
  return std::make_shared<FakeRule>(constant::RuleType::IPCIDR, ip + "/32", std::move(adapter),
                                    [want](Metadata& m, const constant::RuleMatchHelper& h) {
                                      if (h.ResolveIP) h.ResolveIP();
                                      return m.DstIP == want;
                                    });
}

// PROCESS-NAME-like: asks for the owner.
inline std::shared_ptr<FakeRule> ProcessIs(std::string name, std::string adapter) {
  return std::make_shared<FakeRule>(constant::RuleType::ProcessName, name, std::move(adapter),
                                    [name](Metadata& m, const constant::RuleMatchHelper& h) {
                                      if (h.FindProcess) h.FindProcess();
                                      return m.Process == name;
                                    });
}

inline std::shared_ptr<FakeRule> RematchNameIs(std::string name, std::string adapter) {
  return std::make_shared<FakeRule>(constant::RuleType::RematchName, name, std::move(adapter),
                                    [name](Metadata& m, const constant::RuleMatchHelper&) {
                                      return m.RematchName == name;
                                    });
}

// A resolver that counts its lookups and answers from a fixed table; a
// gate, when set, holds every lookup until it is released.
class CountingResolver final : public resolver::Resolver {
 public:
  std::map<std::string, resolver::IPs> answers;
  std::atomic<int> lookups{0};
  std::shared_ptr<once::Latch> gate;

  bool Invalid() const override { return true; }
  Task<Result<std::vector<uint8_t>>> ExchangeContext(Context, std::vector<uint8_t>) override {
    co_return Fail(Error("no exchange"));
  }
  Task<Result<resolver::IPs>> LookupIP(Context, std::string host) override { return Answer(this, host); }
  Task<Result<resolver::IPs>> LookupIPv4(Context, std::string host) override { return Answer(this, host); }
  Task<Result<resolver::IPs>> LookupIPv6(Context, std::string host) override { return Answer(this, host); }

 private:
  static Task<Result<resolver::IPs>> Answer(CountingResolver* self, std::string host) {
    ++self->lookups;
    if (self->gate) co_await self->gate->AsyncWait();
    auto it = self->answers.find(host);
    if (it == self->answers.end()) co_return Fail(Error("lookup " + host + ": no such host"));
    co_return it->second;
  }
};

// Puts a resolver into the engine slot for one test.
class EngineResolverScope {
 public:
  explicit EngineResolverScope(resolver::ResolverPtr r) : saved_(resolver::EngineResolver().Load()) {
    resolver::EngineResolver().Store(std::move(r));
  }
  ~EngineResolverScope() { resolver::EngineResolver().Store(saved_); }

 private:
  resolver::ResolverPtr saved_;
};

// A hosts table for one test.
class HostsScope {
 public:
  explicit HostsScope(std::map<std::string, resolver::IPs, std::less<>> table) {
    trie::DomainTrie<resolver::HostValue> t;
    for (auto& [name, ips] : table) {
      resolver::HostValue v;
      v.IPs = std::move(ips);
      (void)t.Insert(name, std::move(v));
    }
    resolver::EngineHosts().Store(std::make_shared<const resolver::Hosts>(std::move(t)));
  }
  ~HostsScope() { resolver::EngineHosts().Store(nullptr); }
};

// A group stand-in: passes flows on to its member and joins the chain.
class Group final : public zarvo::testing::StubProxy {
 public:
  Group(std::string name, ProxyPtr member) : StubProxy(std::move(name)), member_(std::move(member)) {}
  constant::AdapterType Type() const override { return constant::AdapterType::Selector; }
  ProxyPtr Unwrap(const Metadata&, bool) override { return member_; }
  bool SupportUDP() const override { return member_->SupportUDP(); }
  constant::Task<Result<constant::ConnPtr>> DialContext(constant::Context ctx, MetadataPtr m) override {
    return Through(this, std::move(ctx), std::move(m));
  }

 private:
  static constant::Task<Result<constant::ConnPtr>> Through(Group* self, constant::Context ctx, MetadataPtr m) {
    auto c = co_await self->member_->DialContext(ctx, m);
    if (c) (*c)->AppendToChains(*self);
    co_return c;
  }
  ProxyPtr member_;
};

// A plain outbound without UDP.
class NoUDP final : public zarvo::testing::StubProxy {
 public:
  using StubProxy::StubProxy;
  bool SupportUDP() const override { return false; }
};

// The engine's DNS mapping for one test: addresses under 198.18.0.0/16 are
// fake, records name the addresses handed out.
class FakeEnhancer final : public resolver::Enhancer {
 public:
  bool MappingEnabled() const override { return true; }
  bool IsFakeIP(const netip::Addr& ip) const override { return ip.ToString().starts_with("198.18."); }
  std::optional<std::string> FindHostByIP(const netip::Addr& ip) const override {
    auto it = records.find(ip.ToString());
    if (it == records.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> records;
};

class EnhancerScope {
 public:
  explicit EnhancerScope(resolver::EnhancerPtr e) { resolver::EngineEnhancer().Store(std::move(e)); }
  ~EnhancerScope() { resolver::EngineEnhancer().Store(nullptr); }
};

// DIRECT whose dials wait for a gate (or the end of their context).
class GatedDirect final : public zarvo::testing::StubProxy {
 public:
  GatedDirect() : StubProxy("DIRECT") {}
  std::shared_ptr<once::Latch> gate = std::make_shared<once::Latch>();
  std::shared_ptr<once::Latch> entered = std::make_shared<once::Latch>();
  std::atomic<int> dials{0};
  std::atomic<int> ended{0};  // dials ended by their context

  constant::Task<Result<constant::PacketConnPtr>> ListenPacketContext(constant::Context ctx,
                                                                      MetadataPtr m) override {
    return Hold(this, std::move(ctx), std::move(m));
  }

 private:
  static constant::Task<Result<constant::PacketConnPtr>> Hold(GatedDirect* self, constant::Context ctx,
                                                              MetadataPtr m) {
    self->dials.fetch_add(1);
    self->entered->Release();
    auto wait = self->gate->AsyncWait();
    if (!co_await async::detail::RaceContext(ctx, std::move(wait))) {
      self->ended.fetch_add(1);
      co_return Fail(ctx.Err().value_or(Error("ended")));
    }
    co_return co_await self->direct_->ListenPacketContext(ctx, m);
  }
  std::shared_ptr<pipeline::Direct> direct_ = pipeline::NewDirect();
};

// A proxy table from proxies, keyed by their names.
inline ProxyTable Table(std::vector<ProxyPtr> proxies) {
  ProxyTable t;
  for (auto& p : proxies) t[p->Name()] = p;
  return t;
}

inline std::vector<std::string> Payloads(const std::vector<log::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.Payload);
  return out;
}

}  // namespace zarvo::tunnel::testing
