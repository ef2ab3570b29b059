// Reading the answer out of one DNS-over-HTTPS response; apart from the
// client so that it can be fuzzed on its own.
#pragma once

#include <span>
#include <string_view>

#include "engine/common/errors/errors.h"
#include "lib/dnsmsg/msg.h"

namespace zarvo::dns {

// The answer of one DoH response: status 200 and a body that unpacks to a
// message with id 0. Errors: "expected status 200, got <status> from
// <server>", "unpacking response from <server>: body is <body>: <error>",
// the message library's id mismatch.
Result<dnsmsg::Msg> DecodeDoHResponse(std::string_view server, int status, std::span<const uint8_t> body);

}  // namespace zarvo::dns
