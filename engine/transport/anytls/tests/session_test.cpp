#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/transport/anytls/session.h"
#include "engine/transport/anytls/tests/testutil.h"
#include "tests/support/coro.h"

namespace zarvo::anytls {
namespace {

using namespace testutil;
using zarvo::testing::Await;

net::ConstBytes Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Echoes every stream until it ends.
void EchoStreams(StreamPtr st) {
  auto ex = st->GetExecutor();
  async::Spawn(ex, [](StreamPtr s) -> Task<void> {
    (void)co_await s->HandshakeSuccess();
    std::vector<uint8_t> buf(100000);
    for (;;) {
      auto n = co_await s->Read(buf);
      if (!n) break;
      if (!co_await s->Write(net::ConstBytes(buf).first(*n))) break;
    }
    s->Close();
  }(std::move(st)));
}

Task<Result<std::string>> ReadN(net::ConnPtr c, size_t n) {
  std::string out(n, '\0');
  auto r = co_await net::ReadFull(c, net::Bytes(reinterpret_cast<uint8_t*>(out.data()), n));
  if (!r) co_return Fail(r.error());
  co_return out;
}

// The carrier writes of a client session under a fixed scheme: packet 1
// holds settings, open and the first data, padded to its size; a size that
// the rest fits into without room for a padding header leaves the bytes
// as they are and pure padding follows; the mark skips while data remains;
// from Stop on writes leave whole, a long stream write as one.
TEST(AnyTLSSession, CarrierWriteShapes) {
  Await([]() -> Task<void> {
    auto pair = co_await MakeTcpPair();
    auto rec = std::make_shared<RecordingConn>(pair.a);
    // The same scheme on both sides: the server pushes none.
    const std::string scheme = "stop=4\n1=150-150\n2=9-9,500-500\n3=c,20-20";
    auto client = Session::NewClientSession(rec, Scheme(scheme), "meta");
    auto server = Session::NewServerSession(pair.b, EchoStreams, Scheme(scheme));
    async::Spawn(pair.b->GetExecutor(), [](SessionPtr s) -> Task<void> {
      co_await s->Run();
      (void)s->Close();
    }(server));
    co_await client->Run();
    EXPECT_TRUE(rec->Take().empty());  // settings are held back
    auto st = co_await client->OpenStream();
    CO_ASSERT_OK(st);
    EXPECT_TRUE(rec->Take().empty());
    net::ConnPtr c = *st;
    CO_ASSERT_OK(co_await c->Write(Bytes("hello")));
    EXPECT_EQ(rec->Take(), std::vector<size_t>{150});
    CO_ASSERT_EQ(*(co_await ReadN(c, 5)), "hello");
    CO_ASSERT_OK(co_await c->Write(Bytes("ab")));  // a 9-byte frame
    EXPECT_EQ(rec->Take(), (std::vector<size_t>{9, 507}));
    CO_ASSERT_EQ(*(co_await ReadN(c, 2)), "ab");
    std::string thirty(30, 'z');
    CO_ASSERT_OK(co_await c->Write(Bytes(thirty)));
    EXPECT_EQ(rec->Take(), (std::vector<size_t>{20, 17}));
    CO_ASSERT_EQ(*(co_await ReadN(c, 30)), thirty);
    auto empty = co_await c->Write({});
    CO_ASSERT_OK(empty);
    EXPECT_EQ(*empty, 0u);
    EXPECT_TRUE(rec->Take().empty());
    std::string big(70000, 'q');
    for (size_t i = 0; i < big.size(); i++) big[i] = char('a' + i % 26);
    CO_ASSERT_OK(co_await c->Write(Bytes(big)));
    EXPECT_EQ(rec->Take(), std::vector<size_t>{70014});
    CO_ASSERT_EQ(*(co_await ReadN(c, big.size())), big);
    EXPECT_EQ(client->PeerVersion(), 2);
    (void)client->Close();
    EXPECT_TRUE(Is(client->Close().error(), net::deadline::ErrClosedPipe()));
  }());
}

Task<Result<std::string>> EchoRound(net::ConnPtr c, std::string data) {
  auto w = co_await c->Write(Bytes(data));
  if (!w) co_return Fail(w.error());
  co_return co_await ReadN(c, data.size());
}

// Streams of one session written and read from another loop than the
// carrier's, four at once: their writes hop to the carrier's loop and take
// its lock, the receive task hands data over through each stream's pipe.
TEST(AnyTLSSession, StreamsFromAnotherLoop) {
  Await([]() -> Task<void> {
    auto pair = co_await MakeTcpPair();
    auto client = Session::NewClientSession(pair.a, std::make_shared<PaddingRef>());
    auto server = Session::NewServerSession(pair.b, EchoStreams, std::make_shared<PaddingRef>());
    async::Spawn(pair.b->GetExecutor(), [](SessionPtr s) -> Task<void> {
      co_await s->Run();
      (void)s->Close();
    }(server));
    co_await client->Run();
    std::vector<std::string> data;
    std::vector<std::unique_ptr<Started<Result<std::string>>>> rounds;
    auto other = zarvo::testing::TestRuntime().ExecutorAt(1);
    for (int i = 0; i < 4; i++) {
      auto st = co_await client->OpenStream();
      CO_ASSERT_OK(st);
      std::string d(100000 + i, '\0');
      for (size_t k = 0; k < d.size(); k++) d[k] = char('a' + (k * 7 + i) % 26);
      data.push_back(d);
      rounds.push_back(std::make_unique<Started<Result<std::string>>>(other, EchoRound(*st, d)));
    }
    for (size_t i = 0; i < rounds.size(); i++) {
      auto got = co_await rounds[i]->Get();
      CO_ASSERT_OK(got);
      EXPECT_TRUE(*got == data[i]) << i;
    }
    (void)client->Close();
  }());
}

struct Opened {
  std::mutex mu;
  std::vector<StreamPtr> streams;
  async::Notifier changed;
  // The n-th stream the peer opened (from 0), once it is there.
  Task<StreamPtr> Nth(size_t n) {
    for (;;) {
      uint64_t gen = changed.Generation();
      {
        std::lock_guard lk(mu);
        if (streams.size() > n) co_return streams[n];
      }
      co_await changed.Wait(gen);
    }
  }
  // The streams hold their session, which holds this list: break the ring.
  void Clear() {
    std::lock_guard lk(mu);
    streams.clear();
  }
  size_t Count() {
    std::lock_guard lk(mu);
    return streams.size();
  }
};

struct ServerPeer {
  SessionPtr server;
  net::ConnPtr raw;  // the scripted client's end
  std::shared_ptr<Opened> opened = std::make_shared<Opened>();
};

Task<ServerPeer> StartServer() {
  auto pair = co_await MakeTcpPair();
  ServerPeer p;
  p.raw = pair.a;
  auto opened = p.opened;
  p.server = Session::NewServerSession(
      pair.b,
      [opened](StreamPtr s) {
        {
          std::lock_guard lk(opened->mu);
          opened->streams.push_back(std::move(s));
        }
        opened->changed.Notify();
      },
      std::make_shared<PaddingRef>());
  async::Spawn(pair.b->GetExecutor(), [](SessionPtr s) -> Task<void> {
    co_await s->Run();
    (void)s->Close();
  }(p.server));
  co_return p;
}

TEST(AnyTLSSession, ServerRefusesAnOpenBeforeSettings) {
  Await([]() -> Task<void> {
    auto p = co_await StartServer();
    // Settings without data do not count.
    auto bytes = Frame(frameSettings, 0);
    auto open = Frame(frameOpen, 1);
    bytes.insert(bytes.end(), open.begin(), open.end());
    CO_ASSERT_OK(co_await p.raw->Write(bytes));
    auto f = co_await ReadFrame(p.raw);
    CO_ASSERT_OK(f);
    EXPECT_EQ(f->cmd, frameAlert);
    EXPECT_EQ(f->data, "client did not send its settings");
    uint8_t b[1];
    auto end = co_await p.raw->Read(b);
    EXPECT_FALSE(end);
    EXPECT_EQ(p.opened->Count(), 0u);
  }());
}

// What our client never sends: version 1, unknown commands with a length,
// data for unknown ids, pings, a repeated open.
TEST(AnyTLSSession, ServerWithAScriptedClient) {
  Await([]() -> Task<void> {
    auto p = co_await StartServer();
    std::vector<uint8_t> bytes;
    auto add = [&](std::vector<uint8_t> f) { bytes.insert(bytes.end(), f.begin(), f.end()); };
    add(Frame(11, 0, {}, 5));          // header only
    add(Frame(frameData, 9, "lost"));  // unknown id: dropped
    add(Frame(framePadding, 0, std::string(3, '\0')));
    add(Frame(frameSettings, 0, "v=1\npadding-md5=00"));
    add(Frame(framePing, 7, {}, 4));  // no data read
    add(Frame(frameOpen, 1, {}, 9));
    add(Frame(frameOpen, 1));  // already open: ignored
    add(Frame(frameData, 1, "hi"));
    CO_ASSERT_OK(co_await p.raw->Write(bytes));
    auto scheme = co_await ReadFrame(p.raw);
    CO_ASSERT_OK(scheme);
    EXPECT_EQ(scheme->cmd, framePaddingScheme);
    EXPECT_EQ(scheme->data, DefaultPaddingScheme());
    auto pong = co_await ReadFrame(p.raw);  // no server settings for version 1
    CO_ASSERT_OK(pong);
    EXPECT_EQ(pong->cmd, framePong);
    EXPECT_EQ(pong->sid, 7u);
    // The stream's data waits in the pipe for its reader.
    StreamPtr st = co_await p.opened->Nth(0);
    CO_ASSERT_EQ(*(co_await ReadN(st, 2)), "hi");
    EXPECT_EQ(p.server->PeerVersion(), 0);
    CO_ASSERT_OK(co_await st->HandshakeSuccess());  // writes nothing for version 1
    CO_ASSERT_OK(co_await st->Write(Bytes("back")));
    auto data = co_await ReadFrame(p.raw);
    CO_ASSERT_OK(data);
    EXPECT_EQ(data->cmd, frameData);
    EXPECT_EQ(data->data, "back");
    // The peer's close: reads end with the closed-connection error.
    auto fin = Frame(frameClose, 1);
    CO_ASSERT_OK(co_await p.raw->Write(fin));
    uint8_t b[4];
    auto r = co_await st->Read(b);
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), errs::Closed()));
    EXPECT_EQ(p.opened->Count(), 1u);  // the repeated open made none
    (void)p.server->Close();
    p.opened->Clear();
  }());
}

