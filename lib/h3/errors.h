// HTTP/3 and QPACK error codes, and the errors that carry them.
#pragma once

#include <cstdint>
#include <string>

#include "engine/common/errors/errors.h"

namespace zarvo::h3 {

enum ErrorCode : uint64_t {
  kNoError = 0x100,
  kGeneralProtocolError = 0x101,
  kInternalError = 0x102,
  kStreamCreationError = 0x103,
  kClosedCriticalStream = 0x104,
  kFrameUnexpected = 0x105,
  kFrameError = 0x106,
  kExcessiveLoad = 0x107,
  kIdError = 0x108,
  kSettingsError = 0x109,
  kMissingSettings = 0x10a,
  kRequestRejected = 0x10b,
  kRequestCancelled = 0x10c,
  kRequestIncomplete = 0x10d,
  kMessageError = 0x10e,
  kConnectError = 0x10f,
  kVersionFallback = 0x110,
  kDatagramError = 0x33,
  kQpackDecompressionFailed = 0x200,
  kQpackEncoderStreamError = 0x201,
  kQpackDecoderStreamError = 0x202,
};

// "H3_FRAME_UNEXPECTED" and the others; "H3_UNKNOWN" for other codes.
std::string CodeName(uint64_t code);

// The payload of an HTTP/3 failure: its code and whether the whole
// connection fails (else only the stream).
struct ProtocolError {
  uint64_t code = 0;
  bool connection = true;
};

// "<NAME>: reason", carrying a ProtocolError.
Error ConnError(uint64_t code, const std::string& reason);
Error StreamError(uint64_t code, const std::string& reason);
// The code an error carries (kInternalError when none).
uint64_t CodeOf(const Error& e);
bool IsConnectionError(const Error& e);

}  // namespace zarvo::h3
