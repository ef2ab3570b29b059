// The security options of the stream outbounds: records decoded from a proxy
// entry, parsed in their fixed order, and the one-mode rule.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/adapter/outbound/security.h"
#include "engine/adapter/outbound/tests/security_entry.h"
#include "engine/common/value/yaml.h"
#include "tests/support/coro.h"

namespace zarvo::outbound {
namespace {

using V = std::vector<uint8_t>;
using async::Context;
using async::Task;
using testing::Entry;

struct Built {
  SecuritySettings settings;
  std::string mode;
  std::shared_ptr<const vmess::tlsmirror::Config> mirror;
};

// Decode, parse in order, apply the mode rule: what an outbound's
// construction does with these records.
Result<Built> Construct(const std::string& yaml, resolver::ResolverSlot* slot = nullptr) {
  auto v = value::ParseYAML(yaml);
  if (!v || !v->IsMapping()) return Fail(Error("bad test yaml"));
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  Entry e;
  if (auto r = structure::Decoder(opt).Decode(v->AsMapping(), &e); !r) return Fail(r.error());
  SecurityOptions o;
  o.ECH = e.ECH ? &*e.ECH : nullptr;
  o.ShadowTLS = e.ShadowTLS ? &*e.ShadowTLS : nullptr;
  o.Restls = e.Restls ? &*e.Restls : nullptr;
  o.JLS = e.JLS ? &*e.JLS : nullptr;
  o.Reality = e.Reality ? &*e.Reality : nullptr;
  o.ECHResolver = slot;
  auto s = ParseSecurityOptions(o);
  if (!s) return Fail(s.error());
  Built b{*s, {}, e.TLSMirror ? e.TLSMirror->Build() : nullptr};
  auto mode = SecurityMode(b.settings, b.mirror != nullptr, !e.TLS);
  if (!mode) return Fail(mode.error());
  b.mode = *mode;
  return b;
}

// A 32-byte key whose URL-safe form has both '-' and '_' (bytes 0xfb, 0xff).
const std::string kKey = "-_8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0";

std::array<uint8_t, 8> ShortId(const Built& b) { return b.settings.Reality->ShortID; }

TEST(SecurityOptions, Table) {
  using Check = std::function<void(const Built&)>;
  struct Case {
    std::string name, yaml, err;
    Check check;
  };
  const std::string reality = "reality-opts: {public-key: " + kKey;
  std::vector<Case> cases = {
      {"nothing", "tls: true", "", [](const Built& b) { EXPECT_EQ(b.mode, ""); }},
      // ECH
      {"ech off ignores a bad list", "ech-opts: {enable: false, config: '!!'}", "",
       [](const Built& b) { EXPECT_FALSE(b.settings.ECH); }},
      {"ech list not base64", "ech-opts: {enable: true, config: 'AB!C'}",
       "base64 decode ech config string failed: illegal base64 data at input byte 2", nullptr},
      {"ech list needs padding", "ech-opts: {enable: true, config: 'AQI'}",
       "base64 decode ech config string failed: illegal base64 data at input byte 0", nullptr},
      {"ech is no mode", "ech-opts: {enable: true, config: 'AQI='}\n" + reality + "}", "",
       [](const Built& b) {
         EXPECT_TRUE(b.settings.ECH);
         EXPECT_EQ(b.mode, "REALITY");
       }},
      // REALITY
      {"reality key and short id", reality + ", short-id: ab}", "",
       [](const Built& b) {
         ASSERT_TRUE(b.settings.Reality);
         EXPECT_EQ(b.settings.Reality->PublicKey[0], 0xfb);
         EXPECT_EQ(b.settings.Reality->PublicKey[1], 0xff);
         EXPECT_EQ(ShortId(b), (std::array<uint8_t, 8>{0xab, 0, 0, 0, 0, 0, 0, 0}));
         EXPECT_FALSE(b.settings.Reality->SupportX25519MLKEM768);
         EXPECT_EQ(b.mode, "REALITY");
       }},
      {"reality full short id", reality + ", short-id: 0123456789abcdef, support-x25519mlkem768: true}", "",
       [](const Built& b) {
         EXPECT_EQ(ShortId(b), (std::array<uint8_t, 8>{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}));
         EXPECT_TRUE(b.settings.Reality->SupportX25519MLKEM768);
       }},
      {"reality empty short id", reality + "}", "",
       [](const Built& b) { EXPECT_EQ(ShortId(b), (std::array<uint8_t, 8>{})); }},
      {"short id of 17 digits", reality + ", short-id: 0123456789abcdef0}", "invalid REALITY short ID",
       nullptr},
      {"short id of 18 digits", reality + ", short-id: 0123456789abcdef01}", "invalid REALITY short id",
       nullptr},
      {"short id not hex", reality + ", short-id: zz}", "invalid REALITY short ID", nullptr},
      {"short id odd", reality + ", short-id: abc}", "invalid REALITY short ID", nullptr},
      {"key with padding", "reality-opts: {public-key: '" + kKey + "='}", "invalid REALITY public key",
       nullptr},
      {"key in the standard alphabet",
       "reality-opts: {public-key: '+/8AAQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0'}",
       "invalid REALITY public key", nullptr},
      {"key too short", "reality-opts: {public-key: AAEC}", "invalid REALITY public key", nullptr},
      {"empty key is off", "reality-opts: {public-key: '', short-id: zz}", "",
       [](const Built& b) { EXPECT_FALSE(b.settings.Reality); }},
      {"reality without its key", "reality-opts: {short-id: ab}",
       "'reality-opts' has unset fields: public-key", nullptr},
      // ShadowTLS
      {"shadow-tls password only is version 2", "shadow-tls-opts: {password: p}", "",
       [](const Built& b) {
         ASSERT_TRUE(b.settings.ShadowTLS);
         EXPECT_EQ(b.settings.ShadowTLS->Version, 2);
         EXPECT_EQ(b.settings.ShadowTLS->Password, "p");
         EXPECT_EQ(b.mode, "ShadowTLS");
       }},
      {"shadow-tls version 1", "shadow-tls-opts: {password: p, version: 1}", "",
       [](const Built& b) { EXPECT_EQ(b.settings.ShadowTLS->Version, 1); }},
      {"shadow-tls version 4", "shadow-tls-opts: {password: p, version: 4}",
       "shadow-tls: unknown protocol version: 4", nullptr},
      {"shadow-tls version without password", "shadow-tls-opts: {version: -1}",
       "shadow-tls: unknown protocol version: -1", nullptr},
      {"shadow-tls off", "shadow-tls-opts: {password: ''}", "",
       [](const Built& b) { EXPECT_FALSE(b.settings.ShadowTLS); }},
      // Restls: the library reads the texts.
      {"restls off", "restls-opts: {password: '', version-hint: '', restls-script: ''}", "",
       [](const Built& b) { EXPECT_FALSE(b.settings.Restls); }},
      {"restls without password", "restls-opts: {version-hint: tls13}", "restls: password is required",
       nullptr},
      {"restls bad hint", "restls-opts: {password: p, version-hint: tls11}",
       "restls: unknown version hint \"tls11\"", nullptr},
      {"restls bad script", "restls-opts: {password: p, version-hint: tls13, restls-script: '10~'}",
       "restls: bad script line 1 \"10~\": \"~\" needs a range", nullptr},
      {"restls on", "restls-opts: {password: p, version-hint: tls12, restls-script: '100~20<1'}", "",
       [](const Built& b) {
         ASSERT_TRUE(b.settings.Restls);
         EXPECT_EQ(b.settings.Restls->Password, "p");
         EXPECT_TRUE(b.settings.Restls->HintTLS12);
         ASSERT_EQ(b.settings.Restls->ParsedScript->Lines().size(), 1u);
         EXPECT_TRUE(b.settings.Restls->RootCAs);
         EXPECT_TRUE(b.settings.Restls->Time);
         EXPECT_EQ(b.mode, "Restls");
       }},
      // JLS
      {"jls both empty is off", "jls-opts: {username: '', password: ''}", "",
       [](const Built& b) { EXPECT_FALSE(b.settings.JLS); }},
      {"jls password only", "jls-opts: {username: '', password: p}", "jls: username is required", nullptr},
      {"jls user only", "jls-opts: {username: u, password: ''}", "jls: password is required", nullptr},
      {"jls keys missing", "jls-opts: {}", "'jls-opts' has unset fields: password, username", nullptr},
      // A key left out while the other is filled is the same half user.
      {"jls password alone", "jls-opts: {password: p}", "jls: username is required", nullptr},
      {"jls user alone", "jls-opts: {username: u}", "jls: password is required", nullptr},
      {"jls empty password alone", "jls-opts: {password: ''}", "'jls-opts' has unset fields: username",
       nullptr},
      {"jls", "jls-opts: {username: u, password: p}", "",
       [](const Built& b) {
         ASSERT_TRUE(b.settings.JLS);
         EXPECT_EQ(b.settings.JLS->User.Name, "u");
         EXPECT_EQ(b.settings.JLS->User.Password, "p");
         EXPECT_EQ(b.mode, "JLS");
       }},
      // Order: the first record's error wins.
      {"ech error before reality error",
       "ech-opts: {enable: true, config: '!'}\nreality-opts: {public-key: x}",
       "base64 decode ech config string failed: illegal base64 data at input byte 0", nullptr},
      {"shadow-tls error before jls error",
       "shadow-tls-opts: {version: 9}\njls-opts: {username: u, password: ''}",
       "shadow-tls: unknown protocol version: 9", nullptr},
      {"restls error before reality error", "restls-opts: {password: p}\nreality-opts: {public-key: x}",
       "restls: unknown version hint \"\"", nullptr},
      // One mode at most, named in the fixed order.
      {"two modes", reality + "}\nshadow-tls-opts: {password: p}",
       "security modes are mutually exclusive: ShadowTLS, REALITY", nullptr},
      {"four modes",
       "tlsmirror-opts: {primary-key: k}\n" + reality +
           "}\njls-opts: {username: u, password: p}\n"
           "shadow-tls-opts: {password: p}",
       "security modes are mutually exclusive: ShadowTLS, JLS, REALITY, TLSMirror", nullptr},
      {"mirror without key is no mode",
       "tlsmirror-opts: {primary-key: '', sequence-watermarking-enabled: true}\n" + reality + "}", "",
       [](const Built& b) { EXPECT_EQ(b.mode, "REALITY"); }},
      {"mode without tls", "tls: false\njls-opts: {username: u, password: p}", "JLS requires TLS", nullptr},
      {"ech without tls is fine", "tls: false\nech-opts: {enable: true, config: 'AQI='}", "",
       [](const Built& b) { EXPECT_EQ(b.mode, ""); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = Construct(c.yaml);
    if (!c.err.empty()) {
      ASSERT_FALSE(b) << "no error";
      EXPECT_EQ(b.error().Text(), c.err);
      continue;
    }
    ASSERT_TRUE(b) << b.error().Text();
    if (c.check) c.check(*b);
  }
}

TEST(SecurityOptions, TLSMirrorBuildKeepsEveryFieldInOrder) {
  auto b = Construct(R"(
tlsmirror-opts:
  primary-key: a2V5
  explicit-nonce-ciphersuites: [49199, 4865]
  defer-instance-derived-write-time: {base-nanoseconds: 5, uniform-random-multiplier-nanoseconds: 7}
  transport-layer-padding: {enabled: true}
  connection-enrolment: {primary-ingress-outbound: in, primary-egress-outbound: out}
  sequence-watermarking-enabled: true
  embedded-traffic-generator:
    steps:
      - {name: first, host: h, path: /p, method: GET, connection-ready: true,
         headers: [{name: A, value: '1'}, {name: B, values: ['x', 'y']}],
         next-step: [{weight: 3, goto-location: 1}, {weight: 1, goto-location: 0}],
         wait-time: {base-nanoseconds: 9}}
      - {name: second, connection-recall-exit: true, h2-do-not-wait-for-download-finish: true}
)");
  ASSERT_TRUE(b) << b.error().Text();
  ASSERT_TRUE(b->mirror);
  const auto& m = *b->mirror;
  EXPECT_EQ(b->mode, "TLSMirror");
  EXPECT_EQ(m.PrimaryKey, "a2V5");
  EXPECT_EQ(m.ExplicitNonceCipherSuites, (std::vector<uint16_t>{49199, 4865}));
  EXPECT_EQ(m.DeferInstanceDerivedWrite.BaseNanoseconds, 5u);
  EXPECT_EQ(m.DeferInstanceDerivedWrite.UniformRandomMultiplierNanoseconds, 7u);
  EXPECT_TRUE(m.TransportLayerPadding.Enabled);
  ASSERT_TRUE(m.ConnectionEnrolment);
  EXPECT_EQ(m.ConnectionEnrolment->PrimaryIngressOutbound, "in");
  EXPECT_EQ(m.ConnectionEnrolment->PrimaryEgressOutbound, "out");
  EXPECT_TRUE(m.SequenceWatermarkingEnabled);
  ASSERT_TRUE(m.EmbeddedTrafficGenerator);
  const auto& steps = m.EmbeddedTrafficGenerator->Steps;
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].Name, "first");
  EXPECT_EQ(steps[0].Path, "/p");
  EXPECT_TRUE(steps[0].ConnectionReady);
  ASSERT_EQ(steps[0].Headers.size(), 2u);
  EXPECT_EQ(steps[0].Headers[1].Values, (std::vector<std::string>{"x", "y"}));
  ASSERT_EQ(steps[0].NextStep.size(), 2u);
  EXPECT_EQ(steps[0].NextStep[0].Weight, 3);
  EXPECT_EQ(steps[0].NextStep[0].GotoLocation, 1);
  EXPECT_EQ(steps[0].WaitTime.BaseNanoseconds, 9u);
  EXPECT_EQ(steps[1].Name, "second");
  EXPECT_TRUE(steps[1].ConnectionRecallExit);
  EXPECT_TRUE(steps[1].H2DoNotWaitForDownloadFinish);

  // No steps: no generator; no enrolment key: enrolment off.
  auto bare = Construct("tlsmirror-opts: {primary-key: a2V5, embedded-traffic-generator: {steps: []}}");
  ASSERT_TRUE(bare) << bare.error().Text();
  EXPECT_FALSE(bare->mirror->EmbeddedTrafficGenerator);
  EXPECT_FALSE(bare->mirror->ConnectionEnrolment);
}

// Answers ECH lookups with a list naming the host asked for.
class EchResolver final : public resolver::Resolver {
 public:
  bool Invalid() const override { return true; }  // usable
  Task<Result<std::vector<uint8_t>>> ExchangeContext(Context, std::vector<uint8_t>) override {
    co_return V{};
  }
  Task<Result<resolver::IPs>> LookupIP(Context, std::string) override { co_return resolver::IPs{}; }
  Task<Result<resolver::IPs>> LookupIPv4(Context, std::string) override { co_return resolver::IPs{}; }
  Task<Result<resolver::IPs>> LookupIPv6(Context, std::string) override { co_return resolver::IPs{}; }
  Task<Result<std::vector<uint8_t>>> ResolveECH(Context, std::string host) override {
    ++calls;
    if (host == "missing.test") co_return Fail(Error("no HTTPS record"));
    co_return V(host.begin(), host.end());
  }
  int calls = 0;
};

TEST(SecurityOptions, ECHListFixedOrLookedUpAtEachHandshake) {
  auto stub = std::make_shared<EchResolver>();
  resolver::ResolverSlot slot(stub);
  auto ask = [](const Built& b, std::string name) {
    return zarvo::testing::Await(
        b.settings.ECH->GetEncryptedClientHelloConfigList(async::Context::Background(), std::move(name)));
  };

  auto fixed = Construct("ech-opts: {enable: true, config: 'AQI=', query-server-name: q.test}", &slot);
  ASSERT_TRUE(fixed) << fixed.error().Text();
  EXPECT_EQ(*ask(*fixed, "a.test"), (V{1, 2}));
  EXPECT_EQ(*ask(*fixed, "b.test"), (V{1, 2}));
  EXPECT_EQ(stub->calls, 0);

  auto byName = Construct("ech-opts: {enable: true}", &slot);
  ASSERT_TRUE(byName) << byName.error().Text();
  EXPECT_EQ(*ask(*byName, "a.test"), (V{'a', '.', 't', 'e', 's', 't'}));
  EXPECT_EQ(*ask(*byName, "a.test"), (V{'a', '.', 't', 'e', 's', 't'}));
  EXPECT_EQ(stub->calls, 2);  // nothing kept between handshakes
  auto missing = ask(*byName, "missing.test");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "no HTTPS record");  // unchanged; the TLS layer wraps it

  auto byQuery = Construct("ech-opts: {enable: true, query-server-name: q.test}", &slot);
  ASSERT_TRUE(byQuery) << byQuery.error().Text();
  EXPECT_EQ(*ask(*byQuery, "a.test"), (V{'q', '.', 't', 'e', 's', 't'}));

  // The Shadowsocks plug-in options carry the same keys under the "obfs" tag.
  auto plugin = value::ParseYAML("{enable: true, query-server-name: q.test}");
  ASSERT_TRUE(plugin && plugin->IsMapping());
  static const structure::DecoderOption obfs{"obfs", true, structure::DashKeyRewriter()};
  ECHOptions fromPlugin;
  ASSERT_TRUE(structure::Decoder(obfs).Decode(plugin->AsMapping(), &fromPlugin));
  EXPECT_TRUE(fromPlugin.Enable);
  EXPECT_EQ(fromPlugin.QueryServerName, "q.test");

  // The slot is read at each handshake: a resolver put there later counts.
  auto later = std::make_shared<EchResolver>();
  slot.Store(later);
  EXPECT_TRUE(ask(*byName, "a.test"));
  EXPECT_EQ(later->calls, 1);
}

}  // namespace
}  // namespace zarvo::outbound
