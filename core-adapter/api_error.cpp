#include "core-adapter/api_error.h"

#include <string>

namespace zarvo::coreadapter {

Error NotImplemented(std::string_view method) {
  return NewAPIError("NOT_IMPLEMENTED", "内核尚未实现此方法：" + std::string(method), false);
}

}  // namespace zarvo::coreadapter
