#include "engine/common/net/drain.h"

#include <vector>

#include "engine/common/net/tcp.h"

namespace zarvo::net {

namespace detail {

namespace {

constexpr size_t kDiscardChunk = 4096;

}  // namespace

Task<void> DiscardReads(ConnPtr c, std::function<bool()> before_wait) {
  // A socket is waited on without a buffer, and what it has is read into
  // one taken for that moment: a connection held for its deadline costs no
  // buffer while it stays silent.
  if (auto* tcp = dynamic_cast<TcpConn*>(c.get())) {
    for (;;) {
      if (!before_wait()) break;
      if (!co_await tcp->WaitReadable()) break;
      std::vector<uint8_t> buf(kDiscardChunk);
      Result<size_t> n = tcp->TryRead(buf);
      while (n && *n > 0) n = tcp->TryRead(buf);
      if (!n) break;
    }
    c->Close();
    co_return;
  }
  std::vector<uint8_t> buf(kDiscardChunk);
  for (;;) {
    if (!before_wait()) break;
    auto r = co_await c->Read(buf);
    if (!r) break;
  }
  c->Close();
}

}  // namespace detail

Task<void> Drain(ConnPtr c, std::chrono::steady_clock::duration idle) {
  std::function<bool()> before_wait = [conn = c, idle] {
    return bool(conn->SetReadDeadline(std::chrono::steady_clock::now() + idle));
  };
  auto discard = detail::DiscardReads(std::move(c), std::move(before_wait));
  co_await std::move(discard);
}

}  // namespace zarvo::net
