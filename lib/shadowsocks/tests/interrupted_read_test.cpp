// A read of a stream that fails on the way (a read deadline ending a wait,
// as a relay's first-byte wait does) loses nothing: the next read goes on
// where it stopped. The connection under the stream hands out a few bytes
// per read and fails one chosen read, so every point of the framing (salt,
// response header, length, payload) is cut in turn, on both sides. Reads go
// into a small buffer (chunks handed out in parts), into one that holds a
// chunk whole (opened in place), and after a wait without a buffer, as the
// relay reads.
#include <gtest/gtest.h>

#include "engine/common/net/tcp.h"
#include "lib/shadowsocks/method.h"
#include "lib/shadowsocks/stream.h"
#include "lib/shadowsocks/tests/harness.h"
#include "tests/support/coro.h"
#include "tests/support/fault_conn.h"

namespace zarvo::shadowsocks {
namespace {

using testing::AsBytes;
using testing::AsString;
using ::zarvo::testing::FaultConn;
using ::zarvo::testing::RunOn;

const std::string kResumeKey16 = "AAECAwQFBgcICQoLDA0ODw==";  // 00..0f
constexpr size_t kReadSize = 7;                         // bytes per read under the stream
// Fewer reads than any of these flows takes: cuts past the end are not
// the point, so the loops stop at the first cut that never came.
constexpr size_t kFewestReads = 10;

struct ResumeCase {
  std::string method, password;
  size_t buffer;     // the reader's buffer
  bool ready_first;  // WaitReadReady before each read
};
std::vector<ResumeCase> ResumeCases() {
  std::vector<ResumeCase> out;
  for (auto [method, password] : {std::pair<std::string, std::string>{"aes-128-gcm", "pw"},
                                  {"2022-blake3-aes-128-gcm", kResumeKey16}})
    for (auto [buffer, ready] : {std::pair<size_t, bool>{64, false}, {32 * 1024, false}, {32 * 1024, true}})
      out.push_back({method, password, buffer, ready});
  return out;
}

const std::string kFirst = "GET / HTTP/1.1\r\nHost: example.com\r\n";
const std::string kSecond = "Accept: */*\r\n\r\n";

struct Drained {
  std::string bytes;
  int interrupted = 0;
  Error end{""};
};

// Reads c to its end, reading on after a deadline.
Task<Drained> DrainOverDeadlines(net::ConnPtr c, ResumeCase tc) {
  Drained d;
  std::vector<uint8_t> buf(tc.buffer);
  auto* ready = dynamic_cast<net::ReadReady*>(c.get());
  if (tc.ready_first && !ready) {
    d.end = Error("no ReadReady");
    co_return d;
  }
  for (;;) {
    Result<size_t> n = 0;
    if (tc.ready_first) {
      auto w = co_await ready->WaitReadReady();
      if (!w) n = Fail(w.error());
    }
    if (n) {
      auto r = co_await c->Read(buf);
      n = std::move(r);
    }
    if (!n && Is(n.error(), errs::DeadlineExceeded())) {
      ++d.interrupted;
      continue;
    }
    if (!n) {
      d.end = n.error();
      co_return d;
    }
    d.bytes += AsString(std::span(buf).first(*n));
  }
}

// The server's flow: the cut lands `after` reads into it, past the request.
class CutHandler final : public net::FlowHandler {
 public:
  CutHandler(std::shared_ptr<FaultConn> raw, size_t after, ResumeCase tc)
      : raw_(std::move(raw)), after_(after), tc_(std::move(tc)) {}

  Task<Result<void>> NewConnection(async::Context, net::ConnPtr c, net::ProtocolMetadata) override {
    raw_->FailRead(raw_->Reads() + after_, errs::DeadlineExceeded());
    got = co_await DrainOverDeadlines(c, tc_);
    c->Close();
    co_return Result<void>{};
  }
  Task<Result<void>> NewPacketConnection(async::Context, net::PacketConnPtr, net::ProtocolMetadata) override {
    co_return Fail(Error("no datagrams here"));
  }
  void NewError(async::Context, const Error&) override {}

  Drained got;

