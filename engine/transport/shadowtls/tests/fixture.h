// The loopback set-up of the end-to-end tests: nginx as the cover site
// (one TLS 1.3-only and one TLS 1.2-only server for "cover.test", a
// certificate from a test CA), our ShadowTLS server on a port of its own
// with an echo behind it, and the dialler it reaches the cover site with.
#pragma once

#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/common/async/notifier.h"
#include "engine/common/net/tcp.h"
#include "engine/transport/shadowtls/shadowtls.h"
#include "lib/tls/tlsengine/tests/fixtures.h"
#include "tests/support/coro.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"

namespace zarvo::shadowtls::testutil {

inline constexpr const char* kCoverHost = "cover.test";
inline constexpr const char* kCoverBody = "the cover site\n";

class Cover {
 public:
  // Starts nginx; nothing when it could not start (the test then fails).
  // The TLS 1.3 site speaks HTTP/2 beside HTTP/1.1, as real cover sites
  // do (a gRPC client offers "h2" alone, and a site without it refuses
  // that hello); the TLS 1.2 site, which the version 2 tests use, does not
  // (its HTTP/2 preface would reach a version 2 client ahead of the inner
  // data).
  static std::unique_ptr<Cover> Start() {
    auto c = std::unique_ptr<Cover>(new Cover());
    const auto& d = c->dir_.path();
    using tlsengine::fixtures::Sh;
    if (!tlsengine::fixtures::MakeTestPki(d, "Zarvo-ShadowTLS-CA",
                                          {{"cover", tlsengine::fixtures::kKeyP256, kCoverHost}}))
      return nullptr;
    if (Sh("mkdir -p " + d + "/www") != 0) return nullptr;
    std::ofstream(c->dir_.File("www/index.txt")) << kCoverBody;
    // A port taken between the probe and nginx's bind: try again.
    for (int attempt = 0; attempt < 3; ++attempt) {
      c->port13 = zarvo::testing::FreeTcpPort();
      c->port12 = zarvo::testing::FreeTcpPort();
      if (c->port12 == c->port13) continue;
      std::string server = fmt::format(R"(
    ssl_certificate {0}/cover.pem;
    ssl_certificate_key {0}/cover.key;
    root {0}/www;
    location / {{ try_files /index.txt =404; }})",
                                       d);
      std::ofstream(c->dir_.File("nginx.conf"))
          << zarvo::testing::NginxConfig(d, fmt::format(R"(
  server {{
    listen 127.0.0.1:{0} ssl http2;
    ssl_protocols TLSv1.3;{2}
  }}
  server {{
    listen 127.0.0.1:{1} ssl;
    ssl_protocols TLSv1.2;{2}
  }})",
                                                        c->port13, c->port12, server));
      auto p = zarvo::testing::Peer::Start(
          {"nginx", "-p", d + "/", "-c", d + "/nginx.conf", "-e", d + "/error.log"},
          c->dir_.File("nginx.out"));
      if (p && zarvo::testing::WaitForTcpPort(c->port13, std::chrono::seconds(5)) &&
          zarvo::testing::WaitForTcpPort(c->port12, std::chrono::seconds(5)) && p->Running()) {
        c->nginx_.emplace(std::move(*p));
        return c;
      }
    }
    return nullptr;
  }
  std::string CAFile() const { return dir_.File("ca.pem"); }
  std::string Addr(bool tls13) const { return "127.0.0.1:" + std::to_string(tls13 ? port13 : port12); }

  uint16_t port13 = 0, port12 = 0;

 private:
  Cover() = default;
  zarvo::testing::TempDir dir_;
  std::optional<zarvo::testing::Peer> nginx_;
};

// A dialler that reaches every address at `target` and keeps what it was
// asked for.
struct RecordingDialer {
  std::string target;
  std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

  DialFunc Func() const {
    return [t = target, mu = mu, asked = asked](Context, std::string,
                                                std::string address) -> Task<Result<net::ConnPtr>> {
      {
        std::lock_guard lk(*mu);
        asked->push_back(address);
      }
      return Dial(t);
    };
  }
  std::vector<std::string> Asked() const {
    std::lock_guard lk(*mu);
    return *asked;
  }
  static Task<Result<net::ConnPtr>> Dial(std::string target) {
    auto ap = netip::ParseAddrPort(target);
    if (!ap) co_return Fail(ap.error());
    auto c = co_await net::DialTcp(*ap);
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(*c);
  }
};

// Our ShadowTLS server on 127.0.0.1: each connection runs Server, then
// echoes what the inner connection carries. Every outcome is kept.
class EchoServer {
 public:
  struct Outcome {
    Result<void> result;
    std::string user;
    bool hasUser = false;
  };

  static std::shared_ptr<EchoServer> Start(net::Executor ex, std::shared_ptr<const ServerConfig> cfg) {
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    if (!l) return nullptr;
    auto s = std::shared_ptr<EchoServer>(new EchoServer());
    s->cfg_ = std::move(cfg);
    s->listener_ = std::move(*l);
    s->port = s->listener_->Addr().port();
    async::Spawn(ex, AcceptLoop(s));
    return s;
  }
  ~EchoServer() { listener_->Close(); }
  void Stop() { listener_->Close(); }

  // The outcome of the next connection's handshake.
  Task<Outcome> Next() {
    for (;;) {
      uint64_t gen = notify_.Generation();
      {
        std::lock_guard lk(mu_);
        if (!outcomes_.empty()) {
          Outcome o = std::move(outcomes_.front());
          outcomes_.pop_front();
          co_return o;
        }
      }
      co_await notify_.Wait(gen);
    }
  }

  uint16_t port = 0;

 private:
  EchoServer() = default;
  static Task<void> AcceptLoop(std::shared_ptr<EchoServer> s) {
    for (;;) {
      auto c = co_await s->listener_->Accept();
      if (!c) co_return;
      async::Spawn((*c)->GetExecutor(), Serve(s, *c));
    }
  }
  static Task<void> Serve(std::shared_ptr<EchoServer> s, net::ConnPtr c) {
    Context bg = Context::Background();
    auto r = co_await Server(bg, c, s->cfg_);
    Outcome o{r ? Result<void>{} : Result<void>(Fail(r.error())), "", false};
    if (r) std::tie(o.user, o.hasUser) = UserFromConn(r->get());
    {
      std::lock_guard lk(s->mu_);
      s->outcomes_.push_back(std::move(o));
    }
    s->notify_.Notify();
    if (!r) {
      c->Close();
      co_return;
    }
    net::ConnPtr inner = *r;
    std::vector<uint8_t> buf(20000);
    for (;;) {
      auto n = co_await inner->Read(buf);
      if (!n) break;
      auto w = co_await inner->Write(net::ConstBytes(buf).first(*n));
      if (!w) break;
    }
    inner->Close();
  }

  std::shared_ptr<const ServerConfig> cfg_;
  std::unique_ptr<net::TcpListener> listener_;
  std::mutex mu_;
  std::deque<Outcome> outcomes_;
  async::Notifier notify_;
};

}  // namespace zarvo::shadowtls::testutil
