/*
 * Checks the level names, the printed lines, the event stream and the per-key line limiter. Most
 * tests own a private Logger whose writer appends to a list, subscribe before logging, then read
 * the events back. The level set on a log gates the printed copy, while a subscriber's filter
 * decides about events. Delivery to subscribers runs on its own thread, so a test waits in Receive
 * or Flush before it relies on TryReceive.
 */
#include "engine/log/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/common/observable/chan.h"
#include "engine/log/limiter.h"

namespace zarvo::log {
namespace {

// A log of its own per test (the engine's log keeps its subscribers for
// ever), printing into a list of lines.
struct Captured {
  // Declared before log, as is lines, so both outlive it: members are destroyed in reverse order,
  // and the writer uses both through the captured this.
  std::mutex mu;
  std::vector<std::string> lines;
  Logger log{Logger::Options{[this](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  }}};
  // Returns a copy made under the lock, so a test can inspect it without holding mu.
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu);
    return lines;
  }
};

// time="2006-01-02T15:04:05.000000000Z07:00" level=<level> msg=<msg>\n, the
// zone as Z or a signed hours:minutes offset.
bool HasLayout(std::string_view line, std::string_view level, std::string_view msg) {
  // Here 'd' stands for any digit and every other character for itself.
  constexpr std::string_view ts = "dddd-dd-ddTdd:dd:dd.ddddddddd";
  if (!line.starts_with("time=\"")) return false;
  line.remove_prefix(6);
  if (line.size() < ts.size()) return false;
  for (size_t i = 0; i < ts.size(); ++i) {
    // The cast matters because isdigit is undefined for negative char values.
    if (ts[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != ts[i]) return false;
  }
  line.remove_prefix(ts.size());
  if (line.starts_with("Z")) {
    line.remove_prefix(1);
  } else {
    // An offset such as +05:30 takes six characters with the colon at index 3; the size test comes
    // first so the indexing stays in range.
    if (line.size() < 6 || (line[0] != '+' && line[0] != '-') || line[3] != ':') return false;
    line.remove_prefix(6);
  }
  // msg is compared as printed, so a caller expecting a quoted message passes the quotes too.
  return line == fmt::format("\" level={} msg={}\n", level, msg);
}

TEST(LogLevel, Names) {
  struct Case {
    int64_t v;
    std::string_view name;
  };
  // Values outside 0 to 4, here 7 and -1, must read "unknown" by each of the four routes to text.
  for (auto [v, name] : {Case{0, "debug"}, Case{1, "info"}, Case{2, "warning"}, Case{3, "error"},
                         Case{4, "silent"}, Case{7, "unknown"}, Case{-1, "unknown"}}) {
    EXPECT_EQ(String(static_cast<LogLevel>(v)), name);
    EXPECT_EQ(MarshalText(static_cast<LogLevel>(v)), name);
    EXPECT_EQ(fmt::format("{}", static_cast<LogLevel>(v)), name);
    EXPECT_EQ(text::Sprintf("%s", static_cast<LogLevel>(v)), name);
  }
  EXPECT_EQ((Event{LogLevel::Warning, "x"}.Type()), "warning");
}

TEST(LogLevel, UnmarshalIgnoresCase) {
  LogLevel l = LogLevel::Error;
  ASSERT_TRUE(UnmarshalText(l, "Info").has_value());
  EXPECT_EQ(l, LogLevel::Info);
  ASSERT_TRUE(UnmarshalText(l, "SILENT").has_value());
  EXPECT_EQ(l, LogLevel::Silent);
  // Abbreviations and trailing spaces are refused, and a refused name leaves the target at its
  // earlier value, Silent.
  for (std::string_view bad : {"verbose", "", "warn", "info "}) {
    auto r = UnmarshalText(l, bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid log-level");
    EXPECT_EQ(l, LogLevel::Silent);
  }
}

TEST(Log, PublishesEveryLevelPrintsOnlyPassing) {
  Captured c;
  auto sub = c.log.Subscribe();
  c.log.SetLevel(LogLevel::Warning);
  c.log.Log(LogLevel::Debug, "dbg");
  c.log.Log(LogLevel::Error, "err");
  c.log.SetLevel(LogLevel::Silent);
  c.log.Log(LogLevel::Error, "quiet");
  // The declarators are evaluated left to right, so e1, e2 and e3 take the events in logged order.
  auto e1 = sub->Receive(), e2 = sub->Receive(), e3 = sub->Receive();
  EXPECT_EQ(e1->LogLevel, LogLevel::Debug);
  EXPECT_EQ(e1->Payload, "dbg");
  EXPECT_EQ(e2->LogLevel, LogLevel::Error);
  EXPECT_EQ(e3->Payload, "quiet");
  auto lines = c.Lines();
  // Of three events one is printed: "dbg" is below Warning, and at Silent even an error is held
  // back.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("level=error msg=err\n"), std::string::npos) << lines[0];
}

TEST(Log, PrintedLineLayout) {
  Captured c;
  c.log.Log(LogLevel::Info, "[DNS] a.example --> 1.2.3.4");
  c.log.Log(LogLevel::Warning, "plain");
  // The final newline belongs to the message, so it must appear escaped inside the quotes and not
  // break the line.
  c.log.Log(LogLevel::Info, "say \"hi\"\n");
  auto lines = c.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(HasLayout(lines[0], "info", R"("[DNS] a.example --> 1.2.3.4")")) << lines[0];
  EXPECT_NE(lines[1].find(" level=warning msg=plain\n"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find(R"(msg="say \"hi\"\n")"), std::string::npos) << lines[2];
}

TEST(Log, ColouredLines) {
  std::string got;
  Logger l(Logger::Options{[&](std::string_view s) { got = s; }, true});
  l.Log(LogLevel::Error, "boom");
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(got.rfind("\x1b[31mERRO\x1b[0m[", 0), 0u) << got;
  EXPECT_TRUE(got.ends_with("] boom\n")) << got;
}

TEST(Log, EarlierMessagesAreNotReplayed) {
  Captured c;
  c.log.Log(LogLevel::Info, "before");
  auto sub = c.log.Subscribe();
  c.log.Log(LogLevel::Info, "after");
  EXPECT_EQ(sub->Receive()->Payload, "after");
  EXPECT_EQ(sub->TryReceive(), std::nullopt);
}

TEST(Log, StalledSubscriberBlocksLoggingLosslessly) {
  Captured c;
  c.log.SetOutput(DiscardWriter());
  auto sub = c.log.Subscribe();
  // 200 in the subscriber's queue, one held by the delivery thread, which
  // now waits, and the log channel full behind it.
  const int held = 201 + static_cast<int>(Logger::kChannelBuffer);
  // Fills every place a message can wait, with numbers 0 to held - 1, so the next call has nowhere
  // to go.
  for (int i = 0; i < held; ++i) c.log.Log(LogLevel::Debug, std::to_string(i));
  std::atomic<bool> returned{false};
  std::thread t([&] {
    c.log.Log(LogLevel::Debug, std::to_string(held));
    returned = true;
  });
  while (c.log.Pending() == 0) std::this_thread::yield();
  EXPECT_FALSE(returned);  // held until the subscriber reads
  // Taking one event frees a queue slot, which lets the delivery thread move on and the blocked
  // Log return; joining t before this read would hang.
  EXPECT_EQ(sub->Receive()->Payload, "0");
  t.join();
  // The upper bound is inclusive because the blocked thread logged number held itself.
  for (int i = 1; i <= held; ++i) ASSERT_EQ(sub->Receive()->Payload, std::to_string(i));
}

// Flush returns once everything logged so far sits in the subscriber's
// queue, and waits (up to its limit) while the queue is full.
TEST(Log, FlushHandsEverythingLoggedToTheSubscribers) {
  Captured c;
  c.log.SetOutput(DiscardWriter());
  auto sub = c.log.Subscribe();
  for (int i = 0; i < 150; ++i) c.log.Log(LogLevel::Info, std::to_string(i));
  ASSERT_TRUE(c.log.Flush(std::chrono::seconds(30)));
  for (int i = 0; i < 150; ++i) {
    auto ev = sub->TryReceive();
    ASSERT_TRUE(ev) << i;
    EXPECT_EQ(ev->Payload, std::to_string(i));
  }
  // 200 fit the queue; the rest waits for a reader.
  for (int i = 0; i < 300; ++i) c.log.Log(LogLevel::Info, std::to_string(i));
  // With 300 events and no reader, 200 fill the queue and the rest cannot be handed over, so the
  // wait runs out. The failed Flush loses nothing, as the reads below show.
  EXPECT_FALSE(c.log.Flush(std::chrono::milliseconds(50)));
  for (int i = 0; i < 300; ++i) ASSERT_EQ(sub->Receive()->Payload, std::to_string(i));
  EXPECT_TRUE(c.log.Flush(std::chrono::seconds(30)));
}

TEST(Log, EventsNoSubscriberWantsAreNotPublished) {
  Captured c;
  c.log.SetOutput(DiscardWriter());
  // Accepts warnings and above at once, and lower levels only by their text prefix.
  auto picky = c.log.Subscribe([](LogLevel level, std::string_view text) {
    return level >= LogLevel::Warning || text.starts_with("[TCP] ");
  });
  c.log.Log(LogLevel::Debug, "dbg");
  c.log.Log(LogLevel::Info, "[TCP] a --> b");
  c.log.Log(LogLevel::Info, "other");
  c.log.Log(LogLevel::Error, "err");
  ASSERT_TRUE(c.log.Flush(std::chrono::seconds(30)));
  std::vector<std::string> got;
  while (auto ev = picky->TryReceive()) got.push_back(ev->Payload);
  EXPECT_EQ(got, (std::vector<std::string>{"[TCP] a --> b", "err"}));

  // A subscriber that takes everything gets everything, and so (from then
  // on) does the picky one: the log publishes, each reader keeps its checks.
  auto all = c.log.Subscribe();
  c.log.Log(LogLevel::Debug, "dbg2");
  ASSERT_TRUE(c.log.Flush(std::chrono::seconds(30)));
  ASSERT_EQ(all->TryReceive()->Payload, "dbg2");
  // Its own filter would refuse "dbg2", so a reader cannot take the filter as a guarantee about
  // what it receives.
  ASSERT_EQ(picky->TryReceive()->Payload, "dbg2");
}

TEST(Log, OneOrderForAllSubscribers) {
  Captured c;
  c.log.SetOutput(DiscardWriter());
  auto a = c.log.Subscribe(), b = c.log.Subscribe();
  constexpr int kThreads = 4, kEach = 300;
  std::vector<std::string> got_a, got_b;
  // The readers run alongside the writers because 4 * 300 = 1200 events exceed a 200-slot queue,
  // and an unread subscription holds up delivery.
  std::thread ra([&] {
    for (int i = 0; i < kThreads * kEach; ++i) got_a.push_back(a->Receive()->Payload);
  });
  std::thread rb([&] {
    for (int i = 0; i < kThreads * kEach; ++i) got_b.push_back(b->Receive()->Payload);
  });
  std::vector<std::thread> ws;
  for (int t = 0; t < kThreads; ++t)
    ws.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) c.log.Log(LogLevel::Info, fmt::format("{} {}", t, i));
    });
  for (auto& w : ws) w.join();
  ra.join();
  rb.join();
  EXPECT_EQ(got_a, got_b);
  // Holds the next number expected from each writer. Threads may interleave, as in "2 0", "0 0",
  // "2 1", but each writer's own numbers must rise without gaps.
  std::vector<int> next(kThreads, 0);
  for (const auto& p : got_a) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(p.c_str(), "%d %d", &t, &i), 2);
    EXPECT_EQ(i, next[t]++);
  }
}

