#include "engine/transport/socks4/socks4.h"

#include "engine/common/netip/netip.h"

namespace zarvo::socks4 {

const Error& ErrVersionMismatched() {
  static const Error e("version code mismatched");
  return e;
}
const Error& ErrCommandNotSupported() {
  static const Error e("command not supported");
  return e;
}
const Error& ErrIdentRejected() {
  static const Error e("request rejected because the client program and identd report different user-ids");
  return e;
}
const Error& ErrDataTooLong() {
  static const Error e("readUntilNull: data too long");
  return e;
}

bool IsReservedIP(std::array<uint8_t, 4> ip) { return ip[0] == 0 && ip[1] == 0 && ip[2] == 0 && ip[3] != 0; }

Task<Result<std::string>> ReadUntilNull(net::ConnPtr r) {
  std::string out;
  std::array<uint8_t, 1> b{};
  for (;;) {
    auto n = co_await r->Read(b);
    if (!n) co_return Fail(n.error());
    if (*n == 0) continue;
    if (b[0] == 0) co_return out;
    if (out.size() >= kMaxFieldLen) co_return Fail(ErrDataTooLong());
    out.push_back(static_cast<char>(b[0]));
  }
}

Task<ServerHandshakeResult> ServerHandshake(net::ConnPtr conn, AuthenticatorPtr auth) {
  ServerHandshakeResult res;
  const net::ConnPtr& c = conn;
  std::array<uint8_t, 8> req{};
  if (auto r = co_await net::ReadFull(c, req); !r) {
    res.err = r.error();
    co_return res;
  }
  if (req[0] != 4) {
    res.err = ErrVersionMismatched();
    co_return res;
  }
  res.command = req[1];
  if (req[1] != kCmdConnect) {
    res.err = ErrCommandNotSupported();
    co_return res;
  }
  auto user = co_await ReadUntilNull(c);
  if (!user) {
    res.err = user.error();
    co_return res;
  }
  res.user = std::move(*user);
  std::array<uint8_t, 4> ip{req[4], req[5], req[6], req[7]};
  uint16_t port = static_cast<uint16_t>(req[2] << 8 | req[3]);
  std::string host;
  if (IsReservedIP(ip)) {
    auto name = co_await ReadUntilNull(c);
    if (!name) {
      res.err = name.error();
      co_return res;
    }
    host = std::move(*name);
  }
  if (host.empty()) host = netip::Addr::V4(ip).ToString();
  res.target = netip::JoinHostPort(host, std::to_string(port));

  uint8_t status = kGranted;
  if (auth && !auth->Verify(res.user, "")) {
    status = kRejected;
    res.err = ErrIdentRejected();
  }
  // The reply echoes the request's port and address bytes.
  std::array<uint8_t, 8> reply{0, status, req[2], req[3], req[4], req[5], req[6], req[7]};
  auto w = co_await c->Write(reply);
  if (!w && !res.err) res.err = w.error();
  co_return res;
}

}  // namespace zarvo::socks4
