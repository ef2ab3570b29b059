// The inner inbound: flows of type INNER from the engine itself, the
// answer queue of its packet connections and their deadlines.
#include <gtest/gtest.h>

#include "engine/common/buf/buf.h"
#include "engine/listener/inner/inner.h"
#include "engine/listener/shell/tests/fixture.h"

namespace zarvo::inner {
namespace {

using namespace zarvo::listenertest;
using zarvo::testing::Await;

TEST(InnerTcp, FlowRecord) {
  auto rec = std::make_shared<RecordingTunnel>(nullptr);
  EXPECT_EQ(HandleTcp(nullptr, "a:1", "").error().Text(), "tunnel uninitialized");
  EXPECT_FALSE(HandleTcp(rec, "no-port", ""));
  auto c = HandleTcp(rec, "example.com:443", "proxy-a");
  ASSERT_TRUE(c);
  ASSERT_TRUE(WaitUntil([&] { return rec->TcpCount() == 1; }));
  auto m = rec->Tcp()[0];
  EXPECT_EQ(m.Type, constant::Type::INNER);
  EXPECT_EQ(m.Process, "harlun");
  EXPECT_EQ(m.SpecialProxy, "proxy-a");
  EXPECT_EQ(m.RemoteAddress(), "example.com:443");
  EXPECT_FALSE(m.SrcIP.IsValid());
  EXPECT_EQ(m.InName, "");
  (*c)->Close();
}

TEST(InnerUdp, QueueDeadlinesAndClose) {
  auto rec = std::make_shared<RecordingTunnel>(nullptr);
  EXPECT_EQ(HandleUdp(rec, "tcp", "1.1.1.1:53", "").error().Text(), "unsupported network tcp");
  EXPECT_EQ(HandleUdp(rec, "udp", "example.com", "").error().Text(), "invalid target address example.com");
  auto a = HandleUdp(rec, "udp", "1.1.1.1:53", "p");
  auto b = HandleUdp(rec, "udp4", "1.1.1.1:53", "");
  ASSERT_TRUE(a && b);
  // Numbered in order (other tests of the process may have taken some).
  const auto na = std::stoull(a->conn->Name().substr(10)), nb = std::stoull(b->conn->Name().substr(10));
  EXPECT_EQ(nb, na + 1);
  EXPECT_TRUE(a->conn->Name().starts_with("inner-udp-"));

  auto conn = a->conn;
  auto dst = *netip::Destination::Parse(a->remote);
  auto n = Await(conn->WriteTo(B("query"), dst));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 5u);
  ASSERT_EQ(rec->UdpCount(), 1u);
  auto d = rec->Udp()[0];
  EXPECT_EQ(d.m.Type, constant::Type::INNER);
  EXPECT_EQ(d.m.Process, "harlun");
  EXPECT_EQ(d.m.SpecialProxy, "p");
  EXPECT_EQ(d.m.RemoteAddress(), "1.1.1.1:53");
  EXPECT_EQ(d.packet->LocalAddr().String(), conn->Name());
  EXPECT_FALSE(d.m.SrcIP.IsValid());

  // 129 answers while nobody reads: 128 come back in order.
  for (int i = 0; i < 129; ++i) {
    auto r = Await(d.packet->WriteBack(B(std::to_string(i)), {*netip::ParseAddr("1.1.1.1"), 53}));
    ASSERT_TRUE(r);
  }
  std::array<uint8_t, 16> buf{};
  for (int i = 0; i < 128; ++i) {
    auto r = Await(conn->ReadFrom(buf));
    ASSERT_TRUE(r);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + r->size), std::to_string(i));
    EXPECT_EQ(r->from.ToString(), "1.1.1.1:53");
  }
  // Nothing left: a past deadline ends the read at once.
  (void)conn->SetReadDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
  auto late = Await(conn->ReadFrom(buf));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Text(), "i/o timeout");
  (void)conn->SetReadDeadline(std::nullopt);

  // A short buffer: the count, the source and the short-buffer error.
  auto big = std::string(100, 'x');
  ASSERT_TRUE(Await(d.packet->WriteBack(B(big), {*netip::ParseAddr("1.1.1.1"), 53})));
  std::array<uint8_t, 10> small{};
  auto part = Await(conn->ReadFromAll(small));
  EXPECT_EQ(part.d.size, 10u);
  EXPECT_EQ(part.d.from.ToString(), "1.1.1.1:53");
  ASSERT_TRUE(part.err);
  EXPECT_TRUE(Is(*part.err, buf::ErrShortBuffer()));

  // A reader waiting when an answer arrives gets it.
  std::thread answer([p = d.packet] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // not a verdict: the read succeeds either way
    (void)Await(p->WriteBack(B("later"), {*netip::ParseAddr("1.1.1.1"), 53}));
  });
  auto waited = Await(conn->ReadFrom(buf));
  ASSERT_TRUE(waited);
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + waited->size), "later");
  answer.join();

  conn->Close();
  conn->Close();
  EXPECT_TRUE(Is(Await(conn->WriteTo(B("x"), dst)).error(), errs::Closed()));
  EXPECT_TRUE(Is(Await(conn->ReadFrom(buf)).error(), errs::Closed()));
  EXPECT_FALSE(Await(d.packet->WriteBack(B("x"), {})));
  d.packet->Drop();
  d.packet->Drop();
  EXPECT_TRUE(d.packet->Data().empty());
  rec->Clear();
}

}  // namespace
}  // namespace zarvo::inner
