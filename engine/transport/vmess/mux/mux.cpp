/*
 * Turns Mux.Cool frames to bytes and back, and builds an XUDP client connection and a server loop
 * on that codec. On the server, ServeSession is the one reader of the stream: it decodes a frame,
 * finds the session by id and pushes the payload into that session's Inbox, from which a handler's
 * coroutine takes it through SubConn or SubPacketConn. Replies go the other way through
 * Shared::Send, where a lock keeps frames of different sessions apart. Because one loop feeds all
 * the inboxes, a full one stops the reading of the whole stream until its session catches up.
 */
#include "engine/transport/vmess/mux/mux.h"

#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "engine/common/async/mutex.h"
#include "engine/common/async/notifier.h"
#include "engine/transport/vmess/protocol/header.h"

namespace zarvo::mux {

const Error& ErrBadFrame() {
  static const Error e("mux: invalid frame");
  return e;
}

// The metadata is built aside and copied to out only once the address has been encoded, so a
// failure leaves out as it was. A network of 0 leaves target and global_id out even when they are
// set.
Result<void> AppendFrame(std::vector<uint8_t>& out, const Frame& f) {
  std::vector<uint8_t> meta = {static_cast<uint8_t>(f.session >> 8), static_cast<uint8_t>(f.session),
                               f.status, f.option};
  if (f.network != 0) {
    meta.push_back(f.network);
    if (f.target) {
      if (auto a = vmessproto::AppendAddress(meta, *f.target); !a) return Fail(a.error());
    }
    if (f.global_id) {
      // Lowest byte first, unlike the big-endian id and lengths around it: 0x0102030405060708 goes
      // out as 8, 7, 6, 5, 4, 3, 2, 1.
      for (int i = 0; i < 8; ++i) meta.push_back(static_cast<uint8_t>(*f.global_id >> (8 * i)));
    }
  }
  // The length counts the metadata alone, neither these two bytes nor the data that follows.
  out.push_back(static_cast<uint8_t>(meta.size() >> 8));
  out.push_back(static_cast<uint8_t>(meta.size()));
  out.insert(out.end(), meta.begin(), meta.end());
  if (f.option & kOptionData) {
    // The length field has two bytes, so one frame carries at most 65535 bytes and the rest of
    // f.data is left out. SubConn::Write splits its buffer to stay within this.
    const size_t n = std::min<size_t>(f.data.size(), 0xffff);
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), f.data.begin(), f.data.begin() + static_cast<ptrdiff_t>(n));
  }
  return {};
}

// Fields the metadata does not carry are reset, so f may be reused; f.data is not touched. After a
// failure f may be partly filled and is not to be used.
Result<void> DecodeMeta(std::span<const uint8_t> meta, Frame& f) {
  if (meta.size() < 4) return Fail(ErrBadFrame());
  f.session = static_cast<uint16_t>(meta[0] << 8 | meta[1]);
  f.status = meta[2];
  f.option = meta[3];
  f.network = 0;
  f.target.reset();
  f.global_id.reset();
  std::span<const uint8_t> rest = meta.subspan(4);
  // A New frame must name its target. A Keep frame does so only when bytes follow the four fixed
  // ones, as with UDP datagrams; other statuses have whatever follows ignored.
  const bool addressed = f.status == kStatusNew || (f.status == kStatusKeep && !rest.empty());
  if (!addressed) return {};
  if (rest.empty()) return Fail(ErrBadFrame());
  f.network = rest[0];
  if (f.network != kNetworkTCP && f.network != kNetworkUDP) return Fail(ErrBadFrame());
  rest = rest.subspan(1);
  auto n = vmessproto::AddressSize(rest);
  // The size comes from the peer's bytes, so it is checked against what is left before first and
  // subspan cut there; both require a count within the span.
  if (!n || *n == 0 || *n > rest.size()) return Fail(ErrBadFrame());
  auto d = vmessproto::ParseAddress(rest.first(*n));
  if (!d) return Fail(ErrBadFrame());
  f.target = std::move(*d);
  rest = rest.subspan(*n);
  // The id is optional: with fewer than eight bytes left it stays unset and the frame is still
  // good. The loop runs from the last byte down because the lowest byte comes first.
  if (f.status == kStatusNew && f.network == kNetworkUDP && rest.size() >= 8) {
    uint64_t id = 0;
    for (int i = 7; i >= 0; --i) id = id << 8 | rest[i];
    f.global_id = id;
  }
  return {};
}

