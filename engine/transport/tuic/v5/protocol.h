// TUIC version 5 on the wire: the commands (no length prefix, each reads
// itself whole), the address form, the authentication token, and the
// reassembly of fragmented packets.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/common/netip/destination.h"
#include "engine/common/utils/utils.h"
#include "engine/constant/metadata.h"
#include "engine/transport/socks5/socks5.h"
#include "engine/transport/tuic/types/types.h"

namespace zarvo::tuic::v5 {

using types::Clock;
inline constexpr uint8_t kVersion = 5;

enum CommandType : uint8_t {
  Authenticate = 0,
  Connect = 1,
  PacketType = 2,
  Dissociate = 3,
  Heartbeat = 4,
};
// "Authenticate" ... "Heartbeat"; any other value "UnknowCommand: 0x7".
std::string CommandTypeString(uint8_t t);

inline constexpr uint8_t kAddrDomain = 0, kAddrIPv4 = 1, kAddrIPv6 = 2, kAddrNone = 0xFF;

struct Address {
  uint8_t type = kAddrNone;
  // A domain: its length byte and the name; an IP: its bytes.
  std::vector<uint8_t> addr;
  uint16_t port = 0;
  // "name:port" ("[name]:port" when it has a colon), "1.2.3.4:port", "[::1]:port".
  std::string String() const;
  netip::Destination ToDestination() const;
  bool operator==(const Address&) const = default;
};

struct CommandHead {
  uint8_t ver = kVersion;
  uint8_t type = 0;
};

struct AuthenticateCmd {
  std::array<uint8_t, 16> uuid{};
  std::array<uint8_t, 32> token{};
};

struct Packet {
  uint16_t assocID = 0;
  uint16_t pktID = 0;
  uint8_t fragTotal = 1;
  uint8_t fragID = 0;
  uint16_t size = 0;
  Address addr;
  std::vector<uint8_t> data;
  bool operator==(const Packet&) const = default;
};

// The encoded size of a Packet with an IPv6 address and no data, and the
// largest payload one v5 datagram carries.
inline constexpr size_t kPacketOverhead = 29;
inline constexpr size_t kMaxFragmentPayload = 1197 - kPacketOverhead;

// Bytes read one command at a time: a datagram, or a stream read whole.
// Reading past the end fails with EOF when nothing of the item was there,
// else with "unexpected EOF".
class Reader {
 public:
  explicit Reader(net::ConstBytes b) : b_(b) {}
  Result<uint8_t> Byte();
  Result<uint16_t> U16();
  Result<net::ConstBytes> Take(size_t n);
  size_t Offset() const { return pos_; }
  net::ConstBytes Rest() const { return b_.subspan(pos_); }

 private:
  net::ConstBytes b_;
  size_t pos_ = 0;
};

Result<CommandHead> ReadCommandHead(Reader& r);
Result<Address> ReadAddress(Reader& r);
// The readers of a body after its head; a head of another type fails with
// "error command type: %s" and reads nothing.
Result<AuthenticateCmd> ReadAuthenticateWithHead(const CommandHead& h, Reader& r);
Result<Address> ReadConnectWithHead(const CommandHead& h, Reader& r);
Result<Packet> ReadPacketWithHead(const CommandHead& h, Reader& r);
Result<uint16_t> ReadDissociateWithHead(const CommandHead& h, Reader& r);
Result<void> ReadHeartbeatWithHead(const CommandHead& h, Reader& r);
Result<Packet> ReadPacket(Reader& r);

// How many bytes the Connect at the front of b takes: the count, or 0 when
// b is too short to tell yet.
size_t ConnectWireSize(net::ConstBytes b);
// A Connect read from the front of a stream (the head is not checked to be
// a Connect: that is ReadConnectWithHead's), leaving what follows buffered.
async::Task<Result<Address>> ReadConnect(std::shared_ptr<net::BufferedConn> c);

void WriteAddress(const Address& a, std::vector<uint8_t>& out);
std::vector<uint8_t> EncodeAuthenticate(const AuthenticateCmd& a);
std::vector<uint8_t> EncodeConnect(const Address& a);
void EncodePacket(const Packet& p, std::vector<uint8_t>& out);
std::vector<uint8_t> EncodeDissociate(uint16_t assocID);
std::vector<uint8_t> EncodeHeartbeat();

// A flow's destination: its host name when it has one (a name over 255
// bytes is refused: its length byte cannot hold it), else its IP.
Result<Address> NewAddress(const constant::Metadata& m);
Address NewAddressAddrPort(const netip::AddrPort& ap);
Result<Address> NewAddressDestination(const netip::Destination& d);
// The SOCKS form of an address; the types "none" and unknown have none.
Result<socks5::Addr> ToSocksAddr(const Address& a);

using Token = std::array<uint8_t, 32>;
// The TLS exporter of this connection, labelled with the raw UUID bytes,
// with the password as context.
async::Task<Result<Token>> GenToken(types::QuicConnPtr conn, std::array<uint8_t, 16> uuid, std::string password);
bool TokenEqual(const Token& a, const Token& b);  // constant time

// Joins the fragments of one association's packets. Bags are kept by
// packet id and expire `age` after their last lookup; at most `maxBags`
// per association (the least recently used goes first) and, through the
// shared budget, at most its bytes held per connection.
class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  bool Take(size_t n);
  void Give(size_t n);
  size_t Held() const;

 private:
  mutable std::mutex mu_;
  size_t limit_, held_ = 0;
};

struct DefragLimits {
  Clock::duration age = std::chrono::seconds(10);
  size_t maxBags = 16;
};

class Defragger {
 public:
  using Limits = DefragLimits;
  explicit Defragger(std::shared_ptr<ByteBudget> budget, Limits limits = {})
      : budget_(std::move(budget)), limits_(limits) {}
  Defragger(const Defragger&) = delete;
  ~Defragger();
  // The complete packet, or nothing (stored, duplicate or dropped).
  std::optional<Packet> Feed(Packet p, Clock::time_point now);
  size_t Bags() const;

 private:
  struct Bag {
    std::vector<std::optional<Packet>> frags;
    size_t count = 0, bytes = 0;
    Clock::time_point used;
  };
  void DropBag(std::map<uint16_t, Bag>::iterator it);
  void Expire(Clock::time_point now);

  std::shared_ptr<ByteBudget> budget_;
  Limits limits_;
  mutable std::mutex mu_;
  std::map<uint16_t, Bag> bags_;
};

// Cuts p (its data longer than fragSize) into datagrams of at most
// fragSize data bytes each; only the first carries the address. More than
// 255 fragments, or no room, is an error.
Result<std::vector<std::vector<uint8_t>>> Fragment(const Packet& p, size_t fragSize);

// Sends p in the relay mode: in native mode as one datagram, or cut into
// fragments of maxRelay bytes when longer, and cut again to what the path
// takes when the connection refuses a datagram as too large (same packet
// id); in quic mode on a unidirectional stream of its own.
async::Task<Result<void>> SendPacket(types::QuicConnPtr conn, Packet p, types::UdpRelayMode mode, size_t maxRelay);

}  // namespace zarvo::tuic::v5
