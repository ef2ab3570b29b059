// A Shadowsocks method as a client uses it: made once from a method name
// and a password, then laid over connections to the server.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/net/conn.h"
#include "lib/shadowsocks/cipher.h"

namespace zarvo::shadowsocks {

class Method {
 public:
  // name: "none", an AEAD method or a 2022 method, exact and
  // case-sensitive ("unknown method: " + name otherwise). password: the
  // AEAD methods' password; the 2022 methods take base64 keys of exactly
  // the key size, "iPSK:...:uPSK" for a user of a multi-user server. now
  // stamps and checks the 2022 timestamps (the system clock when empty).
  static Result<std::shared_ptr<const Method>> New(std::string_view name, std::string_view password, Clock now = {});

  const std::string& Name() const { return name_; }
  const Suite& suite() const { return *suite_; }

  // The immediate stream form: writes the request to dst now and fails
  // with the write's error.
  Task<Result<net::ConnPtr>> DialConn(net::ConnPtr c, netip::Destination dst) const;
  // The lazy stream form: the request goes with the first write (an empty
  // write sends it alone); nothing is sent before.
  net::ConnPtr DialEarlyConn(net::ConnPtr c, const netip::Destination& dst) const;
  // The packet form over a connection bound to the server's UDP address
  // (every Write one datagram to it, every Read one from it). Datagrams
  // that do not open are dropped.
  net::PacketConnPtr DialPacketConn(net::ConnPtr bound) const;

  Method(const Suite& s, std::string name, std::vector<std::vector<uint8_t>> keys, Clock now)
      : suite_(&s), name_(std::move(name)), keys_(std::move(keys)), now_(std::move(now)) {}

 private:
  const Suite* suite_;
  std::string name_;
  std::vector<std::vector<uint8_t>> keys_;
  Clock now_;
};

using MethodPtr = std::shared_ptr<const Method>;

// The method's keys from its password: the master key of an AEAD method,
// the base64 keys of a 2022 method, nothing for "none".
Result<std::vector<std::vector<uint8_t>>> KeysOf(const Suite& s, std::string_view password);

}  // namespace zarvo::shadowsocks
