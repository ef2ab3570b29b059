// The reply of core.subscriptionDownload as the socket and Invoke write it:
// every class of character JSON escapes, bytes that are not UTF-8 (header
// values come from the server as they are) and a body of the largest size.
#include <gtest/gtest.h>

#include <string>

#include "core-adapter/protocol/envelope.h"
#include "core-adapter/protocol/line_protocol.h"
#include "core-adapter/subscription/download.h"

namespace zarvo::coreadapter::subscription {
namespace {

protocol::RawJSON DataOf(const DownloadReply& r) { return downloadReplyData(r); }

// Invoke's reply and the line server's (with an id) for one download.
std::string Invoked(const DownloadReply& r) { return protocol::encodeReply(protocol::envelopeOf(DataOf(r))); }
std::string Sent(const DownloadReply& r) {
  return protocol::EncodeResponse(protocol::RawJSON{"7"}, true, DataOf(r), std::nullopt);
}

// FNV-1a of a reply, to hold a large one against the bytes written before.
uint64_t Digest(std::string_view s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// The same data as a value the envelope has to write compact itself.
protocol::RawJSON Unmarked(const DownloadReply& r) { return protocol::RawJSON{DataOf(r).bytes}; }

TEST(DownloadReplyText, EveryEscapedClassWrittenAsBefore) {
  DownloadReply r;
  r.status = 200;
  r.text = std::string(
      "q\" b\\ s/ \b\f\n\r\t \x01\x1f\x7f <>& \xe2\x80\xa8\xe2\x80\xa9 \xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"
      " plain");
  r.headers = {{"profile-title", "a<b>&\"c\""},
               {"subscription-userinfo", std::string("bad \xff\xc3( \xed\xa0\x80 end\xe2\x82")}};
  const std::string data =
      "{\"status\":200,\"text\":\"q\\\" b\\\\ s/ \\b\\f\\n\\r\\t \\u0001\\u001f\x7f \\u003c\\u003e\\u0026 "
      "\\u2028\\u2029 \xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80 plain\",\"headers\":{\"profile-title\":"
      "\"a\\u003cb\\u003e\\u0026\\\"c\\\"\",\"subscription-userinfo\":\"bad \\ufffd\\ufffd( "
      "\\ufffd\\ufffd\\ufffd end\\ufffd\\ufffd\"}}";
  EXPECT_EQ(Invoked(r), "{\"ok\":true,\"data\":" + data + "}");
  EXPECT_EQ(Sent(r), "{\"id\":7,\"ok\":true,\"data\":" + data + "}");

  DownloadReply redirect;
  redirect.status = 302;
  redirect.redirect = "http://h/a?b=<c>&d";
  EXPECT_EQ(Invoked(redirect),
            "{\"ok\":true,\"data\":{\"status\":302,\"redirect\":\"http://h/a?b=\\u003cc\\u003e\\u0026d\"}}");
  DownloadReply refused;
  refused.status = 404;
  EXPECT_EQ(Invoked(refused), "{\"ok\":true,\"data\":{\"status\":404}}");
}

TEST(DownloadReplyText, LargestBodyWrittenAsTheEnvelopeWritesAnyValue) {
  // 10 MiB of profile lines with the escaped characters spread through.
  std::string body;
  body.reserve(10u << 20);
  for (int i = 0; body.size() < (10u << 20) - 64; ++i)
    body += "  - {name: \"n<" + std::to_string(i) + ">&\\\", type: direct}\t\xe2\x80\xa8\xc3\xa9\r\n";
  DownloadReply r;
  r.status = 200;
  r.text = body;
  r.headers = {{"profile-title", "t"}};
  const std::string invoked = Invoked(r);
  // The reply as the core wrote it before the data was spliced in whole.
  EXPECT_EQ(invoked.size(), 15896909u);
  EXPECT_EQ(Digest(invoked), 13984100916331788480ull);
  EXPECT_EQ(invoked, protocol::encodeReply(protocol::envelopeOf(Unmarked(r))));
  EXPECT_EQ(Sent(r), "{\"id\":7," + invoked.substr(1));
  EXPECT_EQ(Sent(r), protocol::EncodeResponse(protocol::RawJSON{"7"}, true, Unmarked(r), std::nullopt));
}

}  // namespace
}  // namespace zarvo::coreadapter::subscription
