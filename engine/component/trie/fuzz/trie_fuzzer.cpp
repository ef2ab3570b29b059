// Inserts the first lines of the input as patterns and searches the rest as
// host names (arbitrary bytes, NUL and invalid UTF-8 included). A search
// finds the same before and after Optimize, finds only inited nodes, and
// finds nothing for a name that is not a valid pattern.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/component/trie/trie.h"

using namespace zarvo::trie;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t patterns = data[0] % 16;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string_view> lines;
  for (size_t start = 0; start <= in.size();) {
    size_t nl = in.find('\n', start);
    if (nl == std::string_view::npos) nl = in.size();
    lines.push_back(in.substr(start, nl - start));
    start = nl + 1;
  }

  DomainTrie<size_t> t;
  size_t i = 0;
  for (; i < lines.size() && i < patterns; ++i) {
    auto r = t.Insert(lines[i], i);
    // Insert refuses exactly what the check refuses, and names deeper than
    // any DNS name.
    auto labels = ValidAndSplitDomain(lines[i]);
    bool deep = false;
    if (labels) {
      const bool marked = labels->front() == "+" || labels->front().empty();
      deep = labels->size() - (marked ? 1 : 0) > kMaxLabels;
    }
    if (r.has_value() != (labels.has_value() && !deep)) abort();
  }
  std::vector<const Node<size_t>*> before;
  for (size_t k = 0; k < lines.size(); ++k) {
    const Node<size_t>* n = t.Search(lines[k]);
    if (n && !n->Inited()) abort();
    if (n) {
      auto labels = ValidAndSplitDomain(lines[k]);
      if (!labels || labels->front().empty()) abort();
    }
    before.push_back(n);
  }
  std::vector<size_t> values;
  for (auto* n : before) values.push_back(n ? n->Data() + 1 : 0);
  t.Optimize();
  for (size_t k = 0; k < lines.size(); ++k) {
    const Node<size_t>* n = t.Search(lines[k]);
    if ((n ? n->Data() + 1 : 0) != values[k]) abort();
  }
  return 0;
}
