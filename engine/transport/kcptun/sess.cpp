/*
 * Runs KCP conversations over datagram sockets, as a client with its own socket or behind a
 * listener that shares one socket among senders. Inbound, a datagram is opened by the cipher,
 * passed through KcpInput into FEC and KCP under the session's mu_, and the notifiers then wake
 * blocked readers, writers and the send loop. Outbound, Write queues segments, a flush hands
 * packets to Output, which seals them into txq_, and SendLoop writes them to the socket without
 * holding the lock. A session must be owned by a shared_ptr before Start, because its loops take
 * pointers from it.
 */
#include "engine/transport/kcptun/sess.h"

#include <cstring>

#include "engine/common/async/timeout.h"
#include "engine/common/async/wait.h"
#include "engine/common/net/udp.h"

namespace zarvo::kcptun {

namespace {

constexpr size_t kAcceptBacklog = 128;
constexpr size_t kReadBuffer = 4096;

uint32_t LE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}

uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

const Error& ClosedPipe() { return net::deadline::ErrClosedPipe(); }

// Unmaps IPv4-in-IPv6 addresses, so that one sender compares equal, and finds the same map key,
// whichever form the socket reports.
netip::AddrPort Plain(netip::AddrPort a) { return netip::Destination(a).Unmap().ToAddrPort(); }

}  // namespace

bool SetSocketBuffers(net::PacketConn* pc, int bytes) {
  // Wrappers are peeled off one by one until an open UDP socket turns up.
  for (; pc; pc = pc->Upstream()) {
    auto* udp = dynamic_cast<net::UdpConn*>(pc);
    if (!udp || !udp->Socket().is_open()) continue;
    boost::system::error_code ec;
    udp->Socket().set_option(boost::asio::socket_base::receive_buffer_size(bytes), ec);
    udp->Socket().set_option(boost::asio::socket_base::send_buffer_size(bytes), ec);
    return !ec;
  }
  return false;
}

UDPSession::UDPSession(uint32_t conv, int data_shards, int parity_shards, std::shared_ptr<BlockCrypt> block,
                       net::PacketConnPtr pc, bool own, netip::AddrPort remote, std::weak_ptr<KcpListener> l)
    : conv_(conv),
      block_(std::move(block)),
      pc_(std::move(pc)),
      own_(own),
      remote_(remote),
      listener_(std::move(l)),
      ex_(pc_->GetExecutor()),
      kcp_(conv, [this](std::span<uint8_t> p) { Output(p); }),
      ended_(async::WithCancel(async::Context::Background())) {
  // FEC needs both counts above zero. The encoder is told how many cipher bytes precede its own
  // header, since it works on the packet with all headers in place.
  if (data_shards > 0 && parity_shards > 0) {
    fec_dec_.emplace(data_shards, parity_shards);
    fec_enc_.emplace(data_shards, parity_shards, block_ ? cryptHeaderSize : 0);
  }
  // The headers go in front of the KCP segments in the same buffer, so KCP has to reserve their
  // total size. Output relies on this prefix being there.
  if (block_) header_size_ += cryptHeaderSize;
  if (fec_enc_) header_size_ += fecHeaderSizePlus2;
  kcp_.ReserveBytes(header_size_);
  if (block_ && block_->TagSize() > 0) kcp_.SetMtu(static_cast<int>(IKCP_MTU_DEF - block_->TagSize()));
}

UDPSession::~UDPSession() { ended_.second(); }

std::shared_ptr<UDPSession> UDPSession::Dial(uint32_t conv, int data_shards, int parity_shards,
                                             std::shared_ptr<BlockCrypt> block, net::PacketConnPtr pc,
                                             netip::AddrPort remote) {
  auto s = std::make_shared<UDPSession>(conv, data_shards, parity_shards, std::move(block), std::move(pc),
                                        true, remote, std::weak_ptr<KcpListener>());
  s->Start();
  async::Spawn(s->ex_, ReadLoop(s));
  return s;
}

void UDPSession::Start() {
  // The timer loop gets a weak pointer and does not keep the session alive. The send loop gets a
  // strong one, so the session lives until its queue has drained after a close or failure.
  async::Spawn(ex_, UpdateLoop(weak_from_this(), ended_.first));
  async::Spawn(ex_, SendLoop(shared_from_this()));
}

