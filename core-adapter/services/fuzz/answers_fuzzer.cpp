// The readers of outside answers on one input: the echo's four forms, the
// metadata service's object and every quality source's. Nothing may crash;
// any address given back is public unicast, and every text kept is at most
// 200 code points of valid UTF-8 without control characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core-adapter/services/egress.h"
#include "core-adapter/services/quality.h"
#include "engine/common/netip/netip.h"
#include "engine/common/text/unicode.h"

namespace {

using namespace zarvo;
using namespace zarvo::coreadapter::services;

void CheckIP(const std::string& ip) {
  auto a = netip::ParseAddr(ip);
  if (!a || !a->IsGlobalUnicast() || a->Unmap().IsPrivate()) std::abort();
}

void CheckText(const std::string& t) {
  if (!text::ValidUTF8(t) || text::RuneCount(t) > 200) std::abort();
  for (size_t i = 0; i < t.size();) {
    const text::DecodedRune d = text::DecodeRune(std::string_view(t).substr(i));
    if (d.rune <= 0x1F || (d.rune >= 0x7F && d.rune <= 0x9F)) std::abort();
    i += static_cast<size_t>(d.size);
  }
}

void CheckQuality(const IPQuality& q) {
  CheckText(q.Organization);
  if (q.Level != "good" && q.Level != "normal" && q.Level != "risky") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto echo = parseEgressResponse(in)) {
    CheckIP(echo->ip);
    if (!echo->countryCode.empty() && echo->countryCode.size() != 2) std::abort();
  }
  for (const char* ip : {"203.0.113.9", "2001:db8::9"}) {
    if (auto m = parseEgressMetadata(in, ip)) {
      CheckIP(m->IP);
      for (const std::string* t : {&m->Organization, &m->Country, &m->Region, &m->City}) CheckText(*t);
      if (m->RiskScore && (*m->RiskScore < 0 || *m->RiskScore > 100)) std::abort();
      if (m->Quality) CheckQuality(*m->Quality);
    }
    for (const char* source : {"identMe", "ipApiCom", "ipQuery", "ipLocate", "ipApiIs", "proxyCheck"})
      if (auto q = parseIPQuality(source, ip, in)) CheckQuality(*q);
  }
  return 0;
}
