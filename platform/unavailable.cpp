#include "platform/unavailable.h"

namespace zarvo::platform {

const Error& ErrNotInThisBuild() {
  static const Error e("not available in this build");
  return e;
}

Error NotInThisBuild(std::string text) { return Error::Wrapping(std::move(text), {ErrNotInThisBuild()}); }

}  // namespace zarvo::platform
