// The mieru wire format: user keys, segment metadata, the sealing of
// segments and the traffic-pattern text. Pure functions and small state
// objects, no I/O: the underlays (underlay.h) put them on a connection.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "lib/crypto/aead.h"

namespace zarvo::mieru {

using ConstBytes = std::span<const uint8_t>;
using Bytes = std::span<uint8_t>;

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kMetadataSize = 32;
inline constexpr size_t kSealedMetadataSize = kMetadataSize + kTagSize;
inline constexpr int kKeyIterations = 4096;
// The server accepts keys of this many minutes either side of its clock.
inline constexpr int kSaltWindowMinutes = 2;
// Payload of an open or close segment.
inline constexpr size_t kMaxSessionPayload = 1024;
// A whole TCP segment, nonce and paddings included.
inline constexpr size_t kMaxFragment = 32768;
inline constexpr size_t kMaxPadding = 255;
// The most data one TCP segment carries.
inline constexpr size_t kMaxDataPayload =
    kMaxFragment - kNonceSize - kSealedMetadataSize - kTagSize - 2 * kMaxPadding;

enum class ProtocolType : uint8_t {
  kCloseConnRequest = 0,
  kCloseConnResponse = 1,
  kOpenSessionRequest = 2,
  kOpenSessionResponse = 3,
  kCloseSessionRequest = 4,
  kCloseSessionResponse = 5,
  kDataClientToServer = 6,
  kDataServerToClient = 7,
  kAckClientToServer = 8,
  kAckServerToClient = 9,
};

bool IsSessionType(ProtocolType t);
bool IsDataType(ProtocolType t);

// SHA-256(password || 0x00 || username).
std::array<uint8_t, 32> HashPassword(std::string_view password, std::string_view username);
// The Unix time rounded to the nearest minute, in seconds.
int64_t RoundedTime(int64_t unixSeconds);
// SHA-256 of a rounded Unix time as 8 big-endian bytes.
std::array<uint8_t, 32> TimeSalt(int64_t roundedUnixSeconds);
// PBKDF2-HMAC-SHA256(hashed password, salt, 4096 rounds, 32 bytes).
std::array<uint8_t, kKeySize> DeriveKey(ConstBytes hashedPassword, ConstBytes salt);
// The key of a user at a time (seconds): the salt of the rounded time.
std::array<uint8_t, kKeySize> UserKey(std::string_view username, std::string_view password,
                                      int64_t unixSeconds);

// The 32 bytes in front of every segment, before sealing. Session types
// (0-5) use status, payload and suffix lengths; data types (6-9) use all.
struct Metadata {
  ProtocolType type = ProtocolType::kDataClientToServer;
  uint32_t timestamp = 0;  // minutes since the Unix epoch
  uint32_t sessionID = 0;
  uint32_t seq = 0;
  uint32_t unAckSeq = 0;
  uint16_t window = 0;
  uint8_t fragment = 0;
  uint8_t status = 0;
  uint8_t prefixLen = 0;
  uint16_t payloadLen = 0;
  uint8_t suffixLen = 0;
};

std::array<uint8_t, kMetadataSize> EncodeMetadata(const Metadata& m);
// Refuses unknown types and payload lengths beyond the type's limit.
Result<Metadata> DecodeMetadata(ConstBytes b);

// One direction of a connection: the AEAD and its running nonce. Each seal
// or open uses the nonce and then counts it up by one (big-endian).
class Cipher {
 public:
  Cipher(ConstBytes key, ConstBytes nonce);
  Cipher(const Cipher&) = delete;
  Cipher& operator=(const Cipher&) = delete;
  // out holds in.size() + kTagSize bytes.
  void Seal(Bytes out, ConstBytes in);
  // out holds in.size() - kTagSize bytes. A failed open leaves the nonce
  // where it was.
  Result<void> Open(Bytes out, ConstBytes in);
  const std::array<uint8_t, kNonceSize>& Nonce() const { return nonce_; }

 private:
  void Step();
  std::unique_ptr<crypto::Aead> aead_;
  std::array<uint8_t, kNonceSize> nonce_{};
};

// A decoded segment.
struct Segment {
  Metadata md;
  std::vector<uint8_t> payload;
};

// Builds one segment: sealed metadata, prefix padding, sealed payload (when
// there is one), suffix padding. The metadata's lengths are set here from
// the arguments. The caller puts the nonce in front of its first segment.
std::vector<uint8_t> SealSegment(Cipher& c, Metadata md, ConstBytes payload, size_t prefixLen,
                                 size_t suffixLen);

// Reads segments out of a byte stream (TCP): feed what arrives, take
// whole segments. The nonce in front of the first segment is read by the
// owner before (it chooses the key with it).
class SegmentReader {
 public:
  explicit SegmentReader(std::unique_ptr<Cipher> c) : c_(std::move(c)) {}
  void Feed(ConstBytes b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  // A whole segment, nothing when more bytes are needed, or the error that
  // ends the stream (a seal that does not open, bad metadata).
  Result<std::optional<Segment>> Next();
  size_t Buffered() const { return buf_.size() - off_; }

 private:
  std::unique_ptr<Cipher> c_;
  std::vector<uint8_t> buf_;
  size_t off_ = 0;
  std::optional<Metadata> md_;
};

// UDP: every datagram is nonce || segment, sealed with that nonce alone.
std::vector<uint8_t> SealDatagram(ConstBytes key, ConstBytes nonce, Metadata md, ConstBytes payload,
                                  size_t prefixLen, size_t suffixLen);
Result<Segment> OpenDatagram(ConstBytes key, ConstBytes datagram);

// The traffic pattern: standard Base64 of a protobuf message.
enum class NonceType : int32_t {
  kDefault = 0,
  kRandom = 1,
  kPrintable = 2,
  kPrintableSubset = 3,
  kFixed = 4
};
struct TrafficPattern {
  std::optional<int32_t> seed;
  bool unlockAll = false;
  struct {
    bool enable = false;
    int32_t maxSleepMs = 0;
  } tcpFragment;
  struct {
    NonceType type = NonceType::kDefault;
    bool applyToAllUDPPacket = false;
    int32_t minLen = 0;
    int32_t maxLen = 0;
    std::vector<std::string> customHexStrings;
  } nonce;
  struct {
    int32_t maxMiddle = 0;
    int32_t maxEnd = 0;
  } padding;
  bool empty = true;
};

// Empty text gives the empty pattern.
Result<TrafficPattern> DecodeTrafficPattern(std::string_view text);
Result<void> ValidateTrafficPattern(const TrafficPattern& p);
std::string EncodeTrafficPattern(const TrafficPattern& p);

// The bytes of a fresh first nonce under a pattern: random, with the
// pattern's leading bytes, and the user hint in the last four bytes when
// the pattern leaves them alone.
std::array<uint8_t, kNonceSize> NewNonce(const TrafficPattern& p, std::string_view username);
// The hint bytes of a user for a nonce; a server finds the user by them.
bool HintMatches(ConstBytes nonce, std::string_view username);

// The request inside an open-session segment, in the SOCKS5 request form
// (version 5, command, reserved, address type, address, port).
struct Request {
  uint8_t command = 0;
  std::string domain;
  std::vector<uint8_t> ip;  // 4 or 16 bytes, or none
  uint16_t port = 0;
};
std::vector<uint8_t> EncodeRequest(const Request& r);
Result<Request> DecodeRequest(ConstBytes b);
// The SOCKS5 reply (rep, bound address 0.0.0.0:0) the server writes first.
std::vector<uint8_t> EncodeReply(uint8_t rep);

}  // namespace zarvo::mieru
