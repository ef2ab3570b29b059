// What the HTTP, SOCKS5 and SSH outbound tests share: a loopback listener,
// an echo target, a flow's metadata, a scripted peer that answers a fixed
// reply and records what it was sent, and an echo round trip through a
// connection.
#pragma once

#include <memory>
#include <string>

#include "engine/adapter/outbound/base.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"

namespace zarvo::outbound::testutil {

using net::ConnPtr;

inline net::ConstBytes View(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

inline Task<Result<std::shared_ptr<net::TcpListener>>> ListenLoopback() {
  auto ex = co_await boost::asio::this_coro::executor;
  auto ln = net::TcpListener::Listen(ex, netip::AddrPort(netip::Addr::V4Loopback(), 0));
  if (!ln) co_return Fail(ln.error());
  co_return std::shared_ptr<net::TcpListener>(std::move(*ln));
}

inline Task<void> EchoOne(ConnPtr c) {
  std::array<uint8_t, 16384> buf{};
  for (;;) {
    auto n = co_await c->Read(buf);
    if (!n) break;
    const net::ConstBytes out(buf.data(), *n);
    if (auto w = co_await c->Write(out); !w) break;
  }
  c->Close();
}

// Echoes every connection until the listener closes.
inline Task<void> EchoServer(std::shared_ptr<net::TcpListener> l) {
  for (;;) {
    auto c = co_await l->Accept();
    if (!c) co_return;
    async::Spawn((*c)->GetExecutor(), EchoOne(*c));
  }
}

inline MetadataPtr FlowTo(std::string host, netip::Addr ip, uint16_t port,
                          constant::NetWork nw = constant::NetWork::TCP) {
  auto m = std::make_shared<Metadata>();
  m->NetWork = nw;
  m->Host = std::move(host);
  m->DstIP = ip;
  m->DstPort = port;
  return m;
}

// Writes msg and reads as many bytes back.
inline Task<Result<std::string>> RoundTrip(ConnPtr c, std::string msg) {
  const net::ConstBytes out = View(msg);
  if (auto w = co_await c->Write(out); !w) co_return Fail(w.error());
  std::string got(msg.size(), '\0');
  net::Bytes in(reinterpret_cast<uint8_t*>(got.data()), got.size());
  if (auto r = co_await net::ReadFull(c, in); !r) co_return Fail(r.error());
  co_return got;
}

// Reads until the blank line ending a request head; the head.
inline Task<Result<std::string>> ReadRequestHead(ConnPtr c) {
  std::string req;
  std::array<uint8_t, 1> b{};
  while (req.find("\r\n\r\n") == std::string::npos) {
    auto n = co_await c->Read(b);
    if (!n) co_return Fail(n.error());
    req.push_back(static_cast<char>(b[0]));
  }
  co_return req;
}

}  // namespace zarvo::outbound::testutil
