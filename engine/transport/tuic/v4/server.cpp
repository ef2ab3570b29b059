/*
 * Handles one client connection: TCP flows on bidirectional streams, and commands on
 * unidirectional streams or in datagrams. An Authenticate command or the timeout settles gate_,
 * and streams and packets wait on that gate before they reach the option's callbacks. Packets from
 * either carrier meet in ParsePacket, which finds or creates their association and wraps them in a
 * ServerPacket whose replies use the same carrier. Associations live in a map under mu_, and a
 * Dissociate removes the entry and marks it closed for packets still held elsewhere.
 */
#include "engine/transport/tuic/v4/v4.h"


#include "engine/transport/tuic/types/auth_gate.h"
#include "lib/quic/io/io.h"

namespace zarvo::tuic::v4 {

using async::Task;

namespace {

// Shared by the map and by the packets handed out, so the flag still reaches those packets after
// the map entry is erased. It is atomic because it is read and set outside mu_.
struct Assoc {
  std::atomic<bool> writeClosed{false};
};
using AssocPtr = std::shared_ptr<Assoc>;

// A datagram handed to the engine; replies go back on its association.
class ServerPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  ServerPacket(types::QuicConnPtr conn, AssocPtr assoc, uint32_t id, types::UdpRelayMode mode, size_t maxRelay,
               Packet p, net::CustomAddr from)
      : conn_(std::move(conn)),
        assoc_(std::move(assoc)),
        id_(id),
        mode_(mode),
        maxRelay_(maxRelay),
        p_(std::move(p)),
        from_(std::move(from)) {}
  // The bytes belong to p_, so they must not be used after Drop or after this packet is gone.
  net::ConstBytes Data() const override { return p_.data; }
  void Drop() override { p_.data = {}; }
  constant::NetAddr LocalAddr() const override { return from_; }
  netip::AddrPort InAddr() const override { return conn_->LocalAddr(); }
  // Sends a reply under the packet's association id, with addr as the source the client will see.
  // The carrier is the one the packet came in on.
  Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort addr) override {
    const bool native = mode_ == types::UdpRelayModeNative;
    // 65535 is the most the 16-bit length field can hold. Datagrams also obey maxRelay_: with a
    // limit of 1500, a reply of 1501 bytes fails in native mode but can go on a stream.
    if (b.size() > 65535 || (native && b.size() > maxRelay_)) co_return Fail(types::ErrDatagramTooLarge(maxRelay_));
    if (assoc_->writeClosed.load()) co_return Fail(errs::Closed());
    Packet r;
    r.assocID = id_;
    r.len = static_cast<uint16_t>(b.size());
    r.addr = v5::NewAddressAddrPort(addr);
    r.data.assign(b.begin(), b.end());
    std::vector<uint8_t> d;
    v4::EncodePacket(r, d);
    auto sent = native ? co_await types::SendDatagram(conn_, std::move(d))
                       : co_await types::SendOnUniStream(conn_, std::move(d));
    if (!sent) co_return Fail(sent.error());
    // Reports the payload size, without the command's header bytes.
    co_return b.size();
  }

 private:
  types::QuicConnPtr conn_;
  AssocPtr assoc_;
  uint32_t id_;
  types::UdpRelayMode mode_;
  size_t maxRelay_;
  Packet p_;
  net::CustomAddr from_;
};

class Handler final : public types::ServerHandler, public std::enable_shared_from_this<Handler> {
 public:
  Handler(std::shared_ptr<const ServerOption> o, types::QuicConnPtr c, utils::UUID id)
      : opt_(std::move(o)), conn_(std::move(c)), uuid_(id) {}

  bool AuthOk() const override { return gate_.Ok(); }

  void HandleTimeout() override {
    // The connection is closed only if Decide returns true for the timeout; otherwise this call
    // has no effect.
    if (!gate_.Decide(types::AuthGate::kTimedOut, {})) return;
    conn_->CloseWithError(types::kCloseAuthTimeout, types::kAuthTimeoutReason);
  }

  // The Connect is read before the gate is awaited, so a stream may arrive ahead of the
  // authentication. The target is not acted on until Wait returns true.
  Task<Result<void>> HandleStream(std::shared_ptr<net::BufferedConn> c) override {
    auto addr = co_await v5::ReadConnect(c);
    if (!addr) {
      c->Close();
      co_return Fail(addr.error());
    }
    if (!co_await gate_.Wait()) {
      c->Close();
      co_return Result<void>{};
    }
    auto target = v5::ToSocksAddr(*addr);
    // The Response goes first, so that no relayed byte can precede it.
    const auto resp = EncodeResponse(target.has_value());
    auto w = co_await c->Write(resp);
    if (!w || !target) {
      c->Close();
      // A failed write is reported in preference to a bad target.
      co_return w ? Fail(target.error()) : Fail(w.error());
    }
    auto r = opt_->HandleTcpFn(c, std::move(*target), "");
    if (!r) c->Close();
    co_return r;
  }

