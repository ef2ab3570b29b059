/*
 * Turns version 5 commands into bytes and back, and moves UDP payloads that may span several
 * datagrams. Decoding starts with ReadCommandHead, whose type picks the body reader; head and body
 * advance the same Reader, so fields must be read in wire order. Sending runs from SendPacket,
 * through Fragment where a packet is too long, to EncodePacket, while received Packets go through
 * Defragger until one is whole. A Defragger guards its bags with its own mutex and charges their
 * bytes to a ByteBudget that several reassemblers may share.
 */
#include "engine/transport/tuic/v5/protocol.h"

#include <fmt/format.h>

#include "engine/common/text/format.h"
#include "lib/quic/io/io.h"

namespace zarvo::tuic::v5 {

using async::Task;

std::string CommandTypeString(uint8_t t) {
  switch (t) {
    case Authenticate:
      return "Authenticate";
    case Connect:
      return "Connect";
    case PacketType:
      return "Packet";
    case Dissociate:
      return "Dissociate";
    case Heartbeat:
      return "Heartbeat";
    default:
      return fmt::format("UnknowCommand: {:#x}", t);
  }
}

std::string Address::String() const {
  if (type == kAddrDomain) {
    // addr[0] is the length byte, so the name starts at index 1; the empty check keeps begin() + 1
    // from passing the end.
    std::string name = addr.empty() ? std::string() : std::string(addr.begin() + 1, addr.end());
    if (name.find(':') != std::string::npos) name = "[" + name + "]";
    return name + ":" + std::to_string(port);
  }
  // The family follows from the number of bytes, not from type, so an Address of type none with no
  // bytes ends at the fallback text.
  if (addr.size() == 4) return netip::AddrPort(netip::Addr::V4({addr[0], addr[1], addr[2], addr[3]}), port).ToString();
  if (addr.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::copy(addr.begin(), addr.end(), a.begin());
    return "[" + netip::Addr::V6(a).ToString() + "]:" + std::to_string(port);
  }
  return "invalid AddrPort";
}

netip::Destination Address::ToDestination() const {
  if (type == kAddrDomain) {
    std::string name = addr.empty() ? std::string() : std::string(addr.begin() + 1, addr.end());
    return netip::Destination::FromHost(name, port);
  }
  if (addr.size() == 4) return {netip::Addr::V4({addr[0], addr[1], addr[2], addr[3]}), port};
  if (addr.size() == 16) {
    std::array<uint8_t, 16> a{};
    std::copy(addr.begin(), addr.end(), a.begin());
    return {netip::Addr::V6(a).Unmap(), port};
  }
  return {};
}

Result<uint8_t> Reader::Byte() {
  if (pos_ >= b_.size()) return Fail(errs::EOF_());
  return b_[pos_++];
}

Result<uint16_t> Reader::U16() {
  auto t = Take(2);
  if (!t) return Fail(t.error());
  // High byte first: 0x01 0xBB gives 1 * 256 + 187 = 443.
  return static_cast<uint16_t>(((*t)[0] << 8) | (*t)[1]);
}

Result<net::ConstBytes> Reader::Take(size_t n) {
  // Zero bytes succeed even at the end of the input, which lets an empty domain name or a Packet
  // without data read as valid.
  if (n == 0) return net::ConstBytes{};
  const size_t left = b_.size() - pos_;
  if (left == 0) return Fail(errs::EOF_());
  if (left < n) {
    // A short item uses up what is left, so the next Byte fails with EOF instead of returning the
    // middle of a broken item.
    pos_ = b_.size();
    return Fail(errs::UnexpectedEOF());
  }
  auto out = b_.subspan(pos_, n);
  pos_ += n;
  return out;
}

Result<CommandHead> ReadCommandHead(Reader& r) {
  CommandHead h;
  auto v = r.Byte();
  if (!v) return Fail(v.error());
  h.ver = *v;
  auto t = r.Byte();
  if (!t) return Fail(t.error());
  h.type = *t;
  return h;
}

Result<Address> ReadAddress(Reader& r) {
  Address a;
  auto t = r.Byte();
  if (!t) return Fail(t.error());
  a.type = *t;
  switch (a.type) {
    case kAddrDomain: {
      auto l = r.Byte();
      if (!l) return Fail(l.error());
      // The length byte stays in front of the name, so WriteAddress and ToSocksAddr can copy addr
      // as it is. The name "abc" is held as 3, 'a', 'b', 'c'.
      a.addr.push_back(*l);
      auto name = r.Take(*l);
      if (!name) return Fail(name.error());
      a.addr.insert(a.addr.end(), name->begin(), name->end());
      break;
    }
    case kAddrIPv4:
    case kAddrIPv6: {
      auto b = r.Take(a.type == kAddrIPv4 ? 4 : 16);
      if (!b) return Fail(b.error());
      a.addr.assign(b->begin(), b->end());
      break;
    }
    // An unknown type is accepted with an empty addr and still has its port read below.
    // ConnectWireSize counts the same bytes for it, and the two must stay in step.
    default:
      break;
  }
  if (a.type == kAddrNone) return a;
  auto p = r.U16();
  if (!p) return Fail(p.error());
  a.port = *p;
  return a;
}

namespace {
Result<void> CheckType(const CommandHead& h, uint8_t want) {
  if (h.type != want) return Fail(text::Errorf("error command type: %s", CommandTypeString(h.type)));
  return {};
}
}  // namespace

Result<AuthenticateCmd> ReadAuthenticateWithHead(const CommandHead& h, Reader& r) {
  if (auto c = CheckType(h, Authenticate); !c) return Fail(c.error());
  AuthenticateCmd a;
  auto u = r.Take(16);
  if (!u) return Fail(u.error());
  std::copy(u->begin(), u->end(), a.uuid.begin());
  auto t = r.Take(32);
  if (!t) return Fail(t.error());
  std::copy(t->begin(), t->end(), a.token.begin());
  return a;
}

Result<Address> ReadConnectWithHead(const CommandHead& h, Reader& r) {
  if (auto c = CheckType(h, Connect); !c) return Fail(c.error());
  return ReadAddress(r);
}

Result<Packet> ReadPacketWithHead(const CommandHead& h, Reader& r) {
  if (auto c = CheckType(h, PacketType); !c) return Fail(c.error());
  Packet p;
  auto assoc = r.U16();
  if (!assoc) return Fail(assoc.error());
  p.assocID = *assoc;
  auto id = r.U16();
  if (!id) return Fail(id.error());
  p.pktID = *id;
  auto total = r.Byte();
  if (!total) return Fail(total.error());
  p.fragTotal = *total;
  auto fid = r.Byte();
  if (!fid) return Fail(fid.error());
  p.fragID = *fid;
  auto size = r.U16();
  if (!size) return Fail(size.error());
  p.size = *size;
  auto addr = ReadAddress(r);
  if (!addr) return Fail(addr.error());
  p.addr = std::move(*addr);
  // The declared size decides how much is taken: bytes after it stay in the Reader, and fewer
  // bytes fail the whole Packet. For a fragment it is the length of this piece, not of the joined
  // payload.
  auto data = r.Take(p.size);
  if (!data) return Fail(data.error());
  p.data.assign(data->begin(), data->end());
  return p;
}

Result<uint16_t> ReadDissociateWithHead(const CommandHead& h, Reader& r) {
  if (auto c = CheckType(h, Dissociate); !c) return Fail(c.error());
  return r.U16();
}

Result<void> ReadHeartbeatWithHead(const CommandHead& h, Reader&) { return CheckType(h, Heartbeat); }

Result<Packet> ReadPacket(Reader& r) {
  auto h = ReadCommandHead(r);
  if (!h) return Fail(h.error());
  return ReadPacketWithHead(*h, r);
}

// Adds up head (2), address type (1), address and port (2) without looking at the head's values. A
// domain of 11 bytes gives 2 + 1 + 1 + 11 + 2 = 17, which can be told once the fourth byte, the
// name length, is there.
size_t ConnectWireSize(net::ConstBytes b) {
  if (b.size() < 3) return 0;
  switch (b[2]) {
    case kAddrDomain:
      return b.size() < 4 ? 0 : 2 + 1 + 1 + b[3] + 2;
    case kAddrIPv4:
      return 2 + 1 + 4 + 2;
    case kAddrIPv6:
      return 2 + 1 + 16 + 2;
    case kAddrNone:
      return 3;
    default:
      return 2 + 1 + 2;
  }
}

Task<Result<Address>> ReadConnect(std::shared_ptr<net::BufferedConn> c) {
  // Three bytes reach the address type and are also the full length of a Connect of type none, so
  // the first Peek does not wait for bytes the shortest command lacks.
  size_t want = 3;
  for (;;) {
    auto peek = co_await c->Peek(want);
    if (!peek) co_return Fail(peek.error());
    const size_t need = ConnectWireSize(*peek);
    // With three bytes in hand, 0 means a domain whose length byte is still to come, so a fourth
    // byte settles it.
    if (need == 0) {
      want = 4;
      continue;
    }
    // An IPv4 target asks for 3 bytes, learns that it needs 9, and peeks again for 9 before
    // parsing.
    if (need > peek->size()) {
      want = need;
      continue;
    }
    Reader r(peek->first(need));
    auto h = ReadCommandHead(r);
    if (!h) co_return Fail(h.error());
    auto a = ReadConnectWithHead(*h, r);
    if (!a) co_return Fail(a.error());
    // Discard comes after the parse, so a command that fails to parse stays in the buffer. The
    // Address has copied its bytes by then and does not depend on the peeked view.
    auto d = co_await c->Discard(need);
    if (!d) co_return Fail(d.error());
    co_return std::move(*a);
  }
}

namespace {
void PutU16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
}  // namespace

// The mirror of ReadAddress. For a domain, addr must already begin with the length byte, since
// none is added here; type none is one byte with neither address nor port.
void WriteAddress(const Address& a, std::vector<uint8_t>& out) {
  out.push_back(a.type);
  if (a.type == kAddrNone) return;
  out.insert(out.end(), a.addr.begin(), a.addr.end());
  PutU16(out, a.port);
}

std::vector<uint8_t> EncodeAuthenticate(const AuthenticateCmd& a) {
  std::vector<uint8_t> out{kVersion, Authenticate};
  out.insert(out.end(), a.uuid.begin(), a.uuid.end());
  out.insert(out.end(), a.token.begin(), a.token.end());
  return out;
}

std::vector<uint8_t> EncodeConnect(const Address& a) {
  std::vector<uint8_t> out{kVersion, Connect};
  WriteAddress(a, out);
  return out;
}

// Appends to out without clearing it, and writes p.size as given. The caller must have set it to
// p.data.size(), or ReadPacketWithHead cuts the data in the wrong place.
void EncodePacket(const Packet& p, std::vector<uint8_t>& out) {
  out.push_back(kVersion);
  out.push_back(PacketType);
  PutU16(out, p.assocID);
  PutU16(out, p.pktID);
  out.push_back(p.fragTotal);
  out.push_back(p.fragID);
  PutU16(out, p.size);
  WriteAddress(p.addr, out);
  out.insert(out.end(), p.data.begin(), p.data.end());
}

std::vector<uint8_t> EncodeDissociate(uint16_t assocID) {
  std::vector<uint8_t> out{kVersion, Dissociate};
  PutU16(out, assocID);
  return out;
}

std::vector<uint8_t> EncodeHeartbeat() { return {kVersion, Heartbeat}; }

namespace {
Result<Address> DomainAddress(std::string_view host, uint16_t port) {
  if (host.size() > 255) return Fail(Errorf("tuic: host name of {} bytes is longer than 255", host.size()));
  Address a;
  a.type = kAddrDomain;
  a.addr.push_back(static_cast<uint8_t>(host.size()));
  a.addr.insert(a.addr.end(), host.begin(), host.end());
  a.port = port;
  return a;
}
}  // namespace

Result<Address> NewAddress(const constant::Metadata& m) {
  if (!m.Host.empty()) return DomainAddress(m.Host, m.DstPort);
  if (m.DstIP.IsValid()) {
    // A mapped address stays IPv6 here (only NewAddressAddrPort unmaps).
    Address a;
    if (m.DstIP.Is4()) {
      const auto b = m.DstIP.As4();
      a.type = kAddrIPv4;
      a.addr.assign(b.begin(), b.end());
    } else {
      const auto& b = m.DstIP.As16();
      a.type = kAddrIPv6;
      a.addr.assign(b.begin(), b.end());
    }
    a.port = m.DstPort;
    return a;
  }
  // With neither a host nor a valid IP the result is a domain of length 0, not an error: on the
  // wire, type 0, length 0, then the port.
  return DomainAddress("", m.DstPort);
}

Address NewAddressAddrPort(const netip::AddrPort& ap) {
  Address a;
  const netip::Addr ip = ap.addr().Unmap();
  if (ip.Is4()) {
    const auto b = ip.As4();
    a.type = kAddrIPv4;
    a.addr.assign(b.begin(), b.end());
  } else {
    const auto& b = ip.As16();
    a.type = kAddrIPv6;
    a.addr.assign(b.begin(), b.end());
  }
  a.port = ap.port();
  return a;
}

Result<Address> NewAddressDestination(const netip::Destination& d) {
  if (d.IsIP()) return NewAddressAddrPort(d.ToAddrPort());
  if (!d.IsName()) return Fail(Error("tuic: invalid destination address"));
  return DomainAddress(d.name(), d.port());
}

Result<socks5::Addr> ToSocksAddr(const Address& a) {
  std::vector<uint8_t> out;
  switch (a.type) {
    case kAddrDomain:
      out.push_back(0x03);
      break;
    case kAddrIPv4:
      out.push_back(0x01);
      break;
    case kAddrIPv6:
      out.push_back(0x04);
      break;
    default:
      return Fail(Errorf("tuic: address type {:#x} has no destination", a.type));
  }
  // SOCKS5 also writes a domain as a length byte and the name, so addr is copied unchanged and the
  // type byte is what differs.
  out.insert(out.end(), a.addr.begin(), a.addr.end());
  out.push_back(static_cast<uint8_t>(a.port >> 8));
  out.push_back(static_cast<uint8_t>(a.port));
  return socks5::Addr(std::move(out));
}

// Both ends of one TLS session export the same 32 bytes for the same UUID and password, so a
// server can recompute the token and compare it. A token from another connection does not match.
Task<Result<Token>> GenToken(types::QuicConnPtr conn, std::array<uint8_t, 16> uuid, std::string password) {
  // Built from an iterator range, so zero bytes in the UUID stay part of the label instead of
  // ending it.
  std::string label(uuid.begin(), uuid.end());
  std::vector<uint8_t> context(password.begin(), password.end());
  auto op = conn->ExportKeyingMaterial(std::move(label), std::move(context), 32);
  auto ekm = co_await std::move(op);
  if (!ekm) co_return Fail(ekm.error());
  Token t{};
  if (ekm->size() != t.size()) co_return Fail(Error("tuic: exporter returned a short token"));
  std::copy(ekm->begin(), ekm->end(), t.begin());
  co_return t;
}

bool TokenEqual(const Token& a, const Token& b) {
  uint8_t diff = 0;
  // Collects the differing bits of all 32 bytes and looks at the result at the end; an early
  // return would let the running time show how many leading bytes match.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<uint8_t>(a[i] ^ b[i]);
  return diff == 0;
}

// Takes all n bytes or none: with a limit of 100 and 90 held, 11 is refused and 10 fits. A
// successful Take needs a later Give of the same size, which Defragger tracks in Bag::bytes.
bool ByteBudget::Take(size_t n) {
  std::lock_guard lk(mu_);
  if (held_ + n > limit_) return false;
  held_ += n;
  return true;
}
void ByteBudget::Give(size_t n) {
  std::lock_guard lk(mu_);
  held_ -= std::min(n, held_);
}
size_t ByteBudget::Held() const {
  std::lock_guard lk(mu_);
  return held_;
}

// The budget can outlive this reassembler, so the bytes of unfinished packets must go back or they
// would count against the others that share it.
Defragger::~Defragger() {
  for (auto& [id, bag] : bags_) budget_->Give(bag.bytes);
}

// The caller holds mu_ or is the last user. The bytes go back before the erase, which destroys the
// bag and invalidates the iterator.
void Defragger::DropBag(std::map<uint16_t, Bag>::iterator it) {
  budget_->Give(it->second.bytes);
  bags_.erase(it);
}

// The caller holds mu_. The next iterator is taken first because DropBag invalidates the current
// one. A bag exactly `age` old stays. Feed is the one caller, so a stale bag remains until another
// fragment comes in.
void Defragger::Expire(Clock::time_point now) {
  for (auto it = bags_.begin(); it != bags_.end();) {
    auto next = std::next(it);
    if (now - it->second.used > limits_.age) DropBag(it);
    it = next;
  }
}

size_t Defragger::Bags() const {
  std::lock_guard lk(mu_);
  return bags_.size();
}

std::optional<Packet> Defragger::Feed(Packet p, Clock::time_point now) {
  // A total of 0 or 1 passes straight through, untouched by the lock, the budget or the bags.
  if (p.fragTotal < 2) return p;
  // Keeps the index into frags in range, as a bag has fragTotal slots.
  if (p.fragID >= p.fragTotal) return std::nullopt;
  std::lock_guard lk(mu_);
  Expire(now);
  auto it = bags_.find(p.pktID);
  if (it == bags_.end()) {
    // Room for a new bag: the least recently used goes first.
    while (bags_.size() >= limits_.maxBags) {
      // On equal times the lowest packet id goes, because the comparison is strict and the map is
      // ordered by id.
      auto oldest = bags_.begin();
      for (auto j = bags_.begin(); j != bags_.end(); ++j)
        if (j->second.used < oldest->second.used) oldest = j;
      DropBag(oldest);
    }
    it = bags_.emplace(p.pktID, Bag{}).first;
  }
  Bag& bag = it->second;
  bag.used = now;
  // A new bag has no slots, so it is set up here too. For a known id with another total, the old
  // pieces come from a different cut and are thrown away: SendPacket may send an id as 2 pieces
  // and then again as 3.
  if (bag.frags.size() != p.fragTotal) {
    budget_->Give(bag.bytes);
    bag.frags.assign(p.fragTotal, std::nullopt);
    bag.count = 0;
    bag.bytes = 0;
  }
  // The first copy wins. A duplicate is neither charged nor counted, though it has already
  // refreshed `used`.
  if (bag.frags[p.fragID]) return std::nullopt;
  const size_t n = p.data.size();
  if (!budget_->Take(n)) {
    // The connection holds too much: this bag's oldest rivals go first.
    while (!budget_->Take(n)) {
      auto oldest = bags_.end();
      for (auto j = bags_.begin(); j != bags_.end(); ++j)
        if (j != it && (oldest == bags_.end() || j->second.used < oldest->second.used)) oldest = j;
      // With no rival left, the budget is held by this bag or by other reassemblers, whose bags
      // cannot be dropped from here. An empty bag is removed, while one with pieces stays and can
      // still be completed.
      if (oldest == bags_.end()) {
        if (bag.count == 0) DropBag(it);
        return std::nullopt;
      }
      // Erasing from a std::map leaves iterators and references to other entries valid, so `it`
      // and `bag` can still be used.
      DropBag(oldest);
    }
  }
  bag.bytes += n;
  const uint8_t id = p.fragID;
  bag.frags[id] = std::move(p);
  // Counts distinct filled slots, so arrival order does not matter: of 3 pieces arriving as 2, 0,
  // 1, the first two return nothing and the last completes the packet.
  if (++bag.count < bag.frags.size()) return std::nullopt;
  // Fragment 0 becomes the result because it carries the address; the others are appended in index
  // order.
  Packet out = std::move(*bag.frags[0]);
  for (size_t i = 1; i < bag.frags.size(); ++i) out.data.insert(out.data.end(), bag.frags[i]->data.begin(), bag.frags[i]->data.end());
  out.size = static_cast<uint16_t>(out.data.size());
  out.fragTotal = 1;
  out.fragID = 0;
  // bag.bytes still holds the full charge although fragment 0 has been moved out, so the right
  // amount goes back.
  DropBag(it);
  return out;
}

Result<std::vector<std::vector<uint8_t>>> Fragment(const Packet& p, size_t fragSize) {
  if (fragSize == 0) return Fail(Error("tuic: no room for a fragment in a datagram"));
  // Rounds up: 2500 bytes at 1000 give 3 fragments of 1000, 1000 and 500. The count must fit the
  // single fragTotal byte.
  const size_t total = (p.data.size() + fragSize - 1) / fragSize;
  if (total > 255) return Fail(Errorf("tuic: a packet of {} bytes needs {} fragments, more than 255", p.data.size(), total));
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = 0; i < total; ++i) {
    Packet f;
    f.assocID = p.assocID;
    f.pktID = p.pktID;
    f.fragTotal = static_cast<uint8_t>(total);
    f.fragID = static_cast<uint8_t>(i);
    const size_t off = i * fragSize, len = std::min(fragSize, p.data.size() - off);
    f.data.assign(p.data.begin() + static_cast<std::ptrdiff_t>(off), p.data.begin() + static_cast<std::ptrdiff_t>(off + len));
    f.size = static_cast<uint16_t>(len);
    if (i == 0) f.addr = p.addr;
    std::vector<uint8_t> d;
    EncodePacket(f, d);
    out.push_back(std::move(d));
  }
  return out;
}

