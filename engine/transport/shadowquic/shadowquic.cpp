#include "engine/transport/shadowquic/shadowquic.h"

#include "engine/common/async/hop.h"
#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/text/format.h"
#include "engine/transport/congestion/brutal.h"
#include "engine/transport/tuic/common/congestion.h"
#include "engine/transport/tuic/types/types.h"
#include "lib/quic/io/io.h"

namespace zarvo::shadowquic {

namespace {

// Stops reading and finishes the sending side after what was written.
void CloseStream(const std::shared_ptr<quicio::Stream>& s) { std::make_shared<tuic::types::StreamConn>(s)->Close(); }

}  // namespace

const Error& ErrDialNil() {
  static const Error e("shadowquic: dial function is nil");
  return e;
}

const Error& ErrBrutalNegotiation() {
  static const Error e("shadowquic: brutal negotiation failed");
  return e;
}

std::optional<uint64_t> ClientBrutalRate(uint64_t sendBPS, uint64_t serverBPS, bool serverBBR) {
  const uint64_t rate = serverBPS == 0 ? sendBPS : std::min(serverBPS, sendBPS);
  if (serverBBR || rate == 0) return std::nullopt;
  return rate;
}

Result<ServerBrutal> ServerBrutalChoice(uint64_t receiveBPS, uint64_t sendBPS, bool ignoreClientBandwidth,
                                        uint64_t clientBPS) {
  if (receiveBPS != 0 && ignoreClientBandwidth && clientBPS == 0) return Fail(ErrBrutalNegotiation());
  if ((receiveBPS == 0 && ignoreClientBandwidth) || clientBPS == 0) return ServerBrutal{};
  return ServerBrutal{sendBPS != 0 && sendBPS < clientBPS ? sendBPS : clientBPS};
}

void SetBrutalCongestionController(quicio::Connection& qc, uint64_t rate) {
  if (rate == 0) return;
  if (auto s = congestion::NewBrutalSender(congestion::BrutalKind::Second, rate)) qc.SetCongestionControl(std::move(s));
}

// ---- client ----

std::shared_ptr<ConnState> Client::Current() {
  std::lock_guard lk(mu_);
  return conn_;
}

net::Task<Result<std::shared_ptr<ConnState>>> Client::GetConn(async::Context ctx) {
  auto hold = dialMu_.Hold();
  auto held = co_await std::move(hold);
  if (!held) co_return Fail(errs::Canceled());
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(errs::Closed());
    if (conn_ && !conn_->Ctx().Done()) co_return conn_;
  }
  if (!opt_.Dial) co_return Fail(ErrDialNil());
  auto dial = opt_.Dial(ctx);
  auto qc = co_await std::move(dial);
  if (!qc) co_return Fail(qc.error());
  tuic::common::SetCongestionController(**qc, opt_.CongestionController, opt_.CWND, opt_.BBRProfile);
  auto state = ConnState::New(*qc);
  {
    std::lock_guard lk(mu_);
    if (closed_) {
      state->CloseWithError(0, "client closed");
      co_return Fail(errs::Closed());
    }
    conn_ = state;
  }
  if (opt_.SendBPS != 0 || opt_.ReceiveBPS != 0) async::Spawn(state->Quic()->GetExecutor(), Negotiate(state, opt_));
  co_return state;
}

net::Task<void> Client::Negotiate(std::shared_ptr<ConnState> state, ClientOption opt) {
  auto [ctx, cancel] = async::WithTimeout(state->Ctx(), opt.NegotiationTimeout);
  auto open = state->Quic()->OpenStreamSync(true);
  auto s = co_await async::Bind(ctx, std::move(open));
  if (!s) {
    cancel();
    co_return;
  }
  net::ConnPtr stream = *s;
  (void)stream->SetDeadline(async::Clock::now() + opt.NegotiationTimeout);
  auto write = WriteBrutalNegotiationRequest(stream, opt.ReceiveBPS);
  if (co_await async::Bind(ctx, std::move(write))) {
    auto read = ReadBrutalNegotiationResponse(stream);
    auto answer = co_await async::Bind(ctx, std::move(read));
    if (answer) {
      auto& qc = *state->Quic();
      if (auto rate = ClientBrutalRate(opt.SendBPS, answer->bandwidth, answer->bbr))
        SetBrutalCongestionController(qc, *rate);
      else
        tuic::common::SetCongestionController(qc, "bbr", opt.CWND, opt.BBRProfile);
    }
  }
  cancel();
  auto fin = stream->CloseWrite();
  (void)co_await std::move(fin);
}