Task<Result<Frame>> ReadFrame(net::ConnPtr c) {
  uint8_t len[2];
  auto r = co_await net::ReadFull(c, len);
  // An end of stream here falls between frames and is passed on as EOF, which ServeSession takes
  // as a normal finish. The reads below turn EOF into UnexpectedEOF, since by then a frame has
  // begun.
  if (!r) co_return Fail(r.error());
  const size_t meta_len = size_t(len[0] << 8 | len[1]);
  // Checked before the buffer is allocated. Lengths below 4 pass here and are refused by
  // DecodeMeta.
  if (meta_len > kMaxMetaSize) co_return Fail(ErrBadFrame());
  std::vector<uint8_t> meta(meta_len);
  r = co_await net::ReadFull(c, meta);
  if (!r) co_return Fail(Is(r.error(), errs::EOF_()) ? errs::UnexpectedEOF() : r.error());
  Frame f;
  if (auto d = DecodeMeta(meta, f); !d) co_return Fail(d.error());
  if (f.option & kOptionData) {
    r = co_await net::ReadFull(c, len);
    if (!r) co_return Fail(Is(r.error(), errs::EOF_()) ? errs::UnexpectedEOF() : r.error());
    f.data.resize(size_t(len[0] << 8 | len[1]));
    r = co_await net::ReadFull(c, f.data);
    if (!r) co_return Fail(Is(r.error(), errs::EOF_()) ? errs::UnexpectedEOF() : r.error());
  }
  co_return f;
}

// ---- XUDP client ----

namespace {

// Owns its stream outright, so Close and the deadlines act on the stream itself, unlike the
// server's session classes. Frames leave with session id 0, the default in Frame.
class XUDPConn final : public net::PacketConn {
 public:
  XUDPConn(net::ConnPtr c, netip::Destination dst, uint64_t id)
      : conn_(std::move(c)), dst_(std::move(dst)), id_(id) {}

  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    for (;;) {
      auto f = co_await ReadFrame(conn_);
      if (!f) co_return Fail(f.error());
      if (f->status == kStatusEnd) co_return Fail(errs::EOF_());
      // Frames without data are skipped, and so is the data of a keep-alive: ReadFrame has already
      // consumed it, so the next frame starts in the right place.
      if (!(f->option & kOptionData) || f->status == kStatusKeepAlive) continue;
      // One frame is one datagram: what does not fit in buf is dropped, not kept for the next
      // call.
      const size_t n = std::min(buf.size(), f->data.size());
      std::memcpy(buf.data(), f->data.data(), n);
      co_return net::Datagram{n, f->target ? *f->target : dst_};
    }
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    Frame f;
    // The first datagram opens the session and carries the global id; later ones are Keep frames,
    // still with their own address.
    f.status = started_ ? kStatusKeep : kStatusNew;
    f.option = kOptionData;
    f.network = kNetworkUDP;
    f.target = to;
    if (!started_) f.global_id = id_;
    f.data.assign(buf.begin(), buf.end());
    std::vector<uint8_t> out;
    if (auto a = AppendFrame(out, f); !a) co_return Fail(a.error());
    // Set after encoding succeeds, so an address that cannot be encoded does not use up the New
    // frame, and before the write, so that a write in progress does not let a second New out.
    started_ = true;
    auto w = co_await conn_->Write(out);
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }
  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }

 private:
  net::ConnPtr conn_;
  netip::Destination dst_;
  uint64_t id_;
  bool started_ = false;
};

// ---- server side ----

// What the sessions of one multiplexed stream share: the stream, the write
// lock that keeps frames whole, and the sessions by id.
struct Shared {
  explicit Shared(net::ConnPtr c) : conn(std::move(c)) {}
  net::ConnPtr conn;
  async::Mutex write_mu;

