/*
 * Opens TCP flows and UDP associations over the connection state that GetConn returns. Each one
 * first reserves a place in that state's open count, which has to be given back on failure or on
 * close. Incoming bytes take the path from Deliver through inboxes_ to the association's Inbox,
 * which queues a datagram once its fragments are joined. Outgoing datagrams leave through
 * PacketConn with a random packet id.
 */
#include "engine/transport/tuic/v5/client.h"

#include <map>

#include "engine/transport/tuic/types/client_base.h"
#include "lib/quic/io/io.h"

namespace zarvo::tuic::v5 {

using async::Context;
using async::Task;
using types::ConnStatePtr;
using types::QuicConnPtr;

namespace {

// A connection's fragment bytes are bounded together.
struct ConnState final : types::ConnState {
  // The budget is created once per connection and handed to each Inbox on it, so a busy
  // association reduces what the others may hold.
  ConnState(QuicConnPtr c, size_t fragmentBytes)
      : types::ConnState(std::move(c)), budget(std::make_shared<ByteBudget>(fragmentBytes)) {}
  std::shared_ptr<ByteBudget> budget;
};

// An association's inbox joins fragments before queueing.
struct Inbox final : types::Inbox<Packet> {
  Inbox(ConnStatePtr c, size_t cap, std::shared_ptr<ByteBudget> budget, DefragLimits l)
      : types::Inbox<Packet>(std::move(c), cap), defrag(std::move(budget), l) {}
  Defragger defrag;
  // A fragment that completes nothing stays in defrag and queues nothing; the reader sees whole
  // datagrams.
  void Feed(Packet p) {
    if (auto whole = defrag.Feed(std::move(p), Clock::now())) Push(std::move(*whole));
  }
};
using InboxPtr = std::shared_ptr<Inbox>;

class ClientImpl final : public types::ClientBase {
 public:
  // At most one of the two relay flags is true, and neither is when udp is false. The base is
  // initialised before opt_, so it reads o before o is moved from.
  ClientImpl(ClientOption o, bool udp, types::DialFunc d)
      : ClientBase({o.MaxOpenStreams, o.ReleaseDelay, udp && o.UdpRelayMode == types::UdpRelayModeQuic,
                    udp && o.UdpRelayMode == types::UdpRelayModeNative, o.Sleep},
                   std::move(d)),
        opt_(std::move(o)) {}

  Task<Result<net::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr md, std::shared_ptr<void> keep);
  Task<Result<net::PacketConnPtr>> ListenPacket(Context ctx, std::shared_ptr<void> keep);
  void Deliver(net::ConstBytes b) override;
  const ClientOption& Option() const { return opt_; }
  // Takes the low 16 bits of the generator's output. mu_ guards rng_, which ListenPacket also
  // draws from.
  uint16_t NextPacketID() {
    std::lock_guard lk(mu_);
    return static_cast<uint16_t>(rng_());
  }
  void Forget(uint16_t id, const InboxPtr& in) { inboxes_.Forget(id, in); }


 protected:
  // Creating version 5's ConnState here is what makes the static cast in ListenPacket valid.
  ConnStatePtr NewState(QuicConnPtr c) override { return std::make_shared<ConnState>(std::move(c), opt_.FragmentBytes); }
  Task<void> Authenticate(QuicConnPtr conn) override {
    // A connection in 0-RTT has its exporter once the handshake is done.
    auto hs = co_await conn->HandshakeComplete();
    if (!hs) co_return;
    // The token is made from this connection as well as the id and password, so it is generated
    // anew for each one. A failure ends the task without reporting an error.
    auto t = co_await GenToken(conn, opt_.Uuid, opt_.Password);
    if (!t) co_return;
    AuthenticateCmd a;
    a.uuid = opt_.Uuid;
    a.token = *t;
    auto send = types::SendOnUniStream(conn, EncodeAuthenticate(a));
    co_await std::move(send);
  }
  void CloseAssociations(const ConnStatePtr& cs, bool all) override { inboxes_.CloseOn(cs, all); }


