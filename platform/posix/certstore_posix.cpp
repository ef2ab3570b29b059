#include <fstream>
#include <sstream>

#include "platform/certstore.h"

namespace zarvo::platform {

Result<SystemRoots> SystemRootCertificates() {
  // The bundle that the distribution's CA package maintains.
  static const char* const kBundles[] = {
      "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu
      "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL
      "/etc/ssl/ca-bundle.pem",              // openSUSE
      "/etc/ssl/cert.pem",                   // Alpine, macOS
  };
  for (const char* path : kBundles) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::ostringstream ss;
    ss << in.rdbuf();
    SystemRoots r;
    r.pem = ss.str();
    return r;
  }
  return Fail(Error("system root certificates not found"));
}

}  // namespace zarvo::platform
