#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/common/buf/buf.h"
#include "engine/transport/vless/tests/fixture.h"
#include "engine/transport/vless/vless.h"
#include "tests/support/coro.h"

namespace zarvo::vless {
namespace {

using testutil::ChunkConn;
using Vec = std::vector<uint8_t>;

const UUIDBytes kID = {0xb8, 0x31, 0x38, 0x1d, 0x63, 0x24, 0x4d, 0x53,
                       0xad, 0x4f, 0x8c, 0xda, 0x48, 0xb3, 0x08, 0x11};

std::shared_ptr<ChunkConn> NewChunkConn() {
  return std::make_shared<ChunkConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
}

Vec Bytes(std::string_view s) { return Vec(s.begin(), s.end()); }

Vec Cat(std::initializer_list<Vec> parts) {
  Vec out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(VlessRequest, HeaderAndPayloadInOneWrite) {
  auto below = NewChunkConn();
  auto dst = MakeDstAddr("example.com", {}, 443, false, false);
  ASSERT_TRUE(dst);
  Conn c(below, kID, std::nullopt, *dst);
  EXPECT_TRUE(c.NeedHandshake());
  EXPECT_TRUE(below->writes.empty()) << "nothing is sent at creation";
  auto n = zarvo::testing::Await(c.Write(Bytes("GET")));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  ASSERT_EQ(below->writes.size(), 1u);
  EXPECT_EQ(
      below->writes[0],
      Cat({{0}, Vec(kID.begin(), kID.end()), {0, 1, 0x01, 0xbb, 2, 11}, Bytes("example.com"), Bytes("GET")}));
  EXPECT_FALSE(c.NeedHandshake());
  EXPECT_TRUE(c.WriterReplaceable());
  EXPECT_FALSE(c.ReaderReplaceable());
  ASSERT_TRUE(zarvo::testing::Await(c.Write(Bytes("more"))));
  EXPECT_EQ(below->writes.back(), Bytes("more"));
}

TEST(VlessRequest, CommandsAndAddons) {
  const Vec id(kID.begin(), kID.end());
  const Vec vision = Cat({{0x0a, 16}, Bytes(kXRV)});
  struct Case {
    const char* name;
    bool udp, mux;
    std::optional<Addons> addons;
    Vec want;
  } cases[] = {
      {"multiplexed: no port, no address", true, true, std::nullopt, Cat({{0}, id, {0, 3}})},
      {"plain udp", true, false, std::nullopt, Cat({{0}, id, {0, 2, 0, 53, 1, 10, 0, 0, 1}})},
      {"vision addons", false, false, Addons{std::string(kXRV), {}},
       Cat({{0}, id, {18}, vision, {1, 0, 53, 1, 10, 0, 0, 1}})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto below = NewChunkConn();
    auto dst = MakeDstAddr("", netip::Addr::V4({10, 0, 0, 1}), 53, tc.udp, tc.mux);
    ASSERT_TRUE(dst);
    Conn c(below, kID, tc.addons, *dst);
    ASSERT_TRUE(zarvo::testing::Await(c.Write(net::ConstBytes())));
    ASSERT_EQ(below->writes.size(), 1u);
    EXPECT_EQ(below->writes[0], tc.want);
  }
}

TEST(VlessDstAddr, Forms) {
  std::array<uint8_t, 16> mapped{};
  mapped[10] = mapped[11] = 0xff;
  mapped[12] = 192;
  mapped[15] = 7;
  struct Case {
    const char* name;
    std::string host;
    netip::Addr ip;
    uint8_t type;
    Vec addr;
  } cases[] = {
      {"a host name wins over the IP", "a.test", netip::Addr::V4({1, 2, 3, 4}), kAtypDomain,
       Cat({{6}, Bytes("a.test")})},
      {"ipv4", "", netip::Addr::V4({1, 2, 3, 4}), kAtypIPv4, {1, 2, 3, 4}},
      {"ipv4-mapped goes out as ipv6", "", netip::Addr::V6(mapped), kAtypIPv6,
       Vec(mapped.begin(), mapped.end())},
      {"neither: an empty name", "", {}, kAtypDomain, {0}},
      {"255 bytes fit", std::string(255, 'n'), {}, kAtypDomain, Cat({{255}, Vec(255, 'n')})},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto d = MakeDstAddr(tc.host, tc.ip, 80, false, false);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->AddrType, tc.type);
    EXPECT_EQ(d->Addr, tc.addr);
  }
  auto tooLong = MakeDstAddr(std::string(256, 'n'), {}, 80, false, false);
  ASSERT_FALSE(tooLong);
  EXPECT_TRUE(Is(tooLong.error(), ErrNameTooLong()));
}

TEST(VlessAddons, Decode) {
  struct Case {
    const char* name;
    Vec in;
    std::optional<Addons> want;
  } cases[] = {
      {"empty", {}, Addons{}},
      {"flow", Cat({{0x0a, 16}, Bytes(kXRV)}), Addons{std::string(kXRV), {}}},
      {"flow and seed", {0x0a, 1, 'f', 0x12, 2, 9, 8}, Addons{"f", {9, 8}}},
      {"unknown fields of every kind skipped",
       {0x18, 0x96, 0x01, 0x21, 1, 2, 3, 4, 5, 6, 7, 8, 0x2d, 1, 2, 3, 4, 0x32, 1, 'x', 0x0a, 1, 'f'},
       Addons{"f", {}}},
      {"length past the end", {0x0a, 5, 'a'}, std::nullopt},
      {"varint cut short", {0x08, 0x80}, std::nullopt},
      {"group wire type", {0x0b}, std::nullopt},
      {"field zero", {0x02, 0}, std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto a = DecodeAddons(tc.in);
    ASSERT_EQ(a.has_value(), tc.want.has_value());
    if (a) {
      EXPECT_EQ(*a, *tc.want);
      EXPECT_EQ(DecodeAddons(EncodeAddons(*a)).value(), *a);
    }
  }
}

TEST(VlessResponse, AddonsSkippedAndVersionChecked) {
  auto dst = MakeDstAddr("a.test", {}, 80, false, false).value();
  {
    auto below = NewChunkConn();
    below->Feed({0, 3, 'x'});
    below->Feed({'y', 'z', 'd', 'a'});
    below->Feed(Bytes("ta"));
    Conn c(below, kID, std::nullopt, dst);
    EXPECT_TRUE(c.ReaderPossiblyReplaceable());
    std::array<uint8_t, 16> buf{};
    auto n = zarvo::testing::Await(c.Read(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "da");
    EXPECT_TRUE(c.ReaderReplaceable());
  }
  {
    auto below = NewChunkConn();
    below->Feed({1, 0, 'd'});
    Conn c(below, kID, std::nullopt, dst);
    std::array<uint8_t, 16> buf{};
    auto n = zarvo::testing::Await(c.Read(buf));
    ASSERT_FALSE(n);
    EXPECT_TRUE(Is(n.error(), ErrUnexpectedResponseVersion()));
    EXPECT_FALSE(c.ResponseReceived());
  }
  {
    // A read that fails part way through the header resumes where it was.
    auto below = NewChunkConn();
    below->Feed({0});
    below->FeedError(errs::DeadlineExceeded());
    below->Feed({2, 'a'});
    below->FeedError(errs::DeadlineExceeded());
    below->Feed({'b', 'o', 'k'});
    Conn c(below, kID, std::nullopt, dst);
    std::array<uint8_t, 16> buf{};
    EXPECT_FALSE(zarvo::testing::Await(c.Read(buf)));
    EXPECT_FALSE(zarvo::testing::Await(c.Read(buf)));
    EXPECT_FALSE(c.ResponseReceived());
    auto n = zarvo::testing::Await(c.Read(buf));
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + *n), "ok");
  }
}

TEST(VlessPlainUDP, FramingAndShortBuffer) {
  auto below = NewChunkConn();
  below->Feed({0x01, 0x2c});
  below->Feed(Vec(300, 'p'));
  below->Feed({0, 2, 'h', 'i'});
  const netip::Destination from(netip::Addr::V4({9, 9, 9, 9}), 53);
  PacketConn pc(below, from);
  std::vector<uint8_t> small(200), big(400);
  auto r = zarvo::testing::Await(pc.ReadFrom(small));
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), buf::ErrShortBuffer()));
  r = zarvo::testing::Await(pc.ReadFrom(big));
  ASSERT_TRUE(r) << "the datagram stays unread after a short buffer";
  EXPECT_EQ(r->size, 300u);
  EXPECT_EQ(r->from, from);
  auto pooled = zarvo::testing::Await(pc.WaitReadFrom());
  ASSERT_TRUE(pooled);
  EXPECT_EQ(std::string(pooled->data.begin(), pooled->data.end()), "hi");
  EXPECT_EQ(pooled->from, from);
  if (pooled->release) pooled->release();

  auto n =
      zarvo::testing::Await(pc.WriteTo(Bytes("abc"), netip::Destination(netip::Addr::V4({1, 1, 1, 1}), 1)));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 3u);
  ASSERT_EQ(below->writes.size(), 2u);
  EXPECT_EQ(below->writes[0], Vec({0, 3}));
  EXPECT_EQ(below->writes[1], Bytes("abc"));
}

}  // namespace
}  // namespace zarvo::vless
