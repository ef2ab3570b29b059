/*
 * Writes and reads a type byte, address and port, with both directions resting on a size worked
 * out first. Append asks EncodedSize whether the destination can be written, and Parse asks
 * SizeFromPrefix how many bytes to expect. Parse ignores what follows the address and reports its
 * size, so callers can find the rest.
 */
#include "lib/socksaddr/socksaddr.h"

namespace zarvo::socksaddr {

const Error& ErrShort() {
  static const Error e("socks address: too short");
  return e;
}
const Error& ErrType() {
  static const Error e("socks address: unknown type");
  return e;
}

size_t EncodedSize(const netip::Destination& d) {
  if (d.IsIP()) return d.addr().Unmap().Is4() ? 1 + 4 + 2 : 1 + 16 + 2;
  if (d.IsName() && d.name().size() <= 255) return 1 + 1 + d.name().size() + 2;
  return 0;
}

Result<void> Append(std::vector<uint8_t>& out, const netip::Destination& d, Types t) {
  // Checked before the first push_back, so a refused destination leaves out untouched and a name's
  // length fits its one byte.
  if (EncodedSize(d) == 0) return Fail(Errorf("socks address: cannot encode {}", d.ToString()));
  if (d.IsIP()) {
    netip::Addr a = d.addr().Unmap();
    if (a.Is4()) {
      out.push_back(t.ipv4);
      auto b = a.As4();
      out.insert(out.end(), b.begin(), b.end());
    } else {
      out.push_back(t.ipv6);
      auto& b = a.As16();
      out.insert(out.end(), b.begin(), b.end());
    }
  } else {
    out.push_back(t.name);
    out.push_back(static_cast<uint8_t>(d.name().size()));
    out.insert(out.end(), d.name().begin(), d.name().end());
  }
  // High byte first: port 443 goes out as 1, 187.
  out.push_back(static_cast<uint8_t>(d.port() >> 8));
  out.push_back(static_cast<uint8_t>(d.port()));
  return {};
}

Result<size_t> SizeFromPrefix(std::span<const uint8_t> in, Types t) {
  if (in.empty()) return 0;
  if (in[0] == t.ipv4) return 1 + 4 + 2;
  if (in[0] == t.ipv6) return 1 + 16 + 2;
  // A length byte of 11 gives 1 + 1 + 11 + 2 = 15.
  if (in[0] == t.name) return in.size() < 2 ? 0 : 1 + 1 + size_t(in[1]) + 2;
  return Fail(ErrType());
}

Result<Parsed> Parse(std::span<const uint8_t> in, Types t) {
  auto n = SizeFromPrefix(in, t);
  if (!n) return Fail(n.error());
  // Zero must be caught before *n - 2 is used as an index.
  if (*n == 0 || in.size() < *n) return Fail(ErrShort());
  uint16_t port = uint16_t(in[*n - 2] << 8 | in[*n - 1]);
  Parsed p;
  p.size = *n;
  if (in[0] == t.ipv4) {
    p.dst = netip::Destination(netip::Addr::V4({in[1], in[2], in[3], in[4]}), port);
  } else if (in[0] == t.ipv6) {
    std::array<uint8_t, 16> b;
    std::copy(in.begin() + 1, in.begin() + 17, b.begin());
    p.dst = netip::Destination(netip::Addr::V6(b), port);
  } else {
    p.dst = netip::Destination::Name(std::string(reinterpret_cast<const char*>(in.data()) + 2, in[1]), port);
  }
  return p;
}

}  // namespace zarvo::socksaddr
