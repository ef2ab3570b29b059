// Helpers shared by the group tests.
#pragma once

#include <string>
#include <vector>

#include "engine/constant/adapters.h"

namespace zarvo::outboundgroup::testutil {

// The names of list, in order.
inline std::vector<std::string> Names(const std::vector<constant::ProxyPtr>& list) {
  std::vector<std::string> out;
  for (auto& p : list) out.push_back(p->Name());
  return out;
}

}  // namespace zarvo::outboundgroup::testutil
