#include "core-adapter/protocol/network_error.h"

#include "engine/component/resolver/resolver.h"
#include "lib/tls/ssl/x509.h"

namespace zarvo::coreadapter::protocol {

namespace {

bool timedOut(const Error& err) {
  return Is(err, errs::ContextDeadline()) || Is(err, errs::DeadlineExceeded()) ||
         Is(err, std::errc::timed_out);
}

}  // namespace

std::string_view networkErrorKind(const Error& err) {
  if (As<resolver::DNSError>(err) || Is(err, resolver::ErrIPNotFound())) return kNetworkErrorDNS;
  if (As<ssl::CertificateError>(err)) return kNetworkErrorCertificate;
  if (timedOut(err)) return kNetworkErrorTimeout;
  return kNetworkErrorOther;
}

}  // namespace zarvo::coreadapter::protocol
