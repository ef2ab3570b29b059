/*
 * Runs both directions of the control channel. Outgoing messages get a message id and a copy in
 * pending_, then pass one at a time through sendGate_ into writePacket, which assigns the packet
 * id and encodes; acknowledgements read from the peer remove the copies. Incoming packets go from
 * readRawControlPacket through decoding, session, key id and replay checks in read, which
 * delivers, holds or drops them and queues acknowledgements. ControlConn cuts a byte stream into
 * these messages and keeps unread remainders in readBuf_. Channel state is guarded by mu_, which
 * is released before a coroutine waits; sendGate_ is taken before mu_.
 */
#include "engine/transport/openvpn/control.h"

#include <algorithm>
#include <cstring>

#include "engine/common/text/format.h"

namespace zarvo::openvpn {

using SysClock = std::chrono::system_clock;

const Error& errParkedTLSControlPayload() {
  static const Error e("parked tls control payload");
  return e;
}

// --- replay window ------------------------------------------------------------

Result<void> replayState::check(uint32_t p, uint32_t t, SysClock::time_point now_tp) {
  // Accepts a packet id at most once per packet time and records it in the same step, so a second
  // call for the same packet fails.
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(now_tp.time_since_epoch()).count();
  if (p == 0) return Fail(Error("openvpn control replay: packet id 0"));
  // A newer packet time starts a new id space: with time 100 and highID 500, a packet of time 101
  // and id 1 is accepted and highID drops to 1. Past the next check, t equals time.
  if (!seen || t > time) {
    time = t;
    highID = p;
    slots.fill(0);
    seen = true;
    slots[0] = now;
    return {};
  }
  if (t < time) return Fail(text::Errorf("openvpn control replay: timestamp backtrack %d < %d", t, time));
  // Expiry: from the first slot older than the limit up to the first one
  // already expired, whether seen or not.
  size_t stop = 0;
  while (stop < kReplaySlots && slots[stop] != 1) ++stop;
  // Higher slots stand for older ids, so everything behind the first overdue slot counts as
  // expired, even ids never seen. With highID 50 and id 47 received 16 seconds ago, slot 3 and
  // those after it become 1, and a late id 46 is refused.
  const int64_t limit = std::chrono::duration_cast<std::chrono::nanoseconds>(kReplayExpiry).count();
  for (size_t d = 0; d < stop; ++d) {
    if (slots[d] > 1 && now - slots[d] > limit) {
      std::fill(slots.begin() + static_cast<ptrdiff_t>(d), slots.begin() + static_cast<ptrdiff_t>(stop), 1);
      break;
    }
  }
  // A new highest id moves the window. From highID 10 to 13 the shift is 3: old slot 0 lands in
  // slot 3, slots 1 and 2 (ids 12 and 11) become unseen, and slot 0 takes the receive time.
  if (p > highID) {
    const uint32_t shift = p - highID;
    if (shift >= kReplaySlots) {
      slots.fill(0);
    } else {
      // Runs from the top down so that each source slot is read before it is overwritten.
      for (size_t d = kReplaySlots; d-- > shift;) slots[d] = slots[d - shift];
      std::fill(slots.begin(), slots.begin() + shift, 0);
    }
    highID = p;
    slots[0] = now;
    return {};
  }
  // Here p is at most highID. With highID 100, id 37 falls in the last slot, 63, while id 36 gives
  // 64 and is stale.
  const uint32_t d = highID - p;
  if (d >= kReplaySlots) return Fail(text::Errorf("openvpn control replay: stale packet id %d", p));
  if (slots[d] != 0) return Fail(text::Errorf("openvpn control replay: replayed or expired packet id %d", p));
  slots[d] = now;
  return {};
}

// --- the write gate and timer -------------------------------------------------

Task<Result<void>> ControlChannel::SendGate::acquire(Context ctx) {
  for (;;) {
    // The generation is read before taken_ is tested, so a release between the test and the wait
    // still ends the wait. A free gate is granted even when ctx has already ended; callers that
    // care check ctx afterwards.
    const uint64_t gen = freed_.Generation();
    {
      std::lock_guard lk(mu_);
      if (!taken_) {
        taken_ = true;
        co_return Result<void>();
      }
    }
    if (auto e = ctx.Err()) co_return Fail(*e);
    async::Arm arm = async::Either(freed_.After(gen), ContextEnds(ctx));
    if (!co_await async::WaitFor(std::move(arm))) co_return Fail(errs::Canceled());
  }
}

// The flag is cleared before waiters are woken. Each of them tests it again, so one gets the gate
// and the others wait on.
void ControlChannel::SendGate::release() {
  {
    std::lock_guard lk(mu_);
    taken_ = false;
  }
  freed_.Notify();
}

// The write deadline of the write in progress: a context that ends at the
// deadline, whose hook cancels that write while it is still armed. Stopping
// disarms it first, so a late hook cancels nothing (and never needs the
// channel's lock, which the arming thread may hold).
struct ControlChannel::WriteTimer {
  // Shared with the hook, which holds its own reference, so a hook running late finds valid memory
  // even after the timer is gone.
  struct Armed {
    std::mutex mu;
    std::optional<async::CancelFunc> write;
  };
  std::shared_ptr<Armed> armed = std::make_shared<Armed>();
  async::CancelFunc stop;
  Context::Registration hook;

