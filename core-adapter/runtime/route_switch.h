// The GLOBAL group's part of a route-mode switch and of a manual choice in
// a group: which member GLOBAL gets, storing it, and retiring the flows of
// the members left behind.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core-adapter/runtime/selections.h"
#include "engine/common/errors/errors.h"
#include "engine/tunnel/tunnel.h"

namespace zarvo::coreadapter::runtime {

// The engine value of a route mode name ("global", "rule", "direct";
// letter case included); none for any other name.
std::optional<tunnel::TunnelMode> routeModeValue(std::string_view name);

// Whether the proxy is a group whose wrapper retires the flows of other
// members when the group's member changes (select, fallback, url-test).
bool canRetireGroupConnections(const constant::ProxyPtr& proxy);

// Closes the group's flows through members other than member and waits,
// bounded, for their UDP releases. Nothing for a proxy that cannot.
// Blocks: call from a request thread, never an engine I/O thread.
void retireGroupConnections(const constant::ProxyPtr& proxy, const std::string& member);

// What a switch to global mode does with the GLOBAL group.
struct GlobalChoice {
  constant::ProxyPtr global;  // none when the table has none
  bool select = false;        // GLOBAL's adapter is a select group
  bool retire = false;        // GLOBAL retires flows on a change
  std::string group;          // the member to store; "" leaves GLOBAL alone
};

// The checks of a switch to global mode with group as GLOBAL's member:
// GLOBAL must be a select group and group one of its direct members of a
// group kind ("当前全局策略组不包含这个订阅分组"), and group must not lead back
// to GLOBAL. An empty group picks defaultGlobalMember for the engine's
// built-in GLOBAL when its stored choice is not a direct member.
Result<GlobalChoice> chooseGlobalMember(const ProxyTable& table, std::string group);

// Stores choice.group as GLOBAL's selected member and, when that changed
// the member in use, retires GLOBAL's flows through the others. Blocks as
// retireGroupConnections does.
void storeGlobalMember(const GlobalChoice& choice);

}  // namespace zarvo::coreadapter::runtime