  Task<Result<void>> Send(Frame f) {
    std::vector<uint8_t> out;
    if (auto a = AppendFrame(out, f); !a) co_return Fail(a.error());
    // Held across the write, which may suspend; without it the bytes of two sessions could mix and
    // the peer would lose the frame boundaries. Encoding is done before, outside the lock.
    async::LockHold hold = co_await write_mu.Hold();
    auto w = co_await conn->Write(out);
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
};

// One session's inbound side: data frames queued for its reader. It holds
// at most kSessionInbox bytes: past them the stream's reader waits in Push
// until the session reads (the protocol has no flow control of its own, so
// this is its back-pressure). Nothing is dropped while the session reads.
class Inbox {
 public:
  struct Item {
    std::vector<uint8_t> data;
    std::optional<netip::Destination> from;
  };
  // Queues the item once there is room (an item always fits an empty
  // inbox). A closed inbox takes nothing: its reader is gone.
  Task<void> Push(Item it) {
    for (;;) {
      // Taken before the state is checked, so that a Notify landing between the check and Wait
      // counts as newer than g and is not missed. Pop does the same.
      uint64_t g = n_.Generation();
      {
        std::lock_guard lk(mu_);
        if (closed_) co_return;
        // An empty queue takes an item of any size, or one above the limit would wait forever.
        // With full frames of 65535 bytes, eight fit (524280 of 524288) and the ninth waits.
        if (q_.empty() || bytes_ + it.data.size() <= kSessionInbox) {
          bytes_ += it.data.size();
          q_.push_back(std::move(it));
          break;
        }
      }
      if (!co_await n_.Wait(g)) co_return;
    }
    n_.Notify();
  }
  // The peer ended the session: the reader gets what is queued, then the end.
  void End() {
    {
      std::lock_guard lk(mu_);
      ended_ = true;
    }
    n_.Notify();
  }
  // The reader is gone: what is queued goes, and a waiting Push returns.
  void Close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
      q_.clear();
      bytes_ = 0;
    }
    n_.Notify();
  }
  // The next item, or nothing at the end.
  Task<std::optional<Item>> Pop() {
    for (;;) {
      uint64_t g = n_.Generation();
      std::optional<Item> it;
      {
        std::lock_guard lk(mu_);
        // The queue is looked at before the flags, so data that arrived ahead of End is still
        // delivered. Close has emptied the queue, so after it the reader stops at once.
        if (!q_.empty()) {
          it = std::move(q_.front());
          q_.pop_front();
          bytes_ -= it->data.size();
        } else if (ended_ || closed_) {
          co_return std::nullopt;
        }
      }
      if (it) {
        n_.Notify();  // room for the stream's reader
        co_return it;
      }
      if (!co_await n_.Wait(g)) co_return std::nullopt;
    }
  }

 private:
  std::mutex mu_;
  std::deque<Item> q_;
  size_t bytes_ = 0;
  bool ended_ = false;
  bool closed_ = false;
  async::Notifier n_;
};

// Takes Shared by value: Close spawns this and returns, and the session may be gone before the
// frame is written. A failed send is ignored, as the session is over either way.
Task<void> SendEnd(std::shared_ptr<Shared> s, uint16_t id) {
  Frame f;
  f.session = id;
  f.status = kStatusEnd;
  (void)co_await s->Send(std::move(f));
}

// A TCP session as a byte stream. Close and the handler's reads and writes may overlap, hence the
// atomic flags; the inbox has its own lock.
class SubConn final : public net::Conn {
 public:
  SubConn(std::shared_ptr<Shared> s, uint16_t id, std::shared_ptr<Inbox> in)
      : s_(std::move(s)), id_(id), in_(std::move(in)) {}

