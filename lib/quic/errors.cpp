/*
 * Turns transport error codes into their RFC names by table lookup, and builds the one-line text
 * of a TransportError from name, hex code, origin and reason.
 */
#include "lib/quic/errors.h"

#include <fmt/format.h>

namespace zarvo::quic {

std::string_view TransportErrorName(uint64_t code) {
  // A name's position is its code, so entries must stay in numeric order without gaps: index 10
  // answers 0xa, and 0x12 is already past the end.
  static constexpr std::string_view kNames[] = {
      "NO_ERROR",
      "INTERNAL_ERROR",
      "CONNECTION_REFUSED",
      "FLOW_CONTROL_ERROR",
      "STREAM_LIMIT_ERROR",
      "STREAM_STATE_ERROR",
      "FINAL_SIZE_ERROR",
      "FRAME_ENCODING_ERROR",
      "TRANSPORT_PARAMETER_ERROR",
      "CONNECTION_ID_LIMIT_ERROR",
      "PROTOCOL_VIOLATION",
      "INVALID_TOKEN",
      "APPLICATION_ERROR",
      "CRYPTO_BUFFER_EXCEEDED",
      "KEY_UPDATE_ERROR",
      "AEAD_LIMIT_REACHED",
      "NO_VIABLE_PATH",
      "VERSION_NEGOTIATION_ERROR",
  };
  if (code < std::size(kNames)) return kNames[code];
  if (code >= 0x100 && code <= 0x1ff) return "CRYPTO_ERROR";
  return "UNKNOWN_ERROR";
}

std::string TransportError::String() const {
  std::string s = fmt::format("{} {:#x} ({})", TransportErrorName(code), code, remote ? "remote" : "local");
  if (!reason.empty()) {
    s += ": ";
    s += reason;
  }
  return s;
}

}  // namespace zarvo::quic
