/*
 * Adds Reed-Solomon parity packets to outgoing datagrams and rebuilds lost data packets from them.
 * The encoder numbers packets, collects a group and emits its parity once the group is full; the
 * decoder sorts arrivals by number and works on the group the newest one belongs to. Both rely on
 * numbers starting a group at multiples of the group size, so both ends must use the same shard
 * counts. The matrix work rests on table arithmetic in GF(256), where addition is XOR.
 */
#include "engine/transport/kcptun/fec.h"

#include <algorithm>
#include <array>

namespace zarvo::kcptun {

namespace {

// Multiplies by adding logarithms to base 2: 2 * 128 is exp[1 + 7] = 0x1d. The exp table repeats
// after 255 entries, so a sum of two logs, at most 508, needs no reduction. Zero has no logarithm
// and is handled apart.
struct GF {
  std::array<uint8_t, 512> exp{};
  std::array<uint8_t, 256> log{};
  GF() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[i] = static_cast<uint8_t>(x);
      log[x] = static_cast<uint8_t>(i);
      x <<= 1;
      if (x & 0x100) x ^= 0x11d;
    }
    for (int i = 255; i < 512; ++i) exp[i] = exp[i - 255];
  }
  uint8_t Mul(uint8_t a, uint8_t b) const { return (a == 0 || b == 0) ? 0 : exp[log[a] + log[b]]; }
  // Adding 255 keeps the index from going negative: 1 / 2 is exp[0 + 255 - 1]. b must not be zero.
  uint8_t Div(uint8_t a, uint8_t b) const { return a == 0 ? 0 : exp[log[a] + 255 - log[b]]; }
  uint8_t Pow(uint8_t a, int n) const {
    // Tested before a == 0 because 0 to the power 0 has to be 1 in the first row of the
    // ReedSolomon matrix.
    if (n == 0) return 1;
    if (a == 0) return 0;
    return exp[(log[a] * n) % 255];
  }
};

const GF& Field() {
  static const GF g;
  return g;
}

// Inverts an n x n matrix in place by Gauss-Jordan; false when singular.
bool Invert(std::vector<uint8_t>& m, int n) {
  const auto& gf = Field();
  std::vector<uint8_t> inv(static_cast<size_t>(n * n), 0);
  for (int i = 0; i < n; ++i) inv[i * n + i] = 1;
  for (int c = 0; c < n; ++c) {
    // Looks for a row with a non-zero entry in this column, as the pivot is divided by below. Row
    // changes are applied to inv as well, which turns it from the identity into the inverse.
    int p = c;
    while (p < n && m[p * n + c] == 0) ++p;
    if (p == n) return false;
    if (p != c) {
      for (int k = 0; k < n; ++k) {
        std::swap(m[c * n + k], m[p * n + k]);
        std::swap(inv[c * n + k], inv[p * n + k]);
      }
    }
    // Copied out, since the loop overwrites this cell halfway through; the same goes for f below.
    uint8_t d = m[c * n + c];
    for (int k = 0; k < n; ++k) {
      m[c * n + k] = gf.Div(m[c * n + k], d);
      inv[c * n + k] = gf.Div(inv[c * n + k], d);
    }
    for (int r = 0; r < n; ++r) {
      if (r == c || m[r * n + c] == 0) continue;
      uint8_t f = m[r * n + c];
      for (int k = 0; k < n; ++k) {
        m[r * n + k] ^= gf.Mul(f, m[c * n + k]);
        inv[r * n + k] ^= gf.Mul(f, inv[c * n + k]);
      }
    }
  }
  // Set only on success; a singular matrix leaves m partly reduced.
  m = std::move(inv);
  return true;
}

// dst ^= c * src
void MulAdd(uint8_t c, std::span<const uint8_t> src, std::span<uint8_t> dst) {
  if (c == 0) return;
  const auto& gf = Field();
  size_t n = std::min(src.size(), dst.size());
  if (c == 1) {
    for (size_t i = 0; i < n; ++i) dst[i] ^= src[i];
    return;
  }
  std::array<uint8_t, 256> row;
  // Computes the 256 possible products once, so each byte then costs one lookup.
  for (int v = 0; v < 256; ++v) row[v] = gf.Mul(c, static_cast<uint8_t>(v));
  for (size_t i = 0; i < n; ++i) dst[i] ^= row[src[i]];
}

uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

void StoreLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

void StoreLE16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

// The signed difference stays right when the counter wraps: 2 after 0xfffffffe gives 4.
int32_t TimeDiff(uint32_t later, uint32_t earlier) { return static_cast<int32_t>(later - earlier); }

}  // namespace

