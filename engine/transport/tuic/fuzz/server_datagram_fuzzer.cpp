// Arbitrary datagrams and unidirectional-stream contents into the server's
// version handlers: an accepted version 5 and version 4 handler (their
// replies go out on a real loopback connection) and a rejected one (whose
// packets are dropped). Nothing crashes, hangs or grows without bound.
#include <future>

#include "engine/common/async/runtime.h"
#include "engine/common/net/udp.h"
#include "engine/transport/tuic/common/quic.h"
#include "engine/transport/tuic/tuic.h"
#include "lib/quic/io/io.h"
#include "lib/tls/tlsengine/tests/selfsigned.h"

using namespace zarvo;
using namespace zarvo::tuic;

namespace {

// The first byte is 7 and the other fifteen are zero. The same id is registered in the version 5
// users and sent in both the good and the wrong authentication.
const std::array<uint8_t, 16> kUser = {7};

// Gives DialQuic a loopback socket on a port the system picks, whatever remote address it asks
// for. Streams are refused because the QUIC dial needs only ListenPacket.
class Dialer final : public constant::Dialer {
 public:
  explicit Dialer(async::Executor ex) : ex_(std::move(ex)) {}
  async::Task<Result<net::ConnPtr>> DialContext(async::Context, std::string, std::string) override {
    co_return Fail(Error("none"));
  }
  async::Task<Result<net::PacketConnPtr>> ListenPacket(async::Context, std::string, std::string,
                                                       netip::AddrPort) override {
    auto pc = net::UdpConn::Listen(ex_, {netip::Addr::V4Loopback(), 0});
    if (!pc) co_return Fail(pc.error());
    co_return net::PacketConnPtr(*pc);
  }

 private:
  async::Executor ex_;
};

// Drives a task from ordinary blocking code: it is spawned on ex and the calling thread waits for
// its value. Call it from outside ex, since blocking the executor's own thread would hold up the
// task being waited for.
template <class T>
T Run(const async::Executor& ex, async::Task<T> t) {
  std::promise<T> done;
  // The lambda captures nothing on purpose. The task and the promise pointer travel as parameters,
  // which the coroutine frame keeps, while the closure object itself is gone once this statement
  // ends.
  async::Spawn(ex, [](async::Task<T> t, std::promise<T>* p) -> async::Task<void> {
    p->set_value(co_await std::move(t));
  }(std::move(t), &done));
  return done.get_future().get();
}

// The fixture behind all inputs: one server endpoint, a client connection to it, and three
// handlers whose authentication is settled before the first input arrives. The runtime is declared
// first because the constructor already runs tasks on it.
struct World {
  async::Runtime rt{1};
  std::shared_ptr<quicio::Endpoint> ep;
  types::QuicConnPtr accepted, client;
  types::ServerHandlerPtr v5ok, v4ok, rejected;

  World() {
    auto pc = net::UdpConn::Listen(rt.ExecutorAt(0), {netip::Addr::V4Loopback(), 0});
    quic::EndpointConfig ec;
    ec.tls.certificates = {tlsengine::fixtures::MakeSelfSigned("P-256").ServerCert()};
    ec.tls.alpn = {"h3"};
    ec.connection.enable_datagrams = true;
    ep = quicio::Endpoint::Listen(*pc, ec);
    auto tls = std::make_shared<ssl::Config>();
    tls->ServerName = "fuzz.test";
    tls->InsecureSkipVerify = true;
    tls->NextProtos = {"h3"};
    quic::ConnectionConfig qc;
    qc.enable_datagrams = true;
    const std::string addr = "127.0.0.1:" + std::to_string(ep->Addr().port());
    client = *Run(rt.ExecutorAt(0), common::DialQuic(async::Context::Background(), addr, {},
                                                     std::make_shared<Dialer>(rt.ExecutorAt(0)), tls, qc, false, 0));
    accepted = *Run(rt.ExecutorAt(0), ep->Accept());
    auto drop = [](socks5::Addr, constant::UDPPacketPtr p, std::string) -> Result<void> {
      p->Drop();
      return {};
    };
    auto close = [](net::ConnPtr c, socks5::Addr, std::string) -> Result<void> {
      c->Close();
      return {};
    };
    auto o5 = std::make_shared<v5::ServerOption>();
    o5->HandleTcpFn = close;
    o5->HandleUdpFn = drop;
    o5->Users[kUser] = "pw";
    o5->FragmentBytes = 256 << 10;
    v5ok = v5::NewServerHandler(o5, accepted, utils::NewUUIDV4());
    // The token comes from the client end of the very connection v5ok serves. Version 5 derives it
    // from that TLS session, so a token made on another connection would not match.
    auto token = *Run(rt.ExecutorAt(0), v5::GenToken(client, kUser, "pw"));
    v5::AuthenticateCmd a{kUser, token};
    (void)Run(rt.ExecutorAt(0), v5ok->HandleUniStream(v5::EncodeAuthenticate(a)));
    auto o4 = std::make_shared<v4::ServerOption>();
    o4->HandleTcpFn = close;
    o4->HandleUdpFn = drop;
    o4->Tokens = {v4::GenTKN("t")};
    // Shares the accepted connection with v5ok, so replies from both handlers reach the same
    // client.
    v4ok = v4::NewServerHandler(o4, accepted, utils::NewUUIDV4());
    (void)Run(rt.ExecutorAt(0), v4ok->HandleUniStream(v4::EncodeAuthenticate(v4::GenTKN("t"))));
    // The rejected handler sits on a connection of its own, closed by the
    // rejection.
    auto other = *Run(rt.ExecutorAt(0), common::DialQuic(async::Context::Background(), addr, {},
                                                         std::make_shared<Dialer>(rt.ExecutorAt(0)), tls, qc, false, 0));
    auto otherAccepted = *Run(rt.ExecutorAt(0), ep->Accept());
    rejected = v5::NewServerHandler(o5, otherAccepted, utils::NewUUIDV4());
    // The user is known, but the token was not generated for this connection, so the refusal comes
    // from the token.
    v5::AuthenticateCmd wrong{kUser, {}};
    (void)Run(rt.ExecutorAt(0), rejected->HandleUniStream(v5::EncodeAuthenticate(wrong)));
    // Stops at once if the setup did not reach the intended states; otherwise inputs would
    // exercise the wrong paths unnoticed.
    if (!v5ok->AuthOk() || !v4ok->AuthOk() || rejected->AuthOk()) std::abort();
    (void)other;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first call and kept for the whole process, so handler state left by one input is
  // still there for the next.
  static World* w = new World();
  if (size == 0) return 0;
  // The first byte steers and the rest is payload. 0x81 is 129, which divides by 3, so v5ok gets a
  // stream; 0x05 leaves remainder 2 with the high bit clear, so the rejected handler gets a
  // datagram. A single-byte input delivers an empty payload.
  const uint8_t pick = data[0];
  std::vector<uint8_t> bytes(data + 1, data + size);
  types::ServerHandlerPtr h = pick % 3 == 0 ? w->v5ok : pick % 3 == 1 ? w->v4ok : w->rejected;
  if (pick & 0x80) {
    (void)Run(w->rt.ExecutorAt(0), h->HandleUniStream(std::move(bytes)));
  } else {
    (void)Run(w->rt.ExecutorAt(0), h->HandleMessage(std::move(bytes)));
  }
  return 0;
}
