/*
 * Builds errors whose payload holds a numeric code and a scope flag, and reads both back.
 * ConnError and StreamError differ only in that flag, which IsConnectionError later reports, so
 * the choice of constructor decides how far a failure reaches.
 */
#include "lib/h3/errors.h"

#include <fmt/format.h>

namespace zarvo::h3 {

// The name becomes the prefix of the error text only; the numeric code travels separately in the
// payload, so an unlisted code is still kept exactly.
std::string CodeName(uint64_t code) {
  switch (code) {
    case kNoError:
      return "H3_NO_ERROR";
    case kGeneralProtocolError:
      return "H3_GENERAL_PROTOCOL_ERROR";
    case kInternalError:
      return "H3_INTERNAL_ERROR";
    case kStreamCreationError:
      return "H3_STREAM_CREATION_ERROR";
    case kClosedCriticalStream:
      return "H3_CLOSED_CRITICAL_STREAM";
    case kFrameUnexpected:
      return "H3_FRAME_UNEXPECTED";
    case kFrameError:
      return "H3_FRAME_ERROR";
    case kExcessiveLoad:
      return "H3_EXCESSIVE_LOAD";
    case kIdError:
      return "H3_ID_ERROR";
    case kSettingsError:
      return "H3_SETTINGS_ERROR";
    case kMissingSettings:
      return "H3_MISSING_SETTINGS";
    case kRequestRejected:
      return "H3_REQUEST_REJECTED";
    case kRequestCancelled:
      return "H3_REQUEST_CANCELLED";
    case kRequestIncomplete:
      return "H3_REQUEST_INCOMPLETE";
    case kMessageError:
      return "H3_MESSAGE_ERROR";
    case kConnectError:
      return "H3_CONNECT_ERROR";
    case kVersionFallback:
      return "H3_VERSION_FALLBACK";
    case kDatagramError:
      return "H3_DATAGRAM_ERROR";
    case kQpackDecompressionFailed:
      return "QPACK_DECOMPRESSION_FAILED";
    case kQpackEncoderStreamError:
      return "QPACK_ENCODER_STREAM_ERROR";
    case kQpackDecoderStreamError:
      return "QPACK_DECODER_STREAM_ERROR";
    default:
      return "H3_UNKNOWN";
  }
}

Error ConnError(uint64_t code, const std::string& reason) {
  return Error::WithPayload(CodeName(code) + ": " + reason, ProtocolError{code, true});
}

Error StreamError(uint64_t code, const std::string& reason) {
  return Error::WithPayload(CodeName(code) + ": " + reason, ProtocolError{code, false});
}

// An error without a ProtocolError, such as a failed read passed through by FrameReader, yields
// kInternalError.
uint64_t CodeOf(const Error& e) {
  const auto* p = As<ProtocolError>(e);
  return p ? p->code : uint64_t{kInternalError};
}

// Also false when there is no ProtocolError at all, so false alone does not prove that a stream
// error was raised.
bool IsConnectionError(const Error& e) {
  const auto* p = As<ProtocolError>(e);
  return p && p->connection;
}

}  // namespace zarvo::h3
