// The VMess request and response headers: their plain form, the AEAD
// sealing of the request (auth ID, sealed length, sealed header), the legacy
// sealing used with alter ids, and the response header in both forms.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "engine/common/netip/destination.h"
#include "engine/transport/vmess/protocol/primitives.h"

namespace zarvo::vmessproto {

// Security numbers as they go on the wire.
enum class Security : uint8_t {
  kLegacy = 1,  // "aes-128-cfb"
  kAuto = 2,
  kAes128Gcm = 3,
  kChacha20Poly1305 = 4,
  kNone = 5,
  kZero = 6,
};

// Request option bits.
inline constexpr uint8_t kOptionChunkStream = 0x01;
inline constexpr uint8_t kOptionConnectionReuse = 0x02;
inline constexpr uint8_t kOptionChunkMasking = 0x04;
inline constexpr uint8_t kOptionGlobalPadding = 0x08;
inline constexpr uint8_t kOptionAuthenticatedLength = 0x10;

inline constexpr uint8_t kCommandTCP = 1;
inline constexpr uint8_t kCommandUDP = 2;
inline constexpr uint8_t kCommandMux = 3;

inline constexpr uint8_t kVersion = 1;

// Random bytes for keys, nonces and paddings; tests pass a fixed one.
using RandomSource = std::function<void(Bytes)>;
RandomSource SystemRandom();

// The address form of requests and Mux.Cool frames: the 2-byte big-endian
// port, a type (1 IPv4, 2 name, 3 IPv6) and the address (a name with its
// length byte). IPv4-mapped addresses go out as IPv4; a destination
// without a host or a name over 255 bytes fails.
Result<void> AppendAddress(std::vector<uint8_t>& out, const netip::Destination& d);
// The size of the address at the front of in; 0 when in is too short to
// tell yet.
Result<size_t> AddressSize(ConstBytes in);
// Decodes exactly one address (names kept as names, never read as IPs).
Result<netip::Destination> ParseAddress(ConstBytes in);

struct RequestHeader {
  uint8_t version = kVersion;
  Key16 body_iv{};
  Key16 body_key{};
  uint8_t response_auth = 0;
  uint8_t option = 0;
  uint8_t security = 0;
  uint8_t command = 0;
  // Not on the wire for kCommandMux.
  netip::Destination destination;
  // At most 15 bytes.
  std::vector<uint8_t> padding;
};

// The plain header with its FNV-1a checksum. A destination that has no
// wire form (no host, a name over 255 bytes) fails.
Result<std::vector<uint8_t>> EncodeRequestHeader(const RequestHeader& h);
// How long the plain header at the front of in is: 0 when in is too short
// to tell yet.
Result<size_t> RequestHeaderSize(ConstBytes in);
// Decodes a whole plain header (exactly its bytes) and checks the checksum.
Result<RequestHeader> DecodeRequestHeader(ConstBytes in);

// AEAD form: auth ID (16) || sealed length (18) || connection nonce (8) ||
// sealed header (size + 16).
inline constexpr size_t kAEADFixedSize = 16 + 18 + 8;
std::vector<uint8_t> SealAEADHeader(const Key16& cmd_key, ConstBytes header, int64_t unix_seconds,
                                    const RandomSource& random);
// Opens the sealed length (bytes 16..42 of the fixed part) of an auth ID
// that matched: the size of the sealed header that follows, tag included.
Result<size_t> OpenAEADHeaderLength(const Key16& cmd_key, ConstBytes fixed);
Result<std::vector<uint8_t>> OpenAEADHeader(const Key16& cmd_key, ConstBytes fixed, ConstBytes sealed);

// Legacy form: HMAC-MD5 of the time under the (alter) id, then the header
// encrypted with AES-128-CFB under the command key and an IV from the time.
Key16 LegacyAuth(const Key16& id, int64_t unix_seconds);
Key16 LegacyHeaderIV(int64_t unix_seconds);
std::vector<uint8_t> SealLegacyHeader(const Key16& id, const Key16& cmd_key, ConstBytes header,
                                      int64_t unix_seconds);
// The alter ids derived from a user id, in order.
std::vector<Key16> AlterIDs(const Key16& id, int count);

// Response keys from the request's: SHA-256 (AEAD) or MD5 (legacy), first
// 16 bytes.
Key16 ResponseKey(const Key16& request, bool aead);

struct ResponseHeader {
  uint8_t response_auth = 0;
  uint8_t option = 0;
  uint8_t command = 0;
  std::vector<uint8_t> command_data;
};
std::vector<uint8_t> EncodeResponseHeader(const ResponseHeader& h);
// The plain form, exactly its bytes.
Result<ResponseHeader> DecodeResponseHeader(ConstBytes in);

// AEAD response: sealed length (18) || sealed header.
inline constexpr size_t kAEADResponseLengthSize = 18;
std::vector<uint8_t> SealAEADResponse(const Key16& resp_key, const Key16& resp_iv, ConstBytes plain);
// The size of the sealed header that follows, tag included.
Result<size_t> OpenAEADResponseLength(const Key16& resp_key, const Key16& resp_iv, ConstBytes sealed_length);
Result<ResponseHeader> OpenAEADResponse(const Key16& resp_key, const Key16& resp_iv, ConstBytes sealed);

// Errors.
const Error& ErrChecksum();             // "vmess: invalid request header checksum"
const Error& ErrBadHeader();            // "vmess: invalid request header"
const Error& ErrBadResponse();          // "vmess: invalid response header"
const Error& ErrUnsupportedSecurity();  // "vmess: unsupported security type"

}  // namespace zarvo::vmessproto
