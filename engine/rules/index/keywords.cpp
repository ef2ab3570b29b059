#include "engine/rules/index/keywords.h"

#include <algorithm>
#include <cstring>
#include <numeric>

namespace zarvo::rules::index {

KeywordAutomaton::KeywordAutomaton(std::span<const std::string_view> keywords)
    : count_(static_cast<uint32_t>(keywords.size())) {
  if (keywords.empty()) return;
  // The numbers in text order (equal texts by number): the keywords below
  // a node are then one stretch of `order`, those ending at it first.
  std::vector<uint32_t> order(keywords.size());
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return keywords[a] < keywords[b]; });
  same_.assign(keywords.size(), kNone);

  size_t bytes = 1;
  for (auto k : keywords) bytes += k.size();
  // Per node while building: its stretch of `order` and its depth.
  std::vector<uint32_t> lo, hi, depth;
  for (auto* v : {&lo, &hi, &depth, &fail_, &out_, &first_}) v->reserve(bytes + 1);
  label_.reserve(bytes);
  auto add = [&](uint8_t byte, uint32_t a, uint32_t b, uint32_t d, uint32_t fail) {
    label_.push_back(byte);
    lo.push_back(a);
    hi.push_back(b);
    depth.push_back(d);
    fail_.push_back(fail);
    return static_cast<uint32_t>(label_.size() - 1);
  };
  add(0, 0, count_, 0, 0);
  // Breadth first: a node's failure target is shallower, so it and its
  // children are complete when the node's children are made.
  for (uint32_t u = 0; u < label_.size(); ++u) {
    const uint32_t d = depth[u];
    uint32_t k = lo[u];
    const uint32_t b = hi[u];
    const uint32_t inherited = u == 0 ? kNone : out_[fail_[u]];
    if (k < b && keywords[order[k]].size() == d) {
      const uint32_t number = order[k];
      for (; k + 1 < b && keywords[order[k + 1]].size() == d; ++k) same_[order[k]] = order[k + 1];
      ++k;
      const uint32_t lowest = inherited == kNone ? number : std::min(number, outputs_[inherited].lowest);
      out_.push_back(static_cast<uint32_t>(outputs_.size()));
      outputs_.push_back(Output{number, inherited, lowest});
    } else {
      out_.push_back(inherited);
    }
    first_.push_back(static_cast<uint32_t>(label_.size()));
    while (k < b) {
      const auto byte = static_cast<uint8_t>(keywords[order[k]][d]);
      uint32_t j = k + 1;
      while (j < b && static_cast<uint8_t>(keywords[order[j]][d]) == byte) ++j;
      const uint32_t fail = u == 0 ? 0 : Step(fail_[u], byte);
      const uint32_t v = add(byte, k, j, d + 1, fail);
      if (u == 0) root_[byte] = v;
      k = j;
    }
  }
  first_.push_back(static_cast<uint32_t>(label_.size()));
  for (auto* v : {&first_, &fail_, &out_}) v->shrink_to_fit();
  label_.shrink_to_fit();
  outputs_.shrink_to_fit();
}

uint32_t KeywordAutomaton::Child(uint32_t node, uint8_t byte) const {
  const uint32_t a = first_[node], b = first_[node + 1];
  const uint8_t* labels = label_.data();
  if (b - a <= 4) {
    for (uint32_t i = a; i < b; ++i)
      if (labels[i] == byte) return i;
    return kNone;
  }
  const void* hit = std::memchr(labels + a, byte, b - a);
  return hit == nullptr ? kNone : static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - labels);
}

uint32_t KeywordAutomaton::Step(uint32_t node, uint8_t byte) const {
  for (;;) {
    if (node == 0) return root_[byte];
    if (const uint32_t c = Child(node, byte); c != kNone) return c;
    node = fail_[node];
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
  if (out_[0] != kNone && take(out_[0])) return best;
  for (const char c : text) {
    node = Step(node, static_cast<uint8_t>(c));
    const uint32_t o = out_[node];
    if (o != kNone && take(o)) return best;
  }
  return best == below ? kNone : best;
}

size_t KeywordAutomaton::Bytes() const {
  return sizeof(*this) + first_.capacity() * sizeof(uint32_t) + label_.capacity() +
         fail_.capacity() * sizeof(uint32_t) + out_.capacity() * sizeof(uint32_t) +
         outputs_.capacity() * sizeof(Output) + same_.capacity() * sizeof(uint32_t);
}

}  // namespace zarvo::rules::index
