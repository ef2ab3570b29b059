#include "lib/tls/ssl/default_roots.h"

#include <openssl/x509.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace zarvo::ssl {

CertPoolPtr DefaultPathCertPool() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  std::string path = env && *env ? env : X509_get_default_cert_file();
  auto pool = std::make_shared<CertPool>();
  std::ifstream in(path, std::ios::binary);
  std::string pem((std::istreambuf_iterator<char>(in)), {});
  pool->AppendCertsFromPEM(pem);
  return pool;
}

}  // namespace zarvo::ssl
