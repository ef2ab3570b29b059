/*
 * Drives rule providers from their YAML options to answered matches. Options turns text into a
 * mapping, ParseRuleProvider or NewRuleSetProvider builds the provider, Initial or Update loads
 * it, and the tests then look at its matches, count, JSON and logs. The Home fixture replaces two
 * process-wide settings, the home directory and the tunnel, so relative paths land in a temporary
 * directory and update notices reach a fake tunnel. The last test swaps strategies while a second
 * thread is matching.
 */
#include "engine/rules/provider/provider.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <thread>

#include "engine/common/value/yaml.h"
#include "engine/component/resource/resource.h"
#include "engine/constant/path/path.h"
#include "engine/rules/parser.h"
#include "engine/rules/provider/ruleset.h"
#include "engine/rules/provider/tests/support.h"
#include "tests/support/coro.h"

namespace zarvo::rules::provider {
namespace {

using testing::FakeTunnel;
using testing::LogCapture;
using testing::Parse;
using testing::TempDir;
using testing::WriteFile;
using zarvo::testing::Await;

value::Mapping Options(std::string_view yaml) {
  auto v = value::ParseYAML(yaml);
  EXPECT_TRUE(v.has_value());
  return v->AsMapping();
}

class Home : public ::testing::Test {
 protected:
  void SetUp() override {
    // The home directory is process-wide, so the old one is saved before the change; otherwise
    // later tests would resolve their paths under this test's directory.
    old_home_ = path::Path().HomeDir();
    path::Path().SetHomeDir(dir_.Path());
    tunnel_ = std::make_shared<FakeTunnel>();
    SetTunnel(tunnel_);
  }
  void TearDown() override {
    SetTunnel(nullptr);
    path::Path().SetHomeDir(old_home_);
  }
  bool MatchHost(const constant::provider::RuleProvider& p, std::string host) {
    constant::Metadata m;
    m.Host = std::move(host);
    return p.Match(m, {});
  }
  TempDir dir_;
  std::string old_home_;
  std::shared_ptr<FakeTunnel> tunnel_;
};

TEST(ParseTexts, BehaviorAndFormat) {
  EXPECT_EQ(*ParseBehavior("domain"), RuleBehavior::Domain);
  EXPECT_EQ(*ParseBehavior("ipcidr"), RuleBehavior::IPCIDR);
  EXPECT_EQ(*ParseBehavior("classical"), RuleBehavior::Classical);
  EXPECT_EQ(ParseBehavior("Domain").error().Text(), "unsupported behavior type: Domain");
  EXPECT_EQ(*ParseRuleFormat(""), RuleFormat::YamlRule);
  EXPECT_EQ(*ParseRuleFormat("yaml"), RuleFormat::YamlRule);
  EXPECT_EQ(*ParseRuleFormat("text"), RuleFormat::TextRule);
  EXPECT_EQ(*ParseRuleFormat("hrs"), RuleFormat::HrsRule);
  EXPECT_EQ(ParseRuleFormat("YAML").error().Text(), "unsupported format type: YAML");
}

TEST_F(Home, ParseRuleProviderErrors) {
  struct Case {
    std::string yaml;
    std::string want;
  };
  // Several rows hold more than one mistake, and the expected text names just the first one
  // checked. In the first row both behavior and path are absent, yet only behavior is reported.
  const Case cases[] = {
      {"type: file\n", "'' has unset fields: behavior"},
      // Behaviour, then format, then the vehicle type.
      {"type: nope\nbehavior: dom\nformat: YAML\n", "unsupported behavior type: dom"},
      {"type: nope\nbehavior: domain\nformat: YAML\n", "unsupported format type: YAML"},
      {"type: nope\nbehavior: domain\n", "unsupported vehicle type: nope"},
      {"type: inline\nbehavior: domain\nformat: Text\n", "unsupported format type: Text"},
  };
  for (const auto& c : cases) {
    auto r = ParseRuleProvider("p", Options(c.yaml), Parse(), nullptr);
    ASSERT_FALSE(r.has_value()) << c.yaml;
    EXPECT_EQ(r.error().Text(), c.want) << c.yaml;
  }
  auto unsafe =
      ParseRuleProvider("p", Options("type: file\nbehavior: domain\npath: ../x.yaml\n"), Parse(), nullptr);
  ASSERT_FALSE(unsafe.has_value());
  // The error carries typed data besides its text: the path after resolving, which lies outside
  // the home directory, and the permitted directories, with the home directory first.
  auto* payload = As<path::ErrNotSafePath>(unsafe.error());
  ASSERT_NE(payload, nullptr) << unsafe.error().Text();
  EXPECT_EQ(payload->Path, path::Path().Resolve("../x.yaml"));
  EXPECT_EQ(payload->SafePaths.front(), dir_.Path());
}

TEST_F(Home, HttpProvidersKeepTheirFileUnderTheUrlHash) {
  std::vector<HTTPVehicleOptions> made;
  // Replaces the maker for the whole process. It records the options it was given, which is where
  // the derived path and the defaults can be seen.
  SetHTTPVehicleMaker([&](const HTTPVehicleOptions& o) {
    made.push_back(o);
    return std::make_shared<FileVehicle>(o.path);  // stands in for the download
  });
  const std::string yaml =
      "type: http\nbehavior: domain\nurl: http://127.0.0.1/a.yaml\ninterval: '86400'\nsize-limit: 10\n"
      "header: {X-A: [b]}\nproxy: DIRECT\n";
  auto a = ParseRuleProvider("a", Options(yaml), Parse(), nullptr);
  auto b = ParseRuleProvider("b", Options(yaml), Parse(), nullptr);
  // The maker holds a reference to the local made, so it is removed before the first ASSERT that
  // could leave the test early.
  SetHTTPVehicleMaker(nullptr);
  ASSERT_TRUE(a.has_value()) << a.error().Text();
  ASSERT_TRUE(b.has_value());
  ASSERT_EQ(made.size(), 2u);
  // md5("http://127.0.0.1/a.yaml")
  EXPECT_EQ(made[0].path, dir_.Path() + "/rules/" + utils::MakeHash("http://127.0.0.1/a.yaml").String());
  // The path depends on the URL and not on the provider's name, so a and b share one file.
  EXPECT_EQ(made[0].path, made[1].path);
  // The options set no timeout, so 20 seconds is the default.
  EXPECT_EQ(made[0].timeout, std::chrono::seconds(20));
  EXPECT_EQ(made[0].sizeLimit, 10);
  EXPECT_EQ(made[0].proxy, "DIRECT");
  EXPECT_EQ(made[0].header.at("X-A"), std::vector<std::string>{"b"});
  // The quoted '86400' is taken as a number of seconds: 86400 / 3600 = 24 hours.
  EXPECT_EQ(std::static_pointer_cast<RuleSetProvider>(*a)->Interval(), std::chrono::hours(24));
  // Without a maker of its own the download vehicle is the fetcher's.
  auto c = ParseRuleProvider("c", Options(yaml), Parse(), nullptr);
  ASSERT_TRUE(c.has_value()) << c.error().Text();
  auto& vehicle = std::static_pointer_cast<RuleSetProvider>(*c)->GetVehicle();
  // The cast gives null for another vehicle type, so this shows that resetting the maker brought
  // back real downloads.
  EXPECT_NE(std::dynamic_pointer_cast<resource::HTTPVehicle>(vehicle), nullptr);
  EXPECT_EQ(vehicle->Url(), "http://127.0.0.1/a.yaml");
}

TEST_F(Home, InlineProvider) {
  auto r = ParseRuleProvider("lan",
                             Options("type: inline\nbehavior: domain\npayload: ['+.alpha.lan', beta.lan]\n"),
                             Parse(), nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto& p = **r;
  EXPECT_EQ(p.VehicleType(), VehicleType::Inline);
  EXPECT_EQ(p.Count(), 2);
  // Matches before Initial is called: the payload is built into the strategy when the provider is
  // made.
  EXPECT_TRUE(MatchHost(p, "web.alpha.lan"));
  EXPECT_TRUE(Await(p.Initial()).has_value());
  // ordered_json keeps the keys as they stand in the text; plain nlohmann::json would sort them,
  // and the order checked below would be lost.
  auto json = nlohmann::ordered_json::parse(static_cast<InlineProvider&>(p).MarshalJSON());
  std::vector<std::string> keys;
  for (auto it = json.begin(); it != json.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"behavior", "format", "name", "ruleCount", "type", "vehicleType",
                                            "updatedAt", "payload"}));
  EXPECT_EQ(json["format"], "");
  EXPECT_EQ(json["vehicleType"], "Inline");
  EXPECT_EQ(json["behavior"], "Domain");
  EXPECT_EQ(json["ruleCount"], 2);
  EXPECT_EQ(json["payload"], (std::vector<std::string>{"+.alpha.lan", "beta.lan"}));
}

TEST_F(Home, FileProviderLoadsAndKeepsContentOnBadInput) {
  WriteFile(dir_.Path("lists/lan.txt"), "alpha.lan\n");
  auto r = ParseRuleProvider(
      "lan",
      Options("type: file\nbehavior: domain\nformat: text\npath: lists/lan.txt\npayload: [seed.lan]\n"),
      Parse(), nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  auto p = std::static_pointer_cast<RuleSetProvider>(*r);
  tunnel_->Set({{"lan", p}});
  std::atomic<int> emitted{0};
  auto closer = tunnel_->RuleUpdateCallback().Register([&](RuleProviderPtr got) {
    EXPECT_EQ(got.get(), p.get());
    ++emitted;
  });

  // The payload serves before the first load.
  EXPECT_TRUE(MatchHost(*p, "seed.lan"));
  auto json = nlohmann::ordered_json::parse(p->MarshalJSON());
  // Payload entries don't count as a load, so the time is still the zero value in year 1.
  EXPECT_EQ(json["updatedAt"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(json["format"], "TextRule");
  EXPECT_EQ(json["vehicleType"], "File");
  EXPECT_FALSE(json.contains("payload"));

  ASSERT_TRUE(Await(p->Initial()).has_value());
  EXPECT_TRUE(MatchHost(*p, "alpha.lan"));
  // The loaded file replaces the payload instead of adding to it.
  EXPECT_FALSE(MatchHost(*p, "seed.lan"));
  EXPECT_EQ(emitted.load(), 1);
  const auto mtime = std::filesystem::last_write_time(dir_.Path("lists/lan.txt"));
  // The time is the file's own modification time, not the time of loading. file_clock may have its
  // own epoch, hence the step through to_sys; the cast brings both sides to the same duration
  // type.
  EXPECT_EQ(p->UpdatedAt().ToSys(), std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                                        std::chrono::file_clock::to_sys(mtime)));

  // Unchanged content emits nothing.
  ASSERT_TRUE(Await(p->Update()).has_value());
  EXPECT_EQ(emitted.load(), 1);

  WriteFile(dir_.Path("lists/lan.txt"), "beta.lan\n");
  ASSERT_TRUE(Await(p->Update()).has_value());
  EXPECT_TRUE(MatchHost(*p, "beta.lan"));
  EXPECT_FALSE(MatchHost(*p, "alpha.lan"));
  EXPECT_EQ(emitted.load(), 2);
  // One entry, not two: Update builds a new strategy from the file and drops the old entries.
  EXPECT_EQ(p->Count(), 1);
  (void)closer->Close();
}

TEST_F(Home, FileProviderFollowsItsFile) {
  LogCapture logs;
  WriteFile(dir_.Path("w.txt"), "alpha.lan\n");
  auto p = NewRuleSetProvider("w", RuleBehavior::Domain, RuleFormat::TextRule, {},
                              std::make_shared<FileVehicle>(dir_.Path("w.txt")), nullptr, Parse(), {});
  std::mutex mu;
  std::condition_variable cv;
  int updates = 0;
  auto closer = tunnel_->RuleUpdateCallback().Register([&](RuleProviderPtr) {
    std::lock_guard lk(mu);
    ++updates;
    cv.notify_all();
  });
  ASSERT_TRUE(Await(p->Initial()).has_value());
  {
    std::lock_guard lk(mu);
    ASSERT_EQ(updates, 1);
  }
  // No Update follows this write; the provider has to notice the change by itself.
  WriteFile(dir_.Path("w.txt"), "beta.lan\n");
  {
    std::unique_lock lk(mu);
    // The condition is tested before sleeping as well, so a notice that arrives between the write
    // and this line isn't missed. The 30 seconds are spent in full only on failure.
    ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(30), [&] { return updates == 2; }));
  }
  EXPECT_TRUE(MatchHost(*p, "beta.lan"));
  EXPECT_FALSE(MatchHost(*p, "alpha.lan"));
  EXPECT_TRUE(logs.WaitFor("[Provider] w's content update"));
  (void)closer->Close();
  p.reset();  // the last reference stops the watch
}

TEST_F(Home, BadHrsKeepsThePreviousStrategy) {
  WriteFile(dir_.Path("cn.hrs"), "not a zstd stream");
  // The payload gives the provider a working strategy before Initial, which is what must survive
  // the bad file.
  auto p = NewRuleSetProvider("cn", RuleBehavior::IPCIDR, RuleFormat::HrsRule, {},
                              std::make_shared<FileVehicle>(dir_.Path("cn.hrs")), nullptr, Parse(),
                              {"10.0.0.0/8"});
  auto r = Await(p->Initial());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "zstd: Unknown frame descriptor");
  constant::Metadata m;
  m.DstIP = *netip::ParseAddr("10.1.1.1");
  EXPECT_TRUE(p->Match(m, {}));

