// The error object of the core's replies: a code for programs, a Chinese
// message for the user, and whether the same request may succeed later.
// It travels inside an Error as its payload; the Error's text is the message.
#pragma once

#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter {

struct APIError {
  std::string code;
  std::string message;
  bool retryable = false;
};

// An Error whose text is message and whose payload is the APIError.
Error NewAPIError(std::string code, std::string message, bool retryable);

// The APIError of err itself. An error that only wraps one is not an API
// error: its reply is CORE_ERROR with the wrapper's own text.
const APIError* AsAPIError(const Error& err);

// The message the core prints for a fatal error: an API error's message,
// any other error's text (the same string).
inline const std::string& ErrorMessage(const Error& err) { return err.Text(); }

// "内核尚未实现此方法：" + method: the reply of a method whose work lands later.
Error NotImplemented(std::string_view method);

}  // namespace zarvo::coreadapter
