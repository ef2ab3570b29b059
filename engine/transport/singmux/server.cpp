/*
 * Takes a carrier from its session request to the flow handler. NewConnection reads the request,
 * wraps the carrier as asked, starts the session and spawns ServeStream for each accepted stream,
 * which reads the stream request and picks a TCP flow, a UDP association or the Brutal exchange.
 * One Reader per stream is shared by the request parser and the connection built on it, because
 * payload may arrive together with the request. The two connection classes delay the success
 * status until the first write, so it shares a buffer with the first data.
 */
#include "engine/transport/singmux/server.h"

#include <algorithm>

#include "engine/common/text/format.h"
#include "engine/transport/singmux/padding.h"
#include "engine/transport/singmux/session.h"

namespace zarvo::singmux {

namespace {

class ServerConn final : public net::Conn {
 public:
  // c_ is taken from in_, not from the moved parameter, so in_ must stay declared before c_.
  explicit ServerConn(std::shared_ptr<Reader> in) : in_(std::move(in)), c_(in_->conn()) {}

  Task<Result<size_t>> Read(net::Bytes p) override { return in_->Read(p); }
  Task<Result<size_t>> Write(net::ConstBytes p) override {
    if (written_) co_return co_await c_->Write(p);
    // Set before the write is awaited, so a later Write adds no second status even if this one
    // fails or is still suspended.
    written_ = true;
    std::vector<uint8_t> b;
    b.reserve(1 + p.size());
    b.push_back(kStatusSuccess);
    b.insert(b.end(), p.begin(), p.end());
    auto w = co_await c_->Write(b);
    if (!w) co_return Fail(w.error());
    // The status byte is not the caller's, so it is left out of the count.
    co_return p.size();
  }
  Task<Result<void>> CloseWrite() override { return c_->CloseWrite(); }
  void Close() override { c_->Close(); }
  netip::AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return c_->RemoteAddr(); }
  std::string LocalAddrString() const override { return c_->LocalAddrString(); }
  std::string RemoteAddrString() const override { return c_->RemoteAddrString(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  bool NeedAdditionalReadDeadline() const override { return c_->NeedAdditionalReadDeadline(); }

 private:
  std::shared_ptr<Reader> in_;
  net::ConnPtr c_;
  bool written_ = false;
};

// A UDP association on a stream: datagrams read carry the destination the
// client named (per datagram in the packet-addr form); replies go back
// with their source in that form.
class ServerPacketConn final : public net::PacketConn {
 public:
  ServerPacketConn(std::shared_ptr<Reader> in, StreamRequest req)
      : in_(std::move(in)), c_(in_->conn()), req_(std::move(req)) {}

  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    const bool addr = req_.PacketAddr;
    auto parse = [addr](std::span<const uint8_t> in) { return ParsePacketHead(in, addr); };
    auto head = co_await ReadMessage<PacketHead>(in_, parse);
    if (!head) co_return Fail(head.error());
    // The whole payload must be held before the copy, since the head may have arrived without it.
    auto f = co_await in_->Fill(head->Length);
    if (!f) co_return Fail(f.error());
    const size_t n = std::min(buf.size(), head->Length);
    std::copy_n(in_->Held().begin(), n, buf.begin());
    // Consumes the full length even if buf was smaller, or the next head would be parsed from the
    // middle of this payload. A 1400-byte datagram read into 1000 bytes returns 1000 and drops
    // 400.
    in_->Consume(head->Length);
    co_return net::Datagram{n, addr ? head->Addr : req_.Destination};
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination from) override {
    // In the connected form the source is dropped, as the client knows it from its own request.
    auto pkt = EncodePacket(buf, req_.PacketAddr ? &from : nullptr);
    if (!pkt) co_return Fail(pkt.error());
    if (!written_) {
      // Reached only once the packet is encoded, so a datagram that fails to encode leaves the
      // status for the next one.
      pkt->insert(pkt->begin(), kStatusSuccess);
      written_ = true;
    }
    auto w = co_await c_->Write(*pkt);
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }
  void Close() override { c_->Close(); }
  netip::AddrPort LocalAddr() const override { return c_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return c_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return c_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return c_->GetExecutor(); }
  bool NeedAdditionalReadDeadline() const override { return c_->NeedAdditionalReadDeadline(); }

 private:
  std::shared_ptr<Reader> in_;
  net::ConnPtr c_;
  StreamRequest req_;
  bool written_ = false;
};

}  // namespace

// Starts with an empty Reader, so the stream request must already be off the stream and no bytes
// behind it may be held elsewhere.
net::ConnPtr NewServerConn(net::ConnPtr in) {
  return std::make_shared<ServerConn>(std::make_shared<Reader>(std::move(in)));
}

Task<Result<void>> Service::NewConnection(async::Context ctx, net::ConnPtr conn, net::ProtocolMetadata md,
                                          std::shared_ptr<net::FlowHandler> handler) {
  auto self = shared_from_this();
  auto in = std::make_shared<Reader>(conn);
  auto req = co_await ReadMessage<Request>(in, ParseRequest);
  if (!req) {
    conn->Close();
    co_return Fail(req.error());
  }
  // Must come before the cast to Protocol below, as the byte is whatever the client sent.
  if (req->Protocol > static_cast<uint8_t>(Protocol::YAMux)) {
    conn->Close();
    co_return Fail(text::Errorf("unexpected protocol %d", int(req->Protocol)));
  }
  // What came behind the request is the session's.
  net::ConnPtr framed = net::BufferedConn::WithUnread(conn, in->TakeHeld());
  if (req->Padding) {
    // Wraps framed rather than conn, because bytes read along with the request are already in the
    // padded framing. A padded client is accepted whether or not the options demand padding.
    framed = std::make_shared<PaddingConn>(framed, opts_.Random);
  } else if (opts_.Padding) {
    conn->Close();
    co_return Fail(Error("non-padded connection rejected"));
  }
  auto session = NewServerSession(framed, static_cast<Protocol>(req->Protocol));
  if (!session) {
    conn->Close();
    co_return Fail(session.error());
  }
  auto s = *session;
  // The listener's end ends the session.
  auto reg = ctx.OnDone([s] { s->Close(); });
  for (;;) {
    auto st = co_await s->Accept();
    if (!st) break;
    // Fetched in its own statement: arguments of one call may be evaluated in any order, so the
    // stream could be moved from first.
    auto ex = (*st)->GetExecutor();
    async::Spawn(ex, ServeStream(self, ctx, conn, std::move(*st), md, handler));
  }
  // A failed Accept is the normal end of the session, so the loop's error is not passed on.
  s->Close();
  co_return Result<void>{};
}

// Static, with its arguments by value, because the spawned task outlives the loop turn that
// started it; self keeps the service and its options alive.
Task<void> Service::ServeStream(std::shared_ptr<Service> self, async::Context ctx, net::ConnPtr carrier,
                                net::ConnPtr stream, net::ProtocolMetadata md,
                                std::shared_ptr<net::FlowHandler> handler) {
  auto in = std::make_shared<Reader>(stream);
  auto req = co_await ReadMessage<StreamRequest>(in, ParseStreamRequest);
  if (!req) {
    stream->Close();
    handler->NewError(ctx, text::Errorf("read multiplex stream request: %w", req.error()));
    co_return;
  }
  // Protocol and source are those of the carrier; the destination is the stream's own.
  net::ProtocolMetadata inner{md.Protocol, md.Source, req->Destination};
  if (!req->UDP) {
    if (req->Destination.IsName() && req->Destination.name() == kBrutalExchangeDomain) {
      // The rate is applied to the carrier, not to the stream, and in may already hold the
      // client's rate.
      auto r = co_await self->Brutal(carrier.get(), stream, in);
      stream->Close();
      if (!r) handler->NewError(ctx, r.error());
      co_return;
    }
    auto conn = std::make_shared<ServerConn>(in);
    auto r = co_await handler->NewConnection(ctx, conn, std::move(inner));
    if (!r) handler->NewError(ctx, r.error());
    co_return;
  }
  auto pc = std::make_shared<ServerPacketConn>(in, *req);
  auto r = co_await handler->NewPacketConnection(ctx, pc, std::move(inner));
  if (!r) handler->NewError(ctx, r.error());
}

Task<Result<void>> Service::Brutal(net::Conn* carrier, net::ConnPtr stream,
                                   std::shared_ptr<Reader> in) const {
  auto rate = co_await ReadMessage<uint64_t>(in, ParseBrutalRequest);
  if (!rate) co_return Fail(text::Errorf("read brutal request: %w", rate.error()));
  BrutalResponse resp;
  if (!opts_.Brutal.Enabled) {
    resp.Message = "brutal is not enabled by the server";
  } else {
    // The lower of this server's sending rate and the client's receiving rate wins: 100 here and
    // 60 there give 60.
    const uint64_t send = std::min(opts_.Brutal.SendBPS, *rate);
    // A refusal or a failure to set the rate is told to the client in the answer; the error
    // returned to ServeStream covers reading and writing alone.
    if (auto r = opts_.SetBrutal(carrier, send); !r) {
      resp.Message = "enable TCP Brutal: " + r.error().Text();
    } else {
      resp.Ok = true;
      resp.ReceiveBps = opts_.Brutal.ReceiveBPS;
    }
  }
  // The stream status is success even for a refusal, which is carried by the Ok flag in the body.
  std::vector<uint8_t> out{kStatusSuccess};
  auto body = EncodeBrutalResponse(resp);
  out.insert(out.end(), body.begin(), body.end());
  auto w = co_await stream->Write(out);
  if (!w) co_return Fail(text::Errorf("write brutal response: %w", w.error()));
  co_return Result<void>{};
}

}  // namespace zarvo::singmux
