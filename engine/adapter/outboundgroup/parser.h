// Builds one `proxy-groups` entry into a group: the common options, the
// members (a literal list becomes an internal provider of the group's own),
// the test URL, the extra URLs the `use` providers test, then the group of
// the requested kind.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/value/value.h"
#include "engine/constant/provider/provider.h"

namespace zarvo::outboundgroup {

using ProxyMap = std::map<std::string, constant::ProxyPtr, std::less<>>;
using ProviderMap = std::map<std::string, constant::provider::ProxyProviderPtr, std::less<>>;

// The group as an outbound (an adapter that is also a ProxyGroup), or the
// entry's error. Stores the group's internal provider in providers.
Result<constant::ProxyAdapterPtr> ParseProxyGroup(const value::Mapping& config, const ProxyMap& proxyMap,
                                                  ProviderMap& providersMap, const std::vector<std::string>& allProxies,
                                                  const std::vector<std::string>& allProviders);

// The proxies of the names, in order; "'%s' not found".
Result<std::vector<constant::ProxyPtr>> getProxies(const ProxyMap& mapping, const std::vector<std::string>& list);
// The providers of the names, in order; "'%s' not found", and
// "proxy group %s can't contains in `use`" for another group's provider.
Result<std::vector<constant::provider::ProxyProviderPtr>> getProviders(const ProviderMap& mapping,
                                                                       const std::vector<std::string>& list);
void addTestUrlToProviders(const std::vector<constant::provider::ProxyProviderPtr>& providers, const std::string& url,
                           const utils::IntRanges<uint16_t>& expectedStatus, const std::string& filter,
                           uint32_t interval);

const Error& ErrFormat();              // "format error"
const Error& ErrMissProxy();           // "`use` or `proxies` missing"
const Error& ErrDuplicateProvider();   // "duplicate provider name"
const Error& ErrUnsupportedType();     // "unsupported type"

}  // namespace zarvo::outboundgroup
