// The reuse manager on a manual clock, the upload queue, and the client's
// packet-up writer against a recording round tripper.
#include <gtest/gtest.h>

#include "engine/common/async/timeout.h"
#include "engine/common/net/deadline/deadline.h"
#include "engine/transport/xhttp/internal.h"
#include "engine/transport/xhttp/tests/support.h"
#include "tests/support/wait.h"

namespace zarvo::xhttp {
namespace {

using testutil::Bytes;
using zarvo::testing::Await;

class CountingTransport final : public http::RoundTripper {
 public:
  explicit CountingTransport(int* closed) : closed_(closed) {}
  Task<Result<http::RTResponse>> RoundTrip(http::RTRequest) override { co_return Fail(Error("unused")); }
  void CloseIdleConnections() override {}
  Result<void> Close() override {
    ++*closed_;
    return {};
  }

 private:
  int* closed_;
};

struct ManualClock {
  Clock::time_point t{};
  NowFunc Func() {
    return [this] { return t; };
  }
};

TEST(XHTTPReuse, LimitsAndLeases) {
  int made = 0, closed = 0;
  TransportMaker maker = [&] {
    ++made;
    return std::make_shared<CountingTransport>(&closed);
  };
  ManualClock clock;
  {
    // All zero: every lease shares the first transport.
    ReuseConfig r;
    auto m = *ReuseManager::New(&r, maker, clock.Func());
    auto a = m->GetTransport(), b = m->GetTransport(), c = m->GetTransport();
    EXPECT_EQ(made, 1);
  }
  made = 0;
  {
    ReuseConfig r;
    r.MaxConnections = "2";
    auto m = *ReuseManager::New(&r, maker, clock.Func());
    auto a = m->GetTransport(), b = m->GetTransport(), c = m->GetTransport();
    EXPECT_EQ(made, 2);
  }
  made = 0;
  {
    ReuseConfig r;
    r.MaxConcurrency = "1";
    auto m = *ReuseManager::New(&r, maker, clock.Func());
    auto a = m->GetTransport();
    auto b = m->GetTransport();
    EXPECT_EQ(made, 2);
  }
  made = closed = 0;
  {
    // Three leases, then closed once none is held; a lease closed twice
    // releases once.
    ReuseConfig r;
    r.HMaxRequestTimes = "3";
    auto m = *ReuseManager::New(&r, maker, clock.Func());
    auto a = m->GetTransport();
    ASSERT_TRUE(a->Close());
    ASSERT_TRUE(a->Close());
    EXPECT_EQ(closed, 0);
    auto b = m->GetTransport(), c = m->GetTransport();
    (void)b->Close();
    EXPECT_EQ(closed, 0);
    (void)c->Close();
    EXPECT_EQ(closed, 1);
    auto d = m->GetTransport();
    EXPECT_EQ(made, 2);
  }
  made = closed = 0;
  {
    ReuseConfig r;
    r.HMaxReusableSecs = "10";
    auto m = *ReuseManager::New(&r, maker, clock.Func());
    auto a = m->GetTransport();
    clock.t += std::chrono::seconds(11);
    auto b = m->GetTransport();  // still picked: it carries a lease
    EXPECT_EQ(made, 1);
    (void)a->Close();
    EXPECT_EQ(closed, 0);
    (void)b->Close();
    EXPECT_EQ(closed, 1);
  }
  ReuseConfig bad;
  bad.MaxConcurrency = "3-1";
  EXPECT_EQ(ReuseManager::New(&bad, maker).error().Text(), "invalid max-concurrency: invalid range: 3-1");
}

Task<void> QueueOrder() {
  auto q = std::make_shared<UploadQueue>(2);
  UploadQueue::Packet p1{1, "world", nullptr}, p0{0, "hello ", nullptr};
  auto a = co_await q->Push(p1);
  CO_ASSERT_OK(a);
  auto b = co_await q->Push(p0);
  CO_ASSERT_OK(b);
  Bytes buf(64);
  std::string got;
  while (got.size() < 11) {
    auto n = co_await q->Read(buf);
    CO_ASSERT_OK(n);
    got.append(buf.begin(), buf.begin() + *n);
  }
  CO_ASSERT_EQ(got, "hello world");

  // Three waiting out-of-order payloads beyond the limit of 2.
  for (uint64_t s : {5, 6, 7}) {
    UploadQueue::Packet p{s, "x", nullptr};
    auto r = co_await q->Push(p);
    CO_ASSERT_OK(r);
  }
  auto n = co_await q->Read(buf);
  CO_ASSERT_FALSE(n);
  CO_ASSERT_EQ(n.error().Text(), "packet queue is too large");

  q->Close();
  UploadQueue::Packet late{2, "y", nullptr};
  auto r = co_await q->Push(late);
  CO_ASSERT_FALSE(r);
  CO_ASSERT_EQ(r.error().Text(), "io: read/write on closed pipe");
}

TEST(XHTTPQueue, OrderLimitAndClose) { Await(QueueOrder()); }

// Writes n bytes counting on from *next.
Task<Result<size_t>> WriteCounting(std::shared_ptr<Pipe> pipe, size_t n, uint8_t* next) {
  Bytes b(n);
  for (auto& c : b) c = (*next)++;
  co_return co_await pipe->Write(b);
}

// A reader that stays 32 KiB behind never empties the pipe: the bytes it
// has read must still be dropped, and what it reads stays in order.
Task<void> PipeBehindReader() {
  auto pipe = std::make_shared<Pipe>();
  uint8_t next = 0, want = 0;
  auto first = co_await WriteCounting(pipe, 32 << 10, &next);
  CO_ASSERT_OK(first);
  size_t most = 0;
  for (int i = 0; i < 256; ++i) {
    auto w = co_await WriteCounting(pipe, 16 << 10, &next);
    CO_ASSERT_OK(w);
    Bytes got(16 << 10);
    size_t have = 0;
    while (have < got.size()) {
      auto n = co_await pipe->Read(net::Bytes(got.data() + have, got.size() - have));
      CO_ASSERT_OK(n);
      have += *n;
    }
    for (uint8_t c : got) CO_ASSERT_EQ(c, want++);
    most = std::max(most, pipe->Held());
  }
  CO_ASSERT_TRUE(most <= 2 * Pipe::kCapacity);
}

TEST(XHTTPPipe, BehindReaderKeepsLittle) { Await(PipeBehindReader()); }

// Records the packet-up uploads; the download GET gets its connection and
// a body that stays open.
class RecordingTransport final : public http::RoundTripper {
 public:
  struct Upload {
    std::string target;
    size_t size;
  };
  std::mutex mu;
  std::vector<Upload> uploads;
  int status = 200;

