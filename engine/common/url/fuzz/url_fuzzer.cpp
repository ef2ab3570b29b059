// Parses arbitrary text as a URL; what parses must print to a URL whose
// printing settles, and the query and escaping helpers must round-trip.
// Text with a line break is also read as "base\nreference": resolving twice
// against an absolute base changes nothing more, and path joining holds up.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/common/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto u = zarvo::url::Parse(in)) {
    std::string s1 = u->String();
    (void)u->Hostname();
    (void)u->Port();
    (void)u->RequestURI();
    (void)u->Redacted();
    auto values = u->Query();
    auto again = zarvo::url::ParseQueryLenient(values.Encode());
    if (again.Encode() != values.Encode()) std::abort();
    // A printed URL may read back differently once (a path of "//x" without
    // a host prints as an authority, as in Go), but printing is stable from
    // then on.
    if (auto u2 = zarvo::url::Parse(s1)) {
      std::string s2 = u2->String();
      if (auto u3 = zarvo::url::Parse(s2)) {
        if (u3->String() != s2) std::abort();
      }
    }
  }
  if (auto nl = in.find('\n'); nl != std::string_view::npos) {
    auto base = zarvo::url::Parse(in.substr(0, nl));
    auto ref = zarvo::url::Parse(in.substr(nl + 1));
    if (base && ref) {
      zarvo::url::URL r = base->ResolveReference(*ref);
      if (base->IsAbs() && base->ResolveReference(r).String() != r.String()) std::abort();
      (void)base->JoinPath({std::string(in.substr(nl + 1)), "x/../y/"});
    }
  }
  (void)zarvo::url::ParseRequestURI(in);
  auto q = zarvo::url::QueryUnescape(zarvo::url::QueryEscape(in));
  if (!q || *q != in) std::abort();
  auto p = zarvo::url::PathUnescape(zarvo::url::PathEscape(in));
  if (!p || *p != in) std::abort();
  return 0;
}
