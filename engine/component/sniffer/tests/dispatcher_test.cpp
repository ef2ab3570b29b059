// The dispatcher over real loopback connections: which flows are sniffed,
// what a found name changes, the failure cache, the waits and the buffer
// growth, and that sniffing consumes nothing.
#include <gtest/gtest.h>

#include "engine/common/net/tests/test_util.h"
#include "engine/component/sniffer/sniffer.h"
#include "engine/component/sniffer/tests/builders.h"
#include "engine/component/sniffer/tests/fakes.h"
#include "tests/support/coro.h"
#include "tests/support/pipeline/logtap.h"

namespace zarvo::sniff {
namespace {

using namespace std::chrono_literals;
using async::Task;
using constant::Metadata;
using constant::MetadataPtr;
using pipeline::LogTap;
using namespace testing;

// Compares exactly and with case, so a test must list the name in the spelling the dispatcher
// passes in.
class NameIs final : public constant::DomainMatcher {
 public:
  explicit NameIs(std::string n) : n_(std::move(n)) {}
  bool MatchDomain(std::string_view d) const override { return d == n_; }

 private:
  std::string n_;
};

class IpIs final : public constant::IpMatcher {
 public:
  // The parse result is dereferenced unchecked, so only valid address literals may be passed.
  explicit IpIs(std::string ip) : ip_(*netip::ParseAddr(ip)) {}
  bool MatchIp(const netip::Addr& a) const override { return a == ip_; }

 private:
  netip::Addr ip_;
};

netip::Addr IP(std::string_view s) { return *netip::ParseAddr(s); }

MetadataPtr PureIP(std::string ip, uint16_t port) {
  auto m = std::make_shared<Metadata>();
  m->SrcIP = IP("10.0.0.2");
  m->SrcPort = 50000;
  m->DstIP = IP(ip);
  m->DstPort = port;
  return m;
}

// The empty port lists leave the sniffers on their default ports, so the tests below use 443 for
// TLS and 80 for HTTP. The flag decides whether a found name replaces Host.
Config TLSAndHTTP(bool override) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.Sniffers[Kind::TLS] = {override, {}};
  c.Sniffers[Kind::HTTP] = {override, {}};
  return c;
}

// A test that has to move time passes its own clock; the others leave it null. The expectation
// does not stop the test, so the dispatcher is returned even after an error.
DispatcherPtr Make(const Config& c, CacheClock clock = nullptr) {
  auto [d, err] = NewDispatcher(c, std::move(clock));
  EXPECT_FALSE(err) << err->Text();
  return d;
}

TEST(NewDispatcher, SniffersInKindOrderWithDefaults) {
  Config c;
  c.Enable = true;
  // Filled in as QUIC, HTTP, TLS, while the checks below want TLS, HTTP, QUIC: the order must come
  // from the kind and not from the order of insertion.
  c.Sniffers[Kind::QUIC] = {};
  // An explicit range replaces the default port instead of adding to it, so 8081 is taken and 80
  // is not.
  c.Sniffers[Kind::HTTP] = {true, {{8080, 8081}}};
  c.Sniffers[Kind::TLS] = {};
  auto d = Make(c);
  ASSERT_EQ(d->Sniffers().size(), 3u);
  EXPECT_TRUE(d->Enable());
  const auto& s = d->Sniffers();
  EXPECT_EQ(s[0].kind, Kind::TLS);
  EXPECT_EQ(s[1].kind, Kind::HTTP);
  EXPECT_EQ(s[2].kind, Kind::QUIC);
  EXPECT_TRUE(s[0].sniffer->SupportPort(443));
  EXPECT_FALSE(s[0].sniffer->SupportPort(444));
  EXPECT_TRUE(s[1].sniffer->SupportPort(8081));
  EXPECT_FALSE(s[1].sniffer->SupportPort(80));
  EXPECT_EQ(s[2].sniffer->SupportNetwork(), constant::NetWork::UDP);
  EXPECT_EQ(s[0].sniffer->SupportNetwork(), constant::NetWork::TCP);
  // QUIC is not sniffed through the byte-stream call, which has to answer with an error and not
  // with a name.
  EXPECT_EQ(s[2].sniffer->SniffData({}).error().Text(), "unsupported sniffer");
  BaseSniffer base({}, constant::NetWork::ALLNet);
  EXPECT_EQ(base.SniffData({}).error().Text(), "TODO");
  // With no ranges given, the base class takes any port; the default ports belong to the concrete
  // sniffers.
  EXPECT_TRUE(base.SupportPort(1));
}

TEST(NewDispatcher, UnknownKindGivesEmptyDispatcherAndLogs) {
  Config c;
  c.Enable = true;
  c.Sniffers[Kind::TLS] = {};
  // A value outside the named kinds. The valid TLS entry next to it must be dropped too: one bad
  // kind empties the whole dispatcher.
  c.Sniffers[static_cast<Kind>(7)] = {};
  size_t from = LogTap::Get().Mark();
  auto [d, err] = NewDispatcher(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "unsupported sniffer");
  // The caller gets a usable, disabled dispatcher along with the error, not a null pointer.
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->Enable());
  EXPECT_TRUE(d->Sniffers().empty());
  EXPECT_EQ(LogTap::Get().Lines(from, "Sniffer name["), std::vector<std::string>{"Sniffer name[Unknown] is error"});
}