  Task<Result<size_t>> Read(net::Bytes buf) override {
    // A frame may be larger than buf, so the rest stays in cur_: an item of 100 bytes read with a
    // buffer of 64 gives 64, then 36. Pop is called only when cur_ is used up.
    if (pos_ == cur_.size()) {
      auto it = co_await in_->Pop();
      // Both ways of ending give an empty Pop; closed_ tells our own Close from the peer's end.
      if (!it) co_return Fail(closed_ ? errs::Closed() : errs::EOF_());
      cur_ = std::move(it->data);
      pos_ = 0;
    }
    const size_t n = std::min(buf.size(), cur_.size() - pos_);
    std::memcpy(buf.data(), cur_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    for (size_t at = 0; at < buf.size();) {
      // 100000 bytes leave as frames of 65535 and 34465. The lock is taken per frame, so other
      // sessions can send in between; an empty buf sends nothing.
      const size_t n = std::min<size_t>(buf.size() - at, 0xffff);
      Frame f;
      f.session = id_;
      f.status = kStatusKeep;
      f.option = kOptionData;
      f.data.assign(buf.begin() + static_cast<ptrdiff_t>(at), buf.begin() + static_cast<ptrdiff_t>(at + n));
      auto r = co_await s_->Send(std::move(f));
      if (!r) co_return Fail(r.error());
      at += n;
    }
    co_return buf.size();
  }
  // Tells the peer that no more data comes, while the inbox stays open for reading. ended_ is
  // shared with Close, so a Close after this sends no second End.
  Task<Result<void>> CloseWrite() override {
    if (!ended_) {
      ended_ = true;
      co_await SendEnd(s_, id_);
    }
    co_return Result<void>{};
  }
  void Close() override {
    closed_ = true;
    in_->Close();
    if (!ended_) {
      ended_ = true;
      // Close cannot wait, so the End frame is sent by a coroutine of its own.
      async::Spawn(s_->conn->GetExecutor(), SendEnd(s_, id_));
    }
  }
  netip::AddrPort LocalAddr() const override { return s_->conn->LocalAddr(); }
  netip::AddrPort RemoteAddr() const override { return s_->conn->RemoteAddr(); }
  // Does nothing, since a deadline on the shared stream would hit the other sessions too.
  // NeedAdditionalReadDeadline returns true to tell the caller that this connection does not time
  // its reads.
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  bool NeedAdditionalReadDeadline() const override { return true; }
  net::Executor GetExecutor() const override { return s_->conn->GetExecutor(); }

 private:
  std::shared_ptr<Shared> s_;
  uint16_t id_;
  std::shared_ptr<Inbox> in_;
  std::vector<uint8_t> cur_;
  size_t pos_ = 0;
  std::atomic<bool> closed_{false};
  std::atomic<bool> ended_{false};
};

// A UDP session: one inbox item is one datagram, so nothing is carried over between reads and
// bytes beyond buf are dropped.
class SubPacketConn final : public net::PacketConn {
 public:
  SubPacketConn(std::shared_ptr<Shared> s, uint16_t id, std::shared_ptr<Inbox> in, netip::Destination target)
      : s_(std::move(s)), id_(id), in_(std::move(in)), target_(std::move(target)) {}

  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    auto it = co_await in_->Pop();
    if (!it) co_return Fail(closed_ ? errs::Closed() : errs::EOF_());
    const size_t n = std::min(buf.size(), it->data.size());
    std::memcpy(buf.data(), it->data.data(), n);
    // A frame without an address belongs to the target the session was opened with.
    co_return net::Datagram{n, it->from ? *it->from : target_};
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination from) override {
    Frame f;
    f.session = id_;
    f.status = kStatusKeep;
    f.option = kOptionData;
    f.network = kNetworkUDP;
    f.target = from;
    f.data.assign(buf.begin(), buf.end());
    auto r = co_await s_->Send(std::move(f));
    if (!r) co_return Fail(r.error());
    co_return buf.size();
  }
  void Close() override {
    closed_ = true;
    in_->Close();
    // The exchange makes a repeated Close send only one End.
    if (!ended_.exchange(true)) async::Spawn(s_->conn->GetExecutor(), SendEnd(s_, id_));
  }
  netip::AddrPort LocalAddr() const override { return s_->conn->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  bool NeedAdditionalReadDeadline() const override { return true; }
  net::Executor GetExecutor() const override { return s_->conn->GetExecutor(); }

 private:
  std::shared_ptr<Shared> s_;
  uint16_t id_;
  std::shared_ptr<Inbox> in_;
  netip::Destination target_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> ended_{false};
};

// Owns what it is given while the handler runs. The handler's result is dropped, so one failed
// session does not end the stream for the others.
Task<void> RunStream(async::Context ctx, net::FlowHandler* h, net::ConnPtr c, net::ProtocolMetadata md) {
  (void)co_await h->NewConnection(std::move(ctx), std::move(c), std::move(md));
}
Task<void> RunPacket(async::Context ctx, net::FlowHandler* h, net::PacketConnPtr c,
                     net::ProtocolMetadata md) {
  (void)co_await h->NewPacketConnection(std::move(ctx), std::move(c), std::move(md));
}

}  // namespace

