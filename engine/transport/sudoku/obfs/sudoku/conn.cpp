#include "engine/transport/sudoku/obfs/sudoku/conn.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "engine/common/net/deadline/deadline.h"
#include "lib/crypto/random.h"

namespace zarvo::sudokuobfs {

const Error& ErrMapMiss() {
  static const Error e("INVALID_SUDOKU_MAP_MISS");
  return e;
}

SudokuRand SudokuRand::NewSeeded() {
  uint8_t b[8];
  if (crypto::RandomFill(b)) {
    uint64_t s = 0;
    for (uint8_t x : b) s = (s << 8) | x;
    return SudokuRand(s);
  }
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return SudokuRand(static_cast<uint64_t>(ns.count()));
}

uint64_t PickPaddingThreshold(SudokuRand* g, int64_t min_pct, int64_t max_pct) {
  if (!g) return 0;
  int64_t lo_pct = std::max<int64_t>(min_pct, 0);
  int64_t hi_pct = std::max(max_pct, lo_pct);
  lo_pct = std::min<int64_t>(lo_pct, 100);
  hi_pct = std::min<int64_t>(hi_pct, 100);
  uint64_t lo = (static_cast<uint64_t>(lo_pct) << 31) / 50;
  uint64_t hi = (static_cast<uint64_t>(hi_pct) << 31) / 50;
  if (lo >= hi) return lo;
  uint64_t d = g->Uint64();
  return lo + (((hi - lo) * (d >> 32)) >> 32);
}

size_t AppendSudokuPayload(uint8_t* dst, const Table& table, SudokuRand& g, uint64_t t, net::ConstBytes p) {
  uint8_t* o = dst;
  if (t == 0) {
    for (uint8_t b : p) {
      auto h = table.PickPuzzle(b, g.Uint64());
      std::memcpy(o, h.data(), 4);
      o += 4;
    }
    return static_cast<size_t>(o - dst);
  }
  const auto& pool = table.PaddingPool;
  const uint64_t n = pool.size();
  for (uint8_t b : p) {
    uint64_t r[6];
    for (auto& x : r) x = g.Uint64();
    auto h = table.PickPuzzle(b, r[0]);
    auto pad = [&](int k) {
      if ((r[k] & 0xFFFFFFFFULL) < t) *o++ = pool[(n * (r[k] >> 32)) >> 32];
    };
    pad(1);
    pad(2);
    *o++ = h[0];
    pad(3);
    *o++ = h[1];
    pad(4);
    *o++ = h[2];
    pad(5);
    *o++ = h[3];
  }
  return static_cast<size_t>(o - dst);
}

void OutBuffer::Prepare(size_t need) {
  len = 0;
  if (cap_ >= need) return;
  if (need <= 2048) {
    small_ = std::make_unique<uint8_t[]>(need);
    data_ = small_.get();
    cap_ = small_cap_ = need;
    return;
  }
  large_ = pool::Get(32768);
  data_ = large_.data;
  cap_ = large_.cap;
}

void OutBuffer::Done() {
  len = 0;
  if (large_.data) {
    (void)pool::Put(std::exchange(large_, pool::Slice{}));
    data_ = small_.get();
    cap_ = small_cap_;
  }
}

PayloadWriter::PayloadWriter(TablePtr table, int64_t pmin, int64_t pmax)
    : table_(std::move(table)),
      rng_(SudokuRand::NewSeeded()),
      threshold_(PickPaddingThreshold(&rng_, pmin, pmax)) {}

Task<Result<size_t>> PayloadWriter::Write(net::ConnPtr stream, net::ConstBytes p) {
  if (p.empty()) co_return 0;
  if (!stream || !table_) co_return Fail(net::deadline::ErrClosedPipe());
  const size_t m = threshold_ > 0 ? 9 : 4;
  out_.Prepare(std::min<size_t>(std::min<size_t>(p.size(), 32768) * m + 16, 32768));
  size_t done = 0;
  while (done < p.size()) {
    size_t room = (out_.Capacity() - out_.len - 16) / m;
    if (room > 0) {
      size_t n = std::min(room, p.size() - done);
      out_.len += AppendSudokuPayload(out_.data() + out_.len, *table_, rng_, threshold_, p.subspan(done, n));
      done += n;
      continue;
    }
    auto w = co_await stream->Write(out_.Bytes());
    out_.len = 0;
    if (!w) {
      out_.Done();
      co_return Fail(w.error());
    }
  }
  if (threshold_ > 0) {
    uint64_t r = rng_.Uint64();
    if ((r & 0xFFFFFFFFULL) < threshold_) {
      const auto& pool = table_->PaddingPool;
      out_.data()[out_.len++] = pool[(pool.size() * (r >> 32)) >> 32];
    }
  }
  auto w = co_await stream->Write(out_.Bytes());
  out_.Done();
  if (!w) co_return Fail(w.error());
  co_return p.size();
}

WireReader::~WireReader() {
  if (pooled_.data) (void)pool::Put(pooled_);
}

Task<Result<net::ConstBytes>> WireReader::Peek() {
  if (r_ < w_) co_return net::ConstBytes{buf_ + r_, w_ - r_};
  if (!buf_) {
    buf_ = small_;
    cap_ = sizeof(small_);
  } else if (was_full_ && !pooled_.data) {
    pooled_ = pool::Get(32768);
    buf_ = pooled_.data;
    cap_ = pooled_.cap;
  }
  for (;;) {
    auto n = co_await src_->Read(net::Bytes{buf_, cap_});
    if (!n) co_return Fail(n.error());
    if (*n == 0) continue;
    r_ = 0;
    w_ = *n;
    was_full_ = *n == cap_;
    co_return net::ConstBytes{buf_, w_};
  }
}

void WireReader::Discard(size_t n) {
  r_ += n;
  if (r_ >= w_ && pooled_.data && !was_full_) {
    (void)pool::Put(std::exchange(pooled_, pool::Slice{}));
    buf_ = small_;
    cap_ = sizeof(small_);
    r_ = w_ = 0;
  }
}

Conn::Conn(net::ConnPtr c, TablePtr table, int64_t pmin, int64_t pmax, bool record)
    : ConnWrapper(std::move(c)), table_(table), writer_(table, pmin, pmax) {
  recording_.store(record);
}

Task<Result<size_t>> Conn::Write(net::ConstBytes p) {
  if (p.empty()) co_return 0;
  if (!conn_ || !table_) co_return Fail(net::deadline::ErrClosedPipe());
  auto hold = co_await write_mu_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  co_return co_await writer_.Write(conn_, p);
}

namespace {

struct DecodeOut {
  size_t consumed = 0;
  size_t produced = 0;
  bool miss = false;
};

// Decodes in into p; the hint codes of an unfinished group carry over in
// buf/count.
DecodeOut DecodeHintBytes(const Table& table, net::ConstBytes in, net::Bytes p, uint8_t* buf, int* count) {
  // The counts and pointers stay in locals: the result lives in the caller's
  // coroutine frame, and every byte stored through p might alias it.
  const uint8_t* idx = table.Layout().hint_idx.data();
  const uint8_t* const in_data = in.data();
  const size_t in_size = in.size();
  uint8_t* const dst = p.data();
  const size_t dst_size = p.size();
  uint8_t scratch[512];
  int hc = *count;
  std::memcpy(scratch, buf, static_cast<size_t>(hc));
  size_t consumed = 0, produced = 0;
  auto miss = [&] {
    *count = 0;
    return DecodeOut{consumed, produced, true};
  };
  while (consumed < in_size && produced < dst_size) {
    size_t room = dst_size - produced;
    size_t take = std::min<size_t>({in_size - consumed, 256, 4 * room - static_cast<size_t>(hc) + 3});
    const uint8_t* src = in_data + consumed;
    size_t i = 0;
    if (hc == 0) {
      // Four hints in a row with no pad among them (every group without
      // padding) are decoded where they are, without the scratch copy and
      // its byte-by-byte count.
      for (; i + 4 <= take; i += 4) {
        const uint8_t codes[4] = {idx[src[i]], idx[src[i + 1]], idx[src[i + 2]], idx[src[i + 3]]};
        if (((codes[0] | codes[1] | codes[2] | codes[3]) & 0x80) != 0) break;
        auto v = table.DecodeHints(codes);
        if (!v) {
          consumed += take;
          return miss();
        }
        dst[produced++] = *v;
      }
    }
    for (; i < take; ++i) {
      uint8_t code = idx[src[i]];
      scratch[hc] = code;
      if (code < 0x80) ++hc;
    }
    consumed += take;
    int groups = hc / 4;
    for (int g = 0; g < groups; ++g) {
      auto v = table.DecodeHints(scratch + 4 * g);
      if (!v) return miss();
      dst[produced++] = *v;
    }
    int left = hc % 4;
    std::memmove(scratch, scratch + 4 * groups, static_cast<size_t>(left));
    hc = left;
  }
  std::memcpy(buf, scratch, static_cast<size_t>(hc));
  *count = hc;
  return DecodeOut{consumed, produced, false};
}

}  // namespace

Task<Result<size_t>> Conn::Read(net::Bytes p) {
  if (p.empty()) co_return 0;
  if (!conn_ || !table_) co_return Fail(net::deadline::ErrClosedPipe());
  if (!reader_) reader_ = std::make_unique<WireReader>(conn_);
  for (;;) {
    auto in = co_await reader_->Peek();
    if (!in) co_return Fail(in.error());
    auto d = DecodeHintBytes(*table_, *in, p, hint_buf_, &hint_count_);
    if (recording_.load(std::memory_order_acquire)) {
      std::lock_guard lk(record_lock_);
      if (recording_.load(std::memory_order_relaxed))
        recorder_.insert(recorder_.end(), in->begin(), in->begin() + static_cast<std::ptrdiff_t>(d.consumed));
    }
    reader_->Discard(d.consumed);
    if (d.miss) co_return Fail(ErrMapMiss());
    if (d.produced > 0) co_return d.produced;
  }
}

Task<Result<void>> HalfClose(net::ConnPtr c) {
  if (!c) co_return Result<void>{};
  auto r = co_await c->CloseWrite();
  if (!r && Is(r.error(), net::ErrCloseWriteUnsupported())) co_return Result<void>{};
  co_return r;
}

Task<Result<void>> Conn::CloseWrite() { return HalfClose(conn_); }

void Conn::StopRecording() {
  std::lock_guard lk(record_lock_);
  recording_.store(false, std::memory_order_release);
  recorder_ = {};
}

std::vector<uint8_t> Conn::GetBufferedAndRecorded() {
  std::lock_guard lk(record_lock_);
  std::vector<uint8_t> out = recorder_;
  if (reader_) {
    auto rest = reader_->Buffered();
    out.insert(out.end(), rest.begin(), rest.end());
  }
  return out;
}

}  // namespace zarvo::sudokuobfs
