#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/hooks.h"
#include "engine/tunnel/statistic/statistic.h"

namespace zarvo::adapter {

struct ZarvoGroupConnections::Flow {
  std::function<void()> close;  // closes the connection as the group returned it
  std::string member;
  std::shared_ptr<once::Latch> released;
};

std::shared_ptr<ZarvoGroupConnections> newZarvoGroupConnections(const constant::ProxyAdapter& adapter) {
  switch (adapter.Type()) {
    case constant::AdapterType::Selector:
    case constant::AdapterType::Fallback:
    case constant::AdapterType::URLTest:
      return std::make_shared<ZarvoGroupConnections>(adapter.Name());
    default:
      return nullptr;
  }
}

size_t ZarvoGroupConnections::LiveForTesting() const {
  std::lock_guard lk(mu_);
  return live_.size();
}

Task<Result<constant::ConnPtr>> ZarvoGroupConnections::dialTCP(Context ctx, MetadataPtr metadata,
                                                              constant::ProxyAdapterPtr adapter) {
  uint64_t rev = revision_.load();
  auto c = co_await adapter->DialContext(std::move(ctx), std::move(metadata));
  if (!c) co_return Fail(c.error());
  co_return TrackStream(rev, std::move(*c));
}

Task<Result<constant::PacketConnPtr>> ZarvoGroupConnections::dialUDP(Context ctx, MetadataPtr metadata,
                                                                    constant::ProxyAdapterPtr adapter) {
  uint64_t rev = revision_.load();
  std::shared_ptr<once::Latch> released;
  if (auto* v = ctx.Value(statistic::zarvoUDPReleaseKey)) released = *v;
  auto c = co_await adapter->ListenPacketContext(std::move(ctx), std::move(metadata));
  if (!c) co_return Fail(c.error());
  co_return TrackPacket(rev, std::move(*c), std::move(released));
}

std::optional<uint64_t> ZarvoGroupConnections::Add(uint64_t rev, const constant::Chain& chain,
                                                   std::function<void()> close,
                                                   std::shared_ptr<once::Latch> released) {
  // Only flows that end with this group, through a member, are tracked.
  if (chain.size() < 2 || chain.back() != name_) return 0;
  auto flow = std::make_shared<Flow>();
  flow->close = std::move(close);
  flow->member = chain[chain.size() - 2];
  flow->released = std::move(released);
  std::lock_guard lk(mu_);
  if (revision_.load() != rev && flow->member != selected_) return std::nullopt;
  uint64_t id = nextId_++;
  live_.emplace(id, std::move(flow));
  return id;
}

void ZarvoGroupConnections::Remove(uint64_t id) {
  std::lock_guard lk(mu_);
  live_.erase(id);
}

template <class Ptr, class Hook>
Result<Ptr> ZarvoGroupConnections::Track(uint64_t rev, Ptr c, std::shared_ptr<once::Latch> released, Hook hook) {
  auto id = Add(rev, c->Chains(), [c] { c->Close(); }, std::move(released));
  if (!id) {
    c->Close();
    return Fail(errs::Closed());
  }
  if (*id == 0) return c;
  uint64_t key = *id;
  // A flow may outlive its tracker.
  std::weak_ptr<ZarvoGroupConnections> self = weak_from_this();
  return hook(std::move(c), [self, key] {
    if (auto t = self.lock()) t->Remove(key);
  });
}

Result<constant::ConnPtr> ZarvoGroupConnections::TrackStream(uint64_t rev, constant::ConnPtr c) {
  return Track(rev, std::move(c), nullptr, outbound::NewCloseHookConn);
}

Result<constant::PacketConnPtr> ZarvoGroupConnections::TrackPacket(uint64_t rev, constant::PacketConnPtr c,
                                                                   std::shared_ptr<once::Latch> released) {
  return Track(rev, std::move(c), std::move(released), outbound::NewCloseHookPacketConn);
}

Task<void> ZarvoGroupConnections::ZarvoRetireGroupConnections(std::string member) {
  std::vector<std::shared_ptr<Flow>> taken;
  {
    std::lock_guard lk(mu_);
    selected_ = member;
    revision_.fetch_add(1);
    for (auto it = live_.begin(); it != live_.end();) {
      if (it->second->member != member) {
        taken.push_back(std::move(it->second));
        it = live_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<statistic::ReleaseSignal> waits;
  for (auto& f : taken) {
    f->close();
    if (f->released) waits.push_back(f->released);
  }
  co_await statistic::ZarvoWaitForUDPRelease(std::move(waits));
}

}  // namespace zarvo::adapter
