// DomainTrie maps domain patterns ("alpha.lan", "+.alpha.lan", ".alpha.lan",
// "*.alpha.lan", "web.*.lan") to values and finds the value for a host name.
// Labels are stored top-level domain first; at every level an exact label
// wins over "*", and "*" over the all-subdomains form.
//
// A trie is filled and optimised by one thread, then only searched, from any
// number of threads, without a lock. Search allocates nothing for host names
// up to kInlineHost bytes once lower-cased (every name a client can send).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/common/errors/errors.h"
#include "engine/component/trie/domain.h"

namespace zarvo::trie {

template <class T>
class DomainTrie;

template <class T>
class Node {
 public:
  Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // Children live on the heap, so the shortcuts to them survive a move.
  Node(Node&&) noexcept = default;
  Node& operator=(Node&&) noexcept = default;

  // True when a pattern ends here and Data() is valid.
  bool Inited() const noexcept { return data_.has_value(); }
  const T& Data() const noexcept { return *data_; }

 private:
  friend class DomainTrie<T>;

  struct LabelHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, std::unique_ptr<Node>, LabelHash, std::equal_to<>>;

  const Node* Child(std::string_view label) const noexcept {
    if (childMap_) {
      auto it = childMap_->find(label);
      return it == childMap_->end() ? nullptr : it->second.get();
    }
    return childNode_ && childStr_ == label ? childNode_.get() : nullptr;
  }

  Node* GetOrMake(std::string_view label) {
    if (auto* c = const_cast<Node*>(Child(label))) return c;
    auto made = std::make_unique<Node>();
    Node* c = made.get();
    if (childMap_) {
      childMap_->emplace(std::string(label), std::move(made));
    } else if (childNode_) {
      // A second child: the single inline child moves into a map.
      childMap_ = std::make_unique<Map>();
      childMap_->emplace(std::move(childStr_), std::move(childNode_));
      childStr_.clear();
      childMap_->emplace(std::string(label), std::move(made));
    } else {
      childNode_ = std::move(made);
      childStr_ = label;
    }
    if (label == "*") star_ = c;
    if (label.empty()) any_ = c;
    return c;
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

  void Optimize() {
    if (childNode_) {
      childStr_.shrink_to_fit();
      childNode_->Optimize();
    }
    if (!childMap_) return;
    if (childMap_->empty()) {
      childMap_.reset();
    } else if (childMap_->size() == 1) {
      auto it = childMap_->begin();
      childStr_ = it->first;
      childNode_ = std::move(it->second);
      childMap_.reset();
      Optimize();
    } else {
      // Rebuilt at its final size so lookups meet few collisions.
      auto fresh = std::make_unique<Map>();
      fresh->reserve(childMap_->size());
      for (auto& [label, child] : *childMap_) {
        child->Optimize();
        std::string key(label);
        fresh->emplace(std::move(key), std::move(child));
      }
      childMap_ = std::move(fresh);
    }
  }

  std::unique_ptr<Map> childMap_;      // none while the node has at most one child
  std::unique_ptr<Node> childNode_;    // the single child without a map
  std::string childStr_;               // its label
  const Node* star_ = nullptr;         // the "*" child, kept so a miss costs no lookup
  const Node* any_ = nullptr;          // the empty-label ("+." and ".") child
  std::optional<T> data_;
};

template <class T>
class DomainTrie {
 public:
  // Lower-cased host names up to this size are searched without allocating.
  static constexpr size_t kInlineHost = 768;

  DomainTrie() = default;
  DomainTrie(DomainTrie&&) noexcept = default;
  DomainTrie& operator=(DomainTrie&&) noexcept = default;

  // Adds a pattern; the pattern's validation error is returned unchanged. A
  // later insert of the same pattern replaces the value.
  Result<void> Insert(std::string_view domain, T data) {
    auto labels = ValidAndSplitDomain(domain);
    if (!labels) return Fail(labels.error());
    std::span<const std::string> all(*labels);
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
    if (auto c = detail::CheckWritten(host); c.fault != detail::Fault::kNone) return nullptr;
    if (detail::IsLowerAscii(host)) return SearchLowered(host);
    char buf[kInlineHost];
    size_t n = detail::LowerInto(host, buf, sizeof buf);
    if (n <= sizeof buf) return SearchLowered(std::string_view(buf, n));
    std::string big(n, '\0');  // longer than any name a client can send
    detail::LowerInto(host, big.data(), big.size());
    return SearchLowered(big);
  }

  // Compaction after the last Insert: one-entry maps become inline
  // children, maps are rebuilt at their final size. Searches find the same.
  void Optimize() { root_.Optimize(); }

 private:
  void Store(std::span<const std::string> labels, T data) {
    Node<T>* n = &root_;
    for (auto it = labels.rbegin(); it != labels.rend(); ++it) n = n->GetOrMake(*it);
    n->data_ = std::move(data);
  }

  const Node<T>* SearchLowered(std::string_view lowered) const noexcept {
    if (detail::CheckLabels(lowered).fault != detail::Fault::kNone) return nullptr;
    if (lowered.front() == '.') return nullptr;
    return root_.Search(lowered);
  }

  Node<T> root_;
};

}  // namespace zarvo::trie
