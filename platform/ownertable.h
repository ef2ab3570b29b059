// Socket owner tables as the Windows IP Helper API hands them out
// (GetExtendedTcpTable / GetExtendedUdpTable with the OWNER_PID classes),
// and the rule that picks the socket owning a local endpoint. Pure code
// over bytes, so the walk is checked on synthetic tables anywhere; the
// Linux side shares the matching rule.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

// "process not found": no socket of the system has the endpoint.
inline const Error& ErrProcessNotFound() {
  static const Error e("process not found");
  return e;
}

// Byte offsets of the fields of one table row. state < 0: the table has no
// state column (UDP).
struct OwnerRowLayout {
  size_t itemSize;
  size_t port;
  size_t ip;
  size_t ipSize;
  size_t pid;
  int state;
  // The far end (TCP rows): its address (ipSize bytes; < 0: no such
  // column) and port.
  int remoteIp = -1;
  size_t remotePort = 0;
};

// MIB_TCPROW_OWNER_PID, MIB_UDPROW_OWNER_PID, MIB_TCP6ROW_OWNER_PID,
// MIB_UDP6ROW_OWNER_PID.
inline constexpr OwnerRowLayout kTcp4OwnerRow{24, 8, 4, 4, 20, 0, 12, 16};
inline constexpr OwnerRowLayout kUdp4OwnerRow{12, 4, 0, 4, 8, -1};
inline constexpr OwnerRowLayout kTcp6OwnerRow{56, 20, 0, 16, 52, 48, 24, 44};
inline constexpr OwnerRowLayout kUdp6OwnerRow{28, 20, 0, 16, 24, -1};

// MIB_TCP_STATE_ESTAB.
inline constexpr uint32_t kOwnerRowEstablished = 5;
// ERROR_INSUFFICIENT_BUFFER.
inline constexpr uint32_t kOwnerTableTooSmall = 122;

namespace ownertable_detail {

inline uint32_t Load32(std::span<const uint8_t> b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

// An IPv4-mapped IPv6 address as its 4 IPv4 bytes; others unchanged.
inline std::span<const uint8_t> Unmap(std::span<const uint8_t> ip) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.size() == 16 && std::memcmp(ip.data(), kMapped, 12) == 0) return ip.subspan(12);
  return ip;
}

inline bool IsUnspecified(std::span<const uint8_t> ip) {
  if (ip.size() != 4 && ip.size() != 16) return false;
  for (uint8_t b : ip)
    if (b) return false;
  return true;
}

}  // namespace ownertable_detail

// Whether a socket is the owner of the flow endpoint (ip, port): a TCP
// socket only while established and bound to exactly that address; a UDP
// socket bound to that address or to the unspecified one (0.0.0.0 or ::),
// which sends from every address. Socket addresses are compared unmapped;
// ip is 4 or 16 bytes, or empty for an unknown address, which equals no
// socket address.
inline bool OwnerRowMatches(bool udp, bool established, std::span<const uint8_t> rowIp, uint16_t rowPort,
                            std::span<const uint8_t> ip, uint16_t port) {
  using namespace ownertable_detail;
  if (!udp && !established) return false;
  if (rowPort != port) return false;
  rowIp = Unmap(rowIp);
  ip = Unmap(ip);
  if (rowIp.size() == ip.size() && std::memcmp(rowIp.data(), ip.data(), ip.size()) == 0 && !ip.empty())
    return true;
  return udp && IsUnspecified(rowIp);
}

// Whether a socket's far end is the flow's far end (remoteIp, remotePort),
// compared unmapped; false when the flow's far end is unknown (port 0 or
// no address). Linux lets two connections to different peers share a local
// port (SO_REUSEADDR), so the local end alone may name the wrong socket:
// among the sockets that own the local end, one whose far end matches goes
// first, and the first of them serves otherwise.
inline bool OwnerRowPeerMatches(std::span<const uint8_t> rowIp, uint16_t rowPort,
                                std::span<const uint8_t> remoteIp, uint16_t remotePort) {
  using namespace ownertable_detail;
  if (remotePort == 0 || remoteIp.empty() || rowPort != remotePort) return false;
  rowIp = Unmap(rowIp);
  remoteIp = Unmap(remoteIp);
  return rowIp.size() == remoteIp.size() && std::memcmp(rowIp.data(), remoteIp.data(), rowIp.size()) == 0;
}

// Walks an owner table (a 32-bit row count in machine order, then the rows
// from byte 4) in table order and gives the process ID of the row that
// owns (ip, port), its far end (remoteIp, remotePort) chosen as
// OwnerRowPeerMatches says. Ports are 32-bit fields whose low 16 bits hold
// the port in network order; state and process ID are in machine order. A
// count larger than the bytes at hand stops at the last whole row.
inline Result<uint32_t> FindOwnerPid(std::span<const uint8_t> table, const OwnerRowLayout& layout,
                                     std::span<const uint8_t> ip, uint16_t port,
                                     std::span<const uint8_t> remoteIp = {}, uint16_t remotePort = 0) {
  using namespace ownertable_detail;
  if (table.size() < 4) return Fail(ErrProcessNotFound());
  const bool udp = layout.state < 0;
  const size_t count = Load32(table, 0);
  auto portAt = [](std::span<const uint8_t> row, size_t off) {
    uint16_t p = static_cast<uint16_t>(Load32(row, off) & 0xffff);
    if constexpr (std::endian::native == std::endian::little) p = std::byteswap(p);
    return p;
  };
  std::optional<uint32_t> first;
  for (size_t i = 0; i < count; ++i) {
    const size_t off = 4 + i * layout.itemSize;
    if (off + layout.itemSize > table.size()) break;
    auto row = table.subspan(off, layout.itemSize);
    const bool established = !udp && Load32(row, static_cast<size_t>(layout.state)) == kOwnerRowEstablished;
    if (!OwnerRowMatches(udp, established, row.subspan(layout.ip, layout.ipSize), portAt(row, layout.port),
                         ip, port))
      continue;
    const uint32_t pid = Load32(row, layout.pid);
    if (layout.remoteIp >= 0 &&
        OwnerRowPeerMatches(row.subspan(static_cast<size_t>(layout.remoteIp), layout.ipSize),
                            portAt(row, layout.remotePort), remoteIp, remotePort))
      return pid;
    if (!first) first = pid;
  }
  if (first) return *first;
  return Fail(ErrProcessNotFound());
}

// Fetches a table through call(buffer, size in/out) → system result code:
// first into 8 bytes; while the system answers "too small", again into a
// buffer of the size it reported. Other codes fail with "syscall error: %d".
template <class Call>
Result<std::vector<uint8_t>> FetchOwnerTable(Call call) {
  std::vector<uint8_t> buf(8);
  uint32_t size = 8;
  for (;;) {
    const uint32_t rc = call(buf.data(), &size);
    if (rc == 0) return buf;
    // A "too small" answer that asks for no more room would repeat forever.
    if (rc != kOwnerTableTooSmall || size <= buf.size())
      return Fail(Error("syscall error: " + std::to_string(rc)));
    buf.assign(size, 0);
  }
}

// The names given to the system's own process IDs, which no image path
// belongs to: 0 the idle process, 4 the kernel.
inline std::optional<std::string_view> WellKnownImagePath(uint32_t pid) {
  if (pid == 0) return ":System Idle Process";
  if (pid == 4) return ":System";
  return std::nullopt;
}

}  // namespace zarvo::platform
