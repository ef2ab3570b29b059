// The HTTP-header transport: the first payload leaves as the body of a
// made-up HTTP/1.1 request, and the first bytes read are taken as an HTTP
// response head, which is skipped. Everything after that is raw.
//
// Also the HTTP/1.1 head reader the WebSocket client uses for its upgrade
// answer: both read from a BufferedConn so that bytes behind the head stay
// for the stream.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/common/net/wrappers.h"
#include "engine/component/http/http.h"

namespace zarvo::vmess {

using async::Task;

// Header name to its values, as the outbounds fill it.
using HeaderSet = std::map<std::string, std::vector<std::string>>;

struct HTTPConfig {
  std::string Method;             // empty: GET
  std::string Host;               // used when Headers has no "Host" values
  std::vector<std::string> Path;  // one chosen per connection; "/" when empty
  HeaderSet Headers;              // one value chosen per header and connection
};

// Performs no I/O: the request goes out with the first write, the response
// head is skipped by the first read.
net::ConnPtr StreamHTTPConn(net::ConnPtr conn, HTTPConfig cfg);

// "http header: response head too large"
const Error& ErrResponseHeadTooLarge();

// The longest response head taken (status line, header lines and the blank
// line). A peer that sends more is refused rather than buffered without end.
inline constexpr size_t kMaxResponseHead = 64 << 10;

// A parsed HTTP/1.x response head.
struct ResponseHead {
  std::string Proto;   // "HTTP/1.1"
  int StatusCode = 0;  // 101
  std::string Status;  // "101 Switching Protocols"
  http::Header Headers;
  // The first value of a header (any letter case), "" when absent.
  std::string Get(std::string_view name) const;
};

namespace detail {

// The engine's fast (non-cryptographic) generator, one per thread: lengths,
// choices, WebSocket masks. Never for keys.
uint64_t FastRand();
// A uniform index below n (n > 0).
size_t FastIndex(size_t n);

// Where the head in data ends (just past its blank line): the first line is
// the start line, whatever it holds; a later empty line (LF or CRLF) ends
// the head. npos when data holds no complete head. `from` is an offset at a
// line start already scanned, to resume a search.
size_t FindHeadEnd(std::string_view data, size_t* from = nullptr);

// Reads one head (as FindHeadEnd sees it) from c and consumes exactly it;
// the bytes behind it stay buffered. A head longer than limit fails with
// too_large; a stream that ends first fails with its error (EOF before any
// byte, else "unexpected EOF").
Task<Result<std::string>> ReadHead(std::shared_ptr<net::BufferedConn> c, size_t limit, Error too_large);

// Parses a complete response head (status line and header lines).
Result<ResponseHead> ParseResponseHead(std::string_view head);

// The default User-Agent of the HTTP writer, sent when none is configured.
inline constexpr std::string_view kDefaultUserAgent = "Go-http-client/1.1";

// Writes an HTTP/1.1 request head in the writer's order: request line,
// Host, User-Agent (the configured one, else the default), Content-Length
// when content_length is set, then the other headers sorted by name (Host,
// User-Agent and Content-Length entries of headers are not written again).
std::string WriteRequestHead(std::string_view method, std::string_view request_uri, std::string_view host,
                             const http::Header& headers, std::optional<uint64_t> content_length);

}  // namespace detail

}  // namespace zarvo::vmess
