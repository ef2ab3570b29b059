// A forwarder for the throughput run: every connection accepted on
// 127.0.0.1:<listen> is carried by our WebSocket client to
// 127.0.0.1:<server><path> and relayed. One thread, like the pinned peer it
// is compared with.
//
//   ws_forward <listen port> <server port> [path]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/common/net/relay.h"
#include "engine/common/net/tcp.h"
#include "engine/transport/vmess/websocket.h"

using namespace zarvo;

namespace {

net::Task<void> Serve(net::ConnPtr in, uint16_t server, std::string path) {
  auto out = co_await net::DialTcp({netip::Addr::V4Loopback(), server});
  if (!out) {
    in->Close();
    co_return;
  }
  vmess::WebsocketConfig cfg{.Host = "127.0.0.1", .Port = std::to_string(server), .Path = path};
  auto ctx = async::Context::Background();
  auto ws = co_await vmess::StreamWebsocketConn(ctx, *out, cfg);
  if (!ws) {
    std::fprintf(stderr, "upgrade: %s\n", ws.error().Text().c_str());
    (*out)->Close();
    in->Close();
    co_return;
  }
  co_await net::Relay(in, *ws);
}

net::Task<void> Accept(std::shared_ptr<net::TcpListener> l, uint16_t server, std::string path) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    boost::asio::co_spawn(co_await boost::asio::this_coro::executor, Serve(*c, server, path),
                          boost::asio::detached);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: ws_forward <listen port> <server port> [path]\n");
    return 2;
  }
  const auto listen = static_cast<uint16_t>(std::atoi(argv[1]));
  const auto server = static_cast<uint16_t>(std::atoi(argv[2]));
  const std::string path = argc > 3 ? argv[3] : "/ws";
  boost::asio::io_context io;
  auto l = net::TcpListener::Listen(io.get_executor(), {netip::Addr::V4Loopback(), listen});
  if (!l) {
    std::fprintf(stderr, "listen: %s\n", l.error().Text().c_str());
    return 1;
  }
  std::shared_ptr<net::TcpListener> shared(std::move(*l));
  boost::asio::co_spawn(io, Accept(shared, server, path), boost::asio::detached);
  io.run();
  return 0;
}