  void Stop() {
    {
      std::lock_guard lk(armed->mu);
      armed->write.reset();
    }
    hook.Release();
    stop();
  }
};

// --- channel ------------------------------------------------------------------

ControlChannel::ControlChannel(std::shared_ptr<ControlIO> io, std::shared_ptr<const ControlCryptor> crypt,
                               SessionID local, WallClock clock, WallClock replayClock)
    : io_(std::move(io)),
      crypt_(std::move(crypt)),
      clock_(clock ? std::move(clock) : WallClock([] { return SysClock::now(); })),
      replayClock_(replayClock ? std::move(replayClock) : WallClock([] { return SysClock::now(); })),
      local_(local) {}

// Dropping the timer would not disarm its hook, so it is stopped explicitly.
ControlChannel::~ControlChannel() {
  std::lock_guard lk(mu_);
  stopWriteTimerLocked();
}

// Moves up to max due ids into lruAcks_ and returns the front of that list, so ids sent before are
// repeated while there is room and a lost acknowledgement gets another chance. With 5 and 6 due, 4
// and 3 sent earlier and max 4, the result is 5, 6, 4, 3.
std::vector<uint32_t> ControlChannel::takeAcksLocked(size_t max) {
  const size_t a = std::min(max, ackPending_.size());
  // The a-th first, the first last, so the oldest ends at the very front.
  for (size_t i = a; i-- > 0;) {
    const uint32_t id = ackPending_[i];
    if (auto it = std::find(lruAcks_.begin(), lruAcks_.end(), id); it != lruAcks_.end()) lruAcks_.erase(it);
    else if (lruAcks_.size() == kMaxAcks) lruAcks_.pop_back();
    lruAcks_.insert(lruAcks_.begin(), id);
  }
  ackPending_.erase(ackPending_.begin(), ackPending_.begin() + static_cast<ptrdiff_t>(a));
  return std::vector<uint32_t>(lruAcks_.begin(), lruAcks_.begin() + static_cast<ptrdiff_t>(std::min(max, lruAcks_.size())));
}

// Counts ids not yet put in a packet; those merely repeated from lruAcks_ do not count, so they
// never cause an acknowledgement packet by themselves.
size_t ControlChannel::PendingACKs() const {
  std::lock_guard lk(mu_);
  return ackPending_.size();
}

// An id already due is not added twice, but the flusher is woken either way.
void ControlChannel::QueueAck(uint32_t id) {
  {
    std::lock_guard lk(mu_);
    if (std::find(ackPending_.begin(), ackPending_.end(), id) == ackPending_.end()) ackPending_.push_back(id);
  }
  signalAck();
}

void ControlChannel::MarkReceived(uint32_t m) {
  std::lock_guard lk(mu_);
  const uint32_t next = m + 1;
  // Moves forward only, across wraparound: expecting 3, m = 5 gives next 6 and is taken, while m =
  // 1 gives 2 - 3 = 0xFFFFFFFF and changes nothing.
  if (recvMessage_ != next && next - recvMessage_ < 0x80000000u) recvMessage_ = next;
  recvPending_.erase(m);
}

uint8_t ControlChannel::KeyID() const {
  std::lock_guard lk(mu_);
  return keyID_;
}

// Key id 0 belongs to the first epoch alone; later ones run 1 to 7 and return to 1.
uint8_t ControlChannel::nextKeyIDLocked() const {
  const uint8_t k = (keyID_ + 1) % 8;
  return k == 0 ? 1 : k;
}

// Unacknowledged messages of the old epoch are forgotten and not resent. Parked TLS payloads are
// cleared too, so ReadAll has to come before this call if they are still wanted.
void ControlChannel::AdoptKeyID(uint8_t k) {
  std::lock_guard lk(mu_);
  keyID_ = k % 8;
  sendMessage_ = recvMessage_ = 0;
  ackPending_.clear();
  lruAcks_.clear();
  parkedTLS_.clear();
  pending_.clear();
  recvPending_.clear();
}

SessionID ControlChannel::RemoteSessionID() const {
  std::lock_guard lk(mu_);
  return remote_;
}

// Goes through Send, so the reset is numbered and resent like other messages. The wrapped key is
// added by writePacket only for message id 0, so a V3 reset has to be the first message of its
// epoch.
Task<Result<void>> ControlChannel::SendReset(Context ctx) {
  const Opcode op = crypt_ && !crypt_->WrappedClientKey().empty() ? Opcode::P_CONTROL_HARD_RESET_CLIENT_V3
                                                                    : Opcode::P_CONTROL_HARD_RESET_CLIENT_V2;
  std::vector<uint8_t> empty;
  auto id = co_await Send(std::move(ctx), op, std::move(empty));
  if (!id) co_return Fail(id.error());
  co_return Result<void>();
}

Task<Result<uint32_t>> ControlChannel::Send(Context ctx, Opcode op, std::vector<uint8_t> payload) {
  if (!IsReliableOpcode(op)) co_return Fail(text::Errorf("opcode %s cannot carry a reliable message", String(op)));
  ControlPacket p;
  {
    std::lock_guard lk(mu_);
    p.Opcode = op;
    p.KeyID = keyID_;
    p.LocalSession = local_;
    p.AckIDs = takeAcksLocked(4);
    if (!p.AckIDs.empty()) p.AckRemoteSession = remote_;
    p.MessageID = sendMessage_++;
    p.Payload = std::move(payload);
    // Stored before the write starts: an acknowledgement may arrive before the write returns, and
    // a failed write must leave the message for RetransmitPending.
    pending_[p.MessageID] = p;
  }
  const uint32_t id = p.MessageID;
  auto r = co_await writeGated(std::move(ctx), std::move(p), false);
  if (!r) co_return Fail(r.error());
  co_return id;
}

// With one writePacket at a time, writeCancel_ and writeTimer_ describe a single write, and packet
// ids are assigned in the order the packets are written.
Task<Result<void>> ControlChannel::writeGated(Context ctx, ControlPacket p, bool retransmit) {
  auto gate = co_await sendGate_.acquire(ctx);
  if (!gate) co_return gate;
  auto r = co_await writePacket(std::move(ctx), std::move(p), retransmit);
  sendGate_.release();
  co_return r;
}

Task<Result<void>> ControlChannel::SendAck(Context ctx) {
  if (PendingACKs() == 0) co_return Result<void>();
  auto gate = co_await sendGate_.acquire(ctx);
  if (!gate) co_return gate;
  // The gate can be granted to an ended context. Checking before the ids are taken leaves them due
  // for a later packet.
  if (auto e = ctx.Err()) {
    sendGate_.release();
    co_return Fail(*e);
  }
  std::optional<ControlPacket> ack;
  {
    std::lock_guard lk(mu_);
    // Another packet may have carried the due ids while this call waited for the gate; then
    // nothing is written and the result is success.
    if (!ackPending_.empty()) {
      ack.emplace();
      ack->Opcode = Opcode::P_ACK_V1;
      ack->KeyID = keyID_;
      ack->LocalSession = local_;
      ack->AckIDs = takeAcksLocked(crypt_ ? 8 : 4);
      ack->AckRemoteSession = remote_;
    }
  }
  Result<void> r;
  if (ack) r = co_await writePacket(std::move(ctx), std::move(*ack), false);
  sendGate_.release();
  co_return r;
}

// Works on copies because acknowledgements can change pending_ during the writes; a message
// acknowledged meanwhile may still go out once more. The acknowledgement ids stored with the
// message are replaced by current ones, and the first failed write ends the round.
Task<Result<void>> ControlChannel::RetransmitPending(Context ctx) {
  std::vector<ControlPacket> copies;
  {
    std::lock_guard lk(mu_);
    if (pending_.empty()) co_return Result<void>();
    auto acks = takeAcksLocked(4);
    for (const auto& [id, p] : pending_) {
      ControlPacket c = p;
      c.AckIDs = acks;
      c.AckRemoteSession = acks.empty() ? SessionID{} : remote_;
      copies.push_back(std::move(c));
    }
  }
  for (auto& c : copies) {
    auto r = co_await writeGated(ctx, std::move(c), true);
    if (!r) co_return r;
  }
  co_return Result<void>();
}

Task<Result<void>> ControlChannel::writePacket(Context ctx, ControlPacket p, bool retransmit) {
  uint32_t packet_id, packet_time;
  uint64_t generation;
  Context wctx = ctx;
  {
    std::lock_guard lk(mu_);
    if (crypt_) {
      // Id 0xFFFFFFFF is still used; after it each protected write fails, because wrapping would
      // reuse ids under the same packet time. AdoptKeyID does not restart the count.
      if (sendPacketID_ == 0xFFFFFFFFu)
        co_return Fail(Error("openvpn control packet id exhausted; new session required"));
      if (sendPacketTime_ == 0)
        sendPacketTime_ = static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch()).count());
    }
    packet_id = ++sendPacketID_;
    packet_time = sendPacketTime_;
    // A child context lets interruptWrite or the deadline end this write without ending the
    // caller's context.
    auto [c, cancel] = async::WithCancel(ctx);
    wctx = c;
    generation = ++writeGeneration_;
    writeCancel_ = cancel;
    scheduleWriteDeadlineLocked();
  }
  auto finish = [this, generation] { finishWrite(generation); };
  auto wire = p.Encode(crypt_.get(), packet_id, packet_time);
  if (!wire) {
    finish();
    co_return Fail(wire.error());
  }
  // Catches a deadline that had already passed when the timer was scheduled, before any bytes go
  // out.
  if (auto e = wctx.Err()) {
    finish();
    co_return Fail(*e);
  }
  // The server learns the client's key from the first reset and from each
  // copy of it; nothing else carries it.
  if (crypt_ && p.Opcode == Opcode::P_CONTROL_HARD_RESET_CLIENT_V3 && p.MessageID == 0) {
    // Appended after encoding, so the copy in pending_ does not contain it and each resend adds it
    // afresh.
    auto wkc = crypt_->WrappedClientKey();
    wire->insert(wire->end(), wkc.begin(), wkc.end());
  }
  const std::vector<uint8_t> bytes = std::move(*wire);
  Result<void> r;
  if (retransmit) r = co_await io_->WritePacketAllowActiveStop(wctx, bytes);
  else r = co_await io_->WritePacket(wctx, bytes);
  // Read before finish, which cancels wctx itself and would make each write look interrupted.
  std::optional<Error> ended = wctx.Err();
  finish();
  // The reason the context ended replaces the transport's error, but a write that succeeded stays
  // a success. A dropped packet also counts as sent; a reliable message is still in pending_ for
  // the next resend.
  if (!r && ended) co_return Fail(*ended);
  if (!r && Is(r.error(), errPacketDropped())) co_return Result<void>();
  co_return r;
}