TEST(AnyTLSSession, ServerAnswersVersionTwo) {
  Await([]() -> Task<void> {
    auto p = co_await StartServer();
    std::string settings = "v=2\nclient=x\npadding-md5=" + Md5Hex(DefaultPaddingScheme());
    auto bytes = Frame(frameSettings, 0, settings);
    auto open = Frame(frameOpen, 1);
    bytes.insert(bytes.end(), open.begin(), open.end());
    CO_ASSERT_OK(co_await p.raw->Write(bytes));
    auto ss = co_await ReadFrame(p.raw);  // same scheme: no push
    CO_ASSERT_OK(ss);
    EXPECT_EQ(ss->cmd, frameServerSettings);
    EXPECT_EQ(ss->data, "v=2");
    StreamPtr st = co_await p.opened->Nth(0);
    CO_ASSERT_OK(co_await st->HandshakeFailure(Error("dial failed")));
    CO_ASSERT_OK(co_await st->HandshakeSuccess());  // reported once only
    auto res = co_await ReadFrame(p.raw);
    CO_ASSERT_OK(res);
    EXPECT_EQ(res->cmd, frameOpenResult);
    EXPECT_EQ(res->data, "dial failed");
    // A local close tells the peer; a second close sends nothing.
    auto c1 = co_await st->CloseWithError(net::deadline::ErrClosedPipe());
    CO_ASSERT_OK(c1);
    auto fin = co_await ReadFrame(p.raw);
    CO_ASSERT_OK(fin);
    EXPECT_EQ(fin->cmd, frameClose);
    auto c2 = co_await st->CloseWithError(Error("other"));
    EXPECT_TRUE(Is(c2.error(), net::deadline::ErrClosedPipe()));
    (void)p.server->Close();
    p.opened->Clear();
  }());
}

