/*
 * Wraps an APIError record in an Error and finds it again.
 */
#include "core-adapter/settings_error.h"

namespace zarvo::coreadapter {

Error NewAPIError(std::string code, std::string message, bool retryable) {
  // Copied first, because message is moved into the payload below.
  std::string text = message;
  return Error::WithPayload(std::move(text), APIError{std::move(code), std::move(message), retryable});
}

const APIError* AsAPIError(const Error& err) { return As<APIError>(err); }

}  // namespace zarvo::coreadapter
