#include "engine/dns/overlay.h"

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "engine/common/text/format.h"

namespace zarvo::dns {
namespace {

// Proxy name -> the transport registered last under it. Registration
// numbers tell registrations of one name apart, so that the unregister
// function of an older one never removes a newer one.
struct Registry {
  struct Entry {
    uint64_t id = 0;
    ClientPtr client;
  };
  std::shared_mutex mu;
  std::map<std::string, Entry, std::less<>> entries;
  std::atomic<uint64_t> counter{0};

  UnregisterFunc Register(std::string name, ClientPtr client) {
    const uint64_t id = counter.fetch_add(1) + 1;
    {
      std::unique_lock lk(mu);
      entries[name] = Entry{id, std::move(client)};
    }
    return [this, name = std::move(name), id] {
      std::unique_lock lk(mu);
      auto it = entries.find(name);
      if (it != entries.end() && it->second.id == id) entries.erase(it);
    };
  }

  ClientPtr Find(std::string_view name) {
    std::shared_lock lk(mu);
    auto it = entries.find(name);
    return it == entries.end() ? nullptr : it->second.client;
  }
};

// Made on first use and never destroyed: unregister functions kept by
// outbounds may run during shutdown.
Registry& TailscaleRegistry() {
  static Registry* r = new Registry;
  return *r;
}
Registry& EasyTierRegistry() {
  static Registry* r = new Registry;
  return *r;
}

class OverlayClient final : public Client {
 public:
  OverlayClient(Registry& registry, std::string_view scheme, std::string_view kind, std::string name)
      : registry_(registry), scheme_(scheme), kind_(kind), name_(std::move(name)) {}

  std::string Address() const override { return std::string(scheme_) + name_; }

  Task<Result<Msg>> ExchangeContext(Context ctx, Msg query) override {
    // Looked up at every query; the lock is not held while the transport answers.
    ClientPtr client = registry_.Find(name_);
    if (!client) co_return Fail(text::Errorf("proxy %q does not provide %s DNS", name_, kind_));
    co_return co_await client->ExchangeContext(ctx, std::move(query));
  }

 private:
  Registry& registry_;
  std::string_view scheme_, kind_;
  std::string name_;
};

}  // namespace

UnregisterFunc RegisterTailscaleDnsClient(std::string name, ClientPtr client) {
  return TailscaleRegistry().Register(std::move(name), std::move(client));
}

UnregisterFunc RegisterEasyTierDnsClient(std::string name, ClientPtr client) {
  return EasyTierRegistry().Register(std::move(name), std::move(client));
}

ClientPtr NewTailscaleDnsClient(std::string name) {
  return std::make_shared<OverlayClient>(TailscaleRegistry(), "tailscale://", "Tailscale", std::move(name));
}

ClientPtr NewEasyTierDnsClient(std::string name) {
  return std::make_shared<OverlayClient>(EasyTierRegistry(), "easytier://", "EasyTier", std::move(name));
}

bool SetEdns0Subnet(Msg& query, const netip::Prefix& prefix, bool override) {
  return dnsmsg::SetClientSubnet(query, prefix.addr(), prefix.bits(), override);
}

}  // namespace zarvo::dns
