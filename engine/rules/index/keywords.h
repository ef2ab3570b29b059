// Many keywords searched in one pass over a text: an Aho-Corasick automaton
// whose answer is the lowest keyword number that occurs in the text (the
// number is the keyword's place in the list it was built from).
//
// Texts and keywords are bytes, compared as they are (no case folding; NUL
// and bytes above 0x7f are ordinary labels), as DOMAIN-KEYWORD tests a host.
// An empty keyword occurs in every text, the empty one included.
//
// Layout: the trie's nodes are numbered breadth first, so the children of
// a node are consecutive; a node holds its first child's number and their
// count, its failure link and the first keyword ending at it or at one of
// its failure suffixes (one 16-byte record, a quarter of a cache line),
// and the edge bytes sit apart, a node's children's side by side. The
// root's children are a full table. A search takes one step per text byte
// (failure links amortised) and reads a node's keywords only where one
// ends, so it costs O(text length + keywords found), and less: a keyword
// chain whose lowest number cannot improve the answer is not walked.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace zarvo::rules::index {

class KeywordAutomaton {
 public:
  static constexpr uint32_t kNone = UINT32_MAX;

  KeywordAutomaton() = default;
  // Keyword i of `keywords` has the number i; the texts are not kept.
  explicit KeywordAutomaton(std::span<const std::string_view> keywords);

  // The lowest number n with from <= n < below whose keyword occurs in
  // text, kNone when there is none.
  uint32_t Lowest(std::string_view text, uint32_t from = 0, uint32_t below = kNone) const;

  bool empty() const { return count_ == 0; }
  size_t Nodes() const { return nodes_.size(); }
  size_t Bytes() const;

 private:
  // The keywords ending at a node or at one of its failure suffixes form a
  // chain of these (from the longest down); `lowest` is the lowest number
  // on the chain from here on.
  struct Output {
    uint32_t number;  // the lowest number with this text
    uint32_t next;    // next output on the chain, kNone at its end
    uint32_t lowest;
  };

  uint32_t Child(uint32_t node, uint8_t byte) const;
  uint32_t Step(uint32_t node, uint8_t byte) const;

  struct Node {
    uint32_t first;     // first child
    uint32_t children;  // their count
    uint32_t fail;
    uint32_t out;  // first output, kNone for none
  };

  uint32_t count_ = 0;
  std::array<uint32_t, 256> root_{};  // the root's child per byte, 0 for none
  std::vector<Node> nodes_;
  // Per node the byte of its edge, then kPad spare bytes (a search reads
  // edge bytes eight at a time).
  static constexpr size_t kPad = 8;
  std::vector<uint8_t> label_;
  std::vector<Output> outputs_;
  // Per number the next higher number with the same text, kNone for none.
  std::vector<uint32_t> same_;
};

}  // namespace zarvo::rules::index
