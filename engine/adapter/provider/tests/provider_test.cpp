/*
 * Tests proxy providers from the inside out: first the subscription text, then the parse function
 * that turns content into a proxy list, then whole providers built from a YAML section. A provider
 * takes its content inline, from a file or from a local nginx; Initial and Update pull it, the
 * parser filters, overrides and builds the entries, and a good result replaces the list and raises
 * the version. Home directory, cache file, proxy hook, ETag switch and inner handler are shared by
 * the whole process, so a test that sets one has to put it back.
 */
#include "engine/adapter/provider/provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/builtin.h"
#include "engine/adapter/provider/compatible.h"
#include "engine/adapter/tests/socks_type.h"
#include "engine/component/http/http.h"
#include "engine/listener/inner/inner.h"
#include "engine/tunnel/tests/helpers.h"
#include "engine/common/value/json.h"
#include "engine/common/value/yaml.h"
#include "engine/component/profile/cachefile/cachefile.h"
#include "engine/component/resource/resource.h"
#include "engine/constant/path/path.h"
#include "engine/tunnel/statistic/statistic.h"
#include "tests/support/coro.h"
#include "tests/support/log_capture.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/shell.h"

namespace zarvo::provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Await;
using testing::TempDir;

// Creates missing parent directories and replaces old content whole. The stream is a temporary, so
// the data is flushed and the file closed before the caller goes on.
void WriteWhole(const std::string& path, std::string_view data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Returns a value, which rules out ASSERT here: a parse error is recorded as a failure and the
// caller goes on with an empty mapping. Text that parses to something other than a mapping also
// gives an empty one.
value::Mapping Yaml(std::string_view text) {
  auto v = value::ParseYAML(text);
  EXPECT_TRUE(v) << text;
  return v && v->IsMapping() ? v->AsMapping() : value::Mapping();
}

// Keeps the order of the list, so comparing with an expected vector checks order as well as
// content.
std::vector<std::string> Names(const ProxyList& list) {
  std::vector<std::string> out;
  for (auto& p : list) out.push_back(p->Name());
  return out;
}

// Share links of the scheme "ss" become proxies of a stand-in kind here, so
// that the parse function's road through the converter can be seen whole.
void RegisterStandIns() {
  // The initialiser of a local static runs once per process, so both tests that call this can do
  // so in any order without registering the type twice.
  static bool done = [] {
    adapter::RegisterProxyType("ss", adapter::Kind<outbound::DirectOption>(
                                         [](const outbound::DirectOption& o) -> Result<outbound::ProxyAdapterPtr> {
                                           return outbound::NewDirectWithOption(o);
                                         }));
    return true;
  }();
  (void)done;
}

// Cases set just the fields they need by designated initialisers, which must follow the order of
// declaration here; the others stay empty.
struct ParserArgs {
  std::string filter, excludeFilter, excludeType, dialerProxy;
  std::string override;  // YAML of the override section
  std::string ageKey;
};

// An empty override text leaves the optional unset instead of passing a schema with nothing in it.
// An override that does not decode comes back as this function's error, before a parser is made.
Result<ProxiesParser> MakeParser(const ParserArgs& a) {
  std::optional<override::OverrideSchema> ov;
  if (!a.override.empty()) {
    override::OverrideSchema s;
    static const structure::DecoderOption opt{"provider", true, nullptr};
    structure::Decoder d(opt);
    auto r = d.Decode(Yaml(a.override), &s);
    if (!r) return Fail(r.error());
    ov = std::move(s);
  }
  return NewProxiesParser("prov", nullptr, a.filter, a.excludeFilter, a.excludeType, a.dialerProxy, ov, a.ageKey);
}

// ---- subscription information ----

TEST(SubscriptionInfo, ValuesAndHeaders) {
  // An unset want means the text must be refused. Fractions are cut toward zero (2.9 gives 2, -2.9
  // gives -2) and a number too large for the type is held at its maximum, while trailing letters
  // as in "12abc" make the whole value fail.
  struct Case {
    std::string_view text;
    std::optional<int64_t> want;
  } cases[] = {
      {"42", 42},
      {"-7", -7},
      {"1e10", 10000000000},
      {"2.9", 2},
      {"-2.9", -2},
      {"1e300", INT64_MAX},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"nan", std::nullopt},
  };
  for (const auto& c : cases) {
    auto v = parseValue(c.text);
    if (c.want) {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(*v, *c.want) << c.text;
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().Text(), "failed to parse value '" + std::string(c.text) + "'");
    }
  }

  // Has to exist before the call below, which logs the value it cannot parse.
  testing::LogCapture log;
  auto info = NewSubscriptionInfo("upload=1; download=2; total=1e10; expire=abc");
  // The bad expire leaves that field at 0 and does not spoil the other three; 1e10 is read as a
  // full integer.
  EXPECT_EQ(info, (SubscriptionInfo{1, 2, 10000000000, 0}));
  EXPECT_EQ(log.Count("[Provider] get subscription-userinfo: failed to parse value 'abc'"), 1u);
  // Letter case and blanks do not matter, a repeated key overwrites, parts
  // without "=" and unknown keys are skipped.
  EXPECT_EQ(NewSubscriptionInfo(" Upload = 5 ;DOWNLOAD=6;junk;other=9;upload=7;;"), (SubscriptionInfo{7, 6, 0, 0}));
}

