// The QUIC sniffer: Initial keys and header protection against the
// published vectors (RFC 9001 appendix A for version 1, RFC 9369 appendix A
// for version 2, draft-ietf-quic-tls-29 for draft 29), then the sender
// wrapper on sealed Initials: split and reordered CRYPTO data, a changed
// connection ID, damaged packets, errors, forwarding and the waits.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "engine/common/async/runtime.h"
#include "engine/component/sniffer/quic_internal.h"
#include "engine/component/sniffer/sniffer.h"
#include "engine/component/sniffer/tests/builders.h"
#include "engine/component/sniffer/tests/fakes.h"
#include "engine/component/sniffer/tests/quic_builders.h"
#include "tests/support/coro.h"
#include "tests/support/peers.h"

namespace zarvo::sniff {
namespace {

using namespace std::chrono_literals;
using async::Task;
using constant::Metadata;
using constant::MetadataPtr;
using namespace testing;

constexpr uint32_t kV1 = 1, kV2 = 0x6b3343cf, kDraft29 = 0xff00001d;

// ---- vectors ----

TEST(QUICKeys, PublishedClientInitialKeys) {
  const QBytes dcid = Hex("8394c8f03e515708");
  struct Case {
    uint32_t version;
    const char *key, *iv, *hp;
  };
  const Case cases[] = {
      {kV1, "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2"},
      {kV2, "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f", "45b95e15235d6f45a6b19cbcb0294ba9"},
      {kDraft29, "175257a31eb09dea9366d8bb79ad80ba", "6b26114b9cba2b63a9e8dd4f", "9ddd12c994c0698b89374a9c077a3077"},
  };
  for (const auto& c : cases) {
    auto k = quic::DeriveInitialKey(*quic::FindStructure(c.version), dcid);
    EXPECT_EQ(ToHex(k.key), c.key) << std::hex << c.version;
    EXPECT_EQ(ToHex(k.iv), c.iv) << std::hex << c.version;
    EXPECT_EQ(ToHex(k.hp), c.hp) << std::hex << c.version;
    EXPECT_EQ(k.largestPacketNumber, -1);
  }
  EXPECT_EQ(quic::FindStructure(0x12345678), nullptr);
  EXPECT_EQ(quic::FindStructure(kV2)->initialType, 1);
  EXPECT_EQ(quic::FindStructure(kV2)->retryType, 0);
}

// The client Initial of the appendices: packet number 2 in 4 bytes, the
// first plaintext bytes of its CRYPTO frame, the sample they encrypt to and
// the mask it gives; the protected header bytes follow from the mask.
TEST(QUICKeys, PublishedSampleAndMask) {
  const QBytes dcid = Hex("8394c8f03e515708");
  const QBytes plain16 = Hex("060040f1010000ed0303ebf8fa56f129");
  struct Case {
    uint32_t version;
    const char *sample, *mask;
  };
  const Case cases[] = {
      {kV1, "d1b1c98dd7689fb8ec11d242b123dc9b", "437b9aec36"},
      {kV2, "ffe67b6abcdb4298b485dd04de806071", "94a0c95e80"},
  };
  for (const auto& c : cases) {
    auto k = quic::DeriveInitialKey(*quic::FindStructure(c.version), dcid);
    uint8_t mask[16];
    QBytes sample = Hex(c.sample);
    k.Mask(sample.data(), mask);
    EXPECT_EQ(ToHex(std::span(mask, 5)), c.mask);
    // CTR mode: the first ciphertext block depends on the first 16 bytes only.
    std::array<uint8_t, 12> nonce = k.iv;
    nonce[11] ^= 2;
    QBytes out(16 + 16);
    k.aead->Seal(out, nonce, plain16, {});
    EXPECT_EQ(ToHex(std::span(out.data(), 16)), c.sample);
  }
}

TEST(QUICKeys, PacketNumberDecoding) {
  // RFC 9000 appendix A.3's example.
  EXPECT_EQ(quic::DecodePacketNumber(0xa82f30ea, 0x9b32, 16), 0xa82f9b32u);
  EXPECT_EQ(quic::DecodePacketNumber(-1, 0, 8), 0u);
  EXPECT_EQ(quic::DecodePacketNumber(-1, 2, 32), 2u);
  EXPECT_EQ(quic::DecodePacketNumber(0xff, 0x01, 8), 0x101u);  // wrapped forward
  EXPECT_EQ(quic::DecodePacketNumber(0x180, 0xff, 8), 0x1ffu);
  EXPECT_EQ(quic::DecodePacketNumber(0x100, 0xfe, 8), 0xfeu);  // just behind
}

TEST(QUICKeys, SealedInitialOpensAndDamageFails) {
  for (uint32_t v : {kV1, kV2, kDraft29}) {
    InitialSpec s;
    s.version = v;
    s.packetNumber = 7;
    s.pnLen = 2;
    QBytes frames = {0x01};
    QBytes pkt = SealInitial(s, frames);
    ASSERT_EQ(pkt.size(), 1200u);
    auto k = quic::DeriveInitialKey(*quic::FindStructure(v), s.dcid);
    const size_t pnOffset = 1 + 4 + 1 + 8 + 1 + 1 + 2;
    QBytes scratch(pkt.size());
    auto r = quic::OpenInitial(k, pkt, pnOffset, scratch);
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(r->packetNumber, 7u);
    EXPECT_EQ(r->plain[0], 0x01);
    EXPECT_EQ(r->plain.size(), 1200 - pnOffset - 2 - 16);
    pkt[600] ^= 1;
    EXPECT_EQ(quic::OpenInitial(k, pkt, pnOffset, scratch).error().Text(), "QUIC decryption failed");
    EXPECT_EQ(quic::OpenInitial(k, std::span(pkt).first(pnOffset + 19), pnOffset, scratch).error().Text(), "not QUIC");
  }
}

TEST(QUICBitmap, SetRangeAndFirstUnset) {
  quic::Bitmap b;
  EXPECT_EQ(b.FirstUnset(0, 100), 0);
  b.SetRange(0, 10);
  EXPECT_EQ(b.words.size(), 1u);
  EXPECT_EQ(b.FirstUnset(0, 100), 10);
  EXPECT_EQ(b.FirstUnset(0, 5), 5);
  b.SetRange(200, 300);  // 5 words needed: grows to 8
  EXPECT_EQ(b.words.size(), 8u);
  EXPECT_EQ(b.FirstUnset(10, 1000), 10);
  b.SetRange(10, 200);
  EXPECT_EQ(b.FirstUnset(0, 1000), 300);
  EXPECT_EQ(b.FirstUnset(0, 300), 300);
  EXPECT_EQ(b.FirstUnset(64, 128), 128);
  b.SetRange(5, 5);
  EXPECT_EQ(b.FirstUnset(600, 700), 600);  // beyond the words: unmarked
}

// ---- the sender wrapper ----

constant::PacketAdapterPtr Packet(QBytes b) {
  auto m = std::make_shared<Metadata>();
  m->NetWork = constant::NetWork::UDP;
  return constant::NewPacketAdapter(std::make_shared<Datagram>(std::move(b)), m);
}

struct Wrapped {
  std::shared_ptr<Recorder> inner = std::make_shared<Recorder>();
  std::vector<std::string> replaced;
  constant::PacketSenderPtr sender;
  Wrapped() {
    sender = NewQUICPacketSender(inner, [this](Metadata& m, const std::string& name) {
      replaced.push_back(name);
      m.SniffHost = name;
    });
  }
  std::string Feed(const QBytes& d) {
    auto r = quic::ReadDatagram(*sender, d);
    return r ? "" : r.error().Text();
  }
  bool Ended() const { return quic::SniffingEnded(*sender); }
  std::string Name() const { return quic::FoundName(*sender); }
};

QBytes Hello(std::string name) { return HelloFor(name); }

// A hello whose server name comes after 1,500 bytes of padding: cut
// anywhere before that, the reader must wait for the rest.
QBytes LateHello(std::string name) {
  HelloOptions o;
  o.extensions = {Padding(1500), ServerName(name)};
  return ClientHello(o);
}

TEST(QUICSniffer, OneInitialPerVersion) {
  for (uint32_t v : {kV1, kV2, kDraft29}) {
    Wrapped w;
    InitialSpec s;
    s.version = v;
    QBytes hello = Hello("quic.example");
    EXPECT_EQ(w.Feed(SealInitial(s, CryptoFrame(0, hello))), "") << std::hex << v;
    EXPECT_TRUE(w.Ended());
    EXPECT_EQ(w.Name(), "quic.example");
    auto m = std::make_shared<Metadata>();
    auto r = zarvo::testing::Await(w.sender->DoSniff(m));
    EXPECT_TRUE(r);
    EXPECT_EQ(m->SniffHost, "quic.example");
    EXPECT_EQ(w.inner->sniffs.load(), 1);
  }
}

TEST(QUICSniffer, ClientHelloOverTwoInitialsInTwoDatagrams) {
  Wrapped w;
  QBytes hello = LateHello("two.example");
  ASSERT_GT(hello.size(), 1500u);
  const size_t half = 1000;
  InitialSpec s;
  s.packetNumber = 0;
  QBytes first = SealInitial(s, CryptoFrame(0, std::span(hello).first(half)));
  s.packetNumber = 1;
  s.pnLen = 1;
  QBytes second = SealInitial(s, CryptoFrame(half, std::span(hello).subspan(half)));
  ASSERT_EQ(second.size(), 1200u);
  EXPECT_EQ(w.Feed(first), "");
  EXPECT_FALSE(w.Ended());
  EXPECT_EQ(w.Feed(second), "");
  EXPECT_TRUE(w.Ended());
  EXPECT_EQ(w.Name(), "two.example");
}

TEST(QUICSniffer, NameAfterTheCutAndFramesOutOfOrder) {
  QBytes hello = LateHello("late.example");
  // Two CRYPTO frames: the second half first (offset 1200), then the first.
  const size_t cut = 1200;
  InitialSpec s;
  s.padTo = 0;
  QBytes a = SealInitial(s, CryptoFrame(cut, std::span(hello).subspan(cut)));
  s.packetNumber = 1;
  QBytes b = SealInitial(s, CryptoFrame(0, std::span(hello).first(cut)));
  Wrapped w;
  EXPECT_EQ(w.Feed(a), "");
  EXPECT_FALSE(w.Ended());  // nothing contiguous from 0 yet
  EXPECT_EQ(w.Name(), "");
  EXPECT_EQ(w.Feed(b), "");
  EXPECT_EQ(w.Name(), "late.example");

  // Both frames in one packet, out of order, with PING, ACK and PADDING.
  Wrapped one;
  QBytes frames = {0x01, 0x02, 0x05, 0x00, 0x01, 0x00, 0x00, 0x01, 0x03, 0, 0, 0, 0, 0, 0, 0};
  auto hi = CryptoFrame(cut, std::span(hello).subspan(cut));
  auto lo = CryptoFrame(0, std::span(hello).first(cut));
  frames.insert(frames.end(), hi.begin(), hi.end());
  frames.insert(frames.end(), lo.begin(), lo.end());
  InitialSpec t;
  t.padTo = 0;
  EXPECT_EQ(one.Feed(SealInitial(t, frames)), "");
  EXPECT_EQ(one.Name(), "late.example");
}

TEST(QUICSniffer, ChangedConnectionIDUsesASecondKey) {
  QBytes hello = LateHello("moved.example");
  const size_t cut = 900;
  Wrapped w;
  InitialSpec s;
  s.dcid = Hex("0001020304050607");
  EXPECT_EQ(w.Feed(SealInitial(s, CryptoFrame(0, std::span(hello).first(cut)))), "");
  // After a Retry the client writes to the server's new ID (and sends the
  // token), starting over with its packet numbers continuing.
  s.dcid = Hex("a0a1a2a3a4a5a6a7a8a9");
  s.token = QBytes(24, 0x5a);
  s.packetNumber = 1;
  EXPECT_EQ(w.Feed(SealInitial(s, CryptoFrame(cut, std::span(hello).subspan(cut)))), "");
  EXPECT_EQ(w.Name(), "moved.example");
}

TEST(QUICSniffer, DamagedInitialIsSkippedAndTheNextOneUsed) {
  Wrapped w;
  InitialSpec s;
  QBytes hello = Hello("after.damage");
  QBytes bad = SealInitial(s, CryptoFrame(0, hello));
  bad[700] ^= 0x80;
  EXPECT_EQ(w.Feed(bad), "");
  EXPECT_FALSE(w.Ended());
  s.packetNumber = 1;
  EXPECT_EQ(w.Feed(SealInitial(s, CryptoFrame(0, hello))), "");
  EXPECT_EQ(w.Name(), "after.damage");
}

TEST(QUICSniffer, CoalescedAndSkippedPackets) {
  QBytes hello = Hello("coalesced.example");
  InitialSpec s;
  s.padTo = 0;
  QBytes d = SealInitial(s, CryptoFrame(0, hello));
  // A Handshake packet (type 2 in version 1; not examined) and a short-header
  // packet (takes the rest) after the Initial.
  QBytes hs = {0xe0, 0, 0, 0, 1, 1, 0xaa, 0, 0x05, 1, 2, 3, 4, 5};
  d.insert(d.end(), hs.begin(), hs.end());
  d.insert(d.end(), {0x40, 1, 2, 3, 4, 5, 6});
  Wrapped w;
  EXPECT_EQ(w.Feed(d), "");
  EXPECT_EQ(w.Name(), "coalesced.example");
  // A Retry first: the datagram is taken whole.
  Wrapped r;
  EXPECT_EQ(r.Feed({0xf0, 0, 0, 0, 1, 1, 0xaa, 0, 9, 9, 9}), "");
  EXPECT_FALSE(r.Ended());
}

TEST(QUICSniffer, ErrorsEndSniffing) {
  QBytes hello = Hello("never.example");
  InitialSpec s;
  QBytes unknownFrame = SealInitial(s, QBytes{0x08, 0x00});
  QBytes far = SealInitial(s, CryptoFrame(65000, QBytes(1000, 1)));
  QBytes otherVersion = {0xc0, 0x12, 0x34, 0x56, 0x78, 1, 1, 0, 0, 1, 0};
  QBytes truncated = SealInitial(s, CryptoFrame(0, hello));
  truncated.resize(100);
  QBytes notHello = SealInitial(s, CryptoFrame(0, QBytes{2, 0, 0, 10, 3, 3}));
  QBytes huge = SealInitial(s, CryptoFrame(0, QBytes{1, 0x01, 0x00, 0x00}));
  QBytes cut = SealInitial(s, QBytes{0x06, 0x00, 0x44, 0xff});  // 1,279 bytes promised
  struct Case {
    const char* what;
    QBytes d;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"short header first", {0x40, 1, 2, 3}, "not QUIC initial packet"},
      {"fixed bit clear", {0x80, 0, 0, 0, 1}, "not QUIC initial packet"},
      {"version outside the table", otherVersion, "not QUIC"},
      {"empty connection id", {0xc0, 0, 0, 0, 1, 0, 0, 0, 0}, "not QUIC"},
      {"length past the datagram", truncated, "not QUIC"},
      {"frame type 0x08", unknownFrame, "not QUIC initial packet"},
      {"crypto offset 65000 + 1000", far, "short buffer"},
      {"not a client hello", notHello, "not client hello"},
      {"declared past 64 KiB", huge, "short buffer"},
      {"frame cut short", cut, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    Wrapped w;
    auto inner = w.inner;
    w.sender->Send(Packet(c.d));
    EXPECT_TRUE(w.Ended()) << c.what;
    EXPECT_EQ(w.Name(), "") << c.what;
    EXPECT_EQ(Wrapped().Feed(c.d), c.want) << c.what;
    // The datagram still reached the session, and DoSniff does not wait.
    EXPECT_EQ(inner->sent.size(), 1u) << c.what;
    auto m = std::make_shared<Metadata>();
    EXPECT_TRUE(zarvo::testing::Await(w.sender->DoSniff(m), 2s)) << c.what;
    EXPECT_EQ(m->SniffHost, "");
  }
}

TEST(QUICSniffer, SendForwardsEveryDatagramInOrder) {
  Wrapped w;
  QBytes hello = LateHello("order.example");
  InitialSpec s;
  std::vector<QBytes> all = {
      SealInitial(s, CryptoFrame(0, std::span(hello).first(800))),
      {0xde, 0xad},  // not QUIC at all: ends nothing for the datagrams
  };
  s.packetNumber = 1;
  all.insert(all.begin() + 1, SealInitial(s, CryptoFrame(800, std::span(hello).subspan(800))));
  all.push_back({0x40, 9, 9});
  for (auto& d : all) w.sender->Send(Packet(d));
  EXPECT_EQ(w.inner->sent, all);
  EXPECT_EQ(w.Name(), "order.example");
  constant::Metadata a, b;
  w.sender->AddMapping(a, b);
  EXPECT_EQ(w.inner->mappings.load(), 1);
  w.sender->Close();
  w.sender->Close();
  EXPECT_EQ(w.inner->closes.load(), 2);
  EXPECT_TRUE(w.Ended());
}

// DoSniff waits on its executor without holding the thread: a Send posted
// to the same single thread completes the name and wakes it.
TEST(QUICSniffer, DoSniffWaitsWithoutBlockingItsThread) {
  async::Runtime rt(1);
  Wrapped w;
  auto m = std::make_shared<Metadata>();
  InitialSpec s;
  QBytes d = SealInitial(s, CryptoFrame(0, Hello("woken.example")));
  auto sender = w.sender;
  auto sniff = [](constant::PacketSenderPtr sender, MetadataPtr m, QBytes d) -> Task<Result<void>> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Runs only when DoSniff below has suspended and left the thread free.
    boost::asio::post(ex, [sender, d] { sender->Send(Packet(d)); });
    co_return co_await sender->DoSniff(m);
  };
  auto r = zarvo::testing::RunOn(rt.ExecutorAt(0), sniff(sender, m, d));
  EXPECT_TRUE(r);
  // Past the limit the name would have come too late to be applied.
  EXPECT_EQ(m->SniffHost, "woken.example");
  EXPECT_EQ(w.replaced, std::vector<std::string>{"woken.example"});
}

TEST(QUICSniffer, DoSniffGivesUpAfterThreeSeconds) {
  Wrapped w;
  auto m = std::make_shared<Metadata>();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(zarvo::testing::Await(w.sender->DoSniff(m)));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 3s);
  EXPECT_TRUE(w.Ended());
  EXPECT_EQ(w.inner->sniffs.load(), 1);
  // Later datagrams only pass through.
  InitialSpec s;
  w.sender->Send(Packet(SealInitial(s, CryptoFrame(0, Hello("late.example")))));
  EXPECT_EQ(w.Name(), "");
  EXPECT_EQ(w.inner->sent.size(), 1u);
}

