// The machinery both TUIC clients share: the one QUIC connection (dialled
// under a lock, forgotten once it ended), the per-connection stream count
// with its delayed release, the receive loops, the association inboxes and
// packet connections, and the shared handle. Each version adds its
// commands: the Authenticate, what a received datagram or stream carries,
// the Connect and the packet writer.
#pragma once

#include <deque>
#include <map>
#include <random>

#include "engine/common/async/mutex.h"
#include "engine/common/async/notifier.h"
#include "engine/common/async/timeout.h"
#include "engine/log/log.h"
#include "engine/transport/tuic/types/types.h"

namespace zarvo::tuic::types {

// One QUIC connection of a client, with what was counted on it.
struct ConnState {
  explicit ConnState(QuicConnPtr c) : conn(std::move(c)) {}
  virtual ~ConnState() = default;
  QuicConnPtr conn;
  // Streams and associations counted on this connection, so that a
  // reconnect starts from 0 and late releases of the old one do not touch it.
  std::atomic<int64_t> open{0};
  std::atomic<bool> ended{false};
};
using ConnStatePtr = std::shared_ptr<ConnState>;

class ClientBase : public std::enable_shared_from_this<ClientBase> {
 public:
  struct Settings {
    int64_t maxOpenStreams = 100;
    Clock::duration releaseDelay = std::chrono::seconds(5);
    bool acceptUniStreams = false;  // packets come on unidirectional streams
    bool deliverDatagrams = false;  // packets come in datagrams
    SleepFunc sleep;                // waits out releaseDelay
  };
  ClientBase(Settings s, DialFunc dial) : settings_(s), dial_(std::move(dial)) {}
  virtual ~ClientBase() = default;

  // The current connection, or a new one (one dial for concurrent callers).
  async::Task<Result<ConnStatePtr>> GetConn(async::Context ctx);
  // Counts one stream on cs; "not below" the limit refuses.
  Result<void> Reserve(const ConnStatePtr& cs);
  // The count of one stream of cs goes releaseDelay from now.
  void Release(ConnStatePtr cs);
  // Closes cs (none: the current connection) and its associations (all of
  // them with none).
  void ForceClose(ConnStatePtr cs, const Error& err);
  // Marks the client closed; its connection ends once nothing is counted.
  void Close();
  int64_t OpenStreams() const;
  std::atomic<int64_t> lastVisited{0};

  // A received datagram or unidirectional stream's bytes.
  virtual void Deliver(net::ConstBytes bytes) = 0;

 protected:
  virtual ConnStatePtr NewState(QuicConnPtr c) { return std::make_shared<ConnState>(std::move(c)); }
  virtual async::Task<void> Authenticate(QuicConnPtr c) = 0;
  virtual void CloseAssociations(const ConnStatePtr& cs, bool all) = 0;

  mutable std::mutex mu_;  // cur_, and the versions' association maps
  std::mt19937 rng_{std::random_device{}()};  // ids; under mu_

 private:
  void Released(const ConnStatePtr& cs);
  static async::Task<void> ReleaseLater(std::shared_ptr<ClientBase> self, ConnStatePtr cs);
  static async::Task<void> WatchEnd(std::weak_ptr<ClientBase> w, ConnStatePtr cs);

  const Settings settings_;
  const DialFunc dial_;
  async::Mutex connMutex_;
  ConnStatePtr cur_;
  std::atomic<bool> closed_{false};
};

// What an association has received, for its reader: a bounded queue
// (packets beyond it are dropped) and the reader's deadline.
template <class P>
struct Inbox {
  Inbox(ConnStatePtr c, size_t capacity) : cs(std::move(c)), cap(capacity) {}
  ConnStatePtr cs;
  size_t cap;
  std::mutex mu;
  std::deque<P> queue;
  bool closed = false;
  net::Deadline deadline;
  async::Notifier changed;

