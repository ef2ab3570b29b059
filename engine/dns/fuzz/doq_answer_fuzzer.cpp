// The DoQ answer reader on arbitrary stream bytes (handed out in pieces of
// any size): an answer it returns is the message the length prefix framed,
// and every failure is one of its fixed texts.
#include <cstdint>
#include <cstdlib>

#include "engine/dns/doq.h"
#include "tests/support/mem_conn.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  boost::asio::io_context io;
  auto mem = zarvo::testing::FuzzStream(io.get_executor(), data, size);
  std::vector<uint8_t> buf(65537);
  std::optional<Result<dnsmsg::Msg>> got;
  zarvo::testing::RunAll(
      [](std::shared_ptr<net::Conn> c, std::span<uint8_t> b,
         std::optional<Result<dnsmsg::Msg>>* out) -> net::Task<void> {
        auto r = dns::ReadDoQAnswer(async::Context::Background(), c, b, "doq.test:853");
        *out = co_await std::move(r);
      }(mem, buf, &got),
      io);
  if (!got) std::abort();
  if (*got) {
    const size_t n = size >= 2 ? size_t{data[0]} << 8 | data[1] : 0;
    auto again = dnsmsg::Unpack(std::span<const uint8_t>(data + 2, n));
    if (n == 0 || size < 2 + n || !again || again->id != (*got)->id) std::abort();
    return 0;
  }
  const std::string& t = got->error().Text();
  const bool known = t.starts_with("reading response length from doq.test:853: ") ||
                     t == "received empty response from doq.test:853" ||
                     t.starts_with("reading response from doq.test:853: ") ||
                     t.starts_with("unpacking response from doq.test:853: ");
  if (!known) std::abort();
  return 0;
}