  auto folder = NewRuleSetProvider("f", RuleBehavior::Domain, RuleFormat::TextRule, {},
                                   std::make_shared<FileVehicle>(dir_.Path()), nullptr, Parse(), {});
  auto f = Await(folder->Initial());
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "read " + dir_.Path() + ": is a directory");

  // The file is the same broken one, yet the error is about the format: classical rules are turned
  // away before the bytes are decompressed.
  auto classical =
      NewRuleSetProvider("c", RuleBehavior::Classical, RuleFormat::HrsRule, {},
                         std::make_shared<FileVehicle>(dir_.Path("cn.hrs")), nullptr, Parse(), {});
  auto c = Await(classical->Initial());
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().Text(), "invalid format");
  EXPECT_EQ(classical->Count(), 0);
  EXPECT_FALSE(classical->Match(m, {}));
}

// A bundle entry held in memory.
class MemEntry final : public constant::provider::BundleEntry {
 public:
  MemEntry(std::string data, std::chrono::system_clock::time_point t) : data_(std::move(data)), t_(t) {}
  Result<std::string> ReadAll() override { return data_; }
  std::chrono::system_clock::time_point ModTime() const override { return t_; }
  Result<void> Close() override { return {}; }

 private:
  std::string data_;
  std::chrono::system_clock::time_point t_;
};

