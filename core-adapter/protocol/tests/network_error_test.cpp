/*
 * Checks that networkErrorKind sorts an error into DNS, certificate, time-out or other. Each row
 * builds a chain from typed errors, wrapped with Errorf or combined with Join, and names the class
 * that must come out. Rows holding two classes pin down which one wins.
 */
#include "core-adapter/protocol/network_error.h"

#include <gtest/gtest.h>

#include "engine/component/resolver/resolver.h"
#include "lib/tls/ssl/x509.h"

namespace zarvo::coreadapter::protocol {
namespace {

// The classes are found by type or identity anywhere in the chain, in a
// fixed order; a text that merely looks like one is no match.
TEST(NetworkErrorKind, ClassesByTypeInTheWrittenOrder) {
  const Error dns = resolver::NewDNSError("lookup bad.test: no such host", "bad.test", true);
  // Its text equals that of the row "a certificate text alone"; the payload is the only
  // difference, and it alone makes this a certificate error.
  const Error cert = Error::WithPayload("x509: certificate signed by unknown authority",
                                        ssl::CertificateError{ssl::CertificateError::Kind::UnknownAuthority});
  struct Case {
    const char* what;
    Error err;
    std::string_view kind;
  } cases[] = {
      {"lookup error, wrapped twice", Errorf("dial: {}", Errorf("connect: {}", dns)), kNetworkErrorDNS},
      {"resolver's no address", Errorf("dial: {}", Errorf("{}: bad.test", resolver::ErrIPNotFound())),
       kNetworkErrorDNS},
      {"certificate, wrapped", Errorf("tls: failed to verify certificate: {}", cert),
       kNetworkErrorCertificate},
      {"DNS before certificate", *Join({cert, dns}), kNetworkErrorDNS},
      {"certificate before a time-out", *Join({errs::ContextDeadline(), cert}), kNetworkErrorCertificate},
      {"context deadline", Errorf("dial: {}", errs::ContextDeadline()), kNetworkErrorTimeout},
      {"i/o timeout", Errorf("read: {}", errs::DeadlineExceeded()), kNetworkErrorTimeout},
      {"system time-out", Error::FromCode(std::make_error_code(std::errc::timed_out), "dial tcp"),
       kNetworkErrorTimeout},
      {"refused", Error::FromCode(std::make_error_code(std::errc::connection_refused), "dial tcp"),
       kNetworkErrorOther},
      {"the text alone", Error("couldn't find ip"), kNetworkErrorOther},
      {"a certificate text alone", Error("x509: certificate signed by unknown authority"),
       kNetworkErrorOther},
      {"EOF", errs::EOF_(), kNetworkErrorOther},
  };
  // In both joined rows the class that must win stands second, so a search that took the first
  // member it recognised would fail. A refused connection and EOF fall through to other.
  for (const auto& c : cases) EXPECT_EQ(networkErrorKind(c.err), c.kind) << c.what;
}

}  // namespace
}  // namespace zarvo::coreadapter::protocol
