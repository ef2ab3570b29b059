// The Hysteria (version 1) wire records: the control stream's hellos, the
// request and response at the head of every proxied stream, and the UDP
// message carried in one QUIC datagram, with its fragmentation and the
// defragmenter. All integers big-endian.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::hysteria {

inline constexpr uint8_t kProtocolVersion = 3;
inline constexpr size_t kServerHelloHead = 19;     // OK, SendBPS, RecvBPS, message length
inline constexpr size_t kServerResponseHead = 7;   // OK, UDPSessionID, message length
inline constexpr size_t kUdpMessageOverhead = 14;  // every field but host and data

struct ClientHello {
  uint64_t SendBPS = 0;
  uint64_t RecvBPS = 0;
  std::vector<uint8_t> Auth;
};

struct ServerHello {
  bool OK = false;  // the first byte is 1; any other value is a refusal
  uint64_t SendBPS = 0;
  uint64_t RecvBPS = 0;
  std::string Message;
};

struct ClientRequest {
  bool UDP = false;
  std::string Host;
  uint16_t Port = 0;
};

struct ServerResponse {
  bool OK = false;
  uint32_t UDPSessionID = 0;
  std::string Message;
};

struct UdpMessage {
  uint32_t SessionID = 0;
  std::string Host;
  uint16_t Port = 0;
  uint16_t MsgID = 0;
  uint8_t FragID = 0;
  uint8_t FragCount = 1;
  std::vector<uint8_t> Data;

  size_t Size() const { return kUdpMessageOverhead + Host.size() + Data.size(); }
};

// Encoders. Texts and data longer than their 16-bit length fields are
// refused.
Result<std::vector<uint8_t>> EncodeClientHello(const ClientHello& h);
Result<std::vector<uint8_t>> EncodeServerHello(const ServerHello& h);
Result<std::vector<uint8_t>> EncodeClientRequest(const ClientRequest& r);
Result<std::vector<uint8_t>> EncodeServerResponse(const ServerResponse& r);
Result<std::vector<uint8_t>> EncodeUdpMessage(const UdpMessage& m);

// Decoders of the fixed heads; the message length follows in `*rest`.
// A head cut short is an error.
Result<ServerHello> ParseServerHelloHead(std::span<const uint8_t> head, uint16_t* rest);
Result<ServerResponse> ParseServerResponseHead(std::span<const uint8_t> head, uint16_t* rest);
// Whole records (what the test server and the fuzzer read).
Result<ClientHello> ParseClientHello(std::span<const uint8_t> b);
Result<ClientRequest> ParseClientRequest(std::span<const uint8_t> b);

// Any field cut short fails; a data length other than the bytes left is
// "invalid data length".
Result<UdpMessage> ParseUdpMessage(std::span<const uint8_t> b);

// The message split to fit datagrams of at most maxPayload bytes, each
// fragment with msgID (whole when it fits). A limit that leaves no room for
// data after the header is an error.
Result<std::vector<UdpMessage>> FragUdpMessage(const UdpMessage& m, size_t maxPayload, uint16_t msgID);

// Collects the fragments of one message at a time; a fragment of another
// message starts a new collection and drops the unfinished one.
class Defragger {
 public:
  // The complete message, or nothing (kept for later, or dropped).
  std::optional<UdpMessage> Feed(UdpMessage m);

 private:
  uint16_t msgID_ = 0;
  std::vector<std::optional<UdpMessage>> frags_;
  size_t count_ = 0;
};

// host:port of a UDP message's address, the host bracketed when it holds a
// colon.
std::string JoinAddress(const std::string& host, uint16_t port);

}  // namespace zarvo::hysteria
