#include "platform/unavailable.h"

namespace zarvo::platform {

const Error& ErrNotInThisBuild() {
  static const Error e("not available in this build");
  return e;
}

}  // namespace zarvo::platform
