// ClientHello and ServerHello as editable values: every field and every
// extension's bytes stay reachable, and Marshal() serialises the message
// again after an edit (recomputing a BoringSSL-style padding extension), so
// camouflage protocols can rewrite the session id, the random or any
// extension before the hello leaves.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/errors/errors.h"
#include "lib/tls/hello/wire.h"

namespace zarvo::tlsengine::hello {

// Handshake message types.
enum HandshakeType : uint8_t {
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kCertificateStatus = 22,
  kKeyUpdate = 24,
  kCompressedCertificate = 25,
  kClientEncryptedExtensions = 203,  // ALPS
  kMessageHash = 254,
};

// Extension code points.
enum ExtensionType : uint16_t {
  kExtServerName = 0,
  kExtStatusRequest = 5,
  kExtSupportedGroups = 10,
  kExtECPointFormats = 11,
  kExtSignatureAlgorithms = 13,
  kExtALPN = 16,
  kExtSCT = 18,
  kExtPadding = 21,
  kExtEncryptThenMac = 22,
  kExtExtendedMasterSecret = 23,
  kExtCompressCertificate = 27,
  kExtRecordSizeLimit = 28,
  kExtDelegatedCredentials = 34,
  kExtSessionTicket = 35,
  kExtPreSharedKey = 41,
  kExtEarlyData = 42,
  kExtSupportedVersions = 43,
  kExtCookie = 44,
  kExtPSKKeyExchangeModes = 45,
  kExtSignatureAlgorithmsCert = 50,
  kExtKeyShare = 51,
  kExtApplicationSettingsOld = 17513,
  kExtApplicationSettings = 17613,
  kExtEncryptedClientHello = 0xfe0d,
  kExtRenegotiationInfo = 0xff01,
};

// Named groups.
enum Group : uint16_t {
  kSecp256r1 = 23,
  kSecp384r1 = 24,
  kSecp521r1 = 25,
  kX25519 = 29,
  kFfdhe2048 = 0x0100,
  kFfdhe3072 = 0x0101,
  kX25519MLKEM768 = 0x11ec,
  kX25519Kyber768Draft00 = 0x6399,
};

inline constexpr uint16_t kVersionTLS10 = 0x0301;
inline constexpr uint16_t kVersionTLS11 = 0x0302;
inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// RFC 8701 values: 0x0A0A, 0x1A1A, ... 0xFAFA.
constexpr bool IsGrease(uint16_t v) { return (v & 0x0f0f) == 0x0a0a && (v >> 8) == (v & 0xff); }

struct Extension {
  uint16_t type = 0;
  std::vector<uint8_t> data;
};

struct KeyShareEntry {
  uint16_t group = 0;
  std::vector<uint8_t> key;
};

struct ClientHello {
  uint16_t legacy_version = kVersionTLS12;
  std::array<uint8_t, 32> random{};
  std::vector<uint8_t> session_id;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint8_t> compression_methods{0};
  std::vector<Extension> extensions;
  // A hello without an extensions block at all (old TLS 1.2 clients).
  bool no_extensions_block = false;
  // When set, the padding extension's length is recomputed on Marshal the
  // way BoringSSL pads (a hello of 256..511 bytes grows to 512).
  bool boring_padding = false;

  // The whole handshake message (type, 24-bit length, body).
  std::vector<uint8_t> Marshal() const;

  Extension* Find(uint16_t type);
  const Extension* Find(uint16_t type) const;
  // Appends or replaces (in place) the extension of that type.
  void Set(uint16_t type, std::vector<uint8_t> data);
  bool Remove(uint16_t type);

  // Typed views of common extensions (nothing when absent or malformed).
  std::optional<std::string> ServerName() const;
  std::optional<std::vector<std::string>> ALPN() const;
  std::optional<std::vector<uint16_t>> SupportedGroups() const;
  std::optional<std::vector<uint16_t>> SupportedVersions() const;
  std::optional<std::vector<uint16_t>> SignatureAlgorithms() const;
  std::optional<std::vector<KeyShareEntry>> KeyShares() const;

  // Edits that keep the other extensions where they are.
  void SetALPN(const std::vector<std::string>& protos);
  void SetKeyShares(const std::vector<KeyShareEntry>& shares);
  void SetSupportedGroups(const std::vector<uint16_t>& groups);
  // Removes a group from supported_groups and its key share (every copy of
  // either extension), keeping the order of the rest.
  void RemoveGroup(uint16_t group);
};

// Offset of the session id inside a marshalled ClientHello message (after
// the 4-byte header, the version, the random and the id's length byte).
inline constexpr size_t kClientHelloSessionIdOffset = 4 + 2 + 32 + 1;

// Parses a ClientHello handshake message (with its 4-byte header). Strict:
// trailing bytes, duplicate extensions and bad lengths are errors.
Result<ClientHello> ParseClientHello(ConstBytes msg);

struct ServerHello {
  uint16_t legacy_version = 0;
  std::array<uint8_t, 32> random{};
  std::vector<uint8_t> session_id;
  uint16_t cipher_suite = 0;
  uint8_t compression_method = 0;
  std::vector<Extension> extensions;
  bool no_extensions_block = false;

  // RFC 8446 4.1.3: a HelloRetryRequest is a ServerHello with this random.
  bool IsHelloRetryRequest() const;
  const Extension* Find(uint16_t type) const;
  // supported_versions' selected version, or legacy_version without it.
  uint16_t Version() const;
  std::vector<uint8_t> Marshal() const;
};

Result<ServerHello> ParseServerHello(ConstBytes msg);

extern const std::array<uint8_t, 32> kHelloRetryRequestRandom;

// Encoders used by the builder and by edits.
std::vector<uint8_t> EncodeU16List(int len_width, const std::vector<uint16_t>& v);
std::vector<uint8_t> EncodeALPN(const std::vector<std::string>& protos);
std::vector<uint8_t> EncodeServerName(const std::string& host);
std::vector<uint8_t> EncodeKeyShares(const std::vector<KeyShareEntry>& shares);

}  // namespace zarvo::tlsengine::hello
