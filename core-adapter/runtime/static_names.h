// Renaming static nodes of a running engine: whether a refreshed profile
// differs from the running one only by node names (and the group member
// lists naming them), and the new proxy table built beside the running one,
// keeping the objects (open flows, delay history) of nodes that kept their
// names.
#pragma once

#include <functional>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core-adapter/runtime/selections.h"
#include "engine/common/errors/errors.h"
#include "engine/common/value/value.h"
#include "engine/constant/provider/provider.h"

namespace zarvo::coreadapter::runtime {

// Old name -> new name.
using Renames = std::map<std::string, std::string, std::less<>>;
using ProviderTable = std::map<std::string, constant::provider::ProxyProviderPtr, std::less<>>;

struct PureRenaming {
  value::Sequence proxies;  // the new document's `proxies`
  value::Sequence groups;   // and `proxy-groups`
  Renames renames;          // 1 to 32 entries
};

// Whether new differs from old only by the names of static nodes: no
// proxy providers, no `dialer-proxy`, equal lengths, at most 128 groups,
// 1-32 renames, no old name anywhere else in the new document (as bytes),
// and group lists equal once the names are replaced. Both documents are
// changed on the way. Nothing when the change is not such a renaming.
std::optional<PureRenaming> findPureRenaming(value::Mapping old_doc, value::Mapping new_doc);

struct RenamedTables {
  ProxyTable proxies;
  ProviderTable providers;
};

// The new tables over running (the running configuration's proxies): the
// built-in proxies and unchanged nodes are the running objects, renamed and
// new nodes are built, groups are built in passes over what exists, then
// the provider "default" and, when the profile has none, GLOBAL. The
// running selections follow their nodes' new names and are restored on the
// new table. Every failure (INVALID_CONFIG with the texts of the rename,
// or the engine's provider error) closes what was created here and leaves
// running untouched.
// Every node built here gets `installRetry` (the node-entry retry) when
// one is given.
using NodeRetryInstaller = std::function<Result<void>(
    const constant::ProxyPtr& proxy, const value::Mapping& entry, const constant::TunnelPtr& tunnel)>;
Result<RenamedTables> buildRenamedTables(const ProxyTable& running, const PureRenaming& plan,
                                         const Selections& running_selections, bool global_mode,
                                         const NodeRetryInstaller& installRetry = nullptr);

}  // namespace zarvo::coreadapter::runtime
