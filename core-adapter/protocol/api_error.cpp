#include "core-adapter/protocol/api_error.h"

#include <string>

#include "engine/common/text/unicode.h"

namespace zarvo::coreadapter::protocol {

Error NewAPIError(std::string code, std::string message, bool retryable) {
  if (message.size() > kMaxMessageBytes) message = text::Excerpt(message, kMaxMessageBytes);
  std::string text = message;
  return Error::WithPayload(std::move(text), APIError{std::move(code), std::move(message), retryable});
}

const APIError* AsAPIError(const Error& err) { return As<APIError>(err); }

Error NotImplemented(std::string_view method) {
  return NewAPIError("NOT_IMPLEMENTED", "内核尚未实现此方法：" + std::string(method), false);
}

}  // namespace zarvo::coreadapter::protocol