 private:
  std::shared_ptr<FaultConn> raw_;
  size_t after_;
  ResumeCase tc_;
};

class InterruptedRead : public ::testing::TestWithParam<ResumeCase> {};

// The client sends its request alone, then two writes; the server's reads
// of them are cut.
TEST_P(InterruptedRead, ServerReadsOn) {
  const ResumeCase& tc = GetParam();
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  auto m = Method::New(tc.method, tc.password);
  ASSERT_TRUE(m) << m.error().Text();
  auto listener = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
  ASSERT_TRUE(listener) << listener.error().Text();
  const auto addr = (*listener)->Addr();
  for (size_t cut = 1;; ++cut) {
    SCOPED_TRACE("cut at read " + std::to_string(cut));
    auto client = RunOn(ex, [&]() -> Task<Result<net::ConnPtr>> {
      auto raw = co_await net::DialTcp(addr);
      if (!raw) co_return Fail(raw.error());
      auto c = co_await (*m)->DialConn(*raw, netip::Destination::Name("example.com", 80));
      if (!c) co_return Fail(c.error());
      for (const auto* part : {&kFirst, &kSecond})
        if (auto w = co_await (*c)->Write(AsBytes(*part)); !w) co_return Fail(w.error());
      if (auto w = co_await (*c)->CloseWrite(); !w) co_return Fail(w.error());
      co_return *c;
    }());
    ASSERT_TRUE(client) << client.error().Text();
    auto accepted = RunOn(ex, (*listener)->Accept());
    ASSERT_TRUE(accepted) << accepted.error().Text();
    auto raw = std::make_shared<FaultConn>(*accepted);
    raw->LimitReads(kReadSize);
    auto handler = std::make_shared<CutHandler>(raw, cut, tc);
    auto service = NewService(tc.method, tc.password, {.handler = handler});
    ASSERT_TRUE(service) << service.error().Text();
    auto served = RunOn(raw->GetExecutor(), (*service)->NewConnection(async::Context::Background(), raw,
                                                                      {"shadowsocks", addr, {}}));
    EXPECT_TRUE(served) << served.error().Text();
    EXPECT_EQ(handler->got.bytes, kFirst + kSecond);
    if (handler->got.interrupted == 0) {
      EXPECT_GT(cut, kFewestReads);
      (*client)->Close();
      break;
    }
    EXPECT_EQ(handler->got.interrupted, 1);
    EXPECT_TRUE(handler->got.end.SameAs(errs::EOF_())) << handler->got.end.Text();
    (*client)->Close();
  }
}

// The server's answer (salt, 2022 response header, chunks) reaches a client
// whose reads are cut.
TEST_P(InterruptedRead, ClientReadsOn) {
  const ResumeCase& tc = GetParam();
  auto handler = std::make_shared<testing::TestHandler>();
  auto service = NewService(tc.method, tc.password, {.handler = handler});
  ASSERT_TRUE(service) << service.error().Text();
  auto ex = zarvo::testing::TestRuntime().ExecutorAt(0);
  testing::Server server(ex, *service);
  auto m = Method::New(tc.method, tc.password);
  ASSERT_TRUE(m) << m.error().Text();
  for (size_t cut = 1;; ++cut) {
    SCOPED_TRACE("cut at read " + std::to_string(cut));
    auto got = RunOn(ex, [&]() -> Task<Result<Drained>> {
      auto tcp = co_await net::DialTcp(server.tcp());
      if (!tcp) co_return Fail(tcp.error());
      auto raw = std::make_shared<FaultConn>(*tcp);
      raw->LimitReads(kReadSize);
      raw->FailRead(cut, errs::DeadlineExceeded());
      auto c = co_await (*m)->DialConn(raw, netip::Destination::Name("example.com", 80));
      if (!c) co_return Fail(c.error());
      if (auto w = co_await (*c)->Write(AsBytes(kFirst + kSecond)); !w) co_return Fail(w.error());
      if (auto w = co_await (*c)->CloseWrite(); !w) co_return Fail(w.error());
      Drained d = co_await DrainOverDeadlines(*c, tc);
      (*c)->Close();
      co_return d;
    }());
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(got->bytes, kFirst + kSecond);
    if (got->interrupted == 0) {
      EXPECT_GT(cut, kFewestReads);
      break;
    }
    EXPECT_EQ(got->interrupted, 1);
    EXPECT_TRUE(got->end.SameAs(errs::EOF_())) << got->end.Text();
  }
}

INSTANTIATE_TEST_SUITE_P(Methods, InterruptedRead, ::testing::ValuesIn(ResumeCases()), [](const auto& info) {
  std::string n = info.param.method + "_" + std::to_string(info.param.buffer) + (info.param.ready_first ? "_ready" : "");
  for (char& ch : n)
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

}  // namespace
}  // namespace zarvo::shadowsocks