TEST(Log, NetworkingLoggerJoinsValuesAndMapsLevels) {
  Captured c;
  auto sub = c.log.Subscribe();
  SingLogger sing(&c.log);
  // Lowers Info to Debug but leaves warnings at their level, as "still warn" shows.
  SingInfoToDebugLogger quiet(&c.log);
  sing.Info("100% done");
  quiet.Info("chatty");
  sing.TraceContext(0, "t");
  // A space goes between two neighbours only when neither is a string, hence "w1 2x3".
  sing.Warn("w", 1, 2, "x", 3);
  sing.ErrorContext(nullptr, Error("broken"));
  quiet.Warn("still warn");
  struct Want {
    LogLevel level;
    std::string text;
  };
  for (const auto& w : {Want{LogLevel::Info, "100% done"}, Want{LogLevel::Debug, "chatty"},
                        Want{LogLevel::Debug, "t"}, Want{LogLevel::Warning, "w1 2x3"},
                        Want{LogLevel::Error, "broken"}, Want{LogLevel::Warning, "still warn"}}) {
    auto e = sub->Receive();
    EXPECT_EQ(e->LogLevel, w.level) << w.text;
    EXPECT_EQ(e->Payload, w.text);
  }
}

TEST(Log, DefaultLogFormatsWithArguments) {
  // The engine's log: no subscriber is added here, so only the printed copy
  // can be seen.
  std::string got;
  SetOutput([&](std::string_view s) { got = s; });
  SetLevel(LogLevel::Info);
  Infoln("[%s] %s --> %d", "DNS", "a", 5);
  EXPECT_NE(got.find("msg=\"[DNS] a --> 5\""), std::string::npos) << got;
  // Below Info, so nothing is printed and got keeps the previous line.
  Debugln("hidden %d", 1);
  EXPECT_EQ(got.find("hidden"), std::string::npos);
  Warnln("100% sure: a finished text is not formatted again");
  EXPECT_NE(got.find("100% sure"), std::string::npos) << got;
  Errorln("dial %s: %v", "x", Error("refused"));
  EXPECT_NE(got.find("dial x: refused"), std::string::npos) << got;
  // The writer holds a reference to the local got, so it must be replaced before the test returns,
  // since this log outlives it.
  SetOutput(DiscardWriter());
}

