// The bounds of the per-user socket's connections: their count, their
// threads, the request bytes they buffer together, and work for clients that
// have gone.
#include <gtest/gtest.h>

#include <deque>

#include "core-adapter/protocol/connection_server.h"
#include "core-adapter/protocol/line_protocol.h"
#include "core-adapter/protocol/tests/text_channel.h"

namespace zarvo::coreadapter::protocol {
namespace {

// Answers every method with ok and remembers the methods in order.
class Recorder final : public RequestHandler {
 public:
  ReplyEnvelope InvokeEnvelope(std::string_view method, std::string_view) override {
    std::lock_guard lock(mu);
    methods.emplace_back(method);
    return ReplyEnvelope{true, RawJSON{"{}"}, std::nullopt};
  }
  std::vector<std::string> Methods() {
    std::lock_guard lock(mu);
    return methods;
  }
  std::mutex mu;
  std::vector<std::string> methods;
};

// A text channel that says when it was closed and whether its peer is gone.
class Channel final : public platform::ByteChannel {
 public:
  Channel(std::string text, bool gone, std::shared_ptr<int> closes)
      : text_(std::move(text)), gone_(gone), closes_(closes) {}
  Result<size_t> Read(std::span<char> buf) override { return text_.Read(buf); }
  Result<void> WriteAll(std::string_view b) override { return text_.WriteAll(b); }
  void Close() override { ++*closes_; }
  bool PeerGone() override { return gone_; }

 private:
  TextChannel text_;
  bool gone_;
  std::shared_ptr<int> closes_;
};

struct Fixture {
  Recorder handler;
  std::vector<std::string> logged;
  std::deque<std::function<void()>> held;  // tasks of threads "started" but not run yet
  std::function<Result<void>(std::function<void()>)> starter =
      [this](std::function<void()> task) -> Result<void> {
    held.push_back(std::move(task));
    return {};
  };
  std::shared_ptr<int> closes = std::make_shared<int>(0);
  std::unique_ptr<platform::ByteChannel> Conn(std::string text = "", bool gone = false) {
    return std::make_unique<Channel>(std::move(text), gone, closes);
  }
  ConnectionServer Server(ConnectionLimits limits) {
    return ConnectionServer(
        handler, {}, [this](std::string_view l) { logged.emplace_back(l); }, limits,
        [this](std::function<void()> t) { return starter(std::move(t)); });
  }
};

TEST(ConnectionServerTest, RefusesBeyondTheCountAndAcceptsAgainOnceOneEnds) {
  Fixture f;
  auto server = f.Server({.max_connections = 2, .max_buffered = 1 << 20});
  server.Accept(f.Conn(R"({"id":1,"method":"core.snapshot"})"));
  server.Accept(f.Conn());
  server.Accept(f.Conn());  // the third at once
  EXPECT_EQ(server.Open(), 2u);
  EXPECT_EQ(*f.closes, 1);
  ASSERT_EQ(f.logged.size(), 1u);
  EXPECT_EQ(f.logged[0], "local socket: connection refused, 2 connections are open (the limit)");
  f.held.front()();  // the first connection is served and ends
  f.held.pop_front();
  EXPECT_EQ(server.Open(), 1u);
  EXPECT_EQ(f.handler.Methods(), std::vector<std::string>{"core.snapshot"});
  server.Accept(f.Conn());
  EXPECT_EQ(server.Open(), 2u);
}

TEST(ConnectionServerTest, AThreadThatCannotStartRefusesOnlyItsConnection) {
  Fixture f;
  auto server = f.Server({});
  int calls = 0;
  f.starter = [&](std::function<void()> task) -> Result<void> {
    if (++calls == 1)
      return Fail(
          Error::FromCode(std::make_error_code(std::errc::resource_unavailable_try_again), "start thread"));
    task();
    return {};
  };
  server.Accept(f.Conn(R"({"id":1,"method":"a"})"));
  EXPECT_EQ(*f.closes, 1);
  EXPECT_EQ(server.Open(), 0u);
  ASSERT_EQ(f.logged.size(), 1u);
  EXPECT_TRUE(f.logged[0].starts_with("local socket: connection refused, no thread for it: ")) << f.logged[0];
  server.Accept(f.Conn(R"({"id":2,"method":"b"})"));
  EXPECT_EQ(f.handler.Methods(), std::vector<std::string>{"b"});
  EXPECT_EQ(server.Open(), 0u);
  // The real starter turns a failed thread into an error too: no exception
  // leaves it.
  EXPECT_TRUE(StartDetachedThread([] {}));
}

TEST(ConnectionServerTest, UnfinishedLinesShareOneBudget) {
  ByteBudget budget(256 * 1024);
  // A line that fits is read whole; it stays charged while its request
  // runs, and its memory goes back once the next line is asked for.
  TextChannel fits(std::string(200 * 1024, 'x'), 64 * 1024);
  LineReader first(fits, kMaxRequestLine, &budget);
  auto line = first.Next();
  ASSERT_TRUE(line && *line);
  EXPECT_EQ((*line)->size(), 200u * 1024);
  EXPECT_EQ(budget.Held(), (200u - 64) * 1024);
  auto end = first.Next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  EXPECT_EQ(budget.Held(), 0u);

  // An endless line takes all there is and ends with the budget's error;
  // beside it another large line finds no room until it is gone, while a
  // small request still goes through.
  TextChannel endless(std::string(600 * 1024, 'z'), 64 * 1024);
  auto hog = std::make_unique<LineReader>(endless, kMaxRequestLine, &budget);
  auto over = hog->Next();
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().SameAs(ErrBudgetExhausted()));
  EXPECT_LE(budget.Held(), budget.Cap());
  TextChannel large(std::string(300 * 1024, 'y') + "\n", 64 * 1024);
  LineReader second(large, kMaxRequestLine, &budget);
  auto refused = second.Next();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().SameAs(ErrBudgetExhausted()));
  TextChannel small("{}\n");
  LineReader third(small, kMaxRequestLine, &budget);
  auto ok = third.Next();
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ(**ok, "{}");
  hog.reset();
  EXPECT_EQ(budget.Held(), 0u);
}

TEST(ConnectionServerTest, WorkForAClientThatHasGoneIsSkippedButAStopRuns) {
  struct Case {
    std::string input;
    bool gone;
    std::vector<std::string> ran;
    ServeEnd end;
    bool replied;
  } cases[] = {
      {"{\"id\":1,\"method\":\"core.validate\"}\n{\"id\":2,\"method\":\"core.snapshot\"}\n",
       true,
       {},
       ServeEnd::kClientGone,
       false},
      {"{\"id\":1,\"method\":\"core.stop\"}\n", true, {"core.stop"}, ServeEnd::kInputEnded, true},
      {"{\"id\":1,\"method\":\"core.validate\"}\n", false, {"core.validate"}, ServeEnd::kInputEnded, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Recorder handler;
    auto closes = std::make_shared<int>(0);
    Channel ch(c.input, c.gone, closes);
    EXPECT_EQ(Serve(ch, handler, {}), c.end);
    EXPECT_EQ(handler.Methods(), c.ran);
  }
}

}  // namespace
}  // namespace zarvo::coreadapter::protocol
