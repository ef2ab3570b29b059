// The engine's own downloads (provider and rule-set files, geo databases,
// the web UI): one HTTP/1.1 request sent through the engine itself - over the
// tunnel's rules as an inner connection, through a named proxy, or with a
// direct dial when no tunnel is there yet - with the engine's certificate
// handling for HTTPS and its User-Agent.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/component/ca/ca.h"
#include "engine/component/dialer/dialer.h"

namespace zarvo::http {

using async::Context;
using async::Task;

// Header names (canonical form) with their values in order.
using Header = std::vector<std::pair<std::string, std::string>>;

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);
// Whether a comma-separated header value lists token (any letter case).
bool HasToken(std::string_view value, std::string_view token);

class Response {
 public:
  ~Response();
  int StatusCode = 0;
  std::string Status;  // "200 OK"
  Header Headers;
  std::string Proto = "HTTP/1.1";
  // The body was sent gzip-compressed because we asked for it, and is read
  // here decompressed (Content-Encoding and Content-Length are then dropped).
  bool Uncompressed = false;
  // The first value of a header (any letter case), "" when absent.
  std::string Get(std::string_view name) const;
  // Reads the body; errs::EOF_() at its end. Bounded by the request's context.
  Task<Result<size_t>> Read(net::Bytes buf);
  // Reads the rest of the body.
  Task<Result<std::string>> ReadAll();
  void Close();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};
using ResponsePtr = std::shared_ptr<Response>;

// Asked before a redirect is followed: the URL it leaves, the one it leads
// to, and the count this redirect makes (1 for the first). An error ends
// the call, wrapped as the call's other failures are.
using RedirectCheck = std::function<Result<void>(const std::string& from, const std::string& to, int redirects)>;

// ("tcp", "host:port") -> connection: the call's only way to connect.
using ConnectFunc = std::function<Task<Result<net::ConnPtr>>(Context, std::string, std::string)>;

struct option {
  std::string specialProxy;
  RedirectCheck checkRedirect;
  std::optional<dialer::Dialer> dialer;
  ConnectFunc dial;
  bool noRedirects = false;
  ca::Option caOption;
};
using Option = std::function<void(option&)>;

Option WithSpecialProxy(std::string name);
Option WithCheckRedirect(RedirectCheck check);
// Connections come from dial alone (the host is handed over unresolved).
Option WithDialFunc(ConnectFunc dial);
// The first response is the answer, a redirect included.
Option WithoutRedirects();

// Sends one request (redirects followed, at most 10 unless a check says
// otherwise). The header map and
// body may be empty. The status is not judged: a 404 is a response.
// HTTP/1.1 only; each call has its own connections: redirect hops to the same
// scheme, host and port reuse a kept-alive connection, nothing outlives the
// call's responses. Unless the caller chose an Accept-Encoding or a Range
// (or sends HEAD), gzip is asked for and undone transparently. A body with
// "Expect: 100-continue" waits up to 1 s for the server's go-ahead.
Task<Result<ResponsePtr>> HttpRequest(Context ctx, std::string url, std::string method,
                                      std::map<std::string, std::vector<std::string>> header,
                                      std::string body, std::vector<Option> options = {});

// The engine-wide User-Agent (`global-ua`), empty until a configuration has
// been applied.
void SetGlobalUA(std::string ua);
std::string GlobalUA();

// The inner inbound's hand-over to the tunnel ("host:port", proxy name or
// empty) -> one end of an in-memory connection. Installed by the inner
// inbound; while absent, requests dial directly.
using InnerHandler = std::function<Result<net::ConnPtr>(std::string address, std::string proxy)>;
void SetInnerHandler(InnerHandler h);
// The installed hand-over, none before the first configuration applied.
InnerHandler CurrentInnerHandler();

namespace detail {
// Tests change the fixed waits (TLS handshake 10 s, 100-continue 1 s) rather
// than sit them out; Reset restores them.
void SetWaitsForTesting(std::chrono::milliseconds tls_handshake, std::chrono::milliseconds expect_continue);
void ResetWaitsForTesting();
}  // namespace detail

}  // namespace zarvo::http
