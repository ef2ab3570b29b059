#include "engine/adapter/outboundgroup/parser.h"

#include <gtest/gtest.h>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/builtin.h"
#include "engine/adapter/outboundgroup/groups.h"
#include "engine/adapter/provider/compatible.h"
#include "engine/adapter/provider/provider.h"
#include "engine/adapter/outboundgroup/tests/test_util.h"
#include "engine/common/value/yaml.h"
#include "tests/support/log_capture.h"

namespace zarvo::outboundgroup {
namespace {

using testutil::Names;

value::Mapping Yaml(std::string_view text) {
  auto v = value::ParseYAML(text);
  EXPECT_TRUE(v && v->IsMapping()) << text;
  return v && v->IsMapping() ? v->AsMapping() : value::Mapping();
}

// A document's worth of proxies and providers.
struct Doc {
  ProxyMap proxies;
  ProviderMap providers;
  std::vector<std::string> proxyNames;
  std::vector<std::string> providerNames;

  Doc() {
    proxies["COMPATIBLE"] = adapter::NewProxy(outbound::NewCompatible());
    proxies["DIRECT"] = adapter::NewProxy(outbound::NewDirect());
  }
  void AddProxy(const std::string& name) {
    auto p = adapter::ParseProxy(Yaml("{name: " + name + ", type: direct}"));
    ASSERT_TRUE(p);
    proxies[name] = *p;
    proxyNames.push_back(name);
  }
  // An inline provider with the given health-check URL.
  std::shared_ptr<provider::InlineProvider> AddProvider(const std::string& name, const std::string& url,
                                                        const std::string& member) {
    auto p = provider::ParseProxyProvider(
        name, Yaml("{type: inline, payload: [{name: " + member + ", type: direct}], health-check: {url: '" + url + "'}}"),
        nullptr);
    EXPECT_TRUE(p) << p.error().Text();
    providers[name] = *p;
    providerNames.push_back(name);
    return std::dynamic_pointer_cast<provider::InlineProvider>(*p);
  }
  Result<constant::ProxyAdapterPtr> Parse(std::string_view entry) {
    return ParseProxyGroup(Yaml(entry), proxies, providers, proxyNames, providerNames);
  }
  // Parses and adds the group among the proxies.
  ProxyGroup* Add(std::string_view entry) {
    auto g = Parse(entry);
    EXPECT_TRUE(g) << entry << ": " << g.error().Text();
    if (!g) return nullptr;
    auto proxy = adapter::NewProxy(*g);
    proxies[proxy->Name()] = proxy;
    return dynamic_cast<ProxyGroup*>(g->get());
  }
};

TEST(ParseProxyGroup, Errors) {
  Doc doc;
  doc.AddProxy("a");
  ASSERT_TRUE(doc.Add("{name: inner, type: select, proxies: [a]}"));
  doc.AddProvider("pv", "", "x");
  struct Case {
    std::string entry, want;
  } cases[] = {
      {"{type: select, proxies: [a]}", "format error"},
      {"{name: g, proxies: [a]}", "format error"},
      {"{name: g, type: select, proxies: [a], interval: abc}", "format error"},
      {"{name: g, type: select, proxies: [a], empty-fallback: inner}", "g: empty fallback proxy 'inner' not found"},
      {"{name: g, type: select, proxies: [a], empty-fallback: nope}", "g: empty fallback proxy 'nope' not found"},
      {"{name: g, type: select}", "g: `use` or `proxies` missing"},
      {"{name: g, type: select, proxies: [a, b]}", "g: 'b' not found"},
      {"{name: g, type: select, use: [nope]}", "g: 'nope' not found"},
      {"{name: g, type: select, use: [inner]}", "g: proxy group inner can't contains in `use`"},
      {"{name: inner, type: select, proxies: [a]}", "inner: duplicate provider name"},
      {"{name: g, type: select, proxies: [a], expected-status: '200-'}", "g: "},
      {"{name: g, type: relay, proxies: [a]}",
       "unsupported type: The group [g] with relay type was removed, please using dialer-proxy instead"},
      {"{name: g2, type: Select, proxies: [a]}", "unsupported type: Select"},
      {"{name: g3, type: select, proxies: [a], filter: 'a`('}", "g3: invalid filter pattern \"(\""},
      {"{name: g4, type: select, use: [pv], exclude-filter: '[x'}", "g4: invalid exclude-filter pattern \"[x\""},
      {"{name: g5, type: load-balance, proxies: [a], strategy: nope}", "unsupported strategy"},
  };
  for (const auto& c : cases) {
    auto g = doc.Parse(c.entry);
    ASSERT_FALSE(g) << c.entry;
    EXPECT_TRUE(g.error().Text().starts_with(c.want)) << c.entry << ": " << g.error().Text();
  }
  EXPECT_TRUE(Is(doc.Parse("{name: g6, type: fallback}").error(), ErrMissProxy()));
  EXPECT_TRUE(Is(doc.Parse("{name: g7, type: Select, proxies: [a]}").error(), ErrUnsupportedType()));
  // More than 28 status ranges.
  std::string many;
  for (int i = 0; i < 29; ++i) many += (i ? "/" : "") + std::to_string(200 + i);
  auto st = doc.Parse("{name: g8, type: select, proxies: [a], expected-status: '" + many + "'}");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("g8: ")) << st.error().Text();
}

TEST(ParseProxyGroup, RemovedKeysAreOnlyLogged) {
  Doc doc;
  doc.AddProxy("a");
  testing::LogCapture log;
  auto* g = doc.Add("{name: g, type: select, proxies: [a], routing-mark: 1, interface-name: eth0, dialer-proxy: x}");
  ASSERT_TRUE(g);
  EXPECT_TRUE(log.Has(
      "The group [g] with routing-mark configuration was removed, please set it directly on the proxy instead"));
  EXPECT_TRUE(log.Has(
      "The group [g] with interface-name configuration was removed, please set it directly on the proxy instead"));
  EXPECT_TRUE(log.Has(
      "The group [g] with dialer-proxy configuration is not allowed, please set it directly on the proxy instead"));
}

TEST(ParseProxyGroup, IncludeAll) {
  {
    Doc empty;
    auto* g = empty.Add("{name: g, type: select, include-all-proxies: true}");
    ASSERT_TRUE(g);
    EXPECT_EQ(Names(g->Proxies()), (std::vector<std::string>{"COMPATIBLE"}));
    auto* all = empty.Add("{name: h, type: url-test, include-all: true}");
    ASSERT_TRUE(all);
    EXPECT_EQ(Names(all->Proxies()), (std::vector<std::string>{"COMPATIBLE"}));
  }
  Doc doc;
  for (auto n : {"hk1", "jp1", "hkjp", "us1"}) doc.AddProxy(n);
  doc.AddProvider("p1", "", "m1");
  doc.AddProvider("p2", "", "m2");
  // Both patterns match "hkjp": a member once, in document order.
  auto* g = doc.Add("{name: g, type: select, include-all-proxies: true, filter: 'hk`jp'}");
  ASSERT_TRUE(g);
  EXPECT_EQ(Names(g->Proxies()), (std::vector<std::string>{"hk1", "jp1", "hkjp"}));
  // All providers replace the given `use`.
  auto* h = doc.Add("{name: h, type: select, use: [p2], include-all-providers: true}");
  ASSERT_TRUE(h);
  EXPECT_EQ(Names(h->Proxies()), (std::vector<std::string>{"m1", "m2"}));
  // Literal members come first.
  auto* i = doc.Add("{name: i, type: select, proxies: [us1], use: [p1]}");
  ASSERT_TRUE(i);
  EXPECT_EQ(Names(i->Proxies()), (std::vector<std::string>{"us1", "m1"}));
  ASSERT_EQ(i->Providers().size(), 2u);
  EXPECT_EQ(i->Providers()[0]->Name(), "i");
  EXPECT_EQ(i->Providers()[0]->VehicleType(), constant::provider::VehicleType::Compatible);
}

TEST(ParseProxyGroup, InternalProviderIntervalAndTestUrls) {
  Doc doc;
  doc.AddProxy("a");
  auto p1 = doc.AddProvider("p1", "", "m1");
  auto p2 = doc.AddProvider("p2", "http://p2.test/", "m2");
  struct Case {
    std::string type;
    int64_t interval;
  } cases[] = {{"select", 0}, {"url-test", 300}, {"fallback", 300}, {"load-balance", 300}};
  for (const auto& c : cases) {
    std::string name = "g-" + c.type;
    ASSERT_TRUE(doc.Add("{name: " + name + ", type: " + c.type + ", proxies: [a]}"));
    auto cp = std::dynamic_pointer_cast<provider::CompatibleProvider>(doc.providers[name]);
    ASSERT_TRUE(cp);
    EXPECT_EQ(cp->healthCheck()->interval().count(), c.interval) << c.type;
    EXPECT_EQ(cp->healthCheck()->url(), DefaultTestURL());
  }
  ASSERT_TRUE(doc.Add("{name: gi, type: url-test, proxies: [a], interval: 60}"));
  EXPECT_EQ(std::dynamic_pointer_cast<provider::CompatibleProvider>(doc.providers["gi"])->healthCheck()->interval().count(),
            60);

  // Without `url`: the first provider's health-check URL, also for the
  // literal list's checker.
  ASSERT_TRUE(doc.Add("{name: gu, type: url-test, use: [p1, p2], proxies: [a]}"));
  EXPECT_EQ(std::dynamic_pointer_cast<provider::CompatibleProvider>(doc.providers["gu"])->healthCheck()->url(),
            "http://p2.test/");
  EXPECT_TRUE(p1->healthCheck()->extraSnapshot().empty());

  // With `url`: every `use` provider tests it too, even when the entry then
  // fails on its type.
  auto bad = doc.Parse("{name: gr, type: relay, use: [p1, p2], url: 'http://extra.test/', filter: 'm', interval: 30}");
  ASSERT_FALSE(bad);
  for (auto& p : {p1, p2}) {
    auto extra = p->healthCheck()->extraSnapshot();
    ASSERT_TRUE(extra.contains("http://extra.test/")) << p->Name();
    EXPECT_TRUE(extra["http://extra.test/"].filters.contains("m"));
  }
}

TEST(ParseProxyGroup, Kinds) {
  Doc doc;
  doc.AddProxy("a");
  doc.AddProxy("b");
  auto sel = doc.Parse("{name: s, type: select, proxies: [a, b], default-selected: b}");
  ASSERT_TRUE(sel) << sel.error().Text();
  EXPECT_EQ((*sel)->Type(), constant::AdapterType::Selector);
  EXPECT_EQ(dynamic_cast<ProxyGroup*>(sel->get())->Now(), "b");
  auto ut = doc.Parse("{name: u, type: url-test, proxies: [a], tolerance: '50'}");
  ASSERT_TRUE(ut) << ut.error().Text();
  EXPECT_EQ((*ut)->Type(), constant::AdapterType::URLTest);
  auto bad = doc.Parse("{name: u2, type: url-test, proxies: [a], tolerance: 70000}");
  EXPECT_FALSE(bad);
  auto lb = doc.Parse("{name: l, type: load-balance, proxies: [a], strategy: round-robin}");
  ASSERT_TRUE(lb) << lb.error().Text();
  EXPECT_EQ((*lb)->Type(), constant::AdapterType::LoadBalance);
  auto fb = doc.Parse("{name: f, type: fallback, proxies: [a], expected-status: ' 204 '}");
  ASSERT_TRUE(fb) << fb.error().Text();
  EXPECT_EQ((*fb)->Type(), constant::AdapterType::Fallback);
}

}  // namespace
}  // namespace zarvo::outboundgroup
