/*
 * Checks the message codec from outside: records, names and headers are packed, unpacked and
 * compared as text and as bytes. Hand-built wire messages drive Unpack into its error paths, and
 * bad records do the same for Pack. Later tests cover the helpers that build replies, edit OPT
 * records, rewrite TTLs, truncate and frame. Expected sizes and offsets follow from the 12-byte
 * header and the names used, so changing a test name can shift the numbers around it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "lib/dnsmsg/frame.h"
#include "lib/dnsmsg/msg.h"

namespace zarvo::dnsmsg {
namespace {

// The parse result is dereferenced unchecked, so pass valid address literals only.
netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
  std::vector<uint8_t> out;
  for (int b : v) out.push_back(static_cast<uint8_t>(b));
  return out;
}

void Append(std::vector<uint8_t>& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// SetQuestion draws a random id, so a test that compares exact bytes or text must set q.id itself.
Msg Query(std::string name, uint16_t type) {
  Msg m;
  SetQuestion(m, std::move(name), type);
  return m;
}

// Every modelled type: packs, unpacks to the same text, packs to the same
// bytes again, with and without compression.
TEST(DnsCodec, RecordsRoundTripWithTheirTextForms) {
  HTTPS https;
  https.priority = 1;
  https.target = ".";
  // The parameters are listed in ascending key order (1, 4, 5, 6). Packing sorts by key, so
  // another order would make the text after the round trip differ from the one before it.
  https.value = {SvcbAlpn{{"h3", "h2"}}, SvcbIPv4Hint{{IP("192.0.2.1"), IP("192.0.2.2")}},
                 SvcbECHConfig{{1, 2, 3}}, SvcbIPv6Hint{{IP("2001:db8::1")}}};
  SVCB svcb;
  svcb.priority = 1;
  svcb.target = "dns.example.com.";
  // The quote inside the last value checks that printing escapes it.
  svcb.value = {SvcbMandatory{{SvcbAlpnKey, SvcbPortKey}}, SvcbAlpn{{"dot"}}, SvcbNoDefaultAlpn{}, SvcbPort{853},
                SvcbLocal{65000, {'a', '"', 'b'}}};
  // Built field by field because RR::Make would take the type from Unknown and get TypeNone.
  RR unknown{"example.com.", 65280, ClassINET, 300, Unknown{{1, 2, 3}}};
  RR opt = MakeOPT(1232, true);
  opt.As<OPT>()->options = {MakeSubnet(IP("192.0.2.0"), 24), EdnsPadding{{0, 0}}, EdnsLocal{10, {0xab, 0xcd}}};

  struct Case {
    RR rr;
    std::string text;
  } cases[] = {
      {RR::Make("example.com.", 300, A{IP("192.0.2.1")}), "example.com.\t300\tIN\tA\t192.0.2.1"},
      {RR::Make("example.com.", 300, AAAA{IP("2001:db8::1")}), "example.com.\t300\tIN\tAAAA\t2001:db8::1"},
      {RR::Make("www.example.com.", 60, CNAME{"example.com."}), "www.example.com.\t60\tIN\tCNAME\texample.com."},
      {RR::Make("example.com.", 3600, NS{"ns1.example.com."}), "example.com.\t3600\tIN\tNS\tns1.example.com."},
      {RR::Make("1.2.0.192.in-addr.arpa.", 300, PTR{"host.example."}),
       "1.2.0.192.in-addr.arpa.\t300\tIN\tPTR\thost.example."},
      {RR::Make("example.com.", 300, MX{10, "mail.example.com."}), "example.com.\t300\tIN\tMX\t10 mail.example.com."},
      {RR::Make("example.com.", 300, TXT{{"v=spf1 -all", "a\"b\\c\t"}}),
       "example.com.\t300\tIN\tTXT\t\"v=spf1 -all\" \"a\\\"b\\\\c\\009\""},
      {RR::Make("example.com.", 300, SOA{"ns.example.com.", "admin.example.com.", 2024010101, 7200, 3600, 1209600, 300}),
       "example.com.\t300\tIN\tSOA\tns.example.com. admin.example.com. 2024010101 7200 3600 1209600 300"},
      {RR::Make("_sip._tcp.example.com.", 300, SRV{10, 60, 5060, "sip.example.com."}),
       "_sip._tcp.example.com.\t300\tIN\tSRV\t10 60 5060 sip.example.com."},
      {RR::Make("example.com.", 300, https),
       "example.com.\t300\tIN\tHTTPS\t1 . alpn=\"h3,h2\" ipv4hint=\"192.0.2.1,192.0.2.2\" ech=\"AQID\" "
       "ipv6hint=\"2001:db8::1\""},
      {RR::Make("_dns.example.com.", 300, svcb),
       "_dns.example.com.\t300\tIN\tSVCB\t1 dns.example.com. mandatory=\"alpn,port\" alpn=\"dot\" "
       "no-default-alpn=\"\" port=\"853\" key65000=\"a\\\"b\""},
      {unknown, "example.com.\t300\tCLASS1\tTYPE65280\t\\# 3 010203"},
      {opt,
       "\n;; OPT PSEUDOSECTION:\n; EDNS: version 0; flags: do; udp: 1232\n; SUBNET: 192.0.2.0/24/0"
       "\n; PADDING: 0000\n; LOCAL OPT: 10:0xabcd"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.rr.String(), c.text);
    Msg m = Query("example.com.", c.rr.type);
    m.response = true;
    (c.rr.type == TypeOPT ? m.extra : m.answer).push_back(c.rr);
    for (bool compress : {false, true}) {
      auto wire = PackWith(m, compress);
      ASSERT_TRUE(wire) << wire.error().Text();
      auto back = Unpack(*wire);
      ASSERT_TRUE(back) << back.error().Text();
      const RR& got = c.rr.type == TypeOPT ? back->extra.at(0) : back->answer.at(0);
      EXPECT_EQ(got.String(), c.text);
      // Packing the unpacked message again and comparing bytes catches a loss that the text form
      // would not show.
      EXPECT_EQ(PackWith(*back, compress).value(), *wire);
    }
  }
}

TEST(DnsCodec, QuestionAndMessageTextForms) {
  EXPECT_EQ((Question{"example.com.", TypeA, ClassINET}).String(), ";example.com.\tIN\t A");
  EXPECT_EQ((Question{"example.com.", TypeHTTPS, ClassINET}).String(), ";example.com.\tIN\t HTTPS");
  // Class 3 prints as CH, a type without a mnemonic as TYPE and its number, and the name keeps
  // both its capital and its escaped dot.
  EXPECT_EQ((Question{"Ex\\.ample.", 65280, 3}).String(), ";Ex\\.ample.\tCH\t TYPE65280");

  Msg q = Query("example.com.", TypeA);
  q.id = 4660;
  SetEdns0(q, 1232, false);
  Msg r;
  SetReply(r, q);
  r.recursion_available = true;
  r.answer.push_back(RR::Make("example.com.", 60, A{IP("192.0.2.1")}));
  // The OPT record counts towards ADDITIONAL: 1, yet it is printed as a pseudosection, so no
  // additional section appears in the expected text. The rd flag there was copied from the query
  // by SetReply.
  r.extra.push_back(MakeOPT(1232, false));
  EXPECT_EQ(r.String(),
            ";; opcode: QUERY, status: NOERROR, id: 4660\n"
            ";; flags: qr rd ra; QUERY: 1, ANSWER: 1, AUTHORITY: 0, ADDITIONAL: 1\n"
            "\n;; OPT PSEUDOSECTION:\n; EDNS: version 0; flags:; udp: 1232\n"
            "\n;; QUESTION SECTION:\n;example.com.\tIN\t A\n"
            "\n;; ANSWER SECTION:\nexample.com.\t60\tIN\tA\t192.0.2.1\n");
}

TEST(DnsCodec, Mnemonics) {
  EXPECT_EQ(TypeToString(TypeHTTPS), "HTTPS");
  EXPECT_EQ(TypeToString(TypeSVCB), "SVCB");
  EXPECT_EQ(TypeToString(TypeDS), "DS");
  EXPECT_EQ(TypeToString(65280), "TYPE65280");
  EXPECT_EQ(StringToType("AAAA"), TypeAAAA);
  // The numeric form resolves to the same value as the mnemonic. 70000 below does not fit in 16
  // bits and gives nothing.
  EXPECT_EQ(StringToType("TYPE65"), TypeHTTPS);
  EXPECT_EQ(StringToType("TYPE65280"), 65280);
  EXPECT_EQ(StringToType("TYPE70000"), std::nullopt);
  EXPECT_EQ(StringToType("aaaa"), std::nullopt);  // mnemonics are exact
  EXPECT_EQ(ClassToString(ClassCHAOS), "CH");
  EXPECT_EQ(ClassToString(5), "CLASS5");
  EXPECT_EQ(StringToClass("CLASS5"), 5);
  EXPECT_EQ(StringToClass("IN"), ClassINET);
  EXPECT_EQ(RcodeToString(RcodeServerFailure), "SERVFAIL");
  EXPECT_EQ(RcodeToString(RcodeRefused), "REFUSED");
  EXPECT_EQ(RcodeToString(RcodeNameError), "NXDOMAIN");
  EXPECT_EQ(RcodeToString(99), "RCODE99");
  EXPECT_EQ(StringToRcode("NOTIMP"), RcodeNotImplemented);
  EXPECT_EQ(OpcodeToString(OpcodeNotify), "NOTIFY");
  EXPECT_TRUE(KnownType(TypeHTTPS));
  EXPECT_FALSE(KnownType(65280));
  // Key 7 has a name for printing although SvcbKeyValue has no alternative for it; key 300 has
  // neither.
  EXPECT_EQ(SvcbKeyToString(7), "dohpath");
  EXPECT_EQ(SvcbKeyToString(300), "key300");
}

TEST(DnsCodec, Names) {
  EXPECT_EQ(Fqdn("example.com"), "example.com.");
  EXPECT_EQ(Fqdn("example.com."), "example.com.");
  EXPECT_EQ(Fqdn("a\\."), "a\\..");  // an escaped dot does not end the name
  // Two backslashes in the name escape each other, so the dot after them is a real one.
  EXPECT_TRUE(IsFqdn("a\\\\."));
  EXPECT_EQ(CanonicalName("WWW.Example.COM"), "www.example.com.");
  EXPECT_TRUE(EqualNames("WWW.Example.com", "www.example.COM."));
  // \065 decodes to A, which matches a once case is ignored. The missing final dot makes no
  // difference.
  EXPECT_TRUE(EqualNames("\\065bc.example.", "abc.example"));
  EXPECT_FALSE(EqualNames("a.example.", "b.example."));

  // One label on each side of the 63-octet limit. In the last row three labels of 63 and one of 61
  // take 3 * 64 + 62 + 1 = 255 octets, the longest name allowed.
  std::string l63(63, 'a'), l64(64, 'a');
  struct {
    std::string name;
    std::optional<int> labels;
  } domains[] = {
      {"", std::nullopt},           {".", 0},
      {"example.com", 2},           {"a..b.", std::nullopt},
      {".a.", std::nullopt},        {l63 + ".com.", 2},
      {l64 + ".com.", std::nullopt}, {"bad\\9.", std::nullopt},
      // 4 labels of 63 plus the root: 257 octets on the wire.
      {l63 + "." + l63 + "." + l63 + "." + l63 + ".", std::nullopt},
      {l63 + "." + l63 + "." + l63 + "." + std::string(61, 'a') + ".", 4},
  };
  for (auto& d : domains) EXPECT_EQ(IsDomainName(d.name), d.labels) << d.name;

  // Escapes survive the wire: "\." stays inside a label, \DDD becomes a byte.
  Msg m = Query("a\\.b.\\065\\000.example.", TypeA);
  auto wire = Pack(m).value();
  // The labels are a.b (3 octets), then A and a zero byte (2 octets), then example (7). The zero
  // inside a label is why this compares byte vectors and not C strings.
  std::vector<uint8_t> name = Bytes({3, 'a', '.', 'b', 2, 'A', 0, 7});
  Append(name, "example");
  name.push_back(0);
  EXPECT_TRUE(std::search(wire.begin(), wire.end(), name.begin(), name.end()) != wire.end());
  // The text is not identical to the input: \065 comes back as a plain A because printable letters
  // are not escaped, while the zero byte still needs \000.
  EXPECT_EQ(Unpack(wire)->question[0].name, "a\\.b.A\\000.example.");

  struct {
    std::string name;
    const Error& err;
  } bad[] = {{"example.com", ErrFqdn()},         {l64 + ".", ErrLabelLen()},
             {"a..", ErrEmptyLabel()},           {"a\\256.", ErrEscape()},
             {l63 + "." + l63 + "." + l63 + "." + l63 + ".", ErrLongDomain()}};
  for (auto& b : bad) {
    // Query stores the name unchecked, so the error comes from Pack.
    auto r = Pack(Query(b.name, TypeA));
    ASSERT_FALSE(r) << b.name;
    EXPECT_TRUE(Is(r.error(), b.err)) << b.name << ": " << r.error().Text();
  }
}

TEST(DnsCodec, CompressionPointsBackAndKeepsCase) {
  Msg q = Query("example.com.", TypeA);
  q.id = 0x1234;
  auto qw = Pack(q).value();
  // In order: the id, flags 0x0100 (RD alone), one question, three empty sections, and 7 as the
  // length of the first label.
  std::vector<uint8_t> want = Bytes({0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 7});
  Append(want, "example");
  want.push_back(3);
  Append(want, "com");
  // The zero ends the name; type 1 and class 1 follow.
  for (int b : {0, 0, 1, 0, 1}) want.push_back(static_cast<uint8_t>(b));
  EXPECT_EQ(qw, want);

  Msg r;
  SetReply(r, q);
  r.answer.push_back(RR::Make("example.com.", 300, A{IP("192.0.2.1")}));
  r.answer.push_back(RR::Make("WWW.Example.com.", 300, CNAME{"example.com."}));
  // This record must stay last: the check on its target below compares from the end of the
  // message.
  r.answer.push_back(RR::Make("_x._tcp.example.com.", 300, SRV{1, 2, 3, "example.com."}));
  auto plain = PackWith(r, false).value();
  auto packed = PackWith(r, true).value();
  EXPECT_LT(packed.size(), plain.size());
  // The first answer's owner is a pointer to the question's name at 12.
  EXPECT_EQ(packed[29], 0xC0);
  // The offset 29 is 12 header bytes, 13 for the name (1 + 7 + 1 + 3 + 1) and 4 for type and
  // class. The top two bits of 0xC0 mark a pointer, and the rest of the pair is the target offset,
  // 12.
  EXPECT_EQ(packed[30], 12);
  // CNAME: "WWW.Example" spelled out (exact case), "com." and the target pointed to.
  auto back = Unpack(packed).value();
  EXPECT_EQ(back.answer[1].name, "WWW.Example.com.");
  EXPECT_EQ(back.answer[1].As<CNAME>()->target, "example.com.");
  // SRV targets are never compressed: the name is spelled out in full.
  std::vector<uint8_t> full = Bytes({7});
  Append(full, "example");
  full.push_back(3);
  Append(full, "com");
  full.push_back(0);
  EXPECT_TRUE(std::equal(full.rbegin(), full.rend(), packed.rbegin()));
  // Compression must change the bytes only: both wire forms decode to the same text.
  EXPECT_EQ(back.String(), Unpack(plain)->String());
}

TEST(DnsCodec, HeaderFlagsAndExtendedRcode) {
  Msg m;
  m.id = 0xBEEF;
  m.response = m.authoritative = m.truncated = m.recursion_desired = m.recursion_available = true;
  m.zero = m.authenticated_data = m.checking_disabled = true;
  m.opcode = OpcodeNotify;
  m.rcode = RcodeRefused;
  auto w = Pack(m).value();
  // QR is 0x80, opcode 4 shifted by three is 0x20, and AA, TC and RD make 0x07, so the byte is
  // 0xA7.
  EXPECT_EQ(w[2], 0x80 | 4 << 3 | 0x07);
  // The high half is RA, the zero bit, AD and CD, all set. The low half is rcode 5.
  EXPECT_EQ(w[3], 0xF5);
  auto back = Unpack(w).value();
  EXPECT_EQ(back.String(), m.String());

  m.rcode = RcodeBadVers;  // 16: needs the OPT record
  auto no_opt = Pack(m);
  ASSERT_FALSE(no_opt);
  EXPECT_TRUE(Is(no_opt.error(), ErrExtendedRcode()));
  SetEdns0(m, 1232, false);
  w = Pack(m).value();
  // 16 is 0x10: the header carries the low four bits, which are 0, and the OPT record carries the
  // 1 above them. Unpack has to join the two again.
  EXPECT_EQ(w[3] & 0xF, 0);
  back = Unpack(w).value();
  EXPECT_EQ(back.rcode, RcodeBadVers);
  EXPECT_EQ(OptExtendedRcode(*IsEdns0(back)), 16);
  // 0x1000 needs 13 bits. The OPT record is present by now, so the failure comes from the range
  // and not from a missing OPT.
  m.rcode = 0x1000;
  EXPECT_TRUE(Is(Pack(m).error(), ErrRcode()));
}

// Hand-made hostile messages: each fails cleanly with its own error.
TEST(DnsCodec, HostileMessagesFailCleanly) {
  // The two counts are single low bytes, enough for these messages. The flags 0x8180 mark a reply
  // with RD and RA.
  auto hdr = [](int qd, int an) { return Bytes({0, 1, 0x81, 0x80, 0, qd, 0, an, 0, 0, 0, 0}); };
  auto with = [](std::vector<uint8_t> v, std::initializer_list<int> tail) {
    for (int b : tail) v.push_back(static_cast<uint8_t>(b));
    return v;
  };
  // Answer record header after a root question: owner ".", type, class, TTL, rdlength.
  auto rr = [](int type, int rdlen) {
    // Eleven bytes: root owner, type, class 1, TTL 0 and the rdata length.
    return std::vector<int>{0, type >> 8, type & 0xFF, 0, 1, 0, 0, 0, 0, rdlen >> 8, rdlen & 0xFF};
  };
  // rdlen is given apart from the rdata so that a case can claim more or less than it supplies.
  auto answer = [&](int type, int rdlen, std::initializer_list<int> rdata) {
    auto v = with(hdr(1, 1), {0, 0, 1, 0, 1});
    for (int b : rr(type, rdlen)) v.push_back(static_cast<uint8_t>(b));
    for (int b : rdata) v.push_back(static_cast<uint8_t>(b));
    return v;
  };
  std::string l63(63, 'a');
  std::vector<uint8_t> long_name = hdr(1, 0);
  // Four labels at 64 bytes each plus the final zero make 257 octets, two over the limit, though
  // each label alone is legal.
  for (int i = 0; i < 4; ++i) {
    long_name.push_back(63);
    Append(long_name, l63);
  }
  long_name.push_back(0);
  // Pointer chains inside unknown rdata: a root byte then pointers, each to the previous.
  auto chain = [&](int hops) {
    auto v = with(hdr(1, 2), {0, 0, 1, 0, 1});
    // The type is one the codec keeps raw, so the pointers in this rdata are not followed when the
    // record itself is read. The owner of the second answer is what walks them.
    for (int b : rr(65280, 1 + 2 * hops)) v.push_back(static_cast<uint8_t>(b));
    size_t root = v.size();
    v.push_back(0);
    size_t prev = root;
    for (int i = 0; i < hops; ++i) {
      size_t at = v.size();
      // A pointer is two bytes: 11 in the top bits, then a 14-bit offset. The shift binds tighter
      // than the OR, so no parentheses are needed.
      v.push_back(static_cast<uint8_t>(0xC0 | prev >> 8));
      v.push_back(static_cast<uint8_t>(prev));
      prev = at;
    }
    // The owner is a pointer too and adds one jump, so chain(127) takes 128 of them.
    v.push_back(static_cast<uint8_t>(0xC0 | prev >> 8));  // owner of the second answer
    v.push_back(static_cast<uint8_t>(prev));
    // The rest of the second answer: an A record of class 1 with TTL 0 and four address bytes.
    for (int b : {0, 1, 0, 1, 0, 0, 0, 0, 0, 4, 1, 2, 3, 4}) v.push_back(static_cast<uint8_t>(b));
    return v;
  };

  struct Case {
    std::string what;
    std::vector<uint8_t> wire;
    const Error& err;
  } cases[] = {
      {"short header", Bytes({0, 1, 2, 3, 4}), ErrHeader()},
      {"pointer to itself", with(hdr(1, 0), {0xC0, 12, 0, 1, 0, 1}), ErrPointer()},
      {"forward pointer", with(hdr(1, 0), {0xC0, 40, 0, 1, 0, 1}), ErrPointer()},
      {"two-step loop", with(hdr(1, 0), {1, 'a', 0xC0, 12, 0, 1, 0, 1}), ErrPointer()},
      {"pointer cut", with(hdr(1, 0), {0xC0}), ErrBuf()},
      {"label type 0x40", with(hdr(1, 0), {0x41, 'a', 0, 0, 1, 0, 1}), ErrLabelType()},
      {"label past the end", with(hdr(1, 0), {20, 'a', 'b'}), ErrBuf()},
      {"name over 255 octets", long_name, ErrLongDomain()},
      {"question cut in its type", with(hdr(1, 0), {0, 0}), ErrBuf()},
      {"rdata past the end", answer(TypeA, 4, {192, 0}), ErrRdlength()},
      {"A of 5 bytes", answer(TypeA, 5, {1, 2, 3, 4, 5}), ErrRdata()},
      {"CNAME running past its rdata", answer(TypeCNAME, 2, {3, 'a', 'b', 'c', 0}), ErrBuf()},
      {"MX with spare rdata", answer(TypeMX, 5, {0, 1, 0, 9, 9}), ErrRdlength()},
      {"TXT string past rdata", answer(TypeTXT, 3, {5, 'a', 'b'}), ErrBuf()},
      {"subnet family 3", answer(TypeOPT, 8, {0, 8, 0, 4, 0, 3, 0, 0}), ErrEdnsFamily()},
      {"subnet /33", answer(TypeOPT, 12, {0, 8, 0, 8, 0, 1, 33, 0, 1, 2, 3, 4}), ErrEdnsNetmask()},
      {"option past rdata", answer(TypeOPT, 4, {0, 8, 0, 9}), ErrBuf()},
      {"svcb keys out of order",
       answer(TypeHTTPS, 16, {0, 1, 0, 0, 3, 0, 2, 1, 187, 0, 1, 0, 3, 2, 'h', '2'}), ErrSvcbOrder()},
      {"svcb port of 3 bytes", answer(TypeHTTPS, 10, {0, 1, 0, 0, 3, 0, 3, 1, 187, 0}), ErrSvcb()},
      {"128 pointer hops", chain(127), ErrTooManyPointers()},
  };
  // In the two-step loop the label at 12 is followed by a pointer at 14 back to 12. It points
  // backward, but into the name being read, and following it would never end. In the out-of-order
  // SVCB case key 3 (port 1 * 256 + 187 = 443) comes before key 1.
  for (auto& c : cases) {
    auto r = Unpack(c.wire);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(Is(r.error(), c.err)) << c.what << ": " << r.error().Text();
  }
  // 126 hops (plus the owner's pointer) is still a name.
  auto ok = Unpack(chain(126));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->answer.at(1).name, ".");
}

// Records kept as raw rdata whose names a sender compressed: each name is
// expanded on the way in, so the rdata holds no pointer into the message it
// came in and reads the same in any message it is packed into.
TEST(DnsCodec, NamesInRawRdataAreExpanded) {
  // A reply to "example.net. ANY"; "net" stands at offset 20.
  constexpr int P = -1;  // in rdata: a pointer to "net."
  auto reply = [](uint16_t type, const std::vector<int>& rdata) {
    // The length byte of example stands at 12, so that of net stands at 12 + 1 + 7 = 20, the
    // offset the pointers below use.
    std::vector<uint8_t> v = Bytes({0, 1, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 7});
    Append(v, "example");
    v.push_back(3);
    Append(v, "net");
    // The first five bytes finish the question: the end of the name, type 255 and class 1. The
    // answer follows, its owner a pointer to 12 and its TTL 60.
    for (int b : {0, 0, 255, 0, 1, 0xC0, 12, type >> 8, type & 0xFF, 0, 1, 0, 0, 0, 60})
      v.push_back(static_cast<uint8_t>(b));
    std::vector<uint8_t> rd;
    for (int b : rdata)
      if (b == P)
        rd.insert(rd.end(), {0xC0, 20});
      else
        rd.push_back(static_cast<uint8_t>(b));
    // The length is taken after each P has become two bytes, so it matches the rdata as sent. A
    // case that should fail has to do so through its contents.
    v.push_back(static_cast<uint8_t>(rd.size() >> 8));
    v.push_back(static_cast<uint8_t>(rd.size()));
    v.insert(v.end(), rd.begin(), rd.end());
    return v;
  };
  // Builds the expected rdata: each P becomes the five bytes of net spelled out, where the wire
  // had two, so the result grows by three bytes per pointer.
  auto expanded = [](const std::vector<int>& rdata) {
    std::vector<uint8_t> out;
    for (int b : rdata)
      if (b == P)
        out.insert(out.end(), {3, 'n', 'e', 't', 0});
      else
        out.push_back(static_cast<uint8_t>(b));
    return out;
  };
  // The 18 fixed bytes that stand before the signer's name: type covered, algorithm, labels,
  // original TTL, expiration, inception and key tag.
  const std::vector<int> sig_fields = {0, 1, 8, 2, 0, 0, 0, 60, 0x65, 0, 0, 0, 0x64, 0, 0, 0, 0x12, 0x34};
  auto cat = [](std::vector<int> a, const std::vector<int>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    uint16_t type;
    std::vector<int> rdata;
  } cases[] = {
      // order, preference, flags "U", service "E2U+sip", empty regexp, replacement.
      {TypeNAPTR, {0, 10, 0, 20, 1, 'U', 7, 'E', '2', 'U', '+', 's', 'i', 'p', 0, 1, 'b', P}},
      {TypeMB, {1, 'h', P}},
      {TypeMG, {1, 'h', P}},
      {TypeMR, {1, 'h', P}},
      {TypeMD, {1, 'h', P}},
      {TypeMF, {1, 'h', P}},
      {TypeDNAME, {P}},
      {TypeNSAPPTR, {1, 'h', P}},
      {TypeMINFO, {1, 'r', P, 1, 'e', P}},
      {TypeRP, {1, 'm', P, 1, 't', P}},
      {TypeTALINK, {1, 'p', P, 1, 'n', P}},
      {TypeAFSDB, {0, 1, 1, 'h', P}},
      {TypeRT, {0, 1, 1, 'h', P}},
      {TypeKX, {0, 1, 1, 'h', P}},
      {TypeLP, {0, 1, 1, 'h', P}},
      {TypePX, {0, 5, 1, 'a', P, 1, 'b', P}},
      {TypeRRSIG, cat(cat(sig_fields, {1, 's', P}), {9, 8, 7})},
      {TypeSIG, cat(sig_fields, {1, 's', P})},
      {TypeNSEC, {1, 'n', P, 0, 1, 0x40}},
      {TypeNXT, {1, 'n', P, 0x40}},
      {TypeTKEY, {1, 'k', P, 0, 0, 0, 1, 0, 0, 0, 2, 0, 3, 0, 0, 0, 0, 0, 0}},
      {TypeTSIG, {1, 'k', P, 0, 0, 0, 0, 0, 1, 1, 44, 0, 0, 0, 1, 0, 0, 0, 0}},
      // Prefix length 64: 8 suffix octets, then the prefix name; 0: no name.
      {TypeA6, {64, 1, 2, 3, 4, 5, 6, 7, 8, 1, 'p', P}},
      {TypeA6, {0, 0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      // Gateways: a name (type 3), an IPv4 address (type 1), none (type 0).
      {TypeIPSECKEY, {10, 3, 2, 1, 'g', P, 0xAA, 0xBB}},
      {TypeIPSECKEY, {10, 1, 2, 192, 0, 2, 1, 0xC0, 20}},
      {TypeAMTRELAY, {10, 0x83, 1, 'r', P}},
      {TypeAMTRELAY, {10, 0x80}},
      // HIT of 2, key of 3, two rendezvous servers.
      {TypeHIP, {2, 2, 0, 3, 0xC0, 20, 1, 2, 3, 1, 'r', P, P}},
  };
  for (const auto& c : cases) {
    // The size of the list tells apart rows that share a type, such as the two for A6.
    const std::string what = TypeToString(c.type) + " " + std::to_string(c.rdata.size());
    auto m = Unpack(reply(c.type, c.rdata));
    ASSERT_TRUE(m) << what << ": " << m.error().Text();
    const Unknown* u = m->answer.at(0).As<Unknown>();
    ASSERT_NE(u, nullptr) << what;
    // Some rows hold 0xC0, 20 where no name stands, in the HIP identity tag and in the key after
    // an IPv4 gateway. Those bytes must come back unchanged, so replacing every pointer-like pair
    // would fail here.
    EXPECT_EQ(u->rdata, expanded(c.rdata)) << what;
    // Packed after another question ("net" now elsewhere), with and without
    // compression: the same rdata comes back.
    m->question.at(0).name = "a.longer.question.example.";
    for (bool compress : {true, false}) {
      auto back = Unpack(PackWith(*m, compress).value());
      ASSERT_TRUE(back) << what << ": " << back.error().Text();
      EXPECT_EQ(back->answer.at(0).As<Unknown>()->rdata, expanded(c.rdata))
          << what << " compress " << compress;
    }
  }

  // Names that cannot be read refuse the message, as in modelled types.
  struct Bad {
    std::string what;
    uint16_t type;
    std::vector<int> rdata;
    const Error& err;
  } bad[] = {
      {"forward pointer", TypeNAPTR, {0, 1, 0, 1, 0, 0, 0, 0xC0, 200}, ErrPointer()},
      {"name past the rdata", TypeRP, {1, 'm', P, 5, 'x'}, ErrBuf()},
      {"string past the rdata", TypeNAPTR, {0, 1, 0, 1, 9, 'U'}, ErrBuf()},
      {"fields cut", TypeRRSIG, {0, 1, 8}, ErrBuf()},
      {"gateway of unknown type", TypeIPSECKEY, {10, 7, 2, 0xC0, 20}, ErrRdata()},
      {"prefix past 128", TypeA6, {129, 0}, ErrRdata()},
      {"name then spare bytes", TypeAFSDB, {0, 1, P, 9}, ErrRdlength()},
  };
  // The rows fail at different points: while following a pointer, inside a name, string or fixed
  // field, on a bad selector (gateway type 7, prefix length 129), or on a byte left over after the
  // last name.
  for (const auto& b : bad) {
    auto r = Unpack(reply(b.type, b.rdata));
    ASSERT_FALSE(r) << b.what;
    EXPECT_TRUE(Is(r.error(), b.err)) << b.what << ": " << r.error().Text();
  }

  // A type not known to hold names keeps its bytes, pointer-like or not.
  auto raw = Unpack(reply(65280, {0xC0, 20}));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->answer.at(0).As<Unknown>()->rdata, Bytes({0xC0, 20}));
}

TEST(DnsCodec, CountsLargerThanTheMessageAreTolerated) {
  // A cut reply: header promises 1 question and 5 answers, one answer is there.
  Msg r = Query("example.com.", TypeA);
  r.response = true;
  r.answer.push_back(RR::Make("example.com.", 1, A{IP("192.0.2.9")}));
  auto w = Pack(r).value();
  // Bytes 6 and 7 hold the answer count, so this raises it from 1 to 5 and leaves the records as
  // they are.
  w[7] = 5;
  auto back = Unpack(w);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->answer.size(), 1u);
  // Only the header: no sections, no error.
  auto bare = Unpack(std::span(w).first(12));
  ASSERT_TRUE(bare);
  EXPECT_TRUE(bare->question.empty());
}

TEST(DnsCodec, PackRejectsBadRecords) {
  struct {
    RR rr;
    const Error& err;
  } cases[] = {
      {RR::Make("a.", 1, A{IP("2001:db8::1")}), ErrRdata()},
      {RR::Make("a.", 1, AAAA{}), ErrRdata()},
      {RR::Make("a.", 1, TXT{{std::string(256, 'x')}}), ErrRdata()},
      {RR::Make("a.", 1, HTTPS{{1, ".", {SvcbPort{1}, SvcbPort{2}}}}), ErrSvcb()},
      {RR::Make("a.", 1, HTTPS{{1, ".", {SvcbAlpn{{std::string(256, 'h')}}}}}), ErrSvcb()},
      {RR::Make("a.", 1, OPT{{EdnsSubnet{1, 33, 0, IP("192.0.2.1")}}}), ErrEdnsNetmask()},
      {RR::Make("a.", 1, OPT{{EdnsSubnet{1, 24, 0, IP("2001:db8::")}}}), ErrEdnsAddress()},
      {RR::Make("a.", 1, OPT{{EdnsSubnet{0, 8, 0, {}}}}), ErrEdnsFamily()},
      {RR::Make("a.", 1, MX{1, "mail"}), ErrFqdn()},
  };
  for (auto& c : cases) {
    // The message has no question, so the error can come only from the record under test.
    Msg m;
    m.answer.push_back(c.rr);
    auto r = Pack(m);
    ASSERT_FALSE(r) << c.rr.String();
    EXPECT_TRUE(Is(r.error(), c.err)) << c.rr.String() << ": " << r.error().Text();
  }
}

TEST(DnsCodec, SvcbParamsPackInKeyOrder) {
  HTTPS h;
  h.priority = 1;
  h.target = ".";
  // Keys go in as 3, 1, 0 and must come out as 0, 1, 3.
  h.value = {SvcbPort{443}, SvcbAlpn{{"h2"}}, SvcbMandatory{{SvcbPortKey, SvcbAlpnKey}}};
  Msg m;
  m.answer.push_back(RR::Make("a.", 1, h));
  auto back = Unpack(Pack(m).value()).value();
  const auto& v = back.answer[0].As<HTTPS>()->value;
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(SvcbKey(v[0]), SvcbMandatoryKey);
  // Sorting applies to the parameters and not to the list inside mandatory, which keeps port
  // before alpn.
  EXPECT_EQ(std::get<SvcbMandatory>(v[0]).keys, (std::vector<uint16_t>{SvcbPortKey, SvcbAlpnKey}));
  EXPECT_EQ(SvcbKey(v[2]), SvcbPortKey);
  // ALPN ids with a comma or backslash are escaped twice in the text form.
  EXPECT_EQ(SvcbValueString(SvcbAlpn{{"a,b", "c\\d", "e f"}}), "a\\\\\\044b,c\\\\\\092d,e\\ f");
}

TEST(DnsCodec, ClientSubnet) {
  struct {
    std::string addr;
    int bits;
    uint16_t family;
    std::vector<uint8_t> address_on_wire;
  } cases[] = {
      {"192.0.2.0", 24, 1, Bytes({192, 0, 2})},
      {"192.0.2.77", 20, 1, Bytes({192, 0, 0})},  // bits past the prefix are zero
      {"2001:db8::", 32, 2, Bytes({0x20, 0x01, 0x0d, 0xb8})},
      {"1.2.3.4", 32, 1, Bytes({1, 2, 3, 4})},
      {"2001:db8::1", 0, 2, {}},
  };
  for (auto& c : cases) {
    Msg q = Query("example.com.", TypeA);
    ASSERT_TRUE(SetClientSubnet(q, IP(c.addr), c.bits, false));
    ASSERT_EQ(q.extra.size(), 1u);
    const RR& opt = q.extra[0];
    EXPECT_EQ(opt.name, ".");
    // SetClientSubnet had to add this OPT record itself, with class 0, so it advertises no UDP
    // size.
    EXPECT_EQ(opt.cls, 0);
    EXPECT_EQ(opt.ttl, 0u);
    auto w = Pack(q).value();
    // The option closes the message: code 8, length, family, source, scope, address.
    std::vector<uint8_t> want = {0, 8, 0, static_cast<uint8_t>(4 + c.address_on_wire.size()), 0,
                                 static_cast<uint8_t>(c.family), static_cast<uint8_t>(c.bits), 0};
    want.insert(want.end(), c.address_on_wire.begin(), c.address_on_wire.end());
    ASSERT_GE(w.size(), want.size());
    // The query holds nothing after its OPT record, so the option can be compared with the tail of
    // the message. For /24 the length field is 4 + 3 = 7.
    EXPECT_TRUE(std::equal(want.begin(), want.end(), w.end() - static_cast<ptrdiff_t>(want.size()))) << c.addr;
    Msg back = Unpack(w).value();
    const EdnsSubnet* s = FindSubnet(back);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->family, c.family);
    EXPECT_EQ(s->source_netmask, c.bits);
  }

  // Received with bits past the prefix set (and a spare byte): read as the prefix.
  std::vector<uint8_t> sloppy = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 41, 4, 0xd0, 0, 0, 0, 0, 0, 11,
                                 0, 8, 0, 7, 0, 1, 12, 0, 192, 255, 2};
  Msg got = Unpack(sloppy).value();
  ASSERT_NE(FindSubnet(got), nullptr);
  EXPECT_EQ(FindSubnet(got)->address, IP("192.240.0.0"));
  EXPECT_EQ(FindSubnet(got)->source_netmask, 12);

  // An OPT record followed by another record: the option joins that OPT.
  Msg q = Query("example.com.", TypeA);
  SetEdns0(q, 4096, true);
  // The extra record puts the OPT first and not last, so the helper has to search for it.
  q.extra.push_back(RR::Make("glue.example.", 1, A{IP("192.0.2.3")}));
  ASSERT_TRUE(SetClientSubnet(q, IP("198.51.100.0"), 24, false));
  EXPECT_EQ(std::count_if(q.extra.begin(), q.extra.end(), [](const RR& r) { return r.type == TypeOPT; }), 1);
  EXPECT_EQ(OptUDPSize(q.extra[0]), 4096);
  EXPECT_TRUE(OptDo(q.extra[0]));

  // An existing option stays unless overridden; an override keeps the scope.
  q.extra[0].As<OPT>()->options[0] = EdnsSubnet{1, 16, 12, IP("203.0.113.0")};
  // The refusal must leave the old option as it was, which the next line checks through its prefix
  // length.
  EXPECT_FALSE(SetClientSubnet(q, IP("2001:db8::"), 56, false));
  EXPECT_EQ(FindSubnet(q)->source_netmask, 16);
  EXPECT_TRUE(SetClientSubnet(q, IP("2001:db8::"), 56, true));
  const EdnsSubnet* s = FindSubnet(q);
  EXPECT_EQ(s->family, 2);
  EXPECT_EQ(s->source_netmask, 56);
  // The scope is still the 12 set above: a fresh option would have had 0.
  EXPECT_EQ(s->source_scope, 12);
  EXPECT_EQ(s->address, IP("2001:db8::"));
  // The override rewrote the option in place and did not add a second one.
  EXPECT_EQ(q.extra[0].As<OPT>()->options.size(), 1u);
}

TEST(DnsCodec, EdnsHelpers) {
  Msg q = Query("example.com.", TypeA);
  EXPECT_EQ(IsEdns0(q), nullptr);
  EXPECT_EQ(UDPReplySize(q), 512u);
  SetEdns0(q, 1232, true);
  // With a record in front, the lookups below cannot succeed by looking at the first entry alone.
  q.extra.insert(q.extra.begin(), RR::Make("glue.", 5, A{IP("192.0.2.3")}));
  ASSERT_NE(IsEdns0(q), nullptr);
  EXPECT_EQ(UDPReplySize(q), 1232u);
  OptSetUDPSize(*IsEdns0(q), 100);
  EXPECT_EQ(UDPReplySize(q), 512u);  // sizes below 512 count as 512
  RR& opt = *IsEdns0(q);
  OptSetVersion(opt, 1);
  OptSetExtendedRcode(opt, RcodeBadCookie);
  EXPECT_EQ(OptVersion(opt), 1);
  // DO shares the TTL field with the version and the rcode, so this shows that setting those two
  // left it alone.
  EXPECT_TRUE(OptDo(opt));
  // Only the bits above the low four are stored in the OPT record, hence the mask.
  EXPECT_EQ(OptExtendedRcode(opt), RcodeBadCookie & ~0xF);
  StripOPT(q);
  ASSERT_EQ(q.extra.size(), 1u);
  EXPECT_EQ(q.extra[0].name, "glue.");
}

TEST(DnsCodec, ReplyHelpers) {
  Msg q = Query("example.com.", TypeAAAA);
  // The second question must not reach the reply, which takes only the first.
  q.question.push_back(Question{"second.example.", TypeA, ClassINET});
  q.checking_disabled = true;
  Msg r;
  SetRcode(r, q, RcodeServerFailure);
  EXPECT_EQ(r.id, q.id);
  EXPECT_TRUE(r.response);
  EXPECT_TRUE(r.recursion_desired);
  EXPECT_TRUE(r.checking_disabled);
  EXPECT_EQ(r.rcode, RcodeServerFailure);
  ASSERT_EQ(r.question.size(), 1u);
  EXPECT_EQ(r.question[0], q.question[0]);
  EXPECT_TRUE(CheckId(q, r));

  // Other opcodes copy neither RD nor CD.
  q.opcode = OpcodeNotify;
  // A fresh message is needed: for opcodes other than QUERY, SetReply leaves RD and CD as they
  // were, so reusing r would show the flags set earlier.
  Msg n;
  SetReply(n, q);
  EXPECT_EQ(n.opcode, OpcodeNotify);
  EXPECT_FALSE(n.recursion_desired);
  EXPECT_FALSE(n.checking_disabled);

  // The cast wraps 65535 to 0, so the two ids differ for any starting value.
  n.id = static_cast<uint16_t>(q.id + 1);
  auto mismatch = CheckId(q, n);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Text(), "dns: id mismatch");

  // Ids are random.
  std::set<uint16_t> ids;
  for (int i = 0; i < 32; ++i) ids.insert(Id());
  // Repeats among 32 draws from 65536 values are possible, so the test asks for more than 16
  // distinct ids and not for all 32.
  EXPECT_GT(ids.size(), 16u);
}

TEST(DnsCodec, TTLRewriting) {
  auto msg = [](std::vector<uint32_t> ttls) {
    Msg m;
    for (uint32_t t : ttls) m.answer.push_back(RR::Make("a.", t, A{IP("192.0.2.1")}));
    return m;
  };
  auto ttls = [](const Msg& m) {
    std::vector<uint32_t> v;
    for (const RR& rr : m.answer) v.push_back(rr.ttl);
    return v;
  };
  struct {
    std::vector<uint32_t> before;
    uint32_t remaining;
    std::vector<uint32_t> after;
  } cases[] = {
      {{300, 60}, 50, {290, 50}},   // offsets above the smallest are kept
      {{300, 60}, 0, {240, 1}},     // never 0
      {{300, 60}, 60, {300, 60}},   // already there
      {{300, 60}, 100, {300, 60}},  // never raised
      {{}, 10, {}},
  };
  // For remaining 0 the delta is 60: 300 becomes 240, and 60 becomes 0, which is raised to 1. For
  // remaining 100 the results would be 340 and 100, both above the old TTLs, so the old ones stay.
  for (auto& c : cases) {
    Msg m = msg(c.before);
    UpdateMsgTTL(m, c.remaining);
    EXPECT_EQ(ttls(m), c.after);
  }
  EXPECT_EQ(MinimalTTL(msg({300, 60, 90}).answer), 60u);
  EXPECT_EQ(MinimalTTL({}), 0u);

  Msg m = msg({300, 60});
  m.ns.push_back(RR::Make("a.", 7, NS{"ns.a."}));
  // The OPT is added before the address record, so it is extra[0] below and the address record is
  // extra[1].
  SetEdns0(m, 1232, true);
  m.extra.push_back(RR::Make("ns.a.", 9, A{IP("192.0.2.2")}));
  SetMsgTTL(m, 5);
  EXPECT_EQ(ttls(m), (std::vector<uint32_t>{5, 5}));
  EXPECT_EQ(m.ns[0].ttl, 5u);
  EXPECT_EQ(m.extra[1].ttl, 5u);
  EXPECT_TRUE(OptDo(m.extra[0]));  // OPT flags untouched
  // A maximum of 0 means no upper bound, so the TTLs of 5 rise to 10 and are not cut to 0.
  ClampMsgTTL(m, 10, 0);
  EXPECT_EQ(m.answer[0].ttl, 10u);
  m = msg({1, 100000});
  ClampMsgTTL(m, 30, 3600);
  EXPECT_EQ(ttls(m), (std::vector<uint32_t>{30, 3600}));
}

// The loop index becomes the last two octets of the address, so answers differ from each other for
// n up to 65536 and a dropped or moved one shows up.
Msg BigReply(const Msg& q, int n) {
  Msg r;
  SetReply(r, q);
  for (int i = 0; i < n; ++i)
    r.answer.push_back(RR::Make(q.question[0].name, 60, A{netip::Addr::V4({10, 0, static_cast<uint8_t>(i >> 8),
                                                                          static_cast<uint8_t>(i)})}));
  return r;
}

TEST(DnsCodec, TruncateToUdpSize) {
  // Without EDNS: 512 bytes, records dropped from the end, TC set.
  Msg q = Query("a-rather-long-name-for-the-test.example.com.", TypeA);
  Msg r = BigReply(q, 60);
  Msg whole = r;
  Truncate(r, UDPReplySize(q));
  EXPECT_TRUE(r.truncated);
  EXPECT_TRUE(r.compress);
  auto w = Pack(r).value();
  EXPECT_LE(w.size(), 512u);
  // Header and question take 12 + 49 = 61 bytes, and a compressed answer takes 16. So 28 answers
  // make 509 bytes, and a 29th would make 525.
  EXPECT_GT(w.size(), 512u - 16);  // as many as fit
  ASSERT_LT(r.answer.size(), whole.answer.size());
  for (size_t i = 0; i < r.answer.size(); ++i) EXPECT_EQ(r.answer[i].String(), whole.answer[i].String());

  // With EDNS the advertised size counts and the OPT record stays last.
  SetEdns0(q, 1232, false);
  r = BigReply(q, 200);
  r.extra.push_back(MakeOPT(1232, false));
  r.extra.push_back(RR::Make("glue.example.", 60, A{IP("192.0.2.2")}));
  Truncate(r, UDPReplySize(q));
  w = Pack(r).value();
  EXPECT_LE(w.size(), 1232u);
  // The OPT record takes 11 bytes, leaving 1221 for the rest. 72 answers reach 61 + 72 * 16 =
  // 1213, and with the OPT the message is 1224 bytes.
  EXPECT_GT(w.size(), 1232u - 16);
  EXPECT_TRUE(r.truncated);
  // The address record is gone although it might have fitted by itself: once an answer overflows,
  // no later section gets anything.
  ASSERT_EQ(r.extra.size(), 1u);
  EXPECT_EQ(r.extra.back().type, TypeOPT);

  // A reply that fits is left whole and uncompressed; sizes below 512 count as 512.
  r = BigReply(q, 5);
  Msg before = r;
  // The limit of 100 is raised to 512, which five uncompressed answers stay under.
  Truncate(r, 100);
  EXPECT_FALSE(r.truncated);
  EXPECT_FALSE(r.compress);
  EXPECT_EQ(r.String(), before.String());

  // Compression alone can make a reply fit: nothing dropped, no TC.
  q = Query("a-rather-long-name-for-the-test.example.com.", TypeA);
  r = BigReply(q, 25);  // ~1400 bytes uncompressed, ~460 compressed
  ASSERT_GT(PackWith(r, false)->size(), 512u);
  Truncate(r, 512);
  // Compressed, 25 answers take 61 + 25 * 16 = 461 bytes.
  EXPECT_EQ(r.answer.size(), 25u);
  EXPECT_FALSE(r.truncated);
  EXPECT_LE(Pack(r)->size(), 512u);

  // Only additional records over the limit: they go, and TC is still set.
  r = BigReply(q, 25);
  for (int i = 0; i < 30; ++i) r.extra.push_back(RR::Make("x" + std::to_string(i) + ".example.", 1, TXT{{"pad"}}));
  // The answers are measured first and use 461 of the 512 bytes, so the cut falls among the 30 TXT
  // records.
  Truncate(r, 512);
  EXPECT_EQ(r.answer.size(), 25u);
  EXPECT_LT(r.extra.size(), 30u);
  EXPECT_TRUE(r.truncated);
}

TEST(DnsCodec, Framing) {
  std::vector<uint8_t> msg = {1, 2, 3};
  auto f = Frame(msg).value();
  EXPECT_EQ(f, Bytes({0, 3, 1, 2, 3}));
  f.push_back(0);  // the start of the next frame
  auto v = NextFrame(f);
  ASSERT_TRUE(v);
  EXPECT_EQ(std::vector<uint8_t>(v->msg.begin(), v->msg.end()), msg);
  // Two length bytes plus three of message; the trailing byte is not counted.
  EXPECT_EQ(v->consumed, 5u);
  // One byte is left, too few for the length prefix.
  EXPECT_FALSE(NextFrame(std::span(f).subspan(5)));
  // The prefix promises three bytes and only two are there, so the frame is not complete yet.
  EXPECT_FALSE(NextFrame(std::span(f).first(4)));
  // 70000 does not fit the 16-bit length prefix, whose largest value is 65535.
  std::vector<uint8_t> big(70000);
  EXPECT_TRUE(Is(Frame(big).error(), ErrMsgTooLong()));
}

}  // namespace
}  // namespace zarvo::dnsmsg
