// records.get over the statistic manager's live flows.
#include <gtest/gtest.h>

#include "core-adapter/engine.h"
#include "core-adapter/snapshot/snapshot.h"
#include "core-adapter/tests/entry_support.h"
#include "engine/constant/metadata.h"
#include "engine/tunnel/statistic/statistic.h"

namespace zarvo::coreadapter {
namespace {

using namespace snapshot;

// Checks how a live flow becomes a connection record, first by itself and then through the engine.
// Flow builds the flow data, and the test fills in its metadata, chains and rule. A FakeTracker
// wraps that same shared object and joins the default statistic manager, where records.get finds
// it. Closing the tracker takes the flow out again.
class FakeTracker final : public statistic::Tracker {
 public:
  explicit FakeTracker(statistic::TrackerInfoPtr info) : info_(std::move(info)) {}
  constant::Chain Chains() const override { return info_->Chain; }
  constant::Chain ProviderChains() const override { return info_->ProviderChain; }
  void Close() override { statistic::DefaultManager().Leave(*this); }
  std::string ID() const override { return info_->UUID.String(); }
  statistic::TrackerInfoPtr Info() const override { return info_; }
  std::string RemoteDestination() const override { return info_->Metadata->RemoteDst; }

 private:
  statistic::TrackerInfoPtr info_;
};

statistic::TrackerInfoPtr Flow(uint8_t id, std::chrono::system_clock::time_point start) {
  auto info = std::make_shared<statistic::TrackerInfo>();
  // Only the last byte is set, so id 1 prints as a UUID that ends in 01.
  info->UUID.bytes[15] = id;
  info->Start = start;
  info->Metadata = std::make_shared<constant::Metadata>();
  return info;
}

TEST(EntryRecordsTest, ConnectionRecordsOfLiveFlows) {
  using namespace std::chrono;
  // The fraction shows as ".12Z" in the record: 120 ms loses its trailing zero.
  auto t0 = system_clock::time_point(seconds(1'800'000'000)) + milliseconds(120);

  // A direct TCP flow to a name: the address the dial reached.
  auto direct = Flow(1, t0);
  direct->Metadata->Host = "example.com";
  direct->Metadata->DstPort = 443;
  direct->Metadata->SrcIP = netip::Addr::V4({127, 0, 0, 1});
  direct->Metadata->SrcPort = 50000;
  direct->Metadata->RemoteDst = "93.184.216.34";
  // The record keeps only the last path element, app.exe.
  direct->Metadata->ProcessPath = "C:\\\\Program Files\\\\app.exe";
  direct->Chain = {"DIRECT"};
  direct->ProviderChain = {""};
  direct->Rule = "Match";
  direct->UploadTotal = 5;
  EXPECT_EQ(connectionRecordJSON(*direct),
            R"({"id":"00000000-0000-0000-0000-000000000001","source":"127.0.0.1:50000","process":"app.exe",)"
            R"("destination":"example.com:443","destinationHost":"example.com","destinationAddress":"93.184.216.34:443",)"
            R"("network":"tcp","inbound":"HTTP","rule":"Match","chain":"DIRECT","outbound":"DIRECT","upload":5,)"
            R"("download":0,"startedAt":"2027-01-15T08:00:00.12Z"})");

  // An inner UDP flow through a group, to an IPv6 address named as host.
  auto inner = Flow(2, t0 + seconds(1));
  inner->Metadata->NetWork = constant::NetWork::UDP;
  inner->Metadata->Type = constant::Type::INNER;
  // An address given as host yields no destinationHost. With RemoteDst unset, destinationAddress
  // comes from the host too, in brackets before the port.
  inner->Metadata->Host = "2001:db8::1";
  inner->Metadata->DstPort = 53;
  // The chain runs from the node outward: the first entry becomes outbound, and the group comes
  // first in the text, as Proxy[node-a].
  inner->Chain = {"node-a", "Proxy"};
  inner->Rule = "DomainSuffix";
  inner->RulePayload = "example.org";
  // No source address was set, so source is empty rather than ":0".
  EXPECT_EQ(connectionRecordJSON(*inner),
            R"({"id":"00000000-0000-0000-0000-000000000002","source":"","process":"harlun",)"
            R"("destination":"[2001:db8::1]:53","destinationAddress":"[2001:db8::1]:53","network":"udp",)"
            R"("inbound":"Inner","rule":"DomainSuffix example.org","chain":"Proxy[node-a]","outbound":"node-a",)"
            R"("upload":0,"download":0,"startedAt":"2027-01-15T08:00:01.12Z"})");

  auto a = std::make_shared<FakeTracker>(direct);
  auto b = std::make_shared<FakeTracker>(inner);
  statistic::DefaultManager().Join(a);
  statistic::DefaultManager().Join(b);
  testing::TempDir dir;
  // Declared after dir, so it is destroyed before dir is.
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path));
  // inner starts one second after direct, so it must come first although it joined second.
  std::string newest_first = "{\"ok\":true,\"data\":[" + connectionRecordJSON(*inner) + "," + connectionRecordJSON(*direct) + "]}";
  EXPECT_EQ(engine.Invoke("records.get", R"({"kind":"connections"})"), newest_first);
  EXPECT_EQ(engine.Invoke("records.get", "{}"), newest_first);
  // The manager outlives this test, so a flow left joined would show up in later reads in the same
  // process.
  a->Close();
  b->Close();
  // An empty payload is accepted like "{}", and no flows give an empty list, not an error.
  EXPECT_EQ(engine.Invoke("records.get", ""), R"({"ok":true,"data":[]})");
}

}  // namespace
}  // namespace zarvo::coreadapter
