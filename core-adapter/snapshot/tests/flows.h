// Flows for the snapshot tests: trackers that sit in a statistic manager
// without a connection behind them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/constant/metadata.h"
#include "engine/tunnel/statistic/statistic.h"

namespace zarvo::coreadapter::snapshot::testutil {

class FakeTracker final : public statistic::Tracker {
 public:
  FakeTracker(statistic::Manager& m, statistic::TrackerInfoPtr info) : m_(m), info_(std::move(info)) {}
  constant::Chain Chains() const override { return info_->Chain; }
  constant::Chain ProviderChains() const override { return info_->ProviderChain; }
  void Close() override { m_.Leave(*this); }
  std::string ID() const override { return info_->UUID.String(); }
  statistic::TrackerInfoPtr Info() const override { return info_; }
  std::string RemoteDestination() const override { return ""; }

 private:
  statistic::Manager& m_;
  statistic::TrackerInfoPtr info_;
};

// A flow record with id in the last bytes of its UUID, to example.com:443.
inline statistic::TrackerInfoPtr FlowInfo(uint32_t id, std::chrono::system_clock::time_point start,
                                          constant::NetWork network = constant::NetWork::TCP) {
  auto info = std::make_shared<statistic::TrackerInfo>();
  // Highest byte first, so id 0x01020304 gives bytes 01 02 03 04 and UUIDs compare in the order of
  // their ids.
  info->UUID.bytes[12] = static_cast<uint8_t>(id >> 24);
  info->UUID.bytes[13] = static_cast<uint8_t>(id >> 16);
  info->UUID.bytes[14] = static_cast<uint8_t>(id >> 8);
  info->UUID.bytes[15] = static_cast<uint8_t>(id);
  info->Start = start;
  info->Metadata = std::make_shared<constant::Metadata>();
  info->Metadata->NetWork = network;
  info->Metadata->Host = "example.com";
  info->Metadata->DstPort = 443;
  return info;
}

// Keep the returned pointer: the manager does not keep the tracker alive, so dropping it ends the
// flow even without Close.
inline std::shared_ptr<FakeTracker> Join(statistic::Manager& m, statistic::TrackerInfoPtr info) {
  auto t = std::make_shared<FakeTracker>(m, std::move(info));
  m.Join(t);
  return t;
}

inline std::shared_ptr<FakeTracker> Join(statistic::Manager& m, uint32_t id,
                                         std::chrono::system_clock::time_point start,
                                         constant::NetWork network) {
  return Join(m, FlowInfo(id, start, network));
}

}  // namespace zarvo::coreadapter::snapshot::testutil
