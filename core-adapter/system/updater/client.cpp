/*
 * Fetches a URL over HTTP/1.1 on TLS, following redirects by hand so that each target is checked
 * before it is contacted. Each hop builds its own transport, whose dial goes through tlsConnect;
 * the last hop's response and transport leave together in a Fetched, which closes both. The caller
 * then drains the body with readUpTo.
 */
#include "core-adapter/system/updater/client.h"

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/system/updater/manifest.h"
#include "engine/common/async/timeout.h"
#include "engine/common/netip/netip.h"
#include "engine/common/url/url.h"
#include "lib/tls/ssl/config.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::coreadapter::updater {

namespace {

constexpr int kMaxRedirects = 5;

std::string portOf(const url::URL& u) {
  std::string port = u.Port();
  return port.empty() ? (u.scheme == "https" ? "443" : "80") : port;
}

Task<Result<net::ConnPtr>> tlsConnect(async::Context ctx, DialFunc dial, std::string host, std::string port,
                                      ssl::CertPoolPtr roots) {
  auto dialing = dial(ctx, "tcp", netip::JoinHostPort(host, port));
  auto conn = co_await std::move(dialing);
  if (!conn) co_return Fail(std::move(conn.error()));
  auto cfg = std::make_shared<ssl::Config>();
  cfg->ServerName = host;
  cfg->RootCAs = std::move(roots);
  // Only HTTP/1.1 is offered, because get speaks to this connection through an H1 transport.
  cfg->NextProtos = {"http/1.1"};
  auto tls = ssl::Client(*conn, cfg);
  if (!tls) {
    (*conn)->Close();
    co_return Fail(std::move(tls.error()));
  }
  auto hs = (*tls)->HandshakeContext(ctx);
  if (auto r = co_await std::move(hs); !r) {
    (*tls)->Close();
    co_return Fail(std::move(r.error()));
  }
  co_return net::ConnPtr(std::move(*tls));
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Names compare without regard to case and the first match wins. An absent header and an empty one
// both give "", which get treats alike.
std::string headerOf(const http::Header& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (k.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < k.size() && same; ++i)
      same =
          std::tolower(static_cast<unsigned char>(k[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return v;
  }
  return "";
}

}  // namespace

Fetched::~Fetched() {
  if (response.Body) response.Body->Close();
  if (transport) (void)transport->Close();
}

Error updateFailed(std::string message) {
  return protocol::NewAPIError("UPDATE_FAILED", std::move(message), false);
}

Task<Result<Fetched>> get(async::Context ctx, Client client, std::string raw) {
  auto parsed = url::Parse(raw);
  if (!parsed) co_return Fail(std::move(parsed.error()));
  url::URL current = std::move(*parsed);
  for (int redirects = 0;; ++redirects) {
    Fetched out;
    // A fresh connection for every request: nothing is kept alive.
    const std::string host = current.Hostname(), port = portOf(current);
    // Captures copies, because the transport keeps this function while current moves on to the
    // next hop.
    http::DialFunc dial = [d = client.dial, host, port, roots = client.roots](async::Context c) {
      return tlsConnect(std::move(c), d, host, port, roots);
    };
    out.transport = http::NewH1Transport(std::move(dial));
    http::RTRequest req;
    req.ctx = ctx;
    req.host = current.host;
    req.target = current.RequestURI();
    req.header = {{"Cache-Control", "no-cache, no-store"}, {"Pragma", "no-cache"}};
    auto trip = out.transport->RoundTrip(std::move(req));
    std::optional<Result<http::RTResponse>> resp;
    // The limit wraps one hop's round trip, so every redirect starts a new one, and reading the
    // body afterwards is not covered by it.
    if (client.headerLimit) {
      auto limited = async::Timeout(*client.headerLimit, std::move(trip));
      resp.emplace(co_await std::move(limited));
    } else {
      resp.emplace(co_await std::move(trip));
    }
    if (!*resp) co_return Fail(std::move(resp->error()));
    out.response = std::move(**resp);
    const std::string location = headerOf(out.response.Headers, "Location");
    // A redirect status without a Location counts as a final answer, so the caller still has to
    // look at the status code.
    if (!isRedirect(out.response.StatusCode) || location.empty()) co_return std::move(out);
    // redirects is 0 at the first response, so five redirects are followed and the sixth fails,
    // after six requests.
    if (redirects >= kMaxRedirects) co_return Fail(updateFailed("更新重定向过多"));
    // Location may be relative; it is resolved against the current URL first, so that the check
    // sees the full target.
    auto next = current.Parse(location);
    if (!next) co_return Fail(std::move(next.error()));
    if (auto r = checkURL(next->String()); !r) co_return Fail(updateFailed(r.error().Text()));
    current = std::move(*next);
  }
}

Task<Result<size_t>> readUpTo(http::BodyReaderPtr body, uint8_t* buf, size_t cap,
                              std::chrono::nanoseconds soon) {
  const auto start = std::chrono::steady_clock::now();
  size_t got = 0;
  while (got < cap) {
    // The time is looked at only between reads and once some bytes are in. With a cap above 0, a
    // result of 0 therefore means the end of the body, never a slow start.
    if (got > 0 && std::chrono::steady_clock::now() - start >= soon) break;
    auto reading = body->Read(net::Bytes(buf + got, cap - got));
    auto n = co_await std::move(reading);
    if (!n) {
      if (Is(n.error(), errs::EOF_())) break;
      // A failure part way drops the count of bytes already put into buf.
      co_return Fail(std::move(n.error()));
    }
    got += *n;
  }
  co_return got;
}

}  // namespace zarvo::coreadapter::updater
