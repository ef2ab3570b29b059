// The Restls wire pieces that need no I/O: the key, the authenticators in
// the ClientHello's session id, the server's mask, the record format and the
// length script. Both halves (client.cpp, server.cpp) and the tests use
// them.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/errors/errors.h"
#include "lib/tls/hello/hello.h"

namespace zarvo::tlsengine::restls {

using Bytes = std::span<uint8_t>;
using ConstBytes = std::span<const uint8_t>;
using Key = std::array<uint8_t, 32>;
using Random32 = std::array<uint8_t, 32>;
// Fills its buffer with random bytes (the system source, or a fixed one in
// tests).
using RandomSource = std::function<void(Bytes)>;
RandomSource SystemRandom();

inline constexpr std::string_view kToServer = "client-to-server";
inline constexpr std::string_view kToClient = "server-to-client";
inline constexpr size_t kTagLen = 8;
inline constexpr size_t kMaskLen = 4;
inline constexpr size_t kRestlsHeader = kTagLen + kMaskLen;  // tag, data_len, command
inline constexpr size_t kExplicitNonce = 8;
// Most data‖padding one record carries (its TLS length stays within
// 16384 + 256 even with the explicit nonce).
inline constexpr size_t kMaxBody = 16384 + 256 - kRestlsHeader - kExplicitNonce;
// The client's ChangeCipherSpec as the server requires it.
inline constexpr std::array<uint8_t, 6> kChangeCipherSpec = {0x14, 0x03, 0x03, 0x00, 0x01, 0x01};

// BLAKE3 key derived from the password as written ("restls-traffic-key").
Key DeriveKey(std::string_view password);
// BLAKE3 keyed hash of the concatenated parts.
std::array<uint8_t, 32> KeyedHash(const Key& key, std::initializer_list<ConstBytes> parts);

// TLS 1.3: the first 16 bytes of the session id, over every key share
// (group ‖ key, in wire order) and every PSK identity (without length and
// ticket age). Nothing for a hello whose key_share or pre_shared_key
// extension does not parse.
std::optional<std::array<uint8_t, 16>> Tls13Auth(const Key& key, const hello::ClientHello& ch);
// TLS 1.2: the session id from the points the ClientKeyExchange may carry
// (x25519, P-256, P-384) and, when the hello offers one, the ticket.
std::array<uint8_t, 32> Tls12SessionId(const Key& key, ConstBytes x25519, ConstBytes p256, ConstBytes p384,
                                       ConstBytes ticket);
// The server's check of a ClientKeyExchange's point (everything after the
// point's length byte) against the slot of the curve the site chose.
bool Tls12PointMatches(const Key& key, ConstBytes session_id, uint16_t group, ConstBytes point,
                       bool ticket_layout);
// The resumption check: the ticket slot of the 8/8/8/8 layout.
bool Tls12TicketMatches(const Key& key, ConstBytes session_id, ConstBytes ticket);
// The 16 bytes XORed into the site's first encrypted record.
std::array<uint8_t, 16> ServerAuthMask(const Key& key, const Random32& server_random);

// What the session_ticket extension holds; empty when absent or empty.
std::vector<uint8_t> TicketOf(const hello::ClientHello& ch);

// One direction's record keys.
struct RecordKeys {
  Key key{};
  Random32 server_random{};
  std::string_view label;  // kToServer or kToClient
  bool gcm = false;        // 8-byte explicit nonce after the TLS header
};

enum Command : uint8_t { kNoop = 0, kResponse = 1 };

// Appends one record: data, then padding (already filled), with the command
// (Response(k) when response is set). counter is the direction's count
// before this record; finished is the remembered client Finished record
// for the first client record after TLS 1.3, else empty.
void SealRecord(const RecordKeys& k, uint64_t counter, ConstBytes finished, ConstBytes data,
                ConstBytes padding, std::optional<uint8_t> response, std::vector<uint8_t>& out);

struct OpenedRecord {
  std::optional<uint8_t> response;  // Response(k); nothing for Noop
  ConstBytes data;                  // inside the record
};
// Checks one whole record (TLS header included). Errors: "restls: bad
// record header", "restls: short record", "restls: bad explicit nonce",
// "restls: bad record tag", "restls: data length exceeds the record",
// "restls: unknown command". A caller that has just checked the tag with
// TagMatches passes tagChecked, so the record is not hashed twice.
Result<OpenedRecord> OpenRecord(const RecordKeys& k, uint64_t counter, ConstBytes finished,
                                std::span<const uint8_t> record, bool tagChecked = false);
// The tag check alone (a receiver that tells relayed site records apart).
bool TagMatches(const RecordKeys& k, uint64_t counter, ConstBytes finished, std::span<const uint8_t> record);
const Error& ErrBadTag();

// The length script: one line per record, by the sender's counter.
struct ScriptLine {
  uint16_t len = 0;
  uint16_t range = 0;  // "~r": each use adds uniform{0..r-1}; 0: fixed
  std::optional<uint8_t> response;
};
class Script {
 public:
  // Blanks are dropped and the text is split at ','; "" has no lines.
  // "?r" is drawn here with rand.
  static Result<std::shared_ptr<const Script>> Parse(std::string_view text, const RandomSource& rand);
  const std::vector<ScriptLine>& Lines() const { return lines_; }
  const ScriptLine* Line(uint64_t counter) const {
    return counter < lines_.size() ? &lines_[static_cast<size_t>(counter)] : nullptr;
  }
  // The body size (data‖padding) this use of the line asks for.
  size_t Draw(const ScriptLine& l, const RandomSource& rand) const;

 private:
  std::vector<ScriptLine> lines_;
};

// The four TLS 1.2 ECDHE AES-GCM suites, whose records carry an explicit
// nonce the Restls records imitate.
constexpr bool IsGcmSuite(uint16_t s) { return s == 0xC02B || s == 0xC02C || s == 0xC02F || s == 0xC030; }
// v as 8 big-endian bytes at out.
void PutBe64(uint64_t v, uint8_t* out);

// A uniform draw from 0..n-1 (0 for n == 0).
uint32_t Uniform(const RandomSource& rand, uint32_t n);

}  // namespace zarvo::tlsengine::restls
