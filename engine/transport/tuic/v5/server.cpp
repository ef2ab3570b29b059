/*
 * Serves one client connection: it authenticates the client, passes TCP streams and UDP packets to
 * the option's callbacks, and carries UDP replies back. Requests are parsed first and then wait on
 * gate_, which CheckAuthenticate or HandleTimeout decides. UDP packets go through the Assoc of
 * their association id, where fragments are joined, and reach the callback as a ServerPacket that
 * can write back. Handler and its ServerPackets share the Assoc and the random generator, so a
 * packet stays usable after its association leaves the map.
 */
#include "engine/transport/tuic/v5/server.h"

#include <random>

#include "engine/transport/tuic/types/auth_gate.h"
#include "lib/quic/io/io.h"

namespace zarvo::tuic::v5 {

using async::Task;

namespace {

// State of one association id, shared by Handler's map and the ServerPackets made from it. Setting
// writeClosed reaches packets already handed out, whose WriteBack then fails with Closed.
struct Assoc {
  explicit Assoc(std::shared_ptr<ByteBudget> b, Defragger::Limits l) : defrag(std::move(b), l) {}
  std::atomic<bool> writeClosed{false};
  Defragger defrag;
};
using AssocPtr = std::shared_ptr<Assoc>;

// A datagram handed to the engine; replies go back on its association.
class ServerPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  ServerPacket(types::QuicConnPtr conn, AssocPtr assoc, uint16_t id, types::UdpRelayMode mode, size_t maxRelay,
               Packet p, net::CustomAddr from, std::shared_ptr<std::mt19937> rng, std::shared_ptr<std::mutex> rngMu)
      : conn_(std::move(conn)),
        assoc_(std::move(assoc)),
        id_(id),
        mode_(mode),
        maxRelay_(maxRelay),
        p_(std::move(p)),
        from_(std::move(from)),
        rng_(std::move(rng)),
        rngMu_(std::move(rngMu)) {}
  net::ConstBytes Data() const override { return p_.data; }
  // Data() is empty after this, and a view obtained from it earlier must no longer be used.
  void Drop() override { p_.data = {}; }
  // Gives the client-side address built in ParsePacket; the connection's real local address comes
  // from InAddr.
  constant::NetAddr LocalAddr() const override { return from_; }
  netip::AddrPort InAddr() const override { return conn_->LocalAddr(); }
  Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort addr) override {
    // Packet::size is 16 bits wide, so 65535 is the longest reply it can describe.
    if (b.size() > 65535) co_return Fail(types::ErrDatagramTooLarge(65535));
    if (assoc_->writeClosed.load()) co_return Fail(errs::Closed());
    Packet r;
    r.assocID = id_;
    {
      // One generator serves the whole connection and std::mt19937 is not thread-safe. The block
      // ends the lock before the co_await below. The cast keeps the low 16 bits: 0x12345678 gives
      // id 0x5678.
      std::lock_guard lk(*rngMu_);
      r.pktID = static_cast<uint16_t>((*rng_)());
    }
    r.size = static_cast<uint16_t>(b.size());
    // addr is the address the reply is attributed to, and travels in the Packet's address field.
    r.addr = NewAddressAddrPort(addr);
    r.data.assign(b.begin(), b.end());
    auto sent = co_await SendPacket(conn_, std::move(r), mode_, maxRelay_);
    if (!sent) co_return Fail(sent.error());
    co_return b.size();
  }

 private:
  types::QuicConnPtr conn_;
  AssocPtr assoc_;
  uint16_t id_;
  types::UdpRelayMode mode_;
  size_t maxRelay_;
  Packet p_;
  net::CustomAddr from_;
  std::shared_ptr<std::mt19937> rng_;
  std::shared_ptr<std::mutex> rngMu_;
};

class Handler final : public types::ServerHandler, public std::enable_shared_from_this<Handler> {
 public:
  Handler(std::shared_ptr<const ServerOption> o, types::QuicConnPtr c, utils::UUID id)
      : opt_(std::move(o)),
        conn_(std::move(c)),
        uuid_(id),
        budget_(std::make_shared<ByteBudget>(opt_->FragmentBytes)) {}

  bool AuthOk() const override { return gate_.Ok(); }

  void HandleTimeout() override {
    // The connection is closed only if Decide returns true, so a timeout it turns down leaves the
    // connection alone.
    if (!gate_.Decide(types::AuthGate::kTimedOut, {})) return;
    conn_->CloseWithError(types::kCloseAuthTimeout, types::kAuthTimeoutReason);
  }

  Task<Result<void>> HandleStream(std::shared_ptr<net::BufferedConn> c) override {
    // The Connect is read before the wait for authentication, so a malformed one fails at once.
    // Bytes after it stay buffered in c for the callback.
    auto addr = co_await ReadConnect(c);
    if (!addr) {
      c->Close();
      co_return Fail(addr.error());
    }
    if (!co_await gate_.Wait()) {
      c->Close();
      co_return Result<void>{};
    }
    auto target = ToSocksAddr(*addr);
    if (!target) {
      c->Close();
      co_return Fail(target.error());
    }
    // gate_.User() is read after Wait has succeeded. If the callback fails, the stream is closed
    // here; otherwise it is left open for the callback's side.
    auto r = opt_->HandleTcpFn(c, std::move(*target), gate_.User());
    if (!r) c->Close();
    co_return r;
  }