// Milliseconds since the session was made, cut to 32 bits; the count wraps after about 49.7 days.
uint32_t UDPSession::NowMs() const {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - epoch_)
          .count());
}

void UDPSession::NotifyIO() { io_.Notify(); }

void UDPSession::Output(std::span<uint8_t> packet) {
  // Under mu_, from the KCP flush.
  if (packet.size() < IKCP_OVERHEAD + header_size_) return;
  std::vector<std::vector<uint8_t>> ecc;
  // Parity is computed before sealing, over plain bytes. The packet is copied after Encode, so the
  // copy carries what the encoder wrote, and KCP's buffer itself is not encrypted.
  if (fec_enc_) ecc = fec_enc_->Encode(packet);
  std::vector<uint8_t> first(packet.begin(), packet.end());
  SealPacket(block_.get(), first);
  txq_.push_back(std::move(first));
  for (auto& e : ecc) {
    SealPacket(block_.get(), e);
    txq_.push_back(std::move(e));
  }
}

// The first cause wins and later calls do nothing. The lock is released before the context is
// cancelled and waiters are woken, as they may take mu_ themselves.
void UDPSession::End(const Error& e) {
  {
    std::lock_guard lk(mu_);
    if (cause_) return;
    cause_ = e;
  }
  ended_.second(e);
  NotifyIO();
  tx_ready_.Notify();
}

void UDPSession::Close() {
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    // What is queued goes out before the socket closes.
    kcp_.Flush(false, NowMs());
  }
  // Called without mu_, because the listener takes its own lock. End comes last: it wakes
  // SendLoop, which sends the flushed packets and then closes an owned socket.
  if (auto l = listener_.lock()) l->CloseSession(remote_, this);
  End(ClosedPipe());
}

void UDPSession::PacketInput(std::span<uint8_t> data) {
  auto body = OpenPacket(block_.get(), data);
  if (body && body->size() >= IKCP_OVERHEAD) KcpInput(*body);
}

// Callers guarantee at least IKCP_OVERHEAD bytes, so reading the flag at offset 4 stays in range.
void UDPSession::KcpInput(std::span<const uint8_t> data) {
  const uint16_t flag = LE16(data.data() + 4);
  {
    std::lock_guard lk(mu_);
    const uint32_t now = NowMs();
    if (flag == typeData || flag == typeParity) {
      // KCP's command and fragment bytes never read as these two values.
      if (data.size() < fecHeaderSizePlus2) return;
      // The peer may send FEC although this side was set up without it; the decoder is then made
      // on the first such packet.
      if (!fec_dec_) fec_dec_.emplace(1, 1);
      auto recovered = fec_dec_->Decode(data, now);
      // A data packet goes into KCP at once instead of waiting for its group. Parity packets only
      // serve to recover others.
      if (flag == typeData) (void)kcp_.Input(data.subspan(fecHeaderSizePlus2), true, ack_nodelay_, now);
      for (const auto& r : recovered) {
        if (r.size() < 2) continue;
        // A recovered shard starts with a two-byte size that counts itself, and padding may
        // follow. A size of 102 passes 100 bytes from offset 2; a size beyond the shard is
        // dropped.
        size_t sz = LE16(r.data());
        if (sz <= r.size() && sz >= 2) {
          (void)kcp_.Input(std::span<const uint8_t>(r).subspan(2, sz - 2), false, ack_nodelay_, now);
        }
      }
    } else {
      (void)kcp_.Input(data, true, ack_nodelay_, now);
    }
  }
  // Input can bring data to read or acknowledgements that make room to write, so both kinds of
  // waiter look again.
  NotifyIO();
  tx_ready_.Notify();
}

