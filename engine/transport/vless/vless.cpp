/*
 * Encodes and parses the VLESS request and carries streams and datagrams over it. On the client,
 * Conn sends the request together with the first written bytes and strips the response header
 * before the first read returns data. On the server, ReadRequest consumes exactly the request and
 * leaves the payload on the stream. DatagramStream puts a 16-bit length before each datagram, and
 * PacketConn adds the fixed remote address on top. Partly read headers are kept in members, so a
 * later read can resume them.
 */
#include "engine/transport/vless/vless.h"

#include <algorithm>
#include <cstring>

#include "engine/common/buf/buf.h"
#include "engine/common/pool/pool.h"

namespace zarvo::vless {

namespace {

// Writes seven bits per byte, lowest first, with the top bit set on all but the last byte: 300
// becomes AC 02.
void PutVarint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

// Reads a varint at in[pos]; false when cut short or longer than 10 bytes.
bool GetVarint(ConstBytes in, size_t& pos, uint64_t& v) {
  v = 0;
  // Ten groups of seven bits cover 64 bits, so shift reaches 63 at most and the shift stays
  // defined. pos moves forward even when the read fails.
  for (int shift = 0; shift < 70; shift += 7) {
    if (pos >= in.size()) return false;
    const uint8_t b = in[pos++];
    v |= uint64_t{b & 0x7fu} << shift;
    if (!(b & 0x80)) return true;
  }
  return false;
}

void PutBytesField(std::vector<uint8_t>& out, uint8_t field, ConstBytes b) {
  if (b.empty()) return;
  // A protobuf key: field number above three bits of wire type, 2 for length-delimited. Field 1
  // gives 0x0A, field 2 gives 0x12.
  out.push_back(static_cast<uint8_t>(field << 3 | 2));
  PutVarint(out, b.size());
  out.insert(out.end(), b.begin(), b.end());
}

}  // namespace

const Error& ErrUnexpectedResponseVersion() {
  static const Error e("unexpected response version");
  return e;
}

const Error& ErrNameTooLong() {
  static const Error e("vless: host name longer than 255 bytes");
  return e;
}

const Error& ErrBadAddons() {
  static const Error e("vless: bad addons");
  return e;
}

// Empty fields are left out entirely, so addons with neither flow nor seed encode to nothing and
// travel with length 0.
std::vector<uint8_t> EncodeAddons(const Addons& a) {
  std::vector<uint8_t> out;
  PutBytesField(out, 1, ConstBytes(reinterpret_cast<const uint8_t*>(a.Flow.data()), a.Flow.size()));
  PutBytesField(out, 2, a.Seed);
  return out;
}

// Reads the fields EncodeAddons writes and steps over unknown ones, so that extra fields from a
// peer do not break parsing. A repeated field replaces the earlier value.
Result<Addons> DecodeAddons(ConstBytes in) {
  Addons a;
  size_t pos = 0;
  while (pos < in.size()) {
    uint64_t key = 0;
    if (!GetVarint(in, pos, key)) return Fail(ErrBadAddons());
    const uint64_t field = key >> 3;
    // The low three bits are the wire type, which tells how many bytes to step over: 0 varint, 1
    // eight bytes, 5 four bytes, 2 a length and body.
    switch (key & 7) {
      case 0: {
        uint64_t ignored = 0;
        if (!GetVarint(in, pos, ignored)) return Fail(ErrBadAddons());
        break;
      }
      case 1:
        // pos never exceeds in.size(), so the subtraction cannot wrap.
        if (in.size() - pos < 8) return Fail(ErrBadAddons());
        pos += 8;
        break;
      case 5:
        if (in.size() - pos < 4) return Fail(ErrBadAddons());
        pos += 4;
        break;
      case 2: {
        uint64_t n = 0;
        // Comparing n with what is left, instead of adding it to pos, avoids overflow for a huge
        // length.
        if (!GetVarint(in, pos, n) || n > in.size() - pos) return Fail(ErrBadAddons());
        auto body = in.subspan(pos, n);
        pos += n;
        if (field == 1) a.Flow.assign(body.begin(), body.end());
        if (field == 2) a.Seed.assign(body.begin(), body.end());
        break;
      }
      default:
        return Fail(ErrBadAddons());
    }
    // Field number 0 is invalid in protobuf, whatever its wire type.
    if (field == 0) return Fail(ErrBadAddons());
  }
  return a;
}

// A host name wins over ip when both are given. Domain addresses keep their length byte as the
// first byte of Addr, so that EncodeRequest can append Addr unchanged for any type.
Result<DstAddr> MakeDstAddr(std::string_view host, const netip::Addr& ip, uint16_t port, bool udp, bool mux) {
  DstAddr d;
  d.Port = port;
  d.UDP = udp;
  // Mux has a meaning for UDP alone, so it is dropped for a TCP target.
  d.Mux = udp && mux;
  // With neither a name nor a valid address, the result is a domain of length 0.
  if (!host.empty() || !ip.IsValid()) {
    if (host.size() > 255) return Fail(ErrNameTooLong());
    d.AddrType = kAtypDomain;
    d.Addr.push_back(static_cast<uint8_t>(host.size()));
    d.Addr.insert(d.Addr.end(), host.begin(), host.end());
  } else if (ip.Is4()) {
    d.AddrType = kAtypIPv4;
    auto b = ip.As4();
    d.Addr.assign(b.begin(), b.end());
  } else {
    d.AddrType = kAtypIPv6;
    const auto& b = ip.As16();
    d.Addr.assign(b.begin(), b.end());
  }
  return d;
}

// The reverse of MakeDstAddr. An IP address of the wrong size, or an empty domain field, gives an
// empty destination.
netip::Destination ToDestination(const DstAddr& d) {
  switch (d.AddrType) {
    case kAtypIPv4:
      if (d.Addr.size() == 4) return {netip::Addr::V4({d.Addr[0], d.Addr[1], d.Addr[2], d.Addr[3]}), d.Port};
      break;
    case kAtypIPv6:
      if (d.Addr.size() == 16) {
        std::array<uint8_t, 16> b{};
        std::copy(d.Addr.begin(), d.Addr.end(), b.begin());
        return {netip::Addr::V6(b), d.Port};
      }
      break;
    default:
      if (!d.Addr.empty())
        return netip::Destination::Name(std::string(d.Addr.begin() + 1, d.Addr.end()), d.Port);
  }
  return {};
}

Result<std::vector<uint8_t>> EncodeRequest(const UUIDBytes& id, const std::optional<Addons>& addons,
                                           const DstAddr& dst) {
  std::vector<uint8_t> enc;
  if (addons) enc = EncodeAddons(*addons);
  // The addons length travels in a single byte.
  if (enc.size() > 255) return Fail(ErrBadAddons());
  std::vector<uint8_t> out;
  // 22 is the fixed part: version 1, id 16, addons length 1, command 1, port 2, address type 1.
  out.reserve(22 + enc.size() + dst.Addr.size());
  out.push_back(kVersion);
  out.insert(out.end(), id.begin(), id.end());
  out.push_back(static_cast<uint8_t>(enc.size()));
  out.insert(out.end(), enc.begin(), enc.end());
  out.push_back(dst.Command());
  // A mux request ends at the command; ReadRequest stops at the same point for that command.
  if (!dst.Mux) {
    // Big-endian, so port 443 is sent as 01 BB.
    out.push_back(static_cast<uint8_t>(dst.Port >> 8));
    out.push_back(static_cast<uint8_t>(dst.Port));
    out.push_back(dst.AddrType);
    out.insert(out.end(), dst.Addr.begin(), dst.Addr.end());
  }
  return out;
}

// Nothing is sent here; the request goes out with the first Write or with CloseWrite.
Result<net::ConnPtr> Client::StreamConn(net::ConnPtr c, DstAddr dst) const {
  return net::ConnPtr(std::make_shared<Conn>(std::move(c), id_, addons_, std::move(dst)));
}

Conn::Conn(net::ConnPtr c, UUIDBytes id, std::optional<Addons> addons, DstAddr dst)
    : conn_(std::move(c)), id_(id), addons_(std::move(addons)), dst_(std::move(dst)) {}

// The first call joins request and payload into one write to the stream below. An empty buf is
// valid and sends the request alone. The count returned leaves the header out.
Task<Result<size_t>> Conn::Write(ConstBytes buf) {
  if (sent_) {
    auto n = co_await conn_->Write(buf);
    co_return n;
  }
  auto head = EncodeRequest(id_, addons_, dst_);
  if (!head) co_return Fail(head.error());
  std::vector<uint8_t> out = std::move(*head);
  out.insert(out.end(), buf.begin(), buf.end());
  auto n = co_await conn_->Write(out);
  if (!n) co_return Fail(n.error());
  sent_ = true;
  co_return buf.size();
}

Task<Result<void>> Conn::CloseWrite() {
  // A side that never wrote still has to send its request, or the server would see the stream end
  // without learning the target.
  if (!sent_) {
    auto w = co_await Write(ConstBytes());
    if (!w) co_return Fail(w.error());
  }
  auto r = co_await conn_->CloseWrite();
  co_return r;
}

// Collects the two header bytes, version and addons length, then throws the addons away. head_got_
// and skip_ are members, so after a failed read, such as a deadline, the next call continues where
// this one stopped.
Task<Result<void>> Conn::ReadResponse() {
  while (head_got_ < head_.size()) {
    auto n = co_await conn_->Read(Bytes(head_).subspan(head_got_));
    if (!n) co_return Fail(n.error());
    head_got_ += *n;
    if (head_got_ >= 1 && head_[0] != kVersion) {
      // Nothing sensible follows; stay unmarked and keep failing.
      head_got_ = 0;
      co_return Fail(ErrUnexpectedResponseVersion());
    }
    // Set just once, when the header completes; doing it on resumption would count discarded bytes
    // again.
    if (head_got_ == head_.size()) skip_ = head_[1];
  }
  std::array<uint8_t, 256> scratch{};
  while (skip_ > 0) {
    // skip_ comes from one byte, so it is at most 255 and fits scratch.
    auto n = co_await conn_->Read(Bytes(scratch).first(skip_));
    if (!n) co_return Fail(n.error());
    skip_ -= *n;
  }
  received_ = true;
  co_return Result<void>{};
}

Task<Result<size_t>> Conn::Read(Bytes buf) {
  if (!received_) {
    auto r = co_await ReadResponse();
    if (!r) co_return Fail(r.error());
  }
  auto n = co_await conn_->Read(buf);
  co_return n;
}

// Returns at once when both bytes are already held, which lets a caller that refused a datagram
// ask for its length again. 05 DC reads as 1,500.
Task<Result<size_t>> DatagramStream::ReadLength() {
  while (len_got_ < len_.size()) {
    auto n = co_await conn_->Read(Bytes(len_).subspan(len_got_));
    if (!n) co_return Fail(n.error());
    len_got_ += *n;
  }
  co_return (size_t{len_[0]} << 8) | len_[1];
}

Task<Result<size_t>> DatagramStream::Read(Bytes buf) {
  auto len = co_await ReadLength();
  if (!len) co_return Fail(len.error());
  // The datagram stays unread: the length is kept for the next read.
  if (buf.size() < *len) co_return Fail(buf::ErrShortBuffer());
  // Cleared before the body is read: from here the length counts as used, and the next call
  // expects a new one.
  len_got_ = 0;
  if (*len == 0) co_return size_t{0};
  auto r = co_await net::ReadFull(conn_, buf.first(*len));
  if (!r) co_return Fail(r.error());
  co_return *len;
}

Task<Result<net::packet::PooledDatagram>> DatagramStream::ReadPooled(size_t limit) {
  auto len = co_await ReadLength();
  if (!len) co_return Fail(len.error());
  // A limit of 0 means no limit. On refusal the length is kept, as in Read, so the datagram can
  // still be fetched with a larger limit.
  if (limit && *len > limit) co_return Fail(buf::ErrShortBuffer());
  len_got_ = 0;
  net::packet::PooledDatagram d;
  if (*len == 0) co_return d;
  // The block goes back to the pool on every way out but the handing over.
  pool::Block block(*len);
  auto r = co_await net::ReadFull(conn_, block.span().first(*len));
  if (!r) co_return Fail(r.error());
  // A view into the block, whose ownership then passes to d.release; the data must not be used
  // after that has been released.
  d.data = Bytes(block.data(), *len);
  d.release = net::packet::Release(block.Release());
  co_return d;
}

// Sends length and body as two writes, so no other write to the stream may come between them. The
// length prefix is not part of the returned count.
Task<Result<size_t>> DatagramStream::Write(ConstBytes buf) {
  if (buf.size() > 0xffff) co_return Fail(buf::ErrShortBuffer());
  std::array<uint8_t, 2> len = {static_cast<uint8_t>(buf.size() >> 8), static_cast<uint8_t>(buf.size())};
  auto h = co_await conn_->Write(len);
  if (!h) co_return Fail(h.error());
  auto n = co_await conn_->Write(buf);
  co_return n;
}

// The wire format carries no address per datagram, so the sender reported is the fixed rAddr_.
Task<Result<net::Datagram>> PacketConn::ReadFrom(Bytes buf) {
  auto n = co_await stream_->Read(buf);
  if (!n) co_return Fail(n.error());
  co_return net::Datagram{*n, rAddr_};
}

Task<Result<net::packet::PooledDatagram>> PacketConn::WaitReadFrom() {
  auto d = co_await stream_->ReadPooled(limit_);
  if (!d) co_return Fail(d.error());
  d->from = rAddr_;
  co_return std::move(*d);
}

// The target was fixed by the request that opened the stream, so the destination given per
// datagram has no effect.
Task<Result<size_t>> PacketConn::WriteTo(ConstBytes buf, netip::Destination to) {
  (void)to;
  auto n = co_await stream_->Write(buf);
  co_return n;
}

// Reads in exact steps and never past the request, because bytes that follow are payload for
// whoever reads c next. The id is returned without being compared to any user; the caller has to
// do that.
Task<Result<Request>> ReadRequest(net::ConnPtr c) {
  Request req;
  // Version 1, id 16 and addons length 1, the part whose size is known up front.
  std::array<uint8_t, 18> head{};
  if (auto r = co_await net::ReadFull(c, head); !r) co_return Fail(r.error());
  if (head[0] != kVersion) co_return Fail(Error("unknown version: " + std::to_string(head[0])));
  std::copy(head.begin() + 1, head.begin() + 17, req.id.begin());
  if (const size_t n = head[17]; n > 0) {
    std::vector<uint8_t> enc(n);
    if (auto r = co_await net::ReadFull(c, enc); !r) co_return Fail(r.error());
    auto a = DecodeAddons(enc);
    if (!a) co_return Fail(a.error());
    req.addons = std::move(*a);
  }
  std::array<uint8_t, 4> cmd{};
  if (auto r = co_await net::ReadFull(c, Bytes(cmd).first(1)); !r) co_return Fail(r.error());
  req.command = cmd[0];
  // Returns with the destination still unset, since a mux request carries no port or address.
  if (req.command == kCommandMux) co_return req;
  // Port and address type, then the address by its type.
  if (auto r = co_await net::ReadFull(c, Bytes(cmd).first(3)); !r) co_return Fail(r.error());
  const uint16_t port = static_cast<uint16_t>(cmd[0] << 8 | cmd[1]);
  std::array<uint8_t, 256> addr{};
  switch (cmd[2]) {
    case kAtypIPv4: {
      if (auto r = co_await net::ReadFull(c, Bytes(addr).first(4)); !r) co_return Fail(r.error());
      req.destination = netip::Destination(netip::Addr::V4({addr[0], addr[1], addr[2], addr[3]}), port);
      break;
    }
    case kAtypIPv6: {
      if (auto r = co_await net::ReadFull(c, Bytes(addr).first(16)); !r) co_return Fail(r.error());
      std::array<uint8_t, 16> b{};
      std::copy_n(addr.begin(), 16, b.begin());
      req.destination = netip::Destination(netip::Addr::V6(b), port);
      break;
    }
    case kAtypDomain: {
      if (auto r = co_await net::ReadFull(c, Bytes(addr).first(1)); !r) co_return Fail(r.error());
      // Copied out before the name is read, because the name overwrites addr from its first byte.
      // At most 255, it fits the buffer.
      const size_t n = addr[0];
      if (n > 0) {
        if (auto r = co_await net::ReadFull(c, Bytes(addr).first(n)); !r) co_return Fail(r.error());
      }
      req.destination =
          netip::Destination::FromHost(std::string_view(reinterpret_cast<const char*>(addr.data()), n), port);
      break;
    }
    default:
      co_return Fail(Error("unknown address type: " + std::to_string(cmd[2])));
  }
  co_return req;
}

}  // namespace zarvo::vless
