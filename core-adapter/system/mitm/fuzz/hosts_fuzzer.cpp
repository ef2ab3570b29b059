// Host entries and lists of the HTTPS debugging settings: the normal form
// parses back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "core-adapter/system/mitm/settings.h"
#include "core-adapter/system/mitm/target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zarvo::coreadapter::mitm;
  std::string in(reinterpret_cast<const char*>(data), size);
  if (auto t = parseMitmTarget(in)) {
    auto again = parseMitmTarget(t->listForm());
    if (!again || *again != *t) std::abort();
  }
  std::vector<std::string> entries;
  size_t i = 0;
  while (i <= in.size()) {
    size_t j = in.find('\n', i);
    if (j == std::string::npos) j = in.size();
    entries.push_back(in.substr(i, j - i));
    i = j + 1;
  }
  if (auto hosts = mitmHosts(entries)) {
    auto again = mitmHosts(*hosts);
    if (!again || *again != *hosts) std::abort();
  }
  (void)decodeMitmSettings(in);
  return 0;
}
