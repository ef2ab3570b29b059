// Transport error codes (RFC 9000 section 20, RFC 9368) and the error value
// a connection closes with.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace zarvo::quic {

enum class TransportErrorCode : uint64_t {
  NoError = 0x0,
  InternalError = 0x1,
  ConnectionRefused = 0x2,
  FlowControlError = 0x3,
  StreamLimitError = 0x4,
  StreamStateError = 0x5,
  FinalSizeError = 0x6,
  FrameEncodingError = 0x7,
  TransportParameterError = 0x8,
  ConnectionIdLimitError = 0x9,
  ProtocolViolation = 0xa,
  InvalidToken = 0xb,
  ApplicationError = 0xc,
  CryptoBufferExceeded = 0xd,
  KeyUpdateError = 0xe,
  AeadLimitReached = 0xf,
  NoViablePath = 0x10,
  VersionNegotiationError = 0x11,
  CryptoError = 0x100,  // 0x100-0x1ff: 0x100 + TLS alert
};

// The RFC's name of a code ("PROTOCOL_VIOLATION"; "CRYPTO_ERROR" for the
// whole 0x100-0x1ff range; "UNKNOWN_ERROR" otherwise).
std::string_view TransportErrorName(uint64_t code);

// A transport-level connection error: which code, the frame type that
// caused it (0 when none), who raised it and why.
struct TransportError {
  uint64_t code = 0;
  uint64_t frame_type = 0;
  bool remote = false;
  std::string reason;

  // "<NAME> 0x<code> (local|remote)" and ": <reason>" when there is one.
  std::string String() const;
};

inline TransportError MakeError(TransportErrorCode c, std::string reason, uint64_t frame_type = 0) {
  return TransportError{static_cast<uint64_t>(c), frame_type, false, std::move(reason)};
}

}  // namespace zarvo::quic
