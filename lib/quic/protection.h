// Packet protection (RFC 9001 section 5, RFC 9369 section 3.3): Initial
// secrets per version, packet keys from a traffic secret, AEAD sealing and
// opening, header protection and the key-update derivation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "lib/crypto/aead.h"
#include "lib/quic/wire.h"

namespace zarvo::quic {

// The TLS 1.3 cipher suites QUIC packets are protected with.
enum class CipherSuite : uint16_t { Aes128Gcm = 0x1301, Aes256Gcm = 0x1302, ChaCha20Poly1305 = 0x1303 };

// Hash output size of a suite (32 for SHA-256, 48 for SHA-384).
size_t SecretLen(CipherSuite s);

// HKDF-Expand-Label of TLS 1.3 (the "tls13 " prefix) with an empty context,
// over the suite's hash.
std::vector<uint8_t> ExpandLabel(CipherSuite s, ConstBytes secret, std::string_view label, size_t length);

struct InitialSecrets {
  std::vector<uint8_t> client, server;
};
// The Initial secrets for the client's first destination ID, with the
// version's salt (an unsupported version gets version 1's).
InitialSecrets DeriveInitialSecrets(uint32_t version, const ConnectionID& dcid);

// Header protection: a 5-byte mask from a 16-byte sample (AES-ECB for the
// AES suites, ChaCha20 for ChaCha20-Poly1305).
class HeaderProtector {
 public:
  virtual ~HeaderProtector() = default;
  virtual std::array<uint8_t, 5> Mask(ConstBytes sample) const = 0;
};

// The keys of one direction at one encryption level.
struct PacketKeys {
  CipherSuite suite = CipherSuite::Aes128Gcm;
  uint32_t version = 0;
  std::vector<uint8_t> secret;  // kept for the next key phase
  std::unique_ptr<crypto::Aead> aead;
  std::array<uint8_t, 12> iv{};
  std::shared_ptr<const HeaderProtector> hp;  // kept across key updates

  // The AEAD nonce of packet number pn.
  std::array<uint8_t, 12> Nonce(uint64_t pn) const;
};

// Keys, IV and header protection key from a traffic secret ("quic key",
// "quic iv", "quic hp"; "quicv2 …" for version 2).
PacketKeys DeriveKeys(CipherSuite s, uint32_t version, ConstBytes secret);
// The keys of the next key phase: the secret advanced with "quic ku"
// ("quicv2 ku"), header protection unchanged.
PacketKeys NextKeys(const PacketKeys& k);
// The Initial keys of one side (is_server: the server's sending keys).
PacketKeys InitialKeys(uint32_t version, const ConnectionID& dcid, bool is_server);

// The AEAD tag every protected packet ends in.
inline constexpr size_t kAeadTag = 16;

// Protects a packet in place. packet holds the header up to and including
// the packet number (at pn_offset, pn_len bytes) followed by the plaintext
// payload; the tag is appended, then the header protected. The payload must
// give the sample its 4 bytes after the packet number start (pad it); a
// packet too short for that is a programming fault and aborts.
void SealPacket(const PacketKeys& k, std::vector<uint8_t>& packet, size_t pn_offset, size_t pn_len,
                uint64_t pn);

// Header protection removed from a received packet.
struct UnprotectedHeader {
  uint8_t first = 0;  // the first byte, unmasked
  size_t pn_len = 0;
  uint64_t pn = 0;         // full packet number
  size_t header_len = 0;   // pn_offset + pn_len
  bool key_phase = false;  // short headers
};

enum class OpenError : uint8_t {
  Undecryptable,  // too short or wrong tag: drop it, count it, never answer
  ReservedBits,   // decrypted, but the reserved bits are set: PROTOCOL_VIOLATION
};

// Removes header protection from packet (the whole packet of packet_len
// bytes from its first byte) in place; largest_pn is the largest packet
// number received in the space (-1: none). Fails when the packet is too
// short to sample.
expected<UnprotectedHeader, OpenError> RemoveHeaderProtection(const HeaderProtector& hp, MutableBytes packet,
                                                              size_t pn_offset, int64_t largest_pn);
// Decrypts the payload of a packet whose header protection is off, in
// place; returns the plaintext (inside packet). Checks the reserved bits
// only after the payload authenticated.
expected<MutableBytes, OpenError> OpenPayload(const PacketKeys& k, MutableBytes packet,
                                              const UnprotectedHeader& h);

// Integrity limits of RFC 9001 section 6.6: packets one key may seal, and
// packets failing authentication across all keys of a connection.
uint64_t ConfidentialityLimit(CipherSuite s);
uint64_t IntegrityLimit(CipherSuite s);

}  // namespace zarvo::quic
