// A remote rule-set request on arbitrary JSON bytes: the payload decoder,
// the checks of resources.prepareRule with the address and header rules,
// and the cache path. Whatever is accepted is safe to put on the wire (an
// http or https address with a host and no fragment; at most 32 header
// names of token characters, values without line breaks, 16 KiB in all)
// and names a cache file inside the providers folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core-adapter/resources/remoterules.h"

using namespace zarvo::coreadapter::resources;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto u = remoteRuleURL(in)) {
    Check(u->scheme == "http" || u->scheme == "https");
    Check(!u->Hostname().empty() && u->fragment.empty());
  }
  auto req = decodeRemoteRuleRequest(in);
  if (!req) return 0;
  auto checked = checkRemoteRuleRequest(*req);
  if (!checked) return 0;
  Check(checked->target.scheme == "http" || checked->target.scheme == "https");
  Check(checked->headers.size() <= 32);
  size_t total = 0;
  for (const auto& [name, values] : checked->headers) {
    Check(!name.empty() && name.size() <= 128 && !values.empty() && values.size() <= 16);
    Check(canonicalRuleHeaderName(name).size() == name.size());
    total += name.size();
    for (const auto& v : values) {
      Check(v.find_first_of("\r\n") == std::string::npos);
      total += v.size();
    }
    Check(name != "host" && name != "proxy-authorization");
  }
  Check(total <= 16384);
  if (auto path = req->cachePath(checked->headers)) {
    Check(path->starts_with("providers/") && path->find("..") == std::string::npos);
  }
  return 0;
}
