#include "engine/transport/shadowquic/udp.h"

#include <algorithm>

#include "engine/common/async/hop.h"
#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/async/wait.h"
#include "lib/quic/io/io.h"

namespace zarvo::shadowquic {

namespace {

net::Task<void> FinishStream(std::shared_ptr<quicio::Stream> s) {
  auto fin = s->CloseWrite();
  (void)co_await std::move(fin);
}

int64_t Ticks(async::Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

const Error& ErrTooManyUDPContexts() {
  static const Error e("shadowquic: too many udp contexts");
  return e;
}

// ---- send IDs ----

Result<uint16_t> SendIDs::Alloc() {
  if (used_ == active_.size()) return Fail(ErrTooManyUDPContexts());
  for (;;) {
    const uint16_t id = next_++;
    if (!active_[id]) {
      active_[id] = true;
      ++used_;
      return id;
    }
  }
}

void SendIDs::Release(const std::vector<uint16_t>& ids) {
  for (uint16_t id : ids) {
    if (!active_[id]) continue;
    active_[id] = false;
    --used_;
  }
}

// ---- connection state ----

ConnState::ConnState(std::shared_ptr<quicio::Connection> qc, const async::Context& parent) : qc_(std::move(qc)) {
  std::tie(ctx_, cancel_) = async::WithCancel(parent);
}

ConnState::~ConnState() { cancel_(); }

std::shared_ptr<ConnState> ConnState::New(std::shared_ptr<quicio::Connection> qc, const async::Context& parent) {
  std::shared_ptr<ConnState> s(new ConnState(std::move(qc), parent));
  const net::Executor ex = s->qc_->GetExecutor();
  async::Spawn(ex, WatchClose(s));
  async::Spawn(ex, ReadDatagrams(s));
  async::Spawn(ex, AcceptUniStreams(s));
  return s;
}

void ConnState::CloseWithError(uint64_t code, std::string reason) {
  cancel_();
  qc_->CloseWithError(code, std::move(reason));
}

net::Task<void> ConnState::WatchClose(std::shared_ptr<ConnState> self) {
  auto wait = self->qc_->WaitClosed();
  (void)co_await async::Bind(self->ctx_, std::move(wait));
  self->cancel_();
}

net::Task<void> ConnState::ReadDatagrams(std::shared_ptr<ConnState> self) {
  for (;;) {
    auto receive = self->qc_->ReceiveDatagram();
    auto d = co_await async::Bind(self->ctx_, std::move(receive));
    if (!d) break;
    auto parsed = ParseDatagram(*d);
    if (!parsed) continue;  // shorter than an ID: dropped
    self->FeedDatagram(parsed->id, parsed->payload);
  }
  self->cancel_();
}

net::Task<void> ConnState::AcceptUniStreams(std::shared_ptr<ConnState> self) {
  for (;;) {
    auto accept = self->qc_->AcceptStream(false);
    auto s = co_await async::Bind(self->ctx_, std::move(accept));
    if (!s) break;
    async::Spawn(self->qc_->GetExecutor(), ReadUniStream(self, *s));
  }
  self->cancel_();
}

net::Task<void> ConnState::ReadUniStream(std::shared_ptr<ConnState> self, std::shared_ptr<quicio::Stream> s) {
  auto readID = ReadUint16(s);
  auto id = co_await async::Bind(self->ctx_, std::move(readID));
  std::optional<RecvTarget> target;
  if (id) {
    auto wait = self->WaitRecvTarget(*id);
    auto t = co_await std::move(wait);
    if (t) target = std::move(*t);
  }
  while (target) {
    auto readLen = ReadUint16(s);
    auto n = co_await async::Bind(self->ctx_, std::move(readLen));
    if (!n) break;
    std::vector<uint8_t> payload(*n);
    auto body = net::ReadFull(s, payload);
    if (!co_await async::Bind(self->ctx_, std::move(body))) break;
    auto assoc = target->assoc.lock();
    if (!assoc) break;
    assoc->Deliver(std::move(payload), *target);
  }
  s->CancelRead(0);
}

Result<uint16_t> ConnState::AllocSendID() {
  std::lock_guard lk(mu_);
  return ids_.Alloc();
}

void ConnState::ReleaseSendIDs(const std::vector<uint16_t>& ids) {
  std::lock_guard lk(mu_);
  ids_.Release(ids);
}

ConnState::Slot& ConnState::SlotLocked(uint16_t id) {
  auto it = recv_.find(id);
  if (it != recv_.end()) return it->second;
  // Unannounced IDs are the peer's to make up: past the bound the oldest
  // one still unannounced is forgotten with what it held.
  std::erase_if(unannounced_, [this](uint16_t u) {
    auto s = recv_.find(u);
    return s == recv_.end() || s->second.target.has_value();
  });
  if (unannounced_.size() >= kMaxUnannouncedIDs) {
    const uint16_t oldest = unannounced_.front();
    unannounced_.pop_front();
    DropPendingLocked(recv_[oldest]);
    recv_.erase(oldest);
  }
  unannounced_.push_back(id);
  return recv_[id];
}

void ConnState::DropPendingLocked(Slot& s) {
  for (const auto& p : s.pending) pendingBytes_ -= p.size();
  s.pending.clear();
}

void ConnState::StoreRecv(uint16_t id, const std::shared_ptr<Association>& assoc, socks5::Addr addr) {
  RecvTarget t{assoc, assoc.get(), addr, AddrToNetAddr(addr)};
  std::deque<std::vector<uint8_t>> held;
  {
    std::lock_guard lk(mu_);
    Slot& s = recv_[id];
    held.swap(s.pending);
    for (const auto& p : held) pendingBytes_ -= p.size();
    s.target = t;
  }
  announced_.Notify();
  for (auto& p : held) assoc->Deliver(std::move(p), t);
}

void ConnState::RemoveRecvIDs(const Association* assoc, const std::vector<uint16_t>& ids) {
  std::lock_guard lk(mu_);
  for (uint16_t id : ids) {
    auto it = recv_.find(id);
    if (it == recv_.end() || !it->second.target) continue;
    if (it->second.target->owner != assoc) continue;
    recv_.erase(it);
  }
}

void ConnState::FeedDatagram(uint16_t id, std::span<const uint8_t> payload) {
  std::optional<RecvTarget> target;
  {
    std::lock_guard lk(mu_);
    Slot& s = SlotLocked(id);
    if (s.target) {
      target = s.target;
    } else if (s.pending.size() < kPendingPerID && pendingBytes_ + payload.size() <= kMaxPendingBytes) {
      s.pending.emplace_back(payload.begin(), payload.end());
      pendingBytes_ += payload.size();
    }
  }
  if (!target) return;
  if (auto assoc = target->assoc.lock()) assoc->Deliver(std::vector<uint8_t>(payload.begin(), payload.end()), *target);
}

namespace {
// keep holds the notifier's owner while the wait runs.
net::Task<Result<void>> WaitAnnounced(std::shared_ptr<ConnState> keep, const async::Notifier* n, uint64_t gen) {
  (void)keep;
  auto wait = n->Wait(gen);
  (void)co_await std::move(wait);
  co_return Result<void>{};
}
}  // namespace

net::Task<Result<RecvTarget>> ConnState::WaitRecvTarget(uint16_t id) {
  {
    std::lock_guard lk(mu_);
    if (waiting_ >= kMaxWaitingStreams) co_return Fail(ErrTooManyUDPContexts());
    ++waiting_;
  }
  const auto until = async::Clock::now() + kAnnounceWait;
  Result<RecvTarget> out = Fail(errs::Closed());
  for (;;) {
    const uint64_t gen = announced_.Generation();
    {
      std::lock_guard lk(mu_);
      Slot& s = SlotLocked(id);
      if (s.target) {
        out = *s.target;
        break;
      }
    }
    const auto left = until - async::Clock::now();
    if (left <= async::Clock::duration::zero()) {
      out = Fail(errs::DeadlineExceeded());
      break;
    }
    auto wait = WaitAnnounced(shared_from_this(), &announced_, gen);
    auto bounded = async::Timeout(left, std::move(wait));
    auto r = co_await async::Bind(ctx_, std::move(bounded));
    if (!r && ctx_.Done()) break;
  }
  std::lock_guard lk(mu_);
  --waiting_;
  co_return out;
}

size_t ConnState::PendingBytes() const {
  std::lock_guard lk(mu_);
  return pendingBytes_;
}

size_t ConnState::UnannouncedIDs() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [id, s] : recv_) n += s.target ? 0 : 1;
  return n;
}

// ---- association ----

Association::Association(std::shared_ptr<ConnState> parent, std::shared_ptr<quicio::Stream> control, Mode mode)
    : parent_(std::move(parent)), control_(std::move(control)), mode_(mode) {}

Association::~Association() { Close(); }

std::shared_ptr<Association> Association::New(std::shared_ptr<ConnState> parent,
                                              std::shared_ptr<quicio::Stream> control, Mode mode) {
  std::shared_ptr<Association> a(new Association(std::move(parent), std::move(control), mode));
  const net::Executor ex = a->parent_->Quic()->GetExecutor();
  async::Spawn(ex, ReadControl(a));
  async::Spawn(ex, WatchParent(a));
  return a;
}

net::Task<void> Association::ReadControl(std::shared_ptr<Association> self) {
  const std::weak_ptr<Association> weak = self;
  auto control = self->control_;
  auto parent = self->parent_;
  self.reset();  // the reader alone does not keep the association
  for (;;) {
    auto read = ReadUDPControl(control);
    auto rec = co_await async::Bind(parent->Ctx(), std::move(read));
    auto a = weak.lock();
    if (!a) co_return;
    if (!rec) {
      a->Close();
      co_return;
    }
    {
      std::lock_guard lk(a->mu_);
      if (a->closed_) co_return;
      a->recvIDSet_.insert(rec->id);
    }
    parent->StoreRecv(rec->id, a, std::move(rec->addr));
  }
}

namespace {
net::Task<Result<void>> WaitSignal(std::shared_ptr<net::deadline::Signal> sig) {
  auto wait = sig->Wait();
  co_await std::move(wait);
  co_return Result<void>{};
}
}  // namespace

// Ends with the association (its close signal) or, first, with the
// connection state's context, which closes it.
net::Task<void> Association::WatchParent(std::shared_ptr<Association> self) {
  const std::weak_ptr<Association> weak = self;
  const async::Context ctx = self->parent_->Ctx();
  auto sig = self->closedSig_;
  self.reset();
  auto wait = WaitSignal(std::move(sig));
  auto r = co_await async::Bind(ctx, std::move(wait));
  if (r) co_return;
  if (auto a = weak.lock()) a->Close();
}

void Association::Deliver(std::vector<uint8_t> data, const RecvTarget& from) {
  {
    std::lock_guard lk(mu_);
    if (closed_ || input_.size() >= kInputQueue) return;
    input_.push_back({std::move(data), from.net});
  }
  changed_.Notify();
}

net::Task<Result<net::Datagram>> Association::ReadFrom(net::Bytes buf) {
  for (;;) {
    uint64_t gen = 0;
    {
      std::lock_guard lk(mu_);
      if (!input_.empty()) {
        Packet p = std::move(input_.front());
        input_.pop_front();
        const size_t n = std::min(buf.size(), p.data.size());
        std::copy_n(p.data.begin(), n, buf.begin());
        co_return net::Datagram{n, std::move(p.from)};
      }
      if (closed_) co_return Fail(errs::Closed());
      gen = changed_.Generation();
    }
    auto deadline = readDeadline_.Wait();
    if (deadline->Closed()) co_return Fail(errs::DeadlineExceeded());
    auto woke = async::WaitFor(async::Either(changed_.After(gen), deadline->Closing()));
    if (!co_await std::move(woke)) co_return Fail(errs::Canceled());
  }
}

net::Task<Result<size_t>> Association::WriteTo(net::ConstBytes buf, netip::Destination to) {
  if (buf.size() > kMaxStreamPayload) co_return Fail(ErrPacketTooLarge());
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(errs::Closed());
  }
  const int64_t wd = writeDeadline_.load();
  if (wd != 0 && Ticks(async::Clock::now()) >= wd) co_return Fail(errs::DeadlineExceeded());
  auto addr = AddrFromNetAddr(to);
  if (!addr) co_return Fail(addr.error());
  // The connection's plain calls (SendDatagram) belong on its executor.
  auto send = Send(std::vector<uint8_t>(buf.begin(), buf.end()), std::move(*addr));
  auto there = async::On(GetExecutor(), std::move(send));
  co_return co_await std::move(there);
}