TEST_F(Home, BundleSeedsAMissingFile) {
  LogCapture logs;
  const auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
  // Makes a new entry on every call, so one opener can serve several providers.
  BundleOpener opener = [&]() -> Result<std::unique_ptr<constant::provider::BundleEntry>> {
    return std::make_unique<MemEntry>("payload:\n  - alpha.lan\n", when);
  };
  auto p = NewRuleSetProvider("b", RuleBehavior::Domain, RuleFormat::YamlRule, {},
                              std::make_shared<FileVehicle>(dir_.Path("rules/b.yaml")), opener, Parse(), {});
  ASSERT_TRUE(Await(p->Initial()).has_value());
  EXPECT_TRUE(MatchHost(*p, "alpha.lan"));
  // The bundle text is stored unchanged at the vehicle's path, in a file that just its owner may
  // read and write.
  EXPECT_EQ(testing::ReadFile(dir_.Path("rules/b.yaml")), "payload:\n  - alpha.lan\n");
  EXPECT_EQ(std::filesystem::status(dir_.Path("rules/b.yaml")).permissions(), std::filesystem::perms(0600));
  // The extracted file counts as being as old as the bundle entry, not as new as the moment it was
  // written.
  EXPECT_EQ(p->UpdatedAt().ToSys(), when);
  EXPECT_TRUE(logs.Has("[Provider] b extract successful from bundle file"));

  // A local file that loads wins over the bundle.
  WriteFile(dir_.Path("rules/c.yaml"), "payload:\n  - gamma.lan\n");
  // Uses the same opener, whose entry lists alpha.lan; that alpha.lan doesn't match shows that the
  // entry wasn't taken.
  auto q = NewRuleSetProvider("c", RuleBehavior::Domain, RuleFormat::YamlRule, {},
                              std::make_shared<FileVehicle>(dir_.Path("rules/c.yaml")), opener, Parse(), {});
  ASSERT_TRUE(Await(q->Initial()).has_value());
  EXPECT_TRUE(MatchHost(*q, "gamma.lan"));
  EXPECT_FALSE(MatchHost(*q, "alpha.lan"));

  // A failing opener is logged; the vehicle is read next.
  BundleOpener missing = []() -> Result<std::unique_ptr<constant::provider::BundleEntry>> {
    return Fail(Error("open path in bundle file error: no such entry"));
  };
  // Both sources fail here, since none.yaml doesn't exist. Initial reports an error, and the
  // opener's own error is found in the log.
  auto m =
      NewRuleSetProvider("m", RuleBehavior::Domain, RuleFormat::YamlRule, {},
                         std::make_shared<FileVehicle>(dir_.Path("rules/none.yaml")), missing, Parse(), {});
  auto r = Await(m->Initial());
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(logs.Has("[Provider] m read bundle file error: open path in bundle file error: no such entry"));
}

