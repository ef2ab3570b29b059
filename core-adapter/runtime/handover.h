// The running state one core hands to another (the elevated take-over):
// the record, its JSON form and the overrides it never carries over.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core-adapter/protocol/line_protocol_json.h"
#include "core-adapter/runtime/start_options.h"
#include "core-adapter/settings/settings.h"
#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::runtime {

struct RuntimeHandoff {
  StartOptions Start;
  bool AllowLAN = false;
  bool SystemProxy = false;
  std::map<std::string, std::string> Selections;
  settings::CoreSettings AppliedSettings = settings::defaultSettings();
};

// The payload fields of core.start (and of the record's `start`).
std::vector<protocol::JSONField> startOptionFields(StartOptions& o);

// The record as JSON: start, allowLan, systemProxy, selections,
// appliedSettings, none left out.
Result<std::string> encodeHandoff(const RuntimeHandoff& h);
// A JSON object into a record (the decoder's errors unchanged).
Result<RuntimeHandoff> decodeHandoff(std::string_view json);

// Removes the overrides a hand-over never carries: the global client
// fingerprint and user agent, the external controller, its secret and CORS.
void stripHandoffOverrides(RuntimeHandoff& h);

}  // namespace zarvo::coreadapter::runtime
