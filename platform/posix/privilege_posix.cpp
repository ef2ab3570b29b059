/*
 * Tells whether the process may administer the network. An effective user id of 0 settles it at
 * once; otherwise the text of /proc/self/status goes to the CapEff parser. A status that cannot be
 * read or parsed counts as no.
 */
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/privilege.h"

namespace zarvo::platform {

namespace {
constexpr unsigned kCapNetAdmin = 12;  // bit of CAP_NET_ADMIN in the capability masks
}  // namespace

// Returns nothing for a missing or malformed CapEff line, which keeps "unknown" apart from a bit
// that is clear.
std::optional<bool> NetAdminInCapEff(std::string_view status) {
  constexpr std::string_view kKey = "CapEff:";
  size_t pos = 0;
  while (pos < status.size()) {
    size_t end = status.find('\n', pos);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(pos, end - pos);
    pos = end + 1;
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    // 64 bits in hexadecimal (16 digits on current kernels).
    if (line.empty() || line.size() > 16) return std::nullopt;
    uint64_t mask = 0;
    for (char c : line) {
      unsigned d;
      if (c >= '0' && c <= '9') {
        d = static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<unsigned>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<unsigned>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
      // A digit brings in four bits, so 16 digits just fill the mask. "0000000000001000" gives
      // 0x1000, where bit 12 is set, and the answer is true.
      mask = (mask << 4) | d;
    }
    return ((mask >> kCapNetAdmin) & 1U) != 0;
  }
  return std::nullopt;
}

bool CanAdministerNetwork() {
  if (::geteuid() == 0) return true;
  std::ifstream in("/proc/self/status");
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  return NetAdminInCapEff(text.str()).value_or(false);
}

}  // namespace zarvo::platform
