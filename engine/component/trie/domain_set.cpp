#include "engine/component/trie/domain_set.h"

#include <algorithm>
#include <array>
#include <bit>
#if defined(__BMI2__)
#include <immintrin.h>
#endif

#include "engine/common/text/unicode.h"
#include "engine/component/trie/bin.h"
#include "engine/component/trie/domain.h"

namespace zarvo::trie {
namespace {

// The text reversed code point by code point; an invalid byte stays one
// unit of its own (read sets may hold any bytes).
std::string ReverseRunes(std::string_view s) {
  std::string out(s.size(), '\0');
  size_t end = s.size();
  for (size_t i = 0; i < s.size();) {
    auto n = static_cast<size_t>(text::DecodeRune(s.substr(i)).size);
    std::copy_n(s.data() + i, n, out.data() + end - n);
    end -= n;
    i += n;
  }
  return out;
}

std::string KeyOf(const std::vector<std::string>& labels, size_t from) {
  std::string joined;
  for (size_t i = from; i < labels.size(); ++i) {
    if (i > from) joined += '.';
    joined += labels[i].empty() && i == 0 ? std::string("+") : labels[i];
  }
  return ReverseRunes(joined);
}

void SetBit(std::vector<uint64_t>& bm, uint64_t k) {
  if (bm.size() <= k / 64) bm.resize(k / 64 + 1);
  bm[k / 64] |= uint64_t{1} << (k % 64);
}


// Ranks are 32-bit: no bitmap of 2^31 bits or more.
constexpr int64_t kMaxWords = int64_t{1} << 25;
constexpr int64_t kMaxLabelBytes = kMaxWords * 32;

// The reversed, lower-cased query read byte by byte. ASCII hosts are read
// backwards and folded on the fly; others are prepared once.
struct AsciiQuery {
  std::string_view host;
  size_t size() const { return host.size(); }
  uint8_t operator[](size_t i) const {
    auto c = static_cast<uint8_t>(host[host.size() - 1 - i]);
    return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c + 32) : c;
  }
};
struct PreparedQuery {
  std::string q;
  size_t size() const { return q.size(); }
  uint8_t operator[](size_t i) const { return static_cast<uint8_t>(q[i]); }
};

}  // namespace

Result<void> DomainSetBuilder::Insert(std::string_view pattern) {
  auto labels = ValidAndSplitDomain(pattern);
  if (!labels) return Fail(labels.error());
  if ((*labels)[0] == "+") keys_.push_back(KeyOf(*labels, 1));
  keys_.push_back(KeyOf(*labels, 0));
  return {};
}

DomainSetPtr DomainSetBuilder::Build() {
  auto keys = std::move(keys_);
  keys_ = {};
  return BuildDomainSet(std::move(keys));
}

DomainSetPtr BuildDomainSet(std::vector<std::string> keys, const std::function<void(std::string_view)>& visit) {
  if (keys.empty()) return nullptr;
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  auto set = std::make_shared<DomainSet>();
  struct Range {
    size_t start, end, level;
  };
  std::vector<Range> queue{{0, keys.size(), 0}};
  uint64_t bit = 0;
  for (size_t v = 0; v < queue.size(); ++v) {
    auto [start, end, level] = queue[v];
    if (keys[start].size() == level) {
      SetBit(set->leaves_, v);
      if (visit) visit(keys[start]);
      ++start;
    }
    for (size_t j = start; j < end;) {
      const char c = keys[j][level];
      size_t k = j + 1;
      while (k < end && keys[k][level] == c) ++k;
      set->labels_.push_back(static_cast<uint8_t>(c));
      ++bit;  // a 0 bit: nothing to set
      queue.push_back({j, k, level + 1});
      j = k;
    }
    SetBit(set->labelBitmap_, bit++);
  }
  set->leaves_.shrink_to_fit();
  set->labelBitmap_.shrink_to_fit();
  set->labels_.shrink_to_fit();
  set->BuildIndex();
  return set;
}

void DomainSet::BuildIndex() {
  ranks_.assign(labelBitmap_.size() + 1, 0);
  selects_.clear();
  int32_t ones = 0;
  for (size_t w = 0; w < labelBitmap_.size(); ++w) {
    ranks_[w] = ones;
    uint64_t word = labelBitmap_[w];
    int32_t in_word = std::popcount(word);
    // Every 32nd 1 bit that falls in this word.
    for (int32_t next = (ones + 31) / 32 * 32; next < ones + in_word; next += 32) {
      uint64_t x = word;
      for (int32_t r = next - ones; r > 0; --r) x &= x - 1;
      selects_.push_back(static_cast<int32_t>(w * 64 + std::countr_zero(x)));
    }
    ones += in_word;
  }
  ranks_[labelBitmap_.size()] = ones;
  ranks_.shrink_to_fit();
  selects_.shrink_to_fit();
}

