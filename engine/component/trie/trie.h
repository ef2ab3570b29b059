// DomainTrie maps domain patterns ("alpha.lan", "+.alpha.lan", ".alpha.lan",
// "*.alpha.lan", "web.*.lan") to values and finds the value for a host name.
// Labels are stored top-level domain first; at every level an exact label
// wins over "*", and "*" over the all-subdomains form.
//
// A trie is filled and optimised by one thread, then only searched, from any
// number of threads, without a lock. Search allocates nothing for host names
// up to kInlineHost bytes once lower-cased (every name a client can send).
//
// Layout: nodes live in one arena per trie. A node with one child points at
// it; a node with more keeps a hash table of child pointers. Optimize lays
// the nodes out again depth first, so a node and its own children usually
// share neighbouring cache lines: a lookup then costs about one table slot
// and one node fetch per level, which is what bounds it (not the CPU).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/component/trie/domain.h"

namespace zarvo::trie {

template <class T>
class DomainTrie;

namespace detail {

// A label held in 16 bytes: up to 12 bytes inline (nearly every DNS label a
// table is searched for), longer ones on the heap.
class Label {
 public:
  static constexpr size_t kInline = 12;

  Label() noexcept = default;
  explicit Label(std::string_view s) : size_(static_cast<uint32_t>(s.size())) {
    if (s.size() <= kInline) {
      std::memcpy(buf_, s.data(), s.size());
    } else {
      char* p = new char[s.size()];
      std::memcpy(p, s.data(), s.size());
      std::memcpy(buf_, &p, sizeof p);
    }
  }
  Label(const Label&) = delete;
  Label& operator=(const Label&) = delete;
  Label& operator=(Label&& o) noexcept {
    std::swap(size_, o.size_);
    char tmp[kInline];
    std::memcpy(tmp, buf_, kInline);
    std::memcpy(buf_, o.buf_, kInline);
    std::memcpy(o.buf_, tmp, kInline);
    return *this;
  }
  ~Label() {
    if (size_ > kInline) delete[] Heap();
  }

  std::string_view View() const noexcept { return {size_ <= kInline ? buf_ : Heap(), size_}; }
  bool operator==(std::string_view s) const noexcept {
    return s.size() == size_ && std::memcmp(size_ <= kInline ? buf_ : Heap(), s.data(), s.size()) == 0;
  }

 private:
  char* Heap() const noexcept {
    char* p;
    std::memcpy(&p, buf_, sizeof p);
    return p;
  }
  char buf_[kInline] = {};
  uint32_t size_ = 0;
};

// Children of a node with more than one child: open addressing with linear
// probing, at most half full, held inside the node. A slot keeps the
// label's hash beside the child, and the child keeps its own label, so a
// lookup reads the slot and then only the node it goes on with.
template <class N>
class ChildTable {
 public:
  bool Empty() const noexcept { return !slots_; }
  void Reset(size_t expected) {
    size_t cap = 4;
    while (cap < expected * 2) cap *= 2;
    slots_ = std::make_unique<Slot[]>(cap);
    mask_ = static_cast<uint32_t>(cap - 1);
    size_ = 0;
  }

  N* Find(std::string_view label) const noexcept {
    const uint64_t h = LabelHash(label);
    for (size_t i = h & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (!s.node) return nullptr;
      if (s.hash == h && s.node->label_ == label) return s.node;
    }
  }
  // The label must not be in the table yet.
  void Add(N* node) {
    if ((size_ + 1) * 2 > mask_ + 1) Grow(size_ + 1);
    Place(LabelHash(node->label_.View()), node);
    ++size_;
  }
  // The children in slot order.
  std::vector<N*> All() const {
    std::vector<N*> out;
    if (!slots_) return out;
    out.reserve(size_);
    for (size_t i = 0; i <= mask_; ++i)
      if (slots_[i].node) out.push_back(slots_[i].node);
    return out;
  }

 private:
  struct Slot {
    uint64_t hash = 0;
    N* node = nullptr;
  };

  void Grow(size_t expected) {
    std::vector<N*> all = All();
    Reset(expected);
    for (N* n : all) Place(LabelHash(n->label_.View()), n);
    size_ = static_cast<uint32_t>(all.size());
  }
  void Place(uint64_t h, N* node) {
    size_t i = h & mask_;
    while (slots_[i].node) i = (i + 1) & mask_;
    slots_[i] = Slot{h, node};
  }

  std::unique_ptr<Slot[]> slots_;
  uint32_t mask_ = 0;
  uint32_t size_ = 0;
};

}  // namespace detail

// One node per cache line (more for large values): what a search reads on
// its way through comes first, the value where a search ends.
template <class T>
class alignas(64) Node {
 public:
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // True when a pattern ends here and Data() is valid.
  bool Inited() const noexcept { return data_.has_value(); }
  const T& Data() const noexcept { return *data_; }

 private:
  friend class DomainTrie<T>;
  friend class detail::ChildTable<Node>;
  using Arena = std::deque<Node>;  // stable addresses

  const Node* Child(std::string_view label) const noexcept {
    if (!childMap_.Empty()) return childMap_.Find(label);
    return childNode_ && childNode_->label_ == label ? childNode_ : nullptr;
  }

  Node* GetOrMake(std::string_view label, Arena& arena) {
    if (auto* c = const_cast<Node*>(Child(label))) return c;
    Node* c = &arena.emplace_back();
    c->label_ = detail::Label(label);
    Adopt(c);
    return c;
  }

