/*
 * Builds the client side of a method: the name and password become a suite and keys once, and each
 * dialed connection then gets its own copy of the keys. Streams are handed to StreamConn.
 * Datagrams go through ClientPacketConn, which seals each write into one datagram on the bound
 * connection and, on reads, loops until a datagram opens and passes its checks. For the 2022
 * methods it also holds a session id, a packet counter and a replay window, which last as long as
 * the connection.
 */
#include "lib/shadowsocks/method.h"

#include <deque>

#include "lib/shadowsocks/protocol.h"
#include "lib/shadowsocks/stream.h"
#include "lib/shadowsocks/udp.h"

namespace zarvo::shadowsocks {

// There is at least one key on success, so keys.back() is valid for every kind; for "none" it is
// an empty key. With several 2022 keys the last is the user's and those before it are for identity
// headers, which only the AES suites carry.
Result<std::vector<std::vector<uint8_t>>> KeysOf(const Suite& s, std::string_view password) {
  switch (s.kind) {
    case Kind::kNone:
      return std::vector<std::vector<uint8_t>>{std::vector<uint8_t>{}};
    case Kind::kAead:
      return std::vector<std::vector<uint8_t>>{PasswordKey(password, s.key_size)};
    case Kind::k2022: {
      auto k = ParseKeys(password, s.key_size);
      if (k && k->size() > 1 && !s.aes_2022)
        return Fail(Error("shadowsocks: identity headers need an AES method"));
      return k;
    }
  }
  return Fail(UnknownMethod(s.name));
}

Result<MethodPtr> Method::New(std::string_view name, std::string_view password, Clock now) {
  const Suite* s = FindSuite(name);
  if (!s) return Fail(UnknownMethod(name));
  auto keys = KeysOf(*s, password);
  if (!keys) return Fail(keys.error());
  return std::make_shared<const Method>(*s, std::string(name), std::move(*keys), std::move(now));
}

// The empty write is what pushes the request out, since the client stream otherwise holds it until
// the first payload. An error here means that no connection is returned.
Task<Result<net::ConnPtr>> Method::DialConn(net::ConnPtr c, netip::Destination dst) const {
  net::ConnPtr sc = StreamConn::Client(std::move(c), *suite_, keys_, now_, dst);
  auto w = co_await sc->Write({});
  if (!w) co_return Fail(w.error());
  co_return sc;
}

net::ConnPtr Method::DialEarlyConn(net::ConnPtr c, const netip::Destination& dst) const {
  return StreamConn::Client(std::move(c), *suite_, keys_, now_, dst);
}

namespace {

class ClientPacketConn final : public net::PacketConn {
 public:
  ClientPacketConn(net::ConnPtr bound, const Suite& s, std::vector<std::vector<uint8_t>> keys, Clock now)
      : bound_(std::move(bound)), suite_(&s), keys_(std::move(keys)), now_(std::move(now)) {
    uint8_t id[8];
    RandomBytes(id);
    // The random id names this client session. Requests carry it and replies must echo it, which
    // is how Open tells its own replies from others.
    session_ = GetU64(id);
  }

  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    for (;;) {
      // Restores the full size on every pass, because the previous read shrank the buffer to its
      // datagram. The buffer is shared by all reads, so only one ReadFrom may run at a time.
      scratch_.resize(65535);
      auto n = co_await bound_->Read(scratch_);
      if (!n) co_return Fail(n.error());
      scratch_.resize(*n);
      auto got = Open();
      if (!got) continue;  // not from our server, or forged: dropped
      // A payload longer than buf is cut and the remainder is lost, as with a UDP socket; the
      // count returned is the number of bytes copied.
      size_t k = std::min(buf.size(), got->second.size());
      std::copy_n(got->second.begin(), k, buf.begin());
      co_return net::Datagram{k, std::move(got->first)};
    }
  }

  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    Result<std::vector<uint8_t>> out = Fail(Error(""));
    if (suite_->kind == Kind::k2022) {
      // The packet number is used up even if encoding or sending then fails. That leaves a gap in
      // the numbering but never gives one number to two packets.
      Packet2022 p{session_, packet_++, {}};
      if (auto b = AppendUdpBody(p.body, false, 0, to, buf, now_); !b) co_return Fail(b.error());
      out = Seal2022(*suite_, keys_, p);
    } else {
      out = SealPacket(*suite_, keys_.back(), to, buf);
    }
    if (!out) co_return Fail(out.error());
    auto w = co_await bound_->Write(*out);
    if (!w) co_return Fail(w.error());
    // Reports the payload size, not the longer sealed size that went onto the wire.
    co_return buf.size();
  }

  void Close() override { bound_->Close(); }
  netip::AddrPort LocalAddr() const override { return bound_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return bound_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return bound_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return bound_->GetExecutor(); }

 private:
  // Opens the datagram in scratch_ and copies the payload out, so the result does not depend on a
  // buffer that the next read overwrites. Any error makes ReadFrom drop the datagram and wait for
  // another.
  Result<std::pair<netip::Destination, std::vector<uint8_t>>> Open() {
    if (suite_->kind != Kind::k2022) {
      auto o = OpenPacket(*suite_, keys_.back(), scratch_);
      if (!o) return Fail(o.error());
      return std::pair{o->addr, std::vector<uint8_t>(o->payload.begin(), o->payload.end())};
    }
    // Replies are sealed with the user's key alone.
    auto o = Open2022(*suite_, keys_.back(), keys_.back(), nullptr, scratch_);
    if (!o) return Fail(o.error());
    auto body = ParseUdpBody(o->packet.body, true, now_);
    if (!body) return Fail(body.error());
    if (body->client_session != session_) return Fail(Error("shadowsocks: reply to another session"));
    if (!server_session_ || *server_session_ != o->packet.session) {
      server_session_ = o->packet.session;
      window_ = PacketWindow{};
    }
    // Comes after the decryption, timestamp and session checks, so a packet that fails one of them
    // does not mark its number as seen.
    if (!window_.Accept(o->packet.packet)) return Fail(Error("shadowsocks: replayed packet"));
    return std::pair{body->address, std::vector<uint8_t>(body->payload.begin(), body->payload.end())};
  }

  net::ConnPtr bound_;
  const Suite* suite_;
  std::vector<std::vector<uint8_t>> keys_;
  Clock now_;
  uint64_t session_ = 0;
  uint64_t packet_ = 0;
  // Empty until the first reply passes its checks; an optional is needed because any 64-bit value,
  // 0 included, can be a session id.
  std::optional<uint64_t> server_session_;
  PacketWindow window_;
  std::vector<uint8_t> scratch_;
};

}  // namespace

net::PacketConnPtr Method::DialPacketConn(net::ConnPtr bound) const {
  return std::make_shared<ClientPacketConn>(std::move(bound), *suite_, keys_, now_);
}

}  // namespace zarvo::shadowsocks
