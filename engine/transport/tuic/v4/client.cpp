/*
 * Opens TCP streams and UDP associations over the client's shared QUIC connection with the version
 * 4 commands. DialContext reserves a place, opens a stream, writes the Connect and wraps the
 * stream in a ResponseConn that checks the server's answer. ListenPacket reserves a place,
 * registers an inbox under a random id and returns a PacketConn that reads from it. Received
 * packets come in through Deliver, which sorts them into the inboxes by association id. A place
 * goes back through Release when its stream or association closes.
 */
#include <map>

#include "engine/transport/tuic/types/client_base.h"
#include "engine/transport/tuic/v4/v4.h"
#include "lib/quic/io/io.h"

namespace zarvo::tuic::v4 {

using async::Context;
using async::Task;
using types::ConnStatePtr;
using types::QuicConnPtr;

namespace {

using Inbox = types::Inbox<Packet>;
using InboxPtr = std::shared_ptr<Inbox>;

// A stream whose first three bytes are the server's answer to its Connect
// (0xFF fails, any other code succeeds), checked once before the first
// read; every later read returns the same failure. Reads and writes hop to
// the stream's connection themselves, so any executor may call them.
class ResponseConn final : public net::Conn {
 public:
  ResponseConn(std::shared_ptr<types::StreamConn> c, Clock::duration timeout) : c_(std::move(c)), timeout_(timeout) {}

  // The mutex lets one caller read the answer while others wait, and then they get the stored
  // result. Without it two first reads running together could split the three bytes between them
  // or take payload for the answer. A timeout of zero sets no deadline here.
  Task<Result<void>> Check() {
    auto hold = co_await mu_.Hold();
    if (!hold) co_return Fail(errs::Closed());
    if (result_) co_return *result_;
    if (timeout_ > Clock::duration::zero()) (void)c_->SetReadDeadline(Clock::now() + timeout_);
    std::array<uint8_t, 3> b{};
    auto r = co_await net::ReadFull(c_, b);
    Result<void> out;
    if (!r) {
      out = Fail(r.error());
    } else {
      Reader rd(b);
      auto code = v4::ReadResponse(rd);
      if (!code) {
        out = Fail(code.error());
      } else if (*code == 0xFF) {
        out = Fail(Error("connect failed"));
      }
    }
    if (out) {
      (void)c_->SetReadDeadline(std::nullopt);
    } else {
      // Closing runs the StreamConn's hook, which releases the reserved place, so DialContext has
      // nothing to undo after a failed check.
      c_->Close();
    }
    result_ = out;
    co_return out;
  }

  Task<Result<size_t>> Read(net::Bytes buf) override {
    auto ok = co_await Check();
    if (!ok) co_return Fail(ok.error());
    auto c = c_;
    co_return co_await c->Read(buf);
  }
  // Writes do not wait for the check, so with FastOpen data can leave before the server has
  // answered.
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    auto c = c_;
    co_return co_await c->Write(buf);
  }
  Task<Result<void>> CloseWrite() override {
    auto c = c_;
    co_return co_await c->CloseWrite();
  }
  void Close() override { c_->Close(); }
  netip::AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }

 private:
  std::shared_ptr<types::StreamConn> c_;
  Clock::duration timeout_;
  async::Mutex mu_;
  std::optional<Result<void>> result_;
};

class ClientImpl final : public types::ClientBase {
 public:
  // The two flags are acceptUniStreams and deliverDatagrams: a UDP client in native mode gets
  // false and true, in quic mode true and false, and a TCP client gets false for both. The base is
  // built before opt_, so o is still intact when its fields are read here.
  ClientImpl(ClientOption o, bool udp, types::DialFunc d)
      : ClientBase({o.MaxOpenStreams, o.ReleaseDelay, udp && o.UdpRelayMode == types::UdpRelayModeQuic,
                    udp && o.UdpRelayMode == types::UdpRelayModeNative, o.Sleep},
                   std::move(d)),
        opt_(std::move(o)) {}

  Task<Result<net::ConnPtr>> DialContext(Context ctx, constant::MetadataPtr md, std::shared_ptr<void> keep);
  Task<Result<net::PacketConnPtr>> ListenPacket(Context ctx, std::shared_ptr<void> keep);
  // Serves both relay modes. Whatever is not a readable Packet is dropped without an error, and so
  // is a packet whose id has no inbox, such as one arriving after its association closed.
  void Deliver(net::ConstBytes b) override {
    Reader r(b);
    auto h = v4::ReadCommandHead(r);
    if (!h || h->type != PacketType) return;
    auto p = v4::ReadPacketWithHead(*h, r);
    if (!p) return;
    InboxPtr in = inboxes_.Find(p->assocID);
    if (!in) return;
    in->Push(std::move(*p));
  }
  const ClientOption& Option() const { return opt_; }
  void Forget(uint32_t id, const InboxPtr& in) { inboxes_.Forget(id, in); }


 protected:
  Task<void> Authenticate(QuicConnPtr conn) override {
    auto send = types::SendOnUniStream(conn, v4::EncodeAuthenticate(opt_.Token));
    co_await std::move(send);
  }
  void CloseAssociations(const ConnStatePtr& cs, bool all) override { inboxes_.CloseOn(cs, all); }


