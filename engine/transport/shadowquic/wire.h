// ShadowQUIC's records on its QUIC connection: the request that opens each
// bidirectional stream, the UDP control records, the datagram and
// unidirectional-stream framings of UDP payloads, the extension channel
// (connection statistics, Brutal bandwidth negotiation) and the QUIC
// version names of the options. Integers are big-endian; readers read
// exactly their record, so records follow one another without framing.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/common/netip/destination.h"
#include "engine/constant/metadata.h"
#include "engine/transport/socks5/socks5.h"

namespace zarvo::shadowquic {

// Request command bytes.
inline constexpr uint8_t kCmdTCPConnect = 0x01;
inline constexpr uint8_t kCmdUDPDatagram = 0x03;  // payloads in QUIC datagrams
inline constexpr uint8_t kCmdUDPStream = 0x04;    // payloads on unidirectional streams
inline constexpr uint8_t kCmdExtension = 0xFF;

// Extension opcodes; the Brutal one is the 8 bytes "harlun", 0x00, 0x01.
inline constexpr uint64_t kOpConnStats = 1;
inline constexpr uint64_t kOpNone = 2;
inline constexpr uint64_t kOpBrutal = 0x6861726c756e0001ULL;

inline constexpr uint32_t kQUICVersion1 = 0x00000001;
inline constexpr uint32_t kQUICVersion2 = 0x6b3343cf;

// The largest payload a unidirectional-stream record carries.
inline constexpr size_t kMaxStreamPayload = 65535;
// A statistics result's length; a Brutal request's and response's.
inline constexpr size_t kConnStatsResultLen = 31;
inline constexpr size_t kBrutalRequestLen = 21;
inline constexpr size_t kBrutalResponseLen = 12;

const Error& ErrInvalidAddress();  // "shadowquic: invalid address"
const Error& ErrPacketTooLarge();  // "shadowquic: packet too large"
const Error& ErrInvalidBrutal();   // "shadowquic: invalid brutal negotiation"
const Error& ErrBrutalVersion();   // "shadowquic: unsupported brutal negotiation version"
const Error& ErrInvalidDatagram(); // "shadowquic: invalid datagram"

// The flow's remote address ("host:port") in the SOCKS form; a text with
// no form wraps ErrInvalidAddress as "<sentinel>: <text>".
Result<socks5::Addr> MetadataAddr(const constant::Metadata& m);
// A destination in the SOCKS form: an IP endpoint as it is, a name through
// its "host:port" text; an empty one gives the bare sentinel.
Result<socks5::Addr> AddrFromNetAddr(const netip::Destination& d);
// The IP endpoint of a type 1 or 4 address; a name (or anything else) as a
// name destination of the address's text.
netip::Destination AddrToNetAddr(socks5::AddrView a);
// 0.0.0.0:0, the address of the client's UDP requests.
socks5::Addr UnspecifiedAddr();

// The command byte, then the address as a second write.
net::Task<Result<void>> WriteRequest(net::ConnPtr w, uint8_t command, socks5::Addr addr);

struct UDPControl {
  socks5::Addr addr;
  uint16_t id = 0;
};
// The address, then the packet ID as a second write.
net::Task<Result<void>> WriteUDPControl(net::ConnPtr w, socks5::Addr addr, uint16_t id);
net::Task<Result<UDPControl>> ReadUDPControl(net::ConnPtr r);

// A QUIC datagram: packet ID and payload; shorter than 2 bytes is
// ErrInvalidDatagram (dropped by the callers without a report).
struct Datagram {
  uint16_t id = 0;
  std::span<const uint8_t> payload;
};
Result<Datagram> ParseDatagram(std::span<const uint8_t> d);
std::vector<uint8_t> BuildDatagram(uint16_t id, std::span<const uint8_t> payload);

// A unidirectional stream's payload record: the length, then the payload
// (two writes); over kMaxStreamPayload is ErrPacketTooLarge, nothing
// written.
net::Task<Result<void>> WritePacketStreamPayload(net::ConnPtr w, std::vector<uint8_t> payload);
net::Task<Result<uint16_t>> ReadUint16(net::ConnPtr r);

net::Task<Result<uint64_t>> ReadExtensionOpcode(net::ConnPtr r);
net::Task<Result<uint8_t>> ReadExtensionSubcommand(net::ConnPtr r);

// The 31-byte statistics result, in one write.
net::Task<Result<void>> WriteExtensionConnStatsResult(net::ConnPtr w, uint64_t lost, uint64_t sent, uint16_t mtu,
                                                      double rttMillis);
std::vector<uint8_t> ConnStatsResult(uint64_t lost, uint64_t sent, uint16_t mtu, double rttMillis);
// Status 1 and the code in one write; with code 0xFF the message's 4-byte
// length and its bytes follow (two more writes).
net::Task<Result<void>> WriteExtensionErrorResult(net::ConnPtr w, uint8_t code, std::string message);

// The client's 21-byte request (0xFF, the Brutal opcode, a frame with its
// receive bandwidth) and the server's 12-byte answer frame, each one write.
std::vector<uint8_t> BrutalNegotiationRequest(uint64_t bandwidth);
std::vector<uint8_t> BrutalNegotiationResponse(uint64_t bandwidth, uint8_t flag);
net::Task<Result<void>> WriteBrutalNegotiationRequest(net::ConnPtr w, uint64_t bandwidth);
net::Task<Result<void>> WriteBrutalNegotiationResponse(net::ConnPtr w, uint64_t bandwidth, uint8_t flag);

struct BrutalFrame {
  uint64_t bandwidth = 0;
  uint8_t flag = 0;
};
// A frame: version 1 (else ErrBrutalVersion), a flag, a length of 8 to 64
// (else ErrInvalidBrutal) and that many bytes, the first 8 the bandwidth.
net::Task<Result<BrutalFrame>> ReadBrutalNegotiationFrame(net::ConnPtr r);
// The server's answer: the bandwidth and whether it uses BBR (bit 0).
struct BrutalResponse {
  uint64_t bandwidth = 0;
  bool bbr = false;
};
net::Task<Result<BrutalResponse>> ReadBrutalNegotiationResponse(net::ConnPtr r);

// "v1", "1", "rfc9000", "rfc-9000" (and "2"/"v2"/"rfc9369"/"rfc-9369"),
// trimmed, in any case, "_" read as "-"; else "unsupported QUIC version %q
// (supported: v1, v2)" quoting the text as given.
Result<uint32_t> ParseQUICVersion(std::string_view name);
// In order, repeats dropped; the first failure ends the parse.
Result<std::vector<uint32_t>> ParseQUICVersions(const std::vector<std::string>& names);

}  // namespace zarvo::shadowquic