net::PacketConnPtr NewXUDPConn(net::ConnPtr stream, netip::Destination dst, uint64_t global_id) {
  return std::make_shared<XUDPConn>(std::move(stream), std::move(dst), global_id);
}

Task<Result<void>> ServeSession(async::Context ctx, net::ConnPtr c, net::ProtocolMetadata md,
                                net::FlowHandler* handler) {
  auto shared = std::make_shared<Shared>(c);
  // Touched by this loop alone, so it needs no lock. An entry leaves on the peer's End; after a
  // local Close it stays, and its closed inbox discards late data without waiting.
  std::map<uint16_t, std::shared_ptr<Inbox>> sessions;
  Result<void> end;
  for (;;) {
    auto f = co_await ReadFrame(c);
    if (!f) {
      // An end between frames leaves the result a success; a cut frame arrives as UnexpectedEOF
      // and is reported.
      if (!Is(f.error(), errs::EOF_())) end = Fail(f.error());
      break;
    }
    if (f->status == kStatusNew) {
      if (!f->target) {
        end = Fail(ErrBadFrame());
        break;
      }
      auto in = std::make_shared<Inbox>();
      // A New frame may reuse an id still in the map: the old session's reader gets what is queued
      // and then EOF, and later frames go to the new one.
      if (auto old = sessions.find(f->session); old != sessions.end()) old->second->End();
      sessions[f->session] = in;
      net::ProtocolMetadata sub{md.Protocol, md.Source, *f->target};
      if (f->network == kNetworkUDP) {
        auto pc = std::make_shared<SubPacketConn>(shared, f->session, in, *f->target);
        async::Spawn(c->GetExecutor(), RunPacket(ctx, handler, pc, std::move(sub)));
        if (f->option & kOptionData) {
          auto push = in->Push(Inbox::Item{std::move(f->data), f->target});
          co_await std::move(push);
        }
      } else {
        auto sc = std::make_shared<SubConn>(shared, f->session, in);
        async::Spawn(c->GetExecutor(), RunStream(ctx, handler, sc, std::move(sub)));
        // An empty item is not queued for a stream, as SubConn::Read would return 0 bytes for it.
        if ((f->option & kOptionData) && !f->data.empty()) {
          auto push = in->Push(Inbox::Item{std::move(f->data), std::nullopt});
          co_await std::move(push);
        }
      }
      continue;
    }
    auto it = sessions.find(f->session);
    if (f->status == kStatusKeep) {
      if (it == sessions.end()) {
        // Data for a session we do not know: tell the client it ended.
        if (f->option & kOptionData) co_await SendEnd(shared, f->session);
        continue;
      }
      if ((f->option & kOptionData) && !f->data.empty()) {
        // Waits while the session's inbox is full: the back-pressure.
        auto push = it->second->Push(Inbox::Item{std::move(f->data), f->target});
        co_await std::move(push);
      }
    } else if (f->status == kStatusEnd) {
      if (it != sessions.end()) {
        // End comes before erase: the session holds its own pointer to the inbox and must be told,
        // or its reader would wait on.
        it->second->End();
        sessions.erase(it);
      }
    } else if (f->status != kStatusKeepAlive) {
      // After an unknown status the loop gives up the whole stream, not just the session.
      end = Fail(ErrBadFrame());
      break;
    }
  }
  // Reached on every way out of the loop, so readers still waiting in Pop wake, drain their queue
  // and see EOF.
  for (auto& [id, in] : sessions) in->End();
  c->Close();
  co_return end;
}

}  // namespace zarvo::mux
