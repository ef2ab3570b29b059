// The HTTP-header transport's head skipper on hostile answers: what the
// first reads return is exactly the input behind the head, or the reading
// fails (head too large, stream ended inside it).
#include <cstdlib>

#include "engine/transport/vmess/http.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  boost::asio::io_context io;
  auto mem = zarvo::testing::FuzzStream(io.get_executor(), data, size);
  std::string got;
  zarvo::testing::RunAll(
      [](net::ConnPtr mem, std::string* got) -> net::Task<void> {
        auto c = vmess::StreamHTTPConn(mem, {.Host = "h"});
        *got = co_await zarvo::testing::DrainText(c);
      }(mem, &got),
      io);
  size_t end = vmess::detail::FindHeadEnd(in);
  if (end == std::string_view::npos || end > vmess::kMaxResponseHead) {
    if (!got.empty()) abort();
  } else if (got != in.substr(end)) {
    abort();
  }
  return 0;
}
