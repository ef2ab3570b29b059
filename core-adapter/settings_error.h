// The core's error record: a code the desktop host branches on, a message
// shown to the user as it is, and whether trying again may help. It travels
// inside an Error as its payload, so wrappers keep it findable with As<>.
#pragma once

#include <string>

#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter {

struct APIError {
  std::string code;
  std::string message;
  bool retryable = false;
};

// An Error whose text is the message and whose payload is the record.
Error NewAPIError(std::string code, std::string message, bool retryable = false);
// The record carried by err or one of its causes; nullptr when none.
const APIError* AsAPIError(const Error& err);

}  // namespace zarvo::coreadapter
