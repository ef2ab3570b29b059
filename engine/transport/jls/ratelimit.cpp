// Pacing of the fallback relay: separate limiters for the two directions,
// steps of at most one burst (10 ms of traffic), Close wakes every wait.
#include <algorithm>

#include "engine/common/async/timeout.h"
#include "engine/common/net/wrappers.h"
#include "engine/transport/jls/jls.h"

namespace zarvo::jls {

namespace {

__extension__ using Wide = unsigned __int128;

class RateLimitedConn final : public net::ConnWrapper {
 public:
  RateLimitedConn(net::ConnPtr conn, uint64_t rate)
      : ConnWrapper(std::move(conn)), read_(rate), write_(rate), burst_(BurstFor(rate)) {
    std::tie(ctx_, cancel_) = async::WithCancel(Context::Background());
  }
  ~RateLimitedConn() override { cancel_(); }

  Task<Result<size_t>> Read(net::Bytes buf) override {
    auto n = co_await conn_->Read(buf.first(std::min(buf.size(), burst_)));
    if (!n || *n == 0) co_return n;
    auto wait = read_.WaitN(ctx_, *n);
    auto w = co_await std::move(wait);
    if (!w) co_return Fail(w.error());
    co_return n;
  }

  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    size_t total = 0;
    while (total < buf.size()) {
      const size_t chunk = std::min(burst_, buf.size() - total);
      auto wait = write_.WaitN(ctx_, chunk);
      auto w = co_await std::move(wait);
      if (!w) co_return Fail(w.error());
      auto n = co_await conn_->Write(buf.subspan(total, chunk));
      if (!n) co_return Fail(n.error());
      total += *n;
      if (*n < chunk) co_return Fail(Error("short write"));
    }
    co_return total;
  }

  Task<Result<void>> CloseWrite() override {
    auto r = co_await conn_->CloseWrite();
    if (!r) Close();
    co_return Result<void>{};
  }

  void Close() override {
    cancel_();
    conn_->Close();
  }

 private:
  BitRateLimiter read_, write_;
  size_t burst_;
  Context ctx_ = Context::Background();
  async::CancelFunc cancel_;
};

}  // namespace

size_t BurstFor(uint64_t rateBps) {
  return static_cast<size_t>(std::clamp<uint64_t>(rateBps / 800, 1, 65536));
}

BitRateLimiter::Clock::duration BitRateLimiter::ReserveN(Clock::time_point now, uint64_t n) {
  std::lock_guard lock(mu_);
  // n * 8e9 / rate in integer nanoseconds; 128-bit so large counts cannot wrap.
  const auto cost =
      std::chrono::nanoseconds(static_cast<int64_t>(static_cast<Wide>(n) * 8'000'000'000u / rate_));
  const auto start = next_ && *next_ > now ? *next_ : now;
  next_ = start + cost;
  return start - now;
}

Task<Result<void>> BitRateLimiter::WaitN(Context ctx, uint64_t n) {
  const auto d = ReserveN(Clock::now(), n);
  if (d <= Clock::duration::zero()) co_return Result<void>{};
  auto sleep = async::Sleep(std::move(ctx), d);
  co_return co_await std::move(sleep);
}

net::ConnPtr NewRateLimitedConn(net::ConnPtr conn, uint64_t rateBps) {
  if (rateBps == 0) return conn;
  return std::make_shared<RateLimitedConn>(std::move(conn), rateBps);
}

}  // namespace zarvo::jls