// The generation keeps a finishing write from clearing the state of a later one. The cancel runs
// after mu_ is released.
void ControlChannel::finishWrite(uint64_t generation) {
  std::optional<async::CancelFunc> cancel;
  {
    std::lock_guard lk(mu_);
    if (writeGeneration_ == generation) {
      cancel = std::move(writeCancel_);
      writeCancel_.reset();
      stopWriteTimerLocked();
    }
  }
  if (cancel) (*cancel)();
}

void ControlChannel::stopWriteTimerLocked() {
  if (!writeTimer_) return;
  writeTimer_->Stop();
  writeTimer_.reset();
}

// Called when a write starts and when the write deadline changes, so a new deadline also governs
// the write in progress. The old timer goes first; without a write or a deadline none is set.
void ControlChannel::scheduleWriteDeadlineLocked() {
  ++writeDeadlineGeneration_;
  stopWriteTimerLocked();
  if (!writeCancel_ || !writeDeadline_) return;
  if (*writeDeadline_ <= std::chrono::steady_clock::now()) {
    (*writeCancel_)(errs::DeadlineExceeded());
    return;
  }
  auto timer = std::make_unique<WriteTimer>();
  timer->armed->write = *writeCancel_;
  auto [tctx, tcancel] = async::WithDeadline(Context::Background(), *writeDeadline_);
  timer->stop = tcancel;
  timer->hook = tctx.OnDone([armed = timer->armed] {
    std::lock_guard lk(armed->mu);
    if (armed->write) (*armed->write)(errs::DeadlineExceeded());
  });
  writeTimer_ = std::move(timer);
}

