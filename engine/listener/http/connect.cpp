// CONNECT: the answer, then the client connection belongs to the tunnel.
#include <utility>
#include <vector>

#include "engine/common/net/wrappers.h"
#include "engine/common/text/format.h"
#include "engine/listener/http/internal.h"

namespace zarvo::lhttp {

Task<bool> HandleConnect(StatePtr st, RequestParserPtr p) {
  auto& req = p->get();
  auto line = text::Sprintf("HTTP/%d.%d %03d %s\r\n\r\n", req.version() / 10, req.version() % 10, 200,
                            "Connection established");
  bool ok = co_await WriteRaw(st->client, line);
  if (!ok) co_return false;
  auto m = inbound::NewHTTPS(std::string(req.target()), *st->client, st->WithUser());
  // An empty read buffer in front (the mixed port's peek) is dropped and
  // its memory given back; what was read ahead goes first.
  net::ConnPtr c = net::BufferedConn::Unwrap(st->client);
  if (st->buf.size()) {
    auto d = static_cast<const uint8_t*>(st->buf.data().data());
    c = net::BufferedConn::WithUnread(c, std::vector<uint8_t>(d, d + st->buf.size()));
  }
  st->FlushIdle();
  // The tunnel owns the connection now, on a task of its own: the request
  // loop's state and frames are gone while the tunnel idles, so it costs
  // what the relay costs.
  auto ex = c->GetExecutor();
  async::Spawn(ex, inbound::HandOver(st->tunnel, std::move(c), std::move(m)));
  co_return true;
}

}  // namespace zarvo::lhttp
