// The core's error record: a code the desktop host branches on, a message
// shown to the user as it is, and whether trying again may help. It travels
// inside an Error as its payload, so wrappers keep it findable with As<>.
// Also the dispatcher's view of an error and the reply of methods whose
// work lands later.
#pragma once

#include <string>
#include <string_view>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::protocol {

struct APIError {
  std::string code;
  std::string message;
  bool retryable = false;
};

// The most bytes of a message a reply carries: a message that quotes more
// of the user's input than the place quoting it bounds is cut there ("…").
inline constexpr size_t kMaxMessageBytes = 2048;

// An Error whose text is the message and whose payload is the record; the
// message is cut to kMaxMessageBytes.
Error NewAPIError(std::string code, std::string message, bool retryable = false);
// The record carried by err or one of its causes; nullptr when none.
const APIError* AsAPIError(const Error& err);

// The APIError of err itself. An error that only wraps one is not an API
// error for a reply: its reply is CORE_ERROR with the wrapper's own text.
inline const APIError* OwnAPIError(const Error& err) { return err.PayloadAs<APIError>(); }

// "内核尚未实现此方法：" + method: the reply of a method whose work lands later.
Error NotImplemented(std::string_view method);

}  // namespace zarvo::coreadapter::protocol
