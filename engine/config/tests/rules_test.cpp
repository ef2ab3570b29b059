// Listeners, rule providers, sub-rules, rules and hosts of the document.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "engine/common/value/yaml.h"
#include "engine/config/config.h"
#include "engine/config/tests/test_util.h"
#include "engine/tunnel/statistic/statistic.h"
#include "engine/tunnel/tunnel.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"

namespace zarvo::config {
namespace {

using testutil::IP;

// EXPECT records a failed parse without stopping the test, so the fallback Value keeps the caller
// from dereferencing a missing result.
value::Value Yaml(std::string_view yaml) {
  auto v = value::ParseYAML(yaml);
  EXPECT_TRUE(v) << yaml;
  return v ? *v : value::Value();
}

// An empty RawConfig still yields the DIRECT, REJECT and PASS proxies that the rules below name as
// targets.
ProxyMap Proxies() {
  auto r = parseProxies(RawConfig{});
  EXPECT_TRUE(r);
  return r ? r->proxies : ProxyMap{};
}

// Success maps to an empty string, so a table case with want "" expects the parse to pass, and one
// EXPECT_EQ covers both outcomes.
std::string Err(const auto& r) { return r ? "" : r.error().Text(); }

// ---- rules ----

TEST(ParseRules, TargetsRuleSetsAndWrapping) {
  const ProxyMap proxies = Proxies();
  RawConfig cfg;
  // The key "lan" is the name that RULE-SET,lan looks up; the payload plays no part here because
  // no rule is matched.
  cfg.RuleProvider = Yaml("lan: {type: inline, behavior: domain, payload: ['+.lan.test']}\n").AsMapping();
  auto providers = parseRuleProviders(cfg);
  ASSERT_TRUE(providers) << providers.error().Text();
  SubRuleMap subs;
  // An empty rule list is enough, since just the name is needed. It also proves that
  // DOMAIN,a.test,inner fails below although "inner" exists as a sub-rule.
  subs["inner"] = {};

  auto ok = parseRules({"RULE-SET,lan,REJECT", "MATCH,DIRECT"}, proxies, *providers, subs, "rules");
  ASSERT_TRUE(ok) << ok.error().Text();
  ASSERT_EQ(ok->size(), 2u);
  for (const auto& rule : *ok) EXPECT_NE(dynamic_cast<const constant::RuleWrapper*>(rule.get()), nullptr);
  // Only the top-level list is wrapped.
  auto sub = parseRules({"MATCH,DIRECT"}, proxies, *providers, subs, "sub-rules[inner]");
  // This line also stood in the first call, where it came out wrapped. The tables are the same
  // too, so the label "sub-rules[inner]" is what turns wrapping off.
  ASSERT_TRUE(sub);
  EXPECT_EQ(dynamic_cast<const constant::RuleWrapper*>(sub->front().get()), nullptr);

  // The text in want is the whole error: the label, the line's index in its list, the line itself
  // and the reason. With label "sub-rules[x]" the prefix therefore becomes "sub-rules[x][0]".
  struct Case {
    std::string line;
    std::string label;
    std::string want;
  };
  const Case cases[] = {
      {"MATCH,nowhere", "rules", "rules[0] [MATCH,nowhere] error: proxy [nowhere] not found"},
      // A sub-rule's name is no proxy.
      {"DOMAIN,a.test,inner", "rules", "rules[0] [DOMAIN,a.test,inner] error: proxy [inner] not found"},
      {"SUB-RULE,(NETWORK,tcp),missing", "rules",
       "rules[0] [SUB-RULE,(NETWORK,tcp),missing] error: sub-rule [missing] not found"},
      {"DOMAIN,a.test", "sub-rules[x]", "sub-rules[x][0] [DOMAIN,a.test] error: format invalid"},
      {"NONSENSE,a,DIRECT", "rules", "rules[0] [NONSENSE,a,DIRECT] error: unsupported rule type: NONSENSE"},
      {"RULE-SET,absent,DIRECT", "rules", "rules[0] [RULE-SET,absent,DIRECT] error: rule set [absent] not found"},
  };
  for (const auto& c : cases) {
    // A list of one line is passed per case, which is why the expected index is 0 throughout.
    auto r = parseRules({c.line}, proxies, *providers, subs, c.label);
    EXPECT_EQ(Err(r), c.want);
  }
}

TEST(ParseSubRules, CircularReferencesAndNames) {
  const ProxyMap proxies = Proxies();
  const RuleProviderMap none;
  struct Case {
    const char* yaml;
    std::string want;
  };
  // The reported path starts at the sub-rule that comes first in the document, so swapping a and b
  // turns a->b->a into b->a->b. The expected text thus depends on the mapping keeping its order.
  const Case cases[] = {
      // b may name a, which comes later in the document.
      {"a: ['SUB-RULE,(NETWORK,tcp),b', 'MATCH,DIRECT']\nb: ['SUB-RULE,(NETWORK,udp),a']\n",
       "sub-rule error: circular references [a->b->a]"},
      {"b: ['SUB-RULE,(NETWORK,udp),a']\na: ['SUB-RULE,(NETWORK,tcp),b']\n",
       "sub-rule error: circular references [b->a->b]"},
      {"a: ['SUB-RULE,(NETWORK,tcp),a']\n", "sub-rule error: circular references [a->a]"},
      {"a: ['SUB-RULE,(NETWORK,tcp),b']\nb: ['MATCH,REJECT']\n", ""},
      {"'': ['MATCH,DIRECT']\n", "sub-rule name is empty"},
      {"a: ['MATCH,nowhere']\n", "sub-rules[a][0] [MATCH,nowhere] error: proxy [nowhere] not found"},
  };
  for (const auto& c : cases) {
    RawConfig cfg;
    cfg.SubRules = Yaml(c.yaml).AsMapping();
    auto r = parseSubRules(cfg, proxies, none);
    EXPECT_EQ(Err(r), c.want) << c.yaml;
  }
}

TEST(ParseSubRules, SharedBranchesAreWalkedOnce) {
  // Every level names the next one twice: walking each path would take
  // 2^40 steps.
  std::string yaml;
  // Both rules of level i name level i + 1, so s39 names s40. That entry has to be added after the
  // loop, or its lookup would fail.
  for (int i = 0; i < 40; i++)
    yaml += fmt::format("s{0}: ['SUB-RULE,(NETWORK,tcp),s{1}', 'SUB-RULE,(NETWORK,udp),s{1}']\n", i, i + 1);
  yaml += "s40: ['MATCH,DIRECT']\n";
  RawConfig cfg;
  cfg.SubRules = Yaml(yaml).AsMapping();
  auto r = parseSubRules(cfg, Proxies(), {});
  ASSERT_TRUE(r) << r.error().Text();
  // The levels s0 to s39 plus the closing s40.
  EXPECT_EQ(r->size(), 41u);
}

TEST(ParseSubRules, LongChainsNeedNoDeepStack) {
  // 100,000 sub-rules, each naming the next; the last names the first.
  constexpr int kLength = 100000;
  RawConfig cfg;
  auto& entries = cfg.SubRules.entries();
  for (int i = 0; i < kLength; i++) {
    // The modulo closes the loop: for i = 99999 it gives (99999 + 1) % 100000 = 0, so the last
    // sub-rule names c0.
    std::string line = fmt::format("SUB-RULE,(NETWORK,tcp),c{}", (i + 1) % kLength);
    entries.push_back({value::Value(fmt::format("c{}", i)), value::Value(value::Sequence{value::Value(line)})});
  }
  auto r = parseSubRules(cfg, Proxies(), {});
  ASSERT_FALSE(r);
  const std::string& err = r.error().Text();
  // Searching with rfind from position 0 tests the prefix alone. The message lists 100,001 names,
  // so a failure prints just 80 characters of it.
  EXPECT_EQ(err.rfind("sub-rule error: circular references [c0->c1->c2->", 0), 0u) << err.substr(0, 80);
  EXPECT_TRUE(err.ends_with("->c99999->c0]")) << err.substr(err.size() - 80);
}

TEST(VerifySubRuleCircularReferences, TargetNotASubRule) {
  SubRuleMap subs;
  subs["a"] = {};
  // parseRules rejects an unknown sub-rule itself, so the rule is parsed against a map that has
  // "a" and then verified against one that holds just "b". With a single map the verifier's own
  // check would not be reached.
  auto rules = parseRules({"SUB-RULE,(NETWORK,tcp),a"}, Proxies(), {}, subs, "sub-rules[b]");
  ASSERT_TRUE(rules);
  SubRuleMap only;
  only["b"] = *rules;
  EXPECT_EQ(Err(verifySubRuleCircularReferences("b", only, {})), "sub-rule[0:b] error: [a] not found");
}

TEST(ParseSubRules, RulesMatchAfterTheTablesMoveIntoATunnel) {
  // The parsed tables are moved around (into the configuration, then into
  // the tunnel): SUB-RULE rules must still find their sub-rules there.
  const ProxyMap proxies = Proxies();
  // Declared outside the block so that they outlive cfg, parsed and top. A rule still pointing
  // into parsed would be left dangling once the block ends.
  RuleList rules;
  SubRuleMap subs;
  {
    RawConfig cfg;
    cfg.SubRules = Yaml("outer: ['SUB-RULE,(NETWORK,tcp),inner']\ninner: ['DOMAIN-SUFFIX,sub.test,REJECT']\n")
                       .AsMapping();
    auto parsed = parseSubRules(cfg, proxies, {});
    ASSERT_TRUE(parsed) << parsed.error().Text();
    // MATCH,PASS takes the connections that the sub-rules don't decide, which is what separates
    // the two hosts checked at the end.
    auto top = parseRules({"SUB-RULE,(NETWORK,tcp),outer", "MATCH,PASS"}, proxies, {}, *parsed, "rules");
    ASSERT_TRUE(top) << top.error().Text();
    rules = std::move(*top);
    subs = std::move(*parsed);
  }
  tunnel::ProxyTable table(proxies.begin(), proxies.end());
  statistic::Manager manager;
  auto t = std::make_shared<tunnel::Tunnel>(&manager);
  t->UpdateRulesBlocking(std::move(rules), std::move(subs));
  // Clears the moved-from map, so a rule that still looked in this variable would find no sub-rule
  // and the first check would fail.
  subs = SubRuleMap{};
  t->UpdateProxiesBlocking(std::move(table));

  auto choose = [&](std::string host) {
    auto m = std::make_shared<constant::Metadata>();
    m->NetWork = constant::NetWork::TCP;
    m->Type = constant::Type::SOCKS5;
    m->Host = std::move(host);
    m->DstPort = 443;
    auto r = zarvo::testing::Await(t->ResolveMetadataAtMode(constant::Context::Background(), m,
                                                            tunnel::TunnelMode::Rule));
    return r && r->proxy ? r->proxy->Name() : std::string("<none>");
  };
  // The path is top list, outer, inner, then DOMAIN-SUFFIX,sub.test, so both levels of sub-rules
  // must be found in the tunnel's own table.
  EXPECT_EQ(choose("a.sub.test"), "REJECT");
  // No suffix matches here, so control comes back from inner and outer to the top list and reaches
  // MATCH,PASS, for which DIRECT is expected.
  EXPECT_EQ(choose("other.test"), "DIRECT");
}

// ---- listeners ----

TEST(ParseListeners, NamesTypesAndDuplicates) {
  RawConfig cfg;
  cfg.Listeners = Yaml(R"(
- {name: in1, type: mixed, port: 0, listen: 127.0.0.1}
- {name: in2, type: socks, port: 0, listen: 127.0.0.1}
)").AsSequence();
  auto ok = parseListeners(cfg);
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->size(), 2u);
  EXPECT_TRUE(ok->contains("in1") && ok->contains("in2"));