// Copies the cancel function and leaves writeCancel_ in place, since finishWrite clears it when
// the write returns.
void ControlChannel::interruptWrite() {
  std::optional<async::CancelFunc> cancel;
  {
    std::lock_guard lk(mu_);
    cancel = writeCancel_;
  }
  if (cancel) (*cancel)(errs::Canceled());
}

// The new deadline must be stored before this call. Raising the generation and taking the wakers
// under one lock means a read either is woken here or registers later and sees the new deadline.
// The wakers run unlocked because a woken read takes mu_ again.
void ControlChannel::renewReadWake() {
  std::map<uint64_t, async::CancelFunc> wakers;
  {
    std::lock_guard lk(mu_);
    ++readWakeGeneration_;
    wakers.swap(readWakers_);
  }
  for (auto& [id, cancel] : wakers) cancel();
}

void ControlChannel::SetDeadline(net::Deadline d) {
  {
    std::lock_guard lk(mu_);
    readDeadline_ = writeDeadline_ = d;
    scheduleWriteDeadlineLocked();
  }
  renewReadWake();
}

void ControlChannel::SetReadDeadline(net::Deadline d) {
  {
    std::lock_guard lk(mu_);
    readDeadline_ = d;
  }
  renewReadWake();
}

void ControlChannel::SetWriteDeadline(net::Deadline d) {
  std::lock_guard lk(mu_);
  writeDeadline_ = d;
  scheduleWriteDeadlineLocked();
}

