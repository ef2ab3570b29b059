#include "core-adapter/dns/dns_record.h"

#include <gtest/gtest.h>

namespace zarvo::coreadapter::coredns {
namespace {

using namespace std::chrono;

TEST(DNSRecordJSON, KeysAndOmissions) {
  DNSRecord bare;
  bare.Category = "other";
  bare.Domain = "example.com";
  bare.Type = "A";
  bare.Initiator = "other";
  bare.Time = "2027-01-15T08:00:00Z";
  EXPECT_EQ(dnsRecordJSON(bare),
            R"({"category":"other","domain":"example.com","type":"A","initiator":"other","cached":false,)"
            R"("answers":[],"delay":0,"time":"2027-01-15T08:00:00Z"})");

  DNSRecord full = bare;
  full.EntryAddressUnavailable = true;
  full.Source = "exchange";
  full.Reference =
      EntryDNSReference{{"192.0.2.1"}, "2027-01-15T08:00:01.5Z", {{"192.0.2.1", "tls://1.1.1.1:853"}}};
  full.Category = "node";
  full.Initiator = "proxy";
  full.Upstream = "udp://127.0.0.1:53";
  full.Upstreams = std::make_shared<std::map<std::string, std::vector<std::string>>>(
      std::map<std::string, std::vector<std::string>>{{"192.0.2.2", {"a", "b"}}});
  full.TTL =
      std::make_shared<std::map<std::string, uint32_t>>(std::map<std::string, uint32_t>{{"192.0.2.2", 60}});
  full.Cached = true;
  full.Answers = {"192.0.2.2"};
  full.Rcode = "NOERROR";
  full.Error = "x <y>";
  full.Delay = 12;
  full.entryMappedFamilies = {1};  // internal: never written
  EXPECT_EQ(dnsRecordJSON(full),
            R"({"entryAddressUnavailable":true,"source":"exchange","reference":{"addresses":["192.0.2.1"],)"
            R"("checkedAt":"2027-01-15T08:00:01.5Z","upstreams":{"192.0.2.1":"tls://1.1.1.1:853"}},)"
            R"("category":"node","domain":"example.com","type":"A","initiator":"proxy",)"
            R"("upstream":"udp://127.0.0.1:53","upstreams":{"192.0.2.2":["a","b"]},"ttl":{"192.0.2.2":60},)"
            R"("cached":true,"answers":["192.0.2.2"],"rcode":"NOERROR","error":"x \u003cy\u003e","delay":12,)"
            R"("time":"2027-01-15T08:00:00Z"})");

  // Empty maps are left out like absent ones.
  DNSRecord empty = bare;
  empty.Upstreams = std::make_shared<std::map<std::string, std::vector<std::string>>>();
  empty.TTL = std::make_shared<std::map<std::string, uint32_t>>();
  EXPECT_EQ(dnsRecordJSON(empty), dnsRecordJSON(bare));
  EXPECT_EQ(dnsRecordsJSON({}), "[]");
}

TEST(EntryResolutionJSON, AddressesAlwaysAList) {
  EntryResolution r;
  r.Source = "hosts";
  EXPECT_EQ(
      [&] {
        std::string s;
        appendJSON(s, r);
        return s;
      }(),
      R"({"addresses":[],"source":"hosts"})");
  r.Domain = "node.example";
  r.Resolvers = {{"udp://127.0.0.1:53", {{"192.0.2.1", 30u}, {"192.0.2.2", std::nullopt}}, 0}};
  r.FailedTypes = {"AAAA"};
  EXPECT_EQ(
      [&] {
        std::string s;
        appendJSON(s, r);
        return s;
      }(),
      R"({"domain":"node.example","resolvers":[{"upstream":"udp://127.0.0.1:53","answers":)"
      R"([{"address":"192.0.2.1","ttl":30},{"address":"192.0.2.2"}]}],"addresses":[],"source":"hosts",)"
      R"("failedTypes":["AAAA"]})");
}

TEST(DNSRecordTime, UTCWithTrailingZerosDropped) {
  system_clock::time_point t{seconds(1800000000)};
  EXPECT_EQ(dnsRecordTime(t), "2027-01-15T08:00:00Z");
  EXPECT_EQ(dnsRecordTime(t + milliseconds(120)), "2027-01-15T08:00:00.12Z");
  EXPECT_EQ(dnsRecordTime(t + nanoseconds(1)), "2027-01-15T08:00:00.000000001Z");
}

TEST(DNSRecordCategory, ByInitiator) {
  struct Case {
    const char* initiator;
    const char* category;
  } cases[] = {{"proxy", "node"},  {"manual-node", "node"}, {"node-diagnosis", "node"}, {"direct", "direct"},
               {"other", "other"}, {"manual", "other"},     {"Proxy", "other"},         {"", "other"}};
  for (const auto& c : cases) EXPECT_EQ(dnsRecordCategory(c.initiator), c.category) << c.initiator;
}

TEST(DNSTypeText, MnemonicOrNumber) {
  EXPECT_EQ(dnsTypeText(1), "A");
  EXPECT_EQ(dnsTypeText(28), "AAAA");
  EXPECT_EQ(dnsTypeText(255), "ANY");
  EXPECT_EQ(dnsTypeText(65280), "TYPE65280");
}

TEST(RedactDNSUpstream, Rules) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"https://user:pass@dns.example/dns-query?x=1#f", "https://dns.example"},
      {"tls://user@1.1.1.1:853", "tls://1.1.1.1:853"},
      {"https://dns.example/dns-query", "https://dns.example/dns-query"},
      {"127.0.0.1:53", "127.0.0.1:53"},
      {"[::1]:53", "[::1]:53"},
      {"2001:db8::1", "2001:db8::1"},
      {"system", "system"},
      {"hosts", "hosts"},
      {"", ""},
      {"a\nb", "[无效DNS上游]"},
      {"tls://1.1.1.1\r", "[无效DNS上游]"},
      {std::string("x\0y", 3), "[无效DNS上游]"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactDNSUpstream(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zarvo::coreadapter::coredns
