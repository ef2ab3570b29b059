/*
 * Stands in for the node library with a stateless object whose calls all fail with one shared
 * error, so no Host or Instance is ever made here.
 */
#include "platform/easytier.h"

#include "platform/unavailable.h"

namespace zarvo::platform::easytier {

namespace {

// Built once, on first use and thread-safely, so the returned reference stays valid for later
// callers.
const Error& ErrUnavailable() {
  static const Error e = NotInThisBuild("easytier: node library is not available in this build");
  return e;
}

class UnavailableLibrary final : public Library {
 public:
  Result<void> Available() const override { return Fail(ErrUnavailable()); }
  // The services arrive by value and are dropped unused, so a failed call retains none of the
  // caller's handles.
  Result<std::shared_ptr<Host>> NewHost(HostServices) override { return Fail(ErrUnavailable()); }
};

}  // namespace

std::shared_ptr<Library> ProductLibrary() { return std::make_shared<UnavailableLibrary>(); }

}  // namespace zarvo::platform::easytier
