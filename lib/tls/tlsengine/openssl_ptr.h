// Owning handles for the libcrypto objects the handshake code holds
// (internal to the package; include from .cpp files only).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace zarvo::tlsengine {

struct OpenSslFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(X509* x) const { X509_free(x); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  void operator()(BIO* b) const { BIO_free(b); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree>;
using X509Ptr = std::unique_ptr<X509, OpenSslFree>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, OpenSslFree>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree>;

// A DER certificate; with `exact`, bytes after it make it invalid.
inline X509Ptr ParseX509(const std::vector<uint8_t>& der, bool exact = false) {
  const unsigned char* p = der.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (x && exact && p != der.data() + der.size()) x.reset();
  return x;
}

}  // namespace zarvo::tlsengine
