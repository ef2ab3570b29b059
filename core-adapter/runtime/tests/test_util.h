// Helpers shared by the runtime tests.
#pragma once

#include <string>

#include "core-adapter/protocol/api_error.h"
#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::runtime::testutil {

// "ok", or the API error's code and message ("retryable" appended when it
// is), or the plain error's text.
inline std::string code(const Result<void>& r) {
  if (r) return "ok";
  const protocol::APIError* api = protocol::AsAPIError(r.error());
  return api ? api->code + " " + api->message + (api->retryable ? " retryable" : "") : r.error().Text();
}

}  // namespace zarvo::coreadapter::runtime::testutil
