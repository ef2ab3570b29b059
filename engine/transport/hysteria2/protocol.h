// The Hysteria 2 wire records: the authentication exchange (an HTTP/3
// request and its answer), the TCP request and response at the head of a
// proxied stream, and the UDP message carried in one QUIC datagram with
// its fragmentation and a bounded reassembly. Layout in README.md.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"
#include "lib/h3/message.h"

namespace zarvo::hysteria2 {

// The frame type that opens a proxied stream (a QUIC varint, where an
// HTTP/3 request would start with HEADERS).
inline constexpr uint64_t kFrameTypeTCPRequest = 0x401;

inline constexpr int kStatusAuthOK = 233;
inline constexpr std::string_view kAuthHost = "hysteria";
inline constexpr std::string_view kAuthPath = "/auth";
inline constexpr std::string_view kHeaderAuth = "hysteria-auth";
inline constexpr std::string_view kHeaderCCRX = "hysteria-cc-rx";
inline constexpr std::string_view kHeaderUDP = "hysteria-udp";
inline constexpr std::string_view kHeaderPadding = "hysteria-padding";

inline constexpr size_t kMaxAddressLength = 2048;
inline constexpr size_t kMaxMessageLength = 2048;
inline constexpr size_t kMaxPaddingLength = 4096;
// Session ID, packet ID, fragment ID and count.
inline constexpr size_t kUdpMessageFixed = 8;
// The largest datagram payload a reassembled packet may reach.
inline constexpr size_t kMaxUdpPacket = 65535;

// Draws the random choices (padding, packet IDs); tests pass a seeded one.
using RandomSource = std::function<uint64_t()>;
RandomSource SystemRandom();

// Padding of a length drawn from [min, max): printable characters.
std::string Padding(const RandomSource& random, size_t min, size_t max);

struct AuthRequest {
  std::string Auth;
  uint64_t Rx = 0;  // the client's receive rate, bytes/s; 0 unknown
};

struct AuthResponse {
  bool UDPEnabled = false;
  uint64_t Rx = 0;      // the server's receive rate, bytes/s
  bool RxAuto = false;  // "auto": the server leaves the rate to the client
};

h3::Request MakeAuthRequest(const AuthRequest& a, std::string padding);
// Nothing unless the request is the authentication POST: method, authority
// and path must all match; then a malformed rate counts as 0.
std::optional<AuthRequest> ParseAuthRequest(const h3::Request& r);
h3::Response MakeAuthResponse(const AuthResponse& a, std::string padding);
// A status other than 233 is "authentication failed, status code: %d".
Result<AuthResponse> ParseAuthResponse(const h3::Response& r);

struct TCPRequest {
  std::string Addr;  // host:port
};

struct TCPResponse {
  bool OK = false;  // status byte 0
  std::string Message;
};

// The whole request, frame type first.
std::vector<uint8_t> EncodeTCPRequest(std::string_view addr, std::string_view padding);
std::vector<uint8_t> EncodeTCPResponse(const TCPResponse& r, std::string_view padding);

// Whole records from a buffer (what the fuzzer reads): the request after
// its frame type. *used gets the bytes taken; a record cut short is
// "short buffer", a length past its limit "invalid address length" /
// "invalid message length" / "invalid padding length".
Result<TCPRequest> ParseTCPRequest(std::span<const uint8_t> b, size_t* used = nullptr);
Result<TCPResponse> ParseTCPResponse(std::span<const uint8_t> b, size_t* used = nullptr);

// The same from a stream (the request after its frame type), reading
// exactly the record's bytes.
net::Task<Result<TCPRequest>> ReadTCPRequest(net::ConnPtr c);
net::Task<Result<TCPResponse>> ReadTCPResponse(net::ConnPtr c);

// Whether an address is "host:port" with a port number.
bool ValidAddress(std::string_view addr);

struct UDPMessage {
  uint32_t SessionID = 0;
  uint16_t PacketID = 0;
  uint8_t FragID = 0;
  uint8_t FragCount = 1;
  std::string Addr;
  std::vector<uint8_t> Data;

  size_t HeaderSize() const;
  size_t Size() const { return HeaderSize() + Data.size(); }
};

std::vector<uint8_t> EncodeUDPMessage(const UDPMessage& m);
// An address length past the datagram, or past kMaxAddressLength, fails.
Result<UDPMessage> ParseUDPMessage(std::span<const uint8_t> b);

// The message split into fragments of at most maxSize bytes each (the
// message itself when it fits), all under packetID. A limit that leaves no
// room for data, or more than 255 fragments, is an error.
Result<std::vector<UDPMessage>> FragUDPMessage(const UDPMessage& m, size_t maxSize, uint16_t packetID);

// Collects one fragmented packet at a time: a fragment of another packet
// drops the unfinished one. Bounded: at most 255 fragments and
// kMaxUdpPacket bytes of data; a fragment ID outside the count, a count
// that changes, or data past the bound drops the packet.
class Defragger {
 public:
  std::optional<UDPMessage> Feed(UDPMessage m);

 private:
  void Reset();
  uint16_t packetID_ = 0;
  std::vector<std::optional<UDPMessage>> frags_;
  size_t count_ = 0, size_ = 0;
};

}  // namespace zarvo::hysteria2