// Row r starts as the powers of r. Multiplying by the inverse of the top square turns the first
// data rows into the identity, so data shards are sent unchanged, while any data rows still form
// an invertible matrix. This needs distinct row values, so data + parity may be at most 256.
ReedSolomon::ReedSolomon(int data, int parity) : data_(data), parity_(parity) {
  const auto& gf = Field();
  int total = data + parity;
  std::vector<uint8_t> vm(static_cast<size_t>(total * data));
  for (int r = 0; r < total; ++r) {
    for (int c = 0; c < data; ++c) vm[r * data + c] = gf.Pow(static_cast<uint8_t>(r), c);
  }
  std::vector<uint8_t> top(vm.begin(), vm.begin() + data * data);
  (void)Invert(top, data);
  matrix_.assign(static_cast<size_t>(total * data), 0);
  for (int r = 0; r < total; ++r) {
    for (int c = 0; c < data; ++c) {
      uint8_t v = 0;
      for (int k = 0; k < data; ++k) v ^= gf.Mul(vm[r * data + k], top[k * data + c]);
      matrix_[r * data + c] = v;
    }
  }
}

void ReedSolomon::Encode(std::vector<std::span<uint8_t>> shards) const {
  for (int p = 0; p < parity_; ++p) {
    auto out = shards[data_ + p];
    std::fill(out.begin(), out.end(), 0);
    for (int d = 0; d < data_; ++d) MulAdd(matrix_[(data_ + p) * data_ + d], shards[d], out);
  }
}

// An empty shard counts as missing. The first data_ shards present select their matrix rows, whose
// inverse leads back to the data. With 2+1 shards and shard 1 lost, rows 0 and 2 are used and
// out[1] is filled; the other entries of out stay empty.
bool ReedSolomon::ReconstructData(const std::vector<std::span<const uint8_t>>& shards,
                                  std::vector<std::vector<uint8_t>>& out) const {
  int total = data_ + parity_;
  std::vector<int> rows;
  size_t len = 0;
  for (int i = 0; i < total && static_cast<int>(rows.size()) < data_; ++i) {
    if (!shards[i].empty()) {
      rows.push_back(i);
      len = shards[i].size();
    }
  }
  if (static_cast<int>(rows.size()) < data_) return false;
  std::vector<uint8_t> sub(static_cast<size_t>(data_ * data_));
  for (int r = 0; r < data_; ++r) {
    for (int c = 0; c < data_; ++c) sub[r * data_ + c] = matrix_[rows[r] * data_ + c];
  }
  if (!Invert(sub, data_)) return false;
  out.assign(static_cast<size_t>(total), {});
  for (int d = 0; d < data_; ++d) {
    if (!shards[d].empty()) continue;
    out[d].assign(len, 0);
    for (int k = 0; k < data_; ++k) MulAdd(sub[d * data_ + k], shards[rows[k]], out[d]);
  }
  return true;
}

FecEncoder::FecEncoder(int data, int parity, size_t offset)
    : rs_(data, parity),
      data_(data),
      parity_(parity),
      shard_size_(data + parity),
      paws_(0xffffffffu / static_cast<uint32_t>(data + parity) * static_cast<uint32_t>(data + parity)),
      offset_(offset),
      cache_(static_cast<size_t>(data + parity)) {}

std::vector<std::vector<uint8_t>> FecEncoder::Encode(std::span<uint8_t> b) {
  std::vector<std::vector<uint8_t>> ps;
  uint8_t* h = b.data() + offset_;
  StoreLE32(h, next_++);
  StoreLE16(h + 4, typeData);
  const size_t payload_off = offset_ + fecHeaderSize;
  // The length counts its own two bytes and lies inside the protected part, so the receiver of a
  // rebuilt shard can tell the payload from the zero padding.
  StoreLE16(b.data() + payload_off, static_cast<uint16_t>(b.size() - payload_off));
  cache_[count_].assign(b.begin(), b.end());
  ++count_;
  max_size_ = std::max(max_size_, b.size());
  if (count_ == data_) {
    // Shards must be equally long for the matrix work. Only these copies are padded; the caller's
    // packet keeps its size.
    for (int i = 0; i < shard_size_; ++i) cache_[i].resize(max_size_, 0);
    std::vector<std::span<uint8_t>> shards;
    for (int i = 0; i < shard_size_; ++i) shards.push_back(std::span(cache_[i]).subspan(payload_off));
    rs_.Encode(shards);
    for (int p = 0; p < parity_; ++p) {
      auto& pkt = cache_[data_ + p];
      StoreLE32(pkt.data() + offset_, next_);
      StoreLE16(pkt.data() + offset_ + 4, typeParity);
      // Data packets need no modulo: the limit is a multiple of the group size, so the wrap falls
      // on a group's last parity packet.
      next_ = (next_ + 1) % paws_;
      ps.push_back(pkt);
    }
    count_ = 0;
    max_size_ = 0;
  }
  return ps;
}

