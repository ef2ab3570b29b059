/*
 * Translates between packet payload bytes and Frame values. DecodeFrame reads the type, checks its
 * encoding, its packet type and its sender in that order, and only then lets DecodeBody parse the
 * fields. Those parsers read through Body, whose failure flag is sticky, so a run of reads can be
 * checked once at the end. The payload buffer must outlive the byte views in a decoded frame. In
 * the other direction AppendFrame runs Encoder, which writes what it is given without validating
 * it, so callers must keep to the limits the decoder enforces.
 */
#include "lib/quic/frames.h"

#include <fmt/format.h>

namespace zarvo::quic {

namespace {

// Bits of the packet types a frame may use.
constexpr uint8_t kI = 1, kZ = 2, kH = 4, kO = 8;

uint8_t PacketBit(PacketType t) {
  switch (t) {
    case PacketType::Initial:
      return kI;
    case PacketType::ZeroRTT:
      return kZ;
    case PacketType::Handshake:
      return kH;
    case PacketType::OneRTT:
      return kO;
    // Other packet types get no bit, so a frame is refused in them whatever its own mask says.
    default:
      return 0;
  }
}

// Returns the mask of packet types that may carry the frame. Zero doubles as the mark of an
// unknown type, so a type added here also needs a case in DecodeBody.
uint8_t AllowedPackets(uint64_t type) {
  using namespace frame_type;
  // The eight STREAM types differ only in their three low flag bits, so one range test covers 0x08
  // to 0x0f.
  if (type >= kStream && type <= kStream + 7) return kZ | kO;
  switch (type) {
    case kPadding:
    case kPing:
    case kConnectionClose:
      return kI | kZ | kH | kO;
    case kAck:
    case kAckEcn:
    case kCrypto:
      return kI | kH | kO;
    case kNewToken:
    case kPathResponse:
    case kHandshakeDone:
      // 0-RTT packets come only from clients, before any 1-RTT packet from the server could be
      // answered, so these server frames and the reply to a path challenge have no place there.
      return kO;
    case kResetStream:
    case kStopSending:
    case kMaxData:
    case kMaxStreamData:
    case kMaxStreamsBidi:
    case kMaxStreamsUni:
    case kDataBlocked:
    case kStreamDataBlocked:
    case kStreamsBlockedBidi:
    case kStreamsBlockedUni:
    case kNewConnectionID:
    case kRetireConnectionID:
    case kPathChallenge:
    case kConnectionCloseApp:
    case kDatagram:
    case kDatagramLen:
      return kZ | kO;
    default:
      return 0;
  }
}

using FrameResult = expected<Frame, TransportError>;

// Keeps the frame type in the error, so a connection close can name the frame that caused it.
unexpected<TransportError> Encoding(uint64_t type, std::string_view what) {
  return unexpected(MakeError(TransportErrorCode::FrameEncodingError, std::string(what), type));
}

// Reads the fields of one frame; the type has been read and allowed.
class Body {
 public:
  Body(Reader& r, uint64_t type) : r_(r), type_(type) {}

  // Once a read has failed, the && stops later ones from touching the reader or clearing the
  // failure. A field whose read failed must not be used.
  bool V(uint64_t& v) { return ok_ = ok_ && r_.Varint(v); }
  bool B(size_t n, ConstBytes& b) { return ok_ = ok_ && r_.Bytes(n, b); }
  // A varint length followed by that many bytes.
  bool LB(ConstBytes& b) {
    uint64_t n = 0;
    // An oversized length becomes Left() + 1 before it is narrowed to size_t. With 5 bytes left
    // and a length of 2^40, B is asked for 6, one more than there is, rather than for a value cut
    // down by a 32-bit size_t.
    return V(n) && B(n > r_.Left() ? r_.Left() + 1 : static_cast<size_t>(n), b);
  }
  template <size_t N>
  bool Fixed(std::array<uint8_t, N>& a) {
    ConstBytes b;
    if (!B(N, b)) return false;
    // Copied out, so unlike the views from B and LB these bytes do not depend on the payload
    // buffer afterwards.
    std::copy(b.begin(), b.end(), a.begin());
    return true;
  }
  bool ok() const { return ok_; }
  FrameResult Truncated() const { return Encoding(type_, "truncated frame"); }

