// DHCPv4 messages (RFC 2131, options RFC 2132): building a DISCOVER and
// reading OFFER/ACK replies. Parsing treats its input as hostile.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/common/netip/netip.h"

namespace zarvo::dhcpv4 {

inline constexpr uint8_t OpcodeBootRequest = 1;
inline constexpr uint8_t OpcodeBootReply = 2;
inline constexpr uint8_t HwTypeEthernet = 1;
inline constexpr uint16_t FlagBroadcast = 0x8000;
inline constexpr uint16_t ServerPort = 67;
inline constexpr uint16_t ClientPort = 68;

// Message types (option 53).
inline constexpr uint8_t MessageTypeDiscover = 1;
inline constexpr uint8_t MessageTypeOffer = 2;
inline constexpr uint8_t MessageTypeRequest = 3;
inline constexpr uint8_t MessageTypeDecline = 4;
inline constexpr uint8_t MessageTypeAck = 5;
inline constexpr uint8_t MessageTypeNak = 6;
inline constexpr uint8_t MessageTypeRelease = 7;
inline constexpr uint8_t MessageTypeInform = 8;

// Option codes.
inline constexpr uint8_t OptionPad = 0;
inline constexpr uint8_t OptionSubnetMask = 1;
inline constexpr uint8_t OptionRouter = 3;
inline constexpr uint8_t OptionDomainNameServer = 6;
inline constexpr uint8_t OptionHostName = 12;
inline constexpr uint8_t OptionDomainName = 15;
inline constexpr uint8_t OptionRequestedIPAddress = 50;
inline constexpr uint8_t OptionIPAddressLeaseTime = 51;
inline constexpr uint8_t OptionOverload = 52;
inline constexpr uint8_t OptionDHCPMessageType = 53;
inline constexpr uint8_t OptionServerIdentifier = 54;
inline constexpr uint8_t OptionParameterRequestList = 55;
inline constexpr uint8_t OptionEnd = 255;

// Size of the fixed part (up to the magic cookie) and the smallest message
// sent (BOOTP relays drop shorter ones).
inline constexpr size_t kFixedSize = 236;
inline constexpr size_t kMinSendSize = 300;

// Options in the order they came (or were set); an option that appears more
// than once on the wire is one option with the parts joined (RFC 3396).
class Options {
 public:
  const std::vector<uint8_t>* Get(uint8_t code) const;
  bool Has(uint8_t code) const { return Get(code) != nullptr; }
  // Replaces the option's value (or adds it at the end).
  void Set(uint8_t code, std::vector<uint8_t> value);
  // Appends to an option's value (adding it when absent).
  void Append(uint8_t code, std::span<const uint8_t> value);
  void Remove(uint8_t code);
  const std::vector<std::pair<uint8_t, std::vector<uint8_t>>>& All() const { return list_; }
  friend bool operator==(const Options&, const Options&) = default;

 private:
  std::vector<std::pair<uint8_t, std::vector<uint8_t>>> list_;
};

struct Message {
  uint8_t op = OpcodeBootRequest;
  uint8_t htype = HwTypeEthernet;
  uint8_t hlen = 6;
  uint8_t hops = 0;
  uint32_t xid = 0;
  uint16_t secs = 0;
  uint16_t flags = 0;
  netip::Addr ciaddr = netip::Addr::V4Unspecified();
  netip::Addr yiaddr = netip::Addr::V4Unspecified();
  netip::Addr siaddr = netip::Addr::V4Unspecified();
  netip::Addr giaddr = netip::Addr::V4Unspecified();
  std::array<uint8_t, 16> chaddr{};
  std::string sname;  // up to 64 bytes, without the trailing NULs
  std::string file;   // up to 128 bytes, without the trailing NULs
  Options options;

  bool Broadcast() const { return flags & FlagBroadcast; }
  // chaddr cut to hlen (at most 16 bytes).
  std::span<const uint8_t> HardwareAddr() const;
  // Option 53, when present with one byte.
  std::optional<uint8_t> MessageType() const;
  // Option 54, when present with four bytes.
  std::optional<netip::Addr> ServerIdentifier() const;
  // The addresses of option 6, in order (none when absent or malformed).
  std::vector<netip::Addr> DNS() const;
  // The addresses of an option holding IPv4 addresses; fails when its length
  // is not a multiple of 4.
  Result<std::vector<netip::Addr>> IPs(uint8_t code) const;

  friend bool operator==(const Message&, const Message&) = default;
};

// A DISCOVER for a client with this hardware address (at most 16 bytes):
// BOOTREQUEST, Ethernet, the given transaction id, broadcast flag, all
// addresses 0.0.0.0, message type DISCOVER and a parameter request list of
// subnet mask, router, domain name and domain name servers.
Message NewDiscoveryWithXid(std::span<const uint8_t> hwaddr, uint32_t xid);
// The same with a random transaction id from the OS's random source; fails
// with "could not get random number: ..." when there is none.
Result<Message> NewDiscovery(std::span<const uint8_t> hwaddr);

// The wire form, options closed by End and padded to 300 bytes.
Result<std::vector<uint8_t>> Marshal(const Message& m);
// Parses a message: fixed part, magic cookie and options (with the file and
// sname fields when option 52 says they hold options too).
Result<Message> Parse(std::span<const uint8_t> wire);

}  // namespace zarvo::dhcpv4
