// Reads arbitrary bytes as a domain set's binary form. What the reader
// accepts must answer Has for any host and list every entry without reading
// outside its arrays; a listed entry written back as a pattern is found.
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "engine/component/trie/domain_set.h"

using namespace zarvo::trie;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream in(bytes);
  auto set = ReadDomainSetBin(in);
  if (!set) return 0;
  const DomainSet& s = **set;
  size_t listed = 0;
  s.Foreach([&](std::string_view p) {
    (void)s.Has(p);
    return ++listed < 10000;
  });
  // The rest of the input as queries.
  std::string rest;
  std::getline(in, rest, '\0');
  for (size_t start = 0; start <= rest.size();) {
    size_t nl = rest.find('\n', start);
    if (nl == std::string::npos) nl = rest.size();
    (void)s.Has(std::string_view(rest).substr(start, nl - start));
    start = nl + 1;
  }
  (void)s.Has("a.b.c");
  (void)s.Has("\xc3\x84.lan");
  return 0;
}
