// The upstreams of the engine's DNS configuration as the core asks them
// directly: one server per distinct nameserver entry, each with its own
// engine resolver, a display label and a stable index, plus the domain
// policies. Entry mode keeps every kind of upstream; reference mode only
// encrypted ones that verify certificates.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/once/latch.h"
#include "engine/component/trie/trie.h"
#include "engine/dns/config.h"
#include "engine/dns/handoff.h"
#include "lib/dnsmsg/msg.h"

namespace zarvo::coreadapter::coredns {

// What the core needs of an upstream's engine resolver.
class entryUpstream {
 public:
  virtual ~entryUpstream() = default;
  virtual async::Task<Result<dnsmsg::Msg>> ExchangeContext(async::Context ctx, dnsmsg::Msg m) = 0;
  virtual void ClearCache() = 0;
  virtual void ResetConnection() = 0;
};
using entryUpstreamPtr = std::shared_ptr<entryUpstream>;

// The settings each server's own resolver is built with.
struct entryBaseSettings {
  std::vector<dns::NameServer> Default;
  bool IPv6 = false;
  uint32_t IPv6Timeout = 0;
  int64_t CacheSize = 64;
};

// Makes the resolver of one server; the engine's (engineUpstreamFactory) or
// a test's.
using entryUpstreamFactory =
    std::function<entryUpstreamPtr(const dns::NameServer&, const entryBaseSettings&)>;
// A main resolver of the engine with the entry as its only nameserver.
entryUpstreamFactory engineUpstreamFactory();

struct entryReferenceServer {
  dns::NameServer config;
  std::string label;
  int index = 0;
  entryUpstreamPtr resolver;
};
using entryReferenceServerPtr = std::shared_ptr<entryReferenceServer>;
using entryServerList = std::vector<entryReferenceServerPtr>;

struct entryReferencePolicy {
  std::shared_ptr<trie::DomainTrie<entryServerList>> domains;
  constant::DomainMatcherPtr matcher;
  entryServerList servers;
};

struct entryReferenceReply {
  dnsmsg::Msg msg;
  std::string upstream;
};

// One reference exchange: the first reply of any server, and the end of
// every server's exchange.
struct entryReferenceExchange {
  std::shared_ptr<dns::Handoff<entryReferenceReply>> first =
      std::make_shared<dns::Handoff<entryReferenceReply>>();
  std::shared_ptr<once::Latch> done = std::make_shared<once::Latch>();
};

enum class entryServerMode { kEntry, kReference };

class entryReferenceServers {
 public:
  entryReferenceServers(entryServerMode mode, entryBaseSettings base, entryUpstreamFactory factory);

  // The servers of a nameserver list, new ones added to `all`.
  entryServerList addServers(const std::vector<dns::NameServer>& list);
  // The list of the first policy that holds host; nothing when none does.
  std::optional<entryServerList> match(std::string_view host) const;
  // Asks every server host's policy (else `main`) names at once.
  entryReferenceExchange exchange(async::Context ctx, std::string_view host, const dnsmsg::Msg& query) const;

  entryServerList main;
  entryServerList all;
  std::vector<entryReferencePolicy> policies;

 private:
  friend std::shared_ptr<entryReferenceServers> newEntryServers(const std::vector<dns::NameServer>&,
                                                                const std::vector<dns::Policy>&,
                                                                entryServerMode, entryBaseSettings,
                                                                entryUpstreamFactory);
  entryServerMode mode_;
  entryBaseSettings base_;
  entryUpstreamFactory factory_;
};
using entryReferenceServersPtr = std::shared_ptr<entryReferenceServers>;

entryReferenceServersPtr newEntryServers(const std::vector<dns::NameServer>& mainList,
                                         const std::vector<dns::Policy>& policies, entryServerMode mode,
                                         entryBaseSettings base, entryUpstreamFactory factory);

// The label text of an entry before redaction; nothing when the mode skips it.
std::optional<std::string> entryServerLabel(const dns::NameServer& ns, entryServerMode mode);

}  // namespace zarvo::coreadapter::coredns
