/*
 * Runs the TLS, HTTP/1 and HTTP/2 sniffers on byte strings built in memory and checks that they
 * find a host name, refuse the input, or say how much of it they must see first. The Verdict
 * functions answer with a kind plus a name, an error or a needed length; that length counts from
 * the first byte of the input, not from the bytes already given. SniffTLS, SniffHTTP and
 * ReadClientHello give their answer as a Result, which the tables compare as text. Incremental
 * reading is checked by passing ever longer prefixes of one input, starting again from its first
 * byte on each call.
 */
#include <gtest/gtest.h>

#include "engine/component/sniffer/sniffer.h"
#include "engine/component/sniffer/tests/builders.h"

namespace zarvo::sniff {
namespace {

using namespace testing;

// The "name:" mark keeps a found name apart from an error text, so even an empty name shows up as
// a success.
std::string Text(const Result<std::string>& r) { return r ? "name:" + *r : r.error().Text(); }

// n is not checked against b.size(); callers must keep it within the input.
ConstBytes Prefix(const Bytes& b, size_t n) { return ConstBytes(b.data(), n); }

// Feeds a sniffer the way the dispatcher does: one byte first, then as many
// bytes as the last answer asked for. Every need must be larger than what
// was given and within the whole input.
template <class F>
std::string Feed(F sniff, const Bytes& all) {
  // The first call already takes one byte, so the input must not be empty.
  size_t have = 1;
  // The cap turns a sniffer that creeps forward without deciding into a failed comparison instead
  // of a very long run.
  for (int round = 0; round < 10000; round++) {
    Verdict v = sniff(Prefix(all, have));
    if (v.kind == Verdict::Kind::Name) return "name:" + v.name;
    if (v.kind == Verdict::Kind::Fail) return v.err->Text();
    EXPECT_GT(v.need, have);
    // EXPECT_GT only records the failure and goes on, so this return is what ends the loop. It
    // also stops a need beyond the input, which would make the next Prefix run past the end of the
    // buffer.
    if (v.need <= have || v.need > all.size()) return "bad need " + std::to_string(v.need);
    have = v.need;
  }
  return "no end";
}

// ---- TLS ----

TEST(SniffTLS, WholeClientHelloInOneRecord) {
  // The hello is far shorter than the 16384-byte fragment limit, so it fits into a single record.
  Bytes rec = Records(HelloFor("www.example.com"), 16384);
  EXPECT_EQ(Text(SniffTLS(rec)), "name:www.example.com");
  // Bytes after the message (the next record, early data) are not read.
  rec.resize(rec.size() + 7, 0xee);
  EXPECT_EQ(Text(SniffTLS(rec)), "name:www.example.com");
}

// The needs climb in steps: 5 bytes for the record header, 6 for the handshake type, 9 for the
// whole 4-byte handshake header, then 44 for the fixed part. Its 39 bytes are the 4-byte header, 2
// of version, 32 of random and 1 for the session id length.
TEST(SniffTLS, NeedMoreLengthsAndText) {
  Bytes rec = Records(HelloFor("a.example"), 16384);
  for (size_t n = 0; n < 5; n++) EXPECT_EQ(SniffTLSVerdict(Prefix(rec, n)).need, 5u) << n;
  // The handshake header is not there yet: one more byte of it.
  EXPECT_EQ(SniffTLSVerdict(Prefix(rec, 5)).need, 6u);
  EXPECT_EQ(SniffTLSVerdict(Prefix(rec, 6)).need, 9u);
  // Up to the fixed part of the hello (39 bytes of message).
  EXPECT_EQ(SniffTLSVerdict(Prefix(rec, 9)).need, 5u + 39);
  auto r = SniffTLS(Prefix(rec, 6));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "not enough information for making a decision, need at least length: 9");
  // The length can be read back from the error, which still matches ErrNoClue; the bare ErrNoClue
  // carries no length, so a caller can tell "read on" from "give up".
  EXPECT_EQ(NeededLength(r.error()), 9u);
  EXPECT_TRUE(Is(r.error(), ErrNoClue()));
  EXPECT_EQ(NeededLength(ErrNoClue()), std::nullopt);
}

// The handshake message is cut at byte 60 and the pieces get a record header each, so offsets in
// the message and in the input drift apart by 5 bytes per record.
TEST(SniffTLS, ClientHelloOverTwoRecords) {
  Bytes hs = HelloFor("split.example.org");
  // The server name entry ends at 39 + 32 (session id) + 2 + 8 + 2 + 2 + 4 + 2 + 3 + 17.
  const size_t entryEnd = 39 + 32 + 2 + 8 + 1 + 1 + 2 + 4 + 2 + 3 + 17;
  // The session id covers message bytes 39 to 70. The sum above gives entryEnd = 111, which leaves
  // 51 bytes of the second fragment up to the end of the name.
  const size_t cut = 60;  // inside the session id
  Bytes first = Records(Bytes(hs.begin(), hs.begin() + cut), 16384);
  Bytes second = Records(Bytes(hs.begin() + cut, hs.end()), 16384);
  Bytes all = first;
  Append(all, second);
  ASSERT_EQ(first.size(), 5 + cut);

  // Only the first record: up to the end of the next record header.
  EXPECT_EQ(SniffTLSVerdict(first).need, first.size() + 5);
  // The header and part of the second fragment: as much as the hello
  // still lacks up to the server name (within the second record).
  for (size_t part : {size_t{0}, size_t{10}, size_t{30}}) {
    // first.size() is 65, so the prefixes are 70, 80 and 100 bytes long and hold 60, 70 and 90
    // bytes of the message.
    size_t avail = first.size() + 5 + part;
    Verdict v = SniffTLSVerdict(Prefix(all, avail));
    ASSERT_EQ(v.kind, Verdict::Kind::Need) << part;
    size_t hsSoFar = cut + part;
    // The reader asks at most for the next field it must see; never past
    // the server name entry, never past the second record.
    EXPECT_GT(v.need, avail);
    // The limit is 65 + 5 + 51 = 121 for the three prefixes. The next check states it as a
    // distance: at part 10, 121 - 80 and 111 - 70 are both 41.
    EXPECT_LE(v.need, first.size() + 5 + (entryEnd - cut));
    EXPECT_LE(v.need - avail, entryEnd - hsSoFar);
  }
  // With the server name entry present the name is found, the rest of the
  // record is not waited for.
  EXPECT_EQ(SniffTLSVerdict(Prefix(all, first.size() + 5 + entryEnd - cut)).name, "split.example.org");
  EXPECT_EQ(Text(SniffTLS(all)), "name:split.example.org");
}

// The name sits behind a long ALPN list and padding, so small fragments put many record headers
// before it. With 7-byte fragments even the 39-byte fixed part is spread over six records.
TEST(SniffTLS, FedLikeTheDispatcherOverManyRecords) {
  HelloOptions o;
  o.extensions = {Alpn(60), Padding(100), ServerName("late.example.net"), Padding(8)};
  Bytes hs = ClientHello(o);
  ASSERT_GT(hs.size(), 1500u);
  for (size_t frag : {size_t{16384}, size_t{512}, size_t{100}, size_t{7}}) {
    EXPECT_EQ(Feed(SniffTLSVerdict, Records(hs, frag)), "name:late.example.net") << frag;
  }
}

TEST(SniffTLS, Errors) {
  struct Case {
    const char* what;
    Bytes data;
    std::string want;
  };
  HelloOptions noSni;
  noSni.extensions = {Padding(10)};
  HelloOptions dotted;
  dotted.extensions = {ServerName("example.com.")};
  HelloOptions bigSid;
  bigSid.sessionIdLen = 33;
  bigSid.extensions = {ServerName("a.b")};
  HelloOptions noExt;
  noExt.noExtensions = true;
  Bytes badExtLen = ClientHello(HelloOptions{32, 4, {ServerName("a.b")}, false});
  // Index 84 is the low byte of the extensions length: 81 and 82 hold the compression methods, 83
  // and 84 the length. The extensions then claim one byte more than the message has.
  badExtLen[39 + 32 + 2 + 8 + 2 + 1]++;  // extensions length one too long
  Bytes oddSuites = ClientHello(HelloOptions{0, 2, {ServerName("a.b")}, false});
  // Without a session id the cipher-suites length lies at bytes 39 and 40. Suites take 2 bytes
  // each, so an odd length cannot be right.
  oddSuites[39 + 1] = 3;  // cipher-suites length 3
  // The first entry has name type 1 and must be passed over, not taken as the host or treated as
  // an error.
  Bytes otherType = ClientHello(HelloOptions{0, 1, {ServerName("other.b", 1), ServerName("a.b")}, false});

  Bytes appData = Records(HelloFor("a.b"), 16384, 23);
  // 0x4001 is 16385, one past the largest record length accepted here. The header alone is enough
  // to refuse it, with no wait for the body.
  Bytes tooLong = {22, 3, 1, 0x40, 0x01};
  Bytes zero = {22, 3, 1, 0, 0};
  Bytes notHello = Records(Bytes{2, 0, 0, 4, 3, 3, 0, 0}, 100);
  Bytes sslv2 = {22, 2, 0, 0, 10};

  // The expected text shows which check refused the input. A well-formed hello without a server
  // name ends in "not TLS header", while a malformed one ends in "not client hello".
  std::vector<Case> cases = {
      {"no server name", Records(ClientHello(noSni), 16384), "not TLS header"},
      {"name with final dot", Records(ClientHello(dotted), 16384), "not client hello"},
      {"session id 33", Records(ClientHello(bigSid), 16384), "not client hello"},
      {"no extensions", Records(ClientHello(noExt), 16384), "not client hello"},
      {"extension lengths", Records(badExtLen, 16384), "not client hello"},
      {"odd cipher suites", Records(oddSuites, 16384), "not client hello"},
      {"other name type first", Records(otherType, 16384), "name:a.b"},
      {"application data", appData, "not TLS header"},
      {"record 16385", tooLong, "not TLS header"},
      {"record 0", zero, "not client hello"},
      {"server hello", notHello, "not client hello"},
      {"version 2", sslv2, "not TLS header"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(SniffTLS(c.data)), c.want) << c.what;
}

// ReadClientHello takes the bare handshake message with no record header, so its needs are 5 lower
// than those of SniffTLS: 4 and 39 instead of 9 and 44.
TEST(ReadClientHello, DeclaredLengthBoundsTheRead) {
  Bytes hs = HelloFor("x.example");
  EXPECT_EQ(Text(ReadClientHello(hs)), "name:x.example");
  EXPECT_EQ(ReadClientHelloVerdict({}).need, 1u);
  EXPECT_EQ(ReadClientHelloVerdict(Prefix(hs, 2)).need, 4u);
  EXPECT_EQ(ReadClientHelloVerdict(Prefix(hs, 4)).need, 39u);
  // A declared length too short for the fixed part: malformed, not a need.
  Bytes tiny = {1, 0, 0, 10, 3, 3};
  // The declared length 10 makes a message of 14 bytes, which can never reach the 39 of the fixed
  // part. Asking for more here would wait for bytes that cannot come.
  EXPECT_EQ(Text(ReadClientHello(tiny)), "not client hello");
  // An empty server name is a result.
  HelloOptions empty;
  empty.extensions = {ServerName("")};
  EXPECT_EQ(Text(ReadClientHello(ClientHello(empty))), "name:");
}

// ---- HTTP/1 ----

TEST(SniffHTTP, Http1Table) {
  struct Case {
    std::string data;
    std::string want;
  };
  // The no-clue text with a length means "read on", and that length is one more than was given:
  // the 14 bytes of "GET / HTTP/1.1" ask for 15. Without a length it is final, as when the headers
  // end with no Host. CONNECT and absolute targets give the name from the request line, but an
  // address there falls back to the Host header. A Host line after the blank line is body and is
  // not read.
  std::vector<Case> cases = {
      {"GET / HTTP/1.1\r\nHost: ExAmple.COM.:8080\r\n\r\n", "name:example.com"},
      {"GET / HTTP/1.1\r\nUser-Agent: x\r\nHost: 1.2.3.4\r\n\r\n", "host is ip"},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", "host is ip"},
      {"GET / HTTP/1.1\r\nHost: [Foo.Bar]\r\n\r\n", "name:foo.bar"},
      {"GET / HTTP/1.1\r\nHost: ...\r\n\r\n", "not enough information for making a decision"},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", "not enough information for making a decision"},
      {"GET / HTTP/1.1\r\nAccept: */*\r\n\r\nHost: late.example\r\n", "not enough information for making a decision"},
      {"post /x HTTP/1.1\r\nhOsT:  x.org \t\r\n", "name:x.org"},
      {"CONNECT Example.com:443 HTTP/1.1\r\n", "name:example.com"},
      {"GET http://user:pw@Example.com:80/path?x HTTP/1.1\r\n", "name:example.com"},
      {"GET https://Example.com?q#f HTTP/1.1\r\n", "name:example.com"},
      {"GET http://1.2.3.4/ HTTP/1.1\r\nHost: named.example\r\n", "name:named.example"},
      {"OPTIONS * HTTP/1.1\r\nHost: star.example\r\n", "name:star.example"},
      {"get", "not enough information for making a decision, need at least length: 4"},
      {"DELE", "not enough information for making a decision, need at least length: 5"},
      {"XYZ", "not an HTTP"},
      {"FOO / HTTP/1.1\r\n", "not an HTTP"},
      {"GETX / HTTP/1.1\r\n", "not an HTTP"},
      {"GET /\r\n", "not enough information for making a decision"},
      {"GET  HTTP/1.1xxxx\r\n", "not enough information for making a decision"},
      {"GET /nospace-at-all\r\n", "not enough information for making a decision"},
      {"GET / HTTP/1.1", "not enough information for making a decision, need at least length: 15"},
      {"GET / HTTP/1.1\r\nHost: a", "not enough information for making a decision, need at least length: 24"},
      {"", "not enough information for making a decision, need at least length: 1"},
      {"PRI * HTTP/2.0\r\n", "not enough information for making a decision, need at least length: 17"},
      {"PRI * HTTP/1.1\r\nHost: pri.example\r\n", "not an HTTP"},
  };
  for (const auto& c : cases) {
    Bytes d(c.data.begin(), c.data.end());
    EXPECT_EQ(Text(SniffHTTP(d)), c.want) << c.data;
  }
}

TEST(SniffHTTP, Http1FedByteWise) {
  std::string req = "GET /index.html HTTP/1.1\r\nUser-Agent: curl\r\nHost: Fed.Example:80\r\n\r\n";
  // Also covers the spots where the input stops inside the method, the request line or a header
  // line; a need past the end of the request would fail in Feed.
  EXPECT_EQ(Feed(SniffHTTPVerdict, Bytes(req.begin(), req.end())), "name:fed.example");
}

// ---- HTTP/2 ----

Bytes H2(std::initializer_list<Bytes> frames) {
  Bytes b;
  // The preface is 24 bytes long, so the first frame header starts at offset 24.
  Append(b, kPreface);
  for (const auto& f : frames) Append(b, f);
  return b;
}

// Frame takes type, flags, stream and payload. Type 1 is HEADERS, 4 SETTINGS, 6 PING, 8
// WINDOW_UPDATE and 9 CONTINUATION; flag 0x4 ends the header block, 0x8 adds padding and 0x20 adds
// priority.
TEST(SniffHTTP, Http2Table) {
  const Bytes settings = Frame(4, 0, 0, {});
  const Bytes block = Hpack(Request("H2.Example.com:8443"));
  struct Case {
    const char* what;
    Bytes data;
    std::string want;
  };
  Bytes padded = {3};  // pad length, then priority (5 bytes), block, padding
  Append(padded, Bytes{0, 0, 0, 0, 16});
  Append(padded, block);
  Append(padded, Bytes{0, 0, 0});
  // The cut ignores field boundaries, so the two halves make sense only when decoded as one block.
  const size_t half = block.size() / 2;
  Bytes head(block.begin(), block.begin() + half), tail(block.begin() + half, block.end());
  std::string noClue = "not enough information for making a decision";

  // The first frame must be a SETTINGS frame on stream 0, not an ACK, with a length divisible by
  // 6: 12 passes and 5 fails. An open header block admits only CONTINUATION on the same stream.
  // Padding must fit what follows its length byte, so a pad of 5 before 4 bytes fails.
  std::vector<Case> cases = {
      {"headers", H2({settings, Frame(1, 0x4, 1, block)}), "name:h2.example.com"},
      {"settings entries, ping first", H2({Frame(4, 0, 0, Bytes(12, 0)), Frame(6, 0, 0, Bytes(8, 0)), Frame(1, 4, 1, block)}),
       "name:h2.example.com"},
      {"padded and priority", H2({settings, Frame(1, 0x4 | 0x8 | 0x20, 3, padded)}), "name:h2.example.com"},
      {"continuation", H2({settings, Frame(1, 0, 1, head), Frame(9, 0x4, 1, tail)}), "name:h2.example.com"},
      {"host field", H2({settings, Frame(1, 4, 1, Hpack({{":method", "GET"}, {"host", "HostOnly.example"}}))}),
       "name:hostonly.example"},
      {"authority is ip", H2({settings, Frame(1, 4, 1, Hpack(Request("127.0.0.1:443")))}), "host is ip"},
      {"no name", H2({settings, Frame(1, 4, 1, Hpack({{":method", "GET"}, {":path", "/"}}))}), noClue},
      {"window update first", H2({Frame(8, 0, 0, Bytes(4, 0))}), noClue},
      {"settings ack first", H2({Frame(4, 1, 0, {})}), noClue},
      {"settings on stream 1", H2({Frame(4, 0, 1, {})}), noClue},
      {"settings length 5", H2({Frame(4, 0, 0, Bytes(5, 0))}), noClue},
      {"ack with payload", H2({settings, Frame(4, 1, 0, Bytes(6, 0))}), noClue},
      {"headers on stream 0", H2({settings, Frame(1, 4, 0, block)}), noClue},
      {"continuation alone", H2({settings, Frame(9, 4, 1, block)}), noClue},
      {"other frame in block", H2({settings, Frame(1, 0, 1, head), Frame(6, 0, 0, Bytes(8, 0))}), noClue},
      {"continuation other stream", H2({settings, Frame(1, 0, 1, head), Frame(9, 4, 3, tail)}), noClue},
      {"frame too long", H2({settings, Frame(0, 0, 1, Bytes(16385, 0))}), noClue},
      {"padded empty", H2({settings, Frame(1, 0x8, 1, {})}), noClue},
      {"pad too long", H2({settings, Frame(1, 0x8, 1, Bytes{5, 1, 2, 3, 4})}), noClue},
      {"priority short", H2({settings, Frame(1, 0x20, 1, Bytes{1, 2, 3})}), noClue},
      {"bad hpack", H2({settings, Frame(1, 4, 1, Bytes{0xff, 0xff, 0xff, 0xff, 0xff, 0xff})}), noClue},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(SniffHTTP(c.data)), c.want) << c.what;
}

TEST(SniffHTTP, Http2NeedMore) {
  const Bytes settings = Frame(4, 0, 0, {});
  // :authority comes last, so the earlier fields are decoded without giving a name and the sniffer
  // has to go on asking.
  const Bytes block = Hpack({{":method", "GET"}, {":path", "/a/long/path/to/delay/the/name"}, {":authority", "n.example"}});
  Bytes full = H2({settings, Frame(1, 4, 1, block)});
  // This is 33, because the empty SETTINGS frame is only its 9-byte header. The payload of the
  // second frame therefore starts at 42.
  const size_t hdrAt = 24 + 9;  // the HEADERS frame header
  EXPECT_EQ(SniffHTTPVerdict(Prefix(full, 24)).need, 33u);
  EXPECT_EQ(SniffHTTPVerdict(Prefix(full, 30)).need, 33u);
  EXPECT_EQ(SniffHTTPVerdict(Prefix(full, 33)).need, hdrAt + 9);
  // A HEADERS frame split before its end asks for one more byte.
  for (size_t n = hdrAt + 9; n < hdrAt + 9 + block.size() - 10; n += 3)
    EXPECT_EQ(SniffHTTPVerdict(Prefix(full, n)).need, n + 1) << n;
  // A frame skipped whole asks for its end.
  Bytes ping = H2({settings, Frame(6, 0, 0, Bytes(8, 0))});
  // With 45 bytes present the need is 50: a PING payload is of no interest, so its end is
  // requested at once and not byte by byte as for HEADERS.
  EXPECT_EQ(SniffHTTPVerdict(Prefix(ping, hdrAt + 9 + 3)).need, hdrAt + 9 + 8);
  // A padded HEADERS frame without its pad-length byte yet.
  Bytes padded = H2({settings, Frame(1, 0x8 | 0x4, 1, Bytes{0, 1, 2})});
  EXPECT_EQ(SniffHTTPVerdict(Prefix(padded, hdrAt + 9)).need, hdrAt + 10);
  // Priority bytes not yet there: one past the fragment's start.
  Bytes prio = H2({settings, Frame(1, 0x20 | 0x4, 1, [&] {
                     Bytes p{0, 0, 0, 0, 16};
                     Append(p, block);
                     return p;
                   }())});
  // The fragment starts at 42 + 5 = 47, so 44 bytes ask for 48, the first length that holds a byte
  // of it.
  EXPECT_EQ(SniffHTTPVerdict(Prefix(prio, hdrAt + 9 + 2)).need, hdrAt + 9 + 5 + 1);
  EXPECT_EQ(Feed(SniffHTTPVerdict, full), "name:n.example");
}

TEST(IsDomainName, HostNameRules) {
  for (const char* ok : {"a.b", "example.com", "example.com.", "_srv.x-y.z", "a1", "1a.2", "xn--d1acufc.xn--p1ai"})
    EXPECT_TRUE(IsDomainName(ok)) << ok;
  // A label may have 63 characters; 64 is refused although the whole name is short.
  std::string label63(63, 'a'), label64(64, 'a');
  EXPECT_TRUE(IsDomainName(label63 + ".com"));
  EXPECT_FALSE(IsDomainName(label64 + ".com"));
  std::string long253;
  while (long253.size() < 253) long253 += "abcdefg.";
  // The loop stops at 256 characters, and the cut to 253 leaves "abcde" as the last label. No
  // label is longer than 7, so only the total length can decide the checks below.
  long253.resize(253);
  if (long253.back() == '.') long253.back() = 'x';
  EXPECT_TRUE(IsDomainName(long253));
  // A final dot does not count towards the 253, so this 254-character string passes while the one
  // ending in "x" fails.
  EXPECT_TRUE(IsDomainName(long253 + "."));
  EXPECT_FALSE(IsDomainName(long253 + "x"));
  // Names made only of digits and dots are refused, yet "1a.2" above passes, so one letter is
  // enough. Non-ASCII letters are refused, while the xn-- form is accepted.
  for (const char* bad : {"", ".", "a..b", "-a.b", "a-.b", "a.b-", "1.2.3.4", "123", "a b", "a/b", "ä.com", ".a"})
    EXPECT_FALSE(IsDomainName(bad)) << bad;
}

}  // namespace
}  // namespace zarvo::sniff
