/*
 * Converts control packets to bytes and back. Encoding builds the body first, then puts the 9-byte
 * header in front, either directly or by handing both parts to the protection's Wrap. Decoding
 * runs the other way: Unwrap or a fixed split yields header and body, the body is parsed under the
 * header's opcode, and the parts are joined in one ControlPacket. Both directions must agree on
 * which opcodes carry a message id and payload, since nothing in the bytes marks their presence.
 * The functions keep no state between calls.
 */
#include "engine/transport/openvpn/packet.h"

#include <algorithm>

#include "engine/common/text/format.h"

namespace zarvo::openvpn {

namespace {

// Appends v in network byte order. The vector grows first and the pointer is taken afterwards,
// because the resize may move the storage.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  out.resize(out.size() + 4);
  PutBE32(out.data() + out.size() - 4, v);
}

Error NotControl(Opcode op) { return text::Errorf("opcode %s is not a control opcode", String(op)); }

}  // namespace

std::string_view String(Opcode op) {
  switch (op) {
    case Opcode::P_CONTROL_HARD_RESET_CLIENT_V1: return "P_CONTROL_HARD_RESET_CLIENT_V1";
    case Opcode::P_CONTROL_HARD_RESET_SERVER_V1: return "P_CONTROL_HARD_RESET_SERVER_V1";
    case Opcode::P_CONTROL_SOFT_RESET_V1: return "P_CONTROL_SOFT_RESET_V1";
    case Opcode::P_CONTROL_V1: return "P_CONTROL_V1";
    case Opcode::P_ACK_V1: return "P_ACK_V1";
    case Opcode::P_DATA_V1: return "P_DATA_V1";
    case Opcode::P_CONTROL_HARD_RESET_CLIENT_V2: return "P_CONTROL_HARD_RESET_CLIENT_V2";
    case Opcode::P_CONTROL_HARD_RESET_SERVER_V2: return "P_CONTROL_HARD_RESET_SERVER_V2";
    case Opcode::P_DATA_V2: return "P_DATA_V2";
    case Opcode::P_CONTROL_HARD_RESET_CLIENT_V3: return "P_CONTROL_HARD_RESET_CLIENT_V3";
    case Opcode::P_CONTROL_WKC_V1: return "P_CONTROL_WKC_V1";
  }
  // Reached by values outside the enum. OpcodeOf casts five wire bits unchecked, so 0 and 12 to 31
  // can arrive here.
  return "P_UNKNOWN";
}

// False for the two data opcodes, 6 and 9, and for unknown values, so both encoder and decoder
// refuse them.
bool IsControlOpcode(Opcode op) {
  switch (op) {
    case Opcode::P_CONTROL_HARD_RESET_CLIENT_V1:
    case Opcode::P_CONTROL_HARD_RESET_SERVER_V1:
    case Opcode::P_CONTROL_SOFT_RESET_V1:
    case Opcode::P_CONTROL_V1:
    case Opcode::P_ACK_V1:
    case Opcode::P_CONTROL_HARD_RESET_CLIENT_V2:
    case Opcode::P_CONTROL_HARD_RESET_SERVER_V2:
    case Opcode::P_CONTROL_HARD_RESET_CLIENT_V3:
    case Opcode::P_CONTROL_WKC_V1: return true;
    default: return false;
  }
}

bool IsReliableOpcode(Opcode op) { return IsControlOpcode(op) && op != Opcode::P_ACK_V1; }

Result<std::vector<uint8_t>> ControlPacket::EncodePlain() const {
  if (!IsControlOpcode(Opcode)) return Fail(NotControl(Opcode));
  if (AckIDs.size() > kMaxAcks) return Fail(text::Errorf("too many ack ids: %d", AckIDs.size()));
  // Control opcodes were already checked, so excluding P_ACK_V1 leaves the reliable ones. The
  // openvpn:: prefix is needed because the member named Opcode hides the type here.
  const bool reliable = Opcode != openvpn::Opcode::P_ACK_V1;
  const size_t n = AckIDs.size();
  // Two acks and a 10-byte payload give 1 + 8 + 8 + 4 + 10 = 31 bytes; an ack packet with one id
  // gives 1 + 4 + 8 = 13.
  size_t size = 1 + 4 * n + (n > 0 ? 8 : 0) + (reliable ? 4 + Payload.size() : 0);
  std::vector<uint8_t> out;
  out.reserve(size);
  out.push_back(static_cast<uint8_t>(n));
  for (uint32_t id : AckIDs) Put32(out, id);
  // The remote session says whose message ids are acknowledged, so it is left out when there are
  // none; the decoder relies on the same rule.
  if (n > 0) out.insert(out.end(), AckRemoteSession.begin(), AckRemoteSession.end());
  if (reliable) {
    Put32(out, MessageID);
    out.insert(out.end(), Payload.begin(), Payload.end());
  }
  return out;
}

