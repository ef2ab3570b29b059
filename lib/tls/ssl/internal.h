// Helpers shared by the package's sources (not part of its interface).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "lib/tls/ssl/x509.h"

namespace zarvo::ssl {

// The text of OpenSSL's first queued error; clears the queue.
std::string OpenSSLErrorText();

}  // namespace zarvo::ssl