// ---- the parse function ----

TEST(ProxiesParser, FiltersDuplicatesAndTypes) {
  // Holds a name used twice, type names in mixed case and a mapping without a name, so that each
  // rule has an entry to act on.
  const std::string doc = R"(proxies:
  - {name: b1, type: direct}
  - {name: a1, type: direct}
  - {name: ab, type: direct}
  - {name: a1, type: reject}
  - {name: r1, type: REJECT}
  - {name: d1, type: Dns}
  - {type: direct}
  - {name: x1}
)";
  struct Case {
    ParserArgs args;
    std::vector<std::string> want;
  } cases[] = {
      // Two patterns: all matches of the first, then the rest of the second;
      // "ab" matches both and comes once; the second "a1" is a duplicate.
      {{.filter = "^a`b"}, {"a1", "ab", "b1"}},
      {{.filter = "^a", .excludeFilter = "b$`^x"}, {"a1"}},
      // Exclude types in any case; mappings without a type go too.
      {{.excludeType = "REJECT|DNS"}, {"b1", "a1", "ab"}},
  };
  // In the second case "^a" picks a1 and ab, and "b$" then removes ab. In the third, with no
  // filter, document order stays: the excluded types take out the second a1, r1 and d1, and the
  // nameless mapping does not come through either, which leaves b1, a1, ab.
  for (const auto& c : cases) {
    auto p = MakeParser(c.args);
    ASSERT_TRUE(p) << p.error().Text();
    // Cuts the text before the x1 entry, so the parser sees the seven mappings ahead of it.
    auto list = (*p)(doc.substr(0, doc.find("  - {name: x1}")));
    ASSERT_TRUE(list) << c.args.filter << ": " << list.error().Text();
    EXPECT_EQ(Names(*list), c.want) << c.args.filter;
  }
}

TEST(ProxiesParser, OverrideWorksOnACopy) {
  const std::string doc = "proxies:\n  - {name: a1, type: direct}\n  - {name: c1, type: direct}\n";
  std::map<std::string, std::string> dialerProxy;
  // The hook gets the mapping as it stands after renaming and overriding, which is how the test
  // sees the dialer that won. It holds a reference to the local map, so it must be removed before
  // that map goes out of scope.
  SetProviderProxyHook([&](const std::shared_ptr<adapter::Proxy>& p, const value::Mapping& m,
                           const constant::TunnelPtr&) -> std::optional<Error> {
    const value::Value* d = m.Find(std::string_view("dialer-proxy"));
    dialerProxy[p->Name()] = d ? d->AsString() : "";
    return std::nullopt;
  });
  // The renamed "b-a1" must not be taken again by the second pattern.
  auto p = MakeParser({.filter = "^a`^b",
                       .dialerProxy = "from-provider",
                       .override = "additional-prefix: b-\ndialer-proxy: from-override\n"});
  ASSERT_TRUE(p);
  auto list = (*p)(doc);
  ASSERT_TRUE(list) << list.error().Text();
  // Patterns are matched against the names in the document: "^a" takes a1, and "^b" finds nothing
  // among a1 and c1. Had the prefix been written into the shared document, "^b" would have met
  // b-a1 and yielded a second entry.
  EXPECT_EQ(Names(*list), (std::vector<std::string>{"b-a1"}));
  // The override section beats the dialer given for the provider as a whole.
  EXPECT_EQ(dialerProxy["b-a1"], "from-override");
  EXPECT_EQ((*list)[0]->ProxyInfo().ProviderName, "prov");

  // Without an override the provider's dialer reaches the entries; the same hook records it.
  auto plain = MakeParser({.dialerProxy = "from-provider"});
  auto l2 = (*plain)(doc);
  // Removed ahead of the next assertion, whose early return would leave the hook behind with a
  // reference to a dead map.
  SetProviderProxyHook(nullptr);
  ASSERT_TRUE(l2);
  EXPECT_EQ(dialerProxy["c1"], "from-provider");
}

