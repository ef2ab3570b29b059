// Pieces of the QUIC sniffer that tests, fuzz targets and benchmarks reach
// directly: versions, Initial keys, packet protection, the reassembly
// bitmap. Not for other packages.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/constant/adapters.h"
#include "lib/crypto/aead.h"

namespace zarvo::sniff::quic {

using ConstBytes = std::span<const uint8_t>;
using Bytes = std::span<uint8_t>;

// One recognised QUIC version.
struct Structure {
  uint32_t version;
  uint8_t initialType;  // long-header packet type of Initial
  uint8_t retryType;
  std::span<const uint8_t> salt;
  std::string_view labelPrefix;  // "quic" or "quicv2"
};
// Draft 29, version 1 and version 2; nothing for any other version.
const Structure* FindStructure(uint32_t version);

// The client's Initial keys for one Destination Connection ID.
struct InitialKey {
  InitialKey();
  ~InitialKey();
  InitialKey(InitialKey&&) noexcept;
  InitialKey& operator=(InitialKey&&) noexcept;

  std::vector<uint8_t> destConnID;
  std::array<uint8_t, 16> hp{};
  std::array<uint8_t, 16> key{};
  std::array<uint8_t, 12> iv{};
  int64_t largestPacketNumber = -1;

  std::unique_ptr<crypto::Aead> aead;  // AES-128-GCM under key
  struct Hp;
  std::unique_ptr<Hp> hpCtx;  // AES-128 under hp

  // The header-protection mask of a 16-byte sample.
  void Mask(const uint8_t sample[16], uint8_t out[16]) const;
};
InitialKey DeriveInitialKey(const Structure& s, ConstBytes dcid);

// RFC 9000 appendix A.3.
uint64_t DecodePacketNumber(int64_t largest, uint64_t truncated, unsigned bits);

struct Opened {
  Bytes plain;  // inside the scratch block
  uint64_t packetNumber;
};
// Removes header protection (on a copy) and opens one Initial packet (the
// whole packet, up to the end its length field gives) whose packet number
// starts at pnOffset. scratch holds at least packet.size() bytes. "not QUIC"
// for a packet too short for the sample, "QUIC decryption failed" when it
// does not open.
Result<Opened> OpenInitial(const InitialKey& k, ConstBytes packet, size_t pnOffset, Bytes scratch);

// One bit per CRYPTO stream offset.
struct Bitmap {
  std::vector<uint64_t> words;
  // Marks [start, end).
  void SetRange(int64_t start, int64_t end);
  // The first unmarked offset in [start, limit), else limit.
  int64_t FirstUnset(int64_t start, int64_t limit) const;
};

// RFC 9000 section 16; false when b ends inside the integer.
bool ReadVarint(ConstBytes b, size_t& pos, uint64_t& out);

// Runs one datagram through a sender made by NewQUICPacketSender without
// forwarding it; the error that would end sniffing.
Result<void> ReadDatagram(constant::PacketSender& sender, ConstBytes payload);
// Sets how long DoSniff waits (3 s unless a test changes it); the old value.
std::chrono::milliseconds SetSniffLimit(std::chrono::milliseconds limit);
// Whether the sender has stopped sniffing (name found, error, time-out or
// Close); the name found so far.
bool SniffingEnded(const constant::PacketSender& sender);
std::string FoundName(const constant::PacketSender& sender);

}  // namespace zarvo::sniff::quic