net::Task<Result<size_t>> Association::Send(std::vector<uint8_t> payload, socks5::Addr addr) {
  auto hold = sendMu_.Hold();
  auto held = co_await std::move(hold);
  if (!held) co_return Fail(errs::Canceled());
  const std::vector<uint8_t>& key = addr.bytes();
  std::optional<uint16_t> id;
  std::shared_ptr<quicio::Stream> stream;
  {
    std::lock_guard lk(mu_);
    if (auto it = sendIDs_.find(key); it != sendIDs_.end()) id = it->second;
    if (auto it = uniStreams_.find(key); it != uniStreams_.end()) stream = it->second;
  }
  if (!id) {
    auto got = parent_->AllocSendID();
    if (!got) co_return Fail(got.error());
    auto announce = WriteUDPControl(control_, addr, *got);
    if (auto w = co_await std::move(announce); !w) {
      parent_->ReleaseSendIDs({*got});
      co_return Fail(w.error());
    }
    std::lock_guard lk(mu_);
    if (closed_) {
      parent_->ReleaseSendIDs({*got});
      co_return Fail(errs::Closed());
    }
    sendIDs_.emplace(key, *got);
    sendIDSet_.push_back(*got);
    id = *got;
  }
  if (mode_ == Mode::kDatagram) {
    auto d = BuildDatagram(*id, payload);
    if (auto r = parent_->Quic()->SendDatagram(d); !r) co_return Fail(r.error());
    co_return payload.size();
  }
  if (!stream) {
    auto open = parent_->Quic()->OpenStreamSync(false);
    auto s = co_await async::Bind(parent_->Ctx(), std::move(open));
    if (!s) co_return Fail(s.error());
    const uint8_t head[2] = {static_cast<uint8_t>(*id >> 8), static_cast<uint8_t>(*id)};
    auto write = (*s)->Write(head);
    if (auto w = co_await std::move(write); !w) {
      (*s)->Close();
      co_return Fail(w.error());
    }
    std::lock_guard lk(mu_);
    if (closed_) {
      (*s)->Close();
      co_return Fail(errs::Closed());
    }
    uniStreams_.emplace(key, *s);
    stream = *s;
  }
  const size_t n = payload.size();
  auto write = WritePacketStreamPayload(stream, std::move(payload));
  if (auto w = co_await std::move(write); !w) co_return Fail(w.error());
  co_return n;
}

