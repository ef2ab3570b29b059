// HTTP messages over HTTP/3: the pseudo-header fields of requests and
// responses and the checks on received header sections (RFC 9114
// section 4.3). A malformed message is an H3_MESSAGE_ERROR stream error.
#pragma once

#include <string>

#include "lib/h3/qpack.h"

namespace zarvo::h3 {

struct Request {
  std::string method, scheme, authority, path;
  Fields headers;      // regular fields, names in lower case
  bool early = false;  // server side: it came in 0-RTT
  // Extended CONNECT (RFC 9220): the :protocol, with method "CONNECT" and
  // :scheme, :authority and :path. Classic CONNECT leaves it and scheme
  // and path empty.
  std::string protocol;
};

struct Response {
  int status = 0;
  Fields headers;
};

// The header sections we send: pseudo-header fields first, names of the
// regular ones lowered, connection-specific fields left out.
Fields RequestFields(const Request& r);
Fields ResponseFields(const Response& r);
// Received header sections.
Result<Request> ParseRequest(const Fields& f);
Result<Response> ParseResponse(const Fields& f);
Result<void> CheckTrailers(const Fields& f);

// The content-length field's value, if any (a malformed or conflicting
// one is a message error).
Result<std::optional<uint64_t>> ContentLength(const Fields& f);

}  // namespace zarvo::h3