namespace {
// p is a reference, which holds because SendPacket awaits this call while its own copy is alive.
// The first failed send ends the loop; earlier fragments are already out.
Task<Result<void>> SendFragments(types::QuicConnPtr conn, const Packet& p, size_t size) {
  auto frags = Fragment(p, size);
  if (!frags) co_return Fail(frags.error());
  for (auto& f : *frags) {
    auto r = co_await types::SendDatagram(conn, std::move(f));
    if (!r) co_return r;
  }
  co_return Result<void>{};
}
}  // namespace

Task<Result<void>> SendPacket(types::QuicConnPtr conn, Packet p, types::UdpRelayMode mode, size_t maxRelay) {
  if (mode == types::UdpRelayModeQuic) {
    std::vector<uint8_t> d;
    EncodePacket(p, d);
    co_return co_await types::SendOnUniStream(conn, std::move(d));
  }
  Result<void> r;
  if (p.data.size() > maxRelay) {
    r = co_await SendFragments(conn, p, maxRelay);
  } else {
    std::vector<uint8_t> d;
    EncodePacket(p, d);
    r = co_await types::SendDatagram(conn, std::move(d));
  }
  if (r) co_return r;
  // Reached after a failed whole datagram or a failed fragment. An error of another kind goes back
  // to the caller without a second try.
  const auto* big = As<types::DatagramTooLarge>(r.error());
  if (!big) co_return r;
  // Keeps the subtraction below from wrapping or giving 0. With a max of 1200, fragments carry
  // 1200 - 29 = 1171 bytes, where 29 is 10 bytes of fixed fields and 19 of IPv6 address.
  if (big->max <= kPacketOverhead)
    co_return Fail(Errorf("tuic: a datagram of {} bytes leaves no room for a packet", big->max));
  co_return co_await SendFragments(conn, p, big->max - kPacketOverhead);
}

}  // namespace zarvo::tuic::v5
