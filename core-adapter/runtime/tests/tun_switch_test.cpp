// The desktop TUN switch over an adapter that refuses its first close (no
// system adapter is opened: the device is the test's own).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core-adapter/protocol/api_error.h"
#include "core-adapter/runtime/tun_switch.h"
#include "tests/support/flow_recorder.h"

namespace zarvo::coreadapter::runtime {
namespace {

// Reads wait until Close; the first Close fails.
class StubbornDevice final : public platform::TunDevice {
 public:
  int Fd() const override { return -1; }
  const std::string& Name() const override { return name_; }
  int Index() const override { return 0; }
  // Behaves like an idle adapter: it blocks without delivering a packet and reports closed only
  // after a Close that succeeded.
  Result<size_t> Read(std::span<uint8_t>) override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return Fail(errs::Closed());
  }
  Result<void> Write(std::span<const uint8_t>) override { return {}; }
  // The first call returns before closed_ is set, so blocked readers keep waiting as they would on
  // a device that is still open. The second call sets it and wakes them all.
  std::optional<Error> Close() override {
    std::lock_guard lock(mu_);
    if (++closes_ == 1) return Error("device busy");
    closed_ = true;
    cv_.notify_all();
    return std::nullopt;
  }

 private:
  std::string name_ = "zarvo";
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int closes_ = 0;
};

TEST(TunSwitch, FailedCloseKeepsTheAdapterForARetry) {
  TunSwitch tun;
  sing_tun::Seams seams;
  // Stands in for opening a system adapter and hands out a new device on each call.
  seams.open = [](const platform::TunOptions&) -> Result<std::unique_ptr<platform::TunDevice>> {
    return std::unique_ptr<platform::TunDevice>(new StubbornDevice());
  };
  lconfig::Tun record;
  record.Enable = true;
  record.Device = "zarvo";
  record.Stack = constant::TUNStack::System;
  auto tunnel = std::make_shared<zarvo::testing::FlowRecorder>();
  ASSERT_TRUE(tun.Start(record, tunnel, seams).has_value());
  EXPECT_TRUE(tun.Active());
  // A second switching-on opens nothing.
  seams.open = nullptr;
  // There is no opener of the test's own any more, so this succeeds because the occupied slot ends
  // Start before the seams are used.
  ASSERT_TRUE(tun.Start(record, tunnel, seams).has_value());

  auto off = tun.SwitchOff();
  ASSERT_FALSE(off.has_value());
  const protocol::APIError* api = protocol::OwnAPIError(off.error());
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->code, "TUN_STOP_FAILED");
  EXPECT_EQ(api->message, "移除虚拟网卡失败：device busy");
  EXPECT_TRUE(api->retryable);
  // The listener must stay in its slot after the failed close; otherwise nothing would be left to
  // close on the next attempt.
  EXPECT_TRUE(tun.Active());

  // This is the device's second Close, the one that succeeds, and only now is the slot emptied.
  EXPECT_TRUE(tun.SwitchOff().has_value());
  EXPECT_FALSE(tun.Active());
}

TEST(TunSwitch, DesktopRecordAndRoutesReply) {
  // Options left at their defaults, so the checks below cover both those defaults and the
  // addresses filled in for empty lists.
  settings::DesktopTunOptions o;
  lconfig::Tun t = desktopTunRecord(o);
  EXPECT_EQ(t.Device, "zarvo");
  EXPECT_EQ(t.Stack, constant::TUNStack::GVisor);
  EXPECT_EQ(t.MTU, 1500u);
  EXPECT_TRUE(t.GSO);
  ASSERT_EQ(t.Inet4Address.size(), 1u);
  EXPECT_EQ(t.Inet4Address[0].ToString(), "198.18.0.1/30");
  EXPECT_EQ(t.Inet6Address[0].ToString(), "fdfe:dcba:9876::1/126");
  // No prefixes must still give an empty array, not a missing key.
  EXPECT_EQ(tunRoutesJSON({}).bytes, R"({"routes":[]})");
  // A /12 keeps the top 12 bits, which gives 255.240.0.0. The IPv6 entry has no subnetMask at all.
  EXPECT_EQ(tunRoutesJSON({*netip::ParsePrefix("172.16.0.0/12"), *netip::ParsePrefix("fc00::/7")}).bytes,
            R"({"routes":[{"address":"172.16.0.0","prefixLength":12,"subnetMask":"255.240.0.0"},)"
            R"({"address":"fc00::","prefixLength":7}]})");
}

}  // namespace
}  // namespace zarvo::coreadapter::runtime
