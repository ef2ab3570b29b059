// JSON forms of the engine's records as value-model values, so that larger
// records (tracker information, a proxy's description) embed them and the
// one writer gives Go's escaping and number forms.
#pragma once

#include "engine/common/value/value.h"

namespace zarvo::constant {

struct Metadata;
struct DelayHistory;
struct ProxyState;

// Keys "network" ... "sniffHost" in field order; ports as decimal texts;
// unset addresses as ""; absent country lists as null.
value::Value ToValue(const Metadata& m);
// {"time": RFC 3339 with nanoseconds, "delay": milliseconds}.
value::Value ToValue(const DelayHistory& h);
// {"alive": bool, "history": [...]}.
value::Value ToValue(const ProxyState& s);

}  // namespace zarvo::constant