  cfg.Listeners = Yaml(R"(
- {name: same, type: mixed, port: 0, listen: 127.0.0.1}
- {name: same, type: http, port: 0, listen: 127.0.0.1}
)").AsSequence();
  // The two entries differ in type, so the name alone decides what counts as a duplicate.
  EXPECT_EQ(Err(parseListeners(cfg)), "listener same is the duplicate name");

  // An unknown type fails, naming the type.
  cfg.Listeners = Yaml(R"(
- {name: ok, type: mixed, port: 0, listen: 127.0.0.1}
- {name: t, type: nosuchproxy, port: 0, listen: 127.0.0.1}
)").AsSequence();
  const std::string err = Err(parseListeners(cfg));
  // The index counts from 0, so the bad second entry is "listener 1". The valid first entry is
  // there to show that the index points at the right one.
  EXPECT_EQ(err.rfind("listener 1: ", 0), 0u) << err;
  EXPECT_NE(err.find("nosuchproxy"), std::string::npos) << err;
}

// ---- hosts ----

std::optional<resolver::HostValue> Lookup(const resolver::HostsPtr& h, std::string_view name) {
  // A search with true finds alias entries such as alias.test, so it goes first, and the search
  // with false is the fallback. A name that neither finds gives nullopt.
  auto r = h->Search(name, true);
  if (r.found) return r.value;
  r = h->Search(name, false);
  return r.found ? r.value : std::nullopt;
}

// Returns null after a failed parse, so callers that go on to search the table assert on the
// pointer first.
resolver::HostsPtr Hosts(std::string_view yaml) {
  RawConfig cfg;
  cfg.Hosts = Yaml(yaml).AsMapping();
  auto r = parseHosts(cfg);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : nullptr;
}
std::string HostsErr(std::string_view yaml) {
  RawConfig cfg;
  cfg.Hosts = Yaml(yaml).AsMapping();
  return Err(parseHosts(cfg));
}
TEST(ParseHosts, ValuesAndLocalhost) {
  RawConfig empty;
  auto h = parseHosts(empty);
  ASSERT_TRUE(h);
  // localhost is present even when the configuration has no hosts, and the next block shows that a
  // configured entry replaces it.
  auto local = Lookup(*h, "localhost");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->IPs, std::vector<netip::Addr>{IP("127.0.0.1")});