TEST(Dispatcher, ShouldOverrideOrder) {
  Config c;
  c.SkipDstAddress = {std::make_shared<IpIs>("9.9.9.9")};
  c.SkipSrcAddress = {std::make_shared<IpIs>("10.0.0.9")};
  c.ForceDomain = {std::make_shared<NameIs>("forced.example")};
  struct Case {
    const char* what;
    bool pureIp, dnsMapping;
    std::string host, src, dst;
    constant::DNSMode mode;
    bool want;
  };
  using M = constant::DNSMode;
  // The first two rows switch on everything that speaks for sniffing, so their false can only come
  // from the skip lists. The fake-ip row has both flags on and still gives false, because it has a
  // name and is not in Mapping mode. In the last row both flags are off, which leaves the forced
  // name as the only reason for true.
  const Case cases[] = {
      {"skipped destination beats everything", true, true, "forced.example", "10.0.0.2", "9.9.9.9", M::Mapping, false},
      {"skipped source", true, true, "forced.example", "10.0.0.9", "1.1.1.1", M::Mapping, false},
      {"pure ip with parse-pure-ip", true, false, "", "10.0.0.2", "1.1.1.1", M::Normal, true},
      {"pure ip without it", false, false, "", "10.0.0.2", "1.1.1.1", M::Normal, false},
      {"redir-host with force-dns-mapping", false, true, "named.example", "10.0.0.2", "1.1.1.1", M::Mapping, true},
      {"redir-host without", false, false, "named.example", "10.0.0.2", "1.1.1.1", M::Mapping, false},
      {"fake-ip name", true, true, "named.example", "10.0.0.2", "1.1.1.1", M::FakeIP, false},
      {"forced name", false, false, "forced.example", "10.0.0.2", "1.1.1.1", M::FakeIP, true},
  };
  for (const auto& k : cases) {
    c.ParsePureIp = k.pureIp;
    c.ForceDnsMapping = k.dnsMapping;
    // The flags change with each row, so each row gets its own dispatcher; the matcher lists are
    // shared by all rows.
    auto d = Make(c);
    Metadata m;
    m.Host = k.host;
    m.SrcIP = IP(k.src);
    m.DstIP = IP(k.dst);
    m.DNSMode = k.mode;
    EXPECT_EQ(d->ShouldOverride(m), k.want) << k.what;
  }
}

TEST(Dispatcher, DomainCanReplace) {
  Config c;
  c.SkipDomain = {std::make_shared<NameIs>("skip.example")};
  auto d = Make(c);
  EXPECT_TRUE(d->DomainCanReplace("ok.example"));
  EXPECT_FALSE(d->DomainCanReplace("skip.example"));
  // This name and the next two are in no skip list. They are refused for their form: a bare dot, a
  // space inside, an address literal.
  EXPECT_FALSE(d->DomainCanReplace("."));
  EXPECT_FALSE(d->DomainCanReplace("bad name"));
  EXPECT_FALSE(d->DomainCanReplace("1.2.3.4"));
}