// Through the dispatcher: with override off the name only becomes the
// sniffed host.
TEST(QUICSniffer, DispatcherAppliesTheNameByOverride) {
  for (bool override : {false, true}) {
    Config c;
    c.Enable = true;
    c.ParsePureIp = true;
    c.Sniffers[Kind::QUIC] = {override, {}};
    auto [d, err] = NewDispatcher(c);
    ASSERT_FALSE(err);
    auto m = std::make_shared<Metadata>();
    m->NetWork = constant::NetWork::UDP;
    m->DstIP = *netip::ParseAddr("1.2.3.4");
    m->DstPort = 443;
    InitialSpec s;
    QBytes first = SealInitial(s, CryptoFrame(0, Hello("dispatch.example")));
    auto inner = std::make_shared<Recorder>();
    auto p = constant::NewPacketAdapter(std::make_shared<Datagram>(first), m);
    auto sender = d->UDPSniff(p, inner);
    ASSERT_NE(sender, inner);
    sender->Send(p);
    EXPECT_TRUE(zarvo::testing::Await(sender->DoSniff(m)));
    EXPECT_EQ(m->SniffHost, "dispatch.example");
    EXPECT_EQ(m->Host, override ? "dispatch.example" : "");
    EXPECT_EQ(m->DstIP.IsValid(), !override);
  }
}

