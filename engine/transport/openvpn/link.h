// The link: whole OpenVPN packets over one connection. On UDP one datagram
// is one packet; on TCP each packet follows its 2-byte big-endian length.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/transport/openvpn/config.h"

namespace zarvo::openvpn {

using async::Task;

// Read by one task (the multiplexer's reader), written by one writer at a
// time (the multiplexer's gate); Close from anywhere ends both.
class PacketIO {
 public:
  virtual ~PacketIO() = default;
  virtual void Close() = 0;
  virtual netip::AddrPort LocalAddr() const = 0;
  // Each packet in a buffer of its own, so a queued packet is never
  // overwritten by the next read.
  virtual Task<Result<std::vector<uint8_t>>> ReadPacket() = 0;
  virtual netip::AddrPort RemoteAddr() const = 0;
  virtual Task<Result<void>> WritePacket(ConstBytes packet) = 0;
};
using PacketIOPtr = std::shared_ptr<PacketIO>;

// "openvpn packet dropped": a lost datagram, not a broken link. The error of
// a dropped send reads "openvpn packet dropped: <cause>", Is this sentinel
// and wraps the cause.
const Error& errPacketDropped();
Error packetDroppedError(const Error& cause);

// A closed connection or file, an expired deadline or a time-out: the link
// is gone, whatever the send was.
bool terminalPacketIOError(const Error& err);

inline constexpr size_t kMaxTCPPacket = 65535;
inline constexpr size_t kUDPReadBuffer = 65536;

// UDP. recoverable: the connection is a raw socket of the system, so a send
// error that is not terminal loses only that datagram.
PacketIOPtr NewDatagramPacketIO(net::ConnPtr conn, bool recoverable);
// TCP, with the length prefix.
PacketIOPtr NewStreamPacketIO(net::ConnPtr conn);

}  // namespace zarvo::openvpn
