#include "core-adapter/dns/entry_reference_servers.h"

#include <algorithm>
#include <atomic>

#include "core-adapter/dns/dns_record.h"
#include "engine/common/async/runtime.h"
#include "engine/dns/resolver.h"

namespace zarvo::coreadapter::coredns {

namespace {

class engineUpstream final : public entryUpstream {
 public:
  explicit engineUpstream(dns::ResolverPtr r) : r_(std::move(r)) {}
  async::Task<Result<dnsmsg::Msg>> ExchangeContext(async::Context ctx, dnsmsg::Msg m) override {
    return r_->ExchangeContext(std::move(ctx), std::move(m));
  }
  void ClearCache() override { r_->ClearCache(); }
  void ResetConnection() override { r_->ResetConnection(); }

 private:
  dns::ResolverPtr r_;
};

struct referenceRun {
  entryReferenceExchange out;
  std::atomic<size_t> left{0};
};

async::Task<void> askReferenceServer(async::Context ctx, entryReferenceServerPtr server, dnsmsg::Msg query,
                                     std::shared_ptr<referenceRun> run) {
  auto op = server->resolver->ExchangeContext(std::move(ctx), std::move(query));
  auto r = co_await std::move(op);
  if (r) run->out.first->Set(entryReferenceReply{std::move(*r), server->label});
  if (run->left.fetch_sub(1) == 1) {
    // Every server is done: a waiter without a reply stops waiting.
    run->out.first->Set(Fail(errs::Canceled()));
    run->out.done->Release();
  }
}

bool hasServer(const entryServerList& list, const entryReferenceServerPtr& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

entryUpstreamFactory engineUpstreamFactory() {
  return [](const dns::NameServer& ns, const entryBaseSettings& base) -> entryUpstreamPtr {
    dns::Config cfg;
    cfg.Main = {ns};
    cfg.Default = base.Default;
    cfg.IPv6 = base.IPv6;
    cfg.IPv6Timeout = base.IPv6Timeout;
    cfg.CacheSize = base.CacheSize;
    auto rs = dns::NewResolver(std::move(cfg));
    if (!rs.Main) return nullptr;
    return std::make_shared<engineUpstream>(rs.Main);
  };
}

std::optional<std::string> entryServerLabel(const dns::NameServer& ns, entryServerMode mode) {
  const bool reference = mode == entryServerMode::kReference;
  if (reference) {
    auto it = ns.Params.find("skip-cert-verify");
    if (it != ns.Params.end() && it->second == "true") return std::nullopt;
  }
  if (ns.Net == "tls" || ns.Net == "quic") return ns.Net + "://" + ns.Addr;
  if (ns.Net == "https") {
    if (reference && !ns.Addr.starts_with("https://")) return std::nullopt;
    return ns.Addr;
  }
  if (reference) return std::nullopt;
  if (ns.Net.empty() || ns.Net == "udp") return "udp://" + ns.Addr;
  if (ns.Net == "system") return "system";
  return ns.Net + "://" + ns.Addr;
}

entryReferenceServers::entryReferenceServers(entryServerMode mode, entryBaseSettings base,
                                             entryUpstreamFactory factory)
    : mode_(mode), base_(std::move(base)), factory_(std::move(factory)) {}

entryServerList entryReferenceServers::addServers(const std::vector<dns::NameServer>& input) {
  std::vector<dns::NameServer> list = input;
  auto rcode =
      std::find_if(list.begin(), list.end(), [](const dns::NameServer& ns) { return ns.Net == "rcode"; });
  if (rcode != list.end()) {
    if (mode_ == entryServerMode::kReference) return {};
    list = {*rcode};
  }
  entryServerList out;
  for (const auto& ns : list) {
    auto label = entryServerLabel(ns, mode_);
    if (!label) continue;
    entryReferenceServerPtr server;
    for (const auto& s : all) {
      if (s->config.Equal(ns)) {
        server = s;
        break;
      }
    }
    if (!server) {
      server = std::make_shared<entryReferenceServer>();
      server->config = ns;
      server->label = redactDNSUpstream(*label);
      server->index = static_cast<int>(all.size());
      server->resolver = factory_ ? factory_(ns, base_) : nullptr;
      all.push_back(server);
    }
    if (!hasServer(out, server)) out.push_back(server);
  }
  return out;
}

std::optional<entryServerList> entryReferenceServers::match(std::string_view host) const {
  for (const auto& p : policies) {
    if (p.domains) {
      if (const auto* node = p.domains->Search(host); node && node->Inited()) return node->Data();
    } else if (p.matcher && p.matcher->MatchDomain(host)) {
      return p.servers;
    }
  }
  return std::nullopt;
}

entryReferenceExchange entryReferenceServers::exchange(async::Context ctx, std::string_view host,
                                                       const dnsmsg::Msg& query) const {
  auto matched = match(host);
  const entryServerList& servers = matched ? *matched : main;
  auto run = std::make_shared<referenceRun>();
  size_t usable = 0;
  for (const auto& s : servers) usable += s->resolver ? 1 : 0;
  if (usable == 0) {
    run->out.first->Set(Fail(errs::Canceled()));
    run->out.done->Release();
    return run->out;
  }
  run->left = usable;
  for (const auto& s : servers) {
    if (!s->resolver) continue;
    async::Spawn(async::Runtime::Default().NextExecutor(), askReferenceServer(ctx, s, query, run));
  }
  return run->out;
}

entryReferenceServersPtr newEntryServers(const std::vector<dns::NameServer>& mainList,
                                         const std::vector<dns::Policy>& policies, entryServerMode mode,
                                         entryBaseSettings base, entryUpstreamFactory factory) {
  auto set = std::make_shared<entryReferenceServers>(mode, std::move(base), std::move(factory));
  set->main = set->addServers(mainList);
  for (const auto& p : policies) {
    auto list = set->addServers(p.NameServers);
    if (p.Matcher) {
      set->policies.push_back({nullptr, p.Matcher, std::move(list)});
      continue;
    }
    if (set->policies.empty() || !set->policies.back().domains) {
      set->policies.push_back({std::make_shared<trie::DomainTrie<entryServerList>>(), nullptr, {}});
    }
    // A pattern the trie refuses is one the engine refused already.
    (void)set->policies.back().domains->Insert(p.Domain, std::move(list));
  }
  for (auto& p : set->policies) {
    if (p.domains) p.domains->Optimize();
  }
  return set;
}

}  // namespace zarvo::coreadapter::coredns
