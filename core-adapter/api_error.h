// Replies of methods whose work lands later, and the dispatcher's view of
// an error (the APIError record itself lives with the settings error).
#pragma once

#include <string_view>

#include "core-adapter/settings_error.h"
#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter {

// The APIError of err itself. An error that only wraps one is not an API
// error for a reply: its reply is CORE_ERROR with the wrapper's own text.
inline const APIError* OwnAPIError(const Error& err) { return err.PayloadAs<APIError>(); }

// "内核尚未实现此方法：" + method: the reply of a method whose work lands later.
Error NotImplemented(std::string_view method);

}  // namespace zarvo::coreadapter
