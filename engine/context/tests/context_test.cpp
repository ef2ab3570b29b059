#include "engine/context/context.h"

#include <gtest/gtest.h>

#include "engine/common/net/tests/test_util.h"
#include "tests/support/coro.h"

namespace zarvo::context {
namespace {

using namespace std::chrono_literals;

bool IsV4(const utils::UUID& id) { return (id.bytes[6] >> 4) == 4 && (id.bytes[8] & 0xc0) == 0x80; }

TEST(ConnContext, EachFlowGetsItsOwnIdAndOneBufferedConnection) {
  async::Runtime rt(1);
  auto pair = zarvo::testing::RunOn(rt.ExecutorAt(0), net::testutil::MakeTcpPair());
  net::ConnPtr raw = pair.a;
  auto m = std::make_shared<constant::Metadata>();
  m->Host = "example.test";
  auto a = NewConnContext(raw, m);
  auto b = NewConnContext(raw, m);
  EXPECT_NE(a->ID(), b->ID());
  EXPECT_TRUE(IsV4(a->ID()));
  EXPECT_EQ(a->Metadata(), m);
  EXPECT_EQ(a->Conn()->Upstream(), raw.get());
  // An already buffered connection is not wrapped a second time: its
  // buffered bytes and peeked mark stay where the tunnel looks for them.
  auto again = NewConnContext(a->Conn(), m);
  EXPECT_EQ(again->Conn(), a->Conn());
}

TEST(DNSContext, CarriesTheRequestContextAndItsAnswerKind) {
  static const async::ContextKey<std::string> kKey{"client"};
  auto [ctx, cancel] = async::WithTimeout(async::WithValue(async::Context::Background(), kKey, std::string("c1")), 1h);
  DNSContext d(ctx);
  EXPECT_TRUE(IsV4(d.ID()));
  EXPECT_NE(d.ID(), DNSContext(ctx).ID());
  EXPECT_EQ(d.Type(), "");
  d.SetType(kDNSTypeFakeIP);
  EXPECT_EQ(d.Type(), "fakeip");
  ASSERT_NE(d.Context().Value(kKey), nullptr);
  EXPECT_EQ(*d.Context().Value(kKey), "c1");
  EXPECT_EQ(d.Context().Deadline(), ctx.Deadline());
  cancel();
  EXPECT_TRUE(d.Context().Done());
}

}  // namespace
}  // namespace zarvo::context
