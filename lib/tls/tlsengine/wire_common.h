// Small pieces of handshake encoding both machines build with (internal to
// the package).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/tls/hello/hello.h"
#include "lib/tls/hello/wire.h"

namespace zarvo::tlsengine {

// A handshake message: type, 24-bit length, body.
inline std::vector<uint8_t> Message(uint8_t type, hello::ConstBytes body) {
  hello::Writer w;
  w.U8(type);
  w.U24(static_cast<uint32_t>(body.size()));
  w.Raw(body);
  return w.Take();
}

template <class T, class U>
bool Contains(const std::vector<T>& v, const U& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

// What a TLS 1.3 CertificateVerify signs (RFC 8446 4.4.3): 64 spaces, the
// context label, a zero byte, the transcript hash.
inline std::vector<uint8_t> SignedContent(std::string_view label, hello::ConstBytes transcript_hash) {
  // GCC 12 false positive: growing a vector built from a constant array
  // is reported as reading past that array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
  std::vector<uint8_t> content(64, 0x20);
  content.insert(content.end(), label.begin(), label.end());
#pragma GCC diagnostic pop
  content.push_back(0);
  content.insert(content.end(), transcript_hash.begin(), transcript_hash.end());
  return content;
}

inline constexpr std::string_view kServerSignatureContext = "TLS 1.3, server CertificateVerify";
inline constexpr std::string_view kClientSignatureContext = "TLS 1.3, client CertificateVerify";

// KeyUpdate (RFC 8446 4.6.3): one byte, 1 when the sender asks the peer to
// update its keys too.
inline std::vector<uint8_t> KeyUpdateMessage(bool request_peer) {
  const uint8_t body[1] = {static_cast<uint8_t>(request_peer ? 1 : 0)};
  return Message(hello::kKeyUpdate, body);
}
// The request flag of a KeyUpdate body; nothing when it is malformed.
inline std::optional<bool> ParseKeyUpdate(hello::ConstBytes body) {
  if (body.size() != 1 || body[0] > 1) return std::nullopt;
  return body[0] == 1;
}

inline constexpr char kExporterUnavailable[] =
    "tls: ExportKeyingMaterial is unavailable when neither TLS 1.3 nor Extended Master Secret are negotiated";

}  // namespace zarvo::tlsengine
