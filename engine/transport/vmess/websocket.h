// The WebSocket transport: one proxied stream inside one WebSocket
// connection (RFC 6455), both halves, with early data (the first payload
// bytes ride in the upgrade request) and the HTTP-upgrade mode (the same
// upgrade without keys, raw bytes after it).
//
// Client: StreamWebsocketConn runs the upgrade over a stream the caller
// dialled (optionally with TLS of its own). Server: StreamUpgradedWebsocketConn
// answers an upgrade request inside an HTTP handler and takes the connection
// over.
//
// Framing: every write is one binary frame; buffer writes build the header
// in the 14 bytes of front room (2 + 8 + 4) and mask in place. Reads cross
// frame boundaries; pings are answered, a close frame is answered and ends
// the stream. Close sends status 1000 under a 5 s write deadline; the
// client's CloseWrite sends it before its FIN and reads on. The server
// answers a client's Close frame when its own half ends (CloseWrite or
// Close), so a half-closed flow still gets the rest of its answer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"
#include "engine/component/ech/ech.h"
#include "engine/component/http/server.h"
#include "engine/component/tls/config.h"
#include "engine/transport/vmess/http.h"

namespace zarvo::log {
class Logger;
}

namespace zarvo::vmess {

struct WebsocketConfig {
  std::string Host;  // URL host and default Host header
  std::string Port;
  std::string Path;   // path and query; an "ed" parameter is consumed
  HeaderSet Headers;  // extra headers; a "Host" entry replaces the Host header
  bool TLS = false;   // TLS of the transport's own (wss)
  tls::ConfigPtr TLSConfig;
  std::shared_ptr<const ech::Config> ECHConfig;
  int MaxEarlyData = 0;             // 0 or less: no early data
  std::string EarlyDataHeaderName;  // empty: early data appended to the path
  std::string ClientFingerprint;
  bool V2rayHttpUpgrade = false;
  bool V2rayHttpUpgradeFastOpen = false;
  // The log whose level decides the Sec-WebSocket-Accept check; the engine's
  // own when absent.
  const log::Logger* Logger = nullptr;
};

// The upgraded stream, or an early-data connection that sends nothing
// before its first write when the path asks for early data. May rewrite
// cfg's Path, MaxEarlyData and EarlyDataHeaderName (the "ed" parameter).
// On failure the caller closes conn.
Task<Result<net::ConnPtr>> StreamWebsocketConn(async::Context ctx, net::ConnPtr conn, WebsocketConfig& cfg);

// The server half, inside an HTTP handler: answers 101 and takes the
// connection over. Only a GET with the upgrade headers is upgraded (over
// HTTP/1.1 "Connection: upgrade" and "Upgrade: websocket"; WebSocket mode
// also version 13 and a 16-byte key), and only where the connection can be
// taken over; nothing is answered before both hold. On failure the handler
// answers UpgradeFailureStatus with the error text. The handler awaits it:
// req and w are the handler's own.
Task<Result<net::ConnPtr>> StreamUpgradedWebsocketConn(http::ServerRequest& req, http::ResponseWriter& w);
// The status for a failed server half: 400 for a request that is no
// upgrade, 426 for another WebSocket version (the writer then carries
// "Sec-WebSocket-Version: 13"), else 500.
int UpgradeFailureStatus(const Error& e);

// The HTTP-upgrade mode: "Upgrade" is exactly "websocket" and there is no
// "Sec-WebSocket-Key".
bool IsV2rayHttpUpdate(const http::ServerRequest& req);

// The most a frame header takes: 2 + 8-byte length + 4-byte mask.
inline constexpr size_t kMaxFrameHeader = 14;

// A WebSocket connection over conn (framing only; the upgrade is done).
// The client side masks what it writes.
net::ConnPtr NewWebsocketConn(net::ConnPtr conn, bool client);

// "protocol error: control frame payload limit exceeded"
const Error& ErrControlPayloadOverflow();
// "protocol error: control frame is not final"
const Error& ErrControlNotFinal();

namespace detail {

// The header of a binary frame with FIN set for a payload of n bytes into
// out (at least kMaxFrameHeader long), with the masking key when given;
// returns its length.
size_t PutFrameHeader(std::span<uint8_t> out, uint64_t n, std::optional<uint32_t> mask);

// The early-data text of the upgrade request as the server takes it: both
// Base64 alphabets, padded or not. Nothing when it does not decode.
std::optional<std::vector<uint8_t>> DecodeEarlyData(std::string_view header);

}  // namespace detail

}  // namespace zarvo::vmess
