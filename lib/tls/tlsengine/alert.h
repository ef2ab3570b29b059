// TLS alert descriptions and the handshake errors that carry one: both
// handshake machines (and the ECH steps they run) fail with an error that
// names the alert to send, and the connection reads it back with AlertFor.
#pragma once

#include <cstdint>
#include <string>

#include "engine/common/errors/errors.h"

namespace zarvo::tlsengine {

enum : uint8_t {
  kAlertCloseNotify = 0,
  kAlertUnexpectedMessage = 10,
  kAlertHandshakeFailure = 40,
  kAlertBadCertificate = 42,
  kAlertIllegalParameter = 47,
  kAlertDecodeError = 50,
  kAlertDecryptError = 51,
  kAlertProtocolVersion = 70,
  kAlertInternalError = 80,
  kAlertUserCanceled = 90,
  kAlertMissingExtension = 109,
  kAlertUnsupportedExtension = 110,
  kAlertCertificateRequired = 116,
  kAlertNoApplicationProtocol = 120,
  kAlertECHRequired = 121,
};

// The alert description to send for a handshake error (0: send none).
uint8_t AlertFor(const Error& err);
// A handshake error that names its alert (found again by AlertFor).
Error AlertError(uint8_t code, std::string text);
Error AlertError(uint8_t code, std::string text, Error cause);

// The text of an alert description as errors show it ("bad certificate");
// nullptr for a code without a name.
const char* AlertName(uint8_t code);

}  // namespace zarvo::tlsengine