  Task<Result<void>> HandleUniStream(std::vector<uint8_t> bytes) override {
    Reader r(bytes);
    auto h = ReadCommandHead(r);
    if (!h) co_return Fail(h.error());
    switch (h->type) {
      case Authenticate: {
        auto a = ReadAuthenticateWithHead(*h, r);
        if (!a) co_return Fail(a.error());
        co_return co_await CheckAuthenticate(*a);
      }
      case PacketType: {
        auto p = ReadPacketWithHead(*h, r);
        if (!p) co_return Fail(p.error());
        co_return co_await ParsePacket(std::move(*p), types::UdpRelayModeQuic);
      }
      case Dissociate: {
        auto id = ReadDissociateWithHead(*h, r);
        if (!id) co_return Fail(id.error());
        // Keeps the Assoc alive past the erase, so the flag can be set after mu_ is released. An
        // unknown id changes nothing, and a later Packet with the same id starts a fresh Assoc.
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
      // Other types, Connect and Heartbeat among them, are ignored on a unidirectional stream
      // without an error.
      default:
        co_return Result<void>{};
    }
  }

  Task<Result<void>> HandleMessage(std::vector<uint8_t> datagram) override {
    Reader r(datagram);
    auto h = ReadCommandHead(r);
    if (!h) co_return Fail(h.error());
    if (h->type == PacketType) {
      auto p = ReadPacketWithHead(*h, r);
      if (!p) co_return Fail(p.error());
      co_return co_await ParsePacket(std::move(*p), types::UdpRelayModeNative);
    }
    // Heartbeats and other non-Packet datagrams end here as successes.
    co_return Result<void>{};
  }

 private:
  Task<Result<void>> CheckAuthenticate(AuthenticateCmd a) {
    bool ok = false;
    auto it = opt_->Users.find(a.uuid);
    if (it != opt_->Users.end()) {
      // Recomputes the token from this connection and the stored password. An unknown UUID skips
      // this and leaves ok false; a failed export returns its error without deciding the gate.
      auto t = co_await GenToken(conn_, a.uuid, it->second);
      if (!t) co_return Fail(t.error());
      ok = TokenEqual(*t, a.token);
    }
    utils::UUID u;
    if (ok) u.bytes = a.uuid;
    // Decide must stay the left operand: it has to run for an accepted client too, and testing !ok
    // first would skip it.
    if (gate_.Decide(ok ? types::AuthGate::kAccepted : types::AuthGate::kRejected, u.String()) && !ok)
      conn_->CloseWithError(types::kCloseAuthFailed, types::kAuthFailedReason);
    co_return Result<void>{};
  }

  Task<Result<void>> ParsePacket(Packet p, types::UdpRelayMode mode) {
    // Packets held for the decision are bounded.
    if (!co_await gate_.AdmitPacket(opt_->MaxPendingPackets)) co_return Result<void>{};
    AssocPtr assoc;
    {
      std::lock_guard lk(mu_);
      // operator[] adds an empty slot for a new id, which is filled under the same lock, so two
      // packets arriving together get one Assoc.
      auto& slot = assocs_[p.assocID];
      if (!slot) slot = std::make_shared<Assoc>(budget_, opt_->Reassembly);
      assoc = slot;
    }
    // Catches a Dissociate that removed this Assoc after the lookup above.
    if (assoc->writeClosed.load()) co_return Result<void>{};
    // Copied out because p is moved into Feed on the next line.
    const uint16_t id = p.assocID;
    auto whole = assoc->defrag.Feed(std::move(p), Clock::now());
    if (!whole) co_return Result<void>{};
    // Worked out before *whole is moved into the packet below.
    auto target = ToSocksAddr(whole->addr);
    // A packet without a destination has nowhere to go.
    if (!target) co_return Result<void>{};
    // The connection's UUID plus the association id names the source: id 7 ends in "-7", so two
    // associations of one connection differ.
    net::CustomAddr from("tuic", "tuic-" + uuid_.String() + "-" + std::to_string(id), conn_->RemoteAddr());
    // std::max turns a setting of 0 or less into 1, because Fragment refuses a fragment size of 0.
    auto pkt = std::make_shared<ServerPacket>(conn_, assoc, id, mode,
                                              static_cast<size_t>(std::max(opt_->MaxUdpRelayPacketSize, 1)),
                                              std::move(*whole), std::move(from), rng_, rngMu_);
    co_return opt_->HandleUdpFn(std::move(*target), std::move(pkt), gate_.User());
  }

  std::shared_ptr<const ServerOption> opt_;
  types::QuicConnPtr conn_;
  utils::UUID uuid_;
  // Handed to every Assoc created here, so the fragment limit covers the connection as a whole,
  // not one association.
  std::shared_ptr<ByteBudget> budget_;
  types::AuthGate gate_;
  std::mutex mu_;  // assocs_
  std::map<uint16_t, AssocPtr> assocs_;
  std::shared_ptr<std::mt19937> rng_ = std::make_shared<std::mt19937>(std::random_device{}());
  std::shared_ptr<std::mutex> rngMu_ = std::make_shared<std::mutex>();
};

}  // namespace

types::ServerHandlerPtr NewServerHandler(std::shared_ptr<const ServerOption> option, types::QuicConnPtr conn,
                                         utils::UUID connUUID) {
  return std::make_shared<Handler>(std::move(option), std::move(conn), connUUID);
}

}  // namespace zarvo::tuic::v5
