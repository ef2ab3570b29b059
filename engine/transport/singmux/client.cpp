#include "engine/transport/singmux/client.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>

#include "engine/common/async/timeout.h"
#include "engine/common/net/tcp.h"
#include "engine/common/text/format.h"
#include "engine/transport/singmux/padding.h"
#include "platform/socket.h"

namespace zarvo::singmux {

namespace {

// Reads the status the server puts before its first bytes.
Task<Result<void>> ReadStatus(std::shared_ptr<Reader> in) {
  auto r = co_await ReadMessage<StreamResponse>(std::move(in), ParseStreamResponse);
  if (!r) co_return Fail(r.error());
  if (r->Status == kStatusError) co_return Fail(Error("remote error: " + r->Message));
  co_return Result<void>{};
}

class ClientConn final : public net::Conn {
 public:
  ClientConn(net::ConnPtr stream, StreamRequest request, net::Executor ex)
      : stream_(std::move(stream)),
        in_(std::make_shared<Reader>(stream_)),
        request_(std::move(request)),
        ex_(ex ? ex : stream_->GetExecutor()) {}

  Task<Result<size_t>> Read(net::Bytes p) override {
    if (!written_) {
      auto w = co_await Write(net::ConstBytes());
      if (!w) co_return Fail(w.error());
    }
    if (!status_read_) {
      auto s = co_await ReadStatus(in_);
      if (!s) co_return Fail(s.error());
      status_read_ = true;
    }
    co_return co_await in_->Read(p);
  }
  Task<Result<size_t>> Write(net::ConstBytes p) override {
    if (written_) co_return co_await stream_->Write(p);
    auto hold = co_await mu_.Hold();
    if (!hold) co_return Fail(errs::Canceled());
    if (written_) co_return co_await stream_->Write(p);
    auto req = EncodeStreamRequest(request_);
    if (!req) co_return Fail(req.error());
    req->insert(req->end(), p.begin(), p.end());
    auto w = co_await stream_->Write(*req);
    if (!w) co_return Fail(w.error());
    written_ = true;
    co_return p.size();
  }
  Task<Result<void>> CloseWrite() override { return stream_->CloseWrite(); }
  void Close() override { stream_->Close(); }
  netip::AddrPort LocalAddr() const override { return stream_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return stream_->RemoteAddr(); }
  std::string LocalAddrString() const override { return stream_->LocalAddrString(); }
  std::string RemoteAddrString() const override { return stream_->RemoteAddrString(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return stream_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return stream_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return ex_; }
  bool NeedHandshake() const override { return !written_.load(); }
  bool NeedAdditionalReadDeadline() const override { return stream_->NeedAdditionalReadDeadline(); }

 private:
  net::ConnPtr stream_;
  std::shared_ptr<Reader> in_;
  StreamRequest request_;
  net::Executor ex_;
  async::Mutex mu_;
  std::atomic<bool> written_{false};
  bool status_read_ = false;
};

// Datagrams over a stream: each a length and the payload, with the
// address in front in the packet-addr form.
class ClientPacketConn final : public net::PacketConn {
 public:
  ClientPacketConn(net::ConnPtr stream, StreamRequest request, net::Executor ex)
      : stream_(std::move(stream)),
        in_(std::make_shared<Reader>(stream_)),
        request_(std::move(request)),
        ex_(ex ? ex : stream_->GetExecutor()) {}

  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    if (!written_) {
      std::vector<uint8_t> none;
      auto w = co_await Send(std::move(none));
      if (!w) co_return Fail(w.error());
    }
    if (!status_read_) {
      auto s = co_await ReadStatus(in_);
      if (!s) co_return Fail(s.error());
      status_read_ = true;
    }
    const bool addr = request_.PacketAddr;
    auto parse = [addr](std::span<const uint8_t> in) { return ParsePacketHead(in, addr); };
    auto head = co_await ReadMessage<PacketHead>(in_, parse);
    if (!head) co_return Fail(head.error());
    auto f = co_await in_->Fill(head->Length);
    if (!f) co_return Fail(f.error());
    const size_t n = std::min(buf.size(), head->Length);
    std::copy_n(in_->Held().begin(), n, buf.begin());
    in_->Consume(head->Length);
    co_return net::Datagram{n, addr ? head->Addr : request_.Destination};
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    auto pkt = EncodePacket(buf, request_.PacketAddr ? &to : nullptr);
    if (!pkt) co_return Fail(pkt.error());
    auto w = co_await Send(std::move(*pkt));
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }
  void Close() override { stream_->Close(); }
  netip::AddrPort LocalAddr() const override { return stream_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return stream_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return stream_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return ex_; }
  bool NeedAdditionalReadDeadline() const override { return stream_->NeedAdditionalReadDeadline(); }