// Send on one thread, Close on another and DoSniff waiting on the runtime:
// Close ends the wait (no 3 s limit), every datagram is still forwarded in
// order, and nothing deadlocks.
TEST(QUICSniffer, CloseFromAnotherThreadEndsTheWait) {
  // Only Close can end this wait within the test's time.
  const auto old = quic::SetSniffLimit(std::chrono::hours(1));
  struct Restore {
    std::chrono::milliseconds old;
    ~Restore() { quic::SetSniffLimit(old); }
  } restore{old};
  Wrapped w;
  QBytes hello = LateHello("never.complete");
  InitialSpec s;
  std::vector<QBytes> all;
  for (uint64_t i = 0; i < 100; i++) {
    s.packetNumber = i;
    all.push_back(SealInitial(s, CryptoFrame(0, std::span(hello).first(600))));
  }
  auto m = std::make_shared<Metadata>();
  auto sender = w.sender;
  auto waiting = boost::asio::co_spawn(zarvo::testing::TestRuntime().ExecutorAt(0), sender->DoSniff(m),
                                       boost::asio::use_future);
  std::thread sending([&] {
    for (auto& d : all) sender->Send(Packet(d));
  });
  std::thread closing([&] { sender->Close(); });
  closing.join();
  sending.join();
  ASSERT_EQ(waiting.wait_for(60s), std::future_status::ready);  // a safety net only
  EXPECT_TRUE(waiting.get());
  EXPECT_EQ(w.inner->sent, all);
  EXPECT_TRUE(w.Ended());
  EXPECT_EQ(m->SniffHost, "");
  EXPECT_EQ(w.inner->closes.load(), 1);
}

