#include "engine/transport/hysteria/protocol.h"

#include <cstring>
#include <limits>

#include "engine/common/netip/netip.h"

namespace zarvo::hysteria {

namespace {

// Appends through resize and memcpy: GCC 12 at -O3 reports push_back after
// an insert of unknown length as an overflow (-Wstringop-overflow), a false
// report that stops the release build.
class Writer {
 public:
  void U8(uint8_t v) { Put(&v, 1); }
  void U16(uint16_t v) {
    const uint8_t b[2] = {uint8_t(v >> 8), uint8_t(v)};
    Put(b, sizeof b);
  }
  void U32(uint32_t v) {
    uint8_t b[4];
    for (int i = 0; i < 4; ++i) b[i] = uint8_t(v >> (24 - 8 * i));
    Put(b, sizeof b);
  }
  void U64(uint64_t v) {
    uint8_t b[8];
    for (int i = 0; i < 8; ++i) b[i] = uint8_t(v >> (56 - 8 * i));
    Put(b, sizeof b);
  }
  void Raw(std::span<const uint8_t> d) { Put(d.data(), d.size()); }
  void Raw(const std::string& s) { Put(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
  std::vector<uint8_t> Take() { return std::move(b_); }

 private:
  void Put(const uint8_t* p, size_t n) {
    if (n == 0) return;
    const size_t at = b_.size();
    b_.resize(at + n);
    std::memcpy(b_.data() + at, p, n);
  }
  std::vector<uint8_t> b_;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> b) : b_(b) {}
  bool U8(uint8_t* v) {
    if (left() < 1) return false;
    *v = b_[at_++];
    return true;
  }
  bool U16(uint16_t* v) {
    if (left() < 2) return false;
    *v = uint16_t(b_[at_] << 8 | b_[at_ + 1]);
    at_ += 2;
    return true;
  }
  bool U32(uint32_t* v) {
    if (left() < 4) return false;
    *v = 0;
    for (int i = 0; i < 4; ++i) *v = *v << 8 | b_[at_++];
    return true;
  }
  bool U64(uint64_t* v) {
    if (left() < 8) return false;
    *v = 0;
    for (int i = 0; i < 8; ++i) *v = *v << 8 | b_[at_++];
    return true;
  }
  bool Text(size_t n, std::string* s) {
    if (left() < n) return false;
    s->assign(reinterpret_cast<const char*>(b_.data() + at_), n);
    at_ += n;
    return true;
  }
  bool Bytes(size_t n, std::vector<uint8_t>* d) {
    if (left() < n) return false;
    d->assign(b_.begin() + at_, b_.begin() + at_ + n);
    at_ += n;
    return true;
  }
  size_t left() const { return b_.size() - at_; }

 private:
  std::span<const uint8_t> b_;
  size_t at_ = 0;
};

constexpr size_t kMax16 = std::numeric_limits<uint16_t>::max();

const Error& ErrShort() {
  static const Error e("hysteria: message cut short");
  return e;
}
const Error& ErrTooLong() {
  static const Error e("hysteria: field too long");
  return e;
}

}  // namespace

Result<std::vector<uint8_t>> EncodeClientHello(const ClientHello& h) {
  if (h.Auth.size() > kMax16) return Fail(ErrTooLong());
  Writer w;
  w.U8(kProtocolVersion);
  w.U64(h.SendBPS);
  w.U64(h.RecvBPS);
  w.U16(uint16_t(h.Auth.size()));
  w.Raw(h.Auth);
  return w.Take();
}

Result<std::vector<uint8_t>> EncodeServerHello(const ServerHello& h) {
  if (h.Message.size() > kMax16) return Fail(ErrTooLong());
  Writer w;
  w.U8(h.OK ? 1 : 0);
  w.U64(h.SendBPS);
  w.U64(h.RecvBPS);
  w.U16(uint16_t(h.Message.size()));
  w.Raw(h.Message);
  return w.Take();
}

Result<std::vector<uint8_t>> EncodeClientRequest(const ClientRequest& r) {
  if (r.Host.size() > kMax16) return Fail(ErrTooLong());
  Writer w;
  w.U8(r.UDP ? 1 : 0);
  w.U16(uint16_t(r.Host.size()));
  w.Raw(r.Host);
  w.U16(r.Port);
  return w.Take();
}

Result<std::vector<uint8_t>> EncodeServerResponse(const ServerResponse& r) {
  if (r.Message.size() > kMax16) return Fail(ErrTooLong());
  Writer w;
  w.U8(r.OK ? 1 : 0);
  w.U32(r.UDPSessionID);
  w.U16(uint16_t(r.Message.size()));
  w.Raw(r.Message);
  return w.Take();
}

Result<std::vector<uint8_t>> EncodeUdpMessage(const UdpMessage& m) {
  if (m.Host.size() > kMax16 || m.Data.size() > kMax16) return Fail(ErrTooLong());
  Writer w;
  w.U32(m.SessionID);
  w.U16(uint16_t(m.Host.size()));
  w.Raw(m.Host);
  w.U16(m.Port);
  w.U16(m.MsgID);
  w.U8(m.FragID);
  w.U8(m.FragCount);
  w.U16(uint16_t(m.Data.size()));
  w.Raw(m.Data);
  return w.Take();
}

Result<ServerHello> ParseServerHelloHead(std::span<const uint8_t> head, uint16_t* rest) {
  Reader r(head);
  uint8_t ok = 0;
  ServerHello h;
  if (!r.U8(&ok) || !r.U64(&h.SendBPS) || !r.U64(&h.RecvBPS) || !r.U16(rest)) return Fail(ErrShort());
  h.OK = ok == 1;
  return h;
}

Result<ServerResponse> ParseServerResponseHead(std::span<const uint8_t> head, uint16_t* rest) {
  Reader r(head);
  uint8_t ok = 0;
  ServerResponse s;
  if (!r.U8(&ok) || !r.U32(&s.UDPSessionID) || !r.U16(rest)) return Fail(ErrShort());
  s.OK = ok == 1;
  return s;
}

Result<ClientHello> ParseClientHello(std::span<const uint8_t> b) {
  Reader r(b);
  uint8_t version = 0;
  uint16_t n = 0;
  ClientHello h;
  if (!r.U8(&version) || !r.U64(&h.SendBPS) || !r.U64(&h.RecvBPS) || !r.U16(&n) || !r.Bytes(n, &h.Auth))
    return Fail(ErrShort());
  if (version != kProtocolVersion) return Fail(Error("hysteria: unsupported protocol version"));
  return h;
}

Result<ClientRequest> ParseClientRequest(std::span<const uint8_t> b) {
  Reader r(b);
  uint8_t udp = 0;
  uint16_t n = 0;
  ClientRequest c;
  if (!r.U8(&udp) || !r.U16(&n) || !r.Text(n, &c.Host) || !r.U16(&c.Port)) return Fail(ErrShort());
  c.UDP = udp == 1;
  return c;
}

Result<UdpMessage> ParseUdpMessage(std::span<const uint8_t> b) {
  Reader r(b);
  UdpMessage m;
  uint16_t hostLen = 0, dataLen = 0;
  if (!r.U32(&m.SessionID) || !r.U16(&hostLen) || !r.Text(hostLen, &m.Host) || !r.U16(&m.Port) ||
      !r.U16(&m.MsgID) || !r.U8(&m.FragID) || !r.U8(&m.FragCount) || !r.U16(&dataLen))
    return Fail(ErrShort());
  if (dataLen != r.left()) return Fail(Error("invalid data length"));
  r.Bytes(dataLen, &m.Data);
  return m;
}

Result<std::vector<UdpMessage>> FragUdpMessage(const UdpMessage& m, size_t maxPayload, uint16_t msgID) {
  if (m.Size() <= maxPayload) return std::vector<UdpMessage>{m};
  const size_t header = kUdpMessageOverhead + m.Host.size();
  // Without room for a byte of data the split would never end.
  if (maxPayload <= header) return Fail(Error("hysteria: datagram limit too small for a UDP message"));
  const size_t per = maxPayload - header;
  const size_t count = (m.Data.size() + per - 1) / per;
  if (count > 255) return Fail(Error("hysteria: UDP message needs more than 255 fragments"));
  std::vector<UdpMessage> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    UdpMessage f;
    f.SessionID = m.SessionID;
    f.Host = m.Host;
    f.Port = m.Port;
    f.MsgID = msgID;
    f.FragID = uint8_t(i);
    f.FragCount = uint8_t(count);
    const size_t from = i * per, to = std::min(from + per, m.Data.size());
    f.Data.assign(m.Data.begin() + from, m.Data.begin() + to);
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<UdpMessage> Defragger::Feed(UdpMessage m) {
  if (m.FragCount < 2) return m;
  if (m.FragID >= m.FragCount) return std::nullopt;
  if (m.MsgID != msgID_ || frags_.empty()) {
    msgID_ = m.MsgID;
    frags_.assign(m.FragCount, std::nullopt);
    const size_t at = m.FragID;
    frags_[at] = std::move(m);
    count_ = 1;
    return std::nullopt;
  }
  // A fragment of this message that claims more slots than its first one
  // did has no place to go.
  if (m.FragID >= frags_.size() || frags_[m.FragID]) return std::nullopt;
  const size_t at = m.FragID;
  frags_[at] = std::move(m);
  if (++count_ < frags_.size()) return std::nullopt;
  UdpMessage whole = std::move(*frags_[0]);
  for (size_t i = 1; i < frags_.size(); ++i) whole.Data.insert(whole.Data.end(), frags_[i]->Data.begin(), frags_[i]->Data.end());
  whole.FragID = 0;
  whole.FragCount = 1;
  frags_.clear();
  count_ = 0;
  return whole;
}

std::string JoinAddress(const std::string& host, uint16_t port) {
  return netip::JoinHostPort(host, std::to_string(port));
}

}  // namespace zarvo::hysteria
