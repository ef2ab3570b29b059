#include "engine/transport/sudoku/obfs/sudoku/packed.h"

#include <algorithm>

#include "engine/common/net/deadline/deadline.h"

namespace zarvo::sudokuobfs {

namespace {

class ConnWriterView final : public StreamWriter {
 public:
  explicit ConnWriterView(net::ConnPtr c) : c_(std::move(c)) {}
  Task<Result<size_t>> Write(net::ConstBytes p) override { return c_->Write(p); }
  Task<Result<void>> CloseWrite() override { return c_->CloseWrite(); }

 private:
  net::ConnPtr c_;
};

class PureWriter final : public StreamWriter {
 public:
  PureWriter(net::ConnPtr c, TablePtr table, int64_t pmin, int64_t pmax)
      : c_(std::move(c)), writer_(std::move(table), pmin, pmax) {}
  Task<Result<size_t>> Write(net::ConstBytes p) override {
    if (p.empty()) co_return 0;
    auto hold = co_await mu_.Hold();
    if (!hold) co_return Fail(errs::Canceled());
    co_return co_await writer_.Write(c_, p);
  }
  Task<Result<void>> CloseWrite() override { return HalfClose(c_); }

 private:
  net::ConnPtr c_;
  async::Mutex mu_;
  PayloadWriter writer_;
};

}  // namespace

StreamWriterPtr WriterOf(net::ConnPtr c) { return std::make_shared<ConnWriterView>(std::move(c)); }

PackedConn::PackedConn(net::ConnPtr c, TablePtr table, int64_t pmin, int64_t pmax)
    : ConnWrapper(std::move(c)),
      table_(std::move(table)),
      rng_(SudokuRand::NewSeeded()),
      threshold_(PickPaddingThreshold(&rng_, pmin, pmax)),
      pad_marker_(table_ ? table_->Layout().pad_marker : 0) {
  if (table_) {
    for (uint8_t b : table_->PaddingPool)
      if (b != pad_marker_) pad_pool_.push_back(b);
    if (pad_pool_.empty()) pad_pool_.push_back(pad_marker_);
  }
}

void PackedConn::PaddingSlot() {
  if (threshold_ == 0) return;
  uint64_t r1 = rng_.Uint64();
  if ((r1 >> 32) < threshold_) {
    uint64_t r2 = rng_.Uint64();
    out_.data()[out_.len++] = pad_pool_[(pad_pool_.size() * (r2 >> 32)) >> 32];
  }
}

void PackedConn::AppendGroup(uint8_t g) {
  PaddingSlot();
  out_.data()[out_.len++] = table_->Layout().encode_group[g & 0x3F];
}

void PackedConn::AppendByte(uint8_t b) {
  bit_buf_ = (bit_buf_ << 8) | b;
  bit_count_ += 8;
  while (bit_count_ >= 6) {
    bit_count_ -= 6;
    uint8_t g = static_cast<uint8_t>(bit_buf_ >> bit_count_);
    bit_buf_ &= (uint64_t{1} << bit_count_) - 1;
    AppendGroup(g);
  }
}

void PackedConn::AppendBlocks(net::ConstBytes p) {
  const auto& enc = table_->Layout().encode_group;
  uint8_t* o = out_.data() + out_.len;
  for (size_t i = 0; i + 3 <= p.size(); i += 3) {
    uint8_t a = p[i], b = p[i + 1], c = p[i + 2];
    uint8_t g[4] = {static_cast<uint8_t>(a >> 2), static_cast<uint8_t>(((a & 3) << 4) | (b >> 4)),
                    static_cast<uint8_t>(((b & 15) << 2) | (c >> 6)), static_cast<uint8_t>(c & 63)};
    if (threshold_ == 0) {
      o[0] = enc[g[0]];
      o[1] = enc[g[1]];
      o[2] = enc[g[2]];
      o[3] = enc[g[3]];
      o += 4;
    } else {
      out_.len = static_cast<size_t>(o - out_.data());
      for (uint8_t x : g) AppendGroup(x);
      o = out_.data() + out_.len;
    }
  }
  out_.len = static_cast<size_t>(o - out_.data());
}

void PackedConn::AppendPad() {
  if (pad_pool_.size() == 1) {
    out_.data()[out_.len++] = pad_pool_[0];
    return;
  }
  uint64_t r = rng_.Uint64();
  out_.data()[out_.len++] = pad_pool_[(pad_pool_.size() * (r >> 32)) >> 32];
}

size_t PackedConn::WriteProtectedPrefix(net::ConstBytes p) {
  for (uint64_t i = 0;; ++i) {
    uint64_t r = rng_.Uint64();
    if (i >= 1 + (r >> 63)) break;
    AppendPad();
  }
  uint64_t count = 1 + (rng_.Uint64() >> 63);
  uint64_t j = 0;
  size_t n = std::min<size_t>(p.size(), 14);
  for (size_t i = 0; i < n; ++i) {
    AppendByte(p[i]);
    if (++j >= count) {
      AppendPad();
      count = 1 + (rng_.Uint64() >> 63);
      j = 0;
    }
  }
  return n;
}

Task<Result<size_t>> PackedConn::Write(net::ConstBytes p) {
  if (p.empty()) co_return 0;
  if (!conn_ || !table_) co_return Fail(net::deadline::ErrClosedPipe());
  auto hold = co_await write_mu_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  out_.Prepare(std::min<size_t>(std::min<size_t>(p.size(), 32768) * 3 + 64, 32768));
  size_t i = WriteProtectedPrefix(p);
  while (bit_count_ > 0 && i < p.size()) AppendByte(p[i++]);
  const size_t e = threshold_ > 0 ? 8 : 4;
  const size_t end = i + 3 * ((p.size() - i) / 3);
  while (i < end) {
    size_t fit = std::min(((out_.Capacity() - out_.len - 8) / e) * 3, end - i);
    if (fit > 0) {
      AppendBlocks(p.subspan(i, fit));
      i += fit;
      continue;
    }
    auto w = co_await conn_->Write(out_.Bytes());
    out_.len = 0;
    if (!w) {
      out_.Done();
      co_return Fail(w.error());
    }
  }
  while (i < p.size()) AppendByte(p[i++]);
  if (bit_count_ > 0) {
    uint8_t g = static_cast<uint8_t>(bit_buf_ << (6 - bit_count_));
    bit_buf_ = 0;
    bit_count_ = 0;
    AppendGroup(g);
    out_.data()[out_.len++] = pad_marker_;
  }
  PaddingSlot();
  auto w = co_await conn_->Write(out_.Bytes());
  out_.Done();
  if (!w) co_return Fail(w.error());
  co_return p.size();
}

Task<Result<void>> PackedConn::Flush() {
  if (!conn_ || !table_) co_return Fail(net::deadline::ErrClosedPipe());
  auto hold = co_await write_mu_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  out_.Prepare(16);
  if (bit_count_ >= 1) {
    out_.data()[out_.len++] = table_->Layout().encode_group[(bit_buf_ << (6 - bit_count_)) & 0x3F];
    out_.data()[out_.len++] = pad_marker_;
    bit_buf_ = 0;
    bit_count_ = 0;
  }
  PaddingSlot();
  if (out_.len == 0) {
    out_.Done();
    co_return Result<void>{};
  }
  auto w = co_await conn_->Write(out_.Bytes());
  out_.Done();
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

Task<Result<size_t>> PackedConn::Read(net::Bytes p) {
  if (p.empty()) co_return 0;
  if (!conn_ || !table_) co_return Fail(net::deadline::ErrClosedPipe());
  if (!reader_) reader_ = std::make_unique<WireReader>(conn_);
  const auto& dec = table_->Layout().decode_group;
  for (;;) {
    auto in = co_await reader_->Peek();
    if (!in) {
      if (Is(in.error(), errs::EOF_())) {
        read_bit_buf_ = 0;
        read_bits_ = 0;
      }
      co_return Fail(in.error());
    }
    uint64_t bits = read_bit_buf_;
    int n = read_bits_;
    size_t i = 0, o = 0;
    const size_t len = in->size();
    const uint8_t* s = in->data();
    while (i < len && o < p.size()) {
      if (n == 0 && p.size() - o >= 3 && len - i >= 4) {
        uint8_t g0 = dec[s[i]], g1 = dec[s[i + 1]], g2 = dec[s[i + 2]], g3 = dec[s[i + 3]];
        if ((g0 | g1 | g2 | g3) < 64) {
          p[o++] = static_cast<uint8_t>((g0 << 2) | (g1 >> 4));
          p[o++] = static_cast<uint8_t>((g1 << 4) | (g2 >> 2));
          p[o++] = static_cast<uint8_t>((g2 << 6) | g3);
          i += 4;
          continue;
        }
      }
      uint8_t x = s[i++];
      uint8_t g = dec[x];
      if (g < 64) {
        bits = (bits << 6) | g;
        n += 6;
        if (n >= 8) {
          n -= 8;
          p[o++] = static_cast<uint8_t>(bits >> n);
          bits &= (uint64_t{1} << n) - 1;
        }
      } else if (x == pad_marker_) {
        bits = 0;
        n = 0;
      }
    }
    read_bit_buf_ = bits;
    read_bits_ = n;
    reader_->Discard(i);
    if (o > 0) co_return o;
  }
}

Task<Result<void>> PackedConn::CloseWrite() { return HalfClose(conn_); }

DownlinkWriter NewServerDownlinkWriter(net::ConnPtr stream, TablePtr table, int64_t pmin, int64_t pmax,
                                       bool pure) {
  if (pure) return {std::make_shared<PureWriter>(std::move(stream), std::move(table), pmin, pmax), {}};
  auto pc = std::make_shared<PackedConn>(std::move(stream), std::move(table), pmin, pmax);
  Closer flush = [pc]() { return pc->Flush(); };
  return {WriterOf(pc), {std::move(flush)}};
}

}  // namespace zarvo::sudokuobfs
