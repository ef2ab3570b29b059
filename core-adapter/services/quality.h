// The IP-quality verdict of an exit address, reduced from the answers of
// outside IP-information services reached through the same exit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core-adapter/services/answer_json.h"
#include "engine/common/errors/errors.h"

namespace zarvo::coreadapter::services {

struct IPQuality {
  std::string IP;
  std::string Source;
  std::string Type;   // "residential", "business", "hosting", "mobile" or empty
  std::string Level;  // "good", "normal" or "risky"
  std::string Organization;
  uint32_t ASN = 0;
  bool IsProxy = false;
  bool IsVPN = false;
  bool IsTor = false;
  bool IsAbuser = false;
};

// The JSON object, keys in the record's order.
void appendIPQualityJSON(std::string& out, const IPQuality& q);

// True when v is a text naming the same address as ip (IPv4-mapped read as
// IPv4) and that address is public unicast.
bool qualityIPMatches(const AnswerValue* v, std::string_view ip);

// One source's answer about ip: the verdict, or the source's failure
// ("failed", "ip_mismatch", "rate_limited" or "no_type"). The body must be
// exactly one JSON object.
Result<IPQuality> parseIPQuality(std::string_view source, std::string_view ip, std::string_view body);

// A JSON number's decimal text, or a text's first run of ASCII digits, as
// an unsigned 32-bit number; 0 for anything else or digits that do not fit.
uint32_t qualityASN(const AnswerValue* v);

// Empty unless valid UTF-8 without control characters; else trimmed and
// cut to its first limit code points.
std::string cleanText(std::string_view s, size_t limit);

}  // namespace zarvo::coreadapter::services
