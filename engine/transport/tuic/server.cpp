#include <openssl/rand.h>

#include "engine/common/async/timeout.h"
#include "engine/common/utils/utils.h"
#include "engine/transport/tuic/common/congestion.h"
#include "engine/transport/tuic/tuic.h"
#include "lib/quic/io/io.h"

namespace zarvo::tuic {

using async::Task;

namespace {

// Bytes of one unidirectional stream: a Packet with the largest payload.
constexpr size_t kMaxUniStream = 2 + 10 + 259 + 65535;

struct ConnHandlers {
  types::QuicConnPtr conn;
  types::ServerHandlerPtr v4, v5;
  types::ServerHandlerPtr For(uint8_t version) const {
    if (version == 4) return v4;
    if (version == 5) return v5;
    return nullptr;
  }
};
using ConnHandlersPtr = std::shared_ptr<const ConnHandlers>;

Task<void> ServeUniStream(ConnHandlersPtr h, std::shared_ptr<quicio::Stream> s) {
  auto all = co_await types::ReadAll(s, kMaxUniStream);
  s->CancelRead(0);
  if (!all || all->empty()) co_return;
  if (auto v = h->For((*all)[0])) {
    auto r = v->HandleUniStream(std::move(*all));
    co_await std::move(r);
  }
}

Task<void> AcceptUniStreams(ConnHandlersPtr h) {
  for (;;) {
    auto s = co_await h->conn->AcceptStream(false);
    if (!s) co_return;
    async::Spawn(h->conn->GetExecutor(), ServeUniStream(h, *s));
  }
}

Task<void> ServeStream(ConnHandlersPtr h, std::shared_ptr<quicio::Stream> s) {
  auto c = net::BufferedConn::New(std::make_shared<types::StreamConn>(s));
  auto first = co_await c->Peek(1);
  types::ServerHandlerPtr v = first ? h->For((*first)[0]) : nullptr;
  if (!v) {
    c->Close();
    co_return;
  }
  auto r = v->HandleStream(c);
  co_await std::move(r);
}

Task<void> AcceptStreams(ConnHandlersPtr h) {
  for (;;) {
    auto s = co_await h->conn->AcceptStream(true);
    if (!s) co_return;
    async::Spawn(h->conn->GetExecutor(), ServeStream(h, *s));
  }
}

Task<void> ReceiveDatagrams(ConnHandlersPtr h) {
  for (;;) {
    auto d = co_await h->conn->ReceiveDatagram();
    if (!d) co_return;
    // Empty datagrams and unknown versions are ignored.
    if (d->empty()) continue;
    auto v = h->For((*d)[0]);
    if (!v) continue;
    auto r = v->HandleMessage(std::move(*d));
    co_await std::move(r);
  }
}

Task<void> Handle(ConnHandlersPtr h, Clock::duration authTimeout) {
  auto ex = h->conn->GetExecutor();
  async::Spawn(ex, AcceptUniStreams(h));
  async::Spawn(ex, AcceptStreams(h));
  async::Spawn(ex, ReceiveDatagrams(h));
  // The time-out counts from the end of the handshake (its own time-out
  // bounds this wait).
  auto hs = co_await h->conn->HandshakeComplete();
  if (!hs) co_return;
  auto s = async::Sleep(async::Context::Background(), authTimeout);
  co_await std::move(s);
  if ((h->v4 && h->v4->AuthOk()) || (h->v5 && h->v5->AuthOk())) co_return;
  if (h->v4) h->v4->HandleTimeout();
  if (h->v5) h->v5->HandleTimeout();
  // A client of no enabled version goes at the same time.
  if (!h->v4 && !h->v5) h->conn->CloseWithError(types::kCloseAuthTimeout, types::kAuthTimeoutReason);
}

}  // namespace

Server::Server(ServerOption o, std::shared_ptr<quicio::Endpoint> ep) : opt_(std::move(o)), ep_(std::move(ep)) {
  if (!opt_.Tokens.empty()) {
    auto v = std::make_shared<v4::ServerOption>();
    v->HandleTcpFn = opt_.HandleTcpFn;
    v->HandleUdpFn = opt_.HandleUdpFn;
    v->Tokens = opt_.Tokens;
    v->MaxUdpRelayPacketSize = opt_.MaxUdpRelayPacketSize;
    v4_ = std::move(v);
  }
  if (!opt_.Users.empty()) {
    auto v = std::make_shared<v5::ServerOption>();
    v->HandleTcpFn = opt_.HandleTcpFn;
    v->HandleUdpFn = opt_.HandleUdpFn;
    v->Users = opt_.Users;
    v->MaxUdpRelayPacketSize = std::min(opt_.MaxUdpRelayPacketSize, static_cast<int>(V5MaxFragmentPayload));
    v5_ = std::move(v);
  }
}

Result<std::shared_ptr<Server>> Server::NewServer(ServerOption option, net::PacketConnPtr pc,
                                                  std::function<net::Executor()> connectionExecutor) {
  quic::EndpointConfig ec;
  ec.connection = option.QuicConfig;
  ec.connection.enable_datagrams = true;
  ec.tls = option.TlsConfig;
  ec.accept_early = true;
  if (!ec.tls.ticket_key) {
    // Tickets (what 0-RTT resumes from) under a key of this server's own.
    std::array<uint8_t, 32> key{};
    if (RAND_bytes(key.data(), static_cast<int>(key.size())) == 1) ec.tls.ticket_key = key;
  }
  quicio::ListenOptions lo;
  lo.io.connection_executor = std::move(connectionExecutor);
  auto ep = quicio::Endpoint::Listen(std::move(pc), std::move(ec), std::move(lo));
  if (!ep) return Fail(Error("tuic: cannot listen"));
  return std::shared_ptr<Server>(new Server(std::move(option), std::move(ep)));
}

Task<Result<void>> Server::Serve() {
  auto self = shared_from_this();
  for (;;) {
    auto c = co_await ep_->Accept();
    if (!c) co_return Fail(c.error());
    common::SetCongestionController(**c, opt_.CongestionController, opt_.CWND, opt_.BBRProfile);
    auto h = std::make_shared<ConnHandlers>();
    h->conn = *c;
    const auto id = utils::NewUUIDV4();
    if (v4_) h->v4 = v4::NewServerHandler(v4_, *c, id);
    if (v5_) h->v5 = v5::NewServerHandler(v5_, *c, id);
    async::Spawn((*c)->GetExecutor(), Handle(std::move(h), opt_.AuthenticationTimeout));
  }
}

void Server::Close() { ep_->Close(); }

netip::AddrPort Server::Addr() const { return ep_->Addr(); }

}  // namespace zarvo::tuic
