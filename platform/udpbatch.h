// Batched UDP I/O on a plain socket: several datagrams per system call
// (recvmmsg, sendmmsg) and UDP segmentation offload (one send of a run of
// equal-sized datagrams that the kernel cuts up). The calls never wait: the
// caller waits until the socket is readable or writable on its own event
// loop. Sockets are passed as their native handle.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/socket.h"

namespace zarvo::platform {

// Whether this system has the batch calls; where it has none (Windows
// here) the caller sends and receives one datagram at a time.
bool UdpBatchAvailable();

// A UDP peer as the batch calls carry it: IPv4 in the first four bytes of
// ip, else the 16 bytes of an IPv6 address.
struct UdpPeer {
  bool v6 = false;
  std::array<uint8_t, 16> ip{};
  uint16_t port = 0;
};

struct UdpReceived {
  size_t size = 0;         // bytes in the slot
  bool truncated = false;  // the datagram was larger than the slot
  UdpPeer from;
};

// Takes up to out.size() queued datagrams without waiting, datagram i into
// buf[i * slot, (i + 1) * slot). Returns how many; 0 when none is queued.
Result<size_t> ReceiveBatch(SocketHandle s, uint8_t* buf, size_t slot, std::span<UdpReceived> out);

// One item of a send: a datagram, or with segment > 0 a run of datagrams of
// segment bytes each (the last may be shorter) to one peer, sent as one
// segmented send.
struct UdpSendItem {
  const uint8_t* data = nullptr;
  size_t size = 0;
  UdpPeer to;
  uint16_t segment = 0;
};

struct UdpSendOutcome {
  size_t sent = 0;           // items the system took, from the front
  bool would_block = false;  // no room now: wait until writable, then go on at items[sent]
  // items[sent] asked for segmentation and the system refused it (no
  // offload for this socket or path): send it again unsegmented.
  bool segmentation_refused = false;
  // Neither: items[sent] failed otherwise (unreachable, too large...); it
  // is dropped and the caller goes on with the next.
};

// Sends the items in order without waiting, as many per call as the system
// takes (sendmmsg). Stops at the first item that does not leave.
UdpSendOutcome SendBatch(SocketHandle s, std::span<const UdpSendItem> items);

// The most datagrams one segmented send may carry, and the most bytes.
inline constexpr size_t kMaxSegments = 64;
inline constexpr size_t kMaxSegmentedBytes = 65000;

// A second handle on the same socket (close-on-exec); the socket lives
// until every handle is closed.
Result<SocketHandle> DuplicateSocket(SocketHandle s);

// Turns off UDP checksums on the socket's IPv4 sends (SO_NO_CHECK). Linux
// refuses segmented sends on such a socket, which is how tests reach the
// fallback for a path without offload.
Result<void> DisableUdpChecksum(SocketHandle s);

}  // namespace zarvo::platform
