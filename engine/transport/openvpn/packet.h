// OpenVPN packets on the link: the opcode and key-id byte every packet
// starts with, and the control-packet layout in its plain form, optionally
// through a control-packet protection.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/transport/openvpn/config.h"

namespace zarvo::openvpn {

enum class Opcode : uint8_t {
  P_CONTROL_HARD_RESET_CLIENT_V1 = 1,
  P_CONTROL_HARD_RESET_SERVER_V1 = 2,
  P_CONTROL_SOFT_RESET_V1 = 3,
  P_CONTROL_V1 = 4,
  P_ACK_V1 = 5,
  P_DATA_V1 = 6,
  P_CONTROL_HARD_RESET_CLIENT_V2 = 7,
  P_CONTROL_HARD_RESET_SERVER_V2 = 8,
  P_DATA_V2 = 9,
  P_CONTROL_HARD_RESET_CLIENT_V3 = 10,
  P_CONTROL_WKC_V1 = 11,
};

// The name of the opcode, "P_UNKNOWN" for any other value.
std::string_view String(Opcode op);
// Opcodes 1-5, 7, 8, 10 and 11; the reliable ones are those without P_ACK_V1.
bool IsControlOpcode(Opcode op);
bool IsReliableOpcode(Opcode op);

// The first byte of every packet: opcode in the upper five bits, key id in
// the lower three.
inline uint8_t OpcodeByte(Opcode op, uint8_t key_id) {
  return static_cast<uint8_t>((static_cast<unsigned>(op) << 3) | (key_id & 7));
}
inline Opcode OpcodeOf(uint8_t first) { return static_cast<Opcode>(first >> 3); }
inline uint8_t KeyIDOf(uint8_t first) { return first & 7; }

// Each side's own random id; all zero stands for none.
using SessionID = std::array<uint8_t, 8>;
inline bool IsZero(const SessionID& s) { return s == SessionID{}; }

inline void PutBE32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint32_t BE32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

inline constexpr size_t kControlHeaderSize = 9;
inline constexpr size_t kMaxAcks = 8;

// What a control-packet protection takes off a received packet.
struct Unwrapped {
  std::vector<uint8_t> Header;
  uint32_t PacketID = 0;
  uint32_t PacketTime = 0;
  std::vector<uint8_t> Body;
};

// A control-packet protection (tls-auth, tls-crypt, tls-crypt-v2). Immutable
// once built; Wrap and Unwrap may run from several tasks at once.
class ControlCryptor {
 public:
  virtual ~ControlCryptor() = default;
  virtual Result<Unwrapped> Unwrap(ConstBytes packet) const = 0;
  virtual Result<std::vector<uint8_t>> Wrap(ConstBytes header, uint32_t packet_id, uint32_t packet_time,
                                            ConstBytes body) const = 0;
  // The server-wrapped client key that follows the client's first V3 hard
  // reset (tls-crypt-v2); empty for the other forms.
  virtual ConstBytes WrappedClientKey() const { return {}; }
};

struct ControlPacket {
  openvpn::Opcode Opcode = openvpn::Opcode::P_CONTROL_V1;
  uint8_t KeyID = 0;
  SessionID LocalSession{};
  std::vector<uint32_t> AckIDs;
  SessionID AckRemoteSession{};
  uint32_t MessageID = 0;
  std::vector<uint8_t> Payload;
  // When the control channel accepted it (soft resets only); never on the wire.
  std::chrono::system_clock::time_point receivedAt{};

  // The control body: ack count, ack ids, remote session, message id, payload.
  Result<std::vector<uint8_t>> EncodePlain() const;
  // The whole packet; without a protection the packet id and time are not sent.
  Result<std::vector<uint8_t>> Encode(const ControlCryptor* crypt, uint32_t packet_id, uint32_t packet_time) const;
};

struct ControlPlain {
  std::vector<uint32_t> AckIDs;
  SessionID AckRemoteSession{};
  uint32_t MessageID = 0;
  std::vector<uint8_t> Payload;
};
Result<ControlPlain> DecodeControlPlain(Opcode op, ConstBytes body);

struct DecodedControl {
  ControlPacket Packet;
  uint32_t PacketID = 0;
  uint32_t PacketTime = 0;
};
// Decodes (and, with a protection, authenticates) one received control
// packet. Sessions, key ids, message ids and replay are not checked here.
Result<DecodedControl> DecodeControlPacket(const ControlCryptor* crypt, ConstBytes packet);

}  // namespace zarvo::openvpn
