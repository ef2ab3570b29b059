#include "engine/transport/trojan/trojan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "engine/common/pool/pool.h"

namespace zarvo::trojan {

namespace {

constexpr uint8_t kCRLF[2] = {'\r', '\n'};

Error ReadErr(const char* what, const Error& cause) { return Errorf("{}: {}", what, cause); }

// The datagram's address as this end may take it.
std::optional<netip::Destination> Accepted(socks5::AddrView a, Reads reads) {
  auto d = socks5::AddrDestination(a);
  if (!d || !d->IsValid() || (reads == Reads::Sources && !d->IsIP())) return std::nullopt;
  return d;
}

}  // namespace

const Error& ErrPacketInvalid() {
  static const Error e("packet invalid");
  return e;
}

const Error& ErrParseAddr() {
  static const Error e("parse addr error");
  return e;
}

const Error& ErrUnknownCommand() {
  static const Error e("unknown command");
  return e;
}

KeyBytes Key(std::string_view password) {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  KeyBytes key{};
  for (unsigned int i = 0; i < len && 2 * i + 1 < key.size(); ++i) {
    key[2 * i] = static_cast<uint8_t>(kHex[digest[i] >> 4]);
    key[2 * i + 1] = static_cast<uint8_t>(kHex[digest[i] & 0x0f]);
  }
  return key;
}

Task<Result<void>> WriteHeader(net::ConnPtr w, uint8_t command, socks5::AddrView addr, KeyBytes key) {
  pool::Block b(kKeyLength + 2 + 1 + addr.size() + 2);
  uint8_t* p = b.data();
  std::memcpy(p, key.data(), kKeyLength);
  p += kKeyLength;
  std::memcpy(p, kCRLF, 2);
  p += 2;
  *p++ = command;
  if (!addr.empty()) std::memcpy(p, addr.data(), addr.size());
  p += addr.size();
  std::memcpy(p, kCRLF, 2);
  auto res = co_await w->Write(b.span());
  if (!res) co_return Fail(res.error());
  co_return Result<void>{};
}

Task<WriteCount> WritePacket(net::ConnPtr w, socks5::AddrView addr, ConstBytes payload) {
  WriteCount out;
  // One block for every piece: address, length, CR LF, payload.
  size_t first = std::min(payload.size(), kMaxPacketSize);
  pool::Block b(addr.size() + 4 + first);
  if (!addr.empty()) std::memcpy(b.data(), addr.data(), addr.size());
  do {
    size_t n = std::min(payload.size() - out.n, kMaxPacketSize);
    uint8_t* p = b.data() + addr.size();
    p[0] = static_cast<uint8_t>(n >> 8);
    p[1] = static_cast<uint8_t>(n);
    p[2] = '\r';
    p[3] = '\n';
    if (n) std::memcpy(p + 4, payload.data() + out.n, n);
    auto res = co_await w->Write(ConstBytes(b.data(), addr.size() + 4 + n));
    if (!res) {
      out.err = res.error();
      co_return out;
    }
    out.n += n;
  } while (out.n < payload.size());
  co_return out;
}

Task<Result<PacketRead>> ReadPacket(net::ConnPtr r, Bytes buf, Reads reads) {
  auto addr = co_await socks5::ReadAddr(r, buf);
  if (!addr) co_return Fail(ReadErr("read addr error", addr.error()));
  auto from = Accepted(*addr, reads);
  if (!from) co_return Fail(ErrParseAddr());
  if (auto res = co_await net::ReadFull(r, buf.first(2)); !res)
    co_return Fail(ReadErr("read length error", res.error()));
  size_t length = (size_t{buf[0]} << 8) | buf[1];
  if (length > kMaxPacketSize) co_return Fail(ErrPacketInvalid());
  if (auto res = co_await net::ReadFull(r, buf.first(2)); !res)
    co_return Fail(ReadErr("read crlf error", res.error()));
  size_t n = std::min(length, buf.size());
  if (auto res = co_await net::ReadFull(r, buf.first(n)); !res)
    co_return Fail(ReadErr("read packet error", res.error()));
  co_return PacketRead{std::move(*from), n, length - n};
}

Task<Result<KeyBytes>> ReadKey(net::ConnPtr r) {
  KeyBytes key{};
  if (auto res = co_await net::ReadFull(r, key); !res) co_return Fail(res.error());
  co_return key;
}

Task<Result<Request>> ReadCommand(net::ConnPtr r, bool with_line_end) {
  Request req;
  auto cmd = co_await socks5::ReadByte(r);
  if (!cmd) co_return Fail(cmd.error());
  if (*cmd != kCommandTCP && *cmd != kCommandUDP && *cmd != kCommandMux) co_return Fail(ErrUnknownCommand());
  req.command = *cmd;
  auto dest = co_await socks5::ReadAddr0(r);
  if (!dest) co_return Fail(dest.error());
  req.destination = std::move(*dest);
  if (with_line_end) {
    uint8_t crlf[2];
    if (auto res = co_await net::ReadFull(r, crlf); !res) co_return Fail(res.error());
  }
  co_return req;
}

Task<Result<net::Datagram>> PacketConn::ReadFrom(Bytes buf) {
  auto hold = co_await mux_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  if (read_err_) co_return Fail(*read_err_);
  auto res = co_await ReadFromLocked(buf);
  if (!res) read_err_ = res.error();
  co_return res;
}

Task<Result<net::Datagram>> PacketConn::ReadFromLocked(Bytes buf) {
  if (remain_ > 0) {
    size_t want = std::min(remain_, buf.size());
    auto n = co_await conn_->Read(buf.first(want));
    if (!n) co_return Fail(n.error());
    remain_ -= *n;
    netip::Destination from = raddr_;
    if (remain_ == 0) raddr_ = {};
    co_return net::Datagram{*n, std::move(from)};
  }
  auto pkt = co_await ReadPacket(conn_, buf, reads_);
  if (!pkt) co_return Fail(pkt.error());
  if (pkt->remain > 0) {
    remain_ = pkt->remain;
    raddr_ = pkt->from;
  }
  co_return net::Datagram{pkt->n, std::move(pkt->from)};
}

Task<Result<net::packet::PooledDatagram>> PacketConn::WaitReadFrom() {
  auto hold = co_await mux_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  if (read_err_) co_return Fail(*read_err_);
  auto res = co_await WaitReadFromLocked();
  if (!res) read_err_ = res.error();
  co_return res;
}

Task<Result<net::packet::PooledDatagram>> PacketConn::WaitReadFromLocked() {
  auto addr = co_await socks5::ReadAddr0(conn_);
  if (!addr) co_return Fail(addr.error());
  auto from = Accepted(*addr, reads_);
  if (!from) co_return Fail(ErrParseAddr());
  // The block goes back to the pool on every way out but the handing over.
  pool::Block block(kPacketBlockSize);
  if (auto res = co_await net::ReadFull(conn_, block.span().first(4)); !res) co_return Fail(res.error());
  size_t length = (size_t{block[0]} << 8) | block[1];
  if (length > kMaxPacketSize) co_return Fail(ErrPacketInvalid());
  net::packet::PooledDatagram d;
  d.from = std::move(*from);
  if (length == 0) co_return d;
  if (auto res = co_await net::ReadFull(conn_, block.span().first(length)); !res) co_return Fail(res.error());
  d.data = Bytes(block.data(), length);
  d.release = net::packet::Release(block.Release());
  co_return d;
}

Task<Result<size_t>> PacketConn::WriteTo(ConstBytes buf, netip::Destination to) {
  socks5::Addr addr = socks5::AddrFromDestination(to);
  if (addr.empty()) co_return Fail(socks5::ErrAddressNotSupported());
  auto res = co_await WritePacket(conn_, addr.view(), buf);
  if (res.err) co_return Fail(*res.err);
  co_return res.n;
}

}  // namespace zarvo::trojan