 private:
  const ClientOption opt_;
  types::InboxMap<uint16_t, Inbox> inboxes_;
};

// Drops without an error whatever it can't place: other commands, malformed packets and ids with
// no inbox, such as one that arrives after its association was closed.
void ClientImpl::Deliver(net::ConstBytes b) {
  Reader r(b);
  auto h = ReadCommandHead(r);
  if (!h || h->type != PacketType) return;
  auto p = ReadPacketWithHead(*h, r);
  if (!p) return;
  InboxPtr in = inboxes_.Find(p->assocID);
  if (!in) return;
  in->Feed(std::move(*p));
}

Task<Result<net::ConnPtr>> ClientImpl::DialContext(Context ctx, constant::MetadataPtr md, std::shared_ptr<void> keep) {
  auto cs = co_await GetConn(ctx);
  if (!cs) co_return Fail(cs.error());
  // From here until the StreamConn exists, an error exit must lower open itself, or the place
  // stays taken.
  if (auto r = Reserve(*cs); !r) co_return Fail(r.error());
  auto addr = NewAddress(*md);
  if (!addr) {
    --(*cs)->open;
    co_return Fail(addr.error());
  }
  auto st = co_await types::OpenStream((*cs)->conn, true);
  if (!st) {
    --(*cs)->open;
    co_return Fail(st.error());
  }
  // The callback holds the client weakly, so it does not extend the client's life; if the client
  // is gone there is no count left to correct.
  std::weak_ptr<ClientBase> w = weak_from_this();
  auto onClose = [w, c = *cs] {
    if (auto impl = w.lock()) impl->Release(c);
  };
  auto conn = std::make_shared<types::StreamConn>(*st, onClose, std::move(keep));
  const auto connect = EncodeConnect(*addr);
  auto wr = co_await conn->Write(connect);
  // The StreamConn now owns the reserved place, so this path closes it and does not lower open,
  // which would count the same stream twice.
  if (!wr) {
    conn->Close();
    co_return Fail(wr.error());
  }
  // No answer is awaited: the relayed bytes follow the Connect.
  co_return net::ConnPtr(conn);
}

class PacketConn final : public types::AssociationConn<Packet> {
 public:
  // The base receives the Dissociate command already encoded, and a callback that removes this
  // inbox from the client's map. Bases are initialised first, so impl is copied there before impl_
  // takes it.
  PacketConn(std::shared_ptr<ClientImpl> impl, ConnStatePtr cs, InboxPtr in, uint16_t id, std::shared_ptr<void> keep)
      : AssociationConn(impl, std::move(cs), in, EncodeDissociate(id), [impl, id, in] { impl->Forget(id, in); },
                        std::move(keep)),
        impl_(std::move(impl)),
        id_(id) {}

  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    // The packet's size field has 16 bits, so 65535 is the largest payload it can state.
    if (buf.size() > 65535) co_return Fail(types::ErrDatagramTooLarge(65535));
    if (Closed()) co_return Fail(errs::Closed());
    auto addr = NewAddressDestination(to);
    if (!addr) co_return Fail(addr.error());
    Packet p;
    p.assocID = id_;
    p.pktID = impl_->NextPacketID();
    p.size = static_cast<uint16_t>(buf.size());
    p.addr = std::move(*addr);
    p.data.assign(buf.begin(), buf.end());
    const auto& opt = impl_->Option();
    // A setting of 0 or less becomes 1, so the limit is never zero and a negative value can't wrap
    // to a huge size_t.
    const size_t limit = static_cast<size_t>(std::max(opt.MaxUdpRelayPacketSize, 1));
    auto r = co_await SendPacket(Conn(), std::move(p), opt.UdpRelayMode, limit);
    if (!r) co_return Fail(r.error());
    co_return buf.size();
  }

 private:
  std::shared_ptr<ClientImpl> impl_;
  uint16_t id_;
};

// Sends nothing to the server: the association exists locally, as an inbox under a random id,
// until the first WriteTo.
Task<Result<net::PacketConnPtr>> ClientImpl::ListenPacket(Context ctx, std::shared_ptr<void> keep) {
  auto cs = co_await GetConn(ctx);
  if (!cs) co_return Fail(cs.error());
  if (auto r = Reserve(*cs); !r) co_return Fail(r.error());
  auto budget = std::static_pointer_cast<ConnState>(*cs)->budget;
  auto in = std::make_shared<Inbox>(*cs, opt_.AssociationQueue, budget, opt_.Reassembly);
  // Ids are drawn from 0 to 65534, so 65535 is never used. The lock covers the draw from rng_.
  const uint16_t id = inboxes_.Add(in, [this] {
    std::lock_guard lk(mu_);
    return static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 65534)(rng_));
  });
  auto self = std::static_pointer_cast<ClientImpl>(shared_from_this());
  co_return net::PacketConnPtr(std::make_shared<PacketConn>(std::move(self), *cs, in, id, std::move(keep)));
}

}  // namespace

// Callers get a ClientHandle around the implementation, not the implementation itself.
types::ClientPtr NewClient(ClientOption option, bool udp, types::DialFunc dial) {
  return std::make_shared<types::ClientHandle<ClientImpl>>(
      std::make_shared<ClientImpl>(std::move(option), udp, std::move(dial)), "5");
}

}  // namespace zarvo::tuic::v5
