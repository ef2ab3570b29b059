/*
 * Turns one HTTP response into a DNS message, stopping at the first check that fails: status,
 * unpacking, then id.
 */
#include "engine/dns/doh_decode.h"

#include "engine/common/text/format.h"
#include "lib/dnsmsg/errors.h"

namespace zarvo::dns {

Result<dnsmsg::Msg> DecodeDoHResponse(std::string_view server, int status, std::span<const uint8_t> body) {
  if (status != 200) return Fail(text::Errorf("expected status %d, got %d from %s", 200, status, server));
  auto m = dnsmsg::Unpack(body);
  if (!m) {
    const std::string_view shown(reinterpret_cast<const char*>(body.data()), body.size());
    return Fail(text::Errorf("unpacking response from %s: body is %s: %w", server, shown, m.error()));
  }
  // Queries leave with id 0, so another id cannot belong to this exchange.
  if (m->id != 0) return Fail(dnsmsg::ErrId());
  return m;
}

}  // namespace zarvo::dns
