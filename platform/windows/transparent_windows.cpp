// Windows has no packet filter redirection the engine can read: the
// redirect and transparent-proxy inbounds are not served there.
#include "platform/transparent.h"

namespace zarvo::platform {

const Error& ErrTransparentUnsupported() {
  static const Error e("not supported on current platform");
  return e;
}

Result<RawSockAddr> OriginalDst(SocketHandle, bool) { return Fail(ErrTransparentUnsupported()); }
Result<void> SetTransparent(SocketHandle, bool) { return Fail(ErrTransparentUnsupported()); }
Result<void> SetRecvOrigDst(SocketHandle, bool) { return Fail(ErrTransparentUnsupported()); }
Result<std::optional<TransparentDatagram>> RecvWithOrigDst(SocketHandle, uint8_t*, size_t) {
  return Fail(ErrTransparentUnsupported());
}
Result<SocketHandle> OpenTransparentUdp(const RawSockAddr&) { return Fail(ErrTransparentUnsupported()); }
Result<size_t> SendTo(SocketHandle, const uint8_t*, size_t, const RawSockAddr&) {
  return Fail(ErrTransparentUnsupported());
}

}  // namespace zarvo::platform
