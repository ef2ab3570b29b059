/*
 * Checks the metadata a flow carries: how a destination is read from text or from an address
 * object, how it prints, what the predicates answer, and how it is copied, swapped and written as
 * JSON. Most tests are tables of cases that fill a fresh Metadata, make one call and compare the
 * fields or texts. The rule running through the setters is that a destination is either a name or
 * an address, so setting one clears the other. IPv4-mapped IPv6 addresses are the other recurring
 * concern, since setters and endpoint methods turn them into plain IPv4.
 */
#include "engine/constant/metadata.h"

#include <gtest/gtest.h>

#include "engine/common/value/json.h"

namespace zarvo::constant {
namespace {

// Dereferences the parse result unchecked, so pass only literals that are valid addresses.
netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

// Every case starts from an old name, address and port. A success has to replace all three, so a
// leftover shows up at once, and a refused text has to leave all three as they were.
TEST(MetadataTest, SetRemoteAddress) {
  struct Case {
    std::string in;
    bool ok;
    std::string host, ip;
    uint16_t port;
    std::string remote;
  };
  // A port that is no number from 0 to 65535 is not an error: http, 70000 and -1 all read as port
  // 0 and the name is kept. Only a text with no port at all is refused.
  std::vector<Case> cases = {
      {"1.2.3.4:80", true, "", "1.2.3.4", 80, "1.2.3.4:80"},
      {"[::ffff:10.0.0.1]:443", true, "", "10.0.0.1", 443, "10.0.0.1:443"},
      {"[::ffff:1.2.3.4]:53", true, "", "1.2.3.4", 53, "1.2.3.4:53"},
      {"[2001:db8::1]:53", true, "", "2001:db8::1", 53, "[2001:db8::1]:53"},
      {"[fe80::1%eth0]:53", true, "", "fe80::1%eth0", 53, "[fe80::1%eth0]:53"},
      {"example.com:8080", true, "example.com", "invalid IP", 8080, "example.com:8080"},
      {"example.com:http", true, "example.com", "invalid IP", 0, "example.com:0"},
      {"example.com:70000", true, "example.com", "invalid IP", 0, "example.com:0"},
      {"example.com:-1", true, "example.com", "invalid IP", 0, "example.com:0"},
      // A bracketed host that is no address is still a name, and prints back
      // in brackets.
      {"[a:b]:80", true, "a:b", "invalid IP", 80, "[a:b]:80"},
      {":80", true, "", "invalid IP", 80, "<nil>:80"},
      {"example.com", false, "old", "9.9.9.9", 9, "old:9"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.in);
    Metadata m;
    m.Host = "old";
    m.DstIP = IP("9.9.9.9");
    m.DstPort = 9;
    auto r = m.SetRemoteAddress(c.in);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      // The expected text is fixed because example.com is the one refused input; another refused
      // case would need its own error text in the table.
      EXPECT_EQ(r.error().Text(), "address example.com: missing port in address");
    }
    EXPECT_EQ(m.Host, c.host);
    EXPECT_EQ(m.DstIP.ToString(), c.ip);
    EXPECT_EQ(m.DstPort, c.port);
    EXPECT_EQ(m.RemoteAddress(), c.remote);
  }
}

// Covers each kind of address object the setter can be given. A nil address succeeds and changes
// nothing, while an object that yields neither an address nor a host and port fails and also
// changes nothing.
TEST(MetadataTest, SetRemoteAddrByAddressKind) {
  struct Case {
    std::string name;
    NetAddr addr;
    bool ok;
    std::string remote;  // after the call; "old:9" means unchanged
  };
  const netip::AddrPort mapped(IP("::ffff:192.0.2.1"), 443);
  // A labelled address that carries an endpoint uses the endpoint and ignores its label. Without
  // one the label itself is read as host and port, so site.test:853 works and pipe, which has no
  // port, is refused.
  std::vector<Case> cases = {
      {"none", NetAddr(), true, "old:9"},
      {"endpoint", netip::AddrPort(IP("192.0.2.1"), 80), true, "192.0.2.1:80"},
      {"mapped endpoint", mapped, true, "192.0.2.1:443"},
      {"v6 endpoint", netip::AddrPort(IP("2001:db8::2"), 53), true, "[2001:db8::2]:53"},
      // Port 0 goes through the text: the address still arrives.
      {"endpoint port 0", netip::AddrPort(IP("192.0.2.1"), 0), true, "192.0.2.1:0"},
      // No address and no name: nothing to read, nothing written.
      {"endpoint without address", netip::AddrPort(netip::Addr(), 80), false, "old:9"},
      {"label with real endpoint", net::CustomAddr("udp", "label", mapped), true, "192.0.2.1:443"},
      {"label with text", net::CustomAddr("udp", "site.test:853"), true, "site.test:853"},
      {"label without endpoint", net::CustomAddr("pipe", "pipe"), false, "old:9"},
      {"name", FqdnAddr{"site.test", 8443}, true, "site.test:8443"},
      {"name port 0", FqdnAddr{"site.test", 0}, true, "site.test:0"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata m;
    m.Host = "old";
    m.DstPort = 9;
    auto r = m.SetRemoteAddr(c.addr);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(m.RemoteAddress(), c.remote);
    // A name and an address never stand side by side after a set.
    if (c.ok && !c.addr.IsNil()) {
      // The two flags differ only when exactly one of name and address is present, so this also
      // fails when both are missing.
      EXPECT_NE(m.Host.empty(), !m.DstIP.IsValid());
    }
  }
}

// The four texts differ in what they fall back to: an unset destination prints as <nil>, an unset
// source as invalid IP.
TEST(MetadataTest, TextForms) {
  struct Case {
    std::string name;
    Metadata m;
    std::string string, remote, source, detail;
  };
  // Lets a case fill in a Metadata within the table: f edits a fresh value by reference and the
  // result is returned.
  auto with = [](auto f) {
    Metadata m;
    f(m);
    return m;
  };
  // A client 1.2.3.4:5555 with what is known of its owner.
  auto client = [](std::string process, uint32_t uid, Type type = Type::HTTP) {
    Metadata m;
    m.SrcIP = IP("1.2.3.4");
    m.SrcPort = 5555;
    m.Process = std::move(process);
    m.Uid = uid;
    m.Type = type;
    return m;
  };
  // The owner part lists only what is known, and uid 0 counts as unknown, so curl with uid 0 gives
  // (curl) and no name with uid 1000 gives (uid=1000). With neither, the parentheses go too. An
  // INNER flow prints the engine's name in place of address and owner.
  std::vector<Case> cases = {
      {"empty", Metadata{}, "<nil>", "<nil>:0", "invalid IP:0", "invalid IP:0"},
      {"host wins over address", with([](Metadata& m) {
         m.Host = "site.test";
         m.DstIP = IP("192.0.2.1");
         m.DstPort = 443;
       }),
       "site.test", "site.test:443", "invalid IP:0", "invalid IP:0"},
      {"v6 source and destination", with([](Metadata& m) {
         m.DstIP = IP("2001:db8::1");
         m.DstPort = 443;
         m.SrcIP = IP("::1");
         m.SrcPort = 5555;
       }),
       "2001:db8::1", "[2001:db8::1]:443", "[::1]:5555", "[::1]:5555"},
      {"no owner", client("", 0), "<nil>", "<nil>:0", "1.2.3.4:5555", "1.2.3.4:5555"},
      {"process only", client("curl", 0), "<nil>", "<nil>:0", "1.2.3.4:5555", "1.2.3.4:5555(curl)"},
      {"uid only", client("", 1000), "<nil>", "<nil>:0", "1.2.3.4:5555", "1.2.3.4:5555(uid=1000)"},
      {"process and uid", client("curl", 1000), "<nil>", "<nil>:0", "1.2.3.4:5555",
       "1.2.3.4:5555(curl, uid=1000)"},
      {"inner flows name the engine", client("curl", 1000, Type::INNER), "<nil>", "<nil>:0", "1.2.3.4:5555",
       "harlun"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.m.String(), c.string);
    EXPECT_EQ(c.m.RemoteAddress(), c.remote);
    EXPECT_EQ(c.m.SourceAddress(), c.source);
    EXPECT_EQ(c.m.SourceDetail(), c.detail);
  }
}

TEST(MetadataTest, Predicates) {
  struct Case {
    std::string host;
    std::string ip;  // "" for unset
    bool resolved, valid;
    uint8_t atyp;
  };
  // AddrType looks at the name first: with a name set, or with nothing set, it is 3 even if an
  // address is known. Only a flow without a name gets 1 for IPv4 or 4 for IPv6.
  const Case cases[] = {
      {"", "", false, false, 3},
      {"site.test", "", false, true, 3},
      {"site.test", "192.0.2.1", true, true, 3},
      {"", "192.0.2.1", true, true, 1},
      {"", "2001:db8::1", true, true, 4},
      // A mapped address is an IPv6 one until it is unmapped.
      {"", "::ffff:192.0.2.1", true, true, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + "/" + c.ip);
    Metadata m;
    m.Host = c.host;
    // The address stays unset for an empty text, which IP() could not parse.
    if (!c.ip.empty()) m.DstIP = IP(c.ip);
    EXPECT_EQ(m.Resolved(), c.resolved);
    EXPECT_EQ(m.Valid(), c.valid);
    EXPECT_EQ(m.AddrType(), c.atyp);
  }

  Metadata m;
  // A source counts as valid only with both an address and a nonzero port, so the fields are
  // filled one at a time.
  EXPECT_FALSE(m.SourceValid());
  m.SrcIP = IP("192.0.2.9");
  EXPECT_FALSE(m.SourceValid());  // port 0
  m.SrcPort = 1;
  EXPECT_TRUE(m.SourceValid());

  m.Host = "named.test";
  EXPECT_EQ(m.RuleHost(), "named.test");
  // Once a sniffed name is present it takes precedence over Host for rules, although Host is still
  // set.
  m.SniffHost = "sniffed.test";
  EXPECT_EQ(m.RuleHost(), "sniffed.test");
}

// The mapped addresses are written straight into the fields, past the setters, so the endpoint
// methods have to unmap them themselves.
TEST(MetadataTest, EndpointsUnmapAndUDPAddrNeedsUDPAndAnIP) {
  Metadata m;
  m.DstIP = IP("::ffff:192.0.2.1");
  m.DstPort = 53;
  m.SrcIP = IP("::ffff:10.0.0.2");
  m.SrcPort = 4000;
  EXPECT_EQ(m.AddrPort().ToString(), "192.0.2.1:53");
  EXPECT_EQ(m.SourceAddrPort().ToString(), "10.0.0.2:4000");
  EXPECT_FALSE(m.UDPAddr()) << "a TCP flow has no UDP address";
  // A fresh Metadata counts as TCP, so the same address yields a UDP endpoint only after this
  // change.
  m.NetWork = NetWork::UDP;
  ASSERT_TRUE(m.UDPAddr());
  EXPECT_EQ(m.UDPAddr()->ToString(), "192.0.2.1:53");

  // Setting a name clears the address, so UDPAddr is empty again although the network is still
  // UDP. Setting an address then brings it back and clears the name.
  ASSERT_TRUE(m.SetRemoteAddress("host.test:53"));
  EXPECT_FALSE(m.UDPAddr());
  ASSERT_TRUE(m.SetRemoteAddr(netip::AddrPort(netip::Addr::V4Loopback(), 53)));
  ASSERT_TRUE(m.UDPAddr());
  EXPECT_EQ(m.UDPAddr()->ToString(), "127.0.0.1:53");
  EXPECT_TRUE(m.Host.empty());
}

// Pure returns the very pointer it was given unless the mode is Mapping or Hosts and an address is
// known. Then it returns a copy without the name.
TEST(MetadataTest, PureDropsTheNameOnlyForAddressedMappedFlows) {
  struct Case {
    DNSMode mode;
    bool with_ip;
    bool copied;
  };
  const Case cases[] = {
      {DNSMode::Normal, true, false}, {DNSMode::FakeIP, true, false},   {DNSMode::Mapping, true, true},
      {DNSMode::Hosts, true, true},   {DNSMode::Mapping, false, false}, {DNSMode::Hosts, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(String(c.mode)) + (c.with_ip ? " with ip" : " without ip"));
    auto m = std::make_shared<Metadata>();
    m->DNSMode = c.mode;
    m->Host = "site.test";
    m->DstPort = 443;
    if (c.with_ip) m->DstIP = IP("192.0.2.1");
    MetadataPtr p = Pure(m);
    // Compares pointers, not contents. The original must keep its name in both outcomes, because
    // others may hold the same object.
    EXPECT_EQ(p != m, c.copied);
    EXPECT_EQ(p->Host, c.copied ? "" : "site.test");
    EXPECT_EQ(m->Host, "site.test");
    EXPECT_EQ(p->DstPort, 443);
    EXPECT_EQ(p->DstIP, m->DstIP);
  }
}

TEST(MetadataTest, CloneAndSwapAreDeep) {
  Metadata m;
  m.SrcIP = IP("10.0.0.1");
  m.SrcPort = 1000;
  m.DstIP = IP("192.0.2.1");
  m.DstPort = 443;
  m.SrcIPASN = "AS1 src";
  m.DstIPASN = "AS2 dst";
  m.SrcGeoIP = std::vector<std::string>{"lan"};
  m.DstGeoIP = std::vector<std::string>{"us", "ca"};
  m.RawSrcAddr = netip::AddrPort(IP("10.0.0.1"), 1000);

  MetadataPtr c = m.Clone();
  // Adding a third country to the clone must leave two in the source, which fails if the list is
  // shared.
  c->DstGeoIP->push_back("mx");
  c->Host = "changed.test";
  EXPECT_EQ(m.DstGeoIP->size(), 2u);
  EXPECT_TRUE(m.Host.empty());
  EXPECT_EQ(c->RawSrcAddr.String(), "10.0.0.1:1000");

  // Address, port, ASN text and country list have to move together, or one side's country would
  // describe the other side's address.
  m.SwapSrcDst();
  EXPECT_EQ(m.SrcIP, IP("192.0.2.1"));
  EXPECT_EQ(m.SrcPort, 443);
  EXPECT_EQ(m.DstIP, IP("10.0.0.1"));
  EXPECT_EQ(m.DstPort, 1000);
  EXPECT_EQ(m.SrcIPASN, "AS2 dst");
  EXPECT_EQ(m.DstIPASN, "AS1 src");
  EXPECT_EQ(*m.SrcGeoIP, (std::vector<std::string>{"us", "ca"}));
  EXPECT_EQ(*m.DstGeoIP, (std::vector<std::string>{"lan"}));
}

TEST(MetadataTest, JSONForm) {
  Metadata m;
  m.NetWork = NetWork::UDP;
  m.Type = Type::SHADOWQUIC;
  m.SrcIP = IP("10.0.0.2");
  m.SrcPort = 50000;
  m.DstIP = IP("2001:db8::1");
  m.DstPort = 443;
  // An empty list is not the same as an unset one: this prints [], while the source list, never
  // set, prints null.
  m.DstGeoIP = std::vector<std::string>{};
  m.InIP = IP("127.0.0.1");
  m.InPort = 7890;
  m.InName = "mixed";
  m.Host = "a<b>&c.test";
  m.DNSMode = DNSMode::FakeIP;
  m.Uid = 1000;
  m.Process = "curl";
  m.DSCP = 46;
  // The raw addresses are set only to show that they do not appear in the output.
  m.RawSrcAddr = netip::AddrPort(IP("10.0.0.2"), 50000);
  m.RawDstAddr = net::CustomAddr("udp", "raw-destination");
  m.SniffHost = "sniffed.test";
  EXPECT_EQ(m.MarshalJSON(),
            R"({"network":"udp","type":"ShadowQuic","sourceIP":"10.0.0.2","destinationIP":"2001:db8::1",)"
            R"("sourceGeoIP":null,"destinationGeoIP":[],"sourceIPASN":"","destinationIPASN":"",)"
            R"("sourcePort":"50000","destinationPort":"443","inboundIP":"127.0.0.1","inboundPort":"7890",)"
            R"("inboundName":"mixed","inboundUser":"","rematchName":"","host":"a\u003cb\u003e\u0026c.test",)"
            R"("dnsMode":"fake-ip","uid":1000,"process":"curl","processPath":"","specialProxy":"",)"
            R"("specialRules":"","remoteDestination":"","dscp":46,"sniffHost":"sniffed.test"})");

  // Out-of-table values print their fallback texts; unset addresses are "".
  Metadata odd;
  odd.NetWork = static_cast<NetWork>(7);
  odd.Type = static_cast<Type>(21);
  odd.DNSMode = static_cast<DNSMode>(4);
  // The length is given because the text holds a zero byte, at which a plain C string would end:
  // three letters, 0xff and the zero make 5.
  odd.Host = std::string("bad\xff\x00", 5);
  auto v = value::ParseJSON(odd.MarshalJSON());
  ASSERT_TRUE(v) << v.error().Text();
  EXPECT_EQ((*v)["network"].AsString(), "invalid");
  EXPECT_EQ((*v)["type"].AsString(), "Unknown");
  EXPECT_EQ((*v)["dnsMode"].AsString(), "unknown");
  EXPECT_EQ((*v)["sourceIP"].AsString(), "");
  EXPECT_EQ((*v)["destinationIP"].AsString(), "");
  // The byte 0xff is not valid UTF-8 and comes back as the three-byte replacement character, while
  // the zero byte survives, so 5 bytes become 3 + 3 + 1 = 7.
  EXPECT_EQ((*v)["host"].AsString(), std::string("bad\xef\xbf\xbd\0", 7));
}

}  // namespace
}  // namespace zarvo::constant