Task<Result<size_t>> UDPSession::Read(net::Bytes p) {
  if (p.empty()) co_return 0;
  for (;;) {
    // Generation and deadline signal are taken before the state is checked. A notification
    // arriving between the check and the wait then ends the wait at once instead of being lost.
    uint64_t gen = io_.Generation();
    auto sig = read_deadline_.Wait();
    {
      std::lock_guard lk(mu_);
      // Data is looked for before closure, failure and deadline, so bytes already received can
      // still be read after any of these.
      if (rbuf_off_ < rbuf_.size()) {
        size_t n = std::min(p.size(), rbuf_.size() - rbuf_off_);
        std::memcpy(p.data(), rbuf_.data() + rbuf_off_, n);
        rbuf_off_ += n;
        co_return n;
      }
      int size = kcp_.PeekSize();
      if (size > 0) {
        if (p.size() >= static_cast<size_t>(size)) {
          kcp_.Recv(p);
          co_return static_cast<size_t>(size);
        }
        // The message is larger than the caller's buffer, so it is kept whole and handed out in
        // parts. With 1400 bytes and a buffer of 1000, this call returns 1000 and the next one up
        // to 400.
        rbuf_.resize(static_cast<size_t>(size));
        kcp_.Recv(rbuf_);
        std::memcpy(p.data(), rbuf_.data(), p.size());
        rbuf_off_ = p.size();
        co_return p.size();
      }
      if (closed_) co_return Fail(ClosedPipe());
      if (cause_) co_return Fail(*cause_);
    }
    if (sig->Closed()) co_return Fail(errs::DeadlineExceeded());
    auto arm = async::Either(io_.After(gen), sig->Closing());
    if (!co_await async::WaitFor(std::move(arm))) co_return Fail(errs::Canceled());
  }
}

Task<Result<size_t>> UDPSession::Write(net::ConstBytes p) {
  for (;;) {
    uint64_t gen = io_.Generation();
    auto sig = write_deadline_.Wait();
    bool sent = false;
    {
      std::lock_guard lk(mu_);
      if (closed_) co_return Fail(ClosedPipe());
      if (cause_) co_return Fail(*cause_);
      auto waitsnd = static_cast<uint32_t>(kcp_.WaitSnd());
      // The window is tested once for the whole write, which is then queued entirely or not at
      // all. A large write may therefore overshoot the window; the next one waits. With an mss of
      // 1400, 3000 bytes become pieces of 1400, 1400 and 200.
      if (waitsnd < kcp_.snd_wnd() && waitsnd < kcp_.rmt_wnd()) {
        for (auto b = p; !b.empty();) {
          size_t n = std::min<size_t>(b.size(), kcp_.mss());
          kcp_.Send(b.first(n));
          b = b.subspan(n);
        }
        waitsnd = static_cast<uint32_t>(kcp_.WaitSnd());
        // With write delay on, segments wait for the timer's flush unless the window has filled
        // up; otherwise they leave now.
        if (waitsnd >= kcp_.snd_wnd() || waitsnd >= kcp_.rmt_wnd() || !write_delay_)
          kcp_.Flush(false, NowMs());
        sent = true;
      }
    }
    if (sent) {
      tx_ready_.Notify();
      co_return p.size();
    }
    if (sig->Closed()) co_return Fail(errs::DeadlineExceeded());
    auto arm = async::Either(io_.After(gen), sig->Closing());
    if (!co_await async::WaitFor(std::move(arm))) co_return Fail(errs::Canceled());
  }
}

Task<void> UDPSession::UpdateLoop(std::weak_ptr<UDPSession> w, async::Context ctx) {
  for (;;) {
    uint32_t interval;
    {
      // The strong pointer lives only inside this block. Holding it across the sleep would keep an
      // abandoned session alive.
      auto s = w.lock();
      if (!s) co_return;
      {
        std::lock_guard lk(s->mu_);
        if (s->closed_) co_return;
        interval = s->kcp_.Flush(false, s->NowMs());
      }
      s->NotifyIO();
      s->tx_ready_.Notify();
    }
    auto slept = co_await async::Sleep(ctx, std::chrono::milliseconds(interval));
    if (!slept) co_return;
  }
}

Task<void> UDPSession::ReadLoop(std::shared_ptr<UDPSession> s) {
  std::vector<uint8_t> buf(kReadBuffer);
  const auto remote = Plain(s->remote_);
  for (;;) {
    auto d = co_await s->pc_->ReadFrom(buf);
    if (!d) {
      // A failed read is the one way out of this loop, and it ends the session with the socket's
      // error.
      s->End(d.error());
      co_return;
    }
    if (Plain(d->from.ToAddrPort()) == remote) s->PacketInput(std::span(buf).first(d->size));
  }
}