net::Task<Result<net::ConnPtr>> Client::DialContext(async::Context ctx, constant::MetadataPtr m) {
  auto get = GetConn(ctx);
  auto state = co_await std::move(get);
  if (!state) co_return Fail(state.error());
  auto target = MetadataAddr(*m);
  if (!target) co_return Fail(target.error());
  auto open = (*state)->Quic()->OpenStreamSync(true);
  auto s = co_await async::Bind(ctx, std::move(open));
  if (!s) co_return Fail(s.error());
  auto conn = std::make_shared<tuic::types::StreamConn>(*s);
  auto req = WriteRequest(conn, kCmdTCPConnect, std::move(*target));
  if (auto w = co_await std::move(req); !w) {
    conn->Close();
    co_return Fail(w.error());
  }
  co_return net::ConnPtr(conn);
}

net::Task<Result<net::PacketConnPtr>> Client::ListenPacket(async::Context ctx, constant::MetadataPtr) {
  auto get = GetConn(ctx);
  auto state = co_await std::move(get);
  if (!state) co_return Fail(state.error());
  auto open = (*state)->Quic()->OpenStreamSync(true);
  auto s = co_await async::Bind(ctx, std::move(open));
  if (!s) co_return Fail(s.error());
  const uint8_t cmd = opt_.UDPOverStream ? kCmdUDPStream : kCmdUDPDatagram;
  auto req = WriteRequest(*s, cmd, UnspecifiedAddr());
  if (auto w = co_await std::move(req); !w) {
    auto fin = (*s)->CloseWrite();
    (void)co_await std::move(fin);
    co_return Fail(w.error());
  }
  co_return net::PacketConnPtr(
      Association::New(*state, *s, opt_.UDPOverStream ? Association::Mode::kStream : Association::Mode::kDatagram));
}

Result<void> Client::Close() {
  std::shared_ptr<ConnState> c;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    c = std::move(conn_);
  }
  if (c) c->CloseWithError(0, "client closed");
  return {};
}

// ---- server ----

namespace {

// One received payload as the engine's UDP packet: replies go back on its
// association with their source.
class ServerPacket final : public constant::UDPPacket, public constant::UDPPacketInAddr {
 public:
  ServerPacket(std::shared_ptr<Association> a, std::vector<uint8_t> data, net::CustomAddr from)
      : a_(std::move(a)), data_(std::move(data)), from_(std::move(from)) {}
  net::ConstBytes Data() const override { return data_; }
  void Drop() override { data_ = {}; }
  constant::NetAddr LocalAddr() const override { return from_; }
  netip::AddrPort InAddr() const override { return a_->LocalAddr(); }
  net::Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort addr) override {
    auto write = a_->WriteTo(b, netip::Destination(addr));
    co_return co_await std::move(write);
  }

 private:
  std::shared_ptr<Association> a_;
  std::vector<uint8_t> data_;
  net::CustomAddr from_;
};

}  // namespace

std::shared_ptr<Server> Server::NewServer(ServerOption o, net::PacketConnPtr pc,
                                          std::function<net::Executor()> connectionExecutor) {
  auto s = std::make_shared<Server>();
  s->opt_ = std::move(o);
  quicio::ListenOptions lo;
  lo.io.connection_executor = std::move(connectionExecutor);
  lo.hand_off = s->opt_.HandOff;
  s->ep_ = quicio::Endpoint::Listen(std::move(pc), s->opt_.Endpoint, std::move(lo));
  return s;
}

netip::AddrPort Server::Addr() const { return ep_->Addr(); }

void Server::Close() { ep_->Close(); }

net::Task<Result<void>> Server::Serve() {
  auto self = shared_from_this();
  for (;;) {
    auto accept = ep_->Accept();
    auto qc = co_await std::move(accept);
    if (!qc) co_return Fail(qc.error());
    tuic::common::SetCongestionController(**qc, opt_.CongestionController, opt_.CWND, opt_.BBRProfile);
    auto state = ConnState::New(*qc);
    async::Spawn((*qc)->GetExecutor(), HandleConnection(self, std::move(state)));
  }
}

net::Task<void> Server::HandleConnection(std::shared_ptr<Server> self, std::shared_ptr<ConnState> state) {
  const std::string user = self->opt_.UserOf ? self->opt_.UserOf(*state->Quic()) : std::string();
  for (;;) {
    auto accept = state->Quic()->AcceptStream(true);
    auto s = co_await async::Bind(state->Ctx(), std::move(accept));
    if (!s) break;
    async::Spawn(state->Quic()->GetExecutor(), HandleStream(self, state, *s, user));
  }
  state->CloseWithError(0, "");
}

