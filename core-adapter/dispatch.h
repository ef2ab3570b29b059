// The method dispatcher's edges: payload decoding and the reply envelope.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core-adapter/engine.h"
#include "core-adapter/line_protocol_json.h"

namespace zarvo::coreadapter {

// A payload may hold this many bytes (10 MiB and 4 KiB).
inline constexpr size_t kMaxPayload = 10'489'856;

// One JSON value into the record's fields by encoding/json's rules; empty
// is {}. REQUEST_TOO_LARGE, "JSON 参数错误：…", "JSON 参数包含多余内容".
Result<void> decodePayload(std::string_view payload, std::string_view record, std::span<const JSONField> fields);

// The reply envelope of a result or an error: an APIError as it is, any
// other error as CORE_ERROR with its text.
ReplyEnvelope envelopeOf(Result<RawJSON> result);
std::string encodeReply(const ReplyEnvelope& reply);

// Whether this build serves the method (false for unknown methods and for
// methods that answer NOT_IMPLEMENTED).
bool MethodImplemented(std::string_view method);

}  // namespace zarvo::coreadapter