TEST(Dispatcher, ApplyNameWithAndWithoutOverride) {
  auto m = PureIP("1.2.3.4", 443);
  m->DNSMode = constant::DNSMode::Mapping;
  m->Host = "old.example";
  size_t from = LogTap::Get().Mark();
  // Without override only SniffHost and the DNS mode change. Host and the destination stay, and
  // nothing is logged.
  Dispatcher::ApplyName(*m, "new.example", false);
  EXPECT_EQ(m->SniffHost, "new.example");
  EXPECT_EQ(m->Host, "old.example");
  EXPECT_EQ(m->DstIP, IP("1.2.3.4"));
  EXPECT_EQ(m->DNSMode, constant::DNSMode::Normal);
  EXPECT_TRUE(LogTap::Get().Lines(from, "[Sniffer]").empty());

  // The first call has already reset the mode to Normal. Without setting it back, the check after
  // the second call would pass even if that call left the mode alone.
  m->DNSMode = constant::DNSMode::Mapping;
  Dispatcher::ApplyName(*m, "new.example", true);
  EXPECT_EQ(m->Host, "new.example");
  EXPECT_FALSE(m->DstIP.IsValid());
  EXPECT_EQ(m->DNSMode, constant::DNSMode::Normal);
  // The flow is logged as it was before the change: the line still shows old.example:443 although
  // Host is already replaced and DstIP cleared.
  EXPECT_EQ(LogTap::Get().Lines(from, "[Sniffer]"),
            std::vector<std::string>{"[Sniffer] Sniff tcp [10.0.0.2:50000]-->[old.example:443] success, replace "
                                     "domain [old.example]-->[new.example]"});
}

// ---- TCPSniff over loopback ----

struct Flow {
  net::ConnPtr client;
  std::shared_ptr<net::BufferedConn> server;
};

Task<Flow> Open() {
  auto p = co_await net::testutil::MakeTcpPair();
  co_return Flow{p.a, net::BufferedConn::New(p.b)};
}

// Both parameters are taken by value so that the coroutine frame keeps the connection and the
// bytes alive until the write is done. A failed write is not reported here; it shows up as missing
// relayed bytes.
Task<void> Write(net::ConnPtr c, Bytes b) { (void)co_await c->Write(net::ConstBytes(b.data(), b.size())); }

// Runs TCPSniff on a fresh connection whose client wrote the chunks (in
// separate writes), then reads back what the relay would see.
struct Outcome {
  bool changed = false;
  // Emptied when the full read fails, so a comparison with the bytes sent fails as well.
  Bytes relayed;
  bool peeked = false;
  size_t bufferSize = 0;
};

Task<Outcome> SniffOnce(DispatcherPtr d, MetadataPtr m, std::vector<Bytes> chunks, size_t expectRelay) {
  Flow f = co_await Open();
  // The writes finish, in order, before sniffing starts.
  for (auto& c : chunks) co_await Write(f.client, c);
  Outcome o;
  o.changed = co_await d->TCPSniff(f.server, m);
  // Both values are read before the relay read below, which uses the same buffered connection, so
  // they show the state TCPSniff left behind.
  o.peeked = f.server->Peeked();
  o.bufferSize = f.server->BufferSize();
  o.relayed.resize(expectRelay);
  if (expectRelay) {
    auto r = co_await net::ReadFull(f.server, net::Bytes(o.relayed.data(), o.relayed.size()));
    if (!r) o.relayed.clear();
  }
  f.client->Close();
  f.server->Close();
  co_return o;
}

Outcome Sniff(DispatcherPtr d, MetadataPtr m, std::vector<Bytes> chunks) {
  // Summed before the call because chunks is moved into it, and the order in which arguments are
  // evaluated is not fixed.
  size_t total = 0;
  for (auto& c : chunks) total += c.size();
  return zarvo::testing::Await(SniffOnce(std::move(d), std::move(m), std::move(chunks), total));
}

