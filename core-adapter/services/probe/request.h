// Requests through a stream the caller has already opened (a probe dial
// through the running engine, or a socket bound to the physical uplink):
// the connection metadata of a URL, one HTTP/1.1 exchange over the stream
// and a bounded read of the answer's body.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/async/context.h"
#include "engine/common/errors/errors.h"
#include "engine/common/net/conn.h"
#include "engine/component/http/roundtrip.h"
#include "engine/constant/metadata.h"
#include "lib/tls/ssl/config.h"

namespace zarvo::coreadapter::probe {

using async::Task;

// Host and port of the URL (443 for https, 80 for any other scheme when it
// names none) in a fresh TCP record.
Result<constant::MetadataPtr> metadataForURL(std::string_view raw);

// The answer's head; the body streams on. Dropping it closes the body and
// the single-use client with its stream.
struct ProbeResponse {
  ProbeResponse() = default;
  ProbeResponse(ProbeResponse&&) noexcept = default;
  ProbeResponse& operator=(ProbeResponse&&) noexcept = default;
  ~ProbeResponse();

  int StatusCode = 0;
  http::Header Headers;
  http::BodyReaderPtr Body;
  // The first value of a header (any letter case), "" when absent.
  std::string Get(std::string_view name) const;

  http::RoundTripperPtr transport;
};

// The four moments of a request to a test site whose TLS is watched: the
// target's TLS handshake starting and done (the negotiated state, or the
// error), the request written (or the write's error) and the first byte of
// the answer. Each hook may be empty; they run on the request's executor.
struct RequestTrace {
  std::function<void()> TLSHandshakeStart;
  std::function<void(const ssl::ConnectionState* state, const Error* err)> TLSHandshakeDone;
  std::function<void(const Error* err)> WroteRequest;
  std::function<void()> GotFirstResponseByte;
};

// ctx marked as a request to a test site: requestThroughConnWithUserAgent
// offers HTTP/2 beside HTTP/1.1 to an https target and runs trace's hooks.
async::Context withTargetRequest(const async::Context& ctx, RequestTrace trace);

// One request over conn, whatever address the URL names: TLS with the
// engine's trust store for https, HTTP/1.1 only (HTTP/2 too, by ALPN, for a
// context marked by withTargetRequest), no keep-alive, redirects not
// followed, no body. A non-empty agent is sent as the User-Agent; with an
// empty one the client sends none of its own. No time limit besides ctx's.
// The stream is closed with the response (or at once on failure).
Task<Result<ProbeResponse>> requestThroughConnWithUserAgent(async::Context ctx, net::ConnPtr conn,
                                                            std::string url, std::string method,
                                                            std::string agent);

// TLS over conn with the engine's trust store (HTTP/1.1 offered); conn is
// closed on failure.
Task<Result<net::ConnPtr>> startProbeTLS(async::Context ctx, net::ConnPtr conn, std::string serverName);

// Reads at most limit + 1 bytes; more than limit is "响应超过4KiB" for the
// 4 KiB limit the echo and the diagnosis use, and "响应超过<n>字节"
// otherwise. The body is closed in every case.
Task<Result<std::string>> readBoundedBody(http::BodyReaderPtr body, size_t limit = 4096);

}  // namespace zarvo::coreadapter::probe
