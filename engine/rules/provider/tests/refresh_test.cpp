// http rule providers against nginx: the periodic pull, recovery after
// failed pulls, the forced refresh of a stale copy, and the end of pulling.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "engine/common/value/yaml.h"
#include "engine/component/resource/resource.h"
#include "engine/constant/path/path.h"
#include "engine/rules/provider/provider.h"
#include "engine/rules/provider/ruleset.h"
#include "engine/rules/provider/tests/support.h"
#include "tests/support/coro.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"
#include "tests/support/wait.h"

namespace zarvo::rules::provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeTunnel;
using testing::LogCapture;
using testing::Parse;
using testing::ReadFile;
using zarvo::testing::Await;
using zarvo::testing::WaitUntil;

// Each test gets its own nginx on a loopback port serving www_, while home_ takes the providers'
// copies, so a test can tell the served text, the stored copy and the matching strategy apart.
class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nginx");
    // A port found free can be taken by another process before nginx binds it, so a failed start
    // is tried again on a newly chosen port, with three attempts at most.
    for (int attempt = 0; attempt < 3 && !nginx_; ++attempt) {
      port_ = zarvo::testing::FreeTcpPort();
      std::string servers = "server { listen 127.0.0.1:" + std::to_string(port_) + "; root " + www_.Path() +
                            ";\n" + "  access_log " + conf_.File("access.log") + ";\n}";
      testing::WriteFile(conf_.File("nginx.conf"), zarvo::testing::NginxConfig(conf_.path(), servers));
      auto p = zarvo::testing::Peer::Start(
          {"nginx", "-p", conf_.path() + "/", "-c", conf_.File("nginx.conf"), "-e", conf_.File("error.log")});
      // An answering port could belong to some other process; nginx has to be still running as
      // well before the attempt counts.
      if (p && zarvo::testing::WaitForTcpPort(port_, 5s) && p->Running()) nginx_.emplace(std::move(*p));
    }
    ASSERT_TRUE(nginx_) << ReadFile(conf_.File("error.log"));
    old_home_ = path::Path().HomeDir();
    path::Path().SetHomeDir(home_.Path());
    SetTunnel(tunnel_);
  }
  void TearDown() override {
    SetTunnel(nullptr);
    // Empty when SetUp stopped before it had saved and replaced the home directory; then there is
    // nothing to put back.
    if (!old_home_.empty()) path::Path().SetHomeDir(old_home_);
  }

  std::string Url(const std::string& name) const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/" + name;
  }
  // Where a provider without "path" keeps its copy of the download.
  std::string Copy(const std::string& name) const {
    return home_.Path("rules/" + utils::MakeHash(Url(name)).String());
  }
  // Served files change as one unit, never seen half-written.
  void Serve(const std::string& name, std::string_view body) {
    ASSERT_TRUE(resource::safeWrite(www_.Path(name), body).has_value());
  }
  // GET requests nginx has answered for the file.
  int Requests(const std::string& name) const {
    std::ifstream f(conf_.File("access.log"));
    // The space after the name closes it, so asking for a.txt finds the text GET /a.txt HTTP/1.1
    // but not a request for a.txt.bak.
    const std::string needle = "\"GET /" + name + " ";
    int n = 0;
    for (std::string line; std::getline(f, line);) n += line.find(needle) != std::string::npos;
    return n;
  }
  // extra holds further YAML lines at the top level; interval is in seconds. The result is null
  // when the options are refused, so tests check it before use.
  std::shared_ptr<RuleSetProvider> Provider(const std::string& name, const std::string& file, int interval,
                                            const std::string& extra = "") {
    auto options = value::ParseYAML("type: http\nbehavior: domain\nformat: text\nurl: " + Url(file) +
                                    "\ninterval: " + std::to_string(interval) + "\n" + extra);
    EXPECT_TRUE(options.has_value());
    auto p = ParseRuleProvider(name, options->AsMapping(), Parse(), nullptr);
    EXPECT_TRUE(p.has_value()) << p.error().Text();
    return p ? std::static_pointer_cast<RuleSetProvider>(*p) : nullptr;
  }
  static bool Matches(const RuleStrategy& s, std::string host) {
    constant::Metadata m;
    m.Host = std::move(host);
    return s.Match(m, {});
  }
  static bool Matches(const RuleSetProvider& p, std::string host) {
    auto s = p.CurrentStrategy();
    return s && Matches(*s, std::move(host));
  }

  // Members are destroyed in reverse order, so the directories outlive nginx_, which reads from
  // www_ and logs into conf_.
  testing::TempDir www_, home_;
  zarvo::testing::TempDir conf_;
  uint16_t port_ = 0;
  std::optional<zarvo::testing::Peer> nginx_;
  std::string old_home_;
  std::shared_ptr<FakeTunnel> tunnel_ = std::make_shared<FakeTunnel>();
};

