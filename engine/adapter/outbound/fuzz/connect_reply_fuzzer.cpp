// The HTTP proxy outbound's CONNECT reply reading on hostile answers: a
// reply taken as success has status 200, and what the flow then reads is
// exactly the input behind the head; a head past the bound is refused.
#include <cstdlib>

#include "engine/adapter/outbound/http.h"
#include "engine/transport/vmess/http.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  boost::asio::io_context io;
  auto mem = zarvo::testing::FuzzStream(io.get_executor(), data, size);
  bool ok = false;
  std::string rest;
  zarvo::testing::RunAll(
      [](net::ConnPtr mem, bool* ok, std::string* rest) -> net::Task<void> {
        auto br = std::make_shared<net::BufferedConn>(mem, net::BufferedConn::kDefaultSize);
        auto r = co_await outbound::ReadConnectReply(br);
        *ok = r.has_value();
        if (*ok) *rest = co_await zarvo::testing::DrainText(br);
      }(mem, &ok, &rest),
      io);
  if (!ok) return 0;
  const size_t end = vmess::detail::FindHeadEnd(in);
  if (end == std::string_view::npos || end > vmess::kMaxResponseHead) abort();
  auto head = vmess::detail::ParseResponseHead(in.substr(0, end));
  if (!head || head->StatusCode != 200 || rest != in.substr(end)) abort();
  return 0;
}
