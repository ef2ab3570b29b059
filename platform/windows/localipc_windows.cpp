// The Windows channel is the per-user named pipe with its own security
// descriptor; it lands with the Windows build of the core. Until then the
// calls answer that they are not available.
#include "platform/localipc.h"

namespace zarvo::platform {

namespace {
Error Unavailable() { return Error("not supported on this platform yet"); }
}  // namespace

std::unique_ptr<ByteChannel> StdioChannel() { return nullptr; }
std::string LocalUserIdentity() { return ""; }
std::string LocalChannelPath() { return ""; }
const Error& ErrLocalNotExist() {
  static const Error* e = new Error("file does not exist");
  return *e;
}
const Error& ErrListenerClosed() {
  static const Error* e = new Error("use of closed network connection");
  return *e;
}
Result<std::unique_ptr<LocalListener>> LocalListener::Listen() { return Fail(Unavailable()); }
Result<std::unique_ptr<ByteChannel>> DialLocal(std::chrono::milliseconds, std::chrono::milliseconds) {
  return Fail(Unavailable());
}

}  // namespace zarvo::platform
