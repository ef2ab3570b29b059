// Renaming nodes of the running engine in place: the new proxy table is
// built beside the running one and committed only when whole.
#include "core-adapter/dns/dns_log.h"
#include "core-adapter/dns/entry_retry.h"
#include "core-adapter/engine.h"
#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/runtime/selections.h"
#include "core-adapter/runtime/static_names.h"
#include "engine/config/config.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::coreadapter {

// Compares two parsed configurations and, when a pure renaming is found, swaps renamed tables into
// the running tunnel. False tells refreshRoutingLocked that nothing was touched and another way is
// needed; an error comes from before the swap, so the old tables still run.
Result<bool> Engine::refreshStaticNamesLocked(value::Mapping old_doc, value::Mapping new_doc) {
  auto plan = runtime::findPureRenaming(std::move(old_doc), std::move(new_doc));
  if (!plan) return false;
  if (auto r = publishRenamedNodesLocked(*plan); !r) return Fail(std::move(r.error()));
  return true;
}

Result<void> Engine::publishRenamedNodesLocked(const runtime::PureRenaming& plan) {
  if (!current_) return Fail(Error("no configuration runs"));
  runtime::Selections selections;
  // Choices are read from the running table before it is replaced; without a table the selections
  // stay empty.
  if (auto all = runtime::allProxies()) selections = runtime::restorableSelections(*all);
  auto tables = runtime::buildRenamedTables(current_->Proxies, plan, selections, mode_ == "global",
                                            coredns::installNodeEntryRetry);
  if (!tables) return Fail(std::move(tables.error()));

  tunnel::Default()->UpdateProxiesBlocking(tables->proxies, tables->providers);
  // The old providers are moved out before the new ones overwrite them, and are closed only after
  // the tunnel, current_, the index and any DNS scope have the new tables.
  config::ProviderMap previous = std::move(current_->Providers);
  current_->Proxies = tables->proxies;
  current_->Providers = tables->providers;
  runtime::publishProxyIndex(std::make_shared<runtime::ProxyIndex>(current_->Proxies, current_->Providers));
  if (auto scope = dns_log_->dnsScope(); scope && scope->nodes)
    scope->nodes->replace(current_->Proxies, current_->Providers);
  for (const auto& [name, p] : previous)
    if (p) (void)p->Close();
  return {};
}

}  // namespace zarvo::coreadapter
