#include "engine/transport/hysteria2/udp.h"

#include "engine/common/async/hop.h"
#include "lib/quic/io/io.h"

namespace zarvo::hysteria2 {

Result<void> SendUDPMessage(quicio::Connection& conn, const UDPMessage& m, const RandomSource& random,
                            size_t cap) {
  size_t limit = conn.MaxDatagramPayload();
  if (cap > 0 && cap < limit) limit = cap;
  if (m.Size() <= limit) return conn.SendDatagram(EncodeUDPMessage(m));
  const auto packetID = uint16_t(random() % 65535 + 1);
  auto frags = FragUDPMessage(m, limit, packetID);
  if (!frags) return Fail(frags.error());
  for (const auto& f : *frags)
    if (auto r = conn.SendDatagram(EncodeUDPMessage(f)); !r) return r;
  return {};
}

void SessionQueue::Offer(UDPMessage m) {
  activity.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard lk(mu);
    if (closed || q.size() >= kUdpSessionQueue) return;  // dropped
    q.push_back(std::move(m));
  }
  changed.Notify();
}

void SessionQueue::Shut() {
  {
    std::lock_guard lk(mu);
    closed = true;
  }
  changed.Notify();
}

SessionQueuePtr SessionTable::Find(uint32_t id) {
  std::lock_guard lk(mu);
  auto it = m.find(id);
  return it == m.end() ? nullptr : it->second;
}

void SessionTable::Remove(uint32_t id, const SessionQueuePtr& q) {
  std::lock_guard lk(mu);
  auto it = m.find(id);
  if (it != m.end() && it->second == q) m.erase(it);
}

void SessionTable::ShutAll() {
  std::map<uint32_t, SessionQueuePtr> all;
  {
    std::lock_guard lk(mu);
    all.swap(m);
  }
  for (auto& [id, q] : all) q->Shut();
}

SessionConn::SessionConn(QuicConnPtr conn, uint32_t id, SessionQueuePtr q, SessionTablePtr table,
                         RandomSource random, size_t maxMessage)
    : conn_(std::move(conn)),
      id_(id),
      q_(std::move(q)),
      table_(std::move(table)),
      random_(std::move(random)),
      maxMessage_(maxMessage),
      local_(conn_->LocalAddr()) {}

SessionConn::~SessionConn() { Close(); }

net::Executor SessionConn::GetExecutor() const { return conn_->GetExecutor(); }

net::Task<Result<net::Datagram>> SessionConn::ReadFrom(net::Bytes buf) {
  for (;;) {
    const uint64_t gen = q_->changed.Generation();
    {
      std::lock_guard lk(q_->mu);
      if (!q_->q.empty()) {
        UDPMessage m = std::move(q_->q.front());
        q_->q.pop_front();
        auto to = netip::Destination::Parse(m.Addr);
        const size_t n = std::min(buf.size(), m.Data.size());
        std::copy_n(m.Data.begin(), n, buf.begin());
        if (!to) continue;  // not host:port: dropped
        co_return net::Datagram{n, *to};
      }
      if (q_->closed || closed_) co_return Fail(errs::Closed());
    }
    if (!co_await q_->changed.Wait(gen)) co_return Fail(errs::Canceled());
  }
}

namespace {

net::Task<Result<void>> SendHere(QuicConnPtr conn, UDPMessage m, RandomSource random, size_t cap) {
  co_return SendUDPMessage(*conn, m, random, cap);
}

}  // namespace

net::Task<Result<size_t>> SessionConn::WriteTo(net::ConstBytes buf, netip::Destination to) {
  if (closed_) co_return Fail(errs::Closed());
  q_->activity.fetch_add(1, std::memory_order_relaxed);
  UDPMessage m;
  m.SessionID = id_;
  m.Addr = to.ToString();
  m.Data.assign(buf.begin(), buf.end());
  auto send = async::On(conn_->GetExecutor(), SendHere(conn_, std::move(m), random_, maxMessage_));
  auto r = co_await std::move(send);
  if (!r) co_return Fail(r.error());
  co_return buf.size();
}

void SessionConn::Close() {
  if (closed_.exchange(true)) return;
  table_->Remove(id_, q_);
  q_->Shut();
}

net::Task<void> ReceiveDatagrams(QuicConnPtr conn, SessionTablePtr table, NewSessionFn onNew) {
  for (;;) {
    auto d = co_await conn->ReceiveDatagram();
    if (!d) break;
    auto m = ParseUDPMessage(*d);
    if (!m) continue;
    auto q = table->Find(m->SessionID);
    if (!q && onNew) q = onNew(m->SessionID);
    if (!q) continue;
    auto whole = q->defrag.Feed(std::move(*m));
    if (whole) q->Offer(std::move(*whole));
  }
  table->ShutAll();
}

}  // namespace zarvo::hysteria2