uint32_t FecDecoder::Elem::Seq() const { return LoadLE32(pkt.data()); }
uint16_t FecDecoder::Elem::Flag() const { return static_cast<uint16_t>(pkt[4] | (pkt[5] << 8)); }

FecDecoder::FecDecoder(int data, int parity)
    : rs_(data, parity),
      data_(data),
      parity_(parity),
      shard_size_(data + parity),
      rx_limit_(static_cast<size_t>(3 * (data + parity))) {}

std::vector<std::vector<uint8_t>> FecDecoder::Decode(std::span<const uint8_t> in, uint32_t now) {
  std::vector<std::vector<uint8_t>> recovered;
  if (in.size() < fecHeaderSize) return recovered;
  Elem e{std::vector<uint8_t>(in.begin(), in.end()), now};
  const uint32_t seq = e.Seq();
  // Ordered by sequence number; a duplicate is dropped.
  int n = static_cast<int>(rx_.size()) - 1;
  int insert = 0;
  // Searches from the newest end, where a packet that comes in order finds its place at once. If
  // it is older than all others, insert stays 0.
  for (int i = n; i >= 0; --i) {
    if (seq == rx_[i].Seq()) return recovered;
    if (TimeDiff(seq, rx_[i].Seq()) > 0) {
      insert = i + 1;
      break;
    }
  }
  rx_.insert(rx_.begin() + insert, std::move(e));

  const uint32_t ss = static_cast<uint32_t>(shard_size_);
  // With 13 shards, number 30 belongs to the group 26 to 38 and is its shard 4.
  const uint32_t begin = seq - seq % ss;
  const uint32_t end = begin + ss - 1;
  // At most seq % ss packets of the group can lie before the new one. The window may still take in
  // neighbouring groups, which the number checks in the loop leave out.
  int search_begin = std::max(0, insert - static_cast<int>(seq % ss));
  int search_end = std::min(search_begin + shard_size_ - 1, static_cast<int>(rx_.size()) - 1);
  if (search_end - search_begin + 1 >= data_) {
    int numshard = 0, numdata = 0, first = 0;
    size_t maxlen = 0;
    std::vector<std::span<const uint8_t>> shards(static_cast<size_t>(shard_size_));
    std::vector<bool> present(static_cast<size_t>(shard_size_), false);
    std::vector<std::vector<uint8_t>> padded(static_cast<size_t>(shard_size_));
    for (int i = search_begin; i <= search_end; ++i) {
      uint32_t s = rx_[i].Seq();
      if (TimeDiff(s, end) > 0) break;
      if (TimeDiff(s, begin) >= 0) {
        size_t idx = s % ss;
        padded[idx].assign(rx_[i].pkt.begin() + fecHeaderSize, rx_[i].pkt.end());
        present[idx] = true;
        ++numshard;
        if (rx_[i].Flag() == typeData) ++numdata;
        // The list is sorted, so the group lies in one run from first, and the erases below can
        // take it out as a range.
        if (numshard == 1) first = i;
        maxlen = std::max(maxlen, padded[idx].size());
      }
    }
    // All data packets have arrived by themselves, so there is nothing to rebuild.
    if (numdata == data_) {
      rx_.erase(rx_.begin() + first, rx_.begin() + first + numshard);
    } else if (numshard >= data_) {
      for (int k = 0; k < shard_size_; ++k) {
        if (present[k]) {
          // Restores the zero padding the encoder used for its parity but did not send with the
          // data packets.
          padded[k].resize(maxlen, 0);
          shards[k] = padded[k];
        }
      }
      std::vector<std::vector<uint8_t>> out;
      if (maxlen > 0 && rs_.ReconstructData(shards, out)) {
        for (int k = 0; k < data_; ++k) {
          // Parity shards are not rebuilt. A recovered shard still begins with its length field
          // and may end in padding.
          if (!present[k]) recovered.push_back(std::move(out[k]));
        }
      }
      rx_.erase(rx_.begin() + first, rx_.begin() + first + numshard);
    }
  }
  // A call adds at most one packet, so dropping one is enough to keep the limit.
  if (rx_.size() > rx_limit_) rx_.erase(rx_.begin());
  size_t expired = 0;
  while (expired < rx_.size() && TimeDiff(now, rx_[expired].ts) > static_cast<int32_t>(fecExpire)) ++expired;
  // Stops at the first packet that is still fresh. The order is by number and not by arrival, so
  // an older arrival behind it stays for now.
  rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(expired));
  return recovered;
}

}  // namespace zarvo::kcptun
