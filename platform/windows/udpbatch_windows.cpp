#include "platform/udpbatch.h"

namespace zarvo::platform {

// Winsock has neither recvmmsg/sendmmsg nor this form of segmentation
// offload: callers go one datagram at a time.
namespace {
const Error& NotSupported() {
  static const Error e("batched UDP I/O is not supported");
  return e;
}
}  // namespace

bool UdpBatchAvailable() { return false; }
Result<size_t> ReceiveBatch(SocketHandle, uint8_t*, size_t, std::span<UdpReceived>) {
  return Fail(NotSupported());
}
UdpSendOutcome SendBatch(SocketHandle, std::span<const UdpSendItem>) { return {}; }
Result<SocketHandle> DuplicateSocket(SocketHandle) { return Fail(NotSupported()); }
Result<void> DisableUdpChecksum(SocketHandle) { return Fail(NotSupported()); }

}  // namespace zarvo::platform
