/*
 * Names connections by the adapters they pass through, wraps datagrams with a session key computed
 * once, and holds one process-wide statistic manager behind an atomic pointer.
 */
#include "engine/constant/adapters.h"

#include <atomic>

namespace zarvo::constant {

std::string Chain::String() const {
  switch (size()) {
    case 0:
      return {};
    case 1:
      return front();
    default:
      // Middle groups are left out: HK-01, Auto, Proxy in append order gives "Proxy[HK-01]".
      return back() + "[" + front() + "]";
  }
}

std::string Chain::Last() const { return empty() ? std::string() : front(); }

void Connection::AppendToChains(const ProxyAdapter& adapter) {
  chain_.push_back(adapter.Name());
  // Pushed even when empty, so that an index means the same adapter in both chains.
  providerChain_.push_back(adapter.ProxyInfo().ProviderName);
}

namespace {

class PacketAdapterImpl final : public PacketAdapter {
 public:
  // key_ reads the member packet_ because the parameter has been moved from; packet_ must
  // therefore stay declared before key_.
  PacketAdapterImpl(UDPPacketPtr packet, MetadataPtr metadata)
      : packet_(std::move(packet)), metadata_(std::move(metadata)), key_(packet_->LocalAddr().String()) {}

  net::ConstBytes Data() const override { return packet_->Data(); }
  void Drop() override { packet_->Drop(); }
  NetAddr LocalAddr() const override { return packet_->LocalAddr(); }
  Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort addr) override {
    return packet_->WriteBack(b, addr);
  }
  const std::string& Key() const override { return key_; }
  MetadataPtr Metadata() const override { return metadata_; }

 private:
  UDPPacketPtr packet_;
  MetadataPtr metadata_;
  std::string key_;
};

std::atomic<std::shared_ptr<Statistic>>& Slot() {
  static std::atomic<std::shared_ptr<Statistic>> s;
  return s;
}

}  // namespace

PacketAdapterPtr NewPacketAdapter(UDPPacketPtr packet, MetadataPtr metadata) {
  return std::make_shared<PacketAdapterImpl>(std::move(packet), std::move(metadata));
}

// The returned pointer shares ownership, so a later SetDefaultStatistic cannot destroy a manager
// still in use.
StatisticPtr DefaultStatistic() { return Slot().load(); }
void SetDefaultStatistic(StatisticPtr s) { Slot().store(std::move(s)); }

}  // namespace zarvo::constant
