// The packet ciphers of the KCP layer. Every packet starts with a 16-byte
// random nonce and a CRC-32 (IEEE) of what follows; the cipher runs over the
// whole packet (block ciphers in CFB mode with a fixed IV, Salsa20 keyed by
// the first 8 bytes), so the random nonce randomises the rest. "none" keeps
// the header and leaves the bytes as they are; "null" has no header at all
// (no cipher object). "aes-128-gcm" seals the bytes after the nonce and
// appends a 16-byte tag (ours to ours).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace zarvo::kcptun {

inline constexpr size_t nonceSize = 16;
inline constexpr size_t crcSize = 4;
inline constexpr size_t cryptHeaderSize = nonceSize + crcSize;

class BlockCrypt {
 public:
  virtual ~BlockCrypt() = default;
  // In place. A cipher with a tag takes the packet with room for the tag
  // at its end (TagSize bytes) and fills it.
  virtual void Encrypt(std::span<uint8_t> packet) = 0;
  // In place; false when the tag does not verify (ciphers without a tag
  // leave the check to the CRC).
  virtual bool Decrypt(std::span<uint8_t> packet) = 0;
  virtual size_t TagSize() const { return 0; }
};

// The cipher for a crypt name and its 32-byte key (the PBKDF2 output); a
// null pointer for "null". Unknown names give AES-256.
std::unique_ptr<BlockCrypt> NewBlockCrypt(const std::string& crypt, std::span<const uint8_t> pass);

// The KCP bytes of a received datagram: decrypted and checked when there is
// a cipher, as they are when there is none; nothing when the check fails.
std::optional<std::span<uint8_t>> OpenPacket(BlockCrypt* block, std::span<uint8_t> data);
// Fills the nonce and checksum of an outgoing datagram (its first
// cryptHeaderSize bytes), appends room for the tag and encrypts it.
void SealPacket(BlockCrypt* block, std::vector<uint8_t>& packet);

// PBKDF2 with HMAC-SHA-1.
std::vector<uint8_t> PBKDF2SHA1(std::span<const uint8_t> password, std::span<const uint8_t> salt,
                                int iterations, size_t length);

// CRC-32 (IEEE), the checksum of the cipher header.
uint32_t ChecksumIEEE(std::span<const uint8_t> data);

}  // namespace zarvo::kcptun
