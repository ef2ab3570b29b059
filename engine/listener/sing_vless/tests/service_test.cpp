// The VLESS request decoder and user table in front of a handler that
// records its flows: the checks in their order and texts, the response in
// front of the first payload only, command 3 reading no address, and the
// plain-UDP session (a datagram longer than the read block ends it).
#include <gtest/gtest.h>

#include <mutex>

#include "engine/common/buf/buf.h"
#include "engine/listener/sing_vless/sing_vless.h"
#include "engine/transport/vless/tests/fixture.h"
#include "engine/transport/vmess/mux/mux.h"
#include "tests/support/coro.h"

namespace zarvo::sing_vless {
namespace {

using async::Task;
using vless::testutil::ChunkConn;
using Vec = std::vector<uint8_t>;

// Streams get "ok"; a datagram session reads datagrams until its first
// error, which it keeps.
class FlowRecorder final : public net::FlowHandler {
 public:
  Task<Result<void>> NewConnection(async::Context ctx, net::ConnPtr c, net::ProtocolMetadata md) override {
    Note(ctx, md);
    const uint8_t ok[] = {'o', 'k'};
    auto w = co_await c->Write(ok);
    if (!w) co_return Fail(w.error());
    co_return Result<void>{};
  }
  Task<Result<void>> NewPacketConnection(async::Context ctx, net::PacketConnPtr pc,
                                         net::ProtocolMetadata md) override {
    Note(ctx, md);
    auto reader = std::dynamic_pointer_cast<net::packet::EnhancePacketConn>(pc);
    for (;;) {
      auto d = co_await reader->WaitReadFrom();
      if (!d) {
        packetError = d.error();
        co_return Fail(d.error());
      }
      sizes.push_back(d->data.size());
      if (d->release) d->release();
    }
  }
  void NewError(async::Context, const Error&) override {}

  std::vector<net::ProtocolMetadata> flows;
  std::vector<std::string> users;
  std::vector<size_t> sizes;
  std::optional<Error> packetError;