Task<Result<Packet>> ControlChannel::readRawControlPacket(Context ctx) {
  for (;;) {
    net::Deadline deadline;
    uint64_t gen, id;
    auto [rctx, rcancel] = async::WithCancel(ctx);
    {
      // Deadline, generation and waker are taken in one locked step; otherwise a deadline change
      // in between could leave this read waiting on the old one.
      std::lock_guard lk(mu_);
      deadline = readDeadline_;
      gen = readWakeGeneration_;
      id = ++nextReader_;
      readWakers_.emplace(id, rcancel);
    }
    Context dctx = rctx;
    async::CancelFunc dcancel;
    if (deadline) std::tie(dctx, dcancel) = async::WithDeadline(rctx, *deadline);
    auto r = co_await io_->ReadPacket(dctx);
    bool renewed;
    {
      std::lock_guard lk(mu_);
      readWakers_.erase(id);
      renewed = readWakeGeneration_ != gen;
    }
    dcancel();
    rcancel();
    // A packet that arrived is returned even if the deadline changed meanwhile, so it is not lost.
    if (r) co_return r;
    // Woken by a deadline change, not by the caller: start over with the new deadline.
    if (renewed && !ctx.Done()) continue;
    // Only the read deadline becomes DeadlineExceeded; when the caller's own context has ended,
    // the error is passed on as it came.
    if (deadline && !ctx.Done() && dctx.Err() && Is(*dctx.Err(), errs::ContextDeadline()))
      co_return Fail(errs::DeadlineExceeded());
    co_return r;
  }
}

