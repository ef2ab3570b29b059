// Protocol upgrades: the request is passed on as it is, and a 101 answer
// joins the client and upstream connections.
#include <utility>
#include <vector>

#include "engine/common/net/relay.h"
#include "engine/common/net/wrappers.h"
#include "engine/listener/http/internal.h"

namespace zarvo::lhttp {

// Carries one upgrade exchange from dial to relay in a single coroutine. It dials the host, sends
// the request with only the path as target, then reads and forwards the answer. A failed dial,
// read or forward closes whatever is open, with no error answer composed for the client.
Task<void> HandleUpgrade(StatePtr st, RequestParserPtr p, std::string host) {
  auto& req = p->get();
  host = RemoveExtraHTTPHostPort(host);
  std::string dest = host;
  // Without a port, 80 is dialled: "example.com:80" was cut to "example.com" above and is joined
  // again here. "[2001:db8::1]" loses its brackets before the join.
  if (!netip::SplitHostPort(dest)) {
    auto bare = dest;
    if (bare.size() >= 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
    dest = netip::JoinHostPort(bare, "80");
  }
  auto c = DialThroughTunnel(st, dest);
  if (!c) {
    st->client->Close();
    co_return;
  }
  auto up = std::make_shared<Upstream>();
  up->conn = *c;
  // Must come before the head is moved out of the parser below.
  auto target = ParseTarget(std::string(req.target()));
  auto out = std::make_shared<bh::request<bh::buffer_body>>();
  out->base() = std::move(req.base());
  StripProxyFields(out->base());
  out->target(target.path);
  out->set(bh::field::host, host);
  auto sent = co_await ForwardMessage<true>(p, st->client, &st->buf, out, up->conn);
  if (sent != Relayed::Ok) {
    up->conn->Close();
    st->client->Close();
    co_return;
  }
  auto rp = std::make_shared<bh::response_parser<bh::buffer_body>>();
  rp->header_limit(kMaxHeadSize);
  auto ec = co_await ReadHead<false>(up->conn, &up->buf, rp.get());
  if (ec) {
    up->conn->Close();
    st->client->Close();
    co_return;
  }
  const bool switched = rp->get().result_int() == 101;
  auto resOut = std::make_shared<bh::response<bh::buffer_body>>();
  resOut->base() = std::move(rp->get().base());
  StripProxyFields(resOut->base());
  // A 1xx answer has no body: the parser is done after its head.
  auto got = co_await ForwardMessage<false>(rp, up->conn, &up->buf, resOut, st->client);
  // An answer other than 101, say 403, has been forwarded by now, body included; both connections
  // then end, with no reuse.
  if (got != Relayed::Ok || !switched) {
    up->conn->Close();
    st->client->Close();
    co_return;
  }
  auto left = st->client;
  // Parsing may have read past the head, so early client bytes can already sit in this buffer. A
  // relay reading only the connection would lose them.
  if (st->buf.size()) {
    auto d = static_cast<const uint8_t*>(st->buf.data().data());
    left = net::BufferedConn::WithUnread(left, std::vector<uint8_t>(d, d + st->buf.size()));
  }
  auto right = up->conn;
  if (up->buf.size()) {
    auto d = static_cast<const uint8_t*>(up->buf.data().data());
    right = net::BufferedConn::WithUnread(right, std::vector<uint8_t>(d, d + up->buf.size()));
  }
  co_await net::Relay(left, right);
}

}  // namespace zarvo::lhttp
