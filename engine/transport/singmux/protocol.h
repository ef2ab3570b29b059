// The multiplex protocol's own messages. A client opens a carrier to the
// sentinel destination through its proxy, sends the session request
// (version, protocol, padding) and then speaks smux, yamux or h2mux on it.
// Every stream starts with a stream request (flags, SOCKS-form
// destination) and the server's first bytes on it are a status; a stream
// to the Brutal exchange name trades receive rates instead. The parsers are
// sans-I/O (the readers below and the fuzz targets share them).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/netip/destination.h"

namespace zarvo::singmux {

using async::Task;

// The destination a multiplexed carrier is opened to (a wire constant,
// shared with every peer of the protocol).
inline constexpr std::string_view kDestinationName = "sp.mux.sing-box.arpa";
inline constexpr uint16_t kDestinationPort = 444;
netip::Destination Destination();

// The stream destination that asks for the Brutal rate exchange.
inline constexpr std::string_view kBrutalExchangeDomain = "_BrutalBwExchange";

enum class Protocol : uint8_t { H2Mux = 0, Smux = 1, YAMux = 2 };
// "smux", "yamux", "h2mux", empty for h2mux; "unknown protocol: <name>".
Result<Protocol> ParseProtocol(std::string_view name);
std::string_view ProtocolName(Protocol p);

inline constexpr uint8_t kVersion0 = 0;
inline constexpr uint8_t kVersion1 = 1;  // adds the padding flag

inline constexpr uint16_t kFlagUDP = 1;
inline constexpr uint16_t kFlagAddr = 2;
inline constexpr uint8_t kStatusSuccess = 0;
inline constexpr uint8_t kStatusError = 1;

// What a parser learnt of the bytes at the front of its input: the message
// and how many bytes it took, or (no message) how many bytes the input must
// hold before it can tell more.
template <class T>
struct Parsed {
  std::optional<T> value;
  size_t size = 0;
  size_t need = 0;
};

// A random length in [lo, lo + span) for padding.
using RandomInt = std::function<size_t(size_t lo, size_t span)>;
RandomInt SystemRandom();

struct Request {
  uint8_t Version = kVersion0;
  uint8_t Protocol = 0;
  bool Padding = false;  // version 1 only
};
// Version, protocol, and for version 1 the padding flag, followed when it is
// set by a 2-byte length and that many padding bytes (256 to 767).
std::vector<uint8_t> EncodeRequest(const Request& r, const RandomInt& rnd);
// "unsupported version: <n>" beyond version 1.
Result<Parsed<Request>> ParseRequest(std::span<const uint8_t> in);

struct StreamRequest {
  bool UDP = false;
  bool PacketAddr = false;  // UDP only: every datagram carries its address
  netip::Destination Destination;
};
// Flags (2 bytes) and the destination in SOCKS form; a packet-addr request
// without a destination names the sentinel.
Result<std::vector<uint8_t>> EncodeStreamRequest(const StreamRequest& r);
Result<Parsed<StreamRequest>> ParseStreamRequest(std::span<const uint8_t> in);

struct StreamResponse {
  uint8_t Status = kStatusSuccess;
  std::string Message;  // with kStatusError
};
std::vector<uint8_t> EncodeStreamResponse(const StreamResponse& r);
// Any status other than an error counts as success, as peers read it.
Result<Parsed<StreamResponse>> ParseStreamResponse(std::span<const uint8_t> in);

// The Brutal exchange: the client sends its receive rate (8 bytes); the
// server answers ok and its receive rate, or not ok and a message.
std::vector<uint8_t> EncodeBrutalRequest(uint64_t receiveBps);
Result<Parsed<uint64_t>> ParseBrutalRequest(std::span<const uint8_t> in);
struct BrutalResponse {
  bool Ok = false;
  uint64_t ReceiveBps = 0;
  std::string Message;
};
std::vector<uint8_t> EncodeBrutalResponse(const BrutalResponse& r);
Result<Parsed<BrutalResponse>> ParseBrutalResponse(std::span<const uint8_t> in);

// One datagram of a packet-addr stream: SOCKS-form address, 2-byte length,
// payload; of a connected stream: length and payload.
Result<std::vector<uint8_t>> EncodePacket(std::span<const uint8_t> payload, const netip::Destination* addr);
struct PacketHead {
  netip::Destination Addr;  // packet-addr form only
  size_t Length = 0;
};
Result<Parsed<PacketHead>> ParsePacketHead(std::span<const uint8_t> in, bool withAddr);

// Messages longer than this (an error text) are refused: "message too long".
inline constexpr size_t kMaxMessage = 4096;

// The read side of a stream whose messages are parsed here: bytes read
// past a message are held for the next one, or for Read. Unlike a
// buffered connection it may be used from any loop (multiplexed streams
// are), one reader at a time.
class Reader {
 public:
  explicit Reader(net::ConnPtr c) : c_(std::move(c)) {}
  // Held bytes first, then the connection's.
  Task<Result<size_t>> Read(net::Bytes p);
  // Reads until at least n bytes are held.
  Task<Result<void>> Fill(size_t n);
  std::span<const uint8_t> Held() const { return std::span<const uint8_t>(buf_).subspan(off_); }
  void Consume(size_t n);
  // Hands the held bytes out (and forgets them).
  std::vector<uint8_t> TakeHeld();
  const net::ConnPtr& conn() const { return c_; }

 private:
  net::ConnPtr c_;
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
};

// Reads one message with parse.
template <class T, class P>
Task<Result<T>> ReadMessage(std::shared_ptr<Reader> r, P parse) {
  for (;;) {
    auto p = parse(r->Held());
    if (!p) co_return Fail(p.error());
    if (p->value) {
      r->Consume(p->size);
      co_return std::move(*p->value);
    }
    auto f = co_await r->Fill(p->need);
    if (!f) co_return Fail(f.error());
  }
}

}  // namespace zarvo::singmux