// Without a protection there is nothing to check. A success records the packet id, so this may run
// once per packet; read tracks that in replay_checked and calls it after the cheaper checks.
bool ControlChannel::checkReplayLocked(const DecodedControl& d) {
  if (!crypt_) return true;
  return static_cast<bool>(recReplay_.check(d.PacketID, d.PacketTime, replayClock_()));
}

// Serves held messages first, then reads packets until one can be delivered. Without soft_reset, a
// soft reset is never returned from the network but kept for waitForSoftReset.
Task<Result<ControlPacket>> ControlChannel::read(Context ctx, bool soft_reset) {
  for (;;) {
    if (auto e = ctx.Err()) co_return Fail(*e);
    {
      std::lock_guard lk(mu_);
      bool delivered = false;
      ControlPacket held;
      while (!delivered) {
        auto it = recvPending_.find(recvMessage_);
        if (it == recvPending_.end()) break;
        held = std::move(it->second);
        recvPending_.erase(it);
        // In soft-reset mode a held packet must still fit the known session and a usable key id;
        // otherwise it is discarded. A soft reset for the next key does not advance recvMessage_,
        // which counts the current epoch.
        if (!soft_reset) {
          ++recvMessage_;
          delivered = true;
        } else if (IsZero(remote_) || held.LocalSession != remote_) {
          continue;
        } else if (held.Opcode == Opcode::P_CONTROL_SOFT_RESET_V1 && held.KeyID == nextKeyIDLocked() &&
                   held.MessageID == 0) {
          delivered = true;
        } else if (held.KeyID == keyID_) {
          ++recvMessage_;
          delivered = true;
        }
      }
      if (delivered) co_return held;
    }

    auto raw = co_await readRawControlPacket(ctx);
    if (!raw) co_return Fail(raw.error());
    auto decoded = DecodeControlPacket(crypt_.get(), *raw);
    if (!decoded) continue;
    ControlPacket& p = decoded->Packet;
    if (IsZero(p.LocalSession)) continue;
    if (!p.AckIDs.empty() && p.AckRemoteSession != local_) continue;

    std::unique_lock lk(mu_);
    bool initial = false, replay_checked = false;
    // Until the server's session id is known, only its hard reset with the current key id and
    // message id 0 is accepted, and that packet fixes remote_ for the checks that follow.
    if (IsZero(remote_)) {
      const bool reset =
          p.Opcode == Opcode::P_CONTROL_HARD_RESET_SERVER_V2 || p.Opcode == Opcode::P_CONTROL_HARD_RESET_SERVER_V1;
      if (!reset || p.KeyID != keyID_ || p.MessageID != 0 || !checkReplayLocked(*decoded)) continue;
      remote_ = p.LocalSession;
      initial = replay_checked = true;
    }
    if (p.LocalSession != remote_) continue;
    if (initial) {
      // The lock is dropped for the call into io_; remote_ is already set by then.
      lk.unlock();
      io_->markInitialPacketReceived();
      lk.lock();
    }
    const bool next_reset =
        p.Opcode == Opcode::P_CONTROL_SOFT_RESET_V1 && p.KeyID == nextKeyIDLocked() && p.MessageID == 0;
    if (!soft_reset) {
      if (p.Opcode == Opcode::P_CONTROL_SOFT_RESET_V1) {
        // The first valid soft reset is kept and later ones do not replace it. Its
        // acknowledgements count, but it is neither delivered nor acknowledged here.
        if (next_reset && checkReplayLocked(*decoded)) {
          p.receivedAt = replayClock_();
          for (uint32_t a : p.AckIDs) pending_.erase(a);
          if (!pendingSoftReset_) pendingSoftReset_ = std::move(p);
        }
        continue;
      }
      if (p.KeyID != keyID_) continue;
      if (!replay_checked && !checkReplayLocked(*decoded)) continue;
    } else {
      // Returned without queueing an acknowledgement or advancing recvMessage_: its message id 0
      // belongs to the next key epoch.
      if (next_reset) {
        if (!checkReplayLocked(*decoded)) continue;
        p.receivedAt = replayClock_();
        co_return std::move(p);
      }
      if (p.KeyID != keyID_) continue;
      if (!replay_checked && !checkReplayLocked(*decoded)) continue;
    }
    for (uint32_t a : p.AckIDs) pending_.erase(a);
    // A pure acknowledgement has no message of its own to order, so it ends here.
    if (p.Opcode == Opcode::P_ACK_V1) continue;

    const uint32_t m = p.MessageID;
    // The signed difference keeps order across wraparound: expecting 0xFFFFFFFF, message 0 gives
    // 1. Expecting 5, message 3 is a duplicate, 5 is delivered, 8 is held, and 17 is 12 ahead, so
    // it is neither held nor acknowledged.
    const int32_t diff = static_cast<int32_t>(m - recvMessage_);
    bool ack = false, deliver = false;
    if (diff < 0) {
      ack = true;  // a duplicate: acknowledged again, not delivered
    } else if (diff == 0) {
      ack = deliver = true;
      ++recvMessage_;
    } else if (recvPending_.count(m)) {
      ack = true;
    } else if (m - recvMessage_ < kReceiveWindow && recvPending_.size() < kReceiveWindow) {
      // Acknowledged as soon as it is held, so it must not be discarded before delivery; the loop
      // at the top of read hands it out once the gap closes.
      recvPending_[m] = p;
      ack = true;
    }
    if (ack && std::find(ackPending_.begin(), ackPending_.end(), m) == ackPending_.end()) ackPending_.push_back(m);
    lk.unlock();
    if (ack) signalAck();
    if (deliver) co_return std::move(p);
  }
}