// Per key: the first event at once, then one line per interval counting the
// events since the last; keys do not share a budget; forgotten keys start
// afresh.
TEST(LineLimiter, OneLinePerKeyAndInterval) {
  using namespace std::chrono_literals;
  LineLimiter l(10s);
  // Time is passed in by the caller, so the test needs no sleeping.
  const LineLimiter::Clock::time_point t0{};
  struct Step {
    const char* key;
    std::chrono::seconds at;
    uint64_t due;
  } steps[] = {
      {"a", 0s, 1}, {"a", 1s, 0}, {"b", 2s, 1}, {"a", 9s, 0},  {"a", 10s, 3},
      {"a", 19s, 0}, {"b", 12s, 1}, {"a", 20s, 2}, {"a", 45s, 1},
  };
  // For "a", the event at 0s is reported at once, those at 1s and 9s give 0, and the one at 10s
  // gives 3, counting itself and the two held back.
  for (const auto& s : steps) EXPECT_EQ(l.Due(s.key, t0 + s.at), s.due) << s.key << " at " << s.at.count();

  LineLimiter full(10s);
  for (size_t i = 0; i < LineLimiter::kKeysKept; ++i) EXPECT_EQ(full.Due(std::to_string(i), t0), 1u);
  EXPECT_EQ(full.Due("0", t0 + 1s), 0u);
  // A new key once all are an interval old forgets the old ones.
  EXPECT_EQ(full.Due("new", t0 + 10s), 1u);
  // Had "0" been remembered, this would give 2, since its event at 1s was held back; 1 shows that
  // it started afresh.
  EXPECT_EQ(full.Due("0", t0 + 11s), 1u);
}

TEST(LogDeathTest, FatalPrintsAndExits) {
  // This style runs the test binary anew for the child, which avoids forking a process that may
  // already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The expected text is matched against the child's stderr, so the writer prints there. Fatal
  // must print even at Silent and then exit with code 1.
  EXPECT_EXIT(
      {
        Logger l(Logger::Options{[](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }});
        l.SetLevel(LogLevel::Silent);
        l.Fatal("cannot open db");
      },
      testing::ExitedWithCode(1), "level=fatal msg=\"cannot open db\"");
}

}  // namespace
}  // namespace zarvo::log