TEST_F(Served, ChangedContentIsPulledAtTheInterval) {
  LogCapture logs;
  Serve("list.txt", "alpha.lan\n");
  auto p = Provider("list", "list.txt", 1);
  ASSERT_TRUE(p);
  std::atomic<int> updates{0};
  auto closer = tunnel_->RuleUpdateCallback().Register([&](RuleProviderPtr) { ++updates; });
  auto first = Await(p->Initial());
  ASSERT_TRUE(first.has_value()) << first.error().Text();
  EXPECT_TRUE(Matches(*p, "alpha.lan"));
  EXPECT_EQ(updates.load(), 1);

  Serve("list.txt", "beta.lan\n");
  // The test calls no Update: with an interval of 1 second the provider's own pull has to bring
  // the change.
  ASSERT_TRUE(WaitUntil([&] { return Matches(*p, "beta.lan"); }));
  EXPECT_FALSE(Matches(*p, "alpha.lan"));
  // Read without waiting, so the copy must be on disk by the time the new strategy answers.
  EXPECT_EQ(ReadFile(Copy("list.txt")), "beta.lan\n");

  // Later pulls bring the same bytes: confirmed, never parsed or announced.
  const int seen = Requests("list.txt");
  ASSERT_TRUE(WaitUntil([&] { return Requests("list.txt") >= seen + 2; }));
  EXPECT_TRUE(logs.WaitFor("[Provider] list's content doesn't change"));
  EXPECT_EQ(updates.load(), 2);
  (void)closer->Close();
}

TEST_F(Served, FailedPullsAreRetriedUntilTheyLoad) {
  LogCapture logs;
  auto p = Provider("late", "late.txt", 1, "payload: [seed.lan]\n");
  ASSERT_TRUE(p);
  // late.txt isn't served yet, so the first download ends in nginx's 404 and the payload goes on
  // serving.
  auto first = Await(p->Initial());
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Text(), "404 Not Found");
  EXPECT_TRUE(Matches(*p, "seed.lan"));
  // The pull task runs after a failed first download.
  EXPECT_TRUE(logs.WaitFor("[Provider] late pull error: 404 Not Found"));

  Serve("late.txt", "gamma.lan\n");
  // Nothing but the served file has changed and Initial isn't called again; recovery comes from
  // the periodic pull.
  ASSERT_TRUE(WaitUntil([&] { return Matches(*p, "gamma.lan"); }));
  EXPECT_FALSE(Matches(*p, "seed.lan"));
  EXPECT_TRUE(logs.WaitFor("[Provider] late's content update"));
}

TEST_F(Served, AStaleCopyIsRefreshedAtStart) {
  LogCapture logs;
  Serve("stale.txt", "new.lan\n");
  ASSERT_TRUE(resource::safeWrite(Copy("stale.txt"), "old.lan\n").has_value());
  // Two hours old against an interval of 3600 seconds makes the copy stale. The next regular pull
  // would be an hour away, so new.lan can arrive in time just through the forced refresh.
  fs::last_write_time(Copy("stale.txt"), fs::file_time_type::clock::now() - 2h);
  auto p = Provider("stale", "stale.txt", 3600);
  ASSERT_TRUE(p);
  // Each published strategy, as the update notification sees it.
  std::mutex mu;
  std::vector<std::string> published;
  auto closer = tunnel_->RuleUpdateCallback().Register([&](RuleProviderPtr got) {
    // Taken inside the callback, so the list shows which strategy was in place at each notice; a
    // strategy with neither name would appear as a question mark.
    auto s = std::static_pointer_cast<const RuleStrategy>(got->Strategy());
    std::lock_guard lk(mu);
    published.push_back(Matches(*s, "old.lan") ? "old" : Matches(*s, "new.lan") ? "new" : "?");
  });
  ASSERT_TRUE(Await(p->Initial()).has_value());
  EXPECT_TRUE(logs.WaitFor("[Provider] stale not updated for a long time, force refresh"));
  ASSERT_TRUE(WaitUntil([&] { return Matches(*p, "new.lan"); }));
  // The notification of the swap may come after the swap itself.
  EXPECT_TRUE(WaitUntil([&] {
    std::lock_guard lk(mu);
    return published.size() >= 2;
  }));
  {
    std::lock_guard lk(mu);
    // The old copy is published first, so matching can start without waiting for the download.
    EXPECT_EQ(published, (std::vector<std::string>{"old", "new"}));
  }
  EXPECT_EQ(ReadFile(Copy("stale.txt")), "new.lan\n");
  (void)closer->Close();
}

TEST_F(Served, ClosedAndReleasedProvidersStopPulling) {
  for (const char* name : {"a.txt", "b.txt", "clock.txt"}) Serve(name, "alpha.lan\n");
  auto closed = Provider("a", "a.txt", 1);
  auto released = Provider("b", "b.txt", 1);
  auto clock = Provider("clock", "clock.txt", 1);
  ASSERT_TRUE(closed && released && clock);
  for (auto* p : {&closed, &released, &clock}) ASSERT_TRUE(Await((*p)->Initial()).has_value());
  // A second request shows that the periodic pull is running; without that, silence after the stop
  // would prove nothing.
  ASSERT_TRUE(WaitUntil([&] { return Requests("a.txt") >= 2 && Requests("b.txt") >= 2; }));

  // Two ways to stop: an explicit Close with the pointer kept, and the release of the last
  // reference.
  closed->Close();
  released.reset();
  // The clock provider keeps running, and its requests measure the time, so a slow machine
  // lengthens the wait instead of spoiling the counts.
  const int a = Requests("a.txt"), b = Requests("b.txt"), ticks = Requests("clock.txt");
  // Three more pulls of the running provider: three intervals have passed.
  ASSERT_TRUE(WaitUntil([&] { return Requests("clock.txt") >= ticks + 3; }));
  // At most a pull that was already on its way when the provider stopped.
  EXPECT_LE(Requests("a.txt"), a + 1);
  EXPECT_LE(Requests("b.txt"), b + 1);
  // A closed provider's own Update does nothing.
  ASSERT_TRUE(Await(closed->Update()).has_value());
}

}  // namespace
}  // namespace zarvo::rules::provider