TEST(ProxiesParser, Errors) {
  // An empty want accepts any error text, as the check is by prefix. Entry numbers in the messages
  // count from 0, so "proxy 1" is the second one.
  struct Case {
    ParserArgs args;
    std::string content;
    std::string want;  // prefix of the error text
  } cases[] = {
      {{}, "proxies:\n  - {name: a, type: direct}\n  - {name: b, type: nope}\n",
       "proxy 1 error: unsupport proxy type: nope"},
      {{.override = "udp: notabool\n"}, "proxies: [{name: a, type: direct}]\n", ""},
      {{}, "other: 1\n", "file must have a `proxies` field"},
      {{}, "proxies: []\n", "file doesn't have any proxy"},
      {{.filter = "^z"}, "proxies: [{name: a, type: direct}]\n", "doesn't match any proxy, please check your filter"},
      {{}, "not a subscription", "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `not a subscription` into "
                                 "provider.ProxySchema, convert v2ray subscribe error: format invalid"},
      {{}, "proxies: {a: 1}\n", "yaml: unmarshal errors:"},
  };
  for (const auto& c : cases) {
    auto p = MakeParser(c.args);
    if (!p) continue;  // a bad override is the decoder's concern
    // Content that is not a proxy document is tried as a list of share links too, so the text for
    // "not a subscription" carries both the YAML error and the converter's.
    auto list = (*p)(c.content);
    ASSERT_FALSE(list) << c.content;
    EXPECT_TRUE(list.error().Text().starts_with(c.want)) << list.error().Text();
  }

  // Patterns are compiled one by one when the parser is made, before any content is seen: "a" is
  // fine, "(" is not, and the whole filter is refused.
  auto bad = MakeParser({.filter = "a`("});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("invalid filter regex: ")) << bad.error().Text();
  bad = MakeParser({.excludeFilter = "[x"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("invalid excludeFilter regex: ")) << bad.error().Text();
  // The key is checked at the same early point, so a malformed one does not wait for encrypted
  // content to turn up.
  bad = MakeParser({.ageKey = "AGE-SECRET-KEY-NOPE"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("invalid age-secret-key: ")) << bad.error().Text();
}

TEST(ProxiesParser, HookClosesAndFails) {
  int calls = 0;
  SetProviderProxyHook([&](const std::shared_ptr<adapter::Proxy>& p, const value::Mapping& m,
                           const constant::TunnelPtr&) -> std::optional<Error> {
    ++calls;
    // An error from the hook gets the entry's index in front and fails the whole list, even though
    // "ok" was accepted before it.
    if (p->Name() == "bad") return Error("no entry");
    // The mapping handed over belongs to the same entry as the proxy.
    EXPECT_EQ(m.Find(std::string_view("name"))->AsString(), p->Name());
    return std::nullopt;
  });
  auto p = MakeParser({});
  auto list = (*p)("proxies:\n  - {name: ok, type: direct}\n  - {name: bad, type: direct}\n");
  SetProviderProxyHook(nullptr);
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "proxy 1 entry dialer: no entry");
  // Each entry reached the hook once: "ok" passed, then "bad" ended the parse.
  EXPECT_EQ(calls, 2);
}

TEST(ProxiesParser, ShareLinksAndEncryptedContent) {
  RegisterStandIns();
  auto p = MakeParser({});
  // The whole list as base64, as subscription servers send it.
  std::string links = "ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#one\nss://YWVzLTEyOC1nY206cGFzcw@1.2.3.5:8388#one\n";
  // With -w0 base64 puts out a single line; by default it would wrap the text.
  std::string b64 = testing::ShellOutput("printf '%s' '" + links + "' | base64 -w0");
  auto list = (*p)(b64);
  ASSERT_TRUE(list) << list.error().Text();
  // Both links carry the name "one". The converter makes the second "one-01", so it is not dropped
  // as a duplicate the way a repeated name in a YAML list is.
  EXPECT_EQ(Names(*list), (std::vector<std::string>{"one", "one-01"}));

  // Asked for only at this point, as the share links above do not need the program.
  ZARVO_REQUIRE_PROGRAM("age");
  TempDir dir;
  testing::ShellOutput("age-keygen -o " + dir.File("key") + " 2>/dev/null");
  // Derives the public key from the key file. Its trailing newline has to go, or it would split
  // the shell command that encrypts below.
  std::string pub = testing::ShellOutput("age-keygen -y " + dir.File("key"));
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  std::ifstream kf(dir.File("key"));
  // Takes the key file whole, including the comment lines age-keygen writes above the secret, so
  // the parser has to cope with those as well as with a bare key line.
  std::string key((std::istreambuf_iterator<char>(kf)), {});
  WriteWhole(dir.File("plain"), "proxies:\n  - {name: secret, type: direct}\n");
  // The -a flag asks for the armoured text form, whose first line the assertion below looks for.
  testing::ShellOutput("age -a -r " + pub + " -o " + dir.File("enc") + " " + dir.File("plain"));
  std::ifstream ef(dir.File("enc"));
  std::string enc((std::istreambuf_iterator<char>(ef)), {});
  ASSERT_TRUE(enc.starts_with("-----BEGIN AGE ENCRYPTED FILE-----"));

  auto withKey = MakeParser({.ageKey = key});
  ASSERT_TRUE(withKey) << withKey.error().Text();
  auto opened = (*withKey)(enc);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(Names(*opened), (std::vector<std::string>{"secret"}));
  // Without a key, or with a cut file: refused, nothing half-read.
  auto none = (*p)(enc);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Text().starts_with("decrypt config error: ")) << none.error().Text();
  auto cut = (*withKey)(enc.substr(0, enc.size() / 2));
  ASSERT_FALSE(cut);
  EXPECT_TRUE(cut.error().Text().starts_with("decrypt config error: ")) << cut.error().Text();
}

// ---- ParseProxyProvider ----

