#include "engine/rules/index/keywords.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace zarvo::rules::index {

namespace {

// A keyword while building: its text (in `sorted` once sorted), and its
// first eight bytes as a big-endian number, so that most comparisons are
// one integer comparison.
struct Key {
  uint64_t head;
  uint32_t number;
  uint32_t size;
  size_t at;
};

uint64_t Head(std::string_view s) {
  uint64_t h = 0;
  for (size_t i = 0; i < 8; ++i) h = h << 8 | (i < s.size() ? static_cast<uint8_t>(s[i]) : 0u);
  return h;
}

}  // namespace

KeywordAutomaton::KeywordAutomaton(std::span<const std::string_view> keywords)
    : count_(static_cast<uint32_t>(keywords.size())) {
  if (keywords.empty()) return;
  // The keywords in text order (equal texts by number), their texts copied
  // into one buffer in that order: the keywords below a node are then one
  // stretch of `keys`, those ending at it first, and each depth of the
  // breadth-first build reads the buffer from front to back.
  std::vector<Key> keys(keywords.size());
  for (uint32_t i = 0; i < count_; ++i)
    keys[i] = Key{Head(keywords[i]), i, static_cast<uint32_t>(keywords[i].size()), 0};
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.head != b.head) return a.head < b.head;
    if (const int c = keywords[a.number].compare(keywords[b.number]); c != 0) return c < 0;
    return a.number < b.number;
  });
  std::string sorted;
  size_t bytes = 0;
  for (auto k : keywords) bytes += k.size();
  sorted.reserve(bytes);
  // The trie's size: each keyword adds a node per byte past what it shares
  // with the one before it.
  size_t count = 1;
  std::string_view previous;
  for (Key& k : keys) {
    const std::string_view text = keywords[k.number];
    const size_t shared = static_cast<size_t>(
        std::mismatch(text.begin(), text.begin() + std::min(text.size(), previous.size()), previous.begin())
            .first -
        text.begin());
    count += text.size() - shared;
    previous = text;
    k.at = sorted.size();
    sorted += text;
  }
  auto at = [&](const Key& k, uint32_t d) { return static_cast<uint8_t>(sorted[k.at + d]); };

  same_.assign(keywords.size(), kNone);
  // Per node while building: its stretch of `keys` and its depth.
  struct Span {
    uint32_t lo, hi, depth;
  };
  std::vector<Span> spans;
  spans.reserve(count);
  nodes_.reserve(count);
  label_.reserve(count + kPad);
  auto add = [&](uint8_t byte, Span span, uint32_t fail) {
    label_.push_back(byte);
    spans.push_back(span);
    nodes_.push_back(Node{0, 0, fail, kNone});
    return static_cast<uint32_t>(nodes_.size() - 1);
  };
  add(0, Span{0, count_, 0}, 0);
  // Breadth first: a node's failure target is shallower, so it and its
  // children are complete when the node's children are made.
  for (uint32_t u = 0; u < nodes_.size(); ++u) {
    const Span span = spans[u];
    const uint32_t d = span.depth, b = span.hi;
    uint32_t k = span.lo;
    const uint32_t inherited = u == 0 ? kNone : nodes_[nodes_[u].fail].out;
    if (k < b && keys[k].size == d) {
      const uint32_t number = keys[k].number;
      for (; k + 1 < b && keys[k + 1].size == d; ++k) same_[keys[k].number] = keys[k + 1].number;
      ++k;
      const uint32_t lowest = inherited == kNone ? number : std::min(number, outputs_[inherited].lowest);
      nodes_[u].out = static_cast<uint32_t>(outputs_.size());
      outputs_.push_back(Output{number, inherited, lowest});
    } else {
      nodes_[u].out = inherited;
    }
    const auto first = static_cast<uint32_t>(nodes_.size());
    const uint32_t parentFail = nodes_[u].fail;
    while (k < b) {
      const uint8_t byte = at(keys[k], d);
      uint32_t j = k + 1;
      while (j < b && at(keys[j], d) == byte) ++j;
      const uint32_t fail = u == 0 ? 0 : Step(parentFail, byte);
      const uint32_t v = add(byte, Span{k, j, d + 1}, fail);
      if (u == 0) root_[byte] = v;
      k = j;
    }
    nodes_[u].first = first;
    nodes_[u].children = static_cast<uint32_t>(nodes_.size()) - first;
  }
  label_.insert(label_.end(), kPad, 0);
  outputs_.shrink_to_fit();
}

uint32_t KeywordAutomaton::Child(uint32_t node, uint8_t byte) const {
  const Node& n = nodes_[node];
  const uint8_t* labels = label_.data() + n.first;
  if constexpr (std::endian::native == std::endian::little) {
    // Eight edge bytes at a time (the labels end in kPad spare bytes): the
    // lowest byte of `hit` with its top bit set is the first equal one
    // (a borrow can only mark bytes above a true match). The edges of a
    // node differ, so the first is the one.
    constexpr uint64_t kOnes = 0x0101010101010101u, kTops = 0x8080808080808080u;
    const uint64_t pattern = kOnes * byte;
    for (uint32_t i = 0; i < n.children; i += 8) {
      uint64_t word;
      std::memcpy(&word, labels + i, sizeof word);
      const uint64_t x = word ^ pattern;
      uint64_t hit = (x - kOnes) & ~x & kTops;
      if (const uint32_t left = n.children - i; left < 8) hit &= (uint64_t{1} << (8 * left)) - 1;
      if (hit != 0) return n.first + i + static_cast<uint32_t>(std::countr_zero(hit) / 8);
    }
    return kNone;
  } else {
    const void* hit = std::memchr(labels, byte, n.children);
    return hit == nullptr ? kNone
                          : n.first + static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - labels);
  }
}

uint32_t KeywordAutomaton::Step(uint32_t node, uint8_t byte) const {
  for (;;) {
    if (node == 0) return root_[byte];
    if (const uint32_t c = Child(node, byte); c != kNone) return c;
    node = nodes_[node].fail;
  }
}

uint32_t KeywordAutomaton::Lowest(std::string_view text, uint32_t from, uint32_t below) const {
  if (count_ == 0 || from >= below) return kNone;
  uint32_t best = below;
  // Improves best from the output chain starting at o; true once nothing
  // lower than best is possible.
  auto take = [&](uint32_t o) {
    if (outputs_[o].lowest >= best) return false;
    if (outputs_[o].lowest >= from) {
      best = outputs_[o].lowest;
    } else {
      for (; o != kNone && outputs_[o].lowest < best; o = outputs_[o].next) {
        uint32_t n = outputs_[o].number;
        while (n < from) n = same_[n];
        best = std::min(best, n);
      }
    }
    return best == from;
  };
  uint32_t node = 0;
  if (nodes_[0].out != kNone && take(nodes_[0].out)) return best;
  for (const char c : text) {
    node = Step(node, static_cast<uint8_t>(c));
    const uint32_t o = nodes_[node].out;
    if (o != kNone && take(o)) return best;
  }
  return best == below ? kNone : best;
}

size_t KeywordAutomaton::Bytes() const {
  return sizeof(*this) + nodes_.capacity() * sizeof(Node) + label_.capacity() +
         outputs_.capacity() * sizeof(Output) + same_.capacity() * sizeof(uint32_t);
}

}  // namespace zarvo::rules::index
