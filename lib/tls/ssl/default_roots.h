// The roots where OpenSSL's default paths find them, for clients that trust
// what OpenSSL's own tools trust (SSL_CERT_FILE honoured).
#pragma once

#include "lib/tls/ssl/x509.h"

namespace zarvo::ssl {

// The file named by SSL_CERT_FILE, else OpenSSL's default file. Read at
// every call; empty when neither can be read.
CertPoolPtr DefaultPathCertPool();

}  // namespace zarvo::ssl