 private:
  Reader& r_;
  uint64_t type_;
  bool ok_ = true;
};

// Ranges are coded downward from the largest packet number. Largest 20 with first 3 gives 17-20;
// gap 1 and length 2 then give hi = 17 - 1 - 2 = 14 and smallest 12, leaving 15 and 16
// unacknowledged.
FrameResult DecodeAck(Reader& r, uint64_t type) {
  Body b(r, type);
  AckFrame f;
  uint64_t largest = 0, count = 0, first = 0;
  b.V(largest), b.V(f.ack_delay), b.V(count), b.V(first);
  if (!b.ok()) return b.Truncated();
  // Must come before the subtraction below, which is unsigned and would wrap.
  if (first > largest) return Encoding(type, "ACK range below zero");
  f.ranges.push_back({largest - first, largest});
  uint64_t smallest = largest - first;
  // count is the peer's claim, but each pass has to read two varints, so the payload's size bounds
  // the loop.
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t gap = 0, len = 0;
    if (!b.V(gap) || !b.V(len)) return b.Truncated();
    // The next range ends gap + 2 below the current smallest.
    if (gap + 2 > smallest || len > smallest - gap - 2) return Encoding(type, "ACK range below zero");
    uint64_t hi = smallest - gap - 2;
    smallest = hi - len;
    // Ranges past the cap are still parsed and checked, because the reader has to arrive at the
    // ECN counts or the next frame.
    if (f.ranges.size() < kMaxAckRanges) f.ranges.push_back({smallest, hi});
  }
  if (type == frame_type::kAckEcn) {
    f.ecn = true;
    b.V(f.ect0), b.V(f.ect1), b.V(f.ce);
    if (!b.ok()) return b.Truncated();
  }
  return f;
}

// The flags come from the type's low bits: 0x0b has a length and FIN but no offset field, so
// offset keeps its default of 0.
FrameResult DecodeStream(Reader& r, uint64_t type) {
  Body b(r, type);
  StreamFrame f;
  f.fin = type & 0x01;
  f.with_length = type & 0x02;
  b.V(f.stream_id);
  if (type & 0x04) b.V(f.offset);
  if (f.with_length) {
    b.LB(f.data);
  } else {
    // With no length the data takes the whole rest of the payload, so nothing can follow this
    // frame in its packet.
    b.B(r.Left(), f.data);
  }
  if (!b.ok()) return b.Truncated();
  // The sum cannot wrap: a varint stays below 2^62 and the data lies within one payload.
  if (f.offset + f.data.size() > kMaxVarint) return Encoding(type, "stream data past 2^62");
  return f;
}

FrameResult DecodeBody(Reader& r, uint64_t type) {
  using namespace frame_type;
  Body b(r, type);
  if (type >= kStream && type <= kStream + 7) return DecodeStream(r, type);
  switch (type) {
    case kPadding: {
      // The first zero byte was already read as the type and is counted by the default length of
      // 1, so four zero bytes end with length 4.
      PaddingFrame f;
      while (!r.Empty() && r.Rest()[0] == 0) {
        r.Skip(1);
        ++f.length;
      }
      return f;
    }
    case kPing:
      return PingFrame{};
    case kAck:
    case kAckEcn:
      return DecodeAck(r, type);
    case kResetStream: {
      ResetStreamFrame f;
      // The && chain reads the fields in wire order; swapping operands would change the format.
      if (!(b.V(f.stream_id) && b.V(f.error_code) && b.V(f.final_size))) return b.Truncated();
      return f;
    }
    case kStopSending: {
      StopSendingFrame f;
      if (!(b.V(f.stream_id) && b.V(f.error_code))) return b.Truncated();
      return f;
    }
    case kCrypto: {
      CryptoFrame f;
      if (!(b.V(f.offset) && b.LB(f.data))) return b.Truncated();
      if (f.offset + f.data.size() > kMaxVarint) return Encoding(type, "crypto data past 2^62");
      return f;
    }
    case kNewToken: {
      NewTokenFrame f;
      if (!b.LB(f.token)) return b.Truncated();
      if (f.token.empty()) return Encoding(type, "empty token");
      return f;
    }
    case kMaxData: {
      MaxDataFrame f;
      if (!b.V(f.maximum)) return b.Truncated();
      return f;
    }
    case kMaxStreamData: {
      MaxStreamDataFrame f;
      if (!(b.V(f.stream_id) && b.V(f.maximum))) return b.Truncated();
      return f;
    }
    case kMaxStreamsBidi:
    case kMaxStreamsUni: {
      MaxStreamsFrame f{type == kMaxStreamsBidi, 0};
      if (!b.V(f.maximum)) return b.Truncated();
      // Two bits of a 62-bit stream ID give initiator and direction, which leaves 2^60 streams of
      // a kind. Exactly 2^60 is accepted.
      if (f.maximum > kMaxStreams) return Encoding(type, "stream count over 2^60");
      return f;
    }
    case kDataBlocked: {
      DataBlockedFrame f;
      if (!b.V(f.limit)) return b.Truncated();
      return f;
    }
    case kStreamDataBlocked: {
      StreamDataBlockedFrame f;
      if (!(b.V(f.stream_id) && b.V(f.limit))) return b.Truncated();
      return f;
    }
    case kStreamsBlockedBidi:
    case kStreamsBlockedUni: {
      StreamsBlockedFrame f{type == kStreamsBlockedBidi, 0};
      if (!b.V(f.limit)) return b.Truncated();
      if (f.limit > kMaxStreams) return Encoding(type, "stream count over 2^60");
      return f;
    }
    case kNewConnectionID: {
      NewConnectionIDFrame f;
      ConstBytes len_b, cid;
      if (!(b.V(f.sequence) && b.V(f.retire_prior_to) && b.B(1, len_b))) return b.Truncated();
      // The length is one plain byte, not a varint, and is checked before the ID is read, so
      // ConnectionID is built only from 1 to kMaxConnectionIDLen bytes.
      if (len_b[0] < 1 || len_b[0] > kMaxConnectionIDLen) return Encoding(type, "connection ID length");
      if (!(b.B(len_b[0], cid) && b.Fixed(f.reset_token))) return b.Truncated();
      // Equality passes: sequence 5 with retire_prior_to 5 retires the IDs below 5 and keeps this
      // one.
      if (f.retire_prior_to > f.sequence) return Encoding(type, "retire prior to above sequence");
      f.cid = ConnectionID(cid);
      return f;
    }
    case kRetireConnectionID: {
      RetireConnectionIDFrame f;
      if (!b.V(f.sequence)) return b.Truncated();
      return f;
    }
    case kPathChallenge: {
      PathChallengeFrame f;
      if (!b.Fixed(f.data)) return b.Truncated();
      return f;
    }
    case kPathResponse: {
      PathResponseFrame f;
      if (!b.Fixed(f.data)) return b.Truncated();
      return f;
    }
    case kConnectionClose:
    case kConnectionCloseApp: {
      ConnectionCloseFrame f;
      f.application = type == kConnectionCloseApp;
      b.V(f.error_code);
      // An application close has no frame type field; reading one would swallow the reason's
      // length. If either varint here fails, LB fails too and reports it.
      if (!f.application) b.V(f.frame_type);
      if (!b.LB(f.reason)) return b.Truncated();
      return f;
    }
    case kHandshakeDone:
      return HandshakeDoneFrame{};
    case kDatagram:
    case kDatagramLen: {
      DatagramFrame f;
      f.with_length = type == kDatagramLen;
      if (f.with_length) {
        b.LB(f.data);
      } else {
        b.B(r.Left(), f.data);
      }
      if (!b.ok()) return b.Truncated();
      return f;
    }
    default:
      // DecodeFrame refuses types with an empty mask before it gets here, so this answers only a
      // type allowed above but given no case.
      return Encoding(type, "unknown frame type");
  }
}

}  // namespace