Task<Result<ControlPacket>> ControlChannel::waitForSoftReset(Context ctx) {
  {
    std::lock_guard lk(mu_);
    // The kept reset is taken out whether it fits or not, so one left from an earlier key id is
    // dropped here.
    std::optional<ControlPacket> kept = std::move(pendingSoftReset_);
    pendingSoftReset_.reset();
    if (kept && kept->KeyID == nextKeyIDLocked() && kept->MessageID == 0) co_return std::move(*kept);
  }
  for (;;) {
    auto p = co_await read(ctx, true);
    if (!p) co_return p;
    if (p->Opcode == Opcode::P_CONTROL_SOFT_RESET_V1) co_return p;
    if (p->Opcode == Opcode::P_CONTROL_V1 && !p->Payload.empty()) {
      {
        // This message is already acknowledged and counted as received, so the server need not
        // send it again; parking keeps its bytes for ReadAll.
        std::lock_guard lk(mu_);
        parkedTLS_.push_back(p->Payload);
      }
      co_return Fail(errParkedTLSControlPayload());
    }
    signalAck();
  }
}

// Parked payloads come first because they were delivered before the held ones; their packets carry
// only opcode and payload. Held messages stop at the first gap: expecting 7 with 7, 8 and 10 held,
// 7 and 8 are returned and 10 stays.
std::vector<ControlPacket> ControlChannel::ReadAll() {
  std::lock_guard lk(mu_);
  std::vector<ControlPacket> out;
  for (auto& payload : parkedTLS_) {
    ControlPacket p;
    p.Opcode = Opcode::P_CONTROL_V1;
    p.Payload = std::move(payload);
    out.push_back(std::move(p));
  }
  parkedTLS_.clear();
  for (auto it = recvPending_.find(recvMessage_); it != recvPending_.end(); it = recvPending_.find(recvMessage_)) {
    out.push_back(std::move(it->second));
    recvPending_.erase(it);
    ++recvMessage_;
  }
  return out;
}

// --- ControlConn ----------------------------------------------------------------

ControlConn::ControlConn(std::shared_ptr<ControlChannel> channel, net::Executor ex)
    : channel_(std::move(channel)), ex_(std::move(ex)), opCtx_(Context::Background()) {
  std::tie(opCtx_, opCancel_) = async::WithCancel(Context::Background());
}

ControlConn::~ControlConn() { opCancel_(); }

// Context and closed flag come from one locked step, so they belong to the same epoch.
std::pair<Context, bool> ControlConn::op() const {
  std::lock_guard lk(mu_);
  return {opCtx_, closed_};
}

