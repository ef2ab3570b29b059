/*
 * Converts DHCPv4 messages between Message and wire bytes, and builds the DISCOVER a client sends.
 * Parse checks the length once, reads the fixed fields by offset, then fills one Options list from
 * the options field and, if option 52 says so, from the file and sname fields. Marshal writes the
 * same layout in order, so each field's offset depends on everything before it having its exact
 * width. The typed getters on Message read that list on demand and check the value's length
 * themselves, since parsing accepts any length that fits.
 */
#include "lib/dhcpv4/dhcpv4.h"

#include <algorithm>
#include <exception>
#include <random>

namespace zarvo::dhcpv4 {
namespace {

constexpr std::array<uint8_t, 4> kMagicCookie = {99, 130, 83, 99};
// The two fields lie back to back: 44 + 64 = 108, and 108 + 128 = 236, which is kFixedSize, where
// the cookie starts.
constexpr size_t kSnameOff = 44, kSnameLen = 64;
constexpr size_t kFileOff = 108, kFileLen = 128;

const Error& ErrShort() {
  static const Error e{"dhcpv4: message too short"};
  return e;
}
const Error& ErrCookie() {
  static const Error e{"dhcpv4: bad magic cookie"};
  return e;
}
const Error& ErrOption() {
  static const Error e{"dhcpv4: option overflows the message"};
  return e;
}
const Error& ErrIPs() {
  static const Error e{"dhcpv4: address option length is not a multiple of 4"};
  return e;
}
const Error& ErrTooLong() {
  static const Error e{"dhcpv4: field too long"};
  return e;
}

// Big-endian read without a bounds check: the caller guarantees four bytes from off. The casts
// come before the shifts so that a first byte of 128 or more does not reach the sign bit of an
// int.
uint32_t U32(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint32_t>(b[off]) << 24 | static_cast<uint32_t>(b[off + 1]) << 16 |
         static_cast<uint32_t>(b[off + 2]) << 8 | b[off + 3];
}

netip::Addr V4At(std::span<const uint8_t> b, size_t off) {
  return netip::Addr::V4({b[off], b[off + 1], b[off + 2], b[off + 3]});
}

// A NUL-padded text field, cut at its first NUL.
std::string Field(std::span<const uint8_t> b) {
  // Without a NUL, end is b.end() and the whole field is the text.
  auto end = std::find(b.begin(), b.end(), uint8_t{0});
  return std::string(b.begin(), end);
}

// Options from an area: pads skipped, End stops, a missing End is tolerated.
Result<void> ParseOptions(std::span<const uint8_t> area, Options& out) {
  // The bytes 53 1 2 255 give option 53 with the value {2} and stop at End. Pad and End are single
  // bytes, so both are tested before a length is read.
  for (size_t i = 0; i < area.size();) {
    uint8_t code = area[i++];
    if (code == OptionPad) continue;
    if (code == OptionEnd) break;
    if (i >= area.size()) return Fail(ErrOption());
    size_t len = area[i++];
    // Compared with what is left after the length byte: a length of 4 with 3 bytes remaining
    // fails. This check keeps the subspan below inside the area.
    if (len > area.size() - i) return Fail(ErrOption());
    out.Append(code, area.subspan(i, len));
    i += len;
  }
  return {};
}

// Always writes four bytes, because the fields after it depend on the width. An IPv4-mapped IPv6
// address is written as its IPv4 form, and any other non-IPv4 address as 0.0.0.0.
void PutAddr(std::vector<uint8_t>& out, const netip::Addr& a) {
  netip::Addr u = a.Unmap();
  auto b = u.Is4() ? u.As4() : std::array<uint8_t, 4>{};
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

// The pointer refers into list_, so a later change to the options can invalidate it. An option
// present with an empty value gives a non-null pointer to an empty vector.
const std::vector<uint8_t>* Options::Get(uint8_t code) const {
  for (const auto& [c, v] : list_)
    if (c == code) return &v;
  return nullptr;
}

// Set and Append both look for the code first, so the list holds at most one entry per code and an
// existing option keeps its place.
void Options::Set(uint8_t code, std::vector<uint8_t> value) {
  for (auto& [c, v] : list_)
    if (c == code) {
      v = std::move(value);
      return;
    }
  list_.emplace_back(code, std::move(value));
}

void Options::Append(uint8_t code, std::span<const uint8_t> value) {
  for (auto& [c, v] : list_)
    if (c == code) {
      v.insert(v.end(), value.begin(), value.end());
      return;
    }
  list_.emplace_back(code, std::vector<uint8_t>(value.begin(), value.end()));
}

void Options::Remove(uint8_t code) {
  std::erase_if(list_, [code](const auto& p) { return p.first == code; });
}

std::span<const uint8_t> Message::HardwareAddr() const {
  // hlen can come from the wire and be as large as 255; the cap keeps the view inside chaddr.
  return std::span<const uint8_t>(chaddr).first(std::min<size_t>(hlen, chaddr.size()));
}

std::optional<uint8_t> Message::MessageType() const {
  const auto* v = options.Get(OptionDHCPMessageType);
  if (!v || v->size() != 1) return std::nullopt;
  return (*v)[0];
}

std::optional<netip::Addr> Message::ServerIdentifier() const {
  const auto* v = options.Get(OptionServerIdentifier);
  if (!v || v->size() != 4) return std::nullopt;
  return V4At(*v, 0);
}

Result<std::vector<netip::Addr>> Message::IPs(uint8_t code) const {
  std::vector<netip::Addr> out;
  const auto* v = options.Get(code);
  // An absent option is a success with no addresses, unlike a malformed one: 8 bytes give two
  // addresses, 6 bytes fail.
  if (!v) return out;
  if (v->size() % 4 != 0) return Fail(ErrIPs());
  for (size_t i = 0; i < v->size(); i += 4) out.push_back(V4At(*v, i));
  return out;
}

std::vector<netip::Addr> Message::DNS() const {
  auto ips = IPs(OptionDomainNameServer);
  return ips ? std::move(*ips) : std::vector<netip::Addr>{};
}

Message NewDiscoveryWithXid(std::span<const uint8_t> hwaddr, uint32_t xid) {
  Message m;
  m.op = OpcodeBootRequest;
  m.htype = HwTypeEthernet;
  // A longer address is cut to 16 bytes, and hlen records the length actually copied.
  size_t n = std::min(hwaddr.size(), m.chaddr.size());
  m.hlen = static_cast<uint8_t>(n);
  std::copy_n(hwaddr.begin(), n, m.chaddr.begin());
  m.xid = xid;
  m.flags = FlagBroadcast;
  m.options.Set(OptionDHCPMessageType, {MessageTypeDiscover});
  m.options.Set(OptionParameterRequestList,
                {OptionSubnetMask, OptionRouter, OptionDomainName, OptionDomainNameServer});
  return m;
}

Result<Message> NewDiscovery(std::span<const uint8_t> hwaddr) {
  uint32_t xid = 0;
  try {
    // A transaction id others cannot guess, so forged offers do not match.
    std::random_device rd;
    xid = static_cast<uint32_t>(rd());
  } catch (const std::exception& e) {
    // std::random_device reports a missing source by throwing, which becomes an error result here.
    return Fail(Error(std::string("could not get random number: ") + e.what()));
  }
  return NewDiscoveryWithXid(hwaddr, xid);
}

Result<std::vector<uint8_t>> Marshal(const Message& m) {
  // Checked first because the resize calls below would otherwise silently cut an overlong text.
  if (m.sname.size() > kSnameLen || m.file.size() > kFileLen) return Fail(ErrTooLong());
  std::vector<uint8_t> out;
  out.reserve(kMinSendSize);
  out.push_back(m.op);
  out.push_back(m.htype);
  out.push_back(m.hlen);
  out.push_back(m.hops);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(m.xid >> s));
  out.push_back(static_cast<uint8_t>(m.secs >> 8));
  out.push_back(static_cast<uint8_t>(m.secs));
  out.push_back(static_cast<uint8_t>(m.flags >> 8));
  out.push_back(static_cast<uint8_t>(m.flags));
  for (const netip::Addr* a : {&m.ciaddr, &m.yiaddr, &m.siaddr, &m.giaddr}) PutAddr(out, *a);
  out.insert(out.end(), m.chaddr.begin(), m.chaddr.end());
  out.insert(out.end(), m.sname.begin(), m.sname.end());
  // Pads sname with NULs up to offset 108, where file must start; the resize after file does the
  // same up to the cookie.
  out.resize(kSnameOff + kSnameLen);
  out.insert(out.end(), m.file.begin(), m.file.end());
  out.resize(kFileOff + kFileLen);
  out.insert(out.end(), kMagicCookie.begin(), kMagicCookie.end());
  for (const auto& [code, value] : m.options.All()) {
    // Neither code has a length byte on the wire, so neither can be written as an option with a
    // value.
    if (code == OptionPad || code == OptionEnd) continue;
    // Longer values are split over several instances (RFC 3396).
    size_t i = 0;
    // The body runs at least once, so an empty value is still sent, with length 0. A value of 300
    // bytes goes out as 255 and then 45, which ParseOptions joins again.
    do {
      size_t n = std::min<size_t>(255, value.size() - i);
      out.push_back(code);
      out.push_back(static_cast<uint8_t>(n));
      out.insert(out.end(), value.begin() + static_cast<ptrdiff_t>(i),
                 value.begin() + static_cast<ptrdiff_t>(i + n));
      i += n;
    } while (i < value.size());
  }
  out.push_back(OptionEnd);
  if (out.size() < kMinSendSize) out.resize(kMinSendSize, 0);
  return out;
}

Result<Message> Parse(std::span<const uint8_t> wire) {
  // At least 236 + 4 = 240 bytes; the fixed offsets read below rely on this.
  if (wire.size() < kFixedSize + kMagicCookie.size()) return Fail(ErrShort());
  Message m;
  m.op = wire[0];
  m.htype = wire[1];
  m.hlen = wire[2];
  m.hops = wire[3];
  m.xid = U32(wire, 4);
  m.secs = static_cast<uint16_t>(wire[8] << 8 | wire[9]);
  m.flags = static_cast<uint16_t>(wire[10] << 8 | wire[11]);
  m.ciaddr = V4At(wire, 12);
  m.yiaddr = V4At(wire, 16);
  m.siaddr = V4At(wire, 20);
  m.giaddr = V4At(wire, 24);
  std::copy_n(wire.begin() + 28, 16, m.chaddr.begin());
  auto sname = wire.subspan(kSnameOff, kSnameLen);
  auto file = wire.subspan(kFileOff, kFileLen);
  if (!std::equal(kMagicCookie.begin(), kMagicCookie.end(), wire.begin() + kFixedSize)) return Fail(ErrCookie());
  if (auto r = ParseOptions(wire.subspan(kFixedSize + kMagicCookie.size()), m.options); !r) return Fail(r.error());

  // Option overload: the file and sname fields carry options too (RFC 2131
  // 4.1: options field first, then file, then sname).
  uint8_t overload = 0;
  // Read once, before file and sname are parsed, so an option 52 found inside those fields cannot
  // change which of them are read. Bit 1 means file and bit 2 sname, so 3 means both.
  if (const auto* o = m.options.Get(OptionOverload); o && o->size() == 1) overload = (*o)[0];
  if (overload & 1) {
    // Appends to the same list, so an option begun in the options field can continue here. The
    // text member stays empty when its field carries options.
    if (auto r = ParseOptions(file, m.options); !r) return Fail(r.error());
  } else {
    m.file = Field(file);
  }
  if (overload & 2) {
    if (auto r = ParseOptions(sname, m.options); !r) return Fail(r.error());
  } else {
    m.sname = Field(sname);
  }
  return m;
}

}  // namespace zarvo::dhcpv4