 private:
  const ClientOption opt_;
  types::InboxMap<uint32_t, Inbox> inboxes_;
};

Task<Result<net::ConnPtr>> ClientImpl::DialContext(Context ctx, constant::MetadataPtr md, std::shared_ptr<void> keep) {
  auto cs = co_await GetConn(ctx);
  if (!cs) co_return Fail(cs.error());
  if (auto r = Reserve(*cs); !r) co_return Fail(r.error());
  auto addr = v5::NewAddress(*md);
  if (!addr) {
    // No StreamConn exists yet to carry the release hook, so the place is given back by hand,
    // without the release delay.
    --(*cs)->open;
    co_return Fail(addr.error());
  }
  auto st = co_await types::OpenStream((*cs)->conn, true);
  if (!st) {
    --(*cs)->open;
    co_return Fail(st.error());
  }
  std::weak_ptr<ClientBase> w = weak_from_this();
  // The hook keeps the connection state it was counted on, so after a reconnect a late close
  // lowers the old connection's count and not the new one's. The client is held weakly; if it is
  // gone there is nothing to release.
  auto onClose = [w, c = *cs] {
    if (auto impl = w.lock()) impl->Release(c);
  };
  auto conn = std::make_shared<types::StreamConn>(*st, onClose, std::move(keep));
  const auto connect = v4::EncodeConnect(*addr);
  auto wr = co_await conn->Write(connect);
  if (!wr) {
    // From here on closing conn gives the place back through the hook; lowering the count by hand
    // as well would take it off twice.
    conn->Close();
    co_return Fail(wr.error());
  }
  auto rc = std::make_shared<ResponseConn>(conn, opt_.RequestTimeout);
  // Fast open hands the stream out at once; its first read checks.
  if (opt_.FastOpen) co_return net::ConnPtr(rc);
  auto r = co_await rc->Check();
  if (!r) co_return Fail(r.error());
  co_return net::ConnPtr(rc);
}

class PacketConn final : public types::AssociationConn<Packet> {
 public:
  // The base and the forget hook take copies of impl before the member moves from it, since bases
  // are initialised first. The hook passes the inbox along with the id, so a late Forget cannot
  // erase a newer association that drew the same id.
  PacketConn(std::shared_ptr<ClientImpl> impl, ConnStatePtr cs, InboxPtr in, uint32_t id, std::shared_ptr<void> keep)
      : AssociationConn(impl, std::move(cs), in, v4::EncodeDissociate(id), [impl, id, in] { impl->Forget(id, in); },
                        std::move(keep)),
        impl_(std::move(impl)),
        id_(id) {}

  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    const auto& opt = impl_->Option();
    const bool native = opt.UdpRelayMode == types::UdpRelayModeNative;
    // A negative setting counts as 0, since the bare cast would turn it into a huge limit. The
    // limit covers the payload alone; SendDatagram measures the whole encoded packet, so one
    // within the limit can still be refused there.
    const size_t limit = static_cast<size_t>(std::max(opt.MaxUdpRelayPacketSize, 0));
    // Version 4 has no fragments: native mode refuses what one datagram does not carry.
    if (buf.size() > 65535 || (native && buf.size() > limit)) co_return Fail(types::ErrDatagramTooLarge(limit));
    if (Closed()) co_return Fail(errs::Closed());
    auto addr = v5::NewAddressDestination(to);
    if (!addr) co_return Fail(addr.error());
    Packet p;
    p.assocID = id_;
    // The length field has 16 bits. The size check above makes 65535 the largest value here; 65536
    // would wrap to 0.
    p.len = static_cast<uint16_t>(buf.size());
    p.addr = std::move(*addr);
    p.data.assign(buf.begin(), buf.end());
    std::vector<uint8_t> d;
    v4::EncodePacket(p, d);
    auto r = native ? co_await types::SendDatagram(Conn(), std::move(d))
                    : co_await types::SendOnUniStream(Conn(), std::move(d));
    if (!r) co_return Fail(r.error());
    co_return buf.size();
  }

 private:
  std::shared_ptr<ClientImpl> impl_;
  uint32_t id_;
};

Task<Result<net::PacketConnPtr>> ClientImpl::ListenPacket(Context ctx, std::shared_ptr<void> keep) {
  auto cs = co_await GetConn(ctx);
  if (!cs) co_return Fail(cs.error());
  if (auto r = Reserve(*cs); !r) co_return Fail(r.error());
  auto in = std::make_shared<Inbox>(*cs, opt_.AssociationQueue);
  // Add calls this under the inbox map's lock and repeats it while the id is taken. mu_ is needed
  // as well because it guards rng_.
  const uint32_t id = inboxes_.Add(in, [this] {
    std::lock_guard lk(mu_);
    return static_cast<uint32_t>(rng_());
  });
  auto self = std::static_pointer_cast<ClientImpl>(shared_from_this());
  co_return net::PacketConnPtr(std::make_shared<PacketConn>(std::move(self), *cs, in, id, std::move(keep)));
}

}  // namespace

types::ClientPtr NewClient(ClientOption option, bool udp, types::DialFunc dial) {
  return std::make_shared<types::ClientHandle<ClientImpl>>(
      std::make_shared<ClientImpl>(std::move(option), udp, std::move(dial)), "4");
}

}  // namespace zarvo::tuic::v4