 private:
  void Note(const async::Context& ctx, const net::ProtocolMetadata& md) {
    flows.push_back(md);
    const std::string* u = ctx.Value(net::kAuthUserKey);
    users.push_back(u ? *u : "");
  }
};

const std::string kAlice = "b831381d-6324-4d53-ad4f-8cda48b30811";

Vec Request(const std::string& uuid, const Vec& addons, uint8_t command, const Vec& dst) {
  Vec out = {0};
  auto id = utils::UUIDMap(uuid).bytes;
  out.insert(out.end(), id.begin(), id.end());
  out.push_back(static_cast<uint8_t>(addons.size()));
  out.insert(out.end(), addons.begin(), addons.end());
  out.push_back(command);
  out.insert(out.end(), dst.begin(), dst.end());
  return out;
}

Vec FlowAddons(const std::string& flow) { return vless::EncodeAddons(vless::Addons{flow, {}}); }

const Vec kDst = {0x00, 0x50, 1, 192, 0, 2, 1};  // 192.0.2.1:80

struct Served {
  Result<void> result;
  bool handed = false;
  std::shared_ptr<ChunkConn> conn;
};

Served Serve(const Service& svc, const Vec& in) {
  Served s{Result<void>{}, false, std::make_shared<ChunkConn>(zarvo::testing::TestRuntime().ExecutorAt(0))};
  s.conn->Feed(in);
  net::ProtocolMetadata md{"vless", netip::Destination(*netip::ParseAddrPort("198.51.100.7:4000")), {}};
  s.result = zarvo::testing::Await(svc.NewConnection(async::Context::Background(), s.conn, md, &s.handed));
  return s;
}

std::shared_ptr<Service> NewService(std::shared_ptr<FlowRecorder> rec) {
  auto svc = std::make_shared<Service>(rec);
  svc->UpdateUsers({"alice", "", "", "visionary"},
                   {kAlice, "pass phrase", "c0ffee00-0000-4000-8000-000000000000", "v"},
                   {"", "first", "", "xtls-rprx-vision"});
  return svc;
}

TEST(VlessService, RefusalsInOrder) {
  auto rec = std::make_shared<FlowRecorder>();
  auto svc = NewService(rec);
  Vec badVersion = Request(kAlice, {}, 1, kDst);
  badVersion[0] = 1;
  Vec tooShort = Request(kAlice, {}, 1, kDst);
  tooShort.pop_back();
  tooShort.pop_back();
  const struct {
    const char* name;
    Vec in;
    std::string want;
  } cases[] = {
      {"version 1", badVersion, "unknown version: 1"},
      {"unknown uuid, read before the lookup", Request("00000000-0000-0000-0000-000000000001", {}, 1, kDst),
       "unknown UUID: 00000000-0000-0000-0000-000000000001"},
      {"addons of any bytes", Request(kAlice, {0x0a, 9, 'x'}, 1, kDst), "vless: bad addons"},
      {"vision asked by a user without a flow", Request(kAlice, FlowAddons("xtls-rprx-vision"), 1, kDst),
       "flow mismatch: expected none, but got xtls-rprx-vision"},
      {"another flow than the user's", Request("v", FlowAddons("other"), 1, kDst),
       "flow mismatch: expected xtls-rprx-vision, but got other"},
      {"unknown command", Request(kAlice, {}, 4, kDst), "unknown command: 4"},
      {"address type 4", Request(kAlice, {}, 1, {0, 80, 4, 1}), "unknown address type: 4"},
      {"cut short", tooShort, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Serve(*svc, c.in);
    ASSERT_FALSE(s.result);
    EXPECT_EQ(s.result.error().Text(), c.want);
    EXPECT_FALSE(s.handed);
    EXPECT_TRUE(s.conn->writes.empty()) << "a refused client gets no answer";
  }
  EXPECT_TRUE(rec->flows.empty());
}

TEST(VlessService, UsersAndTheResponse) {
  auto rec = std::make_shared<FlowRecorder>();
  auto svc = NewService(rec);
  // A pass phrase stands for its name-based UUID; two users named "" share
  // the later one's flow (none), so vision is refused for the first too.
  auto byPhrase = Serve(*svc, Request("pass phrase", {}, 1, kDst));
  ASSERT_TRUE(byPhrase.result) << byPhrase.result.error().Text();
  auto shared = Serve(*svc, Request("pass phrase", FlowAddons("first"), 1, kDst));
  ASSERT_FALSE(shared.result);
  EXPECT_EQ(shared.result.error().Text(), "flow mismatch: expected none, but got first");
  // A vision user whose client sends no flow runs without Vision.
  auto plain = Serve(*svc, Request("v", {}, 1, kDst));
  ASSERT_TRUE(plain.result) << plain.result.error().Text();

  ASSERT_EQ(rec->flows.size(), 2u);
  EXPECT_EQ(rec->flows[0].Destination.ToString(), "192.0.2.1:80");
  EXPECT_EQ(rec->flows[0].Source.ToString(), "198.51.100.7:4000");
  EXPECT_EQ(rec->users, (std::vector<std::string>{"", "visionary"}));
  // Nothing before the server's payload, then 0 0 in front of it, once.
  ASSERT_EQ(byPhrase.conn->writes.size(), 1u);
  EXPECT_EQ(byPhrase.conn->writes[0], (Vec{0, 0, 'o', 'k'}));
}

TEST(VlessService, ServerConnPutsTheResponseInTheHeadroom) {
  auto below = std::make_shared<ChunkConn>(zarvo::testing::TestRuntime().ExecutorAt(0));
  ServerConn c(below);
  EXPECT_EQ(c.FrontHeadroom(), 2u);
  EXPECT_TRUE(c.ReaderReplaceable());
  EXPECT_FALSE(c.WriterReplaceable());
  auto b = buf::Buffer::NewWithHeadroom(c.FrontHeadroom(), 3, 0);
  ASSERT_TRUE(b.Write(Vec{'a', 'b', 'c'}));
  ASSERT_TRUE(zarvo::testing::Await(c.WriteBuffer(std::move(b))));
  EXPECT_TRUE(c.WriterReplaceable());
  EXPECT_EQ(c.FrontHeadroom(), 0u);
  ASSERT_TRUE(zarvo::testing::Await(c.Write(Vec{'d'})));
  ASSERT_EQ(below->writes.size(), 2u);
  EXPECT_EQ(below->writes[0], (Vec{0, 0, 'a', 'b', 'c'}));
  EXPECT_EQ(below->writes[1], Vec{'d'});
}

TEST(VlessService, MultiplexedStreamReadsNoAddress) {
  auto rec = std::make_shared<FlowRecorder>();
  auto svc = NewService(rec);
  // Command 3, then at once a Mux.Cool frame opening a TCP session.
  Vec in = Request(kAlice, {}, 3, {});
  mux::Frame f;
  f.session = 1;
  f.status = mux::kStatusNew;
  f.network = mux::kNetworkTCP;
  f.target = netip::Destination(*netip::ParseAddrPort("192.0.2.5:443"));
  ASSERT_TRUE(mux::AppendFrame(in, f));
  auto s = Serve(*svc, in);
  EXPECT_TRUE(s.handed);
  ASSERT_EQ(rec->flows.size(), 1u);
  EXPECT_EQ(rec->flows[0].Destination.ToString(), "192.0.2.5:443");
}

TEST(VlessService, PlainUDPSession) {
  auto rec = std::make_shared<FlowRecorder>();
  auto svc = NewService(rec);
  Vec in = Request(kAlice, {}, 2, {0, 53, 1, 192, 0, 2, 53});
  // An empty datagram, a full block, then one byte past the block.
  for (size_t n : {size_t{0}, kPacketBlock, kPacketBlock + 1}) {
    in.push_back(static_cast<uint8_t>(n >> 8));
    in.push_back(static_cast<uint8_t>(n));
    in.insert(in.end(), n, 'd');
  }
  auto s = Serve(*svc, in);
  EXPECT_TRUE(s.handed);
  ASSERT_FALSE(s.result);
  EXPECT_EQ(rec->sizes, (std::vector<size_t>{0, kPacketBlock}));
  ASSERT_TRUE(rec->packetError);
  EXPECT_TRUE(Is(*rec->packetError, buf::ErrShortBuffer()));
  ASSERT_EQ(rec->flows.size(), 1u);
  EXPECT_EQ(rec->flows[0].Destination.ToString(), "192.0.2.53:53");
}

}  // namespace
}  // namespace zarvo::sing_vless
