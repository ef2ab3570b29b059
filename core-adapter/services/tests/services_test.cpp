/*
 * Tests the service code from its answer parsers up to whole sweeps. The parser tests run tables
 * of bodies with the result expected for them; the lookup, uplink and checker tests put scripted
 * fakes in place of fetches, system calls and probes, while a few start a local DNS server or HTTP
 * fixtures. The fakes keep what they were asked, so tests can also check the order, number and
 * shape of requests. The sweep tests at the end use real gates and claims, the last one with two
 * sweeps on two threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "core-adapter/services/answer_json.h"
#include "core-adapter/services/checkers.h"
#include "core-adapter/services/direct.h"
#include "core-adapter/services/egress.h"
#include "core-adapter/services/egress_cache.h"
#include "core-adapter/services/egress_lookup.h"
#include "core-adapter/services/quality.h"
#include "core-adapter/services/service_probe.h"
#include "core-adapter/services/sweep.h"
#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/builtin.h"
#include "engine/common/async/notifier.h"
#include "engine/common/text/unicode.h"
#include "engine/common/value/json.h"
#include "engine/component/dialer/dialer.h"
#include "lib/tls/ssl/x509.h"
#include "tests/support/coro.h"
#include "tests/support/dirs.h"
#include "tests/support/peers.h"
#include "tests/support/service_fixture.h"
#include "tests/support/wait.h"

namespace zarvo::coreadapter::services {
namespace {

TEST(EchoAnswer, FormsInOrderAndOnlyPublicAddresses) {
  // The forms tried are a bare address, a JSON member ip or IP, a labelled phrase and key=value
  // lines. The country comes from a loc line of two letters: us gives US, usa gives nothing, and a
  // loc inside JSON is not taken. Of two ip lines the last one counts, and an IPv4 address mapped
  // into IPv6 is returned as plain IPv4.
  struct Case {
    std::string body, ip, country;
  } good[] = {
      {"203.0.113.9\n", "203.0.113.9", ""},
      {R"({"ip":"198.51.100.7"})", "198.51.100.7", ""},
      {R"({"IP":"198.51.100.7","loc":"US"})", "198.51.100.7", ""},
      {"当前 IP：192.0.2.10  来自于：某地", "192.0.2.10", ""},
      {"fl=1\nip=192.0.2.20\nloc=us\n", "192.0.2.20", "US"},
      {"ip=192.0.2.1\nip=192.0.2.21\nloc=usa", "192.0.2.21", ""},
      {" ::ffff:203.0.113.5 ", "203.0.113.5", ""},
      {"2001:db8::1", "2001:db8::1", ""},
  };
  for (const auto& c : good) {
    auto r = parseEgressResponse(c.body);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->ip, c.ip) << c.body;
    EXPECT_EQ(r->countryCode, c.country) << c.body;
  }
  // Refused are private, loopback, link-local, multicast and unspecified addresses, an address
  // with a zone, and an ip member that is a number or not an address. The one error text covers
  // them all, an empty body included.
  const char* bad[] = {"10.0.0.1",      "127.0.0.1",      "",          "ip=fe80::1",   R"({"ip":5})",
                       "当前 IP：",     "ip=192.168.1.1", "224.0.0.1", "fe80::1%eth0", "0.0.0.0",
                       "{\"ip\":\"x\"}"};
  for (const char* b : bad) {
    auto r = parseEgressResponse(b);
    ASSERT_FALSE(r) << b;
    EXPECT_EQ(r.error().Text(), "出口查询没有返回有效公网 IP");
  }
}

TEST(EgressMetadata, FieldRules) {
  // An empty risk leaves the member out altogether. The fixed parts test clean-up at the same
  // time: org is empty, so isp supplies the organization, the spaces round Land go, and xa becomes
  // XA.
  auto body = [](std::string risk, std::string ip = "203.0.113.9", std::string more = "") {
    return R"({"ip":")" + ip +
           R"(","isp":{"org":"","isp":"Carrier"},"location":{"country":" Land ",)"
           R"("country_code":"xa","state":"S","city":"C"})" +
           more + (risk.empty() ? "" : ",\"risk\":" + risk) + "}";
  };
  // A score outside the range is dropped without touching the type: 150 with both flags false
  // still gives other, while one false flag alone gives no type. When both flags are true, hosting
  // wins over mobile. A fractional score of 12.5 voids the whole risk member, so its true
  // datacenter flag yields nothing.
  struct Case {
    std::string risk;
    std::optional<int64_t> score;
    std::string type;
  } cases[] = {
      {R"({"risk_score":150,"is_datacenter":false,"is_mobile":false})", std::nullopt, "other"},
      {R"({"risk_score":-1})", std::nullopt, ""},
      {R"({"is_mobile":false})", std::nullopt, ""},
      {R"({"risk_score":42,"is_mobile":true})", 42, "mobile"},
      {R"({"risk_score":0,"is_datacenter":true,"is_mobile":true})", 0, "hosting"},
      {R"({"risk_score":12.5,"is_datacenter":true})", std::nullopt, ""},  // not an integer: nothing
      {R"("high")", std::nullopt, ""},
      {R"(null)", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    auto r = parseEgressMetadata(body(c.risk), "203.0.113.9");
    ASSERT_TRUE(r) << c.risk;
    EXPECT_EQ(r->RiskScore, c.score) << c.risk;
    EXPECT_EQ(r->IPType, c.type) << c.risk;
    EXPECT_EQ(r->Organization, "Carrier");
    EXPECT_EQ(r->Country, "Land");
    EXPECT_EQ(r->CountryCode, "XA");
    EXPECT_EQ(r->MetadataSource, "ipquery");
  }
  // The answer must be about the address that was asked for. A private address is refused with the
  // same text even when both sides agree, and the mapped form of an IPv4 address counts as equal
  // to it.
  EXPECT_EQ(parseEgressMetadata(body("", "203.0.113.10"), "203.0.113.9").error().Text(),
            "出口信息与本次IP不一致");
  EXPECT_EQ(parseEgressMetadata(body("", "10.0.0.1"), "10.0.0.1").error().Text(), "出口信息与本次IP不一致");
  EXPECT_TRUE(parseEgressMetadata(body("", "::ffff:203.0.113.9"), "203.0.113.9"));
  for (const char* invalid : {"", "null", "[1]", R"({"ip":1})", R"({"isp":"x"})", R"({} {})"})
    EXPECT_EQ(parseEgressMetadata(invalid, "203.0.113.9").error().Text(), "出口信息响应无效") << invalid;
  // Texts with control characters are dropped, long ones cut by code points.
  const std::string long250(250, 'x');
  // The org text ends in an escaped control character and is dropped whole, so isp takes its
  // place, cut from 250 to 200 characters. The city is cut from 120 to 100, and the escaped
  // letters of the country come out as UTF-8.
  auto r = parseEgressMetadata(R"({"ip":"203.0.113.9","isp":{"org":")" + std::string(83, 'x') + "\\u0007" +
                                   R"(","isp":")" + long250 + R"("},"location":{"city":")" +
                                   std::string(120, 'z') + R"(","country":"\u00e9t\u00e9"}})",
                               "203.0.113.9");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Organization, std::string(200, 'x'));
  EXPECT_EQ(r->City, std::string(100, 'z'));
  EXPECT_EQ(r->Country, "\xc3\xa9t\xc3\xa9");
}

TEST(EgressMetadata, MergeKeepsTheEchoPlaceWhenCodesDisagree) {
  // The metadata says DE. For t, whose echo said US, country, code and city stay as they were,
  // because the two sources disagree on the place; organization and score are still taken.
  EgressResult meta;
  meta.Organization = "Org";
  meta.IPType = "hosting";
  meta.RiskScore = 3;
  meta.MetadataSource = "ipquery";
  meta.CountryCode = "DE";
  meta.Country = "Germany";
  meta.City = "Berlin";
  meta.Quality = IPQuality{.IP = "203.0.113.9", .Source = "ipQuery", .Level = "good"};
  EgressResult t;
  t.IP = "203.0.113.9";
  t.CountryCode = "US";
  t.Country = "kept";
  copyEgressMetadata(t, meta);
  EXPECT_EQ(t.Organization, "Org");
  EXPECT_EQ(t.RiskScore, 3);
  EXPECT_EQ(t.CountryCode, "US");
  EXPECT_EQ(t.Country, "kept");
  EXPECT_TRUE(t.City.empty());
  ASSERT_TRUE(t.Quality);
  EgressResult same;
  same.IP = "203.0.113.10";
  copyEgressMetadata(same, meta);
  EXPECT_EQ(same.CountryCode, "DE");
  EXPECT_EQ(same.City, "Berlin");
  EXPECT_FALSE(same.Quality);  // a verdict about another address
}

TEST(EgressResultRecord, KeysInOrderAndFailureTexts) {
  EgressResult r;
  r.Quality = IPQuality{.IP = "203.0.113.9", .Source = "identMe", .Level = "good", .ASN = 0};
  // A score of 0 is written to the record because the optional is set, while the ASN of 0 above is
  // left out.
  r.RiskScore = 0;
  r.Chain = {"a", "b"};
  r.Mode = "rule";
  r.IP = "203.0.113.9";
  // A null error means success, and status becomes ok. The expiry is 60 seconds after the check,
  // and 120000000 ns is printed as .12 with its trailing zeros cut.
  finishEgressResult(nullptr, r, text::Time::Unix(1767225600, 120000000));
  EXPECT_EQ(
      egressResultJSON(r),
      R"({"quality":{"ip":"203.0.113.9","source":"identMe","level":"good","isProxy":false,"isVpn":false,)"
      R"("isTor":false,"isAbuser":false},"riskScore":0,"chain":["a","b"],"status":"ok","ip":"203.0.113.9",)"
      R"("mode":"rule","kind":"proxy","checkedAt":"2026-01-01T00:00:00.12Z",)"
      R"("expiresAt":"2026-01-01T00:01:00.12Z","cached":false})");
  // The same record is finished again with an error: the address from the first pass has to go,
  // and the stored text must not carry the password value out of the dial error.
  const Error fail = Error("dial tcp: password=hunter2 refused");
  finishEgressResult(&fail, r, text::Time::Unix(1767225600));
  EXPECT_EQ(r.Status, "error");
  EXPECT_TRUE(r.IP.empty());
  EXPECT_EQ(r.Error.find("hunter2"), std::string::npos) << r.Error;
  EXPECT_EQ(r.CheckedAt, "2026-01-01T00:00:00Z");

  struct Cert {
    ssl::CertificateError::Kind kind;
    std::string text;
  } certs[] = {
      {ssl::CertificateError::Kind::Hostname,
       "出口检测收到与目标域名不匹配的 TLS 证书，请检查当前网络或节点后重试。"},
      {ssl::CertificateError::Kind::UnknownAuthority,
       "出口检测收到不受信任的 TLS 证书，请检查当前网络或节点后重试。"},
      {ssl::CertificateError::Kind::Invalid,
       "出口检测的 TLS 证书未通过验证，请检查系统时间和当前网络后重试。"},
  };
  for (const auto& c : certs) {
    // The certificate error is a payload of an inner error, so the message function has to look
    // through the wrapping to find it.
    Error inner = Error::WithPayload("x509", ssl::CertificateError{c.kind});
    EXPECT_EQ(egressErrorMessage(Error::Wrapping("tls handshake", {inner})), c.text);
  }
}

TEST(EgressRouteKey, FormatAndSelections) {
  // The parts are joined with slashes, and the empty fourth part leaves two in a row. The
  // selections are written in name order, a before b, although given the other way round, so that
  // order does not change the key.
  EXPECT_EQ(egressRouteKey(7, "r1", "rule", "", selectionsJSON({{"b", "y"}, {"a", "x\""}})),
            R"(7/r1/rule//{"a":"x\"","b":"y"})");
  // An unknown group is entered as null.
  EXPECT_EQ(egressProxyDependenciesJSON({}, "gone"), R"({"gone":null})");
}

TEST(EgressCacheMap, RenewedAtSixteenAndCleared) {
  // Sixteen entries fit. Storing a new key into the full map empties it first, so after k16 the
  // size is 1 and k0 is gone; there is no eviction of single entries.
  EgressCache c;
  for (int i = 0; i < 16; ++i) c.Store("k" + std::to_string(i), {});
  EXPECT_EQ(c.Size(), 16u);
  c.Store("k16", {});
  EXPECT_EQ(c.Size(), 1u);
  EXPECT_NE(c.Find("k16"), nullptr);
  EXPECT_EQ(c.Find("k0"), nullptr);
  c.clearEgressCacheLocked();
  EXPECT_EQ(c.Find("k16"), nullptr);
}

TEST(IPQualityAnswer, SourceTable) {
  const std::string ip = "203.0.113.9";
  // A row with an error expects the parse to fail with that text, and its other columns are not
  // looked at. The level follows the type, so hosting gives normal and isp, read as residential,
  // gives good; a Tor flag makes it risky, and then the type may stay empty. A VPN flag without a
  // type is no_type.
  struct Case {
    std::string source, body, type, level, org;
    // A number that does not fit gives 0 and does not fail the answer: AS4294967296 is one past
    // the 32-bit range, and 1e400 is beyond an integer. In a text such as AS13335 X the digits
    // after AS are read and the rest ignored.
    uint32_t asn;
    std::string error;
  } cases[] = {
      {"identMe", R"({"ip":"203.0.113.9","type":"hosting","aso":"Org","asn":64500})", "hosting", "normal",
       "Org", 64500, ""},
      {"identMe", R"({"ip":"203.0.113.10","type":"hosting"})", "", "", "", 0, "ip_mismatch"},
      {"identMe", R"({"ip":"203.0.113.9"})", "", "", "", 0, "no_type"},
      {"identMe", R"({"ip":"203.0.113.9","type":"isp","asn":"AS4294967296 Big"})", "residential", "good", "",
       0, ""},
      {"identMe", R"({"ip":"203.0.113.9","type":"isp","asn":1e400})", "residential", "good", "", 0, ""},
      {"identMe", R"({"ip":"203.0.113.9","type":"isp"} {})", "", "", "", 0, "failed"},
      {"identMe", "null", "", "", "", 0, "failed"},
      {"ipApiCom", R"({"status":"fail","query":"203.0.113.9","hosting":true})", "", "", "", 0, "failed"},
      {"ipApiCom",
       R"({"status":"success","query":"203.0.113.9","mobile":true,"org":"","isp":"Tel","as":"AS13335 X"})",
       "mobile", "good", "Tel", 13335, ""},
      {"ipQuery", R"({"ip":"203.0.113.9","risk":{"is_tor":true},"isp":{"asn":7}})", "", "risky", "", 7, ""},
      {"ipQuery", R"({"ip":"203.0.113.9","risk":{"is_vpn":true},"isp":{"asn":7}})", "", "", "", 0, "no_type"},
      {"ipQuery", R"({"ip":"203.0.113.9","risk":{"is_tor":true,"is_mobile":true}})", "mobile", "risky", "", 0,
       ""},
      {"ipLocate", R"({"ip":"203.0.113.9","company":{"type":"business"},"privacy":{"is_hosting":true}})",
       "hosting", "normal", "", 0, ""},
      {"ipApiIs", R"({"ip":"203.0.113.9","company":{"type":"isp"},"is_mobile":true})", "mobile", "good", "",
       0, ""},
      {"proxyCheck", R"({"status":"denied"})", "", "", "", 0, "rate_limited"},
      {"proxyCheck", R"({"status":"error"})", "", "", "", 0, "failed"},
      {"proxyCheck", R"({"status":"warning","203.0.113.9":{"network":{"type":"Wireless","asn":"AS9"}}})",
       "mobile", "good", "", 9, ""},
      {"proxyCheck", R"({"status":"ok","203.0.113.10":{}})", "", "", "", 0, "ip_mismatch"},
      {"nope", R"({"ip":"203.0.113.9"})", "", "", "", 0, "failed"},
  };
  for (const auto& c : cases) {
    auto q = parseIPQuality(c.source, ip, c.body);
    if (!c.error.empty()) {
      ASSERT_FALSE(q) << c.source << " " << c.body;
      EXPECT_EQ(q.error().Text(), c.error) << c.body;
      continue;
    }
    ASSERT_TRUE(q) << c.source << " " << c.body << ": " << q.error().Text();
    EXPECT_EQ(q->Type, c.type) << c.body;
    EXPECT_EQ(q->Level, c.level) << c.body;
    EXPECT_EQ(q->Organization, c.org) << c.body;
    EXPECT_EQ(q->ASN, c.asn) << c.body;
    EXPECT_EQ(q->Source, c.source);
  }
  // Nesting past the reader's bound is refused, not followed down.
  std::string deep(10000, '[');
  // With the closing half added the text is well-formed JSON, 10000 arrays deep, so depth is the
  // one reason left to refuse it. Following it down by recursion could use up the stack.
  deep += std::string(10000, ']');
  EXPECT_FALSE(parseAnswer(deep));
  EXPECT_FALSE(parseIPQuality("identMe", ip, deep));
}

// Fetches answered from a table; each source may be held until released.
// The table is shared with the fetches: a lookup leaves late ones running
// after it returns, past the end of the test that made them.
struct FakeSources {
  struct Table {
    std::mutex mu;
    std::vector<std::string> started;
    std::map<std::string, std::string> bodies;  // none: the fetch fails
    std::set<std::string> held;
    async::Notifier release;
  };
  // Must stay ahead of the references below: they bind to the table it points to, and members are
  // initialised in the order of declaration.
  std::shared_ptr<Table> table = std::make_shared<Table>();
  std::mutex& mu = table->mu;
  std::vector<std::string>& started = table->started;
  std::map<std::string, std::string>& bodies = table->bodies;
  std::set<std::string>& held = table->held;
  async::Notifier& release = table->release;

  // Static with the table passed by value, so the coroutine frame owns a share of it and needs
  // nothing from the FakeSources object that made it.
  static Task<Result<std::string>> fetchFrom(std::shared_ptr<Table> t, async::Context ctx, IPQualitySource s) {
    auto& [mu, started, bodies, held, release] = *t;
    {
      std::lock_guard lock(mu);
      started.push_back(s.name);
    }
    while (true) {
      // Taken before held is read. If the test clears held and notifies in between, the generation
      // has moved on and the wait below returns at once.
      const uint64_t gen = release.Generation();
      {
        std::lock_guard lock(mu);
        if (!held.count(s.name)) break;
      }
      if (ctx.Done()) co_return Fail(Error("canceled"));
      auto wait = release.Wait(gen);
      // An ending context wakes the notifier as well, and the loop then leaves through the Done
      // check above. The callback holds a copy of the notifier, not a reference into this frame.
      auto ended = ctx.OnDone([n = release] { n.Notify(); });
      co_await std::move(wait);
    }
    std::lock_guard lock(mu);
    auto it = bodies.find(s.name);
    if (it == bodies.end()) co_return Fail(Error("failed"));
    co_return it->second;
  }

  QualityFetch Fetch() {
    return [t = table](async::Context ctx, IPQualitySource s) { return fetchFrom(t, std::move(ctx), std::move(s)); };
  }
};

QualityGroups defaultGroups() {
  probe::ServiceEndpoints table;
  return defaultQualityLookupOptions(table, "203.0.113.9", table.MetadataBase()).groups;
}

TEST(IPQualityLookup, FailedGroupStartsTheNextAtOnce) {
  FakeSources f;
  // ipLocate is the one source with a body, so identMe, ipApiCom and ipQuery fail first. Its
  // answer then supplies the verdict, and the started list shows that the sources were asked in
  // group order.
  f.bodies["ipLocate"] = R"({"ip":"203.0.113.9","company":{"type":"isp"}})";
  // A step of an hour: a next group started at all was started by failures.
  auto out = testing::Await(lookupIPQuality(async::Context::Background(), "203.0.113.9", defaultGroups(),
                                            std::chrono::hours(1), f.Fetch()));
  ASSERT_TRUE(out.quality);
  EXPECT_EQ(out.quality->Source, "ipLocate");
  EXPECT_FALSE(out.metadata);
  EXPECT_EQ(f.started, (std::vector<std::string>{"identMe", "ipApiCom", "ipQuery", "ipLocate"}));
}

TEST(IPQualityLookup, VerdictWaitsForMetadataAndFilterAppliesOnce) {
  FakeSources f;
  f.bodies["identMe"] = R"({"ip":"203.0.113.9","type":"hosting"})";
  f.bodies["ipQuery"] = R"({"ip":"203.0.113.9","isp":{"org":"Org"}})";
  f.held.insert("ipQuery");
  // The filter keeps two of the five entries: the second identMe is a repeat, bogus is not a known
  // source and ipApiCom has no URL. A source that slipped through would show up in started.
  QualityGroups groups = {{{"identMe", "http://a/"},
                           {"identMe", "http://b/"},
                           {"bogus", "http://c/"},
                           {"ipQuery", "http://d/"},
                           {"ipApiCom", ""}}};
  std::atomic<bool> done = false;
  std::optional<QualityOutcome> got;
  std::thread t([&] {
    got = testing::Await(lookupIPQuality(async::Context::Background(), "203.0.113.9", groups,
                                         std::chrono::hours(1), f.Fetch()));
    done = true;
  });
  // The verdict is in once identMe answered; the lookup still waits.
  while (true) {
    // Polled under the lock the fetches take to record themselves. Once both names are in, ipQuery
    // is held and the lookup cannot finish before held is cleared.
    std::lock_guard lock(f.mu);
    if (f.started.size() == 2) break;
  }
  EXPECT_FALSE(done.load());
  {
    std::lock_guard lock(f.mu);
    f.held.clear();
  }
  f.release.Notify();
  t.join();
  ASSERT_TRUE(got && got->quality);
  EXPECT_EQ(got->quality->Source, "identMe");
  ASSERT_TRUE(got->metadata);
  EXPECT_EQ(got->metadata->Organization, "Org");
  EXPECT_EQ(f.started, (std::vector<std::string>{"identMe", "ipQuery"}));
}

TEST(IPQualityLookup, EndedContextAnswersWithWhatIsHeld) {
  FakeSources f;
  // The whole first group is held and the next step is an hour away, so nothing but the 50 ms
  // deadline can end this lookup. It must return empty fields and not hang.
  f.held = {"identMe", "ipApiCom", "ipQuery"};
  auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), std::chrono::milliseconds(50));
  auto out =
      testing::Await(lookupIPQuality(ctx, "203.0.113.9", defaultGroups(), std::chrono::hours(1), f.Fetch()));
  cancel();
  EXPECT_FALSE(out.quality);
  EXPECT_FALSE(out.metadata);
  f.release.Notify();
}

}  // namespace
}  // namespace zarvo::coreadapter::services

namespace zarvo::coreadapter::services {
namespace {

platform::UplinkLink card(std::string hw) {
  platform::UplinkLink l;
  l.up = true;
  l.hardware = std::move(hw);
  return l;
}

TEST(DirectUplink, PhysicalDefaultRouteOfLowestPriority) {
  std::map<std::string, platform::UplinkLink> links = {
      {"eth0", card("aa:aa")},  {"wlan0", card("bb:bb")}, {"tun0", card("")}, {"ppp0", card("")},
      {"down0", card("cc:cc")}, {"wg0", card("")},        {"lo", card("")},
  };
  // These are the reasons for passing over an interface: tunnel, PPP, link down, IP tunnel and
  // loopback. down0 has a hardware address like a real card, so its state alone rules it out.
  links["tun0"].tunTap = true;
  links["ppp0"].ppp = true;
  links["down0"].up = false;
  links["wg0"].ipTunnel = true;
  links["lo"].loopback = true;
  // A row is name, index, priority and gateway. The interfaces to be passed over have priority 0,
  // so picking by priority alone would choose one of them; after they are gone, eth0 with 100
  // beats wlan0 with 600. gone and ETH0 have no entry in links.
  std::vector<platform::UplinkRoute> v4 = {
      {"tun0", 9, 0, ""},
      {"ppp0", 8, 0, ""},
      {"wg0", 7, 0, ""},
      {"lo", 1, 0, ""},
      {"down0", 6, 0, "10.0.0.1"},
      {"wlan0", 3, 600, "192.168.1.1"},
      {"eth0", 2, 100, "10.0.0.1"},
      {"gone", 5, 0, ""},
      {"ETH0", 2, 100, "x"},
  };
  UplinkSystem sys;
  sys.routes = [&](platform::RouteFamily f) {
    return f == platform::RouteFamily::kIPv4 ? v4 : std::vector<platform::UplinkRoute>{};
  };
  sys.link = [&](const std::string& name) -> std::optional<platform::UplinkLink> {
    auto it = links.find(name);
    if (it == links.end()) return std::nullopt;
    return it->second;
  };
  sys.dns = [] { return std::vector<std::string>{"192.0.2.53"}; };

  auto up = defaultUplink(sys, platform::RouteFamily::kIPv4, "");
  ASSERT_TRUE(up);
  EXPECT_EQ(up->name, "eth0");
  // The text joins address family, interface index, hardware address and gateway, so a change in
  // one of them shows as another network. The family is 2 here and 10 in the IPv6 case below.
  EXPECT_EQ(up->network, "/2/2/aa:aa/10.0.0.1");
  // The alias filter picks the other card; one without a default route
  // leaves none.
  EXPECT_EQ(defaultUplink(sys, platform::RouteFamily::kIPv4, "WLAN0")->name, "wlan0");
  EXPECT_FALSE(defaultUplink(sys, platform::RouteFamily::kIPv4, "eth9"));

  probe::ServiceEndpoints table;
  auto obs = directObservationRoute(sys, "", table);
  ASSERT_TRUE(obs);
  EXPECT_EQ(obs->url, table.EchoIPv4());
  EXPECT_EQ(obs->alias, "eth0");
  EXPECT_EQ(obs->dns, std::vector<std::string>{"192.0.2.53"});
  ASSERT_TRUE(obs->proxy);
  EXPECT_EQ(obs->proxy->Name(), "DIRECT");

  // An IPv6-only uplink asks the IPv6 echo.
  std::vector<platform::UplinkRoute> v6 = {{"eth0", 2, 1024, "fe80::1"}};
  sys.routes = [&](platform::RouteFamily f) {
    return f == platform::RouteFamily::kIPv6 ? v6 : std::vector<platform::UplinkRoute>{};
  };
  auto only6 = directObservationRoute(sys, "", table);
  ASSERT_TRUE(only6);
  EXPECT_TRUE(only6->ipv6);
  EXPECT_EQ(only6->url, table.EchoIPv6());
  EXPECT_EQ(only6->network, "/10/2/aa:aa/fe80::1");

  sys.routes = [](platform::RouteFamily) { return std::vector<platform::UplinkRoute>{}; };
  auto none = directObservationRoute(sys, "", table);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "未找到可用于检测直连出口的联网网卡");
}

TEST(DirectUplink, ResolverFileBehindTheLocalStub) {
  testing::TempDir dir;
  const std::string conf = dir.File("resolv.conf"), upstream = dir.File("upstream.conf");
  std::ofstream(upstream) << "nameserver 192.0.2.1\nnameserver 2001:db8::1\n";
  struct Case {
    std::string conf;
    std::vector<std::string> servers;
  } cases[] = {
      {"nameserver 127.0.0.53\noptions edns0\n", {"192.0.2.1", "2001:db8::1"}},
      {"nameserver 127.0.0.53\nnameserver 198.51.100.1\n", {"127.0.0.53", "198.51.100.1"}},
      {"nameserver 198.51.100.1\n", {"198.51.100.1"}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::ofstream(conf, std::ios::trunc) << c.conf;
    EXPECT_EQ(platform::UplinkDnsServers(conf, upstream), c.servers) << c.conf;
  }
}

// The uplink's nameserver is dnsmasq on loopback, reached by a dial that
// takes any server address there (as a bound dial would reach the uplink's).
TEST(DirectUplink, EchoAddressesFromTheUplinkServers) {
  uint16_t port = 0;
  auto dns = testing::StartDnsmasq({"--address=/echo.test/203.0.113.1", "--address=/fake.test/198.18.0.5",
                                    "--address=/private.test/10.1.1.1"},
                                   &port);
  if (!dns) GTEST_SKIP() << "dnsmasq is not available";
  std::atomic<int> dials = 0;
  // The server address asked for is ignored and the dial goes to dnsmasq instead. dials counts the
  // attempts, which lets the last case prove that none was made.
  subscription::DialFunc dial = [&](async::Context ctx, std::string network, std::string) {
    ++dials;
    return dialer::DialContext(std::move(ctx), std::move(network), "127.0.0.1:" + std::to_string(port), {});
  };
  auto resolve = [&](std::string host, std::vector<std::string> servers) {
    return testing::Await(
        physicalEchoAddresses(async::Context::Background(), host, std::move(servers), false, dial));
  };
  auto got = resolve("echo.test", {"not-an-ip", "192.0.2.53"});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].ToString(), "203.0.113.1");
  for (const char* host : {"fake.test", "private.test"}) {
    auto refused = resolve(host, {"192.0.2.53"});
    ASSERT_FALSE(refused) << host;
    EXPECT_EQ(refused.error().Text(), "当前联网接口未返回出口检测服务的有效地址");
  }
  // Only the first three entries count; none of these is usable.
  dials = 0;
  auto unusable = resolve("echo.test", {"127.0.0.1", "0.0.0.0", "::", "192.0.2.53"});
  ASSERT_FALSE(unusable);
  EXPECT_EQ(unusable.error().Text(), "当前联网接口未返回出口检测服务的有效地址");
  EXPECT_EQ(dials.load(), 0);
}

}  // namespace
}  // namespace zarvo::coreadapter::services

namespace zarvo::coreadapter::services {
namespace {

// A body handed out in fixed pieces.
class PieceBody final : public http::BodyReader {
 public:
  PieceBody(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  Task<Result<size_t>> Read(net::Bytes b) override {
    if (pos_ >= data_.size()) co_return Fail(errs::EOF_());
    // A read is bounded by the caller's buffer, the piece size and what is left, so it never runs
    // past the data. The end is reported as an EOF error on the next call, not as a read of 0
    // bytes.
    const size_t n = std::min({b.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, b.data());
    pos_ += n;
    co_return n;
  }
  void Close() override {}

 private:
  std::string data_;
  size_t piece_, pos_ = 0;
};

TEST(ServiceBody, LimitsAndUntilWindows) {
  // 10 MiB, larger than the limits used below, so a short result comes from a limit or from until
  // and not from the end of the page.
  const std::string page(10 << 20, 'a');
  auto read = [](std::string data, size_t piece, int64_t limit, UntilFunc until) {
    return testing::Await(readServiceBody(std::make_shared<PieceBody>(std::move(data), piece), limit, until));
  };
  EXPECT_EQ(read(page, 1 << 20, 16384, nullptr).size(), 16384u);
  EXPECT_EQ(read(page, 1 << 20, 0, nullptr).size(), 0u);
  // Stopped on the first chunk: that chunk only.
  EXPECT_EQ(read(page, 1 << 20, 8 << 20, [](std::string_view) { return true; }).size(), 32768u);
  // A marker split across two chunks is seen in the window.
  std::string marked(40000, 'x');
  // The 16 characters start at 32760, and the first chunk ends at 32768, so the marker is cut in
  // the middle, eight on each side. The replacement has the same length and the page stays 40000
  // bytes.
  marked.replace(32760, 16, "MARKER-IS-HERE!!");
  size_t windows = 0;
  auto got = read(marked, 1 << 20, 8 << 20, [&](std::string_view w) {
    ++windows;
    return w.find("MARKER-IS-HERE") != std::string_view::npos;
  });
  // The first window has half a marker and does not match; the second must still contain the tail
  // of the first chunk. Stopping there keeps what was read, which is the whole page.
  EXPECT_EQ(windows, 2u);
  EXPECT_EQ(got.size(), 40000u);
  EXPECT_EQ(read("short", 2, 100, [](std::string_view) { return false; }), "short");
}

TEST(ServiceItems, SharedPieces) {
  struct Code {
    int code;
    std::string status;
  } codes[] = {{200, "available"},   {204, "available"},  {299, "available"},  {301, "unavailable"},
               {401, "restricted"},  {403, "restricted"}, {429, "restricted"}, {451, "restricted"},
               {404, "unavailable"}, {500, "unavailable"}};
  for (const auto& c : codes) EXPECT_EQ(statusFromCode(c.code), c.status) << c.code;
  // The key must match in full before the equals sign, so locx and location are not taken for loc,
  // and the value is trimmed.
  EXPECT_EQ(traceValue("fl=1\nloc= US \nlocx=no\n", "loc"), "US");
  EXPECT_EQ(traceValue("location=x\n", "loc"), "");
  ProbeResult p;
  p.Body = "Sorry, You Have Been BLOCKED";
  EXPECT_TRUE(bodyContains(p, {"nothing", "you have been blocked"}));
  EXPECT_FALSE(bodyContains(p, {"available"}));

  EXPECT_EQ(itemFrom(nullptr).status, "failed");
  ProbeResult failed;
  failed.Error = "timeout";
  failed.Message = "m";
  // A failed probe's delay of 5 must not reach the item; it becomes 0, and the JSON then has no
  // delay key. The other empty fields are left out as well.
  failed.Delay = 5;
  auto item = itemFrom(&failed);
  EXPECT_EQ(item.status, "timeout");
  EXPECT_EQ(item.delay, 0);
  item.name = "x";
  item.checkedAt = "t";
  EXPECT_EQ(serviceCheckItemJSON(item), R"({"name":"x","status":"timeout","checkedAt":"t","message":"m"})");
  ServiceCheckItem full{"n", "available", 12, "US", {"a", "G"}, "t", "203.0.113.9", "US", ""};
  EXPECT_EQ(serviceCheckItemJSON(full),
            R"({"name":"n","status":"available","delay":12,"region":"US","chains":["a","G"],"checkedAt":"t",)"
            R"("ip":"203.0.113.9","countryCode":"US"})");
}

// A free function with a pointer argument, so that the lambda calling it is no coroutine itself
// and its captures need not live until the task ends.
Task<ServiceCheckItem> timingOut(int* runs) {
  ++*runs;
  co_return ServiceCheckItem{.status = "timeout"};
}

// Counts what it is sent and answers every request with the code `answer`
// holds when the request goes out.
Task<ProbeResult> answerCode(int* sent, const int* answer, ServiceProbeRequest req) {
  ++*sent;
  ProbeResult r;
  r.StatusCode = *answer;
  r.Delay = 3;
  r.Chains = {"node", "G"};
  r.Url = req.url;
  EXPECT_EQ(req.maxBody, 0);
  co_return r;
}

TEST(ServiceCheckRun, RetryFaultAndCurrency) {
  int runs = 0;
  ServiceChecker timesOut = [&runs](ServiceEnv) { return timingOut(&runs); };
  auto fixed = [] { return text::Time::Unix(1767225600); };
  ServiceEnv env;
  env.timeout = std::chrono::milliseconds(1000);
  // A timeout is tried once more while the context has time left; Background has no deadline,
  // hence two runs. The checker set neither name nor time, so both are filled in by
  // runServiceCheck.
  auto item = testing::Await(runServiceCheck(env, "claude", timesOut, fixed));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(item.name, "claude");
  EXPECT_EQ(item.checkedAt, "2026-01-01T00:00:00Z");
  // Less than one probe's time left: no second run.
  runs = 0;
  auto [short_, cancel] = async::WithTimeout(async::Context::Background(), std::chrono::milliseconds(500));
  env.ctx = short_;
  (void)testing::Await(runServiceCheck(env, "claude", timesOut, fixed));
  cancel();
  EXPECT_EQ(runs, 1);

  // The co_return after the throw is never reached, but it makes the lambda a coroutine, so the
  // exception comes out when the task is awaited and not when the checker is called.
  ServiceChecker faults = [](ServiceEnv) -> Task<ServiceCheckItem> {
    throw std::runtime_error("checker fault");
    co_return ServiceCheckItem{};
  };
  env.ctx = async::Context::Background();
  auto faulted = testing::Await(runServiceCheck(env, "x", faults, fixed));
  EXPECT_EQ(serviceCheckItemJSON(faulted),
            R"({"name":"x","status":"failed","checkedAt":"2026-01-01T00:00:00Z"})");

  // The reachability checker over the sender seam, and nothing sent once
  // the sweep is no longer current.
  int sent = 0;
  int answer = 204;
  env.sender = [&sent, &answer](async::Context, ServiceProbeRequest req) {
    return answerCode(&sent, &answer, std::move(req));
  };
  for (auto [code, status] : std::vector<std::pair<int, std::string>>{
           {204, "available"}, {403, "restricted"}, {500, "unavailable"}}) {
    answer = code;
    auto got =
        testing::Await(runServiceCheck(env, "google", checkReachable("https://g.test/generate_204"), fixed));
    EXPECT_EQ(got.status, status) << code;
    EXPECT_EQ(got.delay, 3);
    EXPECT_EQ(got.chains, (std::vector<std::string>{"node", "G"}));
  }
  env.current = [] { return false; };
  sent = 0;
  auto stale = testing::Await(runServiceCheck(env, "google", checkReachable("https://g.test/"), fixed));
  EXPECT_EQ(sent, 0);
  EXPECT_EQ(stale.status, "failed");
  EXPECT_TRUE(stale.message.empty());
}

}  // namespace
}  // namespace zarvo::coreadapter::services

namespace zarvo::coreadapter::services {
namespace {

// Header names are compared without regard to case, and a missing header gives an empty text, so
// absent and empty look alike to the tests.
std::string firstHeader(const http::Header& h, std::string_view name) {
  for (const auto& [k, v] : h)
    if (text::AsciiEqualFold(k, name)) return v;
  return "";
}

std::vector<value::Value> fixtureRequests(const testing::ServiceFixture& f) {
  std::vector<value::Value> out;
  std::ifstream in(f.log);
  // The log has one JSON value per line. A line that does not parse is skipped and does not fail
  // the test here.
  for (std::string line; std::getline(in, line);)
    if (auto v = value::ParseJSON(line)) out.push_back(*v);
  return out;
}

std::string requestHeader(const value::Value& request, std::string_view name) {
  for (const value::Value& h : request["headers"].AsSequence())
    if (text::AsciiEqualFold(h[0].AsString(), name)) return h[1].AsString();
  return "";
}

// Real probes through a DIRECT outbound to two scripted fixtures (on
// 127.0.0.1 and 127.0.0.2, so that a redirect can change host).
TEST(ServiceProbe, RedirectsHeadersAndLimits) {
  testing::TempDir d1, d2;
  const std::string root = std::string(testing::TestDataDir()) + "/../../..";
  // Started first because its port is needed in the script of the other fixture, whose /away route
  // redirects to it.
  auto other = testing::StartServiceFixture(
      root, d2.path(), R"({"routes":[{"path":"/land","body":"landed"}]})", "", "", "127.0.0.2");
  ASSERT_TRUE(other) << "the fixture did not start";
  const std::string there = "http://127.0.0.2:" + std::to_string(other->port);
  auto fixture = testing::StartServiceFixture(root, d1.path(), "{}");
  ASSERT_TRUE(fixture) << "the fixture did not start";
  const std::string here = "http://127.0.0.1:" + std::to_string(fixture->port);
  // Replaces the empty script the fixture was started with. The redirects to /page and /loop are
  // relative, so a Location has to be resolved against the current URL.
  std::ofstream(fixture->script) << R"({"routes":[)"
                                 << R"({"path":"/away","status":302,"headers":[["Location",")" << there
                                 << R"(/land"]]},)"
                                 << R"({"path":"/near","status":301,"headers":[["Location","/page"]]},)"
                                 << R"({"path":"/loop","status":302,"headers":[["Location","/loop"]]},)"
                                 << R"({"path":"/slow","delay":3,"body":"late"},)"
                                 << R"({"path":"/page","body":"hello page"}]})";
  ProbeRoutes routes;
  routes.mode = [] { return tunnel::TunnelMode::Direct; };
  auto proxies = std::make_shared<runtime::ProxyMembers>();
  (*proxies)["DIRECT"] = adapter::NewProxy(outbound::NewDirect());
  routes.proxies = proxies;
  auto probe = [&](ServiceProbeRequest req, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto [ctx, cancel] = async::WithTimeout(async::Context::Background(), limit);
    auto r = testing::Await(runServiceProbe(ctx, routes, std::move(req)));
    cancel();
    return r;
  };

  // Not followed: the redirect itself, at the requested URL.
  auto held = probe({.url = here + "/near", .noRedirect = true});
  EXPECT_EQ(held.StatusCode, 301);
  EXPECT_EQ(held.Url, here + "/near");
  EXPECT_EQ(firstHeader(held.header, "location"), "/page");
  EXPECT_EQ(held.Chains, std::vector<std::string>{"DIRECT"});
  EXPECT_GE(held.Delay, 1);

  // Followed on the same host, the bearer token goes along.
  auto near = probe({.url = here + "/near", .headers = {{"authorization", "Bearer t1"}}, .maxBody = 4});
  EXPECT_EQ(near.StatusCode, 200);
  EXPECT_EQ(near.Url, here + "/page");
  EXPECT_EQ(near.Body, "hell");
  auto mine = fixtureRequests(*fixture);
  // The held probe made one request and this one two, /near and then /page, so index 2 is the
  // request after the redirect.
  ASSERT_EQ(mine.size(), 3u);
  EXPECT_EQ(requestHeader(mine[2], "Authorization"), "Bearer t1");
  EXPECT_EQ(requestHeader(mine[2], "User-Agent"), kProbeUserAgent);
  // No encoding is offered, so the body is not asked for in compressed form and maxBody counts
  // plain bytes: 4 of hello page gives hell.
  EXPECT_EQ(requestHeader(mine[2], "Accept-Encoding"), "");

  // To another host it does not.
  auto away = probe({.url = here + "/away", .headers = {{"Authorization", "Bearer t2"}}, .maxBody = 100});
  EXPECT_EQ(away.Body, "landed");
  auto theirs = fixtureRequests(*other);
  ASSERT_EQ(theirs.size(), 1u);
  EXPECT_EQ(requestHeader(theirs[0], "Authorization"), "");
  // Confirms that the token did go to the first host, so its absence above is due to the change of
  // host.
  EXPECT_EQ(requestHeader(fixtureRequests(*fixture).back(), "Authorization"), "Bearer t2");

  auto loop = probe({.url = here + "/loop"});
  EXPECT_EQ(loop.Error, "failed");
  EXPECT_TRUE(loop.Chains.empty());
  EXPECT_EQ(loop.StatusCode, 0);

  // The route answers after 3 s and the deadline is 300 ms. An ended deadline is reported as
  // timeout, apart from the other failures.
  auto slow = probe({.url = here + "/slow", .maxBody = 10}, std::chrono::milliseconds(300));
  EXPECT_EQ(slow.Error, "timeout");

  auto refused = probe({.url = "http://127.0.0.1:1/"});
  EXPECT_EQ(refused.Error, "failed");
  EXPECT_FALSE(refused.Message.empty());
}

}  // namespace
}  // namespace zarvo::coreadapter::services

namespace zarvo::coreadapter::services {
namespace {

// Answers per URL (path and query after the origin "https://s.test"); a
// URL not in the script fails the probe. Every request is kept.
struct Script {
  // The order of the fields matters: the tables below fill them by position, with code 0, an empty
  // body and the error text for a probe that got no answer.
  struct Answer {
    int code = 200;
    std::string body;
    std::string error;
    std::string finalURL;
    http::Header header;
  };
  std::map<std::string, Answer> answers;
  std::vector<ServiceProbeRequest> sent;

  Task<ProbeResult> reply(ServiceProbeRequest req) {
    sent.push_back(req);
    ProbeResult r;
    r.Url = req.url;
    // Drops the 14 characters of the origin. A checker that asks for the bare origin therefore
    // looks up the empty key, and one that adds a slash looks up /.
    auto it = answers.find(req.url.substr(std::string_view("https://s.test").size()));
    if (it == answers.end()) {
      r.Error = "failed";
      co_return r;
    }
    if (!it->second.error.empty()) {
      r.Error = it->second.error;
      co_return r;
    }
    r.StatusCode = it->second.code;
    r.Body = it->second.body;
    r.header = it->second.header;
    if (!it->second.finalURL.empty()) r.Url = it->second.finalURL;
    // Fixed values that a checker has to carry over into its item; failed probes return above and
    // have neither.
    r.Delay = 7;
    r.Chains = {"n1", "G"};
    co_return r;
  }
  ServiceEnv env() {
    ServiceEnv e;
    e.sender = [this](async::Context, ServiceProbeRequest req) { return reply(std::move(req)); };
    return e;
  }
  ServiceCheckItem run(const ServiceChecker& check) {
    sent.clear();
    return testing::Await(check(env()));
  }
};

TEST(ServiceCheckers, RegionsAndMemberPatterns) {
  // Three letters are mapped to two, so GBR gives GB, and case and outer spaces do not count. XKX
  // has no counterpart in the map and gives nothing. É is two bytes long in UTF-8 but not two
  // letters.
  const std::pair<const char*, const char*> regions[] = {
      {" us ", "US"}, {"GBR", "GB"}, {"gbr", "GB"}, {"USA", "US"}, {"ABW", "AW"}, {"ZWE", "ZW"},
      {"XKX", ""},    {"A1", ""},    {"ABCD", ""},  {"", ""},      {"É", ""},
  };
  for (auto [in, out] : regions) EXPECT_EQ(normalizeRegion(in), out) << in;

  // The first member that fits is taken, spaces round the colon allowed, and jp is returned as
  // found, in lower case. The value has to be exactly two letters, so USA gives nothing.
  EXPECT_EQ(memberTwoLetters(R"(x "GL" : "jp", "GL":"US")", "GL"), "jp");
  EXPECT_EQ(memberTwoLetters(R"("GL":"USA")", "GL"), "");
  EXPECT_EQ(memberText(R"("a.b":"x" "a_b":"y")", "a_b"), "y");
  // No escape handling: the capture ends at the first double quote.
  EXPECT_EQ(memberText(R"("k":"a\"b")", "k"), "a\\");
  EXPECT_EQ(memberText(R"("k":"")", "k"), "");
}

TEST(ServiceCheckers, DecisionTables) {
  const std::string o = "https://s.test";
  struct Case {
    std::string name;
    ServiceChecker check;
    std::map<std::string, Script::Answer> answers;
    std::string status, region;
  };
  // The 100 filler characters put the marker well inside the page. The region is the three capital
  // letters right after it: USA is read, usa and the short US are not.
  const std::string geminiPage = std::string(100, 'x') + ",2,1,200,\"";
  const std::string tik = R"({"webapp.app-context":{"user":1,"region":"de"}})";
  // The exact path and query are the key in the script. If a checker changes one parameter the
  // lookup misses, the probe fails and the row with it.
  const std::string bili = "/pgc/player/web/playurl?avid=82846771&qn=0&type=&otype=json&ep_id=307247&fourk=1&"
                           "fnver=0&fnval=16&module=bangumi";
  const std::string bili2 = "/pgc/player/web/playurl?avid=18281381&cid=29892777&qn=0&type=&otype=json&ep_id="
                            "183799&fourk=1&fnver=0&fnval=16&module=bangumi";
  const std::string spot = "/api/content/v1/country-selector?platform=web&format=json";
  // Where two sources give a region the order matters: the YouTube tag DEU wins over GL FR and
  // yields DE. A timed-out ChatGPT page does not settle that check, since the compliance answer
  // can still say unsupported-region, with RU from the trace. Bilibili tries its second title when
  // the first is locked with -10403.
  Case cases[] = {
      {"claude CN", checkClaude(o), {{"/cdn-cgi/trace", {200, "ip=1\nloc=CN\n"}}}, "unsupported-region", "CN"},
      {"claude US", checkClaude(o), {{"/cdn-cgi/trace", {200, "loc=us\n"}}}, "available", "US"},
      {"claude no loc", checkClaude(o), {{"/cdn-cgi/trace", {200, "ip=1\n"}}}, "failed", ""},
      {"claude timeout", checkClaude(o), {{"/cdn-cgi/trace", {0, "", "timeout"}}}, "timeout", ""},
      {"gemini lower", checkGemini(o), {{"", {200, geminiPage + "usa..."}}}, "failed", ""},
      {"gemini USA", checkGemini(o), {{"", {200, geminiPage + "USA"}}}, "available", "US"},
      {"gemini CHN", checkGemini(o), {{"", {200, geminiPage + "CHN"}}}, "unsupported-region", "CN"},
      {"gemini short", checkGemini(o), {{"", {200, geminiPage + "US"}}}, "failed", ""},
      {"chatgpt ok",
       checkChatGpt(o, o, o),
       {{"/", {403, "Request is not allowed. Please try again later."}}, {"/cdn-cgi/trace", {200, "loc=JP"}}},
       "available",
       "JP"},
      {"chatgpt isp", checkChatGpt(o, o, o), {{"/", {403, "you may be connected to a disallowed ISP"}}},
       "disallowed-isp", ""},
      {"chatgpt blocked", checkChatGpt(o, o, o), {{"/", {403, "Sorry, you have been blocked"}}}, "blocked", ""},
      {"chatgpt timeout but compliance",
       checkChatGpt(o, o, o),
       {{"/", {0, "", "timeout"}},
        {"/cdn-cgi/trace", {200, "loc=RU"}},
        {"/compliance/cookie_requirements", {200, R"({"x":"unsupported_country"})"}}},
       "unsupported-region",
       "RU"},
      {"youtube phrase", checkYouTubePremium(o),
       {{"/premium?hl=en", {200, "Premium is not available in your country"}}}, "unsupported-region", ""},
      {"youtube 403", checkYouTubePremium(o), {{"/premium?hl=en", {403, "no"}}}, "restricted", ""},
      {"youtube tag", checkYouTubePremium(o),
       {{"/premium?hl=en", {200, R"(<span ID='country-code' class=x> DEU </span> "GL":"FR")"}}}, "available",
       "DE"},
      {"youtube GL", checkYouTubePremium(o), {{"/premium?hl=en", {200, R"("GL" : "fr")"}}}, "available", "FR"},
      {"spotify path", checkSpotify(o), {{spot, {200, "{}", "", "https://s.test/hk-en/x"}}}, "available", "HK"},
      {"spotify api path", checkSpotify(o), {{spot, {200, R"({"countryCode":"se"})"}}}, "available", "SE"},
      {"spotify 451", checkSpotify(o), {{spot, {451, ""}}}, "unsupported-region", ""},
      {"spotify 429", checkSpotify(o), {{spot, {429, ""}}}, "restricted", ""},
      {"spotify 500", checkSpotify(o), {{spot, {500, ""}}}, "unavailable", ""},
      {"tiktok ok", checkTikTok(o), {{"/", {200, tik}}}, "available", "DE"},
      {"tiktok denied", checkTikTok(o), {{"/", {200, "ACCESS DENIED"}}}, "unsupported-region", ""},
      {"tiktok 500", checkTikTok(o), {{"/", {500, ""}}}, "failed", ""},
      {"discord ok", checkDiscord(o), {{"/api/v9/auth/location-metadata", {200, R"({"country_code":"CA"})"}}},
       "available", "CA"},
      {"discord 403", checkDiscord(o), {{"/api/v9/auth/location-metadata", {403, R"({"country_code":"CA"})"}}},
       "restricted", ""},
      {"prime restricted", checkPrimeVideo(o), {{"", {200, R"(isServiceRestricted "currentTerritory":"US")"}}},
       "unsupported-region", ""},
      {"prime US", checkPrimeVideo(o), {{"", {200, R"(x"currentTerritory":"US")"}}}, "available", "US"},
      {"prime spaced", checkPrimeVideo(o), {{"", {200, R"("currentTerritory" : "US")"}}}, "failed", ""},
      {"bilibili CN", checkBilibili(o), {{bili, {200, R"( { "code" : 0 })"}}}, "available", "CN"},
      {"bilibili second", checkBilibili(o), {{bili, {200, R"({"code":-10403})"}}, {bili2, {200, R"({"code":0})"}}},
       "available", ""},
      {"bilibili both locked", checkBilibili(o),
       {{bili, {200, R"({"code":-10403})"}}, {bili2, {200, R"({"code":-10403})"}}}, "unsupported-region", ""},
      {"bilibili other", checkBilibili(o), {{bili, {200, R"({"x":1,"code":0})"}}}, "failed", ""},
  };
  for (Case& c : cases) {
    Script script;
    script.answers = c.answers;
    ServiceCheckItem item = script.run(c.check);
    EXPECT_EQ(item.status, c.status) << c.name;
    EXPECT_EQ(item.region, c.region) << c.name;
    if (c.name.find("timeout") == std::string::npos) {
      EXPECT_EQ(item.delay, 7) << c.name;
      EXPECT_EQ(item.chains, (std::vector<std::string>{"n1", "G"})) << c.name;
    }
  }
}

TEST(ServiceCheckers, ProbeShapes) {
  // Limits, the until tests and the exact queries of the big pages.
  Script s;
  s.answers[""] = {200, "x"};
  s.answers["/"] = {200, "x"};
  s.answers["/premium?hl=en"] = {200, "x"};
  s.run(checkGemini("https://s.test"));
  ASSERT_EQ(s.sent.size(), 1u);
  // 8 MiB is the upper bound for the page; until stops the read earlier. It needs three letters
  // after the marker, so US at the end of a window means read on.
  EXPECT_EQ(s.sent[0].maxBody, 8388608);
  ASSERT_TRUE(s.sent[0].until);
  EXPECT_TRUE(s.sent[0].until("..,2,1,200,\"USA"));
  EXPECT_FALSE(s.sent[0].until("..,2,1,200,\"US"));
  s.run(checkTikTok("https://s.test"));
  EXPECT_EQ(s.sent[0].maxBody, 8388608);
  // An empty region directly inside the object is already enough to stop, while one inside a
  // nested object is not taken for it.
  EXPECT_TRUE(s.sent[0].until(R"("webapp.app-context": {"region":"")"));
  EXPECT_FALSE(s.sent[0].until(R"("webapp.app-context":{"a":{"region":"x"}})"));
  s.run(checkPrimeVideo("https://s.test"));
  EXPECT_TRUE(s.sent[0].until("isServiceRestricted"));
  EXPECT_TRUE(s.sent[0].until(R"("currentTerritory":"D")"));
  EXPECT_FALSE(s.sent[0].until(R"("currentTerritory":")"));
  s.run(checkYouTubePremium("https://s.test"));
  EXPECT_EQ(s.sent[0].maxBody, 524288);
}

TEST(ServiceCheckers, Netflix) {
  const std::string token(32, 'T');
  const std::string cdn = "/netflix/speedtest/v2?https=true&token=" + token + "&urlCount=5";
  // A 301 whose Location carries the region as its first path part: jp-en gives JP.
  auto region = [](std::string location) {
    Script::Answer a{301, ""};
    a.header = {{"Location", std::move(location)}};
    return a;
  };
  struct Case {
    std::string name;
    std::map<std::string, Script::Answer> answers;
    std::string status, region;
    // How many requests the row costs. A 403 or a country from the CDN ends the check after one;
    // otherwise the titles follow, and a fourth request for the region comes when the second title
    // opens. In the last row the first title fails, so the second is not asked for although the
    // script has it.
    size_t probes;
  } cases[] = {
      {"cdn blocked", {{cdn, {403, ""}}}, "blocked", "", 1},
      {"cdn ok", {{cdn, {200, R"({"targets":[{"location":{"country":"BR"}}]})"}}}, "available", "BR", 1},
      {"originals", {{cdn, {200, R"({"targets":[]})"}}, {"/title/81280792", {404}}, {"/title/70143836", {404}}},
       "originals-only", "", 3},
      {"region from redirect",
       {{cdn, {200, "not json"}},
        {"/title/81280792", {404}},
        {"/title/70143836", {200}},
        {"/title/80018499", region("https://www.netflix.com/jp-en/title/80018499")}},
       "available",
       "JP",
       4},
      {"403", {{"/title/81280792", {200}}, {"/title/70143836", {403}}}, "unsupported-region", "", 3},
      {"by A 451", {{"/title/81280792", {451}}, {"/title/70143836", {404}}}, "restricted", "", 3},
      {"by A 500", {{"/title/81280792", {500}}, {"/title/70143836", {404}}}, "unavailable", "", 3},
      {"A fails", {{"/title/70143836", {200}}}, "failed", "", 2},
  };
  for (Case& c : cases) {
    Script s;
    s.answers = c.answers;
    ServiceCheckItem item = s.run(checkNetflix("https://s.test", "https://s.test", token));
    EXPECT_EQ(item.status, c.status) << c.name;
    EXPECT_EQ(item.region, c.region) << c.name;
    EXPECT_EQ(s.sent.size(), c.probes) << c.name;
    // Index 0 is the CDN query, whose body is needed. The title requests are judged by status and
    // header, so they read no body.
    for (size_t i = 1; i < s.sent.size(); ++i) EXPECT_EQ(s.sent[i].maxBody, 0) << c.name;
    if (s.sent.size() == 4) {
      EXPECT_TRUE(s.sent[3].noRedirect);
    }
  }
}

TEST(ServiceCheckers, DisneyPlus) {
  const std::string client = std::string(27, 'a') + "." + std::string(43, 'b');
  // A country together with inSupportedLocation false means coming-soon; without a country the
  // result is unavailable even with the flag true.
  const std::string graphOK = R"({"countryCode":"JP","inSupportedLocation":false})";
  // The check is a chain of three requests, the later two using text from the answer before them:
  // the assertion from /devices goes to /token, and the refresh token from there goes to the graph
  // query. A row with fewer answers stops at the step that failed.
  struct Case {
    std::string name;
    std::map<std::string, Script::Answer> answers;
    std::string status, region;
  } cases[] = {
      {"coming soon",
       {{"/devices", {200, R"({"assertion":"a+b/c"})"}},
        {"/token", {200, R"({"refresh_token":"r1\"})"}},
        {"/graph/v1/device/graphql", {200, graphOK}}},
       "coming-soon",
       "JP"},
      {"blocked at registration", {{"/devices", {403, R"({"assertion":"x"})"}}}, "blocked", ""},
      {"no assertion", {{"/devices", {200, "{}"}}}, "failed", ""},
      {"forbidden location",
       {{"/devices", {200, R"({"assertion":"x"})"}}, {"/token", {200, "forbidden-location"}}},
       "blocked",
       ""},
      {"graph 400",
       {{"/devices", {200, R"({"assertion":"x"})"}},
        {"/token", {200, R"({"refresh_token":"r"})"}},
        {"/graph/v1/device/graphql", {400, graphOK}}},
       "failed",
       ""},
      {"no country",
       {{"/devices", {200, R"({"assertion":"x"})"}},
        {"/token", {200, R"({"refresh_token":"r"})"}},
        {"/graph/v1/device/graphql", {200, R"({"inSupportedLocation":true})"}}},
       "unavailable",
       ""},
  };
  for (Case& c : cases) {
    Script s;
    s.answers = c.answers;
    ServiceCheckItem item = s.run(checkDisneyPlus("https://s.test", client));
    EXPECT_EQ(item.status, c.status) << c.name;
    EXPECT_EQ(item.region, c.region) << c.name;
    for (const auto& req : s.sent) {
      EXPECT_EQ(req.method, "POST");
      EXPECT_EQ(req.headers.at("authorization"), "Bearer " + client);
    }
    if (c.name != "coming soon") continue;
    ASSERT_EQ(s.sent.size(), 3u);
    EXPECT_EQ(s.sent[0].body.size(), 98u);
    EXPECT_EQ(s.sent[0].headers.at("content-type"), "application/json; charset=UTF-8");
    // In a form body a plain plus would be read as a space, so a+b/c has to arrive as a%2Bb%2Fc.
    EXPECT_NE(s.sent[1].body.find("&subject_token=a%2Bb%2Fc&"), std::string::npos) << s.sent[1].body;
    // The captured token ends in a backslash: the graph body stays JSON and
    // carries the token's bytes.
    auto doc = value::ParseJSON(s.sent[2].body);
    ASSERT_TRUE(doc) << s.sent[2].body;
    EXPECT_EQ((*doc)["variables"]["input"]["refreshToken"].AsString(), "r1\\");
  }
  EXPECT_EQ(disneyGraphBody("r"),
            R"({"query":"mutation refreshToken($input: RefreshTokenInput!) { refreshToken(refreshToken: $input) { )"
            R"(activeSession { sessionId } } }","variables":{"input":{"refreshToken":"r"}}})");
}

TEST(ServiceCheckers, TableOrderAndHosts) {
  probe::ServiceEndpoints ends;
  // The order counts: a request without names gets the rows in this order from
  // selectedServiceCheckers.
  ServiceTable table = serviceCheckerTable(ends);
  std::vector<std::string> names;
  for (const auto& row : table) names.push_back(row.name);
  EXPECT_EQ(names, (std::vector<std::string>{"google", "github", "youtube", "chatgpt", "claude", "gemini", "netflix",
                                             "disney-plus", "prime-video", "spotify", "tiktok", "discord",
                                             "bilibili"}));
}

}  // namespace
}  // namespace zarvo::coreadapter::services

namespace zarvo::coreadapter::services {
namespace {

Task<ServiceCheckItem> availableThrough(std::string node) {
  ServiceCheckItem item;
  item.status = "available";
  // With an empty node the chain stays empty, and a sweep then asks for no exit.
  if (!node.empty()) item.chains = {node};
  co_return item;
}

ServiceChecker answering(std::string node) {
  return [node](ServiceEnv) { return availableThrough(node); };
}

TEST(ServiceSweeps, SelectionTimeoutsAndReply) {
  ServiceTable table{{"a", answering("")}, {"b", answering("")}, {"c", answering("")}};
  auto names = [](const Result<ServiceTable>& r) {
    std::string out;
    for (const auto& row : *r) out += row.name;
    return out;
  };
  EXPECT_EQ(names(selectedServiceCheckers({}, table)), "abc");
  EXPECT_EQ(names(selectedServiceCheckers({"c", "c", "a"}, table)), "ca");
  auto bad = selectedServiceCheckers({"a", "B"}, table);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "未知的服务检测目标：B");

  using std::chrono::milliseconds;
  // The columns are the timeout given, the time per check and the limit of the sweep. 45000 is cut
  // to 30 s, and six times that is cut again to 60 s; 5000 passes unchanged and gives 30 s.
  const std::tuple<int64_t, milliseconds, milliseconds> times[] = {
      {-1, milliseconds(10000), milliseconds(60000)},
      {0, milliseconds(10000), milliseconds(60000)},
      {45000, milliseconds(30000), milliseconds(60000)},
      {5000, milliseconds(5000), milliseconds(30000)},
  };
  for (auto [given, t, limit] : times) {
    EXPECT_EQ(serviceCheckTimeout(given), t) << given;
    EXPECT_EQ(serviceSweepLimit(serviceCheckTimeout(given)), limit) << given;
  }

  ServiceChecks c{7, "k", {}, "", false};
  EXPECT_EQ(serviceChecksJSON(c), R"({"generation":7,"routeKey":"k","items":[]})");
  c.requestId = "r";
  c.running = true;
  c.items.push_back(ServiceCheckItem{.name = "a", .status = "timeout", .checkedAt = "t"});
  EXPECT_EQ(serviceChecksJSON(c),
            R"({"generation":7,"routeKey":"k","items":[{"name":"a","status":"timeout","checkedAt":"t"}],)"
            R"("requestId":"r","running":true})");

  ServiceSweep sweep;
  sweep.progress(ServiceCheckItem{.name = "a", .status = "failed"});
  sweep.progress(ServiceCheckItem{.name = "b", .status = "failed"});
  // The second report for a replaces the first in its place, so the list stays at two and a is
  // still at index 0.
  sweep.progress(ServiceCheckItem{.name = "a", .status = "available"});
  ASSERT_EQ(sweep.result.items.size(), 2u);
  EXPECT_EQ(sweep.result.items[0].status, "available");
}

// Every checker slot taken: the service waits until its sweep's deadline
// and is reported as timed out, through progress too; a deadline is not a
// newer claim.
TEST(ServiceSweeps, NoSlotBeforeTheDeadline) {
  ServiceGates gates;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(testing::Await(gates.checks.Acquire(async::Context::Background())));
  int owner = 0;
  std::vector<ServiceCheckItem> seen;
  SweepRun r;
  r.owner = &owner;
  r.gates = &gates;
  // The sweep limit is six times this, 30 ms, and ends the wait for a slot.
  r.timeout = std::chrono::milliseconds(5);
  r.progress = [&](const ServiceCheckItem& item) { seen.push_back(item); };
  r.now = [] { return text::Time::Unix(1767225600); };
  ServiceSweepRunner runner(std::move(r), {{"a", answering("n")}});
  runner.claim();
  SweepOutcome out = testing::Await(runner.run());
  EXPECT_FALSE(out.reclaimed);
  ASSERT_EQ(out.items.size(), 1u);
  EXPECT_EQ(serviceCheckItemJSON(out.items[0]), R"({"name":"a","status":"timeout","checkedAt":"2026-01-01T00:00:00Z"})");
  // One report, not two: the exit lookup, which would send a second, is not reached.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].status, "timeout");
  for (int i = 0; i < 4; ++i) gates.checks.Release();
}

// Holds its slot until its context ends.
Task<ServiceCheckItem> holdSlot(std::atomic<bool>* waiting, ServiceEnv env) {
  *waiting = true;
  // The context here is the claim's child, so it ends when a newer sweep claims the service, which
  // is what lets this checker return.
  co_await env.ctx.Wait();
  co_return ServiceCheckItem{.status = "failed"};
}

// Keeps in `most` the largest number of checkers seen running at once.
Task<ServiceCheckItem> countRunning(std::atomic<int>* running, std::atomic<int>* most) {
  const int now = ++*running;
  // A failed exchange reloads seen, and the loop goes on until now is stored or another task has
  // stored at least as much. Without it a smaller number could overwrite a larger one.
  for (int seen = most->load(); now > seen && !most->compare_exchange_weak(seen, now);) {
  }
  auto pause = async::Sleep(async::Context::Background(), std::chrono::milliseconds(5));
  (void)co_await std::move(pause);
  --*running;
  co_return ServiceCheckItem{.status = "available", .chains = {"n1", "G"}};
}

Task<EgressResult> countedExit(std::atomic<int>* queries, std::string node) {
  ++*queries;
  // The node's digit becomes the last part of the address: n1 gives 192.0.2.1.
  co_return EgressResult{.CountryCode = "JP", .Status = "ok", .IP = "192.0.2." + node.substr(1)};
}

// Two sweeps of one owner on two threads: the newer claim of a service
// cancels the older sweep as a whole, release leaves the newer claim,
// at most four checkers run at once, and services carried by one node
// share one exit query.
TEST(ServiceSweeps, ClaimsGatesAndSharedExitAcrossThreads) {
  ServiceGates gates;
  int owner = 0;
  std::atomic<int> running{0}, most{0};
  std::atomic<bool> olderWaiting{false};
  ServiceChecker holds = [&olderWaiting](ServiceEnv env) { return holdSlot(&olderWaiting, std::move(env)); };
  ServiceChecker counted = [&running, &most](ServiceEnv) { return countRunning(&running, &most); };
  std::atomic<int> queries{0};
  // Builds the runner and claims on the calling thread. Handing back a pointer avoids copying the
  // runner, whose destructor releases the claims and cancels the sweep.
  auto run = [&](ServiceTable table) {
    SweepRun r;
    r.owner = &owner;
    r.gates = &gates;
    // Makes the sweep limit 60 s, long enough that the older sweep's end comes from the claim and
    // not from the deadline.
    r.timeout = std::chrono::seconds(10);
    r.exitQuery = [&queries](async::Context, std::string node) {
      return countedExit(&queries, std::move(node));
    };
    auto runner = std::make_unique<ServiceSweepRunner>(std::move(r), std::move(table));
    runner->claim();
    return runner;
  };

  SweepOutcome older, newer;
  std::thread a([&] {
    auto runner = run({{"x", holds}, {"y", counted}});
    older = testing::Await(runner->run());
  });
  // The newer sweep may start only once x is running and so surely claimed; otherwise the two
  // could claim in either order.
  ASSERT_TRUE(testing::WaitUntil([&] { return olderWaiting.load(); }));
  std::thread b([&] {
    ServiceTable table{{"x", counted}};
    for (std::string n : {"s1", "s2", "s3", "s4", "s5", "s6", "s7"}) table.push_back({n, counted});
    auto runner = run(std::move(table));
    newer = testing::Await(runner->run());
    runner.reset();
  });
  a.join();
  b.join();
  EXPECT_TRUE(older.reclaimed);
  EXPECT_FALSE(newer.reclaimed);
  ASSERT_EQ(newer.items.size(), 8u);
  for (const auto& item : newer.items) {
    EXPECT_EQ(item.status, "available") << item.name;
    EXPECT_EQ(item.ip, "192.0.2.1") << item.name;
    EXPECT_EQ(item.countryCode, "JP");
  }
  EXPECT_LE(most.load(), 4);
  // One query per node per sweep (the older sweep may have had its own).
  EXPECT_LE(queries.load(), 2);
  // The older runner's release left x to the newer one, and the newer one removed its own claims,
  // so the table ends empty.
  EXPECT_EQ(gates.claims.size(), 0u);
}

}  // namespace
}  // namespace zarvo::coreadapter::services
