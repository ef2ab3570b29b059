// The proxy wrapper every outbound and group lives in (alive state, delay
// histories, URL tests, JSON view, the group connection tracker), and
// ParseProxy, which builds one from an option map by its `type`.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "engine/adapter/outbound/base.h"
#include "engine/adapter/outbound/singmux.h"
#include "engine/common/once/latch.h"
#include "engine/common/queue/queue.h"
#include "engine/common/value/value.h"
#include "engine/constant/adapters.h"

namespace zarvo::adapter {

using constant::Context;
using constant::Metadata;
using constant::MetadataPtr;
using constant::Task;
using utils::IntRanges;

// ---- group connection tracking ----

// Remembers the open flows of a select, fallback or url-test group with the
// member each went through, so that a change of member can close the others.
class ZarvoGroupConnections : public std::enable_shared_from_this<ZarvoGroupConnections> {
 public:
  explicit ZarvoGroupConnections(std::string name) : name_(std::move(name)) {}

  Task<Result<constant::ConnPtr>> dialTCP(Context ctx, MetadataPtr metadata, constant::ProxyAdapterPtr adapter);
  Task<Result<constant::PacketConnPtr>> dialUDP(Context ctx, MetadataPtr metadata,
                                                constant::ProxyAdapterPtr adapter);
  // Closes every flow that does not go through member and waits at most
  // 250 ms for their UDP mappings to be released.
  Task<void> ZarvoRetireGroupConnections(std::string member);

  size_t LiveForTesting() const;

 private:
  struct Flow;
  // The flow's connection wrapped so that closing it forgets the flow; a
  // raced flow is closed and refused.
  Result<constant::ConnPtr> TrackStream(uint64_t rev, constant::ConnPtr c);
  Result<constant::PacketConnPtr> TrackPacket(uint64_t rev, constant::PacketConnPtr c,
                                              std::shared_ptr<once::Latch> released);
  template <class Ptr, class Hook>
  Result<Ptr> Track(uint64_t rev, Ptr c, std::shared_ptr<once::Latch> released, Hook hook);
  std::optional<uint64_t> Add(uint64_t rev, const constant::Chain& chain, std::function<void()> close,
                              std::shared_ptr<once::Latch> released);
  void Remove(uint64_t id);

  std::string name_;
  std::atomic<uint64_t> revision_{0};
  mutable std::mutex mu_;
  std::string selected_;
  std::map<uint64_t, std::shared_ptr<Flow>> live_;
  uint64_t nextId_ = 1;
};

// A tracker for groups of the adapter types Selector, Fallback and URLTest;
// none for others.
std::shared_ptr<ZarvoGroupConnections> newZarvoGroupConnections(const constant::ProxyAdapter& adapter);

// ---- proxy wrapper ----

// The process-wide unified-delay switch (`unified-delay`).
std::atomic<bool>& UnifiedDelay();

// The longest a dial may nest through proxies and groups (dialer-proxy
// chains included).
inline constexpr size_t kMaxDialDepth = 16;

class Proxy final : public constant::Proxy, public std::enable_shared_from_this<Proxy> {
 public:
  explicit Proxy(constant::ProxyAdapterPtr adapter);

  constant::ProxyAdapterPtr Adapter() const override { return adapter_.load(); }
  // Replaces the adapter in place (node-entry retry); alive state,
  // histories and tracker stay.
  void SetAdapter(constant::ProxyAdapterPtr adapter) { adapter_.store(std::move(adapter)); }

  std::string Addr() const override { return Adapter()->Addr(); }
  Result<void> Close() override { return Adapter()->Close(); }
  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override;
  bool IsL3Protocol(const Metadata& m) const override { return Adapter()->IsL3Protocol(m); }
  Task<Result<constant::PacketConnPtr>> ListenPacketContext(Context ctx, MetadataPtr metadata) override;
  Result<std::string> MarshalJSON() const override;
  std::string Name() const override { return Adapter()->Name(); }
  constant::ProxyInfo ProxyInfo() const override { return Adapter()->ProxyInfo(); }
  bool SupportUDP() const override { return Adapter()->SupportUDP(); }
  bool SupportUOT() const override { return Adapter()->SupportUOT(); }
  constant::AdapterType Type() const override { return Adapter()->Type(); }
  constant::ProxyPtr Unwrap(const Metadata& m, bool touch) override { return Adapter()->Unwrap(m, touch); }

  bool AliveForTestUrl(const std::string& url) const override;
  std::vector<constant::DelayHistory> DelayHistory() const override;
  std::vector<constant::DelayHistory> DelayHistoryForTestUrl(std::string url) const;
  std::map<std::string, constant::ProxyState> ExtraDelayHistories() const override;
  uint16_t LastDelayForTestUrl(const std::string& url) const override;
  Task<Result<uint16_t>> URLTest(Context ctx, std::string url, IntRanges<uint16_t> expectedStatus) override;

