#include "engine/transport/singmux/padding.h"

#include <algorithm>

namespace zarvo::singmux {

Task<Result<size_t>> PaddingConn::Read(net::Bytes p) {
  if (p.empty()) co_return 0;
  if (read_remaining_ > 0) {
    auto n = co_await conn_->Read(p.first(std::min(p.size(), read_remaining_)));
    if (!n) co_return Fail(n.error());
    read_remaining_ -= *n;
    co_return *n;
  }
  if (padding_remaining_ > 0) {
    std::vector<uint8_t> skip(padding_remaining_);
    auto r = co_await net::ReadFull(conn_, skip);
    if (!r) co_return Fail(r.error());
    padding_remaining_ = 0;
  }
  if (read_padding_ >= kFirstPaddings) co_return co_await conn_->Read(p);
  // The frames that carry no data (an empty write) are skipped whole.
  for (;;) {
    uint8_t hdr[4];
    auto r = co_await net::ReadFull(conn_, hdr);
    if (!r) co_return Fail(r.error());
    ++read_padding_;
    const size_t data = size_t(hdr[0]) << 8 | hdr[1];
    const size_t padding = size_t(hdr[2]) << 8 | hdr[3];
    if (data == 0) {
      std::vector<uint8_t> skip(padding);
      auto s = co_await net::ReadFull(conn_, skip);
      if (!s) co_return Fail(s.error());
      if (read_padding_ >= kFirstPaddings) co_return co_await conn_->Read(p);
      continue;
    }
    auto n = co_await conn_->Read(p.first(std::min(p.size(), data)));
    if (!n) co_return Fail(n.error());
    read_remaining_ = data - *n;
    padding_remaining_ = padding;
    co_return *n;
  }
}

Task<Result<size_t>> PaddingConn::WriteOne(net::ConstBytes p) {
  if (write_padding_ >= kFirstPaddings) co_return co_await conn_->Write(p);
  ++write_padding_;
  const size_t padding = rnd_(256, 512);
  std::vector<uint8_t> frame;
  frame.reserve(4 + p.size() + padding);
  frame.push_back(static_cast<uint8_t>(p.size() >> 8));
  frame.push_back(static_cast<uint8_t>(p.size()));
  frame.push_back(static_cast<uint8_t>(padding >> 8));
  frame.push_back(static_cast<uint8_t>(padding));
  frame.insert(frame.end(), p.begin(), p.end());
  frame.resize(frame.size() + padding);
  auto w = co_await conn_->Write(frame);
  if (!w) co_return Fail(w.error());
  co_return p.size();
}

Task<Result<size_t>> PaddingConn::Write(net::ConstBytes p) {
  size_t done = 0;
  while (done < p.size()) {
    const size_t n = std::min<size_t>(p.size() - done, 65535);
    auto w = co_await WriteOne(p.subspan(done, n));
    if (!w) co_return Fail(w.error());
    done += n;
  }
  co_return done;
}

}  // namespace zarvo::singmux
