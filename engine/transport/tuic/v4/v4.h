// TUIC version 4: the commands (32-bit association ids, a Response after
// every Connect, no fragments), the token hash, the client and the
// server's version 4 handler. The address form and the reader are version
// 5's, except that every address type but "none" carries a port there.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "engine/common/utils/utils.h"
#include "engine/transport/tuic/types/types.h"
#include "engine/transport/tuic/v5/protocol.h"

namespace zarvo::tuic::v4 {

using types::Clock;
using v5::Address;
using v5::Reader;

inline constexpr uint8_t kVersion = 4;
enum CommandType : uint8_t {
  Authenticate = 0,
  Connect = 1,
  PacketType = 2,
  Dissociate = 3,
  Heartbeat = 4,
  Response = 0xFF,
};
std::string CommandTypeString(uint8_t t);

struct CommandHead {
  uint8_t ver = kVersion;
  uint8_t type = 0;
};

struct Packet {
  uint32_t assocID = 0;
  uint16_t len = 0;
  Address addr;
  std::vector<uint8_t> data;
  bool operator==(const Packet&) const = default;
};

// The encoded size of a Packet with an IPv6 address and no data.
inline constexpr size_t kPacketOverhead = 27;

using Token = std::array<uint8_t, 32>;
// The 32-byte BLAKE3 digest of the token text.
Token GenTKN(std::string_view token);

Result<CommandHead> ReadCommandHead(Reader& r);
// Every type but 0, 1 and 2 reads no address bytes, and all read a port.
Result<Address> ReadAddress(Reader& r);
Result<Token> ReadAuthenticateWithHead(const CommandHead& h, Reader& r);
Result<Address> ReadConnectWithHead(const CommandHead& h, Reader& r);
Result<Packet> ReadPacketWithHead(const CommandHead& h, Reader& r);
Result<uint32_t> ReadDissociateWithHead(const CommandHead& h, Reader& r);
Result<void> ReadHeartbeatWithHead(const CommandHead& h, Reader& r);
Result<uint8_t> ReadResponseWithHead(const CommandHead& h, Reader& r);
Result<Packet> ReadPacket(Reader& r);
Result<uint8_t> ReadResponse(Reader& r);

std::vector<uint8_t> EncodeAuthenticate(const Token& t);
std::vector<uint8_t> EncodeConnect(const Address& a);
void EncodePacket(const Packet& p, std::vector<uint8_t>& out);
std::vector<uint8_t> EncodeDissociate(uint32_t assocID);
std::vector<uint8_t> EncodeResponse(bool ok);

struct ClientOption {
  v4::Token Token{};
  types::UdpRelayMode UdpRelayMode = types::UdpRelayModeNative;
  Clock::duration RequestTimeout = std::chrono::seconds(8);  // 0 or less: no limit
  int MaxUdpRelayPacketSize = 1252;
  bool FastOpen = false;
  int64_t MaxOpenStreams = 100;
  Clock::duration ReleaseDelay = std::chrono::seconds(5);
  types::SleepFunc Sleep;  // empty: a real timer
  size_t AssociationQueue = 128;
};
types::ClientPtr NewClient(ClientOption option, bool udp, types::DialFunc dial);

struct ServerOption {
  types::HandleTcpFn HandleTcpFn;
  types::HandleUdpFn HandleUdpFn;
  std::vector<Token> Tokens;
  int MaxUdpRelayPacketSize = 1500;
  size_t MaxPendingPackets = 256;
};
types::ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option, types::QuicConnPtr conn,
                                         utils::UUID connUUID);

}  // namespace zarvo::tuic::v4
