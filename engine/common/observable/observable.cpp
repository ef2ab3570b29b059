/*
 * Holds the error Subscribe returns after the source ends, built on first use and shared by all
 * element types.
 */
#include "engine/common/observable/observable.h"

namespace zarvo::observable {

const Error& ErrClosed() {
  static const Error e("observable is closed");
  return e;
}

}  // namespace zarvo::observable
