// The gun message reader on hostile bodies. Input: one byte of read size,
// one byte of body chunk size, then the body. What the stream yields must
// equal what a plain decoder makes of the same bytes, and it must end with
// a clean end or "invalid length".
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/transport/gun/gun.h"

using namespace zarvo;
using Bytes = std::vector<uint8_t>;

namespace {

// Hands out the body in chunks of a fixed size.
class Chunks final : public gun::BodyReader {
 public:
  Chunks(Bytes b, size_t step) : b_(std::move(b)), step_(step) {}
  async::Task<Result<size_t>> Read(net::Bytes out) override {
    if (pos_ == b_.size()) co_return Fail(errs::EOF_());
    const size_t n = std::min({out.size(), step_, b_.size() - pos_});
    std::copy_n(b_.begin() + pos_, n, out.begin());
    pos_ += n;
    co_return n;
  }
  void Close() override {}

 private:
  Bytes b_;
  size_t step_, pos_ = 0;
};

// The plain decoder: payload bytes, and whether the end was clean.
std::pair<Bytes, std::string> Decode(const Bytes& b) {
  Bytes out;
  size_t i = 0;
  for (;;) {
    if (b.size() - i < 6) return {out, "EOF"};
    i += 6;
    uint64_t n = 0;
    unsigned shift = 0;
    size_t k = 0;
    for (;; ++k) {
      if (k == 10 || i == b.size()) return {out, "invalid length"};
      const uint8_t c = b[i++];
      if (k == 9 && c > 1) return {out, "invalid length"};
      n |= uint64_t(c & 0x7f) << shift;
      shift += 7;
      if (c < 0x80) break;
    }
    const size_t take = size_t(std::min<uint64_t>(n, b.size() - i));
    out.insert(out.end(), b.begin() + i, b.begin() + i + take);
    i += take;
    if (take < n) return {out, "EOF"};
  }
}

async::Task<Result<gun::InitResult>> Ready(std::shared_ptr<gun::BodyReader> r) {
  co_return gun::InitResult{std::move(r), {}, {}};
}

async::Task<void> ReadAll(std::shared_ptr<gun::Conn> c, size_t step, Bytes* out, std::string* end) {
  Bytes b(step);
  for (;;) {
    auto n = co_await c->Read(b);
    if (!n) {
      *end = n.error().Text();
      co_return;
    }
    out->insert(out->end(), b.begin(), b.begin() + *n);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t step = size_t{data[0]} + 1, chunk = size_t{data[1]} + 1;
  Bytes body(data + 2, data + size);
  const auto want = Decode(body);

  boost::asio::io_context io;
  auto reader = std::make_shared<Chunks>(body, chunk);
  gun::Conn::Options o;
  o.init = [reader] { return Ready(reader); };
  o.writer = nullptr;
  auto c = gun::Conn::New(io.get_executor(), std::move(o));
  Bytes got;
  std::string end;
  boost::asio::co_spawn(io, ReadAll(c, step, &got, &end), boost::asio::detached);
  io.run();
  if (got != want.first || end != want.second) abort();
  return 0;
}