bool FrameAllowedIn(uint64_t type, PacketType packet) {
  return (AllowedPackets(type) & PacketBit(packet)) != 0;
}

bool IsAckEliciting(const Frame& f) {
  return !std::holds_alternative<AckFrame>(f) && !std::holds_alternative<PaddingFrame>(f) &&
         !std::holds_alternative<ConnectionCloseFrame>(f);
}

expected<Frame, TransportError> DecodeFrame(Reader& r, PacketType packet, bool from_server) {
  uint64_t type = 0;
  size_t len = 0;
  if (!r.Varint(type, len)) return Encoding(0, "truncated frame type");
  // The bytes 0x40 0x06 decode to type 0x06 in two bytes where one would do, and are refused here.
  if (len != VarintLen(type)) {
    return unexpected(
        MakeError(TransportErrorCode::ProtocolViolation, "frame type not in its shortest encoding", type));
  }
  // An unknown type is an encoding error while a known one in the wrong packet is a protocol
  // violation, so the empty mask is tested first.
  uint8_t allowed = AllowedPackets(type);
  if (allowed == 0) return Encoding(type, fmt::format("unknown frame type {:#x}", type));
  if (!(allowed & PacketBit(packet))) {
    return unexpected(MakeError(TransportErrorCode::ProtocolViolation,
                                fmt::format("frame type {:#x} not allowed in this packet type", type), type));
  }
  if (!from_server && (type == frame_type::kNewToken || type == frame_type::kHandshakeDone)) {
    return unexpected(MakeError(TransportErrorCode::ProtocolViolation,
                                fmt::format("frame type {:#x} from a client", type), type));
  }
  return DecodeBody(r, type);
}

