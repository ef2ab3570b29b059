// The SOCKS address form (the wire form of a destination that many
// protocols of the engine carry), the SOCKS5 server and client handshakes
// with user name and password sub-negotiation, and the SOCKS5 UDP datagram
// codec.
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
#include "engine/common/netip/destination.h"
#include "engine/common/netip/netip.h"
#include "engine/component/auth/auth.h"

namespace zarvo::socks5 {

using auth::AuthenticatorPtr;
using net::Task;

inline constexpr uint8_t kAtypIPv4 = 1;
inline constexpr uint8_t kAtypDomainName = 3;
inline constexpr uint8_t kAtypIPv6 = 4;

inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdBind = 2;
inline constexpr uint8_t kCmdUDPAssociate = 3;

inline constexpr uint8_t kAuthNone = 0;
inline constexpr uint8_t kAuthUserPass = 2;

// The longest address: type, length, 255 name bytes, port.
inline constexpr size_t kMaxAddrLen = 1 + 1 + 255 + 2;

// One address in the SOCKS form, viewed in someone's bytes. Empty means none:
// a valid address is never empty.
using AddrView = std::span<const uint8_t>;

// An address in the SOCKS form that owns its bytes.
class Addr {
 public:
  Addr() = default;
  explicit Addr(AddrView v) : b_(v.begin(), v.end()) {}
  explicit Addr(std::vector<uint8_t> b) : b_(std::move(b)) {}

  bool empty() const { return b_.empty(); }
  size_t size() const { return b_.size(); }
  const uint8_t* data() const { return b_.data(); }
  AddrView view() const { return b_; }
  operator AddrView() const { return b_; }
  const std::vector<uint8_t>& bytes() const { return b_; }

  // "host:port" (host in brackets when it holds a colon); ":" for an
  // unknown type.
  std::string String() const;
  // The IP and port of a type 1 or 4 address; nothing for a name.
  std::optional<netip::AddrPort> UDPAddr() const;
  // The destination this address encodes; nothing when it is malformed.
  std::optional<netip::Destination> Destination() const;

  friend bool operator==(const Addr&, const Addr&) = default;

 private:
  std::vector<uint8_t> b_;
};

std::string AddrString(AddrView a);
std::optional<netip::AddrPort> AddrUDP(AddrView a);

// The codec between a destination and its SOCKS form. Encoding: an IPv4 or
// IPv4-mapped address is type 1, another IP type 4 (zone dropped), a name
// type 3 used unchanged (a bare port is an empty name; none for a name of
// 256 bytes or more). Decoding: type 1 and 4 give the IP as sent, type 3
// the name (never read as an IP); nothing for a malformed address.
Addr AddrFromDestination(const netip::Destination& d);
std::optional<netip::Destination> AddrDestination(AddrView a);

// A reply code carried as an error ("SOCKS error: <code>").
struct ReplyCode {
  uint8_t code;
};
const Error& ErrCommandNotSupported();  // code 7
const Error& ErrAddressNotSupported();  // code 8
// The error for any code; 7 and 8 give the shared values above.
Error ReplyError(uint8_t code);
const Error& ErrAuth();  // "auth failed"

// Reads one byte.
Task<Result<uint8_t>> ReadByte(net::ConnPtr r);
// Reads one address into the front of buf (at least kMaxAddrLen bytes) and
// returns that part of buf. The caller keeps buf alive until the read ends.
Task<Result<AddrView>> ReadAddr(net::ConnPtr r, std::span<uint8_t> buf);
// Reads one address into bytes of its own.
Task<Result<Addr>> ReadAddr0(net::ConnPtr r);

// The address at the front of b, as a part of b; empty when b holds none.
AddrView SplitAddr(std::span<const uint8_t> b);
// "host:port" (an IPv6 host in brackets) in the SOCKS form; empty when the
// text does not split, the port does not read or the name is too long.
Addr ParseAddr(std::string_view hostport);
// An IP endpoint: type 1 for IPv4 (and IPv4-mapped), else type 4. An
// endpoint without an address gives none.
Addr ParseAddrToSocksAddr(const netip::AddrPort& ap);
// Type 1 only for a plain IPv4 address; everything else is type 4 with its
// sixteen octets (zone dropped).
Addr AddrFromStdAddrPort(const netip::Addr& ip, uint16_t port);

struct ServerHandshakeResult {
  Addr target;
  uint8_t command = 0;
  std::string user;
  std::optional<Error> err;
};

// The server side. With auth null the client may still run the user name
// and password sub-negotiation when that is the only method it offers.
// On failure the caller closes the connection. beforeReply, when given, sees
// the accepted request before the success reply goes out (a UDP relay can
// admit the client before it can send its first datagram).
using BeforeReply = std::function<void(const ServerHandshakeResult&)>;
Task<ServerHandshakeResult> ServerHandshake(net::ConnPtr conn, AuthenticatorPtr auth, BeforeReply beforeReply = {});

struct User {
  std::string username;
  std::string password;
};

// The client side: returns the server's bound address. A reply with a
// failure code fails the handshake with that code ("SOCKS error: 5";
// ReplyCode in the error) before the bound address is read.
Task<Result<Addr>> ClientHandshake(net::ConnPtr conn, Addr target, uint8_t command,
                                   std::optional<User> user);

// A SOCKS5 UDP datagram: address and payload as parts of pkt.
struct UDPPacket {
  AddrView addr;
  std::span<const uint8_t> payload;
};
Result<UDPPacket> DecodeUDPPacket(std::span<const uint8_t> pkt);
Result<std::vector<uint8_t>> EncodeUDPPacket(AddrView addr, std::span<const uint8_t> payload);

}  // namespace zarvo::socks5