TEST(TCPSniff, TLSAndHTTPNamesWithOverrideOnAndOff) {
  // Mixed case on purpose: the name expected below is "web.example", so the Host value must come
  // out in lower case.
  std::string req = "GET / HTTP/1.1\r\nHost: Web.Example\r\n\r\n";
  Bytes http(req.begin(), req.end());
  Bytes tls = Records(HelloFor("tls.example"), 16384);
  for (bool override : {true, false}) {
    auto d = Make(TLSAndHTTP(override));
    struct Case {
      uint16_t port;
      Bytes data;
      std::string name;
    };
    for (const auto& c : {Case{443, tls, "tls.example"}, Case{80, http, "web.example"}}) {
      // Each run needs fresh metadata, since a successful sniff rewrites it.
      auto m = PureIP("93.184.216.34", c.port);
      auto o = Sniff(d, m, {c.data});
      EXPECT_TRUE(o.changed);
      EXPECT_TRUE(o.peeked);
      EXPECT_EQ(o.relayed, c.data) << "sniffing consumed bytes";
      EXPECT_EQ(m->SniffHost, c.name);
      // With override the name replaces Host and the address is cleared. Without it Host stays
      // empty, the address stays valid and only SniffHost carries the name.
      EXPECT_EQ(m->Host, override ? c.name : "");
      EXPECT_EQ(m->DstIP.IsValid(), !override);
    }
  }
}

TEST(TCPSniff, ClientHelloInSeveralWritesAndBufferGrowth) {
  HelloOptions o;
  // 400 ALPN entries of 22 bytes (length byte and name) put 8800 bytes in front of the server
  // name. As that is the last extension, the name is complete only with the final byte of the
  // hello.
  o.extensions = {Alpn(400), ServerName("big.example")};
  Bytes hs = ClientHello(o);
  ASSERT_GT(hs.size(), 8192u);
  // The hello of 8911 bytes becomes 18 records, 9001 bytes with their headers.
  Bytes recs = Records(hs, 512);
  std::vector<Bytes> chunks;
  // Pieces of 3000, 3000, 3000 and 1 byte, cut without regard to record borders. The expected
  // buffer size for 9001 bytes is 16384.
  for (size_t pos = 0; pos < recs.size(); pos += 3000)
    chunks.emplace_back(recs.begin() + pos, recs.begin() + std::min(recs.size(), pos + 3000));
  auto d = Make(TLSAndHTTP(true));
  auto m = PureIP("1.2.3.4", 443);
  auto out = Sniff(d, m, chunks);
  EXPECT_TRUE(out.changed);
  EXPECT_EQ(m->Host, "big.example");
  EXPECT_EQ(out.relayed, recs);
  // Grown to a power of two that holds the whole hello, and no further.
  EXPECT_EQ(out.bufferSize, std::bit_ceil(recs.size()));
}

TEST(TCPSniff, NeverPeeksPast64KiB) {
  // A hello whose server name sits behind 70 KB of padding.
  HelloOptions o;
  o.extensions = {Padding(70000), ServerName("far.example")};
  Bytes recs = Records(ClientHello(o), 16384);
  auto d = Make(TLSAndHTTP(true));
  auto m = PureIP("1.2.3.5", 443);
  auto out = Sniff(d, m, {recs});
  EXPECT_FALSE(out.changed);
  EXPECT_LE(out.bufferSize, 65536u);
  // Giving up must not lose data: the relay still gets the whole stream, including what lies
  // beyond the peek limit.
  EXPECT_EQ(out.relayed, recs);
  EXPECT_EQ(d->FailureCount({IP("1.2.3.5"), 443}), 1);
}

TEST(TCPSniff, NotSniffed) {
  Config quicOnly;
  quicOnly.Enable = true;
  quicOnly.ParsePureIp = true;
  quicOnly.Sniffers[Kind::QUIC] = {};
  Bytes tls = Records(HelloFor("tls.example"), 16384);
  // A configuration naming only QUIC: TCP flows are left alone, unread.
  auto m = PureIP("1.2.3.4", 443);
  auto out = Sniff(Make(quicOnly), m, {tls});
  EXPECT_FALSE(out.changed);
  // Not peeked means that the flow was turned away on its metadata alone, without waiting for
  // client bytes.
  EXPECT_FALSE(out.peeked);
  EXPECT_EQ(out.relayed, tls);
  // A port no sniffer takes.
  m = PureIP("1.2.3.4", 8443);
  out = Sniff(Make(TLSAndHTTP(true)), m, {tls});
  EXPECT_FALSE(out.changed);
  EXPECT_FALSE(out.peeked);
  // A flow with a name and no force list.
  m = PureIP("1.2.3.4", 443);
  m->Host = "known.example";
  // With a fake-ip name, neither parse-pure-ip nor DNS mapping applies, and this configuration
  // forces no domain.
  m->DNSMode = constant::DNSMode::FakeIP;
  out = Sniff(Make(TLSAndHTTP(true)), m, {tls});
  EXPECT_FALSE(out.changed);
  EXPECT_EQ(m->Host, "known.example");
}

