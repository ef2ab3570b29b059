// simple-obfs: a stream dressed as HTTP or as TLS, both halves.
//
// http: the client's first write goes out as the body of a WebSocket
// upgrade request and the server's first write behind a "101 Switching
// Protocols" answer; the bytes flow raw afterwards. tls: the client's first
// write rides as the session ticket of a TLS 1.2 ClientHello, the server's
// first write behind a ServerHello and ChangeCipherSpec as a handshake
// record, and everything later as application-data records of at most
// 16,384 bytes. Each wrapper owns the stream it wraps; reads return at
// least one byte (a head or record that carries nothing is read past).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/constant/clock.h"

namespace zarvo::simpleobfs {

// Where the wrappers take their random bytes, pseudo-random numbers and
// time from. The defaults: the secure source, a per-thread generator and
// the engine clock; tests put fixed ones in.
struct Env {
  std::function<void(std::span<uint8_t>)> Random;  // the secure source
  std::function<int(int)> Intn;                    // [0, n)
  constant::ClockPtr Clock;                        // the client's hello time (NTP-corrected)
  constant::ClockPtr LocalClock;                   // the server's hello time and Date field
  // The fake nginx version of the http answer, "nginx/1.x.y"; drawn once
  // per process by Default().
  std::pair<int, int> NginxVersion{0, 0};

  static const Env& Default();
};

// The largest chunk one record or hello carries.
inline constexpr size_t kMaxChunk = 16384;
// The bounds of the http server's request: the head must fit the read
// buffer, the declared body this much. Beyond either the request is refused.
inline constexpr size_t kMaxRequestHead = 4096;
inline constexpr size_t kMaxRequestBody = 64 * 1024;
// The longest server name the TLS server skips; a longer one ends the stream.
inline constexpr size_t kMaxServerName = 256;

// The client halves. port is the server's port as configured: the Host
// field names it unless it is "80".
net::ConnPtr NewHTTPObfs(net::ConnPtr conn, std::string host, std::string port,
                         const Env& env = Env::Default());
net::ConnPtr NewTLSObfs(net::ConnPtr conn, std::string server, const Env& env = Env::Default());

// The server halves. A refused http request (not GET with Connection
// exactly "Upgrade", a head over kMaxRequestHead, a body over
// kMaxRequestBody) reads as the end of the stream and is never answered;
// later reads then see the raw stream, so a server that drains a refused
// client discards what it still sends.
net::ConnPtr NewHTTPObfsServer(net::ConnPtr conn, const Env& env = Env::Default());
net::ConnPtr NewTLSObfsServer(net::ConnPtr conn, const Env& env = Env::Default());

namespace detail {

// The ClientHello carrying ticket, for server name server, at unix time now.
std::vector<uint8_t> MakeClientHello(std::span<const uint8_t> ticket, std::string_view server, uint32_t now,
                                     const Env& env);
// The ServerHello, ChangeCipherSpec and handshake record carrying data.
std::vector<uint8_t> MakeServerHello(std::span<const uint8_t> data, uint32_t now, const Env& env);
// The client's upgrade request with body.
std::string MakeHTTPRequest(std::span<const uint8_t> body, std::string_view host, std::string_view port,
                            const Env& env);
// The server's 101 answer.
std::string MakeHTTPResponse(const Env& env);

// One parsed request head.
struct RequestHead {
  std::string method;
  std::string connection;    // the first Connection field, as sent
  size_t contentLength = 0;  // 0 when none is declared
  size_t headLength = 0;     // bytes up to and including the empty line
};
// Parses the head at the start of in. nullopt: the head is not complete
// yet. An error: the bytes are no HTTP/1.x request head.
Result<std::optional<RequestHead>> ParseRequestHead(std::span<const uint8_t> in);

}  // namespace detail

}  // namespace zarvo::simpleobfs