class Home : public ::testing::Test {
 protected:
  // Points the process at a temporary home, against which relative provider paths are resolved and
  // outside which paths are refused. One cache file is given to both the provider and the resource
  // code, so what either stores can be read back through cache_.
  void SetUp() override {
    oldHome_ = path::Path().HomeDir();
    path::Path().SetHomeDir(home_.path());
    cache_ = cachefile::CacheFile::Open(home_.File("cache.db"));
    SetCacheFile(cache_);
    resource::SetCacheFile(cache_);
  }
  // Both cache pointers are cleared and the old home restored, so later tests do not work on a
  // directory that is gone with this fixture.
  void TearDown() override {
    SetCacheFile(nullptr);
    resource::SetCacheFile(nullptr);
    path::Path().SetHomeDir(oldHome_);
  }
  // Declared before cache_, and so destroyed after it: the fixture lets go of the cache before the
  // directory that holds its file.
  TempDir home_;
  std::string oldHome_;
  std::shared_ptr<cachefile::CacheFile> cache_;
};

TEST_F(Home, OptionErrors) {
  struct Case {
    std::string yaml, want;
  } cases[] = {
      {"type: HTTP\nurl: http://x/\n", "unsupport vehicle type: HTTP"},
      {"type: file\npath: /definitely/outside/p.yaml\n", "path is not subpath of home directory or SAFE_PATHS: "},
      {"type: http\nurl: http://x/\npath: ../../elsewhere.yaml\n", "path is not subpath of home directory"},
      {"type: inline\n", "file doesn't have any proxy"},
      {"type: inline\nhealth-check: {expected-status: 'x'}\npayload: [{name: a, type: direct}]\n", ""},
      {"type: inline\nfilter: '('\n", "invalid filter regex: "},
  };
  // These all fail while the provider is being built, with no Initial call. Type names are matched
  // by exact case, so "HTTP" is unknown where "http" is not, and an inline provider without a
  // payload has no later chance to get proxies. An empty want again accepts any text.
  for (const auto& c : cases) {
    auto p = ParseProxyProvider("prov", Yaml(c.yaml), nullptr);
    ASSERT_FALSE(p) << c.yaml;
    EXPECT_TRUE(p.error().Text().starts_with(c.want)) << p.error().Text();
  }
  auto refused = ParseProxyProvider("prov", Yaml("type: file\npath: /definitely/outside/p.yaml\n"), nullptr);
  ASSERT_FALSE(refused);
  // The error keeps its type, so a caller can take out the refused path and the permitted
  // directories, of which the home directory comes first.
  const auto* unsafe = As<path::ErrNotSafePath>(refused.error());
  ASSERT_NE(unsafe, nullptr);
  EXPECT_EQ(unsafe->Path, "/definitely/outside/p.yaml");
  ASSERT_FALSE(unsafe->SafePaths.empty());
  EXPECT_EQ(unsafe->SafePaths[0], home_.path());
  auto vt = ParseProxyProvider("prov", Yaml("type: HTTP\n"), nullptr);
  // The unknown type can be recognised by comparing errors, without reading the message.
  EXPECT_TRUE(Is(vt.error(), ErrUnsupportVehicleType()));
}

TEST_F(Home, InlineProviderHealthCheckAndJSON) {
  // A disabled check has interval 0 whatever number is given, an enabled one without a number gets
  // 300, and a quoted '60' is read as the number 60.
  struct Case {
    std::string hc;
    int64_t interval;
  } cases[] = {
      {"{enable: false, interval: 600}", 0},
      {"{enable: true, url: 'http://t/'}", 300},
      {"{enable: true, interval: '60', url: 'http://t/'}", 60},
  };
  for (const auto& c : cases) {
    auto p = ParseProxyProvider(
        "inl", Yaml("type: inline\npayload: [{name: a, type: direct}]\nhealth-check: " + c.hc + "\n"), nullptr);
    ASSERT_TRUE(p) << p.error().Text();
    // The health checker is not reached through the general provider interface here but through
    // the concrete type, hence the cast.
    auto inl = std::dynamic_pointer_cast<InlineProvider>(*p);
    ASSERT_TRUE(inl);
    EXPECT_EQ(inl->healthCheck()->interval().count(), c.interval) << c.hc;
    // An inline payload is in the checker's list as soon as the provider is built; there is no
    // Initial call in this test.
    EXPECT_EQ(Names(inl->healthCheck()->proxies()), (std::vector<std::string>{"a"}));
    EXPECT_EQ((*p)->VehicleType(), constant::provider::VehicleType::Inline);
    EXPECT_EQ((*p)->Version(), 0u);
    EXPECT_TRUE((*p)->Close());
  }

  auto p = ParseProxyProvider(
      "inl", Yaml("type: inline\npayload: [{name: a, type: direct}]\nhealth-check: {url: 'http://t/', "
                  "expected-status: '200/204-206'}\n"),
      nullptr);
  ASSERT_TRUE(p);
  auto j = (*p)->MarshalJSON();
  ASSERT_TRUE(j);
  // Keys in the API's order, not sorted; no subscription information.
  const std::string& s = *j;
  // Takes the first place each key occurs. Entries under "proxies" may repeat "name" or "type",
  // but the outer ones stand earlier in the text and are found first.
  std::vector<size_t> at;
  for (auto k : {"\"name\"", "\"type\"", "\"vehicleType\"", "\"proxies\"", "\"testUrl\"", "\"expectedStatus\"",
                 "\"updatedAt\""})
    at.push_back(s.find(k));
  // Must come before the order check: a key that is missing gives npos, the largest value, and a
  // missing last key would still look sorted.
  for (size_t i = 0; i < at.size(); ++i) ASSERT_NE(at[i], std::string::npos) << s;
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end())) << s;
  auto v = value::ParseJSON(s);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["name"].AsString(), "inl");
  EXPECT_EQ((*v)["type"].AsString(), "Proxy");
  EXPECT_EQ((*v)["vehicleType"].AsString(), "Inline");
  EXPECT_EQ((*v)["testUrl"].AsString(), "http://t/");
  EXPECT_EQ((*v)["expectedStatus"].AsString(), "200/204-206");
  EXPECT_EQ((*v)["proxies"].size(), 1u);
  // An inline provider reports the time it was set up, unlike the fixed-list provider, which
  // reports the zero time.
  EXPECT_FALSE((*v)["updatedAt"].AsString().starts_with("0001"));
  EXPECT_EQ(v->Find("subscriptionInfo"), nullptr);
}