  auto hosts = Hosts(R"(
localhost: 10.0.0.1
one.test: 192.0.2.1
many.test: [192.0.2.2, '2001:db8::1']
'+.wild.test': 192.0.2.3
alias.test: one.test
)");
  ASSERT_TRUE(hosts);
  EXPECT_EQ(Lookup(hosts, "localhost")->IPs, std::vector<netip::Addr>{IP("10.0.0.1")});
  EXPECT_EQ(Lookup(hosts, "many.test")->IPs, (std::vector<netip::Addr>{IP("192.0.2.2"), IP("2001:db8::1")}));
  // The "+." pattern covers names more than one label deep: both "a" and "b" stand before
  // wild.test.
  EXPECT_EQ(Lookup(hosts, "a.b.wild.test")->IPs, std::vector<netip::Addr>{IP("192.0.2.3")});
  auto alias = hosts->Search("alias.test", true);
  ASSERT_TRUE(alias.found);
  // The entry keeps the target name itself; this search does not follow it to the address of
  // one.test.
  EXPECT_EQ(alias.value->Domain, "one.test");

  EXPECT_EQ(HostsErr("a.test: nodot\n"), "nodot is not a valid value");
  // One bad element makes the whole list invalid, and the message prints the list separated by
  // spaces, without the quotes or commas of the YAML.
  EXPECT_EQ(HostsErr("a.test: [192.0.2.1, nodot]\n"), "[192.0.2.1 nodot] is not a valid value");
}