  // Links a new child: the single child while there is none, else both go
  // into the table.
  void Adopt(Node* c) {
    if (!childMap_.Empty()) {
      childMap_.Add(c);
    } else if (childNode_) {
      childMap_.Reset(2);
      childMap_.Add(childNode_);
      childMap_.Add(c);
      childNode_ = nullptr;
    } else {
      childNode_ = c;
    }
    if (c->label_ == "*") star_ = c;
    if (c->label_ == "") any_ = c;
  }

  std::vector<Node*> Children() const {
    if (!childMap_.Empty()) return childMap_.All();
    if (childNode_) return {childNode_};
    return {};
  }

  // Searches with the labels of `rest` (no labels left when empty); the
  // result is an inited node or none.
  const Node* Search(std::string_view rest) const noexcept {
    if (rest.empty()) return Inited() ? this : nullptr;
    size_t dot = rest.rfind('.');
    std::string_view last = dot == std::string_view::npos ? rest : rest.substr(dot + 1);
    std::string_view before = dot == std::string_view::npos ? std::string_view() : rest.substr(0, dot);
    if (const Node* c = Child(last)) {
      if (const Node* r = c->Search(before)) return r;
    }
    if (star_) {
      if (const Node* r = star_->Search(before)) return r;
    }
    // The empty label covers all remaining labels.
    if (any_ && any_->Inited()) return any_;
    return nullptr;
  }

  // Moves this node's content and, depth first, its subtree into `to`, a
  // node of the fresh arena: each node's children follow it closely.
  void MoveInto(Node& to, Arena& fresh) {
    to.label_ = std::move(label_);
    to.data_ = std::move(data_);
    std::vector<Node*> children = Children();
    // Sized once for all children: no growth while they are added.
    if (children.size() > 1) to.childMap_.Reset(children.size());
    for (Node* c : children) {
      Node& n = fresh.emplace_back();
      c->MoveInto(n, fresh);
      to.Adopt(&n);
    }
  }

  detail::Label label_;               // this node's label under its parent
  Node* childNode_ = nullptr;         // the single child when there is no table
  const Node* star_ = nullptr;        // the "*" child, kept so a miss costs no lookup
  const Node* any_ = nullptr;         // the empty-label ("+." and ".") child
  detail::ChildTable<Node> childMap_; // empty while the node has at most one child
  std::optional<T> data_;
};

template <class T>
class DomainTrie {
 public:
  // Lower-cased host names up to this size are searched without allocating.
  static constexpr size_t kInlineHost = 768;

  DomainTrie() : arena_(std::make_unique<Arena>()) { root_ = &arena_->emplace_back(); }
  DomainTrie(DomainTrie&&) noexcept = default;
  DomainTrie& operator=(DomainTrie&&) noexcept = default;

  // Adds a pattern; the pattern's validation error is returned unchanged. A
  // later insert of the same pattern replaces the value. A pattern with
  // more labels than a DNS name can have is refused (TooManyLabels): the
  // walks below recurse once per level.
  Result<void> Insert(std::string_view domain, T data) {
    auto labels = ValidAndSplitDomain(domain);
    if (!labels) return Fail(labels.error());
    std::span<const std::string> all(*labels);
    const bool marked = all.front() == "+" || all.front().empty();
    if (all.size() - (marked ? 1 : 0) > kMaxLabels) return Fail(TooManyLabels(all.size() - (marked ? 1 : 0)));
    if (all.front() == "+") {
      Store(all.subspan(1), data);  // the bare domain
      (*labels)[0].clear();         // and everything under it
    }
    Store(all, std::move(data));
    return {};
  }

  // The node holding the value for `host`, or none. A host that is not a
  // valid pattern, or starts with ".", finds nothing.
  const Node<T>* Search(std::string_view host) const noexcept {
    if (!root_) return nullptr;  // moved from
    switch (detail::ClassifyHost(host)) {
      case detail::HostForm::kPlain:
        return root_->Search(host);
      case detail::HostForm::kRefused:
        return nullptr;
      case detail::HostForm::kFull:
        break;
    }
    if (auto c = detail::CheckWritten(host); c.fault != detail::Fault::kNone) return nullptr;
    if (detail::IsLowerAscii(host)) return SearchLowered(host);
    char buf[kInlineHost];
    size_t n = detail::LowerInto(host, buf, sizeof buf);
    if (n <= sizeof buf) return SearchLowered(std::string_view(buf, n));
    std::string big(n, '\0');  // longer than any name a client can send
    detail::LowerInto(host, big.data(), big.size());
    return SearchLowered(big);
  }

  // Compaction after the last Insert: a node that kept one child keeps no
  // table, tables are rebuilt at their final size, labels get storage of
  // their own, and nodes are laid out depth first. Searches find the same.
  void Optimize() {
    if (!root_) return;
    auto fresh = std::make_unique<Arena>();
    Node<T>* root = &fresh->emplace_back();
    root_->MoveInto(*root, *fresh);
    arena_ = std::move(fresh);
    root_ = root;
  }

 private:
  using Arena = typename Node<T>::Arena;

  void Store(std::span<const std::string> labels, T data) {
    if (!root_) *this = DomainTrie();  // moved from: start again
    Node<T>* n = root_;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) n = n->GetOrMake(*it, *arena_);
    n->data_ = std::move(data);
  }

  const Node<T>* SearchLowered(std::string_view lowered) const noexcept {
    if (detail::CheckLabels(lowered).fault != detail::Fault::kNone) return nullptr;
    if (lowered.front() == '.') return nullptr;
    return root_->Search(lowered);
  }

  std::unique_ptr<Arena> arena_;
  Node<T>* root_ = nullptr;
};

}  // namespace zarvo::trie
