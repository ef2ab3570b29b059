// An in-test DNS-over-QUIC server on our QUIC endpoint: each stream's
// query (length-prefixed, ended by FIN) goes to a plain upstream over UDP
// (dnsmasq) and its answer comes back the same way. Some names get faulty
// answers instead.
#pragma once

#include <atomic>
#include <mutex>

#include "engine/common/net/udp.h"
#include "engine/dns/exchange.h"
#include "lib/quic/io/io.h"
#include "lib/tls/tlsengine/tests/selfsigned.h"

namespace zarvo::dns::testutil {

// Names with a scripted answer: "empty.test." gets length 0,
// "short.test." a length of 100 and 5 bytes, "garbage.test." three bytes
// that are no DNS message, "hold.test." nothing at all.
class DoQServer {
 public:
  // Listens on port 0, so the system picks a free port and Addr() is the way to learn it. Returns
  // null when the UDP socket can't be opened. The accept loop runs on ex.
  static std::shared_ptr<DoQServer> Start(net::Executor ex, std::string upstream,
                                          std::vector<std::string> alpn = {"doq"}) {
    auto pc = net::UdpConn::Listen(ex, *netip::ParseAddrPort("127.0.0.1:0"));
    if (!pc) return nullptr;
    quic::EndpointConfig ec;
    // Made once per process and shared by each server started in it. It is self-signed, so a
    // client that verifies certificates would refuse it.
    static auto cert = tlsengine::fixtures::MakeSelfSigned("P-256", "doq.test").ServerCert();
    ec.tls.certificates = {cert};
    ec.tls.alpn = std::move(alpn);
    auto s = std::make_shared<DoQServer>();
    s->ep_ = quicio::Endpoint::Listen(*pc, ec);
    s->upstream_ = NewClient(std::move(upstream), nullptr, "udp", {}, nullptr, "");
    async::Spawn(ex, AcceptLoop(s));
    return s;
  }
  ~DoQServer() { ep_->Close(); }

  netip::AddrPort Addr() const { return ep_->Addr(); }
  std::atomic<int> connections{0};
  std::atomic<int> queries_with_nonzero_id{0};
  std::atomic<int> held{0};  // "hold.test." queries left unanswered

 private:
  static async::Task<void> AcceptLoop(std::shared_ptr<DoQServer> self) {
    for (;;) {
      auto acc = self->ep_->Accept();
      auto c = co_await std::move(acc);
      if (!c) co_return;
      // Raised before any stream of the connection is served, so a test that already has an answer
      // finds its connection counted.
      ++self->connections;
      async::Spawn((*c)->GetExecutor(), Streams(self, *c));
    }
  }
  static async::Task<void> Streams(std::shared_ptr<DoQServer> self, std::shared_ptr<quicio::Connection> c) {
    for (;;) {
      auto acc = c->AcceptStream(true);
      auto s = co_await std::move(acc);
      if (!s) co_return;
      // Each stream gets its own coroutine, so a slow or held query doesn't block later ones on
      // the same connection.
      async::Spawn(c->GetExecutor(), Answer(self, *s));
    }
  }
  static async::Task<void> Answer(std::shared_ptr<DoQServer> self, std::shared_ptr<quicio::Stream> s) {
    std::vector<uint8_t> in, buf(4096);
    for (;;) {
      auto rd = s->Read(buf);
      auto n = co_await std::move(rd);
      if (!n) {
        // EOF is the client's FIN and ends the query; any other read error, such as a reset, drops
        // it without an answer.
        if (!Is(n.error(), errs::EOF_())) co_return;
        break;
      }
      in.insert(in.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    // The prefix must match the remaining bytes exactly: a 29-byte query arrives as 31 bytes
    // starting 0, 29. Missing or extra bytes get no answer.
    if (in.size() < 2 || (size_t{in[0]} << 8 | in[1]) != in.size() - 2) co_return;
    auto q = dnsmsg::Unpack(std::span<const uint8_t>(in).subspan(2));
    if (!q || q->question.empty()) co_return;
    if (q->id != 0) ++self->queries_with_nonzero_id;
    const std::string name = q->question[0].name;
    std::vector<uint8_t> out;
    if (name == "hold.test.") {
      std::lock_guard lk(self->mu_);
      // The stream is stored before held goes up, so a test that sees the count knows the stream
      // is already kept.
      self->held_.push_back(s);
      ++self->held;
      co_return;
    } else if (name == "empty.test.") {
      out = {0, 0};
    } else if (name == "short.test.") {
      out = {0, 100, 1, 2, 3, 4, 5};
    } else if (name == "garbage.test.") {
      out = {0, 3, 0xff, 0xff, 0xff};
    } else {
      auto ex = self->upstream_->ExchangeContext(async::Context::Background(), *q);
      auto a = co_await std::move(ex);
      if (!a) co_return;
      auto packed = dnsmsg::Pack(*a);
      if (!packed) co_return;
      // High byte of the length first: a 300-byte answer starts with 1, 44.
      out = {static_cast<uint8_t>(packed->size() >> 8), static_cast<uint8_t>(packed->size())};
      out.insert(out.end(), packed->begin(), packed->end());
    }
    auto w = s->Write(out);
    if (!co_await std::move(w)) co_return;
    // The FIN marks the end of the answer; for "short.test." it is what tells the client that the
    // other 95 bytes won't come.
    auto cw = s->CloseWrite();
    (void)co_await std::move(cw);
  }

  std::shared_ptr<quicio::Endpoint> ep_;
  ClientPtr upstream_;
  std::mutex mu_;
  // Guarded by mu_, as streams of different connections may be answered on different executors.
  std::vector<std::shared_ptr<quicio::Stream>> held_;
};

}  // namespace zarvo::dns::testutil
