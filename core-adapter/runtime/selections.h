// The members picked in proxy groups: which choices are worth restoring,
// clearing and restoring them after a start, reload or rename, and the rules
// of the GLOBAL group (no member may lead back to GLOBAL; a default member
// when the saved one is gone).
//
// Every function takes a proxy table by name: the engine's merged table of
// the proxy index, or inside the start callback the parsed configuration's
// own proxies (both are this same map type).
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/constant/adapters.h"

namespace zarvo::coreadapter::runtime {

using ProxyTable = std::map<std::string, constant::ProxyPtr, std::less<>>;
// Group name to member name.
using Selections = std::map<std::string, std::string>;

// The group's members as it lists them without side effects; empty for a
// proxy that is not a group.
std::vector<constant::ProxyPtr> directGroupMembers(const constant::ProxyPtr& proxy);

// False for an empty name; otherwise whether a direct member has exactly
// that name.
bool hasGroupMember(const constant::ProxyPtr& proxy, std::string_view name);

// The stored fixed member of a fallback or url-test group ("" when none);
// none for other proxies.
std::optional<std::string> fixedMember(const constant::ProxyPtr& proxy);

// Whether name may become GLOBAL's member: walks its group members and
// dialer proxies and refuses any road back to GLOBAL (GLOBAL_GROUP_CYCLE),
// or a group on the road that cannot list its members
// (GLOBAL_GROUP_UNVERIFIABLE). A name the table lacks is accepted.
Result<void> validateGlobalSelectionWithProxies(const ProxyTable& table, std::string_view name);

// GLOBAL's first direct member that is a group passing the cycle check,
// else its first such single node (built-in proxies never), else "".
std::string defaultGlobalMember(const ProxyTable& table);

// Sets each group to its member where the table has the group, the member
// is a direct one and (for GLOBAL) passes the cycle check; other entries and
// set errors are skipped. Never fails.
//
// Blocks until each set has finished (a fallback group may test a member
// that is down first): call from a plain thread, not an engine I/O thread.
void applySelections(const ProxyTable& table, const Selections& selections);

// Clears the manual choice of every select group (of every selectable group
// with resetAll), then applies selections. GLOBAL keeps a member of its own
// when syntheticGlobal is on, or in global mode when it is the engine's
// built-in group: the saved one when it is still valid, else
// defaultGlobalMember. Never fails; blocks as applySelections does.
void resetAndRestoreSelections(const ProxyTable& table, const Selections& selections, bool resetAll,
                               bool globalMode, bool syntheticGlobal);

// The choices worth restoring: each select group's manual choice and each
// fallback or url-test group's fixed member (asked after its current member,
// so a fixed member that went down is dropped first), when still a direct
// member. Empty names are never recorded.
Selections restorableSelections(const ProxyTable& table);

}  // namespace zarvo::coreadapter::runtime
