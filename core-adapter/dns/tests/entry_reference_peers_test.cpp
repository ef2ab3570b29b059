// Entry references against real servers: dnsmasq is the node name's entry
// upstream and answers only an address of the benchmark range; the
// reference server is unbound on its TLS port (certificate made with
// openssl, trusted through the shared CA pool) or dnsdist's DNS over HTTPS
// in front of unbound. The node record gets its reference addresses from
// the reference server, through the engine's own resolvers.
#include <gtest/gtest.h>

#include <fstream>

#include "core-adapter/dns/dns_observation.h"
#include "core-adapter/dns/entry_reference.h"
#include "core-adapter/dns/tests/dns_test_support.h"
#include "engine/component/ca/ca.h"
#include "engine/dns/tests/unbound.h"
#include "lib/tls/ssl/tests/testcerts.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"

namespace zarvo::coreadapter::coredns {
namespace {

using testutil::NS;

// dnsdist taking DNS over HTTPS (HTTP/2) with leaf and forwarding to
// backend ("ip:port", health-checked with a name of its zone); ports that
// were free a moment ago, retried when taken meanwhile.
std::optional<zarvo::testing::Peer> StartDnsdist(const zarvo::testing::TempDir& dir,
                                                 const ssl::testcerts::KeyPair& leaf,
                                                 const std::string& backend, uint16_t* port) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = zarvo::testing::FreeTcpPort();
    uint16_t plain;
    do plain = zarvo::testing::FreeUdpPort();
    while (plain == *port);
    const std::string conf = dir.File("dnsdist.conf");
    std::ofstream(conf) << "setSecurityPollSuffix('')\n"
                        << "setLocal('127.0.0.1:" << plain << "', {doTCP=false})\n"
                        << "newServer({address='" << backend
                        << "', checkName='multi.test.', healthCheckMode='up'})\n"
                        << "addDOHLocal('127.0.0.1:" << *port << "', '" << leaf.cert_path << "', '"
                        << leaf.key_path << "', '/dns-query')\n";
    auto p = zarvo::testing::Peer::Start({"dnsdist", "--supervised", "--disable-syslog", "-C", conf},
                                         dir.File("dnsdist" + std::to_string(attempt) + ".log"));
    if (p && zarvo::testing::WaitForTcpPort(*port) && p->Running()) return p;
  }
  return std::nullopt;
}

class EntryReferencePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    ZARVO_REQUIRE_PROGRAM("unbound");
    ZARVO_REQUIRE_PROGRAM("openssl");
    // The entry upstream maps the node name; unbound's zone holds the real
    // addresses of multi.test.
    auto dm = zarvo::testing::StartDnsmasq({"--address=/multi.test/198.18.0.7"}, &dnsmasq_port_);
    ASSERT_TRUE(dm) << "dnsmasq did not start";
    dnsmasq_.emplace(std::move(*dm));
    ASSERT_TRUE(unbound_.Start()) << "unbound did not start";
    ASSERT_TRUE(ca::AddCertificate(unbound_.CertPEM()));
  }
  void TearDown() override { ca::ResetCertificate(); }

  // How the node record comes about: an observation of the entry
  // upstream's own reply (its mapped address in the answers), or the
  // "proxy" wrapper's node-entry lookup, whose entry resolver drops the
  // mapped address before the record is made.
  enum class Path { kObservation, kEntryLookup };

  // A node record of multi.test with the mapped answer of the real entry
  // upstream, logged with references from `reference`; the record as the
  // log shows it once the lookup ended.
  DNSRecord NodeLookup(const dns::NameServer& reference, Path path) {
    auto log = std::make_shared<DNSRecordLog>();
    auto scope = std::make_shared<dnsResolverScope>();
    auto [life, cancel] = async::WithCancel(async::Context::Background());
    scope->cancel = cancel;
    auto refs = newEntryServers({reference}, {}, entryServerMode::kReference, {}, engineUpstreamFactory());
    EXPECT_EQ(refs->main.size(), 1u);
    scope->references = std::make_shared<entryReferenceState>(nullptr, refs);

    auto entries = newEntryServers({NS("udp", "127.0.0.1:" + std::to_string(dnsmasq_port_))}, {},
                                   entryServerMode::kEntry, {}, engineUpstreamFactory());
    entryReferenceLookupPtr lookup;
    if (path == Path::kObservation) {
      log->setDNSResolverScope(scope);
      dnsObservation o;
      o.scope = scope;
      o.name = "multi.test.";
      o.qtype = dnsmsg::TypeA;
      o.initiator = "proxy";
      o.upstream = entries->main.front()->label;
      o.start = std::chrono::system_clock::now();
      auto reply = zarvo::testing::Await(entries->main.front()->resolver->ExchangeContext(
          async::Context::Background(), testutil::Query("multi.test.", dnsmsg::TypeA)));
      EXPECT_TRUE(reply) << reply.error().Text();
      if (reply) o.reply = *reply;
      lookup = log->appendDNSRecord(dnsRecord(o, std::chrono::system_clock::now())).referenceLookup;
    } else {
      scope->entry = std::make_shared<entryDNSResolver>(life, entries, entryServerList{}, nullptr, nullptr);
      scope->nodes = std::make_shared<entryDomainIndex>(
          entryDomainIndex::ProxyMap{{"n", testutil::MakeNode("n", "multi.test:443")}},
          entryDomainIndex::ProviderMap{});
      log->setDNSResolverScope(scope);
      auto proxy = makeObservedResolver(std::make_shared<testutil::NoResolver>(), {log, [] { return true; }},
                                        scope, "proxy");
      auto got = zarvo::testing::Await(proxy->LookupIPv4(async::Context::Background(), "multi.test"));
      EXPECT_FALSE(got);
      if (!got) {
        EXPECT_TRUE(Is(got.error(), resolver::ErrIPNotFound())) << got.error().Text();
      }
      auto stored = log->dnsRecordsCopy();
      if (stored.size() == 1u) {
        lookup = stored[0].referenceLookup;
        EXPECT_EQ(stored[0].entryMappedFamilies, (std::vector<uint16_t>{dnsmsg::TypeA}));
      }
    }
    EXPECT_TRUE(lookup && lookup->started);
    if (lookup) {
      zarvo::testing::Await(
          [](entryReferenceLookupPtr r) -> async::Task<void> { co_await r->done.AsyncWait(); }(lookup));
    }
    auto records = log->dnsRecordsCopy();
    scope->references->retire();
    setDNSResolverScope(*log, nullptr);
    if (records.size() != 1u) {
      ADD_FAILURE() << records.size() << " records";
      return {};
    }
    return records[0];
  }

  std::optional<zarvo::testing::Peer> dnsmasq_;
  uint16_t dnsmasq_port_ = 0;
  dns::testutil::Unbound unbound_;
};

