// The HTTP/2 client's streamed bodies against nghttpd on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "engine/common/net/tcp.h"
#include "engine/component/http/h2client.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"

namespace zarvo::http {
namespace {

using testing::Await;

// Runs the streaming HTTP/2 client against a real nghttpd process, which the fixture starts afresh
// for each test over a file of pseudo-random bytes. Connect opens sessions with small flow-control
// windows, so bodies many times larger arrive only if reading keeps returning credit to the
// server. One test downloads the file twice over a single session, the other uploads a body and
// compares the echo. The generator's seeds are fixed, so contents repeat from run to run, and
// whole-body comparison catches lost, doubled or reordered pieces.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

class H2ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ZARVO_REQUIRE_PROGRAM("nghttpd");
    // 2 MiB is 2097152 bytes, slightly more than 32 windows of 65535. The file is written and
    // closed before the server starts.
    file_ = Pattern(2 << 20, 7);
    std::ofstream(dir_.File("big"), std::ios::binary)
        .write(reinterpret_cast<const char*>(file_.data()), static_cast<std::streamsize>(file_.size()));
    port_ = testing::FreeTcpPort();
    auto p = testing::Peer::Start(
        {"nghttpd", "--no-tls", "--echo-upload", "-a", "127.0.0.1", "-d", dir_.path(), std::to_string(port_)},
        dir_.File("nghttpd.log"));
    // Tests p first, since the port is only worth waiting for, and p only movable into peer_, if
    // the process started.
    ASSERT_TRUE(p && testing::WaitForTcpPort(port_));
    peer_ = std::make_unique<testing::Peer>(std::move(*p));
  }

  // A cleartext session with small windows: a body larger than them only
  // gets through when the reader hands the window back.
  Task<Result<H2ClientConnPtr>> Connect() {
    auto c = co_await net::DialTcp({netip::Addr::V4Loopback(), port_});
    if (!c) co_return Fail(c.error());
    H2ClientOptions o;
    o.streamWindow = 65535;
    o.connectionWindow = 65535;
    co_return NewH2ClientConn(*c, o);
  }
  // Leaves endStream untouched: a request without a body must set it, while an upload ends its
  // side later through CloseWrite.
  H2Request Req(std::string method, std::string path) const {
    H2Request r;
    r.method = std::move(method);
    r.scheme = "http";
    r.authority = "127.0.0.1:" + std::to_string(port_);
    r.path = std::move(path);
    return r;
  }
  // Collects the body until EOF, the one error that counts as success; any other is passed on and
  // the partial body dropped. A read may fill less than the buffer, so only the first *n bytes are
  // appended.
  static Task<Result<std::vector<uint8_t>>> ReadAll(H2ClientStreamPtr s, size_t piece) {
    std::vector<uint8_t> out, buf(piece);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) {
        if (Is(n.error(), errs::EOF_())) co_return out;
        co_return Fail(n.error());
      }
      out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
  }

  // Members are destroyed in reverse order, so peer_ goes before the directory its process serves
  // from.
  testing::TempDir dir_;
  uint16_t port_ = 0;
  std::unique_ptr<testing::Peer> peer_;
  std::vector<uint8_t> file_;
};

TEST_F(H2ClientTest, DownloadThroughSmallWindows) {
  auto req = Req("GET", "/big");
  req.endStream = true;
  // Declared outside the coroutine so that the session outlives the first Await and can carry the
  // second stream.
  H2ClientConnPtr conn;
  Await([&]() -> Task<void> {
    auto c = co_await Connect();
    CO_ASSERT_OK(c);
    conn = *c;
    auto ctx = async::Context::Background();
    auto s = co_await conn->OpenStream(ctx, req);
    CO_ASSERT_OK(s);
    auto head = co_await (*s)->ReadHead();
    CO_ASSERT_OK(head);
    EXPECT_EQ(head->status, 200);
    // Pieces of 1000 bytes mean at least 2098 reads, so credit has to be returned across many
    // small steps.
    auto body = co_await ReadAll(*s, 1000);
    CO_ASSERT_OK(body);
    EXPECT_TRUE(*body == file_) << body->size();
  }());
  ASSERT_TRUE(conn);
  // A second stream on the same session finds the windows handed back; it
  // is driven from another thread than the session's.
  testing::RunOn(testing::TestRuntime().ExecutorAt(1), [&]() -> Task<void> {
    auto ctx = async::Context::Background();
    auto s2 = co_await conn->OpenStream(ctx, req);
    CO_ASSERT_OK(s2);
    // Goes straight to the body without asking for the head first.
    auto body2 = co_await ReadAll(*s2, 64 * 1024);
    CO_ASSERT_OK(body2);
    EXPECT_EQ(body2->size(), file_.size());
    EXPECT_TRUE((*s2)->Trailers().empty());
  }());
  conn->Close();
}

TEST_F(H2ClientTest, UploadStreamsBothWays) {
  Await([this]() -> Task<void> {
    auto c = co_await Connect();
    CO_ASSERT_OK(c);
    auto ctx = async::Context::Background();
    // endStream stays unset because the body follows in separate writes.
    auto req = Req("POST", "/big");
    auto s = co_await (*c)->OpenStream(ctx, req);
    CO_ASSERT_OK(s);
    H2ClientStreamPtr st = *s;
    // The body goes in pieces, each write done once nghttp2 took it (the
    // server's window holds later ones back until it reads).
    std::vector<uint8_t> up = Pattern(1 << 20, 9);
    // Cuts the 1048576 bytes into 104 writes of 10000 and a last one of 8576, then ends the
    // sending side. The plain pointer to the buffer is fine because the caller awaits this
    // coroutine while holding the vector.
    auto writer = [](H2ClientStreamPtr st, const std::vector<uint8_t>* up) -> Task<Result<void>> {
      for (size_t off = 0; off < up->size(); off += 10000) {
        size_t n = std::min<size_t>(10000, up->size() - off);
        auto w = co_await st->Write(net::ConstBytes(up->data() + off, n));
        if (!w) co_return Fail(w.error());
        // A write must take the whole piece: the offset advances by a fixed 10000, so bytes left
        // over would be skipped.
        if (*w != n) co_return Fail(Error("short write"));
      }
      co_return co_await st->CloseWrite();
    };
    auto wr = co_await writer(st, &up);
    CO_ASSERT_OK(wr);
    auto head = co_await st->ReadHead();
    CO_ASSERT_OK(head);
    EXPECT_EQ(head->status, 200);
    auto body = co_await ReadAll(st, 4096);
    CO_ASSERT_OK(body);
    EXPECT_TRUE(*body == up) << body->size();
    // A write after the end fails.
    auto late = co_await st->Write(net::ConstBytes(up.data(), 1));
    EXPECT_FALSE(late);
    (*c)->Close();
  }());
}

}  // namespace
}  // namespace zarvo::http