Result<std::vector<uint8_t>> ControlPacket::Encode(const ControlCryptor* crypt, uint32_t packet_id,
                                                   uint32_t packet_time) const {
  auto body = EncodePlain();
  if (!body) return body;
  std::array<uint8_t, kControlHeaderSize> header;
  // OpcodeByte keeps the low three bits of KeyID: P_CONTROL_V1 with key id 1 becomes (4 << 3) | 1
  // = 0x21.
  header[0] = OpcodeByte(Opcode, KeyID);
  std::copy(LocalSession.begin(), LocalSession.end(), header.begin() + 1);
  if (crypt) return crypt->Wrap(header, packet_id, packet_time, *body);
  std::vector<uint8_t> out;
  out.reserve(header.size() + body->size());
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), body->begin(), body->end());
  return out;
}

Result<ControlPlain> DecodeControlPlain(Opcode op, ConstBytes b) {
  if (b.empty()) return Fail(Error("control payload too short"));
  const size_t n = b[0];
  if (n > kMaxAcks) return Fail(text::Errorf("control ack array exceeds %d entries", kMaxAcks));
  // Checked before the loop, so the id reads stay inside b. With n = 2 at least 9 bytes are
  // required.
  if (b.size() < 1 + 4 * n) return Fail(Error("control ack array truncated"));
  ControlPlain out;
  size_t off = 1;
  for (size_t i = 0; i < n; ++i, off += 4) out.AckIDs.push_back(BE32(b.data() + off));
  if (n > 0) {
    if (b.size() < off + 8) return Fail(Error("control ack remote session truncated"));
    std::copy_n(b.data() + off, 8, out.AckRemoteSession.begin());
    off += 8;
  }
  if (IsReliableOpcode(op)) {
    if (b.size() < off + 4) return Fail(Error("control message id truncated"));
    out.MessageID = BE32(b.data() + off);
    off += 4;
    // Whatever follows the message id is payload, and it may be empty; there is no length field.
    out.Payload.assign(b.begin() + static_cast<ptrdiff_t>(off), b.end());
  } else if (off != b.size()) {
    return Fail(Error("ack packet has trailing payload"));
  }
  return out;
}

Result<DecodedControl> DecodeControlPacket(const ControlCryptor* crypt, ConstBytes packet) {
  // These own the unwrapped bytes. The header and body spans declared next point into them, so
  // they must live until the fields have been copied out.
  std::vector<uint8_t> header_copy, body_copy;
  ConstBytes header, body;
  DecodedControl out;
  if (crypt) {
    auto u = crypt->Unwrap(packet);
    if (!u) return Fail(u.error());
    if (u->Header.size() != kControlHeaderSize)
      return Fail(text::Errorf("invalid control header length %d", u->Header.size()));
    header_copy = std::move(u->Header);
    body_copy = std::move(u->Body);
    header = header_copy;
    body = body_copy;
    out.PacketID = u->PacketID;
    out.PacketTime = u->PacketTime;
  } else {
    // The extra byte is the ack count, which a body always has, so the shortest plain packet is 10
    // bytes.
    if (packet.size() < kControlHeaderSize + 1) return Fail(Error("control packet too short"));
    header = packet.first(kControlHeaderSize);
    body = packet.subspan(kControlHeaderSize);
  }
  // Both branches leave a header of exactly 9 bytes, so reading the first byte and the 8 session
  // bytes after it stays in range.
  const Opcode op = OpcodeOf(header[0]);
  if (!IsControlOpcode(op)) return Fail(NotControl(op));
  auto plain = DecodeControlPlain(op, body);
  if (!plain) return Fail(plain.error());
  ControlPacket& p = out.Packet;
  p.Opcode = op;
  p.KeyID = KeyIDOf(header[0]);
  std::copy_n(header.data() + 1, 8, p.LocalSession.begin());
  p.AckIDs = std::move(plain->AckIDs);
  p.AckRemoteSession = plain->AckRemoteSession;
  p.MessageID = plain->MessageID;
  p.Payload = std::move(plain->Payload);
  return out;
}

}  // namespace zarvo::openvpn
