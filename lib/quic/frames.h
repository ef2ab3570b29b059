// Frames of RFC 9000 (section 19) and DATAGRAM (RFC 9221): decoding with
// the per-packet-type permissions, and encoding. Decoded frames point into
// the packet payload.
#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

#include "lib/quic/errors.h"
#include "lib/quic/packet.h"
#include "lib/quic/wire.h"

namespace zarvo::quic {

namespace frame_type {
constexpr uint64_t kPadding = 0x00;
constexpr uint64_t kPing = 0x01;
constexpr uint64_t kAck = 0x02;
constexpr uint64_t kAckEcn = 0x03;
constexpr uint64_t kResetStream = 0x04;
constexpr uint64_t kStopSending = 0x05;
constexpr uint64_t kCrypto = 0x06;
constexpr uint64_t kNewToken = 0x07;
constexpr uint64_t kStream = 0x08;  // 0x08-0x0f: OFF 0x04, LEN 0x02, FIN 0x01
constexpr uint64_t kMaxData = 0x10;
constexpr uint64_t kMaxStreamData = 0x11;
constexpr uint64_t kMaxStreamsBidi = 0x12;
constexpr uint64_t kMaxStreamsUni = 0x13;
constexpr uint64_t kDataBlocked = 0x14;
constexpr uint64_t kStreamDataBlocked = 0x15;
constexpr uint64_t kStreamsBlockedBidi = 0x16;
constexpr uint64_t kStreamsBlockedUni = 0x17;
constexpr uint64_t kNewConnectionID = 0x18;
constexpr uint64_t kRetireConnectionID = 0x19;
constexpr uint64_t kPathChallenge = 0x1a;
constexpr uint64_t kPathResponse = 0x1b;
constexpr uint64_t kConnectionClose = 0x1c;
constexpr uint64_t kConnectionCloseApp = 0x1d;
constexpr uint64_t kHandshakeDone = 0x1e;
constexpr uint64_t kDatagram = 0x30;  // 0x31: with a length
constexpr uint64_t kDatagramLen = 0x31;
}  // namespace frame_type

// Stream and connection counts and offsets stay below these.
constexpr uint64_t kMaxStreams = uint64_t{1} << 60;
// ACK ranges kept from one ACK frame; older ranges beyond are read and
// dropped (the packets they cover are acknowledged again later or declared
// lost), so a hostile ACK costs no more memory than this.
constexpr size_t kMaxAckRanges = 256;

struct PaddingFrame {
  size_t length = 1;  // a run of PADDING bytes decodes as one frame
};
struct PingFrame {};
struct AckRange {
  uint64_t smallest = 0, largest = 0;
};
struct AckFrame {
  uint64_t ack_delay = 0;        // as on the wire, before the exponent
  std::vector<AckRange> ranges;  // descending; ranges[0].largest is the Largest Acknowledged
  bool ecn = false;
  uint64_t ect0 = 0, ect1 = 0, ce = 0;
  uint64_t Largest() const { return ranges.front().largest; }
};
struct ResetStreamFrame {
  uint64_t stream_id = 0, error_code = 0, final_size = 0;
};
struct StopSendingFrame {
  uint64_t stream_id = 0, error_code = 0;
};
struct CryptoFrame {
  uint64_t offset = 0;
  ConstBytes data;
};
struct NewTokenFrame {
  ConstBytes token;
};
struct StreamFrame {
  uint64_t stream_id = 0, offset = 0;
  ConstBytes data;
  bool fin = false;
  bool with_length = true;  // encoding: else the data runs to the end of the packet
};
struct MaxDataFrame {
  uint64_t maximum = 0;
};
struct MaxStreamDataFrame {
  uint64_t stream_id = 0, maximum = 0;
};
struct MaxStreamsFrame {
  bool bidi = true;
  uint64_t maximum = 0;
};
struct DataBlockedFrame {
  uint64_t limit = 0;
};
struct StreamDataBlockedFrame {
  uint64_t stream_id = 0, limit = 0;
};
struct StreamsBlockedFrame {
  bool bidi = true;
  uint64_t limit = 0;
};
struct NewConnectionIDFrame {
  uint64_t sequence = 0, retire_prior_to = 0;
  ConnectionID cid;
  std::array<uint8_t, 16> reset_token{};
};
struct RetireConnectionIDFrame {
  uint64_t sequence = 0;
};
struct PathChallengeFrame {
  std::array<uint8_t, 8> data{};
};
struct PathResponseFrame {
  std::array<uint8_t, 8> data{};
};
struct ConnectionCloseFrame {
  bool application = false;
  uint64_t error_code = 0;
  uint64_t frame_type = 0;  // transport closes only
  ConstBytes reason;
};
struct HandshakeDoneFrame {};
struct DatagramFrame {
  ConstBytes data;
  bool with_length = true;  // encoding: 0x31 (else 0x30, to the end of the packet)
};

using Frame = std::variant<PaddingFrame, PingFrame, AckFrame, ResetStreamFrame, StopSendingFrame, CryptoFrame,
                           NewTokenFrame, StreamFrame, MaxDataFrame, MaxStreamDataFrame, MaxStreamsFrame,
                           DataBlockedFrame, StreamDataBlockedFrame, StreamsBlockedFrame,
                           NewConnectionIDFrame, RetireConnectionIDFrame, PathChallengeFrame,
                           PathResponseFrame, ConnectionCloseFrame, HandshakeDoneFrame, DatagramFrame>;

// May a frame of this type travel in a packet of this type (RFC 9000
// table 3; DATAGRAM in 0-RTT and 1-RTT)? Unknown types: false.
bool FrameAllowedIn(uint64_t type, PacketType packet);
// Frames that make the receiver acknowledge (all but ACK, PADDING and
// CONNECTION_CLOSE).
bool IsAckEliciting(const Frame& f);

// Decodes one frame from r, which holds the rest of a packet payload sent
// by a client (from_server false) or a server. Errors carry RFC 9000's
// codes: FRAME_ENCODING_ERROR for unknown types and malformed frames,
// PROTOCOL_VIOLATION for a frame in a packet type that may not carry it or
// from the wrong side (NEW_TOKEN and HANDSHAKE_DONE from a client).
expected<Frame, TransportError> DecodeFrame(Reader& r, PacketType packet, bool from_server);

// Appends the frame's encoding. An ACK's ranges must be descending and
// disjoint, with at least one.
void AppendFrame(std::vector<uint8_t>& out, const Frame& f);
// The same for the frames sent most, without making a Frame of them (an
// ACK's ranges are not copied).
void AppendFrame(std::vector<uint8_t>& out, const AckFrame& f);
void AppendFrame(std::vector<uint8_t>& out, const StreamFrame& f);

}  // namespace zarvo::quic