TEST(TCPSniff, FailureCacheCountsSkipsAndForgets) {
  // Held by shared_ptr so that the clock lambda inside the dispatcher and the test share one time
  // point; moving it here moves the dispatcher's time.
  auto now = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  Config c = TLSAndHTTP(true);
  c.ForceDomain = {std::make_shared<NameIs>("forced.example")};
  c.SkipDomain = {std::make_shared<NameIs>("skipped.example")};
  auto d = Make(c, [now] { return *now; });
  // Failures are counted by destination address and port; the source is not part of the key.
  const netip::AddrPort key{IP("1.2.3.4"), 80};
  std::string junk = "XYZ / HTTP/1.1\r\n\r\n";  // fails at once: not an HTTP
  Bytes bad(junk.begin(), junk.end());
  std::string good = "GET / HTTP/1.1\r\nHost: good.example\r\n\r\n";
  std::string skipped = "GET / HTTP/1.1\r\nHost: skipped.example\r\n\r\n";

  for (int i = 1; i <= 3; i++) {
    EXPECT_FALSE(Sniff(d, PureIP("1.2.3.4", 80), {bad}).changed);
    EXPECT_EQ(d->FailureCount(key), i);
  }
  // A success forgets the destination.
  EXPECT_TRUE(Sniff(d, PureIP("1.2.3.4", 80), {Bytes(good.begin(), good.end())}).changed);
  EXPECT_EQ(d->FailureCount(key), 0);

  // A name refused by skip-domain is not a failure and changes nothing.
  size_t from = LogTap::Get().Mark();
  auto m = PureIP("1.2.3.4", 80);
  EXPECT_FALSE(Sniff(d, m, {Bytes(skipped.begin(), skipped.end())}).changed);
  EXPECT_EQ(m->SniffHost, "");
  EXPECT_EQ(LogTap::Get().Lines(from, "[Sniffer] Skip sni"),
            std::vector<std::string>{"[Sniffer] Skip sni[skipped.example]"});

  // A new mark keeps the three failures from the start of the test out of the counts below.
  from = LogTap::Get().Mark();
  // Tries 1 to 6 are sniffed and fail, raising the count from 0 to 6. Try 7 finds 6 and is
  // skipped, hence six failure lines and one skip line. Had the refused name above counted as a
  // failure, only five tries would have been sniffed.
  for (int i = 1; i <= 7; i++) EXPECT_FALSE(Sniff(d, PureIP("1.2.3.4", 80), {bad}).changed);
  EXPECT_EQ(d->FailureCount(key), 6);  // capped
  auto lines = LogTap::Get().Lines(from, "[Sniffer]");
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[Sniffer] All sniffing sniff failed with from [10.0.0.2:50000] to [1.2.3.4:80]"),
            6);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[Sniffer] Skip sniffing[1.2.3.4:80] due to multiple failures"),
            1);
  // Skipped: a good request is not even looked at.
  auto out = Sniff(d, PureIP("1.2.3.4", 80), {Bytes(good.begin(), good.end())});
  EXPECT_FALSE(out.changed);
  EXPECT_FALSE(out.peeked);

  // A forced flow is sniffed despite the count, and its failures do not count.
  m = PureIP("1.2.3.4", 80);
  // The name is in the force list, which lets this flow past the full failure count.
  m->Host = "forced.example";
  EXPECT_TRUE(Sniff(d, m, {Bytes(good.begin(), good.end())}).changed);
  EXPECT_EQ(m->Host, "good.example");
  EXPECT_EQ(d->FailureCount(key), 0);  // a success deletes the entry, forced or not
  for (int i = 0; i < 3; i++) {
    m = PureIP("1.2.3.4", 80);
    m->Host = "forced.example";
    EXPECT_FALSE(Sniff(d, m, {bad}).changed);
  }
  EXPECT_EQ(d->FailureCount(key), 0);

  // Entries expire 600 s after the last failure.
  EXPECT_FALSE(Sniff(d, PureIP("1.2.3.4", 80), {bad}).changed);
  // The clock stands still until moved, so the age of this entry is exact: present at 599 s, gone
  // at 601 s. The query at 599 s must not renew it.
  EXPECT_EQ(d->FailureCount(key), 1);
  *now += 599s;
  EXPECT_EQ(d->FailureCount(key), 1);
  *now += 2s;
  EXPECT_EQ(d->FailureCount(key), 0);
}

