// A test-only outbound kind: a SOCKS5 client on the engine's handshake,
// registered through the type table with one line, to dial through a real
// SOCKS server (dante) before the protocol outbounds exist.
#pragma once

#include "engine/adapter/adapter.h"
#include "engine/transport/socks5/socks5.h"

namespace zarvo::adapter::testing {

// Settings that TestSocks turns into its base options and its dialer. DialContext opens a TCP
// connection to the configured server, runs the SOCKS5 handshake on it for the address in the
// metadata, and wraps the result as an outbound connection. The kind is registered under
// "test-socks5" only once RegisterTestSocks has been called, so a test must call it before it uses
// that type name.
struct TestSocksOption {
  outbound::BasicOption Basic;
  std::string Name;
  std::string Server;
  int Port = 0;
  static const structure::RecordInfo& Fields() {
    using S = TestSocksOption;
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const structure::RecordInfo info("TestSocksOption",
                                            {
                                                structure::Embed<&S::Basic>("BasicOption"),
                                                structure::Field<&S::Name>("Name", R"(proxy:"name")"),
                                                structure::Field<&S::Server>("Server", R"(proxy:"server")"),
                                                structure::Field<&S::Port>("Port", R"(proxy:"port")"),
                                            });
    return info;
  }
};

class TestSocks final : public outbound::Base {
 public:
  explicit TestSocks(const TestSocksOption& o)
      : Base([&] {
          // The base is initialised before the constructor body runs, so its options are assembled
          // in a lambda that is called at once.
          outbound::BaseOption b;
          b.Name = o.Name;
          b.Addr = netip::JoinHostPort(o.Server, std::to_string(o.Port));
          b.Type = constant::AdapterType::Socks5;
          b.ProviderName = o.Basic.ProviderName;
          b.TFO = o.Basic.TFO;
          b.MPTCP = o.Basic.MPTCP;
          b.Interface = o.Basic.Interface;
          b.RoutingMark = o.Basic.RoutingMark;
          b.Prefer = o.Basic.IPVersion;
          b.DialerProxy = o.Basic.DialerProxy;
          return b;
        }()) {
    dialer_ = o.Basic.NewDialer(DialOptions());
  }

  Task<Result<constant::ConnPtr>> DialContext(Context ctx, MetadataPtr metadata) override {
    std::string network = "tcp";
    // A copy, so that the move into the dial leaves addr_ intact for later dials.
    std::string server = addr_;
    auto c = co_await dialer_->DialContext(ctx, std::move(network), std::move(server));
    if (!c) co_return Fail(c.error());
    auto target = socks5::ParseAddr(metadata->RemoteAddress());
    auto h = co_await socks5::ClientHandshake(*c, std::move(target), socks5::kCmdConnect, std::nullopt);
    // Until NewConn wraps it, the raw connection belongs to this function, so a failed handshake
    // closes it here before passing the error on.
    if (!h) {
      (*c)->Close();
      co_return Fail(h.error());
    }
    co_return outbound::NewConn(*c, *this);
  }
};

// The one line that adds the kind.
inline void RegisterTestSocks() {
  RegisterProxyType("test-socks5", Kind<TestSocksOption>([](const TestSocksOption& o) -> Result<outbound::ProxyAdapterPtr> {
                      return std::make_shared<TestSocks>(o);
                    }));
}

}  // namespace zarvo::adapter::testing
