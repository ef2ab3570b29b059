/*
 * Spreads dials over a pool of TUIC clients, with separate lists and locks for TCP and UDP. Each
 * dial takes the client with the fewest open streams, or makes one when the list is empty. If that
 * client reports too many open streams, a new one joins the pool and the dial is repeated on it
 * once; other errors go straight back.
 */
#include "engine/transport/tuic/tuic.h"

namespace zarvo::tuic {

using async::Task;

PoolClient::PoolClient(std::optional<v4::ClientOption> v4, std::optional<v5::ClientOption> v5, types::DialFunc dial,
                       std::function<Clock::time_point()> now)
    : now_(std::move(now)) {
  // Version 4 wins when both options are set; with neither, a default version 5 option is used.
  if (v4) {
    make_ = [opt = *v4, dial](bool udp) { return v4::NewClient(opt, udp, dial); };
    return;
  }
  make_ = [opt = v5.value_or(v5::ClientOption{}), dial](bool udp) { return v5::NewClient(opt, udp, dial); };
}

PoolClient::PoolClient(NewClientFunc newClient, std::function<Clock::time_point()> now)
    : make_(std::move(newClient)), now_(std::move(now)) {}

types::ClientPtr PoolClient::getClient(bool udp) {
  std::vector<types::ClientPtr> idle;
  types::ClientPtr best;
  {
    std::lock_guard lk(udp ? udpMu_ : tcpMu_);
    auto& list = udp ? udp_ : tcp_;
    std::erase(list, nullptr);
    for (auto& c : list)
      if (!best || c->OpenStreams() < best->OpenStreams()) best = c;
    const auto now = now_();
    for (auto it = list.begin(); it != list.end();) {
      // best is spared even when idle, so pruning never empties the list. On equal stream counts
      // best is the frontmost, which is the newest because newClient inserts at the front.
      if (*it != best && (*it)->OpenStreams() == 0 && now - (*it)->LastVisited() > kIdleTimeout) {
        idle.push_back(*it);
        it = list.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Closed after the lock is released, so a slow Close does not hold up other dials.
  for (auto& c : idle) c->Close();
  if (!best) return newClient(udp);
  best->SetLastVisited(now_());
  return best;
}

types::ClientPtr PoolClient::newClient(bool udp) {
  auto c = make_(udp);
  c->SetLastVisited(now_());
  std::lock_guard lk(udp ? udpMu_ : tcpMu_);
  auto& list = udp ? udp_ : tcp_;
  list.insert(list.begin(), c);
  return c;
}

std::vector<types::ClientPtr> PoolClient::Clients(bool udp) const {
  std::lock_guard lk(udp ? udpMu_ : tcpMu_);
  return udp ? udp_ : tcp_;
}

Task<Result<net::ConnPtr>> PoolClient::DialContext(async::Context ctx, constant::MetadataPtr metadata) {
  auto c = getClient(false);
  auto r = co_await c->DialContext(ctx, metadata);
  if (!r && Is(r.error(), types::ErrTooManyOpenStreams())) {
    auto fresh = newClient(false);
    r = co_await fresh->DialContext(ctx, metadata);
  }
  co_return r;
}

Task<Result<net::PacketConnPtr>> PoolClient::ListenPacket(async::Context ctx, constant::MetadataPtr metadata) {
  auto c = getClient(true);
  auto r = co_await c->ListenPacket(ctx, metadata);
  if (!r && Is(r.error(), types::ErrTooManyOpenStreams())) {
    auto fresh = newClient(true);
    r = co_await fresh->ListenPacket(ctx, metadata);
  }
  co_return r;
}

}  // namespace zarvo::tuic