  Task<Result<http::RTResponse>> RoundTrip(http::RTRequest req) override {
    auto ex = co_await boost::asio::this_coro::executor;
    auto pair = net::deadline::Pipe(ex);
    httputils::TraceGotConn(req.ctx, *pair.a);
    http::RTResponse r;
    r.StatusCode = status;
    r.Status = http::StatusLine(status);
    if (req.method == "GET") {
      keep_.push_back(pair.b);
      r.StatusCode = 200;
      r.Status = "200 OK";
      r.Body = std::make_shared<ConnBody>(pair.a);
      co_return r;
    }
    std::string body;
    if (req.body) {
      Bytes b(4096);
      for (;;) {
        auto n = co_await req.body->Read(b);
        if (!n) break;
        body.append(b.begin(), b.begin() + *n);
      }
    }
    {
      std::lock_guard lk(mu);
      uploads.push_back({req.target, body.size()});
    }
    r.Body = http::BytesBody("");
    co_return r;
  }
  void CloseIdleConnections() override {}
  Result<void> Close() override { return {}; }

 private:
  class ConnBody final : public http::BodyReader {
   public:
    explicit ConnBody(net::ConnPtr c) : c_(std::move(c)) {}
    Task<Result<size_t>> Read(net::Bytes b) override { return c_->Read(b); }
    void Close() override { c_->Close(); }

