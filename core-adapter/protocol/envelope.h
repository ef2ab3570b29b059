// The reply envelope of a method and the edges every method shares: payload
// decoding and the envelope of a result or an error.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/protocol/line_protocol_json.h"
#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::protocol {

// A payload may hold this many bytes (10 MiB and 4 KiB).
inline constexpr size_t kMaxPayload = 10'489'856;

// A reply before it is written: ok with optional data, or an error.
struct ReplyEnvelope {
  bool ok = false;
  RawJSON data;
  std::optional<APIError> error;
};

// What the line protocol hands each request to: the core object, or a
// stand-in.
class RequestHandler {
 public:
  virtual ~RequestHandler() = default;
  // The reply to one request (the line server sets the id on it). Safe from
  // any thread; never fails and never throws.
  virtual ReplyEnvelope InvokeEnvelope(std::string_view method, std::string_view payload) = 0;
  // The same, unless `abandoned` answers true when the method is about to
  // start (after any wait for the core's lock): then nothing runs and there
  // is no reply.
  virtual std::optional<ReplyEnvelope> InvokeUnlessAbandoned(std::string_view method,
                                                             std::string_view payload,
                                                             const std::function<bool()>& abandoned) {
    if (abandoned && abandoned()) return std::nullopt;
    return InvokeEnvelope(method, payload);
  }
};

// One JSON value into the record's fields by encoding/json's rules; empty
// is {}. REQUEST_TOO_LARGE, "JSON 参数错误：…", "JSON 参数包含多余内容".
Result<void> decodePayload(std::string_view payload, std::string_view record,
                           std::span<const JSONField> fields);

// The reply envelope of a result or an error: an APIError as it is, any
// other error as CORE_ERROR with its text.
ReplyEnvelope envelopeOf(Result<RawJSON> result);
std::string encodeReply(const ReplyEnvelope& reply);
// The same bytes; compact data becomes the reply in its own buffer.
std::string encodeReply(ReplyEnvelope&& reply);

}  // namespace zarvo::coreadapter::protocol