  void Push(P p) {
    {
      std::lock_guard lk(mu);
      if (closed || queue.size() >= cap) return;
      queue.push_back(std::move(p));
    }
    changed.Notify();
  }
  void Close() {
    {
      std::lock_guard lk(mu);
      closed = true;
      queue.clear();
    }
    changed.Notify();
  }
  void SetDeadline(net::Deadline d) {
    {
      std::lock_guard lk(mu);
      deadline = d;
    }
    changed.Notify();
  }
};

// A client's associations by id, each inbox with the connection it is on.
template <class Id, class InboxT>
class InboxMap {
 public:
  using Ptr = std::shared_ptr<InboxT>;
  Ptr Find(Id id) const {
    std::lock_guard lk(mu_);
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : it->second;
  }
  // Stores in under a free id that draw picks.
  template <class Draw>
  Id Add(Ptr in, Draw draw) {
    std::lock_guard lk(mu_);
    Id id;
    do {
      id = draw();
    } while (map_.contains(id));
    map_[id] = std::move(in);
    return id;
  }
  void Forget(Id id, const Ptr& in) {
    std::lock_guard lk(mu_);
    auto it = map_.find(id);
    if (it != map_.end() && it->second == in) map_.erase(it);
  }
  // Closes those on cs (all of them with all set).
  void CloseOn(const ConnStatePtr& cs, bool all) {
    std::vector<Ptr> gone;
    {
      std::lock_guard lk(mu_);
      for (auto it = map_.begin(); it != map_.end();) {
        if (all || it->second->cs == cs) {
          gone.push_back(it->second);
          it = map_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& in : gone) in->Close();
  }

 private:
  mutable std::mutex mu_;
  std::map<Id, Ptr> map_;
};

async::Task<void> IgnoreWait(async::Task<bool> t);
netip::AddrPort ConnLocalAddr(const QuicConnPtr& c);
net::Executor ConnExecutor(const QuicConnPtr& c);

// One association's packet connection; the versions write.
template <class P>
class AssociationConn : public net::PacketConn {
 public:
  AssociationConn(std::shared_ptr<ClientBase> client, ConnStatePtr cs, std::shared_ptr<Inbox<P>> in,
                  std::vector<uint8_t> dissociate, std::function<void()> forget, std::shared_ptr<void> keep)
      : client_(std::move(client)),
        cs_(std::move(cs)),
        in_(std::move(in)),
        dissociate_(std::move(dissociate)),
        forget_(std::move(forget)),
        keep_(std::move(keep)) {}
  ~AssociationConn() override { Close(); }

  async::Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    auto in = in_;
    for (;;) {
      const uint64_t gen = in->changed.Generation();
      net::Deadline dl;
      {
        std::lock_guard lk(in->mu);
        if (!in->queue.empty()) {
          P p = std::move(in->queue.front());
          in->queue.pop_front();
          const size_t n = std::min(buf.size(), p.data.size());
          std::copy_n(p.data.begin(), n, buf.begin());
          co_return net::Datagram{n, p.addr.ToDestination()};
        }
        if (in->closed) co_return Fail(errs::Closed());
        dl = in->deadline;
      }
      auto wait = in->changed.Wait(gen);
      if (dl) {
        const auto now = std::chrono::steady_clock::now();
        if (*dl <= now) co_return Fail(errs::DeadlineExceeded());
        auto raced = async::detail::RaceTimer(*dl - now, IgnoreWait(std::move(wait)));
        co_await std::move(raced);
        continue;
      }
      if (!co_await std::move(wait)) co_return Fail(errs::Closed());
    }
  }

  void Close() override {
    if (closed_.exchange(true)) return;
    in_->Close();
    if (forget_) forget_();
    // The Dissociate goes on a stream in both relay modes.
    async::Spawn(ConnExecutor(cs_->conn), Dissociate(cs_->conn, dissociate_));
    client_->Release(cs_);
  }
  netip::AddrPort LocalAddr() const override;
  Result<void> SetReadDeadline(net::Deadline d) override {
    in_->SetDeadline(d);
    return {};
  }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override;

 protected:
  bool Closed() const { return closed_.load(); }
  const QuicConnPtr& Conn() const { return cs_->conn; }

 private:
  static async::Task<void> Dissociate(QuicConnPtr conn, std::vector<uint8_t> cmd) {
    auto s = SendOnUniStream(std::move(conn), std::move(cmd));
    co_await std::move(s);
  }

  std::shared_ptr<ClientBase> client_;
  ConnStatePtr cs_;
  std::shared_ptr<Inbox<P>> in_;
  std::vector<uint8_t> dissociate_;
  std::function<void()> forget_;
  std::shared_ptr<void> keep_;
  std::atomic<bool> closed_{false};
};

template <class P>
netip::AddrPort AssociationConn<P>::LocalAddr() const {
  return ConnLocalAddr(cs_->conn);
}
template <class P>
net::Executor AssociationConn<P>::GetExecutor() const {
  return ConnExecutor(cs_->conn);
}

// The shared handle of a client: connections it hands out keep it; when
// the last holder lets go the client's connection is closed.
template <class Impl>
class ClientHandle final : public Client, public std::enable_shared_from_this<ClientHandle<Impl>> {
 public:
  ClientHandle(std::shared_ptr<Impl> impl, const char* version) : impl_(std::move(impl)), version_(version) {
    log::Debugln("New TuicV%s Client at %p", version_, static_cast<const void*>(this));
  }
  ~ClientHandle() override {
    log::Debugln("Close TuicV%s Client at %p", version_, static_cast<const void*>(this));
    impl_->ForceClose(nullptr, ErrClientClosed());
  }
  async::Task<Result<net::ConnPtr>> DialContext(async::Context ctx, constant::MetadataPtr metadata) override {
    return impl_->DialContext(std::move(ctx), std::move(metadata), this->shared_from_this());
  }
  async::Task<Result<net::PacketConnPtr>> ListenPacket(async::Context ctx, constant::MetadataPtr) override {
    return impl_->ListenPacket(std::move(ctx), this->shared_from_this());
  }
  void Close() override { impl_->Close(); }
  int64_t OpenStreams() const override { return impl_->OpenStreams(); }
  Clock::time_point LastVisited() const override {
    return Clock::time_point(Clock::duration(impl_->lastVisited.load()));
  }
  void SetLastVisited(Clock::time_point t) override { impl_->lastVisited = t.time_since_epoch().count(); }

 private:
  std::shared_ptr<Impl> impl_;
  const char* version_;
};

}  // namespace zarvo::tuic::types
