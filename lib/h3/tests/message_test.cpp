// The checks on received header sections: what makes a request or a
// response malformed (H3_MESSAGE_ERROR), and what passes.
#include <gtest/gtest.h>

#include "lib/h3/errors.h"
#include "lib/h3/message.h"

namespace zarvo::h3 {
namespace {

// Every rejected row breaks a single rule of an otherwise acceptable request, so a failing row
// points at the check responsible. Field order inside a row matters: the row with accept ahead of
// :authority holds a complete set of fields and is refused for their order alone.
TEST(Message, RequestChecks) {
  const Field get{":method", "GET"}, https{":scheme", "https"}, auth{":authority", "a.test"},
      path{":path", "/"};
  struct Case {
    const char* why;
    Fields f;
    bool ok;
  } cases[] = {
      {"a plain GET", {get, https, auth, path, {"accept", "*/*"}}, true},
      {"host instead of :authority", {get, https, path, {"host", "a.test"}}, true},
      {"CONNECT with :authority only", {{":method", "CONNECT"}, auth}, true},
      {"te: trailers", {get, https, auth, path, {"te", "trailers"}}, true},
      {"no :method", {https, auth, path}, false},
      {"no :path", {get, https, auth}, false},
      {"an empty :path", {get, https, auth, {":path", ""}}, false},
      {"no :scheme", {get, auth, path}, false},
      {"no authority for https", {get, https, path}, false},
      {"a repeated :path", {get, https, auth, path, path}, false},
      {"a pseudo-header after a regular field", {get, https, {"accept", "*/*"}, auth, path}, false},
      {"an unknown pseudo-header", {get, https, auth, path, {":protocol", "websocket"}}, false},
      {"a response pseudo-header", {get, https, auth, path, {":status", "200"}}, false},
      {"CONNECT with :path", {{":method", "CONNECT"}, auth, path}, false},
      {"an upper-case name", {get, https, auth, path, {"Accept", "*/*"}}, false},
      {"a connection-specific field", {get, https, auth, path, {"connection", "close"}}, false},
      {"transfer-encoding", {get, https, auth, path, {"transfer-encoding", "chunked"}}, false},
      {"te other than trailers", {get, https, auth, path, {"te", "gzip"}}, false},
      {"a line break in a value", {get, https, auth, path, {"x-a", "b\r\nx-c: d"}}, false},
      {"a bad content-length", {get, https, auth, path, {"content-length", "1x"}}, false},
      {"two content-lengths that differ",
       {get, https, auth, path, {"content-length", "1"}, {"content-length", "2"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    auto r = ParseRequest(c.f);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch; the trace names the
    // row that failed.
    EXPECT_EQ(r.has_value(), c.ok);
    // The error exists only when parsing failed, so it is read under this guard.
    if (!r) {
      EXPECT_EQ(CodeOf(r.error()), kMessageError);
      // A malformed request is an error of its own stream: the code is the message error, and the
      // connection with its other requests must survive it.
      EXPECT_FALSE(IsConnectionError(r.error()));
    }
  }
}

// The status rows separate length, digits and range: "20" is too short, "2x0" has the right length
// but a letter, and "099" is three digits yet below 100.
TEST(Message, ResponseAndTrailerChecks) {
  struct Case {
    const char* why;
    Fields f;
    bool ok;
  } cases[] = {
      {"200", {{":status", "200"}, {"server", "x"}}, true},
      {"no :status", {{"server", "x"}}, false},
      {"two :status", {{":status", "200"}, {":status", "200"}}, false},
      {"a two-digit :status", {{":status", "20"}}, false},
      {"a :status with letters", {{":status", "2x0"}}, false},
      {"a :status under 100", {{":status", "099"}}, false},
      {"a request pseudo-header", {{":status", "200"}, {":path", "/"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(ParseResponse(c.f).has_value(), c.ok);
  }
  // Trailers carry regular fields only, so even a :status that is valid in a response is refused
  // here.
  EXPECT_TRUE(CheckTrailers({{"x-sum", "1"}}));
  EXPECT_FALSE(CheckTrailers({{":status", "200"}}));
}

// What we send: pseudo-header fields first, names lowered, fields that
// only HTTP/1.1 knows left out.
TEST(Message, SentFields) {
  // The empty path has to come out as "/", since ParseRequest refuses an empty :path. Connection
  // is dropped, while te stays because its value is trailers.
  Request r{"GET", "https", "a.test", "", {{"Accept", "*/*"}, {"Connection", "close"}, {"te", "trailers"}}};
  // The parentheses around the braced list keep its commas from splitting the macro's arguments.
  EXPECT_EQ(RequestFields(r), (Fields{{":method", "GET"},
                                      {":scheme", "https"},
                                      {":authority", "a.test"},
                                      {":path", "/"},
                                      {"accept", "*/*"},
                                      {"te", "trailers"}}));
  // What is sent must pass the receiving checks; a name left as "Accept" or a kept connection
  // field would fail here.
  EXPECT_TRUE(ParseRequest(RequestFields(r)));
  // For CONNECT the scheme and path set in the Request are left out, as a CONNECT with :path is
  // malformed.
  EXPECT_EQ(RequestFields(Request{"CONNECT", "https", "a.test:443", "/", {}}),
            (Fields{{":method", "CONNECT"}, {":authority", "a.test:443"}}));
}

}  // namespace
}  // namespace zarvo::h3