TEST_F(Home, MatchesSeeOneWholeStrategyWhileLoading) {
  // Two contents alternate; every match sees exactly one of them.
  auto p = NewRuleSetProvider("s", RuleBehavior::Domain, RuleFormat::TextRule, {},
                              std::make_shared<FileVehicle>(dir_.Path("s.txt")), nullptr, Parse(), {});
  ASSERT_TRUE(p->LoadBytes("a.lan\nb.lan\n", false).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::thread reader([&] {
    while (!stop.load()) {
      // Both lookups use one snapshot. Two separate calls to p->Match could fall on either side of
      // a swap and be counted as mixed.
      auto s = p->CurrentStrategy();
      constant::Metadata a, c;
      a.Host = "a.lan";
      c.Host = "c.lan";
      bool ha = s->Match(a, {}), hc = s->Match(c, {});
      // Each content holds exactly one of a.lan and c.lan. Equal answers mean a blend if both are
      // true and an unfilled strategy if both are false.
      if (ha == hc) ++mixed;
    }
  });
  // Even i loads the c.lan list and odd i the a.lan list, so each pass, the first included,
  // changes the content.
  for (int i = 0; i < 300; ++i) {
    ASSERT_TRUE(p->LoadBytes(i % 2 ? "a.lan\nb.lan\n" : "c.lan\nb.lan\n", false).has_value());
  }
  stop.store(true);
  reader.join();
  EXPECT_EQ(mixed.load(), 0);
}

}  // namespace
}  // namespace zarvo::rules::provider