// Initials of a real client (ngtcp2's gtlsclient) sent to a UDP socket that
// never answers: the client repeats its first flight, and the sniffer reads
// the server name from it. Version 1 and draft 29 (this ngtcp2 sends final
// version 2 only with version 1 packet types, which is no valid v2 packet).
TEST(QUICSniffer, RealClientInitials) {
  ZARVO_REQUIRE_PROGRAM("gtlsclient");
  zarvo::testing::TempDir dir;
  std::ofstream(dir.File("hosts")) << "127.0.0.1 localhost\n127.0.0.1 quic.test\n";
  if (std::system("unshare --mount true >/dev/null 2>&1") != 0) GTEST_SKIP() << "mount namespaces are refused here";
  for (std::string version : {"", "0xff00001d"}) {
    struct Socket {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      ~Socket() {
        if (fd >= 0) close(fd);
      }
    } sock;
    const int fd = sock.fd;
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    // This gtlsclient sends the host it was given (or "localhost" for an
    // address) whatever --sni says: it runs in a mount namespace whose
    // hosts file names the loopback socket quic.test.
    std::string cmd = "mount --bind " + dir.File("hosts") +
                      " /etc/hosts && exec gtlsclient -q --sni=quic.test --timeout=10s --handshake-timeout=10s ";
    if (!version.empty()) cmd += "--version=" + version + " ";
    cmd += "quic.test " + std::to_string(ntohs(a.sin_port));
    std::vector<std::string> argv = {"unshare", "--mount", "sh", "-c", cmd};
    auto client = zarvo::testing::Peer::Start(argv);
    ASSERT_TRUE(client);
    Wrapped w;
    for (int i = 0; i < 8 && !w.Ended(); i++) {
      pollfd p{fd, POLLIN, 0};
      ASSERT_EQ(poll(&p, 1, 10000), 1) << "no datagram from gtlsclient";  // a safety net only
      QBytes d(65536);
      ssize_t n = recv(fd, d.data(), d.size(), 0);
      ASSERT_GT(n, 0);
      d.resize(static_cast<size_t>(n));
      w.sender->Send(Packet(d));
    }
    EXPECT_EQ(w.Name(), "quic.test") << version;
    EXPECT_FALSE(w.inner->sent.empty());
    client->Stop();
  }
}

}  // namespace
}  // namespace zarvo::sniff
