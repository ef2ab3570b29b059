#include "core-adapter/services/probe/request.h"

#include <utility>

#include "engine/common/netip/netip.h"
#include "engine/common/text/unicode.h"
#include "engine/common/url/url.h"
#include "engine/component/ca/ca.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::coreadapter::probe {

namespace {

const async::ContextKey<RequestTrace> kTargetRequestKey{"probe target request"};

// Hands the caller's stream to the client once; a second dial (the client
// never makes one with keep-alive off) fails.
struct OneStream {
  net::ConnPtr conn;
};

Task<Result<net::ConnPtr>> takeStream(std::shared_ptr<OneStream> once, async::Context ctx) {
  (void)ctx;
  net::ConnPtr conn = std::exchange(once->conn, nullptr);
  if (!conn) co_return Fail(Error("probe stream already used"));
  co_return conn;
}

Task<Result<std::shared_ptr<ssl::TlsConn>>> handshakeTLS(async::Context ctx, net::ConnPtr conn,
                                                         std::string serverName, std::vector<std::string> protos) {
  auto cfg = ca::GetTLSConfig({});
  if (!cfg) {
    conn->Close();
    co_return Fail(std::move(cfg.error()));
  }
  (*cfg)->ServerName = std::move(serverName);
  (*cfg)->NextProtos = std::move(protos);
  auto tls = ssl::Client(conn, *cfg);
  if (!tls) {
    conn->Close();
    co_return Fail(std::move(tls.error()));
  }
  auto hs = (*tls)->HandshakeContext(std::move(ctx));
  if (auto r = co_await std::move(hs); !r) {
    (*tls)->Close();
    co_return Fail(std::move(r.error()));
  }
  co_return std::move(*tls);
}

// The target's TLS with the trace's two TLS moments around it.
Task<Result<std::shared_ptr<ssl::TlsConn>>> targetTLS(async::Context ctx, net::ConnPtr conn, std::string serverName,
                                                      const RequestTrace* trace) {
  if (trace && trace->TLSHandshakeStart) trace->TLSHandshakeStart();
  std::vector<std::string> protos{"http/1.1"};
  if (trace) protos = {"h2", "http/1.1"};
  auto hs = handshakeTLS(std::move(ctx), std::move(conn), std::move(serverName), std::move(protos));
  auto tls = co_await std::move(hs);
  if (trace && trace->TLSHandshakeDone) {
    if (tls) {
      auto state = (*tls)->State();
      trace->TLSHandshakeDone(&state, nullptr);
    } else {
      trace->TLSHandshakeDone(nullptr, &tls.error());
    }
  }
  co_return tls;
}

}  // namespace

async::Context withTargetRequest(const async::Context& ctx, RequestTrace trace) {
  return async::WithValue(ctx, kTargetRequestKey, std::move(trace));
}

Task<Result<net::ConnPtr>> startProbeTLS(async::Context ctx, net::ConnPtr conn, std::string serverName) {
  auto hs = handshakeTLS(std::move(ctx), std::move(conn), std::move(serverName), {"http/1.1"});
  auto tls = co_await std::move(hs);
  if (!tls) co_return Fail(std::move(tls.error()));
  co_return net::ConnPtr(std::move(*tls));
}

Result<constant::MetadataPtr> metadataForURL(std::string_view raw) {
  auto u = url::Parse(raw);
  if (!u) return Fail(std::move(u.error()));
  std::string port = u->Port();
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  auto metadata = std::make_shared<constant::Metadata>();
  if (auto r = metadata->SetRemoteAddress(netip::JoinHostPort(u->Hostname(), port)); !r)
    return Fail(std::move(r.error()));
  return metadata;
}

ProbeResponse::~ProbeResponse() {
  if (Body) Body->Close();
  if (transport) (void)transport->Close();
}

std::string ProbeResponse::Get(std::string_view name) const {
  for (const auto& [k, v] : Headers)
    if (text::AsciiEqualFold(k, name)) return v;
  return "";
}

Task<Result<ProbeResponse>> requestThroughConnWithUserAgent(async::Context ctx, net::ConnPtr conn,
                                                            std::string url, std::string method,
                                                            std::string agent) {
  auto u = url::Parse(url);
  if (!u) {
    conn->Close();
    co_return Fail(std::move(u.error()));
  }
  const RequestTrace* trace = ctx.Value(kTargetRequestKey);
  bool h2 = false;
  if (u->scheme == "https") {
    auto secure = targetTLS(ctx, conn, u->Hostname(), trace);
    auto tls = co_await std::move(secure);
    if (!tls) co_return Fail(std::move(tls.error()));
    h2 = (*tls)->State().NegotiatedProtocol == "h2";
    conn = std::move(*tls);
  }
  auto once = std::make_shared<OneStream>();
  once->conn = conn;
  auto dial = [once](async::Context c) { return takeStream(once, std::move(c)); };
  ProbeResponse out;
  if (h2)
    out.transport = http::NewH2Transport(dial, http::H2TransportOptions{.pingInterval = {}});
  else
    out.transport = http::NewH1Transport(
        dial, http::H1TransportOptions{.maxIdle = 0, .idleHold = [] { return std::shared_ptr<void>(); }});
  http::RTRequest req;
  req.ctx = ctx;
  if (trace && (trace->WroteRequest || trace->GotFirstResponseByte)) {
    const auto* outer = ctx.Value(httputils::ClientTraceContextKey);
    httputils::ClientTrace hooks = outer ? *outer : httputils::ClientTrace{};
    hooks.WroteRequest = trace->WroteRequest;
    hooks.GotFirstResponseByte = trace->GotFirstResponseByte;
    req.ctx = async::WithValue(ctx, httputils::ClientTraceContextKey, std::move(hooks));
  }
  req.method = std::move(method);
  req.host = u->host;
  req.target = u->RequestURI();
  if (!agent.empty()) req.header.emplace_back("User-Agent", std::move(agent));
  auto trip = out.transport->RoundTrip(std::move(req));
  auto resp = co_await std::move(trip);
  if (!resp) {
    (void)out.transport->CloseIdleConnections();
    if (once->conn) once->conn->Close();
    co_return Fail(std::move(resp.error()));
  }
  out.StatusCode = resp->StatusCode;
  out.Headers = std::move(resp->Headers);
  out.Body = std::move(resp->Body);
  co_return std::move(out);
}

Task<Result<std::string>> readBoundedBody(http::BodyReaderPtr body, size_t limit) {
  std::string out;
  const size_t cap = limit + 1;
  std::string chunk(std::min<size_t>(cap, 16 * 1024), '\0');
  Result<std::string> result = std::string();
  while (out.size() < cap) {
    const size_t want = std::min(chunk.size(), cap - out.size());
    auto reading = body->Read(net::Bytes(reinterpret_cast<uint8_t*>(chunk.data()), want));
    auto n = co_await std::move(reading);
    if (!n) {
      if (!Is(n.error(), errs::EOF_())) result = Fail(std::move(n.error()));
      break;
    }
    out.append(chunk.data(), *n);
  }
  body->Close();
  if (!result) co_return result;
  if (out.size() > limit) {
    if (limit == 4096) co_return Fail(Error("响应超过4KiB"));
    co_return Fail(Error("响应超过" + std::to_string(limit) + "字节"));
  }
  co_return out;
}

}  // namespace zarvo::coreadapter::probe
