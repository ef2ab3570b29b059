// What crosses the wire: segments, header disguises and packet protection.
// One datagram is a header disguise, the protection's nonce, then sealed
// segment bytes. Writers put one segment per datagram; readers take any
// number placed back to back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::crypto {
class Aead;
}

namespace zarvo::mkcp {

using ConstBytes = std::span<const uint8_t>;
using Bytes = std::span<uint8_t>;

enum Command : uint8_t {
  kCommandAck = 0,
  kCommandData = 1,
  kCommandTerminate = 2,
  kCommandPing = 3,
};
inline constexpr uint8_t kOptionClose = 1;

struct DataSegment {
  uint16_t conv = 0;
  uint8_t option = 0;
  uint32_t timestamp = 0;
  uint32_t number = 0;
  uint32_t sending_next = 0;
  std::vector<uint8_t> payload;
  // Never on the wire: when the copy in flight is due again, and how often
  // it has gone out (0: never sent, due at once whatever the clock says).
  uint32_t timeout = 0;
  uint32_t transmit = 0;

  static constexpr size_t kHeaderSize = 18;
  size_t ByteSize() const { return kHeaderSize + payload.size(); }
};

struct AckSegment {
  uint16_t conv = 0;
  uint8_t option = 0;
  uint32_t receiving_window = 0;
  uint32_t receiving_next = 0;
  uint32_t timestamp = 0;
  std::vector<uint32_t> numbers;

  static constexpr size_t kMaxNumbers = 128;
  size_t ByteSize() const { return 17 + 4 * numbers.size(); }
};

struct CmdOnlySegment {
  uint16_t conv = 0;
  uint8_t cmd = kCommandPing;
  uint8_t option = 0;
  uint32_t sending_next = 0;
  uint32_t receiving_next = 0;
  uint32_t peer_rto = 0;

  size_t ByteSize() const { return 16; }
};

using Segment = std::variant<AckSegment, DataSegment, CmdOnlySegment>;

uint16_t Conversation(const Segment& s);
uint8_t CommandOf(const Segment& s);
size_t ByteSize(const Segment& s);
// Writes exactly ByteSize(s) bytes at out.
void Serialize(const Segment& s, uint8_t* out);
std::vector<uint8_t> Serialize(const Segment& s);

struct Parsed {
  Segment segment;
  ConstBytes rest;
};
// One segment from the front of b, or nothing when b does not hold a whole
// one.
std::optional<Parsed> ReadSegment(ConstBytes b);

// A header disguise. Serialize writes Size() bytes and moves the disguise's
// own counters on; one writer owns it.
class PacketHeader {
 public:
  virtual ~PacketHeader() = default;
  virtual size_t Size() const = 0;
  virtual void Serialize(uint8_t* out) = 0;
};

// The random start values are 16 bits from seed16 (a fast generator's draw).
std::unique_ptr<PacketHeader> NewPacketHeader(std::string_view name, uint16_t seed16);
// The same with the start values drawn from a generator of the process.
std::unique_ptr<PacketHeader> NewPacketHeader(std::string_view name);

// Packet protection: an AEAD in shape. Shared by a reader and every writer;
// keeps no state between calls.
class Security {
 public:
  virtual ~Security() = default;
  virtual size_t NonceSize() const = 0;
  virtual size_t Overhead() const = 0;
  // Appends the sealed plain to out.
  virtual void Seal(std::vector<uint8_t>& out, ConstBytes nonce, ConstBytes plain) const = 0;
  virtual Result<std::vector<uint8_t>> Open(ConstBytes nonce, ConstBytes sealed) const = 0;
};

// "mkcp: invalid auth"
const Error& ErrInvalidAuth();

// The checksum protection (no seed).
std::shared_ptr<Security> NewSimpleAuthenticator();
// The protection a seed selects: the checksum when empty, else AES-128-GCM
// keyed with the first 16 bytes of SHA-256 over the seed.
Result<std::shared_ptr<Security>> NewSecurity(std::string_view seed);

// Builds one datagram per segment and hands it to a sink.
class PacketWriter {
 public:
  PacketWriter(std::shared_ptr<Security> security, std::unique_ptr<PacketHeader> header)
      : security_(std::move(security)), header_(std::move(header)) {}
  // Header size plus the protection's overhead; the nonce is not counted.
  size_t Overhead() const { return header_->Size() + security_->Overhead(); }
  // The datagram for s, advancing the header's counters. Fails only when
  // the secure random source cannot give a nonce.
  Result<std::vector<uint8_t>> Build(const Segment& s);

 private:
  std::shared_ptr<Security> security_;
  std::unique_ptr<PacketHeader> header_;
};

class PacketReader {
 public:
  PacketReader(std::shared_ptr<Security> security, size_t header_size)
      : security_(std::move(security)), header_size_(header_size) {}
  // The segments of one datagram; bad bytes end the list silently.
  std::vector<Segment> Read(ConstBytes datagram) const;

 private:
  std::shared_ptr<Security> security_;
  size_t header_size_;
};

}  // namespace zarvo::mkcp