  // Does nothing for a proxy without a tracker.
  Task<void> ZarvoRetireGroupConnections(std::string member);
  bool HasTracker() const { return tracker_ != nullptr; }
  ZarvoGroupConnections* Tracker() const { return tracker_.get(); }

  bool Alive() const { return alive_.load(); }

 private:
  struct internalProxyState {
    std::atomic<bool> alive{true};
    queue::Queue<constant::DelayHistory> history{10};
  };
  std::shared_ptr<internalProxyState> State(const std::string& url) const;
  std::shared_ptr<internalProxyState> StateOrCreate(const std::string& url);
  void Record(const std::string& url, bool ok, bool acceptable, uint16_t delay);
  static Task<Result<uint16_t>> DoURLTest(std::shared_ptr<Proxy> self, Context ctx, std::string url,
                                          IntRanges<uint16_t> expected);
  static Task<Result<constant::ConnPtr>> Dial(std::shared_ptr<Proxy> self, Context ctx, MetadataPtr m);
  static Task<Result<constant::PacketConnPtr>> Listen(std::shared_ptr<Proxy> self, Context ctx, MetadataPtr m);
  Result<Context> EnterDialPath(const Context& ctx) const;

  std::atomic<std::shared_ptr<constant::ProxyAdapter>> adapter_;
  std::shared_ptr<ZarvoGroupConnections> tracker_;
  std::atomic<bool> alive_{true};
  queue::Queue<constant::DelayHistory> history_{10};
  mutable std::shared_mutex extraMu_;
  std::map<std::string, std::shared_ptr<internalProxyState>> extra_;
};
using ProxyPtr = std::shared_ptr<Proxy>;

std::shared_ptr<Proxy> NewProxy(constant::ProxyAdapterPtr adapter);

namespace detail {
// A measured delay in 16 bits: 0 reads as 1, and a test slower than the
// 16-bit range as the slowest delay (never as a small wrapped one).
uint16_t DelayFromMillis(int64_t ms);
}  // namespace detail

// The flow a delay test to url makes; "%s scheme not Support" for a scheme
// without a default port.
Result<MetadataPtr> urlToMetadata(std::string_view rawURL);

// ---- the outbound type table ----

struct proxyOption {
  constant::DialerPtr DialerForAPI;
  constant::TunnelPtr TunnelForAPI;
  std::string ProviderName;
};
using ProxyOption = std::function<void(proxyOption&)>;
ProxyOption WithDialerForAPI(constant::DialerPtr d);
ProxyOption WithTunnelForAPI(constant::TunnelPtr t);
ProxyOption WithProviderName(std::string name);

// Builds an outbound of one kind from the whole entry.
using ProxyConstructor =
    std::function<Result<outbound::ProxyAdapterPtr>(const value::Mapping& entry, const proxyOption& option)>;

// The decoder outbound option records are read with: tag "proxy", weak
// typing, "_" read as "-" in keys.
const structure::DecoderOption& ProxyDecoderOption();

// The usual constructor: decode into Opt (whose first member `Basic` is the
// BasicOption, pre-filled with the injected fields), then call ctor.
template <class Opt, class Ctor>
ProxyConstructor Kind(Ctor ctor) {
  return [ctor](const value::Mapping& entry, const proxyOption& po) -> Result<outbound::ProxyAdapterPtr> {
    Opt opt{};
    opt.Basic.DialerForAPI = po.DialerForAPI;
    opt.Basic.TunnelForAPI = po.TunnelForAPI;
    opt.Basic.ProviderName = po.ProviderName;
    structure::Decoder d(ProxyDecoderOption());
    if (auto r = d.Decode(entry, &opt); !r) return Fail(r.error());
    return ctor(opt);
  };
}

// Adds (or replaces) a type in the table. The built-in list is installed
// before the first lookup; protocol packages add theirs with one line in
// that list.
void RegisterProxyType(std::string type, ProxyConstructor ctor);
bool HasProxyType(std::string_view type);

// The stream multiplexer over an outbound (outbound::NewSingMux unless a
// program installs another).
using BrutalOption = outbound::BrutalOption;
using SingMuxOption = outbound::SingMuxOption;
using SingMuxFactory =
    std::function<Result<outbound::ProxyAdapterPtr>(outbound::ProxyAdapterPtr, const SingMuxOption&)>;
void SetSingMuxFactory(SingMuxFactory f);

Result<std::shared_ptr<Proxy>> ParseProxy(const value::Mapping& entry, std::vector<ProxyOption> options = {});

}  // namespace zarvo::adapter
