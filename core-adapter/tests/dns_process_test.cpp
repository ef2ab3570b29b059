// The DNS record log on the real core program over its stdio channel: a
// profile whose nameserver is dnsmasq, curl resolving a name through the
// mixed port (DIRECT), then dns.records, dns.clear and records.get "dns".
#include <gtest/gtest.h>

#include "core-adapter/tests/entry_support.h"
#include "core-adapter/tests/stdio_core.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter {
namespace {

using testing::StdioCore;
using testing::TempDir;

class CoreDNSRecords : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("dnsmasq");
    ZARVO_REQUIRE_PROGRAM("curl");
    // node.test plays a name another proxy maps into 198.18.0.0/15.
    auto dnsmasq = zarvo::testing::StartDnsmasq(
        {"--address=/web.test/127.0.0.1", "--address=/node.test/198.18.0.7", "--address=/none.test/"},
        &dns_port_);
    ASSERT_TRUE(dnsmasq);
    dnsmasq_.emplace(std::move(*dnsmasq));
    core_ = std::make_unique<StdioCore>(dir_.path + "/core");
    ASSERT_GT(core_->pid, 0);
    Ok("settings.set", R"({"patch":{"logLevel":"debug","dns":{"listen":"127.0.0.1:0"}}})");
  }
  void TearDown() override {
    if (core_) core_->Call("core.stop");
  }

  value::Value Ok(const std::string& method, const std::string& payload = "{}") {
    value::Value r = core_->Call(method, payload);
    EXPECT_TRUE(r["ok"].IsBool() && r["ok"].AsBool())
        << method << " " << payload.substr(0, 200) << ": " << value::ToJSON(r).value_or("");
    return r["data"];
  }
  std::string ErrorOf(const std::string& method, const std::string& payload) {
    value::Value r = core_->Call(method, payload);
    if (!r["error"].IsMapping()) return "no error";
    return r["error"]["code"].AsString() + " " + r["error"]["message"].AsString();
  }
  std::vector<value::Value> RecordsFor(const std::string& category, const std::string& domain) {
    std::vector<value::Value> out;
    value::Value list = Ok("dns.records", R"({"category":")" + category + R"("})");
    for (const auto& r : list.AsSequence()) {
      if (r["domain"].AsString() == domain) out.push_back(r);
    }
    return out;
  }

  TempDir dir_;
  uint16_t dns_port_ = 0;
  std::optional<zarvo::testing::Peer> dnsmasq_;
  std::unique_ptr<StdioCore> core_;
};

TEST_F(CoreDNSRecords, LookupsThroughTheEngineBecomeRecords) {
  // Before any start: an empty log, every category accepted, others refused.
  EXPECT_EQ(value::ToJSON(Ok("dns.records")).value_or(""), "[]");
  EXPECT_EQ(value::ToJSON(Ok("records.get", R"({"kind":"dns"})")).value_or(""), "[]");
  for (const char* bad : {R"({"category":"Node"})", R"({"category":5})"}) {
    EXPECT_EQ(ErrorOf("dns.records", bad).substr(0, 15), "INVALID_REQUEST") << bad;
    EXPECT_EQ(ErrorOf("dns.clear", bad).substr(0, 15), "INVALID_REQUEST") << bad;
  }

  uint16_t mixed = zarvo::testing::FreeTcpPort();
  const std::string profile =
      "dns:\n  enable: true\n  nameserver: [\"127.0.0.1:" + std::to_string(dns_port_) +
      "\"]\nrules:\n  - MATCH,DIRECT\n";
  auto started = Ok("core.start",
                    "{\"config\":" + value::QuoteJSON(profile) + ",\"port\":" + std::to_string(mixed) + "}");
  // Taken meanwhile by someone else, the port falls back to another.
  mixed = static_cast<uint16_t>(started["port"].AsInt());

  // curl hands the name to the proxy; the DIRECT dial resolves it.
  zarvo::testing::ShellOutput("curl -s -o /dev/null --max-time 5 -x socks5h://127.0.0.1:" +
                              std::to_string(mixed) + " http://web.test:9/ 2>&1");
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] { return !RecordsFor("all", "web.test").empty(); }));
  auto lookups = RecordsFor("all", "web.test");
  bool wrapper = false, transport = false;
  for (const auto& r : lookups) {
    EXPECT_TRUE(r["answers"].IsSequence());
    EXPECT_TRUE(r["time"].IsString());
    const std::string source = r["source"].AsString();
    if (source == "lookup") {
      wrapper = true;
      EXPECT_EQ(r["type"].AsString(), "A");
      EXPECT_EQ(r["answers"][0].AsString(), "127.0.0.1");
      EXPECT_NE(r["initiator"].AsString(), "proxy");
    }
    if (source == "upstream") {
      transport = true;
      EXPECT_EQ(r["category"].AsString(), "other");
      EXPECT_EQ(r["upstream"].AsString(), "udp://127.0.0.1:" + std::to_string(dns_port_));
    }
  }
  EXPECT_TRUE(wrapper);
  EXPECT_TRUE(transport);

  // The snapshot counts them; records.get lists them newest first.
  auto all = Ok("records.get", R"({"kind":"dns"})").AsSequence();
  EXPECT_EQ(Ok("core.snapshot")["recordCounts"]["dns"].AsInt(), static_cast<int64_t>(all.size()));
  EXPECT_GE(all.front()["time"].AsString(), all.back()["time"].AsString());
  EXPECT_TRUE(Ok("core.snapshot")["capabilities"]["dnsRecords"].AsBool());

  // Clearing one category answers what it removed.
  const auto others = Ok("dns.records", R"({"category":"other"})").AsSequence().size();
  auto cleared = Ok("dns.clear", R"({"category":"other"})");
  EXPECT_TRUE(cleared["cleared"].AsBool());
  EXPECT_EQ(cleared["removed"].AsInt(), static_cast<int64_t>(others));
  EXPECT_EQ(cleared["category"].AsString(), "other");
  EXPECT_TRUE(Ok("dns.records", R"({"category":"other"})").AsSequence().empty());
  EXPECT_EQ(Ok("dns.clear")["category"].AsString(), "all");
  EXPECT_TRUE(Ok("dns.records").AsSequence().empty());

  // After the stop nothing more is logged, and the log stays.
  Ok("core.stop");
  zarvo::testing::ShellOutput("curl -s -o /dev/null --max-time 2 -x socks5h://127.0.0.1:" +
                              std::to_string(mixed) + " http://web.test:9/ 2>&1");
  EXPECT_TRUE(Ok("dns.records").AsSequence().empty());
}