net::Task<void> Server::HandleStream(std::shared_ptr<Server> self, std::shared_ptr<ConnState> state,
                                     std::shared_ptr<quicio::Stream> s, std::string user) {
  auto readCmd = socks5::ReadByte(s);
  auto cmd = co_await async::Bind(state->Ctx(), std::move(readCmd));
  if (!cmd) {
    CloseStream(s);
    co_return;
  }
  const ServerOption& o = self->opt_;
  switch (*cmd) {
    case kCmdTCPConnect: {
      auto readAddr = socks5::ReadAddr0(s);
      auto target = co_await async::Bind(state->Ctx(), std::move(readAddr));
      if (!target || !o.HandleTcpFn) break;
      auto conn = std::make_shared<tuic::types::StreamConn>(s);
      if (auto r = o.HandleTcpFn(conn, std::move(*target), user); !r) conn->Close();
      co_return;
    }
    case kCmdUDPDatagram:
    case kCmdUDPStream: {
      auto readAddr = socks5::ReadAddr0(s);
      auto ignored = co_await async::Bind(state->Ctx(), std::move(readAddr));
      if (!ignored || !o.HandleUdpFn) break;
      auto a = Association::New(state, s, *cmd == kCmdUDPStream ? Association::Mode::kStream
                                                                  : Association::Mode::kDatagram);
      const uint64_t serial = ++self->serial_;
      auto serve = HandleAssociation(self, std::move(a), user, serial);
      co_await std::move(serve);
      co_return;
    }
    case kCmdExtension: {
      auto ext = HandleExtension(self, state, s);
      co_await std::move(ext);
      co_return;
    }
    default:
      break;
  }
  CloseStream(s);
}

net::Task<void> Server::HandleAssociation(std::shared_ptr<Server> self, std::shared_ptr<Association> a,
                                          std::string user, uint64_t serial) {
  // A source of its own per association, so the engine never merges two;
  // the raw address still names the client.
  const net::CustomAddr from("shadowquic", text::Sprintf("shadowquic-%#x", serial), a->PeerAddr());
  std::vector<uint8_t> buf(kMaxStreamPayload);
  for (;;) {
    auto read = a->ReadFrom(buf);
    auto d = co_await std::move(read);
    if (!d) break;
    auto target = AddrFromNetAddr(d->from);
    if (!target) continue;
    auto p = std::make_shared<ServerPacket>(a, std::vector<uint8_t>(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(d->size)),
                                            from);
    (void)self->opt_.HandleUdpFn(std::move(*target), std::move(p), user);
  }
  a->Close();
}

net::Task<void> Server::HandleExtension(std::shared_ptr<Server> self, std::shared_ptr<ConnState> state,
                                        std::shared_ptr<quicio::Stream> s) {
  const net::ConnPtr conn = s;
  auto readOp = ReadExtensionOpcode(conn);
  auto op = co_await async::Bind(state->Ctx(), std::move(readOp));
  if (op) {
    if (*op == kOpConnStats || *op == kOpNone) {
      auto readSub = ReadExtensionSubcommand(conn);
      auto sub = co_await async::Bind(state->Ctx(), std::move(readSub));
      if (sub) {
        if (*op == kOpConnStats && *sub == 0) {
          const auto st = state->Quic()->Stats();
          const quic::Duration rtt = st.smoothed_rtt != 0 ? st.smoothed_rtt : st.latest_rtt;
          auto write = WriteExtensionConnStatsResult(conn, st.packets_lost, st.packets_sent,
                                                     static_cast<uint16_t>(st.max_datagram_size),
                                                     static_cast<double>(rtt) / static_cast<double>(quic::kMillisecond));
          (void)co_await std::move(write);
        } else {
          auto write = WriteExtensionErrorResult(conn, 0, "");
          (void)co_await std::move(write);
        }
      }
    } else if (*op == kOpBrutal) {
      auto readFrame = ReadBrutalNegotiationFrame(conn);
      auto frame = co_await async::Bind(state->Ctx(), std::move(readFrame));
      const ServerOption& o = self->opt_;
      auto choice = frame ? ServerBrutalChoice(o.ReceiveBPS, o.SendBPS, o.IgnoreClientBandwidth, frame->bandwidth)
                          : Result<ServerBrutal>(Fail(frame.error()));
      if (choice) {
        if (choice->rate)
          SetBrutalCongestionController(*state->Quic(), *choice->rate);
        else
          tuic::common::SetCongestionController(*state->Quic(), "bbr", o.CWND, o.BBRProfile);
        auto write = WriteBrutalNegotiationResponse(conn, o.ReceiveBPS, choice->rate ? 0 : 1);
        (void)co_await std::move(write);
      }
    } else {
      auto write = WriteExtensionErrorResult(conn, 0, "");
      (void)co_await std::move(write);
    }
  }
  CloseStream(s);
}

}  // namespace zarvo::shadowquic