   private:
    net::ConnPtr c_;
  };
  std::vector<net::ConnPtr> keep_;
};

Task<void> PacketUpWrites(std::shared_ptr<Client> client, std::shared_ptr<RecordingTransport> rt) {
  auto bg = async::Context::Background();
  auto c = co_await client->Dial(bg);
  CO_ASSERT_OK(c);
  Bytes data(25, 'a');
  auto w = co_await (*c)->Write(data);
  CO_ASSERT_OK(w);
  {
    std::lock_guard lk(rt->mu);
    CO_ASSERT_EQ(rt->uploads.size(), 2u);
  }
  (*c)->Close();
}

TEST(XHTTPPacketUp, WriterSplitsByPostSize) {
  auto rt = std::make_shared<RecordingTransport>();
  auto cfg = std::make_shared<Config>();
  cfg->Path = "/p";
  cfg->Mode = "packet-up";
  cfg->SessionTable = "number";
  cfg->ScMaxEachPostBytes = "10";
  cfg->ScMinPostsIntervalMs = "5";
  auto client = *Client::New(
      cfg, [rt] { return rt; }, nullptr, false);
  Await(PacketUpWrites(client, rt));
  // The last 5 bytes leave in a third request, flushed by the timer or by
  // Close; wait for it.
  ASSERT_TRUE(zarvo::testing::WaitUntil([&] {
    std::lock_guard lk(rt->mu);
    return rt->uploads.size() == 3;
  }));
  std::lock_guard lk(rt->mu);
  ASSERT_EQ(rt->uploads.size(), 3u);
  const size_t sizes[] = {10, 10, 5};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(rt->uploads[i].target.ends_with("/" + std::to_string(i))) << rt->uploads[i].target;
    EXPECT_EQ(rt->uploads[i].size, sizes[i]);
  }
}

// A bad status sticks: the first failure fails every later write, and the
// sequence numbers still grow.
Task<void> StickyFailure(std::shared_ptr<Client> client) {
  auto bg = async::Context::Background();
  auto c = co_await client->Dial(bg);
  CO_ASSERT_OK(c);
  Bytes one(4, 'b');
  auto w = co_await (*c)->Write(one);  // fills the buffer: waits for the flush
  CO_ASSERT_FALSE(w);
  CO_ASSERT_EQ(w.error().Text(), "xhttp packet-up bad status: 403 Forbidden");
  auto again = co_await (*c)->Write(one);
  CO_ASSERT_FALSE(again);
  CO_ASSERT_EQ(again.error().Text(), "xhttp packet-up bad status: 403 Forbidden");
  (*c)->Close();
}

TEST(XHTTPPacketUp, FailureSticks) {
  auto rt = std::make_shared<RecordingTransport>();
  rt->status = 403;
  auto cfg = std::make_shared<Config>();
  cfg->Mode = "packet-up";
  cfg->ScMaxEachPostBytes = "4";
  cfg->ScMinPostsIntervalMs = "1";
  auto client = *Client::New(
      cfg, [rt] { return rt; }, nullptr, false);
  Await(StickyFailure(client));
}

// A post size range that reaches 0 still makes progress (a draw of 0 is
// taken as 1).
TEST(XHTTPPacketUp, PostSizeZeroDrawMakesProgress) {
  Config server;
  testutil::Served srv(server);
  auto cfg = std::make_shared<Config>();
  cfg->Mode = "packet-up";
  cfg->Host = "127.0.0.1";
  cfg->ScMaxEachPostBytes = "0-1";
  cfg->ScMinPostsIntervalMs = "1";
  auto client = *Client::New(cfg, testutil::MakerFor(srv.Port(), "h2"), nullptr, false);
  for (int i = 0; i < 4; ++i) {
    Await([](std::shared_ptr<Client> cl) -> Task<void> {
      auto bg = async::Context::Background();
      auto c = co_await cl->Dial(bg);
      CO_ASSERT_OK(c);
      const Bytes out = {'a', 'b', 'c'};
      auto w = co_await (*c)->Write(out);
      CO_ASSERT_OK(w);
      Bytes in(3);
      auto r = co_await net::ReadFull(*c, in);
      CO_ASSERT_OK(r);
      CO_ASSERT_TRUE(in == out);
      (*c)->Close();
    }(client));
  }
}

// A deadline in the past closes the whole connection at once.
Task<void> PastDeadline(std::shared_ptr<Client> client) {
  auto bg = async::Context::Background();
  auto c = co_await client->Dial(bg);
  CO_ASSERT_OK(c);
  CO_ASSERT_TRUE((*c)->SetDeadline(Clock::now() - std::chrono::seconds(1)));
  Bytes b(4);
  auto r = co_await (*c)->Read(b);
  CO_ASSERT_FALSE(r);
  auto w = co_await (*c)->Write(b);
  CO_ASSERT_FALSE(w);
}

TEST(XHTTPClient, PastDeadlineCloses) {
  auto rt = std::make_shared<RecordingTransport>();
  auto cfg = std::make_shared<Config>();
  cfg->Mode = "packet-up";
  auto client = *Client::New(
      cfg, [rt] { return rt; }, nullptr, false);
  Await(PastDeadline(client));
}

TEST(XHTTPClient, ModesAndCreationErrors) {
  auto cfg = std::make_shared<Config>();
  TransportMaker none = [] { return http::RoundTripperPtr(); };
  EXPECT_EQ((*Client::New(cfg, none, nullptr, false))->Mode(), "packet-up");
  EXPECT_EQ((*Client::New(cfg, none, nullptr, true))->Mode(), "stream-one");
  auto withDown = std::make_shared<Config>();
  withDown->DownloadConfig = std::make_shared<Config>();
  EXPECT_EQ((*Client::New(withDown, none, none, false))->Mode(), "packet-up");
  EXPECT_EQ((*Client::New(withDown, none, none, true))->Mode(), "stream-up");
  auto bad = std::make_shared<Config>();
  bad->Mode = "fast";
  EXPECT_EQ(Client::New(bad, none, nullptr, false).error().Text(), "xhttp mode fast is not implemented yet");
  auto reuse = std::make_shared<Config>(*withDown);
  reuse->Reuse = std::make_shared<ReuseConfig>();
  EXPECT_EQ(Client::New(reuse, none, nullptr, false).error().Text(),
            "xhttp: download manager requires download transport maker");
}

}  // namespace
}  // namespace zarvo::xhttp
