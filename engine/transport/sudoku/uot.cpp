#include "engine/transport/sudoku/uot.h"

#include <algorithm>
#include <cstring>

#include "engine/log/log.h"
#include "engine/transport/sudoku/config.h"

namespace zarvo::sudoku {

const Error& ErrShortBuffer() {
  static const Error e("short buffer");
  return e;
}

Task<Result<void>> WriteDatagram(net::ConnPtr w, std::vector<uint8_t> payload, AddressEncoder encode) {
  if (payload.size() > 65535) co_return Fail(Errorf("payload too large: {}", payload.size()));
  std::vector<uint8_t> buf(4);
  buf.reserve(payload.size() + 263);
  if (auto r = encode(buf); !r) co_return Fail(Errorf("encode address: {}", r.error()));
  size_t a = buf.size() - 4;
  buf[0] = static_cast<uint8_t>(a >> 8);
  buf[1] = static_cast<uint8_t>(a);
  buf[2] = static_cast<uint8_t>(payload.size() >> 8);
  buf[3] = static_cast<uint8_t>(payload.size());
  buf.insert(buf.end(), payload.begin(), payload.end());
  auto r = co_await w->Write(buf);
  if (!r) co_return Fail(r.error());
  co_return Result<void>{};
}

Task<Result<UoTReader::Header>> UoTReader::ReadHeader() {
  if (auto r = co_await net::ReadFull(r_, net::Bytes{buf_, 4}); !r) co_return Fail(r.error());
  size_t a = (size_t{buf_[0]} << 8) | buf_[1];
  auto n = static_cast<uint16_t>((buf_[2] << 8) | buf_[3]);
  if (a == 0) co_return Fail(Errorf("invalid address length: {}", a));
  size_t keep = std::min<size_t>(a, 259);
  if (auto r = co_await net::ReadFull(r_, net::Bytes{buf_ + 4, keep}); !r) co_return Fail(r.error());
  if (a > keep) {
    std::vector<uint8_t> skip(a - keep);
    if (auto r = co_await net::ReadFull(r_, skip); !r) co_return Fail(r.error());
  }
  size_t len = AddressLength({buf_ + 4, keep});
  if (len == 0) co_return Fail(Error("decode address: invalid address"));
  co_return Header{{buf_ + 4, len}, n};
}

Task<Result<UoTReader::Datagram>> UoTReader::ReadDatagram() {
  auto h = co_await ReadHeader();
  if (!h) co_return Fail(h.error());
  Datagram d;
  d.addr.assign(h->addr.begin(), h->addr.end());
  d.payload = pool::Block(h->payload_len);
  if (h->payload_len > 0) {
    if (auto r = co_await net::ReadFull(r_, d.payload.span()); !r) co_return Fail(r.error());
  }
  co_return d;
}

Result<netip::AddrPort> UoTUDPAddr(std::span<const uint8_t> addr) {
  if (addr.empty()) return Fail(Error("invalid address"));
  if (addr[0] == 1 && addr.size() >= 7)
    return netip::AddrPort(netip::Addr::V4({addr[1], addr[2], addr[3], addr[4]}),
                           static_cast<uint16_t>((addr[5] << 8) | addr[6]));
  if (addr[0] == 4 && addr.size() >= 19) {
    std::array<uint8_t, 16> b{};
    std::copy_n(addr.begin() + 1, 16, b.begin());
    return netip::AddrPort(netip::Addr::V6(b).Unmap(), static_cast<uint16_t>((addr[17] << 8) | addr[18]));
  }
  auto text = DecodeAddress(addr);
  if (!text) return Fail(text.error());
  auto ap = netip::ParseAddrPort(*text);
  if (!ap) return Fail(ap.error());
  return netip::AddrPort(ap->addr().Unmap(), ap->port());
}

Task<Result<void>> UoTPacketConn::Discard(size_t n) {
  if (n == 0) co_return Result<void>{};
  std::vector<uint8_t> skip(n);
  co_return co_await net::ReadFull(conn_, skip);
}

Task<Result<net::Datagram>> UoTPacketConn::ReadFrom(net::Bytes buf) {
  for (;;) {
    auto h = co_await reader_.ReadHeader();
    if (!h) co_return Fail(h.error());
    auto addr = UoTUDPAddr(h->addr);
    if (h->payload_len > buf.size()) {
      if (auto r = co_await Discard(h->payload_len); !r) co_return Fail(r.error());
      co_return Fail(ErrShortBuffer());
    }
    if (addr) {
      if (h->payload_len > 0) {
        if (auto r = co_await net::ReadFull(conn_, buf.first(h->payload_len)); !r) co_return Fail(r.error());
      }
      co_return net::Datagram{h->payload_len, netip::Destination(*addr)};
    }
    std::string shown = DecodeAddress(h->addr).value_or("?");
    if (auto r = co_await Discard(h->payload_len); !r) co_return Fail(r.error());
    log::Debugln(fmt::format("[Sudoku][UoT] discard datagram with invalid address {}: {}", shown,
                             addr.error().Text()));
  }
}

Task<Result<size_t>> UoTPacketConn::WriteTo(net::ConstBytes buf, netip::Destination to) {
  if (!to.IsValid()) co_return Fail(Error("address is nil"));
  AddressEncoder enc;
  if (to.IsIP()) {
    enc = [ip = to.addr(), port = to.port()](std::vector<uint8_t>& out) -> Result<void> {
      AppendAddrPort(out, ip, port);
      return {};
    };
  } else {
    enc = [text = to.ToString()](std::vector<uint8_t>& out) { return AppendAddress(out, text); };
  }
  std::vector<uint8_t> payload(buf.begin(), buf.end());
  auto hold = co_await write_mu_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  auto r = co_await WriteDatagram(conn_, std::move(payload), std::move(enc));
  if (!r) co_return Fail(r.error());
  co_return buf.size();
}

}  // namespace zarvo::sudoku