struct ClientPeer {
  SessionPtr client;
  net::ConnPtr raw;  // the scripted server's end
  PaddingRefPtr padding;
};

Task<ClientPeer> StartClient() {
  auto pair = co_await MakeTcpPair();
  ClientPeer p;
  p.raw = pair.b;
  p.padding = std::make_shared<PaddingRef>();
  p.client = Session::NewClientSession(pair.a, p.padding);
  co_await p.client->Run();
  co_return p;
}

TEST(AnyTLSSession, ClientWithAScriptedServer) {
  Await([]() -> Task<void> {
    auto p = co_await StartClient();
    auto st = co_await p.client->OpenStream();
    CO_ASSERT_OK(st);
    CO_ASSERT_OK(co_await (*st)->Write(Bytes("dst")));
    auto settings = co_await ReadUntil(p.raw, frameSettings);
    CO_ASSERT_OK(settings);
    auto m = StringMapFromBytes(settings->data);
    EXPECT_EQ(m["v"], "2");
    EXPECT_EQ(m["padding-md5"], p.padding->Load()->Md5());
    auto before = p.padding->Load();
    std::vector<uint8_t> bytes;
    auto add = [&](std::vector<uint8_t> f) { bytes.insert(bytes.end(), f.begin(), f.end()); };
    add(Frame(framePaddingScheme, 0, "no stop here"));  // kept: warning only
    add(Frame(frameServerSettings, 0, "v=1"));
    add(Frame(frameAlert, 0));  // without text: ignored
    add(Frame(frameData, 1, "answer"));
    add(Frame(frameOpenResult, 1, "refused"));
    CO_ASSERT_OK(co_await p.raw->Write(bytes));
    CO_ASSERT_EQ(*(co_await ReadN(*st, 6)), "answer");
    uint8_t b[4];
    auto r = co_await (*st)->Read(b);
    CO_ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), "remote: refused");
    EXPECT_EQ(p.padding->Load(), before);
    EXPECT_EQ(p.client->PeerVersion(), 1);
    // Version 1: no open-result watch; an alert with text ends the session.
    auto st2 = co_await p.client->OpenStream();
    CO_ASSERT_OK(st2);
    auto alert = Frame(frameAlert, 0, "go away");
    CO_ASSERT_OK(co_await p.raw->Write(alert));
    auto r2 = co_await (*st2)->Read(b);
    CO_ASSERT_FALSE(r2);
    EXPECT_TRUE(Is(r2.error(), errs::Closed()));
    EXPECT_TRUE(p.client->IsClosed());
    auto st3 = co_await p.client->OpenStream();
    EXPECT_TRUE(Is(st3.error(), net::deadline::ErrClosedPipe()));
  }());
}

