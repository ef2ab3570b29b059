// The operating system's trusted root certificates.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/common/errors/errors.h"

namespace zarvo::platform {

// The roots in whichever form the system keeps them: a PEM bundle (Unix
// systems) and/or DER certificates (the Windows ROOT store).
struct SystemRoots {
  std::string pem;
  std::vector<std::vector<uint8_t>> der;
};

// Fails when the system has no root store that can be read.
Result<SystemRoots> SystemRootCertificates();

}  // namespace zarvo::platform
