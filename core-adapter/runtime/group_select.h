// A manual choice of a member in a group of the running engine, and the
// short reply that tells the caller what the group uses afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core-adapter/runtime/selections.h"
#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::runtime {

// Makes name the member of the group named group: the group must be a
// selectable group that retires flows, name a direct member, and (for
// GLOBAL) not lead back to GLOBAL. A fallback group whose new member did
// not take effect gets its previous fixed member back and the call fails
// (NODE_UNAVAILABLE, or RESTORE_FAILED when that one is gone too). On
// success the group's flows through other members are closed when the
// group now uses name, and the group's proxy is returned.
//
// Blocks while the group tests a member and while flows are retired: call
// from a request thread, never an engine I/O thread.
Result<constant::ProxyPtr> selectGroupMember(const ProxyTable& table, const std::string& group,
                                             const std::string& name);

// The reply of a choice made with selectionOnly.
struct SelectionResult {
  std::string group;
  std::string now;
  std::optional<std::string> fixed;  // only for groups with a fixed member
  std::string revision;
  std::string instanceId;
  uint64_t generation = 0;
};

// group and name as asked; now from the group when it can tell, fixed
// when it has one.
SelectionResult selectionResult(const std::string& group, const std::string& name,
                                const constant::ProxyPtr& proxy);
// The JSON object, keys in the record's order.
std::string selectionResultJSON(const SelectionResult& r);

// Every group of the table that can tell its current member, with it.
Selections currentSelections(const ProxyTable& table);

}  // namespace zarvo::coreadapter::runtime
