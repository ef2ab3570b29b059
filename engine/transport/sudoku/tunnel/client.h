// The tunnel client: one byte stream to a Sudoku server made of ordinary
// HTTP requests (split modes "stream" and "poll": a session authorization,
// then a long pull down and numbered uploads up) or of one WebSocket
// ("ws"). "auto" tries "stream" first (within the caller's deadline or
// 20 s), then "poll".
//
// DialTunnel makes an HTTP client per tunnel and drops it with the tunnel;
// a TunnelClient keeps one for many tunnels to one server, and prepares
// three connections while each authorization is under way. Every TCP
// connection goes through the caller's dial function: no proxy of the
// process environment is ever consulted.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "engine/common/async/context.h"
#include "engine/transport/sudoku/tunnel/pool.h"
#include "engine/transport/sudoku/tunnel/tunnel.h"

namespace zarvo::http {
class RoundTripper;
}

namespace zarvo::sudokutunnel {

inline constexpr std::chrono::seconds kAutoProbeTimeout{20};
inline constexpr std::chrono::seconds kResponseHeaderTimeout{20};
inline constexpr std::chrono::seconds kIdleConnTimeout{30};
inline constexpr std::chrono::seconds kSessionControlTimeout{5};
inline constexpr size_t kDefaultMaxIdle = 32;

struct HTTPClientTarget {
  std::string scheme;      // "http" or "https"
  std::string urlHost;     // host:port written in the URLs
  std::string headerHost;  // the Host header
  std::string dialAddr;    // host:port dialled
  std::string serverName;  // TLS server name
};
// Errors: "invalid server address %q: %w".
Result<HTTPClientTarget> NormalizeHTTPDialTarget(std::string_view serverAddress, bool tls,
                                                 std::string_view hostOverride);
std::string CanonicalHeaderHost(std::string_view urlHost, std::string_view scheme);

// The HTTP client of the split modes: HTTP/1.1 with a keep-alive pool (up
// to maxIdle idle connections, 30 s each), or over TLS HTTP/2 where the
// handshake picks "h2" (ALPNTransport); no compression, dials through the
// preconnect dialer.
struct TunnelHTTPClient {
  std::shared_ptr<http::RoundTripper> rt;
  std::shared_ptr<PreconnectDialer> dialer;
  HTTPClientTarget target;
  void CloseIdleConnections();
  void Close();
};
using TunnelHTTPClientPtr = std::shared_ptr<TunnelHTTPClient>;

Result<TunnelHTTPClientPtr> NewHTTPClient(std::string_view serverAddress, bool tls,
                                          std::string_view hostOverride, DialFunc dial, size_t maxIdle);

class TunnelClient {
 public:
  // maxIdle of zero means 32.
  static Result<std::shared_ptr<TunnelClient>> New(std::string_view serverAddress, bool tls,
                                                   std::string_view hostOverride, DialFunc dial,
                                                   size_t maxIdle);
  // Uses Mode, PathRoot, EarlyHandshake and Upgrade of the options.
  Task<Result<net::ConnPtr>> DialTunnel(async::Context ctx, TunnelDialOptions opts);
  // Drops the idle connections and the prepared ones; the client stays.
  void CloseIdleConnections();
  void Close();

  explicit TunnelClient(TunnelHTTPClientPtr c) : client_(std::move(c)) {}
  const TunnelHTTPClientPtr& client() const { return client_; }

 private:
  TunnelHTTPClientPtr client_;
};
using TunnelClientPtr = std::shared_ptr<TunnelClient>;

Task<Result<net::ConnPtr>> DialTunnel(async::Context ctx, std::string serverAddress, TunnelDialOptions opts);

// What a session authorization answered.
struct AuthorizeResponse {
  std::string token;
  std::vector<uint8_t> earlyPayload;
};
// Errors: "missing token", "empty token", "decode early authorize payload
// failed: %w", "server does not support HTTPMask v0.5 upload sequencing".
Result<AuthorizeResponse> ParseAuthorizeResponse(std::string_view body);

// The lines of a poll pull body, fed as it arrives: each line is standard
// base64, a CR before its line feed is dropped, empty lines are skipped,
// and a line past 64 KiB fails with "bufio.Scanner: token too long"; a line
// that does not decode fails with "decode: %w". The chunks of the lines
// completed before a failure are still handed out.
class PollLineReader {
 public:
  Result<void> Feed(std::string_view bytes, std::vector<std::vector<uint8_t>>* out);
  // The body ended: its last line, when it had no line feed.
  Result<void> Finish(std::vector<std::vector<uint8_t>>* out);

 private:
  static Result<void> Take(std::string_view line, std::vector<std::vector<uint8_t>>* out);
  std::string line_;
};

// The WebSocket target: scheme, URL host, dial address, server name.
struct WSDialTarget {
  std::string scheme, urlHost, dialAddr, serverName, headerHost;
};
Result<WSDialTarget> NormalizeWSDialTarget(std::string_view serverAddress, bool tls,
                                           std::string_view hostOverride);

// A split connection waits until its pull has been answered and its first
// upload taken; the multiplex client waits for that after its start
// message.
class ReadyTunnelConn : public net::ConnWrapper {
 public:
  using ConnWrapper::ConnWrapper;
  virtual Task<Result<void>> WaitHTTPMaskReady(async::Context ctx) = 0;
};

}  // namespace zarvo::sudokutunnel
