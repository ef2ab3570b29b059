// The running half of the snapshot: the policy groups and nodes of the
// applied configuration with their delays, and a sample of the live flows
// with the flow counts. Filled only while the engine runs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/runtime/providers_ready.h"
#include "core-adapter/runtime/selections.h"
#include "core-adapter/snapshot/request_history.h"
#include "core-adapter/snapshot/snapshot.h"

namespace zarvo::statistic {
class Manager;
}

namespace zarvo::coreadapter::snapshot {

struct ProxyGroupMember {
  std::string name;
  std::string type;
  std::string kind;  // "group", "builtin" or "node"
};

// One policy group as the user interface shows it.
struct ProxyGroup {
  std::string source;  // "internal" for the engine's own GLOBAL, else "subscription"
  std::string name;
  std::string type;
  std::string now;
  std::optional<std::string> fixed;  // only for groups with a fixed member (fallback, url-test)
  std::vector<std::string> all;
  std::vector<ProxyGroupMember> members;
  bool selectable = false;
};

// One node (neither a group nor a built-in proxy).
struct ProxyNode {
  std::string name;
  std::string type;
  std::string provider_name;
  std::string dialer_proxy;
  std::string dialer_protocol;
  std::optional<uint16_t> delay;  // a real measurement for the test URL (1 to 65534)
  std::string delay_status;       // "failed" or empty
  bool selected = false;
  std::string group;
  std::vector<constant::DelayHistory> history;
};

void AppendProxyGroupJSON(std::string& out, const ProxyGroup& g);
void AppendProxyNodeJSON(std::string& out, const ProxyNode& n);
std::string ProxyGroupJSON(const ProxyGroup& g);
std::string ProxyNodeJSON(const ProxyNode& n);

// The group record of one proxy: members, current and fixed member when the
// adapter is an engine group, else what the adapter's own JSON view tells.
ProxyGroup snapshotProxyGroup(std::string_view name, const constant::ProxyPtr& proxy);

using GroupsByName = std::map<std::string_view, const ProxyGroup*, std::less<>>;

// The protocol a dialer proxy speaks: its own type, or for a group the type
// of the member its chain of current members ends at (at most as many steps
// as there are groups; load-balance and relay groups answer their own type).
// Empty when the engine's own table lacks the dialer (a provider node).
std::string snapshotDialerProtocol(std::string_view dialer, const runtime::ProxyTable& engineProxies,
                                   const GroupsByName& groups);

// The last delay test of url through the proxy failed and the proxy is not
// alive for url.
bool failedNodeDelayForURL(const constant::ProxyPtr& proxy, const std::string& url);

// Walks the live flows of manager. With counts: every flow is counted into
// connections/tcp/udp and offered to history (when given), at most 500 are
// converted. Without counts the walk stops at 500 records. Either way the
// list is newest first.
std::vector<ConnectionRecord> connectionRecords(statistic::Manager& manager, RecordCounts* counts,
                                                RequestHistory* history = nullptr);

// The running half as records, before it is written out.
struct RunningSnapshot {
  std::vector<ProxyGroup> groups;
  std::vector<ProxyNode> nodes;
  std::vector<ConnectionRecord> connections;
  RecordCounts counts;
};

// Groups and nodes of `all` in byte order of their names (dialer protocols
// looked up in engineProxies), the flows of manager with their counts (each
// flow offered to history when given).
RunningSnapshot collectRunningSnapshot(const runtime::ProxyMembers& all,
                                       const runtime::ProxyTable& engineProxies, statistic::Manager& manager,
                                       const std::string& testURL, RequestHistory* history = nullptr);

// Writes the lists into groups_json, nodes_json and connections_json and
// the flow counts into record_counts (requests and dns are left alone).
void writeRunningSnapshot(Snapshot& s, const RunningSnapshot& r);

// Fills groups_json, nodes_json, connections_json and the connections/tcp/udp
// counts. Reads the tunnel's own proxy table and the process's statistic
// manager; every live flow is offered to history. Call while the state is
// "running".
void fillRunningSnapshot(Snapshot& s, const runtime::ProxyMembers& all, std::string_view testURL,
                         RequestHistory& history);

}  // namespace zarvo::coreadapter::snapshot