TEST_F(CoreDNSRecords, QueriesThroughTheLiveConfiguration) {
  const std::string query = R"({"domain":" web.test ","type":"a","timeout":0})";
  EXPECT_EQ(ErrorOf("dns.query", query), "NOT_RUNNING 请先连接，使用当前核心的实际 DNS 配置查询");
  EXPECT_EQ(ErrorOf("dns.query", R"({"domain":"a..b"})"), "INVALID_DOMAIN 请输入有效域名");

  const std::string profile =
      "dns:\n  enable: true\n  nameserver: [\"127.0.0.1:" + std::to_string(dns_port_) +
      "\"]\nhosts:\n  hosted.test: 192.0.2.5\n"
      "proxies:\n"
      "  - {name: n1, type: ss, server: node.test, port: 8388, cipher: aes-128-gcm, password: x}\n"
      "  - {name: n2, type: ss, server: hosted.test, port: 8388, cipher: aes-128-gcm, password: x}\n"
      "rules:\n  - MATCH,DIRECT\n";
  Ok("core.start", "{\"config\":" + value::QuoteJSON(profile) +
                       ",\"port\":" + std::to_string(zarvo::testing::FreeTcpPort()) + "}");

  // An ordinary name through the main resolver.
  auto r = Ok("dns.query", query);
  EXPECT_EQ(r["domain"].AsString(), "web.test");
  EXPECT_EQ(r["initiator"].AsString(), "manual");
  EXPECT_EQ(r["category"].AsString(), "other");
  EXPECT_EQ(r["source"].AsString(), "exchange");
  EXPECT_EQ(r["rcode"].AsString(), "NOERROR");
  ASSERT_EQ(r["answers"].AsSequence().size(), 1u);
  EXPECT_EQ(r["answers"][0].AsString(), "127.0.0.1");

  // A failed resolution is a record, not an API error.
  r = Ok("dns.query", R"({"domain":"none.test"})");
  EXPECT_EQ(r["rcode"].AsString(), "NXDOMAIN");
  EXPECT_TRUE(r["answers"].AsSequence().empty());

  // A node entry whose upstream answers only 198.18.x.x shows no address.
  r = Ok("dns.query", R"({"domain":"node.test"})");
  EXPECT_EQ(r["initiator"].AsString(), "manual-node");
  EXPECT_EQ(r["category"].AsString(), "node");
  EXPECT_TRUE(r["answers"].AsSequence().empty());
  EXPECT_TRUE(r["entryAddressUnavailable"].AsBool()) << value::ToJSON(r).value_or("");

  // A node entry in the hosts table answers from it without an exchange.
  r = Ok("dns.query", R"({"domain":"hosted.test"})");
  EXPECT_EQ(r["upstream"].AsString(), "hosts");
  EXPECT_EQ(r["initiator"].AsString(), "manual-node");
  ASSERT_EQ(r["answers"].AsSequence().size(), 1u);
  EXPECT_EQ(r["answers"][0].AsString(), "192.0.2.5");

  // MX of a node entry goes through the main resolver as an ordinary query.
  r = Ok("dns.query", R"({"domain":"node.test","type":"MX"})");
  EXPECT_EQ(r["initiator"].AsString(), "manual");

  // Each query is in the log, newest first.
  auto manual = RecordsFor("all", "hosted.test");
  ASSERT_FALSE(manual.empty());
  EXPECT_EQ(manual.front()["upstream"].AsString(), "hosts");
  EXPECT_TRUE(Ok("core.snapshot")["capabilities"]["dnsQuery"].AsBool());
}

}  // namespace
}  // namespace zarvo::coreadapter
