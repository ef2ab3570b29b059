// The stream services' first-flight decoding, `Service::NewConnection`, on
// any bytes as a client's whole stream: the first byte picks the service
// and how the rest reaches it. "none" reads the rest as the plain request
// (address, then payload); aes-128-gcm and 2022-blake3-aes-128-gcm read it
// as the wire (salt, sealed lengths and chunks, as a prober sends them); a
// sealed 2022 form has our own client put a request for the rest's first
// bytes as a host name, with the remainder as its payload, so the fuzzer
// reaches what follows a header that opens. Flows handed on are read to
// their end. Never a crash or a hang; no byte is written back to a client
// whose request did not open.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "engine/common/async/runtime.h"
#include "lib/shadowsocks/method.h"
#include "lib/shadowsocks/service.h"
#include "tests/support/input_conn.h"

using namespace zarvo;

namespace {

constexpr const char* kKey = "AAECAwQFBgcICQoLDA0ODw==";
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));

class Flows final : public net::FlowHandler {
 public:
  net::Task<Result<void>> NewConnection(async::Context, net::ConnPtr c, net::ProtocolMetadata md) override {
    if (!md.Destination.IsValid()) std::abort();
    handed = true;
    std::vector<uint8_t> buf(512);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      if (*n > buf.size()) std::abort();
    }
    c->Close();
    co_return Result<void>{};
  }
  net::Task<Result<void>> NewPacketConnection(async::Context, net::PacketConnPtr pc,
                                              net::ProtocolMetadata) override {
    handed = true;
    pc->Close();
    co_return Result<void>{};
  }
  void NewError(async::Context, const Error&) override {}
  bool handed = false;
};

net::Task<void> Send(net::ConnPtr c, std::vector<uint8_t> p) { (void)co_await c->Write(p); }

// The client's first write through our own 2022 client: the request for
// host:80 and the payload, as it leaves on the wire.
std::vector<uint8_t> Sealed(boost::asio::io_context& io, std::string host, std::vector<uint8_t> payload) {
  auto m = shadowsocks::Method::New("2022-blake3-aes-128-gcm", kKey, [] { return kNow; });
  if (!m) std::abort();
  auto out = std::make_shared<zarvo::testing::InputConn>(io.get_executor(), std::vector<uint8_t>{});
  auto c = (*m)->DialEarlyConn(out, netip::Destination::Name(std::move(host), 80));
  async::Spawn(io.get_executor(), Send(c, std::move(payload)));
  io.run();
  io.restart();
  return std::vector<uint8_t>(out->out.begin(), out->out.end());
}

net::Task<void> Serve(shadowsocks::ServicePtr svc, net::ConnPtr c) {
  net::ProtocolMetadata md{"shadowsocks", netip::Destination(*netip::ParseAddrPort("198.51.100.7:4000")), {}};
  auto served = svc->NewConnection(async::Context::Background(), c, std::move(md));
  (void)co_await std::move(served);
  c->Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // Everything runs here, on this thread: the input's reads never wait.
  boost::asio::io_context io;
  const uint8_t mode = data[0] % 4;
  std::vector<uint8_t> rest(data + 1, data + size);
  static const char* const kMethods[] = {"none", "aes-128-gcm", "2022-blake3-aes-128-gcm", "2022-blake3-aes-128-gcm"};
  if (mode == 3 && !rest.empty()) {
    const auto host = rest.begin() + 1;
    const auto payload = host + static_cast<std::ptrdiff_t>(std::min<size_t>(rest[0], rest.size() - 1));
    rest = Sealed(io, std::string(host, payload), std::vector<uint8_t>(payload, rest.end()));
  }
  auto flows = std::make_shared<Flows>();
  shadowsocks::ServiceOptions o{.handler = flows, .now = [] { return kNow; }};
  auto svc = shadowsocks::NewService(kMethods[mode], mode >= 2 ? kKey : "pw", std::move(o));
  if (!svc) std::abort();
  auto conn = std::make_shared<zarvo::testing::InputConn>(io.get_executor(), std::move(rest));
  async::Spawn(io.get_executor(), Serve(*svc, conn));
  // Every read ends (the input, then its end), so the service ends: a
  // service that hung would be libFuzzer's -timeout finding.
  io.run();
  if (!flows->handed && !conn->out.empty()) std::abort();
  return 0;
}
