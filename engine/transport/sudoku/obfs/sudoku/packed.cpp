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

// The hot loops work on local copies (output pointer, generator, tables):
// stores of bytes may alias any member, so through `this` every one would
// reload them.
void PackedConn::AppendBlocks(net::ConstBytes p) {
  const uint8_t* enc = table_->Layout().encode_group.data();
  const uint8_t* src = p.data();
  const size_t n = p.size();
  uint8_t* o = out_.data() + out_.len;
  if (threshold_ == 0) {
    for (size_t i = 0; i + 3 <= n; i += 3) {
      const uint8_t a = src[i], b = src[i + 1], c = src[i + 2];
      o[0] = enc[a >> 2];
      o[1] = enc[((a & 3) << 4) | (b >> 4)];
      o[2] = enc[((b & 15) << 2) | (c >> 6)];
      o[3] = enc[c & 63];
      o += 4;
    }
    out_.len = static_cast<size_t>(o - out_.data());
    return;
  }
  // Each group is preceded by a padding slot, as in AppendGroup.
  SudokuRand rng = rng_;
  const uint64_t threshold = threshold_;
  const uint8_t* pool = pad_pool_.data();
  const uint64_t poolSize = pad_pool_.size();
  for (size_t i = 0; i + 3 <= n; i += 3) {
    const uint8_t a = src[i], b = src[i + 1], c = src[i + 2];
    const uint8_t g[4] = {static_cast<uint8_t>(a >> 2), static_cast<uint8_t>(((a & 3) << 4) | (b >> 4)),
                          static_cast<uint8_t>(((b & 15) << 2) | (c >> 6)), static_cast<uint8_t>(c & 63)};
    for (uint8_t x : g) {
      if ((rng.Uint64() >> 32) < threshold) *o++ = pool[(poolSize * (rng.Uint64() >> 32)) >> 32];
      *o++ = enc[x];
    }
  }
  rng_ = rng;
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

namespace {

struct PackedDecode {
  size_t consumed = 0, produced = 0;
};

// Decodes groups of in into out (bits and n carry a partial byte over);
// a plain function, not inlined into the coroutine, so that its state
// stays in registers.
[[gnu::noinline]] PackedDecode DecodePacked(const uint8_t* dec, uint8_t marker, const uint8_t* s, size_t len,
                                            uint8_t* out, size_t cap, uint64_t* bitsIO, int* nIO) {
  uint64_t bits = *bitsIO;
  int n = *nIO;
  size_t i = 0, o = 0;
  while (i < len && o < cap) {
    if (n == 0 && cap - o >= 3 && len - i >= 4) {
      const uint8_t g0 = dec[s[i]], g1 = dec[s[i + 1]], g2 = dec[s[i + 2]], g3 = dec[s[i + 3]];
      if ((g0 | g1 | g2 | g3) < 64) {
        out[o++] = static_cast<uint8_t>((g0 << 2) | (g1 >> 4));
        out[o++] = static_cast<uint8_t>((g1 << 4) | (g2 >> 2));
        out[o++] = static_cast<uint8_t>((g2 << 6) | g3);
        i += 4;
        continue;
      }
    }
    const uint8_t x = s[i++];
    const uint8_t g = dec[x];
    if (g < 64) {
      bits = (bits << 6) | g;
      n += 6;
      if (n >= 8) {
        n -= 8;
        out[o++] = static_cast<uint8_t>(bits >> n);
        bits &= (uint64_t{1} << n) - 1;
      }
    } else if (x == marker) {
      bits = 0;
      n = 0;
    }
  }
  *bitsIO = bits;
  *nIO = n;
  return {i, o};
}

}  // namespace

Task<Result<size_t>> PackedConn::Read(net::Bytes p) {
  if (p.empty()) co_return 0;
  if (!conn_ || !table_) co_return Fail(net::deadline::ErrClosedPipe());
  if (!reader_) reader_ = std::make_unique<WireReader>(conn_);
  const uint8_t* dec = table_->Layout().decode_group.data();
  for (;;) {
    auto in = co_await reader_->Peek();
    if (!in) {
      if (Is(in.error(), errs::EOF_())) {
        read_bit_buf_ = 0;
        read_bits_ = 0;
      }
      co_return Fail(in.error());
    }
    const PackedDecode d = DecodePacked(dec, pad_marker_, in->data(), in->size(), p.data(), p.size(),
                                        &read_bit_buf_, &read_bits_);
    reader_->Discard(d.consumed);
    if (d.produced > 0) co_return d.produced;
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