TEST(ParseHosts, AliasCycles) {
  const char* cycle = "a.example: b.example\nb.example: a.example\n";
  // In a cycle of two entries the error names the one that comes second in the document: b.example
  // here, a.example once the lines are swapped.
  EXPECT_EQ(HostsErr(cycle), "b.example, there is a cycle in domain name mapping");
  EXPECT_EQ(HostsErr("b.example: a.example\na.example: b.example\n"),
            "a.example, there is a cycle in domain name mapping");
  // A wildcard whose target falls under its own pattern leads back to
  // itself, alone or at the end of a chain, whatever the order.
  EXPECT_EQ(HostsErr("'+.loop.example': x.loop.example\n"),
            "+.loop.example, there is a cycle in domain name mapping");
  // The walk goes from start.example to y.loop.example, which the wildcard sends to
  // x.loop.example, which the same wildcard matches again.
  EXPECT_EQ(HostsErr("start.example: y.loop.example\n'+.loop.example': x.loop.example\n"),
            "start.example, there is a cycle in domain name mapping");
  EXPECT_EQ(HostsErr("'+.loop.example': x.loop.example\nstart.example: y.loop.example\n"),
            "start.example, there is a cycle in domain name mapping");
  // An exact entry for the target ends the walk, before or after.
  EXPECT_TRUE(Hosts("'+.loop.example': x.loop.example\nx.loop.example: 192.0.2.9\n"));
  EXPECT_TRUE(Hosts("x.loop.example: 192.0.2.9\n'+.loop.example': x.loop.example\n"));
  // A longer chain without a loop.
  EXPECT_TRUE(Hosts("a.example: b.example\nb.example: c.example\nc.example: 192.0.2.1\n"));
}

TEST(ParseHosts, InvalidKeyIsSkippedWithAWarning) {
  testing::LogCapture logs;
  // The empty label makes the key invalid. A bad key drops just its own entry, whereas a bad value
  // fails the whole parse.
  auto h = Hosts("'a..bad': 192.0.2.1\ngood.test: 192.0.2.2\n");
  ASSERT_TRUE(h);
  EXPECT_TRUE(logs.Has("skip invalid hosts entry: ")) << logs.All();
  EXPECT_TRUE(Lookup(h, "good.test"));
}