 private:
  // Writes bytes (empty: just the request) behind the request when it has
  // not gone out yet.
  Task<Result<void>> Send(std::vector<uint8_t> bytes) {
    auto hold = co_await mu_.Hold();
    if (!hold) co_return Fail(errs::Canceled());
    if (!written_) {
      auto req = EncodeStreamRequest(request_);
      if (!req) co_return Fail(req.error());
      req->insert(req->end(), bytes.begin(), bytes.end());
      bytes = std::move(*req);
      written_ = true;
    }
    if (bytes.empty()) co_return Result<void>{};
    auto w = co_await stream_->Write(bytes);
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }

  net::ConnPtr stream_;
  std::shared_ptr<Reader> in_;
  StreamRequest request_;
  net::Executor ex_;
  async::Mutex mu_;
  bool written_ = false;
  bool status_read_ = false;
};

Task<Result<void>> WriteAll(net::ConnPtr c, std::vector<uint8_t> b) {
  auto w = co_await c->Write(b);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

}  // namespace

net::ConnPtr NewClientConn(net::ConnPtr stream, StreamRequest request, net::Executor ex) {
  return std::make_shared<ClientConn>(std::move(stream), std::move(request), std::move(ex));
}

net::PacketConnPtr NewClientPacketConn(net::ConnPtr stream, StreamRequest request, net::Executor ex) {
  return std::make_shared<ClientPacketConn>(std::move(stream), std::move(request), std::move(ex));
}

Result<void> SetBrutalOptions(net::Conn* conn, uint64_t sendBps) {
  auto* tcp = net::FindUpstream<net::TcpConn>(conn);
  if (!tcp) return Fail(Error("brutal: nested multiplexing is not supported"));
  return platform::SetTcpBrutal(static_cast<platform::SocketHandle>(tcp->Socket().native_handle()), sendBps,
                                20);
}

Result<std::shared_ptr<Client>> Client::New(ClientOptions opts) {
  auto p = ParseProtocol(opts.Protocol);
  if (!p) return Fail(p.error());
  if (opts.MaxConnections == 0 && opts.MaxStreams == 0) opts.MinStreams = 8;
  if (!opts.Random) opts.Random = SystemRandom();
  return std::make_shared<Client>(std::move(opts), *p);
}

Client::Client(ClientOptions opts, Protocol p) : opts_(std::move(opts)), protocol_(p) {}

size_t Client::NumSessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

void Client::Reset() {
  std::list<SessionPtr> all;
  {
    std::lock_guard lk(mu_);
    all.swap(sessions_);
  }
  for (auto& s : all) s->Close();
}

Task<Result<SessionPtr>> Client::Offer(async::Context ctx) {
  auto hold = co_await offer_mu_.Hold();
  if (!hold) co_return Fail(errs::Canceled());
  SessionPtr best;
  size_t count = 0;
  {
    std::lock_guard lk(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if ((*it)->IsClosed()) {
        it = sessions_.erase(it);
        continue;
      }
      ++count;
      if ((*it)->CanTakeNewRequest() && (!best || (*it)->NumStreams() < best->NumStreams())) best = *it;
      ++it;
    }
  }
  if (best) {
    const size_t n = best->NumStreams();
    if (n == 0) co_return best;
    if (opts_.MaxConnections > 0) {
      if (count >= static_cast<size_t>(opts_.MaxConnections) || n < static_cast<size_t>(opts_.MinStreams))
        co_return best;
    } else if (opts_.MaxStreams > 0) {
      if (n < static_cast<size_t>(opts_.MaxStreams)) co_return best;
    } else if (n < static_cast<size_t>(opts_.MinStreams)) {
      co_return best;
    }
  }
  auto made = co_await OfferNew(std::move(ctx));
  co_return made;
}

Task<Result<SessionPtr>> Client::OfferNew(async::Context ctx) {
  auto dial = opts_.Dial(ctx, Destination());
  auto conn = co_await async::Timeout(opts_.TCPTimeout, std::move(dial));
  if (!conn) co_return Fail(conn.error());
  net::ConnPtr carrier = *conn;
  const Request req{.Version = opts_.Padding ? kVersion1 : kVersion0,
                    .Protocol = static_cast<uint8_t>(protocol_),
                    .Padding = opts_.Padding};
  auto head = EncodeRequest(req, opts_.Random);
  auto write = WriteAll(carrier, std::move(head));
  auto w = co_await async::Timeout(opts_.TCPTimeout, std::move(write));
  if (!w) {
    carrier->Close();
    co_return Fail(w.error());
  }
  net::ConnPtr framed = carrier;
  if (opts_.Padding) framed = std::make_shared<PaddingConn>(carrier, opts_.Random);
  auto session = NewClientSession(framed, protocol_);
  if (!session) {
    carrier->Close();
    co_return Fail(session.error());
  }
  if (opts_.Brutal.Enabled) {
    auto exchange = BrutalExchange(carrier, *session);
    auto x = co_await async::Timeout(opts_.TCPTimeout, std::move(exchange));
    if (!x) {
      (*session)->Close();
      carrier->Close();
      co_return Fail(text::Errorf("brutal exchange: %w", x.error()));
    }
  }
  {
    std::lock_guard lk(mu_);
    sessions_.push_back(*session);
  }
  co_return *session;
}

Task<Result<void>> Client::BrutalExchange(net::ConnPtr carrier, SessionPtr session) {
  auto st = co_await session->Open();
  if (!st) co_return Fail(st.error());
  StreamRequest req;
  req.Destination = netip::Destination::Name(std::string(kBrutalExchangeDomain), 0);
  auto conn = std::make_shared<ClientConn>(*st, req, net::Executor());
  auto ask = EncodeBrutalRequest(opts_.Brutal.ReceiveBPS);
  if (auto w = co_await conn->Write(ask); !w) {
    conn->Close();
    co_return Fail(w.error());
  }
  auto in = std::make_shared<Reader>(conn);
  auto resp = co_await ReadMessage<BrutalResponse>(in, ParseBrutalResponse);
  conn->Close();
  if (!resp) co_return Fail(resp.error());
  if (!resp->Ok) co_return Fail(Error("remote error: " + resp->Message));
  const uint64_t send = std::min(opts_.Brutal.SendBPS, resp->ReceiveBps);
  if (auto r = SetBrutalOptions(carrier.get(), send); !r)
    co_return Fail(text::Errorf("set brutal options: %w", r.error()));
  co_return Result<void>{};
}

Task<Result<net::ConnPtr>> Client::OpenStream(async::Context ctx) {
  Error last("no session");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto s = co_await Offer(ctx);
    if (!s) {
      last = s.error();
      continue;
    }
    auto open = (*s)->Open();
    auto st = co_await async::Timeout(opts_.TCPTimeout, std::move(open));
    if (!st) {
      last = st.error();
      continue;
    }
    co_return std::move(*st);
  }
  co_return Fail(last);
}

Task<Result<net::ConnPtr>> Client::DialContext(async::Context ctx, netip::Destination destination) {
  auto st = co_await OpenStream(std::move(ctx));
  if (!st) co_return Fail(st.error());
  StreamRequest req{.UDP = false, .PacketAddr = false, .Destination = std::move(destination)};
  const net::Executor here = co_await boost::asio::this_coro::executor;
  co_return NewClientConn(std::move(*st), std::move(req), here);
}

Task<Result<net::PacketConnPtr>> Client::ListenPacket(async::Context ctx, netip::Destination destination) {
  auto st = co_await OpenStream(std::move(ctx));
  if (!st) co_return Fail(st.error());
  StreamRequest req{.UDP = true, .PacketAddr = true, .Destination = std::move(destination)};
  const net::Executor here = co_await boost::asio::this_coro::executor;
  co_return NewClientPacketConn(std::move(*st), std::move(req), here);
}

Task<Result<net::PacketConnPtr>> Client::DialPacket(async::Context ctx, netip::Destination destination) {
  auto st = co_await OpenStream(std::move(ctx));
  if (!st) co_return Fail(st.error());
  StreamRequest req{.UDP = true, .PacketAddr = false, .Destination = std::move(destination)};
  const net::Executor here = co_await boost::asio::this_coro::executor;
  co_return NewClientPacketConn(std::move(*st), std::move(req), here);
}

}  // namespace zarvo::singmux
