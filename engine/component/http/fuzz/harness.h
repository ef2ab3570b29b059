// Serves one connection whose client bytes are the fuzzer's input: the
// server reads them in pieces and then meets the end of the stream; what it
// writes is kept. Everything runs on a private io_context until nothing is
// left to do, so every handler and watcher has ended when this returns.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/component/http/server.h"
#include "tests/support/mem_conn.h"

namespace zarvo::http::fuzz {

// Reads the body (up to a bound), answers with a streamed body; "/up" takes
// the connection over and drains it.
// coroutine-ok: the server keeps the request and writer until the handler's task ends
inline Task<void> FuzzHandler(ServerRequest& req, ResponseWriter& w) {
  std::vector<uint8_t> buf(512);
  size_t total = 0;
  while (total < (1 << 20)) {
    auto n = co_await req.ReadBody(buf);
    if (!n) break;
    total += *n;
  }
  if (req.Path == "/up" && w.CanHijack()) {
    auto h = co_await w.Hijack();
    if (!h) co_return;
    for (;;) {
      auto n = co_await h->conn->Read(buf);
      if (!n) break;
    }
    h->conn->Close();
    co_return;
  }
  w.Headers().emplace_back(req.Get("X-Name"), req.Get("X-Value"));
  const std::string body = req.Method + " " + req.RequestURI + " " + std::to_string(total);
  (void)co_await w.Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
  (void)co_await w.Flush();
}

// Input: one byte for the read piece size, then the client's bytes.
inline std::string Serve(const uint8_t* data, size_t size, ServerOptions opts) {
  if (size < 1) return {};
  boost::asio::io_context io;
  auto conn = std::make_shared<zarvo::testing::MemConn>(
      io.get_executor(), std::vector<uint8_t>(data + 1, data + size), static_cast<size_t>(data[0]) * 7 + 1);
  conn->set_half_close(true);
  conn->set_close_ends_io(true);
  Server srv(FuzzHandler, opts);
  boost::asio::co_spawn(io, srv.ServeConn(conn), boost::asio::detached);
  io.run();
  return std::string(conn->out.begin(), conn->out.end());
}

}  // namespace zarvo::http::fuzz