Task<void> UDPSession::SendLoop(std::shared_ptr<UDPSession> s) {
  for (;;) {
    uint64_t gen = s->tx_ready_.Generation();
    std::deque<std::vector<uint8_t>> batch;
    bool done;
    {
      std::lock_guard lk(s->mu_);
      // The queue is swapped out so that the lock is not held while sending. Close sets closed_
      // and flushes under one lock, so seeing done here means those last packets are in this batch
      // or were already taken.
      batch.swap(s->txq_);
      done = s->closed_ || s->cause_.has_value();
    }
    for (auto& pkt : batch) {
      auto w = co_await s->pc_->WriteTo(pkt, s->remote_);
      if (!w) {
        // The rest of the batch is dropped. The loop goes round until the queue is empty and then
        // leaves through the done branch.
        s->End(w.error());
        break;
      }
    }
    if (batch.empty()) {
      if (done) {
        if (s->own_) s->pc_->Close();
        co_return;
      }
      co_await s->tx_ready_.Wait(gen);
    }
  }
}

netip::AddrPort UDPSession::LocalAddr() const { return pc_->LocalAddr(); }

Result<void> UDPSession::SetReadDeadline(net::Deadline d) {
  read_deadline_.Set(d);
  // Wakes pending calls so that they fetch the signal of the new deadline; they would otherwise
  // keep waiting on the old one.
  NotifyIO();
  return {};
}

Result<void> UDPSession::SetWriteDeadline(net::Deadline d) {
  write_deadline_.Set(d);
  NotifyIO();
  return {};
}

void UDPSession::SetStreamMode(bool on) {
  std::lock_guard lk(mu_);
  kcp_.SetStream(on);
}

void UDPSession::SetWriteDelay(bool on) {
  std::lock_guard lk(mu_);
  write_delay_ = on;
}

void UDPSession::SetNoDelay(int nodelay, int interval, int resend, int nc) {
  std::lock_guard lk(mu_);
  kcp_.NoDelay(nodelay, interval, resend, nc);
}

void UDPSession::SetWindowSize(int sndwnd, int rcvwnd) {
  std::lock_guard lk(mu_);
  kcp_.WndSize(sndwnd, rcvwnd);
}

// False when mtu exceeds the limit or KCP refuses it. With a 16-byte tag, an mtu of 1350 gives KCP
// 1334.
bool UDPSession::SetMtu(int mtu) {
  if (mtu > static_cast<int>(mtuLimit)) return false;
  std::lock_guard lk(mu_);
  // A cipher's tag rides behind the packet: the segments leave it room.
  int tag = block_ ? static_cast<int>(block_->TagSize()) : 0;
  return kcp_.SetMtu(mtu - tag) == 0;
}

void UDPSession::SetACKNoDelay(bool on) {
  std::lock_guard lk(mu_);
  ack_nodelay_ = on;
}

KcpListener::KcpListener(std::shared_ptr<BlockCrypt> block, int data_shards, int parity_shards,
                         net::PacketConnPtr pc)
    : block_(std::move(block)),
      data_shards_(data_shards),
      parity_shards_(parity_shards),
      pc_(std::move(pc)),
      closed_(async::WithCancel(async::Context::Background())) {}

KcpListener::~KcpListener() { closed_.second(); }

std::shared_ptr<KcpListener> KcpListener::Serve(std::shared_ptr<BlockCrypt> block, int data_shards,
                                                int parity_shards, net::PacketConnPtr pc) {
  auto l = std::make_shared<KcpListener>(std::move(block), data_shards, parity_shards, std::move(pc));
  async::Spawn(l->pc_->GetExecutor(), Monitor(l));
  return l;
}

Task<void> KcpListener::Monitor(std::shared_ptr<KcpListener> l) {
  std::vector<uint8_t> buf(kReadBuffer);
  for (;;) {
    auto op = l->pc_->ReadFrom(buf);
    // Binding the read to closed_ lets Close end the wait while the socket, which belongs to
    // someone else, stays open. Done is tested before the result so that a close is not recorded
    // as a socket failure.
    auto d = co_await async::Bind(l->closed_.first, std::move(op));
    if (l->closed_.first.Done()) co_return;
    if (!d) {
      l->Stop(d.error());
      co_return;
    }
    l->PacketInput(std::span(buf).first(d->size), Plain(d->from.ToAddrPort()));
  }
}

