// Node entries: the server names of configured nodes. An answer for such a
// name may hold addresses that are not the node's real address (a fake IP
// of our own engine, or another proxy's mapping into 198.18.0.0/15); these
// rules recognise entry names, tell mapped addresses apart and keep them out
// of everything the user is shown.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/netip/netip.h"
#include "engine/component/resolver/resolver.h"
#include "engine/constant/adapters.h"
#include "engine/constant/provider/provider.h"

namespace zarvo::coreadapter::coredns {

// The name in lower case with one trailing dot removed.
std::string entryDomainKey(std::string_view name);

// What the disclosure rules ask of a fake-IP mapper: whether an address
// belongs to its range, and whether the pool still holds it.
class EntryMapper {
 public:
  virtual ~EntryMapper() = default;
  virtual bool IsFakeIP(const netip::Addr& ip) const = 0;
  virtual bool IsExistFakeIP(const netip::Addr& ip) const = 0;
};
using EntryMapperPtr = std::shared_ptr<const EntryMapper>;

// The engine's enhancer as a mapper; none without one. An enhancer that
// cannot tell whether a fake IP still exists maps nothing.
EntryMapperPtr engineEntryMapper(resolver::EnhancerPtr enhancer);

// Inside 198.18.0.0/15 after unmapping, or an existing fake IP of mapper.
bool entryMapped(const netip::Addr& addr, const EntryMapper* mapper);
// The same for a text; a text that is not an address is not mapped.
bool entryMapped(std::string_view addr, const EntryMapper* mapper);

struct VisibleEntryAnswers {
  std::vector<std::string> visible;
  // 1 when a mapped IPv4 address was removed, then 28 for IPv6.
  std::vector<uint16_t> mappedFamilies;
};
VisibleEntryAnswers visibleEntryAnswers(const std::vector<std::string>& answers, const EntryMapper* mapper);

// The text with mapped addresses (with or without a port) replaced by
// "节点入口" ("节点入口:" where the address ran into a colon).
std::string visibleEntryText(std::string_view text, const EntryMapper* mapper);

// The entry keys of the hosts of a configuration's nodes (groups never),
// built on first use and rebuilt when a provider's content version changes.
class entryDomainIndex {
 public:
  using ProxyMap = std::map<std::string, constant::ProxyPtr, std::less<>>;
  using ProviderMap = std::map<std::string, constant::provider::ProxyProviderPtr, std::less<>>;
  entryDomainIndex(ProxyMap proxies, ProviderMap providers);

  bool has(std::string_view name);
  // After nodes were renamed in place: the new tables, names read afresh.
  void replace(ProxyMap proxies, ProviderMap providers);

 private:
  void addProxy(const constant::ProxyPtr& proxy);

  std::mutex mu;
  ProxyMap static_;
  ProviderMap providers;
  std::map<std::string, uint32_t, std::less<>> versions;
  std::optional<std::set<std::string, std::less<>>> names;
};
using entryDomainIndexPtr = std::shared_ptr<entryDomainIndex>;

// has of an index that may be absent (false then).
bool entryIndexHas(const entryDomainIndexPtr& index, std::string_view name);

}  // namespace zarvo::coreadapter::coredns
