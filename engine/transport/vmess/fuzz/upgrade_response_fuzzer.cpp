// The client's upgrade on hostile answers: the head reader and parser, the
// status checks, then frames or raw bytes behind the head. Input: one byte
// choosing the mode (WebSocket, debug-level accept check, HTTP-upgrade,
// HTTP-upgrade with fast open), then the server's bytes.
#include <cstdlib>

#include "engine/log/log.h"
#include "engine/transport/vmess/websocket.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static log::Logger* debug = [] {
    auto* l = new log::Logger(log::Logger::Options{.output = log::DiscardWriter()});
    l->SetLevel(log::LogLevel::Debug);
    return l;
  }();
  static log::Logger* info = new log::Logger(log::Logger::Options{.output = log::DiscardWriter()});
  const uint8_t mode = data[0] & 3;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  // The parser alone: a head it accepts has a three-digit status.
  if (size_t end = vmess::detail::FindHeadEnd(in); end != std::string_view::npos) {
    if (auto h = vmess::detail::ParseResponseHead(in.substr(0, end));
        h && (h->StatusCode < 0 || h->StatusCode > 999))
      abort();
  }
  boost::asio::io_context io;
  auto mem = zarvo::testing::FuzzStream(io.get_executor(), data + 1, size - 1);
  vmess::WebsocketConfig cfg{.Host = "h", .Port = "80", .Path = "/"};
  cfg.Logger = mode == 1 ? debug : info;
  cfg.V2rayHttpUpgrade = mode >= 2;
  cfg.V2rayHttpUpgradeFastOpen = mode == 3;
  zarvo::testing::RunAll(
      [](net::ConnPtr mem, vmess::WebsocketConfig cfg, size_t in) -> net::Task<void> {
        auto ctx = async::Context::Background();
        auto c = co_await vmess::StreamWebsocketConn(ctx, mem, cfg);
        if (!c) co_return;
        auto got = co_await zarvo::testing::DrainText(*c);
        if (got.size() > in) abort();
      }(mem, cfg, size - 1),
      io);
  return 0;
}
