// The plaintext layouts of the 2022 edition, decoded without I/O: the
// request and response headers of a stream and the body of a datagram.
// Each decoder takes what one AEAD message opened to, so they can be fed
// anything (the fuzz targets do).
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/netip/destination.h"
#include "lib/shadowsocks/cipher.h"

namespace zarvo::shadowsocks {

inline constexpr uint8_t kTypeRequest = 0;
inline constexpr uint8_t kTypeResponse = 1;
// Bytes of the fixed request header (type, timestamp, length).
inline constexpr size_t kRequestFixedSize = 1 + 8 + 2;
// Padding of a request whose first write has no payload: 1 to this many.
inline constexpr size_t kMaxPadding = 900;

// The fixed request header: type 0 and a timestamp within the allowed
// skew; returns the length of the variable header that follows.
Result<uint16_t> ParseRequestFixed(ConstBytes plain, const Clock& now);

struct VariableHeader {
  netip::Destination destination;
  ConstBytes payload;  // view into the input
};
// The variable request header: address, padding length, padding, payload.
Result<VariableHeader> ParseRequestVariable(ConstBytes plain);

// The fixed response header (type 1, timestamp, the request's salt,
// length); returns the length of the first payload chunk.
Result<uint16_t> ParseResponseFixed(ConstBytes plain, ConstBytes request_salt, const Clock& now);

// The body of a 2022 datagram after its session and packet ids: type,
// timestamp, [the client's session id,] padding, address, payload.
struct UdpBody {
  uint8_t type = 0;
  uint64_t client_session = 0;  // responses only
  netip::Destination address;
  ConstBytes payload;
};
Result<UdpBody> ParseUdpBody(ConstBytes plain, bool response, const Clock& now);
// Appends a body (no padding: datagrams keep their size).
Result<void> AppendUdpBody(std::vector<uint8_t>& out, bool response, uint64_t client_session,
                           const netip::Destination& address, ConstBytes payload, const Clock& now);

const Error& ErrBadHeader();     // "shadowsocks: bad header"
const Error& ErrBadTimestamp();  // "shadowsocks: bad timestamp"
const Error& ErrBadRequestSalt(); // "shadowsocks: bad request salt"

// Salts seen recently. A salt is remembered for at least `keep` (a
// generation is dropped only when the next one is that old) and at most
// `capacity` per generation, so memory stays bounded either way.
class SaltFilter {
 public:
  SaltFilter(std::chrono::seconds keep, size_t capacity) : keep_(keep), capacity_(capacity) {}
  // False when the salt was seen; else remembers it.
  bool Add(ConstBytes salt, std::chrono::system_clock::time_point now);

 private:
  std::chrono::seconds keep_;
  size_t capacity_;
  std::unordered_set<std::string> cur_, old_;
  std::chrono::system_clock::time_point started_{};
};

// The sliding window of packet ids of one 2022 UDP session: a packet id is
// accepted once, and only when it is not older than the window.
class PacketWindow {
 public:
  static constexpr uint64_t kSize = 1024;
  // Accepts and records id, or refuses a repeat or a too old one.
  bool Accept(uint64_t id);

 private:
  uint64_t top_ = 0;
  bool any_ = false;
  uint64_t bits_[kSize / 64] = {};
};

}  // namespace zarvo::shadowsocks