// A version 2 server that never answers the open of a second stream: the
// client's watch closes the whole session.
TEST(AnyTLSSession, UnansweredOpenClosesTheSession) {
  Await([]() -> Task<void> {
    auto p = co_await StartClient();
    auto first = co_await p.client->OpenStream();
    CO_ASSERT_OK(first);
    CO_ASSERT_OK(co_await (*first)->Write(Bytes("a")));
    auto data = co_await ReadUntil(p.raw, frameData);
    CO_ASSERT_OK(data);
    // Frames are handled in order: once the data arrived, so had the
    // server settings.
    auto answer = Frame(frameServerSettings, 0, "v=2");
    auto more = Frame(frameData, 1, "x");
    answer.insert(answer.end(), more.begin(), more.end());
    CO_ASSERT_OK(co_await p.raw->Write(answer));
    CO_ASSERT_EQ(*(co_await ReadN(*first, 1)), "x");
    EXPECT_EQ(p.client->PeerVersion(), 2);
    auto second = co_await p.client->OpenStream();
    CO_ASSERT_OK(second);
    uint8_t b[4];
    auto r = co_await (*second)->Read(b);  // ends when the watch fires
    CO_ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), errs::Closed()));
    EXPECT_TRUE(p.client->IsClosed());
  }());
}

}  // namespace
}  // namespace zarvo::anytls
