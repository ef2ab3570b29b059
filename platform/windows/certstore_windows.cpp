#include <windows.h>
#include <wincrypt.h>

#include "platform/certstore.h"

namespace zarvo::platform {

Result<SystemRoots> SystemRootCertificates() {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return Fail(Error::FromCode(std::error_code(static_cast<int>(GetLastError()), std::system_category()),
                                          "open ROOT store"));
  SystemRoots r;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(store, c)) != nullptr) {
    r.der.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
  }
  CertCloseStore(store, 0);
  return r;
}

}  // namespace zarvo::platform
