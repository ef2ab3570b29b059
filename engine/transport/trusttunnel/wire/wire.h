// What both ends of a TrustTunnel tunnel share: the CONNECT request with its
// pseudo-hosts and headers, the Basic credential, the status codes, the
// 16-byte address form and the datagram framing of a UDP session in both
// directions. The layout is in README.md.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/buf/buf.h"
#include "engine/common/net/conn.h"
#include "engine/common/netip/destination.h"
#include "engine/common/netip/netip.h"

namespace zarvo::auth {
class Authenticator;
}

namespace zarvo::trusttunnel::wire {

// Pseudo-hosts: the authority of a CONNECT that is no TCP target.
inline constexpr std::string_view kUDPHost = "_udp2";
inline constexpr std::string_view kICMPHost = "_icmp";
inline constexpr std::string_view kCheckHost = "_check";

inline constexpr std::string_view kUDPUserAgent = "windows _udp2";
inline constexpr std::string_view kCheckUserAgent = "windows";

inline constexpr int kStatusOK = 200;
inline constexpr int kStatusMethodNotAllowed = 405;
inline constexpr int kStatusProxyAuthRequired = 407;
inline constexpr int kStatusNotImplemented = 501;

// The user agent of TCP flows, "windows harlun/<version>". The client takes
// the engine version once, when it is made, and keeps it.
std::string EngineUserAgent(std::string_view engineVersion);

using Header = std::vector<std::pair<std::string, std::string>>;

// One CONNECT as the client sends it: URL is "https://" and the server's
// "host:port"; Host is the authority (the target or a pseudo-host); Headers
// holds exactly User-Agent and Proxy-Authorization, in canonical form.
struct ConnectRequest {
  std::string Method;
  std::string URL;
  std::string Host;
  Header Headers;
};

enum class Flow { kTCP, kUDP, kCheck };

// The request of one flow. target is used for kTCP only (a name or an IP,
// IPv6 in brackets); userAgent is EngineUserAgent's text for kTCP.
ConnectRequest BuildConnectRequest(Flow flow, std::string_view server, const netip::Destination& target,
                                   std::string_view userAgent, std::string_view user, std::string_view password);

// "Basic " and the padded standard base64 of "user:password".
std::string BasicAuth(std::string_view user, std::string_view password);

struct Credential {
  std::string User;
  std::string Password;
};
// A Proxy-Authorization value: "Basic " in any letter case, then padded
// standard base64 of "user:password", split at the first colon.
std::optional<Credential> parseBasicAuth(std::string_view value);

// The user a Proxy-Authorization value proves against the table, or nothing
// (no table, a malformed value, an unknown user, a wrong password). The
// table compares in constant time.
std::optional<std::string> Verify(const auth::Authenticator* users, std::string_view value);

// The 16-byte address form: IPv4 as 12 zero bytes and its 4, IPv6 (mapped
// ones too) as its 16 bytes.
std::array<uint8_t, 16> buildPaddingIP(const netip::Addr& addr);
// IPv4 when the first 12 bytes are zero and the whole is not ::1, else IPv6:
// 16 zero bytes are 0.0.0.0.
netip::Addr parse16BytesIP(std::span<const uint8_t, 16> b);

// Headers of the UDP framing: towards the server 41 bytes and the
// application name, towards the client 40 bytes. The headroom a writer
// needs in front of a payload to frame it in place.
inline constexpr size_t kClientHeaderLen = 41;
inline constexpr size_t kServerHeaderLen = 40;
inline constexpr size_t kMaxAppNameLen = 255;
inline constexpr size_t kClientFrontHeadroom = kClientHeaderLen + kMaxAppNameLen;  // 296
inline constexpr size_t kServerFrontHeadroom = kServerHeaderLen;                   // 40

// "only support IP": a name has no 16-byte form.
const Error& ErrOnlySupportIP();

// Frames one datagram for the server (destination dst, the engine's name as
// application name) and writes it on c: one write when payload has the
// header's room in front of it, else the header and the payload in two.
// The payload is released in every case.
net::Task<Result<void>> WritePacketToServer(net::ConnPtr c, buf::Buffer payload, netip::Destination dst);
// The same towards the client, with the datagram's source.
net::Task<Result<void>> WritePacketToClient(net::ConnPtr c, buf::Buffer payload, netip::Destination src);

// Reads one datagram into b's free space (b's payload grows by it) and
// returns its source (client side) or destination (server side). A length
// field too short for its header fails with "invalid udp length: N"; a
// payload larger than b's free space fails with buf::ErrShortBuffer(). Both
// leave the stream out of step, so they close c: the session ends instead
// of reading the rest of a datagram as a header.
net::Task<Result<netip::AddrPort>> ReadPacketFromServer(net::ConnPtr c, buf::Buffer* b);
net::Task<Result<netip::AddrPort>> ReadPacketFromClient(net::ConnPtr c, buf::Buffer* b);

}  // namespace zarvo::trusttunnel::wire
