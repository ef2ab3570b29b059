// Packet bundles, the send loop's batching and the queue wait.
#include <algorithm>

#include "engine/common/async/timeout.h"
#include "engine/common/buf/buf.h"
#include "engine/transport/mekya/internal.h"

namespace zarvo::mekya {

Result<void> WritePacketBundle(std::string& out, net::ConstBytes packet) {
  if (packet.size() > kMaxPacket) return Fail(buf::ErrShortBuffer());
  out.push_back(static_cast<char>(packet.size() >> 8));
  out.push_back(static_cast<char>(packet.size() & 0xff));
  out.append(reinterpret_cast<const char*>(packet.data()), packet.size());
  return {};
}

void BundleDecoder::Feed(net::ConstBytes b) {
  // What was handed out is dropped before the buffer grows.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  buf_.append(reinterpret_cast<const char*>(b.data()), b.size());
}

bool BundleDecoder::Next(std::string& packet) {
  const size_t have = buf_.size() - pos_;
  if (have < 2) return false;
  const size_t n = (static_cast<uint8_t>(buf_[pos_]) << 8) | static_cast<uint8_t>(buf_[pos_ + 1]);
  if (have < 2 + n) return false;
  packet.assign(buf_, pos_ + 2, n);
  pos_ += 2 + n;
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  return true;
}

std::optional<Error> BundleDecoder::End() const {
  const size_t have = buf_.size() - pos_;
  if (have == 0) return std::nullopt;
  // io.ReadFull's rule per read: nothing of the part read is "EOF", a part
  // of it "unexpected EOF".
  if (have == 2) return errs::EOF_();
  return errs::UnexpectedEOF();
}

// ---- the send loop's batching ----

RequestBatch::RequestBatch(int64_t maxRequestSize, std::chrono::milliseconds maxWriteDelay,
                           std::chrono::milliseconds pollingInterval)
    : maxRequestSize_(maxRequestSize),
      delay_(std::max(maxWriteDelay, std::chrono::milliseconds::zero())),
      poll_(std::max(pollingInterval, kMinPollingInterval)) {}

void RequestBatch::Put(std::string packet) {
  auto r = WritePacketBundle(body_,
                             net::ConstBytes(reinterpret_cast<const uint8_t*>(packet.data()), packet.size()));
  (void)r;  // too long for a bundle: dropped
}

void RequestBatch::Begin(Clock::time_point now) {
  body_.clear();
  hasData_ = false;
  full_ = false;
  deadline_ = now + poll_;
  if (!carry_) return;
  deadline_ = now + delay_;
  std::string p = std::move(*carry_);
  carry_.reset();
  hasData_ = true;
  // Into an empty body it always goes, even when its bundle alone is over
  // the bound: then it travels alone.
  if (maxRequestSize_ > 0 && static_cast<int64_t>(p.size()) + 2 >= maxRequestSize_) full_ = true;
  Put(std::move(p));
}

bool RequestBatch::Add(std::string packet, Clock::time_point now) {
  if (full_) {
    if (!carry_) carry_ = std::move(packet);
    return false;
  }
  if (!hasData_) {
    deadline_ = now + delay_;
    hasData_ = true;
  }
  if (packet.size() > kMaxPacket) return true;
  if (maxRequestSize_ > 0 && static_cast<int64_t>(body_.size() + packet.size() + 2) > maxRequestSize_) {
    full_ = true;
    if (body_.empty()) {
      Put(std::move(packet));
    } else {
      carry_ = std::move(packet);
    }
    return false;
  }
  Put(std::move(packet));
  return true;
}

std::string RequestBatch::Take() {
  std::string out = std::move(body_);
  body_.clear();
  return out;
}

// ---- queue waits ----

namespace detail {

namespace {
Task<Result<void>> WaitArm(async::Arm arm) {
  const bool woken = co_await async::WaitFor(std::move(arm));
  if (!woken) co_return Fail(errs::Canceled());
  co_return Result<void>{};
}
}  // namespace

Task<Result<void>> WaitChange(async::Notifier n, uint64_t gen, WaitLimits w) {
  async::Arm arm = n.After(gen);
  if (w.deadline) {
    if (w.deadline->Closed()) co_return Fail(errs::DeadlineExceeded());
    arm = async::Either(std::move(arm), w.deadline->Closing());
  }
  Task<Result<void>> op = WaitArm(std::move(arm));
  if (w.ctx) op = async::Bind(*w.ctx, std::move(op));
  if (w.until) {
    const auto left = *w.until - Clock::now();
    if (left <= Clock::duration::zero()) co_return Fail(errs::DeadlineExceeded());
    op = async::Timeout(left, std::move(op));
  }
  auto r = co_await std::move(op);
  if (w.deadline && w.deadline->Closed()) co_return Fail(errs::DeadlineExceeded());
  co_return r;
}

}  // namespace detail

}  // namespace zarvo::mekya