void Association::Close() {
  std::vector<uint16_t> sends, recvs;
  std::vector<std::shared_ptr<quicio::Stream>> streams;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    sends = std::move(sendIDSet_);
    recvs.assign(recvIDSet_.begin(), recvIDSet_.end());
    for (auto& [k, s] : uniStreams_) streams.push_back(s);
    uniStreams_.clear();
    sendIDs_.clear();
    input_.clear();
  }
  changed_.Notify();
  closedSig_->Close();
  control_->CancelRead(0);
  const net::Executor ex = parent_->Quic()->GetExecutor();
  for (auto& s : streams) async::Spawn(ex, FinishStream(s));
  parent_->ReleaseSendIDs(sends);
  parent_->RemoveRecvIDs(this, recvs);
  async::Spawn(ex, FinishStream(control_));
}

netip::AddrPort Association::LocalAddr() const { return parent_->Quic()->LocalAddr(); }
netip::AddrPort Association::PeerAddr() const { return parent_->Quic()->RemoteAddr(); }

Result<void> Association::SetReadDeadline(net::Deadline d) {
  readDeadline_.Set(d);
  return {};
}

Result<void> Association::SetWriteDeadline(net::Deadline d) {
  writeDeadline_.store(d ? std::max<int64_t>(1, Ticks(*d)) : 0);
  return {};
}

net::Executor Association::GetExecutor() const { return parent_->Quic()->GetExecutor(); }

}  // namespace zarvo::shadowquic
