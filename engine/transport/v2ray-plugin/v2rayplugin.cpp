/*
 * Turns an Option into a WebsocketConfig, adds a finished TLS configuration when TLS is on, hands
 * conn to vmess::StreamWebsocketConn for the TLS, WebSocket or upgrade steps, and wraps the result
 * in the mux stream when Mux is set.
 */
#include "engine/transport/v2ray-plugin/v2rayplugin.h"

#include "engine/component/http/http.h"
#include "engine/transport/vmess/tls.h"
#include "engine/transport/vmess/websocket.h"

namespace zarvo::v2rayplugin {

Task<Result<net::ConnPtr>> NewV2rayObfs(async::Context ctx, net::ConnPtr conn, Option opt) {
  vmess::WebsocketConfig ws;
  // Names are made canonical first, so "host" and "Host" meet under the one key that the lookup
  // below uses.
  for (const auto& [name, value] : opt.Headers) ws.Headers[http::CanonicalHeaderKey(name)].push_back(value);
  ws.Host = opt.Host;
  ws.Port = opt.Port;
  ws.Path = opt.Path;
  ws.V2rayHttpUpgrade = opt.V2rayHttpUpgrade;
  ws.V2rayHttpUpgradeFastOpen = opt.V2rayHttpUpgradeFastOpen;
  ws.ECHConfig = opt.ECHConfig;
  if (opt.TLS) {
    vmess::TLSConfig t;
    t.Host = opt.Host;
    // A "Host" header names the server the TLS session is for as well.
    if (auto h = ws.Headers.find("Host"); h != ws.Headers.end() && !h->second.empty())
      t.Host = h->second.front();
    t.SkipCertVerify = opt.SkipCertVerify;
    t.NameCertVerify = opt.NameCertVerify;
    t.FingerPrint = opt.Fingerprint;
    t.Certificate = opt.Certificate;
    t.PrivateKey = opt.PrivateKey;
    // The WebSocket opening here is an HTTP/1.1 request, so ALPN must not settle on h2.
    t.NextProtos = std::vector<std::string>{"http/1.1"};
    auto sc = vmess::ToStdConfig(t);
    if (!sc) co_return Fail(sc.error());
    ws.TLS = true;
    ws.TLSConfig = *sc;
  }
  auto c = co_await vmess::StreamWebsocketConn(std::move(ctx), std::move(conn), ws);
  if (!c) co_return Fail(c.error());
  if (!opt.Mux) co_return *c;
  co_return NewMux(std::move(*c), 0, 0, "127.0.0.1");
}

}  // namespace zarvo::v2rayplugin
