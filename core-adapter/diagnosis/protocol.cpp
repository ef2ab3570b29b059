#include "core-adapter/diagnosis/protocol.h"

#include <unicode/uchar.h>

#include "engine/common/text/unicode.h"

namespace zarvo::coreadapter::diagnosis {

void emitEvent(const protocolEmitter& emit, const Clock& now, std::string id, std::string status,
               std::string message) {
  if (!emit) return;
  DiagnosisStep s;
  s.id = std::move(id);
  s.status = std::move(status);
  s.message = std::move(message);
  s.events.push_back({.at = reportTime(now()),
                      .status = s.status,
                      .message = s.message,
                      .packetTtlUnavailable = s.id == "node_tls"});
  emit(s);
}

std::string handshakeText(std::string_view s) {
  constexpr size_t kLimit = 192;
  std::string out;
  size_t kept = 0;
  while (!s.empty()) {
    auto [r, size] = text::DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(size));
    if (r <= 0x1f || (r >= 0x7f && r <= 0x9f)) continue;
    if (u_charType(static_cast<UChar32>(r)) == U_FORMAT_CHAR) continue;
    if (kept == kLimit) return out + "…";
    text::AppendRune(out, r);
    ++kept;
  }
  return out;
}

}  // namespace zarvo::coreadapter::diagnosis
