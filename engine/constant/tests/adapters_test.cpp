/*
 * Checks how a chain of outbound names prints, how the packet adapter passes calls on to the
 * datagram it wraps, and the JSON form of a proxy's state. The small fakes override just what a
 * check needs, and the fake datagram records drops and replies so a test can compare them
 * afterwards. The write-back is a coroutine, so it is driven on a runtime's executor.
 */
#include "engine/constant/adapters.h"

#include <gtest/gtest.h>

#include "engine/common/net/tests/test_util.h"
#include "engine/common/value/json.h"
#include "engine/constant/json.h"
#include "tests/support/stub_proxy.h"

namespace zarvo::constant {
namespace {

// A chain is stored innermost first. With HK-01, Auto, Proxy, the text is the last entry with the
// first in brackets, Proxy[HK-01], so Auto is not printed, and Last() gives the first entry,
// HK-01.
TEST(ChainTest, PrintsOutermostWithTheCarrier) {
  struct Case {
    Chain chain;
    std::string text, last;
  };
  const Case cases[] = {
      {{}, "", ""},
      {{"HK-01"}, "HK-01", "HK-01"},
      {{"HK-01", "Proxy"}, "Proxy[HK-01]", "HK-01"},
      {{"HK-01", "Auto", "Proxy"}, "Proxy[HK-01]", "HK-01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.chain.String(), c.text);
    EXPECT_EQ(c.chain.Last(), c.last);
  }
}

// A connection whose chains are the defaults of Connection.
class ChainOnly final : public Connection {
 public:
  std::string RemoteDestination() const override { return "192.0.2.1"; }
};

// Each append adds one entry to both lists, so equal indexes describe the same proxy. The group
// has no provider and still adds an empty text; skipping it would shift later entries.
TEST(ChainTest, AppendingKeepsProvidersParallel) {
  ChainOnly c;
  testing::StubProxy node("HK-01", ProxyInfo{.ProviderName = "airport"});
  testing::StubProxy group("Proxy");
  c.AppendToChains(node);
  c.AppendToChains(group);
  EXPECT_EQ(c.Chains(), (Chain{"HK-01", "Proxy"}));
  EXPECT_EQ(c.ProviderChains(), (Chain{"airport", ""}));
  EXPECT_EQ(c.Chains().String(), "Proxy[HK-01]");
}

// A datagram from a SOCKS client, recording what reaches it.
class FakePacket final : public UDPPacket {
 public:
  net::ConstBytes Data() const override { return payload; }
  void Drop() override { ++drops; }
  NetAddr LocalAddr() const override { return net::CustomAddr("udp", "10.0.0.2:5000", {}); }
  Task<Result<size_t>> WriteBack(net::ConstBytes b, netip::AddrPort addr) override {
    // The bytes are copied into the record because b is only a view of the caller's buffer.
    replies.emplace_back(std::string(b.begin(), b.end()), addr.ToString());
    co_return b.size();
  }
  std::vector<uint8_t> payload{1, 2, 3};
  int drops = 0;
  std::vector<std::pair<std::string, std::string>> replies;
};

TEST(PacketAdapterTest, KeysByClientAndPassesThrough) {
  auto packet = std::make_shared<FakePacket>();
  auto metadata = std::make_shared<Metadata>();
  PacketAdapterPtr a = NewPacketAdapter(packet, metadata);
  EXPECT_EQ(a->Key(), "10.0.0.2:5000");
  EXPECT_EQ(a->Metadata(), metadata);
  EXPECT_EQ(a->Data().size(), 3u);
  EXPECT_EQ(a->LocalAddr().String(), "10.0.0.2:5000");
  a->Drop();
  EXPECT_EQ(packet->drops, 1);

  async::Runtime rt(1);
  // The task gets a view into this string, so it has to live until RunOn has returned.
  std::string reply = "pong";
  auto n = net::testutil::RunOn(
      rt.ExecutorAt(0),
      a->WriteBack(net::ConstBytes(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()),
                   netip::AddrPort(netip::Addr::V4({8, 8, 8, 8}), 53)));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4u);
  ASSERT_EQ(packet->replies.size(), 1u);
  EXPECT_EQ(packet->replies[0], std::make_pair(std::string("pong"), std::string("8.8.8.8:53")));
}

TEST(ProxyStateTest, JSONForm) {
  ProxyState s;
  s.Alive = true;
  // Half a second prints as .5 without trailing zeros, and a whole second prints no fraction.
  s.History.push_back({text::Time::Unix(1700000000, 500000000).UTC(), 120});
  s.History.push_back({text::Time::Unix(1700000060).UTC(), 0});
  auto json = value::ToJSON(ToValue(s));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"alive":true,"history":[{"time":"2023-11-14T22:13:20.5Z","delay":120},)"
                   R"({"time":"2023-11-14T22:14:20Z","delay":0}]})");
  EXPECT_EQ(*value::ToJSON(ToValue(ProxyState{})), R"({"alive":false,"history":[]})");
}

}  // namespace
}  // namespace zarvo::constant
