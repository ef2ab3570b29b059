// Pieces the mieru tests share: an echo server over the server's sessions
// and round trips through sessions.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/common/async/runtime.h"
#include "engine/common/net/conn.h"
#include "engine/common/net/tests/test_util.h"
#include "engine/transport/mieru/mieru.h"
#include "tests/support/coro.h"

namespace zarvo::mieru::testsupport {

inline constexpr int64_t kT0 = 1700000000;

// Echoes every session until the server stops.
inline async::Task<void> EchoSession(net::ConnPtr s) {
  std::vector<uint8_t> buf(8192);
  const auto reply = EncodeReply(0);
  if (!co_await s->Write(reply)) co_return;
  for (;;) {
    auto n = co_await s->Read(buf);
    if (!n) break;
    if (!co_await s->Write(net::ConstBytes(buf.data(), *n))) break;
  }
  s->Close();
}

inline async::Task<void> EchoServer(Server* server, std::shared_ptr<std::vector<std::string>> users) {
  for (;;) {
    auto a = co_await server->Accept();
    if (!a) co_return;
    users->push_back(a->user + "/" + a->request.domain);
    async::Spawn(a->conn->GetExecutor(), EchoSession(a->conn));
  }
}

inline async::Task<Result<std::vector<uint8_t>>> RoundTrip(net::ConnPtr c, std::vector<uint8_t> data) {
  if (auto w = co_await c->Write(data); !w) co_return Fail(w.error());
  std::vector<uint8_t> back(data.size());
  if (auto r = co_await net::ReadFull(c, back); !r) co_return Fail(r.error());
  co_return back;
}

// Three concurrent sessions to example.com:80, each echoing size (+ its
// index) bytes; the client then has want underlays.
inline async::Task<void> EchoThree(Client* c, size_t want, size_t size) {
  std::vector<net::ConnPtr> conns;
  for (int i = 0; i < 3; ++i) {
    auto dial = c->DialContext(async::Context::Background(), NetAddrSpec{"tcp", "example.com", {}, 80});
    auto s = co_await std::move(dial);
    CO_ASSERT_OK(s);
    conns.push_back(*s);
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    auto data = net::testutil::RandomBytes(size + i, static_cast<uint32_t>(i));
    auto back = co_await RoundTrip(conns[i], data);
    CO_ASSERT_OK(back);
    CO_ASSERT_TRUE(*back == data);
  }
  EXPECT_EQ(c->NumUnderlays(), want);
  for (auto& s : conns) s->Close();
}

}  // namespace zarvo::mieru::testsupport