uint64_t DomainSet::Rank1(uint64_t x) const {
  uint64_t w = x / 64, r = x % 64;
  uint64_t n = static_cast<uint64_t>(ranks_[w]);
  if (r != 0) n += std::popcount(labelBitmap_[w] & ((uint64_t{1} << r) - 1));
  return n;
}

namespace {

// Position of bit k (from 0) among the 1 bits of every byte value.
constexpr auto kSelectInByte = [] {
  std::array<std::array<uint8_t, 8>, 256> t{};
  for (int b = 0; b < 256; ++b) {
    int k = 0;
    for (int i = 0; i < 8; ++i)
      if (b >> i & 1) t[b][k++] = static_cast<uint8_t>(i);
  }
  return t;
}();

// Position of the 1 bit numbered r (from 0) in x, which has more than r.
// Broadword: byte counts summed by one multiplication find the byte, a
// table the bit; no loop over the bits.
inline uint64_t SelectInWord(uint64_t x, uint64_t r) {
#if defined(__BMI2__)
  return static_cast<uint64_t>(std::countr_zero(_pdep_u64(uint64_t{1} << r, x)));
#else
  constexpr uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  uint64_t s = x - ((x >> 1) & 0x5555555555555555ull);
  s = (s & 0x3333333333333333ull) + ((s >> 2) & 0x3333333333333333ull);
  s = (s + (s >> 4)) & 0x0F0F0F0F0F0F0F0Full;
  const uint64_t sums = s * kOnes;  // byte j: 1 bits in bytes 0..j
  // High bit of byte j set when sums_j <= r: those bytes come first.
  const uint64_t le = ((r * kOnes | kHigh) - sums) & kHigh;
  const auto byte = static_cast<uint64_t>(std::countr_zero(~le & kHigh)) / 8;
  const uint64_t before = byte == 0 ? 0 : (sums >> (8 * (byte - 1))) & 0xff;
  return 8 * byte + kSelectInByte[(x >> (8 * byte)) & 0xff][r - before];
#endif
}

}  // namespace

uint64_t DomainSet::Select1(uint64_t i) const {
  uint64_t w = static_cast<uint64_t>(selects_[i / 32]) / 64;
  while (static_cast<uint64_t>(ranks_[w + 1]) <= i) ++w;
  return w * 64 + SelectInWord(labelBitmap_[w], i - static_cast<uint64_t>(ranks_[w]));
}

template <class Query>
bool DomainSet::Walk(const Query& q) const {
  const size_t n = q.size();
  if (n == 0) return false;
  struct Cursor {
    uint64_t b, v;
    size_t i;
  };
  // Wildcard cursors: a few inline, more on the heap only for hosts that
  // pass many "*" edges.
  struct Stack {
    Cursor inline_[8];
    std::vector<Cursor> more;
    size_t n = 0;
    bool empty() const { return n == 0; }
    void push_back(const Cursor& c) {
      if (n < 8) {
        inline_[n] = c;
      } else {
        more.push_back(c);
      }
      ++n;
    }
    Cursor pop() {
      --n;
      if (n < 8) return inline_[n];
      Cursor c = more.back();
      more.pop_back();
      return c;
    }
  } stack;
  uint64_t v = 0, b = 0;
  size_t i = 0;
  for (;;) {
    // Scan the edges of v for the query byte.
    const uint8_t c = q[i];
    bool found = false;
    for (; !Bit(labelBitmap_, b); ++b) {
      const uint8_t label = labels_[b - v];
      if (label == '+') return true;
      if (label == '*') {
        stack.push_back({b, v, i});
      } else if (label == c) {
        found = true;
        break;
      }
    }
    if (found) {
      v = b - v + 1;
      if (++i == n) {
        if (IsLeaf(v)) return true;
      } else {
        b = FirstEdge(v);
        continue;
      }
    }
    // Backtrack to the most recent "*": it takes one whole label.
    for (;;) {
      if (stack.empty()) return false;
      Cursor cur = stack.pop();
      const uint64_t w = cur.b - cur.v + 1;
      size_t j = cur.i;
      while (j < n && q[j] != '.') ++j;
      if (j == n) {
        if (IsLeaf(w)) return true;
        continue;
      }
      uint64_t e = FirstEdge(w);
      while (!Bit(labelBitmap_, e) && labels_[e - w] != '.') ++e;
      if (Bit(labelBitmap_, e)) continue;
      v = w;
      b = e;
      i = j;
      break;
    }
  }
}

