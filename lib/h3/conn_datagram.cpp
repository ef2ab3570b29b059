// HTTP datagrams and capsules on Conn and MessageStream.
#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/common/async/hop.h"
#include "lib/h3/conn.h"

namespace zarvo::h3 {

namespace {

// QUIC datagrams are sent from the connection's executor.
net::Task<Result<void>> SendOnConnLoop(std::shared_ptr<quicio::Connection> qc, std::vector<uint8_t> d) {
  co_return qc->SendDatagram(d);
}

}  // namespace

net::Task<void> Conn::PumpDatagrams(std::shared_ptr<Conn> self) {
  for (;;) {
    auto rd = self->qc_->ReceiveDatagram();
    auto d = co_await std::move(rd);
    if (!d) {
      if (self->demux_) self->demux_->CloseAll(d.error());
      co_return;
    }
    if (!self->demux_) {
      self->Close(kDatagramError, "HTTP datagram received though H3_DATAGRAM was not sent");
      co_return;
    }
    // On the connection's executor: the stream limit is read there.
    const uint64_t client_streams = self->server_ ? self->qc_->MaxIncomingStreams(true) : ~uint64_t{0};
    if (auto r = self->demux_->Dispatch(*d, client_streams); !r) {
      self->Failed(r.error(), nullptr);
      self->demux_->CloseAll(r.error());
      co_return;
    }
  }
}

net::Task<Result<void>> Conn::SendHTTPDatagram(uint64_t id, std::vector<uint8_t> payload) {
  if (!demux_) co_return Fail(Error("h3: HTTP datagrams are not enabled"));
  {
    std::lock_guard lk(mu_);
    if (!peer_settings_ || !peer_settings_->h3_datagram)
      co_return Fail(Error("h3: the peer did not enable HTTP datagrams"));
  }
  auto op = zarvo::async::On(qc_->GetExecutor(), SendOnConnLoop(qc_, EncodeHTTPDatagram(id, payload)));
  co_return co_await std::move(op);
}

void MessageStream::RegisterDatagrams() {
  if (auto dm = conn_->Datagrams()) {
    datagrams_ = std::make_shared<DatagramQueue>();
    dm->Register(s_->ID(), datagrams_);
  }
}

net::Task<Result<void>> MessageStream::SendDatagram(std::vector<uint8_t> payload) {
  auto op = conn_->SendHTTPDatagram(s_->ID(), std::move(payload));
  co_return co_await std::move(op);
}

net::Task<Result<std::vector<uint8_t>>> MessageStream::ReceiveDatagram(async::Context ctx) {
  if (!datagrams_) co_return Fail(Error("h3: HTTP datagrams are not enabled"));
  auto q = datagrams_;
  auto op = q->Pop(ctx);
  co_return co_await std::move(op);
}

net::Task<Result<Capsule>> MessageStream::ReadCapsule(std::vector<uint64_t> known) {
  std::vector<uint8_t> buf(16 * 1024);
  for (;;) {
    auto c = capsules_.Next();
    if (!c) co_return Fail(Fault(c.error()));
    if (*c) {
      if ((*c)->type == kCapsuleDatagram || std::find(known.begin(), known.end(), (*c)->type) != known.end())
        co_return std::move(**c);
      continue;  // a capsule type we do not know is skipped
    }
    if (capsules_ended_) {
      if (auto e = capsules_.End(); !e) co_return Fail(Fault(e.error()));
      co_return Fail(errs::EOF_());
    }
    auto rd = ReadBody(buf);
    auto n = co_await std::move(rd);
    if (!n) {
      if (!Is(n.error(), errs::EOF_())) co_return Fail(n.error());
      capsules_ended_ = true;
      continue;
    }
    capsules_.Feed(net::ConstBytes(buf).first(*n));
  }
}

net::Task<Result<void>> MessageStream::WriteCapsule(uint64_t type, std::vector<uint8_t> value) {
  auto out = EncodeCapsule(type, value);
  auto op = WriteData(out);
  co_return co_await std::move(op);
}

}  // namespace zarvo::h3
