// Which proxies the engine makes by itself: the six built-in outbounds and
// the GLOBAL group over the provider "default". The snapshot, the widget
// and the selection rules all tell them apart the same way.
#pragma once

#include "engine/constant/adapters.h"

namespace zarvo::coreadapter::runtime {

// Relay, Selector, Fallback, URLTest or LoadBalance.
bool isGroupType(constant::AdapterType t);

// Named DIRECT, REJECT, REJECT-DROP, COMPATIBLE, PASS or PASS-RULE, with
// the adapter type of that name and no provider.
bool isBuiltinProxy(const constant::ProxyPtr& p);

// The GLOBAL group the engine adds itself: named "GLOBAL", an engine proxy
// group, one of whose providers is named "default".
bool builtInGlobal(const constant::ProxyPtr& p);

}  // namespace zarvo::coreadapter::runtime