bool DomainSet::Has(std::string_view host) const {
  for (char ch : host) {
    if (static_cast<uint8_t>(ch) >= 0x80) return Walk(PreparedQuery{ReverseRunes(text::ToLower(host))});
  }
  return Walk(AsciiQuery{host});
}

void DomainSet::Foreach(const std::function<bool(std::string_view)>& f) const {
  // Depth first without recursion: a read set may be one chain as long as
  // its file.
  struct Frame {
    uint64_t v, b;
    size_t len;
  };
  std::string path;
  auto emit = [&] {
    std::string_view key = path;
    if (!key.empty() && key.back() == '+') key.remove_suffix(1);
    return f(ReverseRunes(key));
  };
  if (IsLeaf(0) && !emit()) return;
  std::vector<Frame> stack{{0, FirstEdge(0), 0}};
  while (!stack.empty()) {
    Frame& fr = stack.back();
    if (Bit(labelBitmap_, fr.b)) {
      stack.pop_back();
      continue;
    }
    const uint64_t child = fr.b - fr.v + 1;
    path.resize(fr.len);
    path += static_cast<char>(labels_[fr.b - fr.v]);
    ++fr.b;
    if (IsLeaf(child) && !emit()) return;
    stack.push_back({child, FirstEdge(child), path.size()});
  }
}

Result<void> DomainSet::WriteBin(std::ostream& out) const {
  out.put(1);
  if (auto r = bin::WriteWords(out, leaves_); !r) return r;
  if (auto r = bin::WriteWords(out, labelBitmap_); !r) return r;
  bin::PutU64(out, labels_.size());
  out.write(reinterpret_cast<const char*>(labels_.data()), static_cast<std::streamsize>(labels_.size()));
  return bin::WriteOK(out);
}

size_t DomainSet::Size() const {
  return sizeof *this + leaves_.capacity() * 8 + labelBitmap_.capacity() * 8 + labels_.capacity() +
         ranks_.capacity() * 4 + selects_.capacity() * 4;
}

Result<void> DomainSet::CheckShape() const {
  static const Error malformed("domain set is malformed");
  // Every node has one 1 bit and every edge one 0 bit before the last 1
  // bit; nothing may follow it.
  uint64_t ones = 0;
  for (uint64_t w : labelBitmap_) ones += static_cast<uint64_t>(std::popcount(w));
  size_t last_word = labelBitmap_.size();
  while (last_word > 0 && labelBitmap_[last_word - 1] == 0) --last_word;
  if (last_word == 0) return Fail(malformed);
  const uint64_t last = (last_word - 1) * 64 + 63 - static_cast<uint64_t>(std::countl_zero(labelBitmap_[last_word - 1]));
  if (ones != labels_.size() + 1 || last + 1 - ones != labels_.size()) return Fail(malformed);
  if (leaves_.size() * 64 < labels_.size() + 1) return Fail(malformed);
  return {};
}

Result<DomainSetPtr> ReadDomainSetBin(std::istream& in) {
  auto version = bin::ReadByte(in);
  if (!version) return Fail(version.error());
  if (*version != 1) return Fail(bin::ErrVersion());
  auto set = std::make_shared<DomainSet>();
  for (auto* words : {&set->leaves_, &set->labelBitmap_}) {
    auto n = bin::ReadI64(in);
    if (!n) return Fail(n.error());
    if (*n <= 0 || *n > kMaxWords) return Fail(bin::ErrLength());
    if (auto r = bin::ReadWords(in, static_cast<uint64_t>(*n), *words); !r) return Fail(r.error());
  }
  auto n = bin::ReadI64(in);
  if (!n) return Fail(n.error());
  if (*n <= 0 || *n > kMaxLabelBytes) return Fail(bin::ErrLength());
  if (auto r = bin::ReadBytes(in, static_cast<uint64_t>(*n), set->labels_); !r) return Fail(r.error());
  if (auto r = set->CheckShape(); !r) return Fail(r.error());
  set->BuildIndex();
  return DomainSetPtr(std::move(set));
}

}  // namespace zarvo::trie
