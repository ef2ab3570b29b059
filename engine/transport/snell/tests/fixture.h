// Shared by the Snell session tests: a scripted stream that keeps every
// write apart, a loopback TCP pair, and a random source with fixed output.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include "engine/common/net/conn.h"
#include "engine/common/net/tests/test_util.h"
#include "engine/transport/snell/v4.h"

namespace zarvo::snell::testutil {

using Vec = std::vector<uint8_t>;

class ScriptConn final : public net::Conn {
 public:
  ScriptConn(Vec in, net::Executor ex) : in_(std::move(in)), ex_(std::move(ex)) {}

  net::Task<Result<size_t>> Read(net::Bytes buf) override {
    if (pos_ >= in_.size()) co_return Fail(errs::EOF_());
    if (deadline_at && pos_ >= *deadline_at) {
      deadline_at.reset();  // once, as a relay's deadline would
      co_return Fail(errs::DeadlineExceeded());
    }
    size_t n = std::min({buf.size(), in_.size() - pos_, max_read});
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    co_return n;
  }
  net::Task<Result<size_t>> Write(net::ConstBytes buf) override {
    writes.emplace_back(buf.begin(), buf.end());
    co_return buf.size();
  }
  void Close() override { closed = true; }
  netip::AddrPort LocalAddr() const override { return {}; }
  netip::AddrPort RemoteAddr() const override { return {}; }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

  std::vector<Vec> writes;
  size_t max_read = 7;
  std::optional<size_t> deadline_at;  // one read at or past this offset fails with a deadline
  bool closed = false;

 private:
  Vec in_;
  size_t pos_ = 0;
  net::Executor ex_;
};

using net::testutil::MakeTcpPair;

// Eight-byte draws come from `draws` in order (then a seeded generator);
// other sizes (salts) from the generator.
inline RandomSource FixedRandom(std::deque<uint64_t> draws, uint32_t seed = 7) {
  auto state = std::make_shared<std::pair<std::deque<uint64_t>, std::mt19937_64>>(std::move(draws),
                                                                                  std::mt19937_64(seed));
  return [state](net::Bytes b) -> Result<void> {
    if (b.size() == 8 && !state->first.empty()) {
      uint64_t v = state->first.front();
      state->first.pop_front();
      std::memcpy(b.data(), &v, 8);
      return {};
    }
    for (auto& x : b) x = static_cast<uint8_t>(state->second());
    return {};
  };
}

inline Vec Cat(std::initializer_list<Vec> parts) {
  Vec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace zarvo::snell::testutil