  // Reads one command and ignores what follows it. The bytes are a by-value parameter, so they
  // live in the coroutine and the Reader stays valid across suspensions.
  Task<Result<void>> HandleUniStream(std::vector<uint8_t> bytes) override {
    Reader r(bytes);
    auto h = v4::ReadCommandHead(r);
    if (!h) co_return Fail(h.error());
    switch (h->type) {
      case Authenticate: {
        auto a = v4::ReadAuthenticateWithHead(*h, r);
        if (!a) co_return Fail(a.error());
        CheckAuthenticate(*a);
        co_return Result<void>{};
      }
      case PacketType: {
        auto p = v4::ReadPacketWithHead(*h, r);
        if (!p) co_return Fail(p.error());
        co_return co_await ParsePacket(std::move(*p), types::UdpRelayModeQuic);
      }
      case Dissociate: {
        auto id = v4::ReadDissociateWithHead(*h, r);
        if (!id) co_return Fail(id.error());
        // Holds the association beyond the erase, so the flag can be set after the lock is
        // released. A later packet with the same id gets a new, open association, while replies
        // through older packets fail as closed. An unknown id changes nothing.
        AssocPtr gone;
        {
          std::lock_guard lk(mu_);
          auto it = assocs_.find(*id);
          if (it != assocs_.end()) {
            gone = it->second;
            assocs_.erase(it);
          }
        }
        if (gone) gone->writeClosed = true;
        co_return Result<void>{};
      }
      // Connect, Heartbeat, Response and unknown types are ignored here without an error.
      default:
        co_return Result<void>{};
    }
  }

  Task<Result<void>> HandleMessage(std::vector<uint8_t> datagram) override {
    Reader r(datagram);
    auto h = v4::ReadCommandHead(r);
    if (!h) co_return Fail(h.error());
    // Packet is the one command acted on in a datagram; an Authenticate sent this way does not
    // reach the gate.
    if (h->type == PacketType) {
      auto p = v4::ReadPacketWithHead(*h, r);
      if (!p) co_return Fail(p.error());
      co_return co_await ParsePacket(std::move(*p), types::UdpRelayModeNative);
    }
    co_return Result<void>{};
  }

 private:
  void CheckAuthenticate(const Token& t) {
    bool ok = false;
    // All tokens are compared, with no early exit on a match. An empty list leaves ok false, so
    // authentication is rejected.
    for (const auto& want : opt_->Tokens) ok |= v5::TokenEqual(want, t);
    if (gate_.Decide(ok ? types::AuthGate::kAccepted : types::AuthGate::kRejected, "") && !ok)
      conn_->CloseWithError(types::kCloseAuthFailed, types::kAuthFailedReason);
  }

  Task<Result<void>> ParsePacket(Packet p, types::UdpRelayMode mode) {
    // Packets held for the decision are bounded.
    if (!co_await gate_.AdmitPacket(opt_->MaxPendingPackets)) co_return Result<void>{};
    AssocPtr assoc;
    {
      std::lock_guard lk(mu_);
      auto& slot = assocs_[p.assocID];
      if (!slot) slot = std::make_shared<Assoc>();
      // Copied under the lock, since slot refers into the map and a Dissociate may erase that
      // entry once mu_ is free.
      assoc = slot;
    }
    // Catches a Dissociate that closed the association after the lock was released.
    if (assoc->writeClosed.load()) co_return Result<void>{};
    // Saved because p is moved into the ServerPacket below.
    const uint32_t id = p.assocID;
    auto target = v5::ToSocksAddr(p.addr);
    // A packet without a destination has nowhere to go.
    if (!target) co_return Result<void>{};
    // The id is part of the name, so two associations of one connection differ although they share
    // a remote address.
    net::CustomAddr from("tuic", "tuic-" + uuid_.String() + "-" + std::to_string(id), conn_->RemoteAddr());
    // A negative size limit is raised to 0 before the cast, which would otherwise turn it into a
    // huge one.
    auto pkt = std::make_shared<ServerPacket>(conn_, assoc, id, mode,
                                              static_cast<size_t>(std::max(opt_->MaxUdpRelayPacketSize, 0)),
                                              std::move(p), std::move(from));
    co_return opt_->HandleUdpFn(std::move(*target), std::move(pkt), "");
  }

  std::shared_ptr<const ServerOption> opt_;
  types::QuicConnPtr conn_;
  utils::UUID uuid_;
  types::AuthGate gate_;
  std::mutex mu_;  // assocs_
  std::map<uint32_t, AssocPtr> assocs_;
};

}  // namespace

types::ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option, types::QuicConnPtr conn,
                                         utils::UUID connUUID) {
  return std::make_shared<Handler>(std::move(option), std::move(conn), connUUID);
}

}  // namespace zarvo::tuic::v4
