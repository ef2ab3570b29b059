// core.closeConnection on a core object in this process: the flow enters
// the request history before its tracker is closed.
#include <gtest/gtest.h>

#include "core-adapter/engine.h"
#include "core-adapter/tests/entry_support.h"
#include "engine/common/value/json.h"
#include "engine/constant/metadata.h"
#include "engine/tunnel/statistic/statistic.h"
#include "tests/support/peers.h"

namespace zarvo::coreadapter {
namespace {

// A tracker that drops its record when closed: a close that came before
// the history saw the flow would leave nothing to list.
class RecordUntilClosed final : public statistic::Tracker {
 public:
  explicit RecordUntilClosed(statistic::TrackerInfoPtr info) : info_(std::move(info)) {}
  constant::Chain Chains() const override { return {}; }
  constant::Chain ProviderChains() const override { return {}; }
  void Close() override {
    closes++;
    statistic::DefaultManager().Leave(*this);
    std::atomic_store(&info_, statistic::TrackerInfoPtr());
  }
  std::string ID() const override { return id_; }
  statistic::TrackerInfoPtr Info() const override { return std::atomic_load(&info_); }
  std::string RemoteDestination() const override { return ""; }
  int closes = 0;

 private:
  statistic::TrackerInfoPtr info_;
  std::string id_ = info_->UUID.String();
};

value::Value Data(const std::string& reply) {
  auto v = value::ParseJSON(reply);
  EXPECT_TRUE(v && (*v)["ok"].IsBool() && (*v)["ok"].AsBool()) << reply;
  return v ? (*v)["data"] : value::Value();
}

TEST(CloseConnection, RecordsTheFlowBeforeClosingIt) {
  testing::TempDir dir;
  Engine engine;
  ASSERT_TRUE(engine.Initialize(dir.path));
  const std::string instance = engine.InstanceID();
  auto info = std::make_shared<statistic::TrackerInfo>();
  info->UUID = utils::NewUUIDV4();
  info->Start = std::chrono::system_clock::now();
  info->Metadata = std::make_shared<constant::Metadata>();
  info->Metadata->Host = "pinned.test";
  info->Metadata->DstPort = 443;
  const std::string id = info->UUID.String();
  const std::string close = R"({"id":")" + id + R"(","instanceId":")" + instance + R"("})";
  auto tracker = std::make_shared<RecordUntilClosed>(info);
  statistic::DefaultManager().Join(tracker);

  // Stopped: nothing is closed, the answer is still true.
  EXPECT_EQ(engine.Invoke("core.closeConnection", close), R"({"ok":true,"data":{"closed":true}})");
  EXPECT_EQ(tracker->closes, 0);
  statistic::DefaultManager().Leave(*tracker);

  Data(engine.Invoke("settings.set", R"({"patch":{"dns":{"listen":"127.0.0.1:)" +
                                         std::to_string(zarvo::testing::FreeTcpUdpPort()) + R"("}}})"));
  value::Value started =
      Data(engine.Invoke("core.start", R"({"config":"rules:\n  - MATCH,DIRECT\n","port":)" +
                                           std::to_string(zarvo::testing::FreeTcpUdpPort()) + "}"));
  ASSERT_EQ(started["state"].AsString(), "running");

  // The flow joins after the start's snapshot; nothing shows it to the
  // history (no log line, no snapshot) before the close.
  statistic::DefaultManager().Join(tracker);
  EXPECT_EQ(engine.Invoke("records.get", R"({"kind":"requests"})").find(id), std::string::npos);
  EXPECT_EQ(engine.Invoke("core.closeConnection", close), R"({"ok":true,"data":{"closed":true}})");
  EXPECT_EQ(tracker->closes, 1);
  value::Value page = Data(engine.Invoke(
      "core.connectionPage", R"({"tab":"closed","search":"PINNED.test","sort":"time","page":0})"));
  EXPECT_EQ(page["closed"].AsInt(), 1);
  ASSERT_EQ(page["rows"].size(), 1u);
  EXPECT_EQ(page["rows"][0]["id"].AsString(), id);
  EXPECT_EQ(page["rows"][0]["destination"].AsString(), "pinned.test:443");

  // A flow that has ended answers true again; another instance is stale.
  EXPECT_EQ(engine.Invoke("core.closeConnection", close), R"({"ok":true,"data":{"closed":true}})");
  EXPECT_EQ(tracker->closes, 1);
  EXPECT_EQ(
      engine.Invoke("core.closeConnection", R"({"id":")" + id + R"(","instanceId":"other"})"),
      R"({"ok":false,"error":{"code":"STALE_OPERATION","message":"内核实例已切换，请刷新连接列表","retryable":false}})");
  Data(engine.Invoke("core.stop", "{}"));
}

}  // namespace
}  // namespace zarvo::coreadapter