TEST_F(Home, FileProviderLoadsRaisesVersionAndStoresNothing) {
  WriteWhole(home_.File("p/list.yaml"), "proxies:\n  - {name: f1, type: direct}\n  - {name: f2, type: direct}\n");
  // The relative path is resolved against the temporary home, where the list was just written.
  auto p = ParseProxyProvider("fp", Yaml("type: file\npath: p/list.yaml\npayload: [{name: early, type: direct}]\n"),
                              nullptr);
  ASSERT_TRUE(p) << p.error().Text();
  auto set = std::dynamic_pointer_cast<ProxySetProvider>(*p);
  // The payload serves until the first content is applied.
  EXPECT_EQ(Names((*p)->Proxies()), (std::vector<std::string>{"early"}));
  // The payload does not count as a version; the first content applied makes it 1.
  EXPECT_EQ((*p)->Version(), 0u);
  ASSERT_TRUE(Await((*p)->Initial()));
  EXPECT_EQ(Names((*p)->Proxies()), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ((*p)->Version(), 1u);
  EXPECT_EQ((*p)->Count(), 2);
  // Applying content also hands the new list to the health checker, so the old payload entry is no
  // longer tested.
  EXPECT_EQ(Names(set->healthCheck()->proxies()), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ((*p)->VehicleType(), constant::provider::VehicleType::File);
  auto v = value::ParseJSON(*(*p)->MarshalJSON());
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["vehicleType"].AsString(), "File");
  EXPECT_EQ(v->Find("subscriptionInfo"), nullptr);
  // A bad content keeps the list and the version.
  WriteWhole(home_.File("p/list.yaml"), "proxies: [{name: z, type: nope}]\n");
  // The parser's error comes back from Update as it is, and nothing is replaced before the whole
  // content has been parsed.
  auto u = Await((*p)->Update());
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().Text(), "proxy 0 error: unsupport proxy type: nope");
  EXPECT_EQ((*p)->Version(), 1u);
  EXPECT_TRUE((*p)->Close());
}

// A tracked flow that only records being closed.
class FakeTracker final : public statistic::Tracker {
 public:
  FakeTracker(std::string id, constant::Chain providers) : id_(std::move(id)), providers_(std::move(providers)) {}
  constant::Chain Chains() const override { return {}; }
  // The one thing that sets the two flows of the test apart by provider; Chains stays empty, so a
  // match cannot come from there.
  constant::Chain ProviderChains() const override { return providers_; }
  // Leaves the default manager as well as setting the flag, so a closed flow is not kept there for
  // later tests.
  void Close() override {
    closed = true;
    statistic::DefaultManager().Leave(*this);
  }
  std::string ID() const override { return id_; }
  statistic::TrackerInfoPtr Info() const override { return nullptr; }
  std::string RemoteDestination() const override { return ""; }
  std::atomic<bool> closed{false};

 private:
  std::string id_;
  constant::Chain providers_;
};

TEST_F(Home, InitialEndsFlowsOfAnEarlierProviderOfTheName) {
  WriteWhole(home_.File("p/l.yaml"), "proxies: [{name: f1, type: direct}]\n");
  // This flow names the provider about to be built, the other one a different provider; only the
  // first may be closed.
  auto mine = std::make_shared<FakeTracker>("flow-mine", constant::Chain{"fp2"});
  auto other = std::make_shared<FakeTracker>("flow-other", constant::Chain{"elsewhere"});
  statistic::DefaultManager().Join(mine);
  statistic::DefaultManager().Join(other);
  auto p = ParseProxyProvider("fp2", Yaml("type: file\npath: p/l.yaml\n"), nullptr);
  ASSERT_TRUE(p);
  // The provider object is new, so the flow can be tied to it by name alone; Initial closes it
  // once the list is loaded.
  ASSERT_TRUE(Await((*p)->Initial()));
  EXPECT_TRUE(mine->closed);
  EXPECT_FALSE(other->closed);
  // Closed by hand, because the default manager outlives the test and would go on holding it.
  other->Close();
  (void)(*p)->Close();
}

TEST(CompatibleJSON, ZeroTimeAndNoSubscription) {
  auto hc = NewHealthCheck({}, "", 0, 0, true, {});
  // One proxy is needed, since an empty list is refused.
  auto p = NewCompatibleProvider("g", {adapter::NewProxy(outbound::NewDirect())}, hc);
  ASSERT_TRUE(p);
  auto v = value::ParseJSON(*(*p)->MarshalJSON());
  EXPECT_EQ((*v)["updatedAt"].AsString(), "0001-01-01T00:00:00Z");
  EXPECT_EQ(v->Find("subscriptionInfo"), nullptr);
}