Task<Result<size_t>> ControlConn::Read(net::Bytes buf) {
  {
    std::lock_guard lk(mu_);
    if (closed_) co_return Fail(errs::Closed());
    if (!readBuf_.empty()) {
      const size_t n = std::min(buf.size(), readBuf_.size());
      std::memcpy(buf.data(), readBuf_.data(), n);
      readBuf_.erase(readBuf_.begin(), readBuf_.begin() + static_cast<ptrdiff_t>(n));
      co_return n;
    }
  }
  auto [ctx, closed] = op();
  for (;;) {
    auto p = co_await channel_->read(ctx, false);
    if (!p) {
      // Close cancels the context, so the flag is asked again to report Closed instead of a
      // cancellation.
      if (op().second) co_return Fail(errs::Closed());
      co_return Fail(p.error());
    }
    // An empty payload would look like a read of 0 bytes, so it is skipped along with other
    // opcodes.
    if (p->Opcode != Opcode::P_CONTROL_V1 || p->Payload.empty()) continue;
    const size_t n = std::min(buf.size(), p->Payload.size());
    std::memcpy(buf.data(), p->Payload.data(), n);
    std::lock_guard lk(mu_);
    // What does not fit waits for the next Read: a 1,100-byte payload into a 400-byte buffer
    // returns 400 and keeps 700.
    readBuf_.insert(readBuf_.end(), p->Payload.begin() + static_cast<ptrdiff_t>(n), p->Payload.end());
    co_return n;
  }
}

Task<Result<size_t>> ControlConn::Write(net::ConstBytes buf) {
  // Held for the whole call so that the chunks of two writes cannot mix in the stream; Unlock
  // releases it on each return.
  if (!co_await writeMu_.Lock()) co_return Fail(errs::Canceled());
  struct Unlock {
    async::Mutex* m;
    ~Unlock() { m->Unlock(); }
  } unlock{&writeMu_};
  auto [ctx, closed] = op();
  if (closed) co_return Fail(errs::Closed());
  auto acked = co_await channel_->SendAck(ctx);
  if (!acked) co_return Fail(op().second ? errs::Closed() : acked.error());
  // 2,500 bytes go out as 1,100, 1,100 and 300. An error midway reports no count, although earlier
  // chunks were sent and the failed one may still be pending.
  for (size_t off = 0; off < buf.size(); off += kControlChunk) {
    const size_t n = std::min(kControlChunk, buf.size() - off);
    std::vector<uint8_t> chunk(buf.begin() + static_cast<ptrdiff_t>(off),
                               buf.begin() + static_cast<ptrdiff_t>(off + n));
    auto sent = co_await channel_->Send(ctx, Opcode::P_CONTROL_V1, std::move(chunk));
    if (!sent) co_return Fail(op().second ? errs::Closed() : sent.error());
  }
  co_return buf.size();
}

void ControlConn::Close() {
  async::CancelFunc cancel;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    readBuf_.clear();
    cancel = opCancel_;
  }
  // Run unlocked because a Read or Write ended by it calls op, which takes mu_. interruptWrite
  // also ends a write not started through this stream, such as a resend.
  cancel();
  channel_->interruptWrite();
}

// Also reopens a closed stream. The new context is in place before the old one is cancelled, so
// operations of the old epoch end while new ones are untouched.
void ControlConn::Reset() {
  async::CancelFunc old;
  {
    std::lock_guard lk(mu_);
    old = opCancel_;
    std::tie(opCtx_, opCancel_) = async::WithCancel(Context::Background());
    readBuf_.clear();
    closed_ = false;
  }
  old();
}

// Appends behind bytes not yet read. A Read already waiting on the channel is not woken by this.
void ControlConn::UnsafeFeed(ConstBytes b) {
  std::lock_guard lk(mu_);
  readBuf_.insert(readBuf_.end(), b.begin(), b.end());
}

// Deadlines are kept by the channel, so they also apply to its other users, such as
// waitForSoftReset for reads and RetransmitPending for writes.
Result<void> ControlConn::SetReadDeadline(net::Deadline d) {
  channel_->SetReadDeadline(d);
  return {};
}

Result<void> ControlConn::SetWriteDeadline(net::Deadline d) {
  channel_->SetWriteDeadline(d);
  return {};
}

}  // namespace zarvo::openvpn