namespace {

// Visitor over Frame: each alternative needs an overload here, or std::visit does not compile.
// Field order must match DecodeBody.
struct Encoder {
  Writer w;

  void LB(ConstBytes b) {
    w.Varint(b.size());
    w.Bytes(b);
  }

  void operator()(const PaddingFrame& f) {
    // A padding byte is the type itself, so the run is written as bare zeros and length 0 writes
    // nothing.
    for (size_t i = 0; i < f.length; ++i) w.U8(0);
  }
  void operator()(const PingFrame&) { w.Varint(frame_type::kPing); }
  void operator()(const AckFrame& f) {
    w.Varint(f.ecn ? frame_type::kAckEcn : frame_type::kAck);
    w.Varint(f.ranges[0].largest);
    w.Varint(f.ack_delay);
    w.Varint(f.ranges.size() - 1);
    w.Varint(f.ranges[0].largest - f.ranges[0].smallest);
    for (size_t i = 1; i < f.ranges.size(); ++i) {
      // Inverse of DecodeAck: 12-14 after 17-20 gives gap 17 - 14 - 2 = 1. Ranges need at least
      // one missing number between them; 12-14 directly after 15-20 would wrap the gap, so merge
      // such neighbours first.
      w.Varint(f.ranges[i - 1].smallest - f.ranges[i].largest - 2);
      w.Varint(f.ranges[i].largest - f.ranges[i].smallest);
    }
    if (f.ecn) {
      w.Varint(f.ect0);
      w.Varint(f.ect1);
      w.Varint(f.ce);
    }
  }
  void operator()(const ResetStreamFrame& f) {
    w.Varint(frame_type::kResetStream);
    w.Varint(f.stream_id);
    w.Varint(f.error_code);
    w.Varint(f.final_size);
  }
  void operator()(const StopSendingFrame& f) {
    w.Varint(frame_type::kStopSending);
    w.Varint(f.stream_id);
    w.Varint(f.error_code);
  }
  void operator()(const CryptoFrame& f) {
    w.Varint(frame_type::kCrypto);
    w.Varint(f.offset);
    LB(f.data);
  }
  void operator()(const NewTokenFrame& f) {
    w.Varint(frame_type::kNewToken);
    LB(f.token);
  }
  void operator()(const StreamFrame& f) {
    // A zero offset is left out together with its flag bit, and the decoder's default restores it.
    uint64_t type =
        frame_type::kStream | (f.offset ? 0x04 : 0) | (f.with_length ? 0x02 : 0) | (f.fin ? 0x01 : 0);
    w.Varint(type);
    w.Varint(f.stream_id);
    if (f.offset) w.Varint(f.offset);
    if (f.with_length) w.Varint(f.data.size());
    w.Bytes(f.data);
  }
  void operator()(const MaxDataFrame& f) {
    w.Varint(frame_type::kMaxData);
    w.Varint(f.maximum);
  }
  void operator()(const MaxStreamDataFrame& f) {
    w.Varint(frame_type::kMaxStreamData);
    w.Varint(f.stream_id);
    w.Varint(f.maximum);
  }
  void operator()(const MaxStreamsFrame& f) {
    w.Varint(f.bidi ? frame_type::kMaxStreamsBidi : frame_type::kMaxStreamsUni);
    w.Varint(f.maximum);
  }
  void operator()(const DataBlockedFrame& f) {
    w.Varint(frame_type::kDataBlocked);
    w.Varint(f.limit);
  }
  void operator()(const StreamDataBlockedFrame& f) {
    w.Varint(frame_type::kStreamDataBlocked);
    w.Varint(f.stream_id);
    w.Varint(f.limit);
  }
  void operator()(const StreamsBlockedFrame& f) {
    w.Varint(f.bidi ? frame_type::kStreamsBlockedBidi : frame_type::kStreamsBlockedUni);
    w.Varint(f.limit);
  }
  void operator()(const NewConnectionIDFrame& f) {
    w.Varint(frame_type::kNewConnectionID);
    w.Varint(f.sequence);
    w.Varint(f.retire_prior_to);
    // A single raw byte, as DecodeBody reads it; the reset token below has a fixed size and needs
    // no length.
    w.U8(static_cast<uint8_t>(f.cid.size()));
    w.Bytes(f.cid.Bytes());
    w.Bytes(f.reset_token);
  }
  void operator()(const RetireConnectionIDFrame& f) {
    w.Varint(frame_type::kRetireConnectionID);
    w.Varint(f.sequence);
  }
  void operator()(const PathChallengeFrame& f) {
    w.Varint(frame_type::kPathChallenge);
    w.Bytes(f.data);
  }
  void operator()(const PathResponseFrame& f) {
    w.Varint(frame_type::kPathResponse);
    w.Bytes(f.data);
  }
  void operator()(const ConnectionCloseFrame& f) {
    w.Varint(f.application ? frame_type::kConnectionCloseApp : frame_type::kConnectionClose);
    w.Varint(f.error_code);
    if (!f.application) w.Varint(f.frame_type);
    LB(f.reason);
  }
  void operator()(const HandshakeDoneFrame&) { w.Varint(frame_type::kHandshakeDone); }
  void operator()(const DatagramFrame& f) {
    w.Varint(f.with_length ? frame_type::kDatagramLen : frame_type::kDatagram);
    if (f.with_length) {
      LB(f.data);
    } else {
      // Without a length the receiver takes everything after the type as data, so this must be the
      // packet's last frame.
      w.Bytes(f.data);
    }
  }
};

}  // namespace

// Adds to the end of out, so calls in sequence build up a payload.
void AppendFrame(std::vector<uint8_t>& out, const Frame& f) { std::visit(Encoder{Writer(out)}, f); }
void AppendFrame(std::vector<uint8_t>& out, const AckFrame& f) { Encoder{Writer(out)}(f); }
void AppendFrame(std::vector<uint8_t>& out, const StreamFrame& f) { Encoder{Writer(out)}(f); }

}  // namespace zarvo::quic