// ---- HTTP providers against a real server ----

class Served : public Home {
 protected:
  // The home comes first, then nginx with its own configuration and web root. Each attempt picks a
  // new port, as another process can take a free one before nginx binds it.
  void SetUp() override {
    Home::SetUp();
    ZARVO_REQUIRE_PROGRAM("nginx");
    for (int attempt = 0; attempt < 3 && !nginx_; ++attempt) {
      port_ = testing::FreeTcpPort();
      // The word "always" makes nginx send the subscription header with error answers too; without
      // it the 503 of /err would come without one. The /moved location redirects to the ordinary
      // file.
      std::string servers =
          "server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + www_.path() + ";\n" +
          "  add_header subscription-userinfo \"upload=10; download=20; total=1e3; expire=1700000000\" always;\n"
          "  location = /err { return 503; }\n"
          "  location = /moved { return 302 /sub.yaml; }\n"
          "}";
      WriteWhole(conf_.File("nginx.conf"), testing::NginxConfig(conf_.path(), servers));
      auto p = testing::Peer::Start({"nginx", "-p", conf_.path() + "/", "-c", conf_.File("nginx.conf"), "-e",
                                     conf_.File("error.log")});
      // An open port alone is not enough, since something else could be answering there; nginx
      // must still be running as well.
      if (p && testing::WaitForTcpPort(port_, 5s) && p->Running()) nginx_.emplace(std::move(*p));
    }
    ASSERT_TRUE(nginx_);
    // With ETags on, a repeated pull of an unchanged file can be answered with 304. The switch is
    // shared by the process, so TearDown turns it off.
    resource::SetETag(true);
  }
  void TearDown() override {
    resource::SetETag(false);
    Home::TearDown();
  }
  std::string Url(const std::string& name) { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }

  // nginx_ is declared after these directories and so destroyed first, while its files are still
  // there.
  TempDir www_, conf_;
  uint16_t port_ = 0;
  std::optional<testing::Peer> nginx_;
};

TEST_F(Served, LoadsRefreshesUnchangedAndReportsSubscription) {
  WriteWhole(www_.File("sub.yaml"), "proxies:\n  - {name: h1, type: direct}\n");
  auto p = ParseProxyProvider(
      "hp", Yaml("type: http\nurl: " + Url("sub.yaml") + "\npayload: [{name: early, type: direct}]\n"), nullptr);
  ASSERT_TRUE(p) << p.error().Text();
  EXPECT_EQ(Names((*p)->Proxies()), (std::vector<std::string>{"early"}));
  auto init = Await((*p)->Initial());
  ASSERT_TRUE(init) << init.error().Text();
  EXPECT_EQ(Names((*p)->Proxies()), (std::vector<std::string>{"h1"}));
  EXPECT_EQ((*p)->Version(), 1u);
  EXPECT_EQ((*p)->VehicleType(), constant::provider::VehicleType::HTTP);
  // The local copy is named by the URL's MD5 under "proxies".
  EXPECT_TRUE(fs::exists(path::Path().GetPathByHash("proxies", Url("sub.yaml"))));

  auto set = std::dynamic_pointer_cast<ProxySetProvider>(*p);
  ASSERT_TRUE(set->subscriptionInfo());
  // Parsed from the response header: 1e3 becomes 1000.
  EXPECT_EQ(*set->subscriptionInfo(), (SubscriptionInfo{10, 20, 1000, 1700000000}));
  // The cache keeps the header text as received, not the parsed numbers, under the provider's
  // name.
  EXPECT_EQ(cache_->GetSubscriptionInfo("hp"), "upload=10; download=20; total=1e3; expire=1700000000");

  // Unchanged on the server: a 304, same list, same version.
  ASSERT_TRUE(Await((*p)->Update()));
  // The update succeeds, yet the version counts lists applied and not pulls made, so it stays at
  // 1.
  EXPECT_EQ((*p)->Version(), 1u);
  // Changed: a new list (of another size: nginx's ETag is the modification
  // second and the size).
  WriteWhole(www_.File("sub.yaml"), "proxies:\n  - {name: h2, type: direct}\n  - {name: h3, type: direct}\n");
  ASSERT_TRUE(Await((*p)->Update()));
  EXPECT_EQ(Names((*p)->Proxies()), (std::vector<std::string>{"h2", "h3"}));
  EXPECT_EQ((*p)->Version(), 2u);

  auto v = value::ParseJSON(*(*p)->MarshalJSON());
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["vehicleType"].AsString(), "HTTP");
  // Inside subscriptionInfo the keys begin with a capital, unlike those of the provider itself.
  EXPECT_EQ((*v)["subscriptionInfo"]["Total"].AsInt(), 1000);
  EXPECT_EQ((*v)["subscriptionInfo"]["Expire"].AsInt(), 1700000000);
  EXPECT_FALSE((*v)["updatedAt"].AsString().starts_with("0001"));
  EXPECT_TRUE((*p)->Close());
  // A closed provider's fetcher refuses further pulls.
  EXPECT_FALSE(Await((*p)->Update()));
}

