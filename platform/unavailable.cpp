#include "platform/unavailable.h"

namespace zarvo::platform {

const Error& ErrNotInBuild() {
  static const Error e("not available in this build");
  return e;
}

Error NotInBuild(std::string text) { return Error::Wrapping(std::move(text), {ErrNotInBuild()}); }

}  // namespace zarvo::platform
