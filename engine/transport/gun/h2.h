// The gun transport over the engine's HTTP/2 client: how a transport dials
// its connections (the outbound's dial function, the client TLS layer, the
// ALPN check) and the round tripper that runs each stream's call.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "engine/transport/gun/gun.h"
#include "engine/transport/vmess/tls.h"

namespace zarvo::gun {

// The outbound's dial: a fresh stream to the server, or the error.
using DialFn = std::function<Task<Result<net::ConnPtr>>(async::Context)>;

// How long dialling one HTTP/2 connection may take, TLS included.
inline constexpr std::chrono::seconds kDialTimeout{5};

// "http2: unexpected ALPN protocol %s, want %s"
Error UnexpectedALPN(std::string_view got);

// Dials one connection for HTTP/2: within kDialTimeout, dial; with TLS
// settings run the client TLS layer over it (closing the raw stream when
// that fails) and, unless ShadowTLS, Restls, REALITY or the TLS mirror is
// configured, require the negotiated protocol "h2". Callers put "h2" in the
// settings' ALPN list.
Task<Result<net::ConnPtr>> DialTLS(async::Context ctx, DialFn dial,
                                   std::shared_ptr<const vmess::TLSConfig> tls,
                                   vmess::CamouflageEngines engines);

// A round tripper that keeps one HTTP/2 connection (dialled with `dial` on
// first use and again once it can take no new stream) and runs each call as
// one of its streams. PingInterval 0: no health pings.
RoundTripperPtr NewH2RoundTripper(DialFn dial, int pingIntervalSeconds);

// A transport as the outbounds make it: HTTP/2 straight over what DialTLS
// returns.
TransportPtr NewTransport(DialFn dial, std::optional<vmess::TLSConfig> tls, Config cfg,
                          vmess::CamouflageEngines engines = {});

}  // namespace zarvo::gun