void KcpListener::PacketInput(std::span<uint8_t> data, netip::AddrPort from) {
  auto body = OpenPacket(block_.get(), data);
  if (!body || body->size() < IKCP_OVERHEAD) return;
  auto b = *body;
  std::shared_ptr<UDPSession> s;
  {
    std::lock_guard lk(mu_);
    if (auto it = sessions_.find(from); it != sessions_.end()) s = it->second;
  }
  uint32_t conv = 0, sn = 0;
  bool conv_recovered = false;
  uint16_t flag = LE16(b.data() + 4);
  if (flag == typeData || flag == typeParity) {
    // Only a data packet shows its conversation number in the clear. Parity, or a data packet too
    // short for a KCP header, can reach an existing session but cannot start one.
    if (flag == typeData && b.size() >= fecHeaderSizePlus2 + IKCP_OVERHEAD) {
      conv = LE32(b.data() + fecHeaderSizePlus2);
      sn = LE32(b.data() + fecHeaderSizePlus2 + IKCP_SN_OFFSET);
      conv_recovered = true;
    }
  } else {
    conv = LE32(b.data());
    sn = LE32(b.data() + IKCP_SN_OFFSET);
    conv_recovered = true;
  }
  if (s) {
    // A different number replaces the session only when its segment has sn 0, the start of a
    // conversation. Stray later segments are dropped and leave the current session alone.
    if (!conv_recovered || conv == s->Conv()) {
      s->KcpInput(b);
      return;
    }
    // A new conversation from the same sender starts over.
    if (sn != 0) return;
    // mu_ must be free here, since Close comes back through CloseSession, which locks it.
    s->Close();
    s = nullptr;
  }
  if (!conv_recovered) return;
  {
    std::lock_guard lk(mu_);
    // A full backlog drops the packet without an answer; a sender that retransmits can get in once
    // Accept has made room.
    if (closed_.first.Done() || accepts_.size() >= kAcceptBacklog) return;
    // The session points back weakly, because sessions_ holds it strongly and a strong pointer
    // would form a cycle.
    s = std::make_shared<UDPSession>(conv, data_shards_, parity_shards_, block_, pc_, false, from,
                                     weak_from_this());
    sessions_[from] = s;
    accepts_.push_back(s);
  }
  s->Start();
  s->KcpInput(b);
  accept_ready_.Notify();
}

void KcpListener::CloseSession(netip::AddrPort remote, const UDPSession* s) {
  std::lock_guard lk(mu_);
  // The pointer is compared as well as the address, so a session cannot remove a successor from
  // the same sender.
  if (auto it = sessions_.find(remote); it != sessions_.end() && it->second.get() == s) sessions_.erase(it);
}

size_t KcpListener::Sessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

void KcpListener::Stop(const Error& e) {
  std::vector<std::shared_ptr<UDPSession>> all;
  {
    std::lock_guard lk(mu_);
    if (!err_) err_ = e;
    // Sessions are collected under the lock and ended outside it, as code woken by End may call
    // Close and so need mu_. They stay in the map until closed.
    for (auto& [a, s] : sessions_) all.push_back(s);
  }
  for (auto& s : all) s->End(e);
  accept_ready_.Notify();
}

void KcpListener::Close() {
  closed_.second();
  accept_ready_.Notify();
}

Task<Result<std::shared_ptr<UDPSession>>> KcpListener::Accept() {
  for (;;) {
    uint64_t gen = accept_ready_.Generation();
    {
      std::lock_guard lk(mu_);
      // Queued sessions are handed out first, even after a failure or Close.
      if (!accepts_.empty()) {
        auto s = std::move(accepts_.front());
        accepts_.pop_front();
        co_return s;
      }
      if (err_) co_return Fail(*err_);
    }
    if (closed_.first.Done()) co_return Fail(ClosedPipe());
    if (!co_await accept_ready_.Wait(gen)) co_return Fail(errs::Canceled());
  }
}

}  // namespace zarvo::kcptun
