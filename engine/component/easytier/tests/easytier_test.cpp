/*
 * Checks overlay names, the rendered TOML configuration and the platform services, from pure
 * functions up to real servers. The name and configuration tests are mostly tables of inputs with
 * exact expected text, and one set of render cases feeds both a text comparison and a Python TOML
 * parser. The service tests swap in their own dialers and resolvers to see what reaches them, then
 * repeat the main paths against nginx, dante and dnsmasq. DNS tests work by replacing the
 * process-wide proxy-server resolver, which a scope guard puts back. Coroutines are run to their
 * result with Await.
 */
#include "engine/component/easytier/easytier.h"

#include <sys/socket.h>

#include <fstream>

#include <gtest/gtest.h>

#include "engine/common/net/tcp.h"
#include "engine/common/net/udp.h"
#include "engine/common/netip/destination.h"
#include "engine/common/text/encoding.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/easytier/services.h"
#include "engine/component/resolver/resolver.h"
#include "engine/transport/socks5/socks5.h"
#include "lib/dnsmsg/msg.h"
#include "tests/support/coro.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::easytier {
namespace {

using testing::Await;

// Takes valid literals only, since the parse result is dereferenced unchecked.
netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

// ---- names ----

TEST(OverlayNames, Table) {
  struct Case {
    std::string host, zone;
    std::vector<std::string> want;
  };
  // The order inside `want` matters: the short name comes first and the name under the zone last.
  // "xlab.example" gets the zone appended because sharing a text ending without a dot boundary is
  // not membership, while "lab.example" equals the zone and stays alone.
  const Case cases[] = {
      {"node1", "Lab.Example.", {"node1", "node1.lab.example"}},
      {" Node1. ", "", {"node1", "node1.et.net"}},
      {"node1.lab.example", "lab.example", {"node1.lab.example"}},
      {"lab.example", "lab.example", {"lab.example"}},
      {"xlab.example", "lab.example", {"xlab.example", "xlab.example.lab.example"}},
      {"", "lab.example", {}},
      {"  ", "lab.example", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(OverlayNames(c.host, c.zone), c.want) << c.host << " / " << c.zone;
  EXPECT_EQ(NormalizeDNSName("A.b.."), "a.b.");  // only one dot goes
  EXPECT_EQ(NormalizeZone(" "), "et.net");
  // The blank zone falls back to the default one, and case and the final dot of the queried name
  // are ignored.
  EXPECT_TRUE(IsMagicDNS("Node9.ET.NET.", ""));
  // The zone's own name counts as inside it, although no node need carry that name.
  EXPECT_TRUE(IsMagicDNS("et.net", ""));
  EXPECT_FALSE(IsMagicDNS("example.net", ""));
  EXPECT_FALSE(IsMagicDNS(" ", ""));
}

TEST(OverlayNames, ForwardAndReverseLookups) {
  const std::vector<Node> nodes = {
      {"", IP("10.144.0.9")},         // no name: passed over by both lookups
      {"gone", netip::Addr()},        // no address: never found
      {"node1", IP("10.144.0.1")},
      {"node1", IP("10.144.0.2")},    // the earlier node1 wins
      {"v6", IP("fd00::1")},
      {"twin", IP("10.144.0.9")},
  };
  const std::string zone = "lab.example";
  // The full and the short form must both lead to the same node.
  EXPECT_EQ(LookupOverlayHost("NODE1.lab.example.", zone, nodes), IP("10.144.0.1"));
  EXPECT_EQ(LookupOverlayHost("node1", zone, nodes), IP("10.144.0.1"));
  EXPECT_FALSE(LookupOverlayHost("gone", zone, nodes));
  EXPECT_FALSE(LookupOverlayHost("v6", zone, nodes));
  EXPECT_FALSE(LookupOverlayHost("", zone, nodes));
  // Being inside the zone is not enough for an answer; some node must own the exact name.
  EXPECT_FALSE(LookupOverlayHost("lab.example", zone, nodes));

  // The first node with this address has no name, so the scan has to go on to "twin".
  EXPECT_EQ(LookupOverlayPTR(IP("10.144.0.9"), zone, nodes), "twin.lab.example.");
  // A node hidden from forward lookups by an earlier namesake still has its reverse name.
  EXPECT_EQ(LookupOverlayPTR(IP("10.144.0.2"), zone, nodes), "node1.lab.example.");
  EXPECT_FALSE(LookupOverlayPTR(IP("fd00::1"), zone, nodes));
  EXPECT_FALSE(LookupOverlayPTR(IP("10.144.0.77"), zone, nodes));
}

TEST(OverlayNames, ParsePTRAndNodeAddresses) {
  // The refusals cover one label too many, one too few, a value above 255, a non-number, an empty
  // label, the suffix with nothing before it, and another reverse zone.
  const std::pair<std::string, std::optional<std::string>> ptr[] = {
      {"4.3.2.1.in-addr.arpa", "1.2.3.4"},
      {"4.3.2.1.IN-ADDR.ARPA.", "1.2.3.4"},
      {"0.0.0.255.in-addr.arpa", "255.0.0.0"},
      {"5.4.3.2.1.in-addr.arpa", std::nullopt},
      {"3.2.1.in-addr.arpa", std::nullopt},
      {"256.3.2.1.in-addr.arpa", std::nullopt},
      {"a.3.2.1.in-addr.arpa", std::nullopt},
      {"4..2.1.in-addr.arpa", std::nullopt},
      {".in-addr.arpa", std::nullopt},
      {"in-addr.arpa", std::nullopt},
      {"4.3.2.1.ip6.arpa", std::nullopt},
  };
  for (const auto& [name, want] : ptr) {
    auto got = ParsePTRIPv4(name);
    // Comparing presence first makes the dereference below valid whenever an address is wanted.
    ASSERT_EQ(got.has_value(), want.has_value()) << name;
    if (want) {
      EXPECT_EQ(got->ToString(), *want) << name;
    }
  }

  const std::pair<std::string, std::string> node[] = {
      {"10.0.0.1/24", "10.0.0.1"}, {" 10.0.0.1 ", "10.0.0.1"}, {"::ffff:10.0.0.3", "10.0.0.3"},
      {"fd00::2/64", "fd00::2"},   {"fd00::2", "fd00::2"},
  };
  for (const auto& [in, want] : node) {
    auto got = ParseNodeIPv4(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(got->ToString(), want) << in;
  }
  auto blank = ParseNodeIPv4("  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "easytier: empty overlay IPv4 address");
  EXPECT_FALSE(ParseNodeIPv4("10.0.0.300"));
  // The top byte is the first octet: 0x0a, 0x90, 0x00, 0x01 read as 10, 144, 0, 1.
  EXPECT_EQ(IPv4FromUint32(0x0a900001).ToString(), "10.144.0.1");
}

// ---- configuration ----

Config Minimal() {
  // The smallest record that renders: a network name, and a peer because there are no listeners.
  // Tests change one thing at a time from here.
  Config c;
  c.NetworkName = "lab";
  c.Peers = {"tcp://192.0.2.1:11010"};
  return c;
}

TEST(RenderTOML, EveryKeyInOrder) {
  // Sets optional flags to false as well as true, since a flag set to false must still be printed,
  // while an unset one is left out.
  Config c;
  c.NetworkName = "lab";
  c.NetworkSecret = "s3cret";
  c.Hostname = "node1";
  c.IPv4 = "10.144.0.2/24";
  c.DHCP = true;
  // The first URI has its key in the middle of the query: it moves to a field of its own and x and
  // y stay joined by one ampersand. "%2B" decodes to a plus, and the bare plus stays a plus
  // instead of becoming a space. The blanks around the second URI go.
  c.Peers = {"tcp://192.0.2.9:11010?x=1&peer_public_key=abc%2Bdef+g&y=2", " udp://198.51.100.1:11010 "};
  c.Listeners = {"tcp://0.0.0.0:11010", "udp://0.0.0.0:11010"};
  c.MappedListeners = {"tcp://198.51.100.7:11010"};
  c.ExitNodes = {"10.144.0.1"};
  c.ProxyNetworks = {"192.168.50.0/24", "192.168.51.0/24"};
  c.InstanceName = "et";
  c.AcceptDNS = true;
  c.EnableExitNode = false;
  c.EnableEncryption = true;
  c.EncryptionAlgorithm = "aes-gcm";
  c.PrivateMode = true;
  c.LatencyFirst = false;
  c.DisableP2P = true;
  c.EnableKCPProxy = true;
  c.DisableKCPInput = false;
  c.EnableQUICProxy = true;
  c.DisableQUICInput = false;
  c.MTU = 1380;
  c.TLDDNSZone = "Lab.Example.";
  c.LocalPrivateKey = "priv";
  c.LocalPublicKey = "pub";
  auto t = c.RenderTOML();
  ASSERT_TRUE(t) << t.error().Text();
  // Compares the whole document, so a change in key order, blank lines or quoting shows up here.
  // Top-level keys must precede the first table header, because TOML assigns any key after a
  // header to that table.
  EXPECT_EQ(*t, R"(instance_name = "et"
hostname = "node1"
ipv4 = "10.144.0.2/24"
dhcp = true
listeners = ["tcp://0.0.0.0:11010", "udp://0.0.0.0:11010"]
mapped_listeners = ["tcp://198.51.100.7:11010"]
exit_nodes = ["10.144.0.1"]

[network_identity]
network_name = "lab"
network_secret = "s3cret"

[secure_mode]
enabled = true
local_private_key = "priv"
local_public_key = "pub"

[[peer]]
uri = "tcp://192.0.2.9:11010?x=1\u0026y=2"
peer_public_key = "abc+def+g"

[[peer]]
uri = "udp://198.51.100.1:11010"

[[proxy_network]]
cidr = "192.168.50.0/24"

[[proxy_network]]
cidr = "192.168.51.0/24"

[flags]
no_tun = true
bind_device = false
accept_dns = true
enable_exit_node = false
enable_encryption = true
encryption_algorithm = "aes-gcm"
private_mode = true
latency_first = false
disable_p2p = true
enable_kcp_proxy = true
disable_kcp_input = false
enable_quic_proxy = true
disable_quic_input = false
mtu = 1380
tld_dns_zone = "Lab.Example."
)");
}

// Each case changes the minimal record; the document then holds `has`
// and not `lacks`, or rendering fails with `err`.
struct RenderCase {
  // `edit` works on a fresh minimal record. A non-empty `err` is the complete error text and makes
  // `has` and `lacks` irrelevant.
  std::string name;
  std::function<void(Config&)> edit;
  std::string has, lacks, err;
};

// Both the text comparison and the Python check walk this list, so a new case that renders is also
// read by the independent parser.
std::vector<RenderCase> RenderCases() {
  const std::string peersRequired =
      "easytier: peers is required when listeners are empty; implicit public.easytier.cn is disabled";
  return {
      {"minimal", [](Config&) {},
       "dhcp = true\nlisteners = []\n\n[network_identity]\nnetwork_name = \"lab\"\nnetwork_secret = \"\"\n\n"
       "[[peer]]\nuri = \"tcp://192.0.2.1:11010\"\n\n[flags]\nno_tun = true\nbind_device = false\n",
       "[secure_mode]", ""},
      {"blank name", [](Config& c) { c.NetworkName = " \t"; }, "", "", "easytier: network-name is required"},
      {"no peers, no listeners", [](Config& c) { c.Peers.clear(); }, "", "", peersRequired},
      {"no peers, no-listener false", [](Config& c) {
         // An explicit false differs from an unset value: it brings in a default listener, and
         // with a listener the record needs no peers.
         c.Peers.clear();
         c.NoListener = false;
       },
       "listeners = [\"tcp://0.0.0.0:11010\"]\n", "[[peer]]", ""},
      {"no-listener with listeners", [](Config& c) {
         // The peer of the minimal record is still there, so the conflict itself causes the error
         // and not a missing peer.
         c.NoListener = true;
         c.Listeners = {"tcp://0.0.0.0:1"};
       },
       "", "", "easytier: no-listener cannot be combined with listeners"},
      {"no-listener true", [](Config& c) { c.NoListener = true; }, "listeners = []\n", "", ""},
      {"blank ipv4, dhcp false", [](Config& c) { c.IPv4 = "  "; }, "dhcp = true\n", "ipv4", ""},
      {"ipv4 and dhcp", [](Config& c) {
         // A non-blank address is printed with its blanks, unlike a peer URI, which is trimmed.
         c.IPv4 = " 10.1.0.1 ";
         c.DHCP = true;
       },
       "ipv4 = \" 10.1.0.1 \"\ndhcp = true\n", "", ""},
      {"ipv4 without dhcp", [](Config& c) { c.IPv4 = "10.1.0.1"; }, "ipv4 = \"10.1.0.1\"\nlisteners", "dhcp", ""},
      {"peer without query", [](Config& c) { c.Peers = {"  tcp://h.example:1/p%20q  "}; },
       "uri = \"tcp://h.example:1/p%20q\"\n", "peer_public_key", ""},
      {"peer query without key kept as written", [](Config& c) { c.Peers = {"tcp://h:1?a=%41&&b"}; },
       "uri = \"tcp://h:1?a=%41\\u0026\\u0026b\"\n", "secure_mode", ""},
      {"key alone, dash form, later one wins", [](Config& c) {
         // Both spellings of the key name are accepted and both leave the query. The later value
         // wins after decoding, "tw%6F" giving "two", and as nothing remains of the query the
         // question mark goes too.
         c.Peers = {"wg://h:1?peer-public-key=one&peer_public_key=tw%6F"};
       },
       "uri = \"wg://h:1\"\npeer_public_key = \"two\"\n", "", ""},
      {"peer key turns secure mode on", [](Config& c) { c.Peers = {"tcp://h:1?peer_public_key=k"}; },
       "[secure_mode]\nenabled = true\n\n[[peer]]", "local_private_key", ""},
      {"broken escape in second peer's query name", [](Config& c) {
         // The first peer is valid, so the error must carry index 1, counted from zero.
         c.Peers = {"tcp://h:1", "tcp://h:2?a%zz=1"};
       },
       "", "", "easytier: peers[1]: invalid uri query: invalid URL escape \"%zz\""},
      {"broken escape in the key", [](Config& c) { c.Peers = {"tcp://h:1?peer_public_key=%g1"}; }, "", "",
       "easytier: peers[0]: invalid peer-public-key: invalid URL escape \"%g1\""},
      {"unparsable uri", [](Config& c) { c.Peers = {"tcp://h:1\x01"}; }, "", "",
       "easytier: peers[0]: invalid uri: parse \"tcp://h:1\\x01\": net/url: invalid control character in URL"},
      {"blank peer", [](Config& c) { c.Peers = {" "}; }, "", "", "easytier: peers[0]: uri is required"},
      {"public key alone", [](Config& c) { c.LocalPublicKey = "pub"; }, "", "",
       "easytier: local-public-key requires local-private-key"},
      {"secure mode off with material", [](Config& c) {
         // The key arrives through the peer URI here, which shows that material found in a URI
         // also conflicts with secure mode being off.
         c.SecureMode = false;
         c.Peers = {"tcp://h:1?peer_public_key=k"};
       },
       "", "", "easytier: local keys and peer-public-key require secure-mode"},
      {"secure mode on without material", [](Config& c) { c.SecureMode = true; }, "[secure_mode]\nenabled = true\n",
       "local_", ""},
      {"mtu zero and negative are left out", [](Config& c) { c.MTU = -5; }, "bind_device = false\n", "mtu", ""},
      {"awkward user data", [](Config& c) {
         // The NUL is added as a character because a string literal turned into a std::string
         // would end at it. The DEL and "bad" are separate literals because a hex escape takes
         // every hex digit that follows, and b, a and d are all hex digits. The lone 0xff byte is
         // invalid UTF-8 and is expected back as the replacement character.
         c.NetworkSecret = std::string("q\"b\\n\nt\tlt<gt>amp&nul") + '\0' + "del\x7f" + "bad\xff" +
                           "ls\u2028ps\u2029";
         c.Hostname = "h\x1f";
       },
       "network_secret = \"q\\\"b\\\\n\\nt\\tlt\\u003cgt\\u003eamp\\u0026nul\\u0000del\\u007fbad\\ufffdls\\u2028ps"
       "\\u2029\"\n",
       "\x7f", ""},
  };
}

TEST(RenderTOML, CaseTable) {
  for (const auto& c : RenderCases()) {
    // A new record for each case keeps one edit from leaking into the next.
    Config cfg = Minimal();
    c.edit(cfg);
    auto t = cfg.RenderTOML();
    // An expected failure ends the case here, before the missing document could be read.
    if (!c.err.empty()) {
      ASSERT_FALSE(t) << c.name;
      EXPECT_EQ(t.error().Text(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(t) << c.name << ": " << t.error().Text();
    EXPECT_NE(t->find(c.has), std::string::npos) << c.name << "\n" << *t;
    // An empty string is found at offset 0 of any text, so an empty `lacks` has to be skipped or
    // it would fail every case.
    if (!c.lacks.empty()) {
      EXPECT_EQ(t->find(c.lacks), std::string::npos) << c.name << "\n" << *t;
    }
    EXPECT_TRUE(t->ends_with("\n")) << c.name;
    EXPECT_EQ(ApplyRequiredFlags(*t), *t) << c.name;  // rendered flags already hold
  }
}

// An independent TOML parser reads every rendered document, and the
// secret comes back as it was given (invalid UTF-8 as U+FFFD).
TEST(RenderTOML, TomllibReadsEveryDocument) {
  ZARVO_REQUIRE_PROGRAM("python3");
  testing::TempDir dir;
  std::vector<std::string> files, secrets;
  int i = 0;
  for (const auto& c : RenderCases()) {
    Config cfg = Minimal();
    c.edit(cfg);
    auto t = cfg.RenderTOML();
    // Cases that fail to render leave no file. The counter and both lists advance only for
    // rendered ones, so file n and secret n belong together.
    if (!t) continue;
    files.push_back(dir.File("c" + std::to_string(i++) + ".toml"));
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before Python opens it. Binary mode keeps the bytes as rendered.
    std::ofstream(files.back(), std::ios::binary) << ApplyRequiredFlags(*t);
    std::string want = cfg.NetworkSecret;
    // Each 0xff byte becomes the three UTF-8 bytes of U+FFFD. None of them is 0xff, so the search
    // runs out and the loop ends.
    for (size_t p; (p = want.find('\xff')) != std::string::npos;) want.replace(p, 1, "\xef\xbf\xbd");
    // Hex keeps each secret on one output line although one of them holds a newline and a NUL.
    secrets.push_back(text::HexEncode(std::string_view(want)));
  }
  // The script checks the two forced flags as real booleans, then prints the secret as hex. An
  // assertion or a parse error stops it, leaving fewer lines than expected.
  std::ofstream(dir.File("read.py")) << "import sys, tomllib\n"
                                        "for f in sys.argv[1:]:\n"
                                        "    d = tomllib.load(open(f, 'rb'))\n"
                                        "    fl = d['flags']\n"
                                        "    assert fl['no_tun'] is True and fl['bind_device'] is False, f\n"
                                        "    print(d['network_identity']['network_secret'].encode().hex())\n";
  std::string cmd = "python3 " + dir.File("read.py");
  for (const auto& f : files) cmd += " " + f;
  // Error output is merged in, so a Python traceback appears in the failed comparison below.
  std::string out = testing::ShellOutput(cmd + " 2>&1");
  std::string want;
  // Files were passed in the order the secrets were recorded, so plain concatenation gives the
  // expected output.
  for (const auto& s : secrets) want += s + "\n";
  EXPECT_EQ(out, want);
}

TEST(ApplyRequiredFlags, Table) {
  // An existing key is rewritten where it stands, and its trailing comment goes with the old
  // value. A missing key is added at the end of the [flags] table, before the next header, not at
  // the end of the text. The same key under another table, as in the last case, is left alone.
  // Without a [flags] table, one is appended.
  const std::pair<std::string, std::string> cases[] = {
      {"a = 1", "a = 1\n\n[flags]\nno_tun = true\nbind_device = false\n"},
      {"a = 1\n\n", "a = 1\n\n\n[flags]\nno_tun = true\nbind_device = false\n"},  // last line blank: none added
      {"", "[flags]\nno_tun = true\nbind_device = false\n"},
      {"[flags]\nno_tun = false # keep\nother = 1\n[[peer]]\nuri = \"x\"\n",
       "[flags]\nno_tun = true\nother = 1\nbind_device = false\n[[peer]]\nuri = \"x\"\n"},
      {"[ \"flags\" ] # c\n'bind_device'=true\nno_tun=0",
       "[ \"flags\" ] # c\n'bind_device'=true\nno_tun=0\n\n[flags]\nno_tun = true\nbind_device = false\n"},
      {"[\"flags\"]\n\"bind_device\" = true", "[\"flags\"]\nbind_device = false\nno_tun = true\n"},
      {"[flags] junk\nno_tun = false", "[flags] junk\nno_tun = false\n\n[flags]\nno_tun = true\nbind_device = false\n"},  // not a header
      {"x = 1\n[flags]\nno_tun = true\nbind_device = false\n", "x = 1\n[flags]\nno_tun = true\nbind_device = false\n"},
      {"[flags]\n[network_identity]\nno_tun = false",
       "[flags]\nno_tun = true\nbind_device = false\n[network_identity]\nno_tun = false\n"},
  };
  for (const auto& [in, want] : cases) {
    std::string once = ApplyRequiredFlags(in);
    EXPECT_EQ(once, want) << in;
    // A second pass must change nothing, whatever shape the first input had.
    EXPECT_EQ(ApplyRequiredFlags(once), once) << in;
  }
  // After the closing bracket a comment is allowed but other text is not, and an unclosed bracket
  // is no header.
  EXPECT_TRUE(isTOMLSection("[[peer]] # x"));
  EXPECT_FALSE(isTOMLSection("[peer] x"));
  EXPECT_FALSE(isTOMLSection("[peer"));
  // Blanks between bracket and quote go, but blanks inside the quotes belong to the name.
  EXPECT_EQ(sectionName("[[ 'a b' ]]"), " 'a b' ");
  EXPECT_EQ(sectionName("[\"flags\"]"), "flags");
  EXPECT_EQ(flagKey(" \"no_tun\" = 1"), "no_tun");
  // A line without an equals sign has no key, even if its text is a flag name.
  EXPECT_FALSE(flagKey("no_tun"));
}

// ---- services ----

TEST(Services, NetworkTables) {
  auto v4 = SockAddr(IP("10.0.0.1"), 5);
  auto mapped = SockAddr(IP("::ffff:10.0.0.1"), 5);
  auto v6 = SockAddr(IP("fd00::1"), 5);
  // An invalid address with a port is the "port only" form, which differs from having no local
  // address at all.
  auto portOnly = SockAddr(netip::Addr(), 7);
  struct TCPCase {
    std::optional<SockAddr> local;
    bool v6only;
    int code;
    std::string want;
  };
  // The columns are local address, IPv6Only, version code and expected network. The mapped row
  // sets both IPv6 hints and still expects "tcp4", because an IPv4 local address is tested first.
  // The port-only row falls through to the code, where 7 means either family.
  const TCPCase tcp[] = {
      {v4, false, 1, "tcp4"}, {mapped, true, 1, "tcp4"}, {v6, true, 0, "tcp6"},      {std::nullopt, false, 1, "tcp6"},
      {v6, false, 0, "tcp4"}, {std::nullopt, false, 2, "tcp"}, {portOnly, false, 7, "tcp"},
  };
  for (const auto& c : tcp) {
    TCPBindOptions o;
    o.LocalAddr = c.local;
    o.IPv6Only = c.v6only;
    o.Socket.IPVersion = c.code;
    EXPECT_EQ(tcpNetwork(o), c.want) << (c.local ? c.local->ToString() : "none") << " " << c.code;
  }
  struct UDPCase {
    std::optional<SockAddr> local;
    bool v6only;
    int code;
    NetworkAddr want;
  };
  // The first four rows have no local address and expect a wildcard; the next four have a valid
  // one, whose family overrides the flags. The port-only rows expect ":7" throughout, with the
  // network alone following the flags.
  const UDPCase udp[] = {
      {std::nullopt, true, 0, {"udp6", "[::]:0"}}, {std::nullopt, false, 1, {"udp6", "[::]:0"}},
      {std::nullopt, false, 2, {"udp", ":0"}},     {std::nullopt, false, 0, {"udp4", "0.0.0.0:0"}},
      {v4, true, 1, {"udp4", "10.0.0.1:5"}},       {mapped, false, 1, {"udp4", "10.0.0.1:5"}},
      {v6, true, 0, {"udp6", "[fd00::1]:5"}},      {v6, false, 0, {"udp6", "[fd00::1]:5"}},
      {portOnly, true, 0, {"udp6", ":7"}},         {portOnly, false, 1, {"udp6", ":7"}},
      {portOnly, false, 3, {"udp", ":7"}},         {portOnly, false, 0, {"udp4", ":7"}},
  };
  for (const auto& c : udp) {
    UDPBindOptions o;
    o.LocalAddr = c.local;
    o.IPv6Only = c.v6only;
    o.Socket.IPVersion = c.code;
    EXPECT_EQ(udpBind(o), c.want) << (c.local ? c.local->ToString() : "none") << " " << c.code;
  }
}

// Records every call and refuses it: what reaches the dialer.
class RecordingDialer final : public constant::Dialer {
 public:
  // The refusal means no test using this dialer opens an outgoing connection; callers look at
  // `calls` instead of the result.
  Task<Result<net::ConnPtr>> DialContext(Context, std::string network, std::string address) override {
    calls.push_back(network + " " + address);
    co_return Fail(Error("refused by test"));
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(Context, std::string network, std::string address,
                                                netip::AddrPort) override {
    calls.push_back(network + " " + address);
    co_return Fail(Error("refused by test"));
  }
  // Dials and packet listens share this list as "network address" texts, so one comparison checks
  // both their content and their order.
  std::vector<std::string> calls;
};

// A SOCKS5 client towards dante, standing for a dialer that chains through
// a proxy.
class SocksDialer final : public constant::Dialer {
 public:
  explicit SocksDialer(uint16_t port) : port_(port) {}
  Task<Result<net::ConnPtr>> DialContext(Context, std::string, std::string address) override {
    // The network name is ignored, as the proxy gets just the destination.
    auto to = netip::Destination::Parse(address);
    if (!to) co_return Fail(to.error());
    auto c = co_await net::DialTcp({netip::Addr::V4Loopback(), port_});
    if (!c) co_return Fail(c.error());
    // The handshake runs on the connection to the proxy itself. Once it succeeds, the same
    // connection carries the target's bytes and can be returned as if dialed directly.
    auto h = co_await socks5::ClientHandshake(*c, socks5::AddrFromDestination(*to), socks5::kCmdConnect, std::nullopt);
    if (!h) co_return Fail(h.error());
    co_return net::ConnPtr(*c);
  }
  Task<Result<net::PacketConnPtr>> ListenPacket(Context, std::string, std::string, netip::AddrPort) override {
    co_return Fail(Error("no UDP through this dialer"));
  }

 private:
  uint16_t port_;
};

// Gives the concrete type that ListenTCP looks for with its dynamic cast; the two dialers above
// fail that cast.
constant::DialerPtr EngineDialer() { return std::make_shared<dialer::Dialer>(dialer::NewDialer()); }

Task<Result<std::string>> HttpGet(net::ConnPtr c, std::string host) {
  // HTTP/1.0 without a keep-alive header makes the server close after the reply, which is what
  // lets the read loop below finish.
  std::string req = "GET /index.html HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
  auto w = co_await c->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  if (!w) co_return Fail(w.error());
  std::string got;
  std::array<uint8_t, 4096> buf{};
  for (;;) {
    // A failed read ends the loop and whatever arrived is returned as a success, so callers have
    // to check the text itself.
    auto n = co_await c->Read(buf);
    if (!n) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
  c->Close();
  co_return got;
}

TEST(Services, ConnectAndListenRules) {
  // The test keeps its own pointer so that it can read the recorded calls after the factory has
  // used the dialer.
  auto rec = std::make_shared<RecordingDialer>();
  SocketFactory f(rec);
  auto bg = async::Context::Background();

  TCPConnectRequest fake;
  // The remote is filled in so that the purpose alone can cause the refusal.
  fake.Remote = SockAddr(IP("127.0.0.1"), 9);
  fake.Purpose = kPurposeFakeTCP;
  auto r = Await(f.ConnectTCP(bg, fake));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "easytier: FakeTCP is not supported");
  EXPECT_TRUE(rec->calls.empty());  // refused before any dial

  TCPConnectRequest none;
  r = Await(f.ConnectTCP(bg, none));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "easytier: TCP connect is missing a remote address");

  TCPConnectRequest plain;
  plain.Remote = SockAddr(IP("fd00::5"), 80);
  // The local IPv4 address outranks version code 1, so "tcp4" is expected even though the remote
  // is IPv6.
  plain.Bind.LocalAddr = SockAddr(IP("10.0.0.1"), 0);
  plain.Bind.Socket.IPVersion = 1;
  plain.Purpose = 3;
  (void)Await(f.ConnectTCP(bg, plain));
  UDPBindOptions u;
  u.Socket.IPVersion = 2;
  (void)Await(f.BindUDP(bg, u));
  // Exactly two entries: neither the fake TCP request nor the one without a remote may have
  // reached the dialer.
  EXPECT_EQ(rec->calls, (std::vector<std::string>{"tcp4 [fd00::5]:80", "udp :0"}));

  // Listeners: a namespace never, purposes 0 and 2 not through a proxy.
  TCPListenRequest ns;
  // The namespace is refused before the dialer's type is looked at, so both factories must give
  // the same error.
  ns.Bind.Socket.Netns = "blue";
  SocketFactory engine(EngineDialer());
  for (SocketFactory* which : {&f, &engine}) {
    auto l = Await(which->ListenTCP(bg, ns));
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), "easytier: network namespaces are not supported");
  }
  // The recording dialer is not the engine's, which is enough to refuse these two purposes.
  for (int purpose : {0, 2}) {
    TCPListenRequest req;
    req.Purpose = purpose;
    auto l = Await(f.ListenTCP(bg, req));
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().Text(), "easytier: TCP listeners are unavailable through a proxy or custom dialer");
  }
  for (SocketFactory* which : {&f, &engine}) {
    TCPListenRequest req;
    // Purpose 1 gets past the refusal even with the recording dialer, while the engine dialer is
    // tried with purpose 0, which the other one may not use.
    req.Purpose = which == &f ? 1 : 0;
    // Port 0 asks the system for a free port, so the check below expects the listener to report a
    // real one.
    req.Bind.LocalAddr = SockAddr(netip::Addr::V4Loopback(), 0);
    req.Bind.ReusePort = true;
    auto l = Await(which->ListenTCP(bg, req));
    ASSERT_TRUE(l) << l.error().Text();
    EXPECT_NE((*l)->Addr().port(), 0);
    (*l)->Close();
  }
}

// ConnectTCP reaches nginx through the engine dialer and through dante;
// through dante the listener refusals hold.
TEST(Services, ConnectTCPToNginxDirectAndThroughDante) {
  ZARVO_REQUIRE_PROGRAM("nginx");
  ZARVO_REQUIRE_PROGRAM("danted");
  testing::TempDir www, conf, danteDir;
  std::ofstream(www.File("index.html")) << "overlay-ok";
  // Both ports are filled in by the start helpers through the pointers, so they are read only
  // after the assertions on the servers.
  uint16_t web = 0, socks = 0;
  auto nginx = testing::StartNginx(conf.path(), www.path(), &web);
  ASSERT_TRUE(nginx);
  auto dante = testing::StartDante(danteDir.path(), &socks);
  ASSERT_TRUE(dante);
  auto bg = async::Context::Background();
  // The same request runs over both dialers. The page text can only come from nginx, so finding it
  // proves that the bytes made the full round trip.
  for (constant::DialerPtr d : {EngineDialer(), constant::DialerPtr(std::make_shared<SocksDialer>(socks))}) {
    SocketFactory f(d);
    TCPConnectRequest req;
    req.Remote = SockAddr(netip::Addr::V4Loopback(), web);
    auto c = Await(f.ConnectTCP(bg, req));
    ASSERT_TRUE(c) << c.error().Text();
    auto body = Await(HttpGet(*c, "127.0.0.1"));
    ASSERT_TRUE(body);
    EXPECT_NE(body->find("overlay-ok"), std::string::npos);
  }
  SocketFactory viaDante(std::make_shared<SocksDialer>(socks));
  TCPListenRequest req;
  // Purpose 2 with a dialer that works for connecting shows that the refusal depends on the
  // dialer's type and not on whether it can reach anything.
  req.Purpose = 2;
  req.Bind.LocalAddr = SockAddr(netip::Addr::V4Loopback(), 0);
  auto l = Await(viaDante.ListenTCP(bg, req));
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().Text(), "easytier: TCP listeners are unavailable through a proxy or custom dialer");
}

// Puts r into the proxy-server slot for the test's length.
class ProxyServerSlot {
 public:
  // The old resolver is saved in the initializer, before the body overwrites the slot. The slot is
  // shared by the whole process, so two overlapping guards must end in reverse order.
  explicit ProxyServerSlot(resolver::ResolverPtr r) : old_(resolver::ProxyServerAddrResolver().Load()) {
    resolver::ProxyServerAddrResolver().Store(std::move(r));
  }
  // Restoring in the destructor also covers a failed ASSERT, which returns from the test early.
  ~ProxyServerSlot() { resolver::ProxyServerAddrResolver().Store(old_); }

 private:
  resolver::ResolverPtr old_;
};

TEST(Services, TXTAndSRVFromDnsmasq) {
  ZARVO_REQUIRE_PROGRAM("dnsmasq");
  uint16_t port = 0;
  // The first two options keep the machine's own resolver settings and hosts file out of the
  // answers. "--local" makes dnsmasq answer for lab.test by itself, so an unknown name there gets
  // NXDOMAIN and is not forwarded. The TXT record holds two strings, "first part" and "second".
  auto dm = testing::StartDnsmasq({"--no-resolv", "--no-hosts", "--local=/lab.test/", "--address=/a.lab.test/192.0.2.4",
                                   "--txt-record=txt.lab.test,first part,second",
                                   "--srv-host=_et._tcp.lab.test,b.lab.test,5002,20,3",
                                   "--srv-host=_et._tcp.lab.test,a.lab.test,5001,10,7",
                                   "--srv-host=_et._tcp.lab.test,c.lab.test,5003,30,1"},
                                  &port);
  ASSERT_TRUE(dm);
  // The slot is read on every lookup, so it has to be set before the first one and stay until the
  // last.
  ProxyServerSlot slot(resolver::NewUdpResolver({netip::Addr::V4Loopback(), port}));
  DNSResolver r;
  auto bg = async::Context::Background();
  auto txt = Await(r.LookupTXT(bg, {"txt.lab.test"}));
  ASSERT_TRUE(txt) << txt.error().Text();
  // The strings are joined with nothing between them, as the missing space shows.
  EXPECT_EQ(*txt, "first partsecond");
  // dnsmasq answers c, a, b: the order is kept, not sorted by priority.
  auto srv = Await(r.LookupSRV(bg, {"_et._tcp.lab.test."}));
  ASSERT_TRUE(srv) << srv.error().Text();
  EXPECT_EQ(*srv, (std::vector<SRVRecord>{
                      {"c.lab.test.", 5003, 30, 1}, {"a.lab.test.", 5001, 10, 7}, {"b.lab.test.", 5002, 20, 3}}));
  // The name does not exist, so the error comes from the response code.
  auto nx = Await(r.LookupTXT(bg, {"nope.lab.test"}));
  ASSERT_FALSE(nx);
  EXPECT_EQ(nx.error().Text(), "easytier: DNS query for \"nope.lab.test\" returned NXDOMAIN");
  // This name exists but has no SRV record. The reply is a success with nothing to use, which
  // gives a different error from the unknown name above.
  auto empty = Await(r.LookupSRV(bg, {"txt.lab.test"}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Text(), "easytier: DNS SRV query for \"txt.lab.test\" returned no records");
  // The 4 picks the IPv4-only lookup.
  auto ips = Await(r.LookupIP(bg, {"a.lab.test", 4}));
  ASSERT_TRUE(ips) << ips.error().Text();
  EXPECT_EQ(*ips, (std::vector<netip::Addr>{IP("192.0.2.4")}));
}

// A resolver that answers every exchange with a fixed reply.
class FixedResolver final : public resolver::Resolver {
 public:
  explicit FixedResolver(std::function<dnsmsg::Msg(const dnsmsg::Msg&)> answer) : answer_(std::move(answer)) {}
  // Has to be true for exchangeDNS to take this resolver from the slot; otherwise it turns to the
  // system resolver.
  bool Invalid() const override { return true; }
  Task<Result<std::vector<uint8_t>>> ExchangeContext(Context, std::vector<uint8_t> query) override {
    auto q = dnsmsg::Unpack(query);
    if (!q) co_return Fail(q.error());
    // Recorded as read from the packed query, so the tests see the name in its final form, with
    // the closing dot.
    questions.push_back(q->question.at(0).name);
    co_return dnsmsg::Pack(answer_(*q));
  }
  // The three address lookups always fail, as this resolver serves the TXT and SRV path through
  // ExchangeContext only.
  Task<Result<resolver::IPs>> LookupIP(Context, std::string) override { co_return Fail(Error("unused")); }
  Task<Result<resolver::IPs>> LookupIPv4(Context, std::string) override { co_return Fail(Error("unused")); }
  Task<Result<resolver::IPs>> LookupIPv6(Context, std::string) override { co_return Fail(Error("unused")); }
  std::vector<std::string> questions;

 private:
  std::function<dnsmsg::Msg(const dnsmsg::Msg&)> answer_;
};

TEST(Services, AnswerShapesAndLiterals) {
  // The name in the question selects the reply. A name without a branch of its own, such as
  // "none.test.", gets a success reply with no answers.
  auto fixed = std::make_shared<FixedResolver>([](const dnsmsg::Msg& q) {
    dnsmsg::Msg m;
    dnsmsg::SetReply(m, q);
    const std::string& n = q.question[0].name;
    // The CNAME comes first, so the lookup has to pass over a record of another type. The second
    // TXT record must not be added to the first.
    if (n == "cname.test.") {
      m.answer.push_back(dnsmsg::RR::Make(n, 60, dnsmsg::CNAME{"txt.test."}));
      m.answer.push_back(dnsmsg::RR::Make("txt.test.", 60, dnsmsg::TXT{{"v=1;", "k=abc"}}));
      m.answer.push_back(dnsmsg::RR::Make("txt.test.", 60, dnsmsg::TXT{{"later"}}));
    } else if (n == "refused.test.") {
      m.rcode = dnsmsg::RcodeRefused;
    } else if (n == "odd.test.") {
      m.rcode = 11;  // a code without a name
    }
    return m;
  });
  // The slot shares the resolver with `fixed`, which stays at hand for reading the recorded
  // questions.
  ProxyServerSlot slot(fixed);
  DNSResolver r;
  auto bg = async::Context::Background();
  auto txt = Await(r.LookupTXT(bg, {"cname.test"}));
  ASSERT_TRUE(txt) << txt.error().Text();
  EXPECT_EQ(*txt, "v=1;k=abc");
  // The lookup was given no final dot, so this one was added on the way.
  EXPECT_EQ(fixed->questions.back(), "cname.test.");
  auto refused = Await(r.LookupSRV(bg, {"refused.test"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "easytier: DNS query for \"refused.test\" returned REFUSED");
  auto odd = Await(r.LookupSRV(bg, {"odd.test"}));
  ASSERT_FALSE(odd);
  // RcodeName gives an empty text for a code without a name, so the message ends right after the
  // blank.
  EXPECT_EQ(odd.error().Text(), "easytier: DNS query for \"odd.test\" returned ");
  auto none = Await(r.LookupTXT(bg, {"none.test"}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "easytier: DNS TXT query for \"none.test\" returned no records");

  // Literals never reach a resolver.
  size_t asked = fixed->questions.size();
  // Version 6 is asked for both literals, yet the mapped one comes back as IPv4: a literal is
  // returned unmapped without regard to the version.
  for (auto [host, want] : {std::pair{"::ffff:10.1.2.3", "10.1.2.3"}, std::pair{"fd00::9", "fd00::9"}}) {
    auto ips = Await(r.LookupIP(bg, {host, 6}));
    ASSERT_TRUE(ips);
    EXPECT_EQ(*ips, (std::vector<netip::Addr>{IP(want)}));
  }
  // An unchanged count shows that no query was sent for either literal.
  EXPECT_EQ(fixed->questions.size(), asked);
}

TEST(Services, LocalAddrForRemoteSendsNothing) {
  auto ex = testing::TestRuntime().ExecutorAt(0);
  // A real bound socket is needed as the target, so that a datagram sent by mistake would land in
  // its queue.
  auto peer = net::UdpConn::Listen(ex, {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(peer);
  ConnectorEnvironment env(EngineDialer());
  LocalAddrRequest req;
  req.Remote = (*peer)->LocalAddr();
  auto local = Await(env.LocalAddrForRemote(async::Context::Background(), req));
  ASSERT_TRUE(local) << local.error().Text();
  // The peer is on loopback, so the system picks the loopback address as source. The port is
  // chosen on connect and must not be zero.
  EXPECT_EQ(local->addr(), netip::Addr::V4Loopback());
  EXPECT_NE(local->port(), 0);
  // A datagram on loopback is queued before the send returns, so an empty
  // queue now means none was sent.
  uint8_t b;
  // With MSG_DONTWAIT an empty queue gives -1 at once instead of blocking the test.
  EXPECT_EQ(::recv((*peer)->Socket().native_handle(), &b, 1, MSG_DONTWAIT), -1);
  (*peer)->Close();

  // A default request has no remote, which is refused before any socket is opened.
  auto missing = Await(env.LocalAddrForRemote(async::Context::Background(), LocalAddrRequest{}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "easytier: missing remote address");
}

}  // namespace
}  // namespace zarvo::easytier