TEST_F(EntryReferencePeers, NodeRecordGetsItsReferenceFromTheReferenceServer) {
  struct Row {
    std::string name;
    dns::NameServer reference;
    std::string label;
  };
  std::vector<Row> rows{
      {"unbound over TLS", NS("tls", unbound_.Tls(), {{"name-cert-verify", "dns.test"}}),
       "tls://" + unbound_.Tls()},
  };

  // DNS over HTTPS: dnsdist in front of unbound's plain port.
  zarvo::testing::TempDir dir;
  ssl::testcerts::TestCA doh_ca;
  std::optional<zarvo::testing::Peer> dnsdist;
  if (zarvo::testing::FindProgram("dnsdist") || zarvo::testing::InCI()) {
    ZARVO_REQUIRE_PROGRAM("dnsdist");
    ASSERT_TRUE(doh_ca.ok());
    auto leaf = doh_ca.Issue("dnsdist", "DNS:doh.test,IP:127.0.0.1");
    ASSERT_TRUE(ca::AddCertificate(doh_ca.ca().cert_pem));
    uint16_t port = 0;
    auto started = StartDnsdist(dir, leaf, unbound_.Plain(), &port);
    if (started) dnsdist.emplace(std::move(*started));
    ASSERT_TRUE(dnsdist) << "dnsdist did not start";
    const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/dns-query";
    rows.push_back({"dnsdist over HTTPS", NS("https", url), url});
  }

  for (const auto& row : rows) {
    for (Path path : {Path::kObservation, Path::kEntryLookup}) {
      SCOPED_TRACE(row.name + (path == Path::kObservation ? ", observed reply" : ", node-entry lookup"));
      DNSRecord rec = NodeLookup(row.reference, path);
      EXPECT_EQ(rec.Category, "node");
      // The entry upstream's answer was only the mapped address: not shown.
      EXPECT_TRUE(rec.Answers.empty());
      EXPECT_TRUE(rec.EntryAddressUnavailable);
      ASSERT_TRUE(rec.Reference);
      EXPECT_EQ(rec.Reference->Addresses, (std::vector<std::string>{"192.0.2.1", "192.0.2.2", "192.0.2.3"}));
      for (const auto& a : rec.Reference->Addresses)
        EXPECT_EQ(rec.Reference->Upstreams.at(a), row.label) << a;
    }
  }
}

}  // namespace
}  // namespace zarvo::coreadapter::coredns
