// Builds an overlay record from the input (fields split at NUL bytes) and
// renders it: a rendered document already holds the forced flags, with
// exactly one `no_tun` and one `bind_device` in its `[flags]` table and no
// raw control character or DEL inside a string; forcing the flags on any
// text is idempotent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/component/easytier/easytier.h"

namespace {

std::vector<std::string> Fields(std::string_view in) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t nul = in.find('\0', start);
    out.emplace_back(in.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return out;
}

std::optional<bool> Opt(uint8_t bits, int i) {
  switch ((bits >> (2 * i)) & 3) {
    case 1: return false;
    case 2: return true;
    default: return std::nullopt;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using zarvo::easytier::ApplyRequiredFlags;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string once = ApplyRequiredFlags(in);
  if (ApplyRequiredFlags(once) != once) std::abort();
  if (size < 2) return 0;
  const uint8_t bits = data[0], more = data[1];
  auto f = Fields(in.substr(2));
  auto at = [&](size_t i) { return i < f.size() ? f[i] : std::string(); };
  zarvo::easytier::Config c;
  c.NetworkName = at(0);
  c.NetworkSecret = at(1);
  c.Hostname = at(2);
  c.IPv4 = at(3);
  c.DHCP = bits & 1;
  if (!at(4).empty()) c.Peers = {at(4)};
  if (!at(5).empty()) c.Peers.push_back(at(5));
  if (!at(6).empty()) c.Listeners = {at(6)};
  c.NoListener = Opt(more, 0);
  c.SecureMode = Opt(more, 1);
  c.AcceptDNS = Opt(more, 2);
  c.LocalPrivateKey = at(7);
  c.LocalPublicKey = at(8);
  c.EncryptionAlgorithm = at(9);
  c.TLDDNSZone = at(10);
  if (!at(11).empty()) c.ProxyNetworks = {at(11)};
  c.MTU = static_cast<int8_t>(bits);
  auto t = c.RenderTOML();
  if (!t) return 0;
  if (t->empty() || t->back() != '\n') std::abort();
  if (ApplyRequiredFlags(*t) != *t) std::abort();
  // Inside `[flags]` (the last table) each forced key appears once.
  const size_t flags = t->rfind("\n[flags]\n");
  if (flags == std::string::npos) std::abort();
  std::string_view tail = std::string_view(*t).substr(flags);
  auto count = [&](std::string_view line) {
    size_t n = 0;
    for (size_t p = 0; (p = tail.find(line, p)) != std::string_view::npos; ++p) ++n;
    return n;
  };
  if (count("\nno_tun = true\n") != 1 || count("\nbind_device = false\n") != 1) std::abort();
  for (unsigned char ch : *t)
    if ((ch < 0x20 && ch != '\n') || ch == 0x7f) std::abort();
  return 0;
}
