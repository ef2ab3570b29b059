// The updater's HTTP client: one GET over a route's dial (TLS on top, the
// system's roots unless a test names others), the no-cache headers, at
// most 5 redirects with every target checked, and no proxy variables.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/common/async/context.h"
#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"
#include "engine/component/http/roundtrip.h"
#include "lib/tls/ssl/x509.h"

namespace zarvo::coreadapter::updater {

using async::Task;

// Opens one TCP connection to "host:port" (network "tcp").
using DialFunc =
    std::function<Task<Result<net::ConnPtr>>(async::Context ctx, std::string network, std::string address)>;

struct Client {
  std::string route;  // "system", "direct" or "proxy"
  DialFunc dial;
  // The response head must come within this after the request went out.
  std::optional<std::chrono::nanoseconds> headerLimit;
  ssl::CertPoolPtr roots;  // none: the system's
};

// A final answer (no redirect) with its body still to read. The body and
// the transport close when the last copy goes.
struct Fetched {
  http::RTResponse response;
  http::RoundTripperPtr transport;
  ~Fetched();
  Fetched() = default;
  Fetched(Fetched&&) = default;
  Fetched& operator=(Fetched&&) = default;
};

// UPDATE_FAILED, not retryable, with the text of the failing step.
Error updateFailed(std::string message);

// GET url under ctx. A redirect's refusal ("更新重定向过多" on the sixth,
// the URL check's text for a target that is not a trusted https URL) is an
// updateFailed error; anything else that goes wrong is the transport's
// error.
Task<Result<Fetched>> get(async::Context ctx, Client client, std::string url);

// Fills buf with up to cap body bytes; fewer at the end of the body, or
// when `soon` has passed since the fill began and some bytes are in (a slow
// body is handed on in pieces, so its progress shows).
Task<Result<size_t>> readUpTo(http::BodyReaderPtr body, uint8_t* buf, size_t cap,
                              std::chrono::nanoseconds soon = std::chrono::nanoseconds::max());

}  // namespace zarvo::coreadapter::updater
