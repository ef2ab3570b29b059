// The AnyTLS server in front of a tunnel that records its flows: the
// start's refusals, what a first read must carry, the refused client on a
// plain listener, and our own outbound against it over TLS (streams on a
// reused session, UDP over TCP).
#include <gtest/gtest.h>

#include <fstream>

#include "engine/adapter/outbound/anytls.h"
#include "engine/common/net/tcp.h"
#include "engine/common/value/yaml.h"
#include "engine/listener/servershell/servershell.h"
#include "engine/listener/sing_anytls/sing_anytls.h"
#include "engine/transport/anytls/client.h"
#include "lib/crypto/kdf.h"
#include "tests/support/coro.h"
#include "tests/support/flow_recorder.h"
#include "tests/support/peers.h"
#include "tests/support/trojan_peer.h"

namespace zarvo::sing_anytls {
namespace {

using namespace std::chrono_literals;
using async::Task;
using zarvo::testing::Await;
using Vec = std::vector<uint8_t>;

AnyTLSServer Record() {
  AnyTLSServer s;
  s.Enable = true;
  s.Listen = "127.0.0.1:0";
  s.Users = {{"alice", "pw-a"}, {"bob", "pw-b"}};
  s.AllowInsecure = true;
  return s;
}

struct Server {
  sing::MultiAddrListenerPtr l;
  std::shared_ptr<zarvo::testing::FlowRecorder> t = std::make_shared<zarvo::testing::FlowRecorder>();
  netip::AddrPort addr;
  ~Server() {
    if (l) (void)l->Close();
  }
};

std::unique_ptr<Server> Start(const AnyTLSServer& r) {
  auto s = std::make_unique<Server>();
  auto l = New(r, nullptr, s->t, {});
  EXPECT_TRUE(l) << (l ? "" : l.error().Text());
  if (!l) return nullptr;
  s->l = *l;
  s->addr = (*l)->AddrList().at(0);
  return s;
}

Vec Digest(std::string_view pw) {
  return crypto::Hash(crypto::Digest::SHA256, {reinterpret_cast<const uint8_t*>(pw.data()), pw.size()});
}

void Append(Vec& out, const Vec& more) { out.insert(out.end(), more.begin(), more.end()); }

Vec RawFrame(uint8_t cmd, uint32_t sid, std::string_view data) {
  Vec out;
  anytls::AppendHeader(out, cmd, sid, static_cast<uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

TEST(AnyTLSServer, StartRefusals) {
  AnyTLSServer plain = Record();
  plain.AllowInsecure = false;
  auto a = New(plain, nullptr, std::make_shared<zarvo::testing::FlowRecorder>(), {});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().Text(), servershell::kAnyTLSPlainRefusal);
  for (std::string bad : {"stop=x", "0=30-30", "stop=8\r\n"}) {
    AnyTLSServer r = Record();
    r.PaddingScheme = bad;
    auto b = New(r, nullptr, std::make_shared<zarvo::testing::FlowRecorder>(), {});
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().Text(), "incorrect padding scheme format");
  }
}

// A whole first read: digest, padding and the session's frames; a short or
// unknown header gets no answer at all (the plain listener drains it).
TEST(AnyTLSServer, FirstReadCarriesTheHeader) {
  auto s = Start(Record());
  ASSERT_TRUE(s);
  Await([](netip::AddrPort addr, std::shared_ptr<zarvo::testing::FlowRecorder> t) -> Task<void> {
    Vec hello = Digest("pw-b");
    Append(hello, {0x00, 0x03, 0, 0, 0});
    Append(hello, RawFrame(anytls::frameSettings, 0, "v=2\npadding-md5=x"));
    Append(hello, RawFrame(anytls::frameOpen, 1, ""));
    Append(hello, RawFrame(anytls::frameData, 1,
                           std::string("\x03\x0b"
                                       "example.org\x00\x50",
                                       15)));
    auto c = co_await net::DialTcp(addr);
    CO_ASSERT_OK(c);
    net::ConnPtr conn = *c;
    CO_ASSERT_OK(co_await conn->Write(hello));
    // Scheme push, server settings, open result, then the flow's "ok".
    std::string got;
    std::array<uint8_t, 512> buf{};
    while (got.find("ok") == std::string::npos) {
      auto n = co_await conn->Read(buf);
      CO_ASSERT_OK(n);
      got.append(reinterpret_cast<char*>(buf.data()), *n);
    }
    conn->Close();
    auto flows = t->TCP();
    CO_ASSERT_EQ(flows.size(), 1u);
    EXPECT_EQ(flows[0].Host, "example.org");
    EXPECT_EQ(flows[0].DstPort, 80);
    EXPECT_EQ(flows[0].InUser, "bob");
    EXPECT_EQ(flows[0].Type, constant::Type::ANYTLS);

    for (Vec bad : {Digest("wrong"), Vec(20, 1), [] {
                      Vec v = Digest("pw-a");
                      Append(v, {0x00, 0x40, 0});  // padding beyond the read
                      return v;
                    }()}) {
      auto d = co_await net::DialTcp(addr);
      CO_ASSERT_OK(d);
      net::ConnPtr refused = *d;
      CO_ASSERT_OK(co_await refused->Write(bad));
      CO_ASSERT_OK(co_await refused->CloseWrite());
      auto n = co_await refused->Read(buf);  // nothing, then the end
      CO_ASSERT_FALSE(n);
      EXPECT_TRUE(Is(n.error(), errs::EOF_())) << n.error().Text();
      refused->Close();
    }
    EXPECT_EQ(t->TCP().size(), 1u);
  }(s->addr, s->t));
}

struct Frame {
  uint8_t cmd = 0;
  uint32_t sid = 0;
  std::string data;
};

Task<Result<Frame>> ReadFrame(net::ConnPtr c) {
  std::array<uint8_t, 7> h{};
  if (auto r = co_await net::ReadFull(c, h); !r) co_return Fail(r.error());
  Frame f;
  f.cmd = h[0];
  f.sid = uint32_t(h[1]) << 24 | uint32_t(h[2]) << 16 | uint32_t(h[3]) << 8 | h[4];
  f.data.resize(size_t(h[5]) << 8 | h[6]);
  if (!f.data.empty()) {
    auto r = co_await net::ReadFull(c, {reinterpret_cast<uint8_t*>(f.data.data()), f.data.size()});
    if (!r) co_return Fail(r.error());
  }
  co_return f;
}

// A stream whose destination cannot be read fails alone: a client of
// version 2 gets the failure as the stream's open result (so its open
// watch does not end the session), one of version 1 only the close; the
// next stream of the same session still reaches the tunnel.
TEST(AnyTLSServer, UnreadableDestinationFailsOnlyItsStream) {
  auto s = Start(Record());
  ASSERT_TRUE(s);
  for (std::string version : {"2", "1"}) {
    SCOPED_TRACE("v=" + version);
    Await([](netip::AddrPort addr, std::string version) -> Task<void> {
      Vec hello = Digest("pw-a");
      Append(hello, {0x00, 0x00});
      Append(hello, RawFrame(anytls::frameSettings, 0, "v=" + version + "\npadding-md5=x"));
      Append(hello, RawFrame(anytls::frameOpen, 1, ""));
      Append(hello, RawFrame(anytls::frameData, 1, std::string("\x09\x00", 2)));  // no such address type
      auto c = co_await net::DialTcp(addr);
      CO_ASSERT_OK(c);
      net::ConnPtr conn = *c;
      CO_ASSERT_OK(co_await conn->Write(hello));
      std::vector<uint8_t> results;  // open results of stream 1, in order
      std::string failure;
      for (;;) {
        auto f = co_await ReadFrame(conn);
        CO_ASSERT_OK(f);
        if (f->sid != 1) continue;
        if (f->cmd == anytls::frameOpenResult) {
          results.push_back(f->cmd);
          failure = f->data;
        }
        if (f->cmd == anytls::frameClose) break;
      }
      if (version == "2") {
        EXPECT_EQ(results.size(), 1u);
        EXPECT_EQ(failure, "socks address: unknown type");
      } else {
        EXPECT_TRUE(results.empty());
      }
      Vec next = RawFrame(anytls::frameOpen, 3, "");
      Append(next, RawFrame(anytls::frameData, 3,
                            std::string("\x03\x0b"
                                        "example.org\x00\x50",
                                        15)));
      CO_ASSERT_OK(co_await conn->Write(next));
      std::string got;
      while (got != "ok") {
        auto f = co_await ReadFrame(conn);
        CO_ASSERT_OK(f);
        if (f->sid != 3) continue;
        if (f->cmd == anytls::frameOpenResult) {
          EXPECT_TRUE(f->data.empty());
        }
        if (f->cmd == anytls::frameData) got += f->data;
      }
      conn->Close();
    }(s->addr, version));
  }
  EXPECT_EQ(s->t->TCP().size(), 2u);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Our outbound against our server over certificate TLS: two streams in
// turn ride one session; a UDP flow goes as UDP over TCP.
TEST(AnyTLSServer, OurOutboundOverTLS) {
  ZARVO_REQUIRE_PROGRAM("openssl");
  zarvo::testing::TempDir dir;
  ASSERT_TRUE(zarvo::testing::MakeTestCertificate(dir.path(), "localhost"));
  AnyTLSServer r = Record();
  r.AllowInsecure = false;
  r.Certificate = ReadFile(dir.File("localhost.crt"));
  r.PrivateKey = ReadFile(dir.File("localhost.key"));
  auto s = Start(r);
  ASSERT_TRUE(s);
  auto v = value::ParseYAML("{name: n, server: 127.0.0.1, port: " + std::to_string(s->addr.port()) +
                            ", password: pw-a, sni: localhost, skip-cert-verify: true, udp: true}");
  ASSERT_TRUE(v);
  outbound::AnyTLSOption o;
  static const structure::DecoderOption opt{"proxy", true, structure::DashKeyRewriter()};
  ASSERT_TRUE(structure::Decoder(opt).Decode(v->AsMapping(), &o));
  auto out = outbound::NewAnyTLS(o);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ((*out)->Type(), constant::AdapterType::AnyTLS);
  EXPECT_EQ((*out)->TLSSettings().Host, "localhost");
  Await([](std::shared_ptr<outbound::AnyTLS> t) -> Task<void> {
    auto ctx = async::Context::Background();
    for (int i = 0; i < 2; i++) {
      auto m = std::make_shared<constant::Metadata>();
      m->Host = "example.com";
      m->DstPort = 443;
      auto c = co_await t->DialContext(ctx, m);
      CO_ASSERT_OK(c);
      std::array<uint8_t, 2> ok{};
      net::ConnPtr conn = *c;
      CO_ASSERT_OK(co_await net::ReadFull(conn, ok));
      EXPECT_EQ(std::string(ok.begin(), ok.end()), "ok");
      uint8_t b[1];
      auto end = co_await conn->Read(b);  // the server closed its side
      EXPECT_FALSE(end);
      conn->Close();
    }
    auto um = std::make_shared<constant::Metadata>();
    um->NetWork = constant::NetWork::UDP;
    um->DstIP = *netip::ParseAddr("198.51.100.8");
    um->DstPort = 53;
    auto pc = co_await t->ListenPacketContext(ctx, um);
    CO_ASSERT_OK(pc);
    const uint8_t q[] = {9, 8, 7};
    const netip::Destination to(*netip::ParseAddrPort("198.51.100.8:53"));
    CO_ASSERT_OK(co_await (*pc)->WriteTo(q, to));
    std::array<uint8_t, 512> buf{};
    auto d = co_await (*pc)->ReadFrom(buf);
    CO_ASSERT_OK(d);
    EXPECT_EQ(d->size, 3u);
    EXPECT_EQ(d->from.ToString(), "192.0.2.9:53");
    (*pc)->Close();
  }(*out));
  // Streams ran in turn on one session at most two (a stream's close may
  // still be on its way when the next one starts).
  EXPECT_LE((*out)->Client()->Pool()->SessionCount(), 2u);
  EXPECT_TRUE((*out)->Close());
  auto flows = s->t->TCP();
  ASSERT_EQ(flows.size(), 2u);
  EXPECT_EQ(flows[0].Host, "example.com");
  EXPECT_EQ(flows[0].InUser, "alice");
  auto udp = s->t->UDP();
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(udp[0].DstIP.ToString(), "198.51.100.8");
  EXPECT_EQ(udp[0].InUser, "alice");
}

}  // namespace
}  // namespace zarvo::sing_anytls