TEST(TCPSniff, SilenceEndsWithinTheDeadlines) {
  auto d = Make(TLSAndHTTP(true));
  // "GE" and then nothing: the HTTP candidate wants a third byte that never
  // comes; the overall second ends it and the failure is counted.
  std::string ge = "GE";
  size_t from = LogTap::Get().Mark();
  const auto start = std::chrono::steady_clock::now();
  auto out = Sniff(d, PureIP("5.6.7.8", 80), {Bytes(ge.begin(), ge.end())});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(out.changed);
  EXPECT_EQ(out.relayed, Bytes(ge.begin(), ge.end()));
  EXPECT_EQ(d->FailureCount({IP("5.6.7.8"), 80}), 1);
  // Only the lower bound is checked, so a slow machine cannot fail this line.
  EXPECT_GE(took, 1s);  // it did wait for the third byte
  EXPECT_EQ(LogTap::Get().Lines(from, "the data length not enough"),
            std::vector<std::string>{"[Sniffer] [5.6.7.8] the data length not enough, error: i/o timeout"});
  // No byte at all: the first-byte wait ends it.
  out = Sniff(d, PureIP("5.6.7.9", 443), {});
  EXPECT_FALSE(out.changed);
  EXPECT_EQ(d->FailureCount({IP("5.6.7.9"), 443}), 1);
}

TEST(TCPSniff, InvalidNameDropsTheCandidate) {
  auto d = Make(TLSAndHTTP(true));
  // The request is well formed but '!' is not allowed in a name. Unlike a name refused by
  // skip-domain, this one counts as a failure.
  std::string req = "GET / HTTP/1.1\r\nHost: bad!name\r\n\r\n";
  auto m = PureIP("1.2.3.4", 80);
  EXPECT_FALSE(Sniff(d, m, {Bytes(req.begin(), req.end())}).changed);
  EXPECT_EQ(m->SniffHost, "");
  EXPECT_EQ(d->FailureCount({IP("1.2.3.4"), 80}), 1);
}

// ---- UDPSniff ----

TEST(UDPSniff, WrapsOnlyFlowsToSniff) {
  Config c;
  c.Enable = true;
  c.ParsePureIp = true;
  c.Sniffers[Kind::QUIC] = {};
  // TLS also takes port 443, but for TCP; it is QUIC that gets the first packet wrapped.
  c.Sniffers[Kind::TLS] = {};
  auto d = Make(c);
  auto sender = std::make_shared<Recorder>();
  auto packetTo = [](uint16_t port, std::string host) {
    auto m = PureIP("1.2.3.4", port);
    m->NetWork = constant::NetWork::UDP;
    m->Host = std::move(host);
    // The payload is empty, so the decision to wrap must come from the metadata alone.
    return constant::NewPacketAdapter(std::make_shared<Datagram>(std::vector<uint8_t>{}), m);
  };
  auto wrapped = d->UDPSniff(packetTo(443, ""), sender);
  // A different pointer means that the sender was wrapped. The two flows below must get back the
  // very same sender: port 444 has no sniffer, and the other already has a name.
  EXPECT_NE(wrapped, sender);
  EXPECT_EQ(d->UDPSniff(packetTo(444, ""), sender), sender);
  EXPECT_EQ(d->UDPSniff(packetTo(443, "named.example"), sender), sender);
}

}  // namespace
}  // namespace zarvo::sniff
