// What every wire observer of a diagnosis shares: the step emitter and the
// sanitising of texts taken from a handshake.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core-adapter/diagnosis/report.h"
#include "core-adapter/diagnosis/run.h"

namespace zarvo::coreadapter::diagnosis {

// Receives one step (a run's record); empty means nothing is observed.
using protocolEmitter = std::function<void(const DiagnosisStep&)>;

// A step with one event (now, the same status and message; node_tls events
// say that no packet timing was available) handed to emit.
void emitEvent(const protocolEmitter& emit, const Clock& now, std::string id, std::string status,
               std::string message);

// The text without control characters (U+0000-U+001F, U+007F-U+009F) and
// format characters (category Cf), cut to 192 code points plus "…".
std::string handshakeText(std::string_view s);

}  // namespace zarvo::coreadapter::diagnosis