TEST_F(Served, ErrorStatusStillReportsSubscriptionAndStoredTextIsRead) {
  // Another provider stored its text earlier: Initial reads it back.
  cache_->SetSubscriptionInfo("stored", "upload=3");
  WriteWhole(www_.File("s.yaml"), "proxies: [{name: s, type: direct}]\n");
  auto ok = ParseProxyProvider("stored", Yaml("type: http\nurl: " + Url("s.yaml") + "\n"), nullptr);
  ASSERT_TRUE(ok);
  // The header of this server replaces it during the download.
  ASSERT_TRUE(Await((*ok)->Initial()));
  auto set = std::dynamic_pointer_cast<ProxySetProvider>(*ok);
  // The stored text says 3 and the server says 10: the header that came with the download wins.
  EXPECT_EQ(set->subscriptionInfo()->Upload, 10);
  (void)(*ok)->Close();

  auto p = ParseProxyProvider("bad", Yaml("type: http\nurl: " + Url("err") + "\n"), nullptr);
  ASSERT_TRUE(p);
  // The download fails on the 503, but the subscription header has been taken by then, so it is
  // both stored and reported.
  auto init = Await((*p)->Initial());
  ASSERT_FALSE(init);
  EXPECT_EQ(cache_->GetSubscriptionInfo("bad"), "upload=10; download=20; total=1e3; expire=1700000000");
  EXPECT_EQ(std::dynamic_pointer_cast<ProxySetProvider>(*p)->subscriptionInfo()->Download, 20);
  // There was neither a payload nor usable content, so the list is empty.
  EXPECT_EQ((*p)->Count(), 0);
  (void)(*p)->Close();
}

TEST_F(Served, RedirectsFollowAndOversizedBodiesChangeNothing) {
  WriteWhole(www_.File("sub.yaml"), "proxies:\n  - {name: r1, type: direct}\n  - {name: r2, type: direct}\n");
  auto p = ParseProxyProvider("rp", Yaml("type: http\nurl: " + Url("moved") + "\n"), nullptr);
  ASSERT_TRUE(p);
  auto init = Await((*p)->Initial());
  ASSERT_TRUE(init) << init.error().Text();
  // The names come from sub.yaml, which the configured URL only redirects to.
  EXPECT_EQ(Names((*p)->Proxies()), (std::vector<std::string>{"r1", "r2"}));
  (void)(*p)->Close();

  // A body over `size-limit` fails whole: the payload stays, no copy, no
  // version.
  auto small = ParseProxyProvider("sp", Yaml("type: http\nurl: " + Url("sub.yaml") +
                                              "\nsize-limit: 20\npayload: [{name: early, type: direct}]\n"),
                                  nullptr);
  ASSERT_TRUE(small);
  auto si = Await((*small)->Initial());
  ASSERT_FALSE(si);
  // The body is 67 bytes against a limit of 20, and the message names the limit.
  EXPECT_NE(si.error().Text().find("20"), std::string::npos) << si.error().Text();
  EXPECT_EQ(Names((*small)->Proxies()), (std::vector<std::string>{"early"}));
  EXPECT_EQ((*small)->Version(), 0u);
  // The copy is named after the configured URL. The provider above was set up with the /moved
  // address, so its own copy has another name and cannot be mistaken for this one.
  EXPECT_FALSE(fs::exists(path::Path().GetPathByHash("proxies", Url("sub.yaml"))));
  (void)(*small)->Close();
}

