// GeoSite and GeoIP list decoding from arbitrary bytes: an error or a list,
// and what decodes builds matchers that answer (or refuse) without fault.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/component/geodata/router/condition.h"
#include "engine/component/geodata/router/geodata.h"

using namespace zarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto l = router::UnmarshalGeoSiteList(in)) {
    for (const auto& e : l->Entry) {
      for (auto* build : {&router::NewSuccinctMatcherGroup, &router::NewMphMatcherGroup}) {
        // A hostile list makes the MPH build search up to its bound: keep
        // the inputs small enough for that to stay quick.
        if (build == &router::NewMphMatcherGroup && e.Domain.size() > 16) continue;
        if (auto m = (*build)(e.Domain)) {
          (*m)->ApplyDomain(e.CountryCode);
          (*m)->ApplyDomain(in.substr(0, 64));
          if ((*m)->Count() != static_cast<int>(e.Domain.size())) abort();
        }
      }
    }
  }
  if (auto l = router::UnmarshalGeoIPList(in)) {
    for (const auto& e : l->Entry) {
      if (auto m = router::NewGeoIPMatcher(e.Cidr)) {
        for (const auto& c : e.Cidr) {
          if (c.Ip.size() == 4) {
            auto a = netip::Addr::V4({uint8_t(c.Ip[0]), uint8_t(c.Ip[1]), uint8_t(c.Ip[2]), uint8_t(c.Ip[3])});
            if (!(*m)->Match(a)) abort();  // every range holds its own address
          }
        }
      }
    }
  }
  return 0;
}
