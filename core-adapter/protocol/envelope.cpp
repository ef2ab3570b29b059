#include "core-adapter/protocol/envelope.h"

#include <utility>

#include "engine/common/text/unicode.h"
#include "engine/common/value/json.h"

namespace zarvo::coreadapter::protocol {

Result<void> decodePayload(std::string_view payload, std::string_view record,
                           std::span<const JSONField> fields) {
  if (payload.empty()) payload = "{}";
  if (payload.size() > kMaxPayload) return Fail(NewAPIError("REQUEST_TOO_LARGE", "请求超过上限", false));
  size_t i = 0;
  while (i < payload.size() && IsJSONSpace(payload[i])) ++i;
  if (i == payload.size()) return Fail(NewAPIError("INVALID_REQUEST", "JSON 参数错误：EOF", false));
  auto end = ScanJSONValue(payload, i, /*stream=*/true);
  if (!end) return Fail(NewAPIError("INVALID_REQUEST", "JSON 参数错误：" + end.error().Text(), false));
  if (auto r = DecodeJSONObject(payload.substr(i, *end - i), record, fields); !r)
    return Fail(NewAPIError("INVALID_REQUEST", "JSON 参数错误：" + r.error().Text(), false));
  for (size_t k = *end; k < payload.size(); ++k)
    if (!IsJSONSpace(payload[k])) return Fail(NewAPIError("INVALID_REQUEST", "JSON 参数包含多余内容", false));
  return {};
}

ReplyEnvelope envelopeOf(Result<RawJSON> result) {
  ReplyEnvelope r;
  if (!result) {
    if (const APIError* api = OwnAPIError(result.error())) {
      r.error = *api;
    } else {
      r.error = APIError{"CORE_ERROR", text::Excerpt(result.error().Text(), kMaxMessageBytes), false};
    }
    return r;
  }
  r.ok = true;
  r.data = std::move(*result);
  return r;
}

namespace {

// The error member and the closing brace.
void appendReplyEnd(std::string& out, const std::optional<APIError>& error) {
  if (error)
    out += ",\"error\":{\"code\":" + value::QuoteJSON(error->code) +
           ",\"message\":" + value::QuoteJSON(error->message) +
           ",\"retryable\":" + (error->retryable ? "true" : "false") + "}";
  out += '}';
}

}  // namespace

std::string encodeReply(const ReplyEnvelope& reply) {
  std::string out;
  out.reserve(reply.data.bytes.size() + 64);
  out += reply.ok ? "{\"ok\":true" : "{\"ok\":false";
  if (!reply.data.empty()) {
    out += ",\"data\":";
    appendReplyData(out, reply.data);
  }
  appendReplyEnd(out, reply.error);
  return out;
}

std::string encodeReply(ReplyEnvelope&& reply) {
  if (!reply.data.compact || reply.data.empty()) return encodeReply(std::as_const(reply));
  // Data the core wrote compact becomes the reply in its own buffer.
  std::string out = std::move(reply.data.bytes);
  out.insert(0, reply.ok ? "{\"ok\":true,\"data\":" : "{\"ok\":false,\"data\":");
  appendReplyEnd(out, reply.error);
  return out;
}

}  // namespace zarvo::coreadapter::protocol