// `proxy` names the outbound the download goes through: here a SOCKS5
// outbound to a real dante, reached as an inner flow of a tunnel built in
// code. The download takes that road only: with dante gone it fails rather
// than going direct, and a name the tunnel does not know fails too.
TEST_F(Served, DownloadsThroughANamedProxy) {
  ZARVO_REQUIRE_PROGRAM("danted");
  TempDir dir;
  uint16_t socksPort = 0;
  // Connections to the server are logged as they are made.
  const std::string server = "127.0.0.1." + std::to_string(port_);
  // The rule lets loopback clients through to the nginx port and no further, and logs each
  // connection. StartDante fills in socksPort, so the outbound below can be made only after this
  // call.
  auto dante = testing::StartDante(dir.path(), &socksPort, "none",
                                   "socks pass { from: 127.0.0.0/8 to: 127.0.0.1/32 port = " + std::to_string(port_) +
                                       " log: connect }\n");
  ASSERT_TRUE(dante) << "dante did not start";

  static const bool registered = [] {
    adapter::testing::RegisterTestSocks();
    return true;
  }();
  (void)registered;
  auto socks = adapter::ParseProxy(
      value::Mapping{{"name", "via-dante"}, {"type", "test-socks5"}, {"server", "127.0.0.1"}, {"port", socksPort}});
  ASSERT_TRUE(socks) << socks.error().Text();
  static auto* manager = new statistic::Manager;  // outlives flows still ending
  auto t = std::make_shared<tunnel::Tunnel>(manager);
  t->SetStatus(tunnel::TunnelStatus::Running);
  // The one rule sends everything to DIRECT. A download that still arrives at dante therefore got
  // there by the proxy name and not by the rules.
  t->UpdateRulesBlocking({tunnel::testing::MatchAll("DIRECT")}, {});
  t->UpdateProxiesBlocking(tunnel::testing::Table({pipeline::NewDirect(), *socks}));
  // The handler is shared by the process and holds the tunnel by shared_ptr, so the tunnel lives
  // at least as long as the handler is installed.
  http::SetInnerHandler([t](std::string address, std::string proxy) { return inner::HandleTcp(t, address, proxy); });
  // The destructor clears the handler on every way out, including the early return of a failed
  // assertion.
  struct Reset {
    ~Reset() { http::SetInnerHandler(nullptr); }
  } reset;

  WriteWhole(www_.File("via.yaml"), "proxies:\n  - {name: v1, type: direct}\n");
  auto p = ParseProxyProvider("vp", Yaml("type: http\nurl: " + Url("via.yaml") + "\nproxy: via-dante\n"), t);
  ASSERT_TRUE(p) << p.error().Text();
  {
    // Scoped around the first download, so the log line looked for below belongs to that flow.
    testing::LogCapture flows;
    auto init = Await((*p)->Initial());
    ASSERT_TRUE(init) << init.error().Text();
    EXPECT_EQ(Names((*p)->Proxies()), (std::vector<std::string>{"v1"}));
    EXPECT_TRUE(flows.Has("[TCP] harlun --> 127.0.0.1:" + std::to_string(port_) + " using via-dante")) << flows.All();
  }
  // dante's own log is a second witness: the tunnel's line tells which outbound was chosen, this
  // one that the connection to nginx was made from there. dante writes the port after a dot, hence
  // the form of the string searched for.
  std::ifstream logFile(dir.File("d.log"));
  const std::string log((std::istreambuf_iterator<char>(logFile)), {});
  EXPECT_NE(log.find(server), std::string::npos) << log;

  dante->Stop();
  // Changed content makes a wrong road visible: a direct download would succeed and show v2 and
  // v3.
  WriteWhole(www_.File("via.yaml"), "proxies:\n  - {name: v2, type: direct}\n  - {name: v3, type: direct}\n");
  EXPECT_FALSE(Await((*p)->Update()));
  EXPECT_EQ(Names((*p)->Proxies()), (std::vector<std::string>{"v1"}));
  (void)(*p)->Close();

  WriteWhole(www_.File("other.yaml"), "proxies:\n  - {name: o1, type: direct}\n");
  // The name is not checked while the provider is built; the failure shows at the first download.
  auto unknown = ParseProxyProvider("up", Yaml("type: http\nurl: " + Url("other.yaml") + "\nproxy: nobody\n"), t);
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(Await((*unknown)->Initial()));
  EXPECT_EQ((*unknown)->Count(), 0);
  (void)(*unknown)->Close();
}

TEST_F(Served, ShareLinkAndEncryptedSubscriptions) {
  RegisterStandIns();
  std::string links = "ss://YWVzLTEyOC1nY206cGFzcw@1.2.3.4:8388#L1\n";
  // Served as base64 text, so the content takes the converter's path after a download as it does
  // in the parser test.
  WriteWhole(www_.File("links.txt"), testing::ShellOutput("printf '%s' '" + links + "' | base64 -w0"));
  auto p = ParseProxyProvider("lp", Yaml("type: http\nurl: " + Url("links.txt") + "\n"), nullptr);
  ASSERT_TRUE(p);
  auto init = Await((*p)->Initial());
  ASSERT_TRUE(init) << init.error().Text();
  EXPECT_EQ(Names((*p)->Proxies()), (std::vector<std::string>{"L1"}));
  (void)(*p)->Close();

  ZARVO_REQUIRE_PROGRAM("age");
  TempDir dir;
  testing::ShellOutput("age-keygen -o " + dir.File("key") + " 2>/dev/null");
  std::string pub = testing::ShellOutput("age-keygen -y " + dir.File("key"));
  while (!pub.empty() && pub.back() == '\n') pub.pop_back();
  // Only the secret line is taken, since the key becomes a one-line value in the YAML below; the
  // other lines of the key file would break it, and so would a trailing newline.
  std::string key = testing::ShellOutput("grep AGE-SECRET-KEY " + dir.File("key"));
  while (!key.empty() && key.back() == '\n') key.pop_back();
  WriteWhole(dir.File("plain"), "proxies: [{name: enc1, type: direct}]\n");
  // Written straight into the web root, so the plain text is never served.
  testing::ShellOutput("age -a -r " + pub + " -o " + www_.File("enc.txt") + " " + dir.File("plain"));
  auto e = ParseProxyProvider(
      "ep", Yaml("type: http\nurl: " + Url("enc.txt") + "\nage-secret-key: " + key + "\n"), nullptr);
  // The key has been accepted at this point, but nothing is decrypted until Initial has fetched
  // the file.
  ASSERT_TRUE(e) << e.error().Text();
  auto ei = Await((*e)->Initial());
  ASSERT_TRUE(ei) << ei.error().Text();
  EXPECT_EQ(Names((*e)->Proxies()), (std::vector<std::string>{"enc1"}));
  (void)(*e)->Close();
}

}  // namespace
}  // namespace zarvo::provider
