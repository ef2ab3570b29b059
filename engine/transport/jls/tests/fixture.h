// The loopback set-up of the JLS tests: nginx as the real site
// ("cover.test", TLS 1.3 with h2, a test CA the engine's pool trusts, an
// access log of protocol, User-Agent and Cookie), our JLS server with an
// echo behind it, and diallers for its fallback.
#pragma once

#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/common/async/notifier.h"
#include "engine/common/net/handshake_listener.h"
#include "engine/common/net/tcp.h"
#include "engine/component/ca/ca.h"
#include "engine/transport/jls/jls.h"
#include "lib/tls/tlsengine/tests/fixtures.h"
#include "tests/support/coro.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"

namespace zarvo::jls::testutil {

inline constexpr const char* kSite = "cover.test";
inline constexpr const char* kSiteBody = "the real site\n";

class Site {
 public:
  static std::unique_ptr<Site> Start() {
    auto s = std::unique_ptr<Site>(new Site());
    const auto& d = s->dir_.path();
    namespace fx = tlsengine::fixtures;
    if (!fx::MakeTestPki(d, "Zarvo-JLS-CA", {{"site", fx::kKeyP256, kSite}})) return nullptr;
    if (fx::Sh("mkdir -p " + d + "/www") != 0) return nullptr;
    std::ofstream(s->dir_.File("www/index.txt")) << kSiteBody;
    auto servers = [&d](uint16_t port) {
      return fmt::format(R"(
  log_format jls '$server_protocol|$http_user_agent|$http_cookie';
  server {{
    listen 127.0.0.1:{0} ssl http2;
    ssl_protocols TLSv1.3;
    ssl_certificate {1}/site.pem;
    ssl_certificate_key {1}/site.key;
    access_log {1}/access.log jls;
    root {1}/www;
    location / {{ try_files /index.txt =404; }}
  }})",
                         port, d);
    };
    auto p = zarvo::testing::StartNginxServers(d, servers, &s->port);
    if (!p) return nullptr;
    s->nginx_.emplace(std::move(*p));
    // The engine's pool trusts the test CA, as a user's custom CA.
    if (!ca::AddCertificate(fx::ReadFile(s->CAFile()))) return nullptr;
    return s;
  }
  std::string CAFile() const { return dir_.File("ca.pem"); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }
  // The access log's lines so far.
  std::vector<std::string> Log() const {
    std::vector<std::string> out;
    std::ifstream f(dir_.File("access.log"));
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }

  uint16_t port = 0;

 private:
  Site() = default;
  zarvo::testing::TempDir dir_;
  std::optional<zarvo::testing::Peer> nginx_;
};

// Reaches `target` whatever it is asked for, and counts the dials.
struct FixedDialer {
  std::string target;
  std::shared_ptr<std::atomic<int>> dials = std::make_shared<std::atomic<int>>(0);

  DialFunc Func() const {
    return [t = target, n = dials](Context, std::string, std::string) -> Task<Result<net::ConnPtr>> {
      ++*n;
      return Dial(t);
    };
  }
  static Task<Result<net::ConnPtr>> Dial(std::string target) {
    auto ap = netip::ParseAddrPort(target);
    if (!ap) co_return Fail(ap.error());
    auto c = co_await net::DialTcp(*ap);
    if (!c) co_return Fail(c.error());
    co_return net::ConnPtr(*c);
  }
};

// Handshake outcomes in the order they end, awaited by the tests.
class Outcomes {
 public:
  struct Outcome {
    Result<void> result;
    std::string user;
    bool hasUser = false;
  };
  void Add(Outcome o) {
    {
      std::lock_guard lk(mu_);
      list_.push_back(std::move(o));
    }
    notify_.Notify();
  }
  Task<Outcome> Next() {
    for (;;) {
      uint64_t gen = notify_.Generation();
      {
        std::lock_guard lk(mu_);
        if (!list_.empty()) {
          Outcome o = std::move(list_.front());
          list_.pop_front();
          co_return o;
        }
      }
      co_await notify_.Wait(gen);
    }
  }

 private:
  std::mutex mu_;
  std::deque<Outcome> list_;
  async::Notifier notify_;
};

// Our JLS server on 127.0.0.1 behind the engine's handshake listener, as
// the protocol servers run it: authenticated connections are echoed.
class EchoServer {
 public:
  static std::shared_ptr<EchoServer> Start(net::Executor ex, ServerConfigPtr cfg) {
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    if (!l) return nullptr;
    auto s = std::shared_ptr<EchoServer>(new EchoServer());
    s->port = (*l)->Addr().port();
    net::HandshakeFunc h = [cfg, out = s->outcomes](Context ctx, net::ConnPtr c) {
      return Handshake(std::move(ctx), std::move(c), cfg, out);
    };
    s->listener_ = net::NewHandleContextListener(Context::Background(), std::move(*l), std::move(h));
    async::Spawn(ex, AcceptLoop(s->listener_));
    return s;
  }
  ~EchoServer() { listener_->Close(); }
  Task<Outcomes::Outcome> Next() { return outcomes->Next(); }

  uint16_t port = 0;
  std::shared_ptr<Outcomes> outcomes = std::make_shared<Outcomes>();

 private:
  EchoServer() = default;
  static Task<Result<net::ConnPtr>> Handshake(Context ctx, net::ConnPtr c, ServerConfigPtr cfg,
                                              std::shared_ptr<Outcomes> out) {
    auto run = Server(std::move(ctx), c, cfg);
    auto r = co_await std::move(run);
    Outcomes::Outcome o{r ? Result<void>{} : Result<void>(Fail(r.error())), "", false};
    if (r) std::tie(o.user, o.hasUser) = UserFromConn(r->get());
    out->Add(std::move(o));
    co_return r;
  }
  static Task<void> AcceptLoop(std::shared_ptr<net::Listener> l) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      async::Spawn((*c)->GetExecutor(), Echo(*c));
    }
  }
  static Task<void> Echo(net::ConnPtr c) {
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto n = co_await c->Read(buf);
      if (!n) break;
      const net::ConstBytes got = net::ConstBytes(buf).first(*n);
      auto w = co_await c->Write(got);
      if (!w) break;
    }
    c->Close();
  }

  std::shared_ptr<net::Listener> listener_;
};

}  // namespace zarvo::jls::testutil