TEST(ParseHosts, Lan) {
  // Addresses are given as raw bytes, 4 for IPv4 and 16 for IPv6.
  auto iface = [](std::vector<std::vector<uint8_t>> ips) {
    platform::NetInterface i;
    for (auto& ip : ips) i.addrs.push_back({ip, {}});
    return i;
  };
  std::vector<platform::NetInterface> machine{
      iface({{127, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}),
      iface({{192, 168, 1, 5}, {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7}}),
      iface({{169, 254, 3, 3}, {0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}}),
  };
  // The lambda captures machine by reference, so the later resize changes what the lister returns
  // without installing it again.
  SetHostsInterfaceListerForTest([&] { return Result<std::vector<platform::NetInterface>>(machine); });
  auto h = Hosts("box.test: lan\nbox2.test: [lan]\n");
  ASSERT_TRUE(h);
  // One address from the second interface and one from the third, in the order in which they are
  // listed.
  const std::vector<netip::Addr> want{IP("192.168.1.5"), IP("fd00::2")};
  EXPECT_EQ(Lookup(h, "box.test")->IPs, want);
  EXPECT_EQ(Lookup(h, "box2.test")->IPs, want);

  // No qualifying address: an empty list is no valid value.
  machine.resize(1);
  EXPECT_EQ(HostsErr("box.test: [lan]\n"), "[lan] is not a valid value");

  // Listing fails: logged, and "lan" alone is no valid name.
  SetHostsInterfaceListerForTest(
      [] { return Result<std::vector<platform::NetInterface>>(Fail(Error("no interfaces here"))); });
  {
    testing::LogCapture logs;
    EXPECT_EQ(HostsErr("box.test: lan\n"), "lan is not a valid value");
    EXPECT_TRUE(logs.Has("insert lan to host error: no interfaces here")) << logs.All();
  }
  // The lister stays set beyond this test, and the next one forks from this process, so a stub
  // left here would hide the real interfaces there.
  SetHostsInterfaceListerForTest(nullptr);
}

// "lan" on a real machine view: a network namespace of its own, whose
// loopback interface gets the addresses (no dummy interfaces needed).
// Runs in a child process so this one keeps its namespace.
TEST(ParseHosts, LanInANetworkNamespace) {
  // The child can't report through gtest assertions in the parent, so it sends its findings as
  // text through this pipe and the parent does the checking.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    auto run = [](const char* cmd) { return std::system((std::string(cmd) + " >/dev/null 2>&1").c_str()) == 0; };
    // Gives either the error text or the addresses, each followed by a space. Sorting them as
    // strings makes the result independent of the order in which the system lists them.
    auto lan = [] {
      RawConfig cfg;
      cfg.Hosts = Yaml("box.test: lan\n").AsMapping();
      auto r = parseHosts(cfg);
      if (!r) return r.error().Text();
      auto v = (*r)->Search("box.test", false);
      std::vector<std::string> ips;
      for (const auto& ip : v.value->IPs) ips.push_back(ip.ToString());
      std::sort(ips.begin(), ips.end());
      std::string s;
      for (const auto& ip : ips) s += ip + " ";
      return s;
    };
    // Creating a network namespace normally needs privileges, so a refusal is reported as a skip
    // and not as a failure. The new namespace starts with just a loopback interface, which is
    // down.
    if (::unshare(CLONE_NEWNET) != 0) {
      out = "SKIP network namespaces are refused here";
    } else if (!run("ip link set lo up")) {
      out = "SKIP the ip tool cannot configure the namespace";
    } else {
      out += lan() + "\n";  // loopback addresses only
      run("ip addr add fe80::5/64 dev lo");
      out += lan() + "\n";  // link-local only
      // These two are the first addresses that qualify, one IPv4 and one unique local IPv6, so the
      // third call is the first to succeed.
      run("ip addr add 10.9.0.5/24 dev lo");
      run("ip addr add fd12::5/64 dev lo");
      out += lan() + "\n";
    }
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  // Reading ends when read returns 0, which needs all write ends closed. The parent therefore
  // closes its own copy first, or it would wait forever after the child has exited.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Tells a normal exit from a child killed by a signal, whose output could be cut short.
  ASSERT_TRUE(WIFEXITED(status));
  // Drops the five characters of "SKIP " so that just the reason is shown.
  if (got.starts_with("SKIP")) GTEST_SKIP() << got.substr(5);
  EXPECT_EQ(got,
            "lan is not a valid value\n"
            "lan is not a valid value\n"
            "10.9.0.5 fd12::5 \n");
}

}  // namespace
}  // namespace zarvo::config
