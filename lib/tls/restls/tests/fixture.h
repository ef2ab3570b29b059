// The loopback set-up of the Restls tests: nginx as the real site
// ("cover.test", one TLS 1.3-only and one TLS 1.2-only server, a test CA),
// our Restls server in front of either with an echo behind it, and our
// client.
#pragma once

#include <cstdio>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/common/async/notifier.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/tcp.h"
#include "lib/tls/restls/restls.h"
#include "lib/tls/ssl/x509.h"
#include "lib/tls/tlsengine/tests/fixtures.h"
#include "tests/support/coro.h"
#include "tests/support/nginx.h"
#include "tests/support/peers.h"

namespace zarvo::tlsengine::restls::testutil {

inline constexpr const char* kSite = "cover.test";
inline constexpr const char* kSiteBody = "the real site\n";

// nginx with the test CA's leaf for kSite: TLS 1.3 only, or TLS 1.2 only.
class Site {
 public:
  static std::unique_ptr<Site> Start(bool tls12) {
    auto s = std::unique_ptr<Site>(new Site());
    const auto& d = s->dir_.path();
    namespace fx = tlsengine::fixtures;
    if (!fx::MakeTestPki(d, "Zarvo-Restls-CA", {{"site", fx::kKeyP256, kSite}})) return nullptr;
    if (fx::Sh("mkdir -p " + d + "/www") != 0) return nullptr;
    std::ofstream(s->dir_.File("www/index.txt")) << kSiteBody;
    auto servers = [&d, tls12](uint16_t port) {
      return fmt::format(R"(
  server {{
    listen 127.0.0.1:{0} ssl;
    ssl_protocols {2};
    ssl_certificate {1}/site.pem;
    ssl_certificate_key {1}/site.key;
    root {1}/www;
    location / {{ try_files /index.txt =404; }}
  }})",
                         port, d, tls12 ? "TLSv1.2" : "TLSv1.3");
    };
    auto p = zarvo::testing::StartNginxServers(d, servers, &s->port);
    if (!p) return nullptr;
    s->nginx_.emplace(std::move(*p));
    s->pool = std::make_shared<ssl::CertPool>();
    if (!s->pool->AppendCertsFromPEM(fx::ReadFile(s->CAFile()))) return nullptr;
    return s;
  }
  std::string CAFile() const { return dir_.File("ca.pem"); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port); }

  uint16_t port = 0;
  ssl::CertPoolPtr pool;

 private:
  Site() = default;
  zarvo::testing::TempDir dir_;
  std::optional<zarvo::testing::Peer> nginx_;
};

// A shell command's standard output.
inline std::string ShellOut(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

inline Task<Result<net::ConnPtr>> DialAddr(std::string target) {
  auto ap = netip::ParseAddrPort(target);
  if (!ap) co_return Fail(ap.error());
  auto c = co_await net::DialTcp(*ap);
  if (!c) co_return Fail(c.error());
  co_return net::ConnPtr(*c);
}

// Handshake outcomes in the order they end.
class Outcomes {
 public:
  void Add(Result<void> o) {
    {
      std::lock_guard lk(mu_);
      list_.push_back(std::move(o));
    }
    notify_.Notify();
  }
  Task<Result<void>> Next() {
    for (;;) {
      uint64_t gen = notify_.Generation();
      {
        std::lock_guard lk(mu_);
        if (!list_.empty()) {
          Result<void> o = std::move(list_.front());
          list_.pop_front();
          co_return o;
        }
      }
      co_await notify_.Wait(gen);
    }
  }

 private:
  std::mutex mu_;
  std::deque<Result<void>> list_;
  async::Notifier notify_;
};

// Our server on 127.0.0.1: taken-over connections are echoed.
class EchoServer {
 public:
  static std::shared_ptr<EchoServer> Start(net::Executor ex, ServerConfigPtr cfg) {
    auto l = net::TcpListener::Listen(ex, {netip::Addr::V4Loopback(), 0});
    if (!l) return nullptr;
    auto s = std::shared_ptr<EchoServer>(new EchoServer());
    s->port = (*l)->Addr().port();
    s->listener_ = std::move(*l);
    async::Spawn(ex, AcceptLoop(s->listener_, cfg, s->outcomes));
    return s;
  }
  ~EchoServer() { listener_->Close(); }
  Task<Result<void>> Next() { return outcomes->Next(); }

  uint16_t port = 0;
  std::shared_ptr<Outcomes> outcomes = std::make_shared<Outcomes>();

 private:
  EchoServer() = default;
  static Task<void> AcceptLoop(std::shared_ptr<net::Listener> l, ServerConfigPtr cfg,
                               std::shared_ptr<Outcomes> out) {
    for (;;) {
      auto c = co_await l->Accept();
      if (!c) co_return;
      async::Spawn((*c)->GetExecutor(), Serve(*c, cfg, out));
    }
  }
  static Task<void> Serve(net::ConnPtr c, ServerConfigPtr cfg, std::shared_ptr<Outcomes> out) {
    auto run = Server(Context::Background(), c, cfg);
    auto r = co_await std::move(run);
    if (!r) {
      c->Close();
      out->Add(Fail(r.error()));
      co_return;
    }
    out->Add(Result<void>{});
    net::ConnPtr inner = *r;
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto n = co_await inner->Read(buf);
      if (!n) break;
      const net::ConstBytes got = net::ConstBytes(buf).first(*n);
      auto w = co_await inner->Write(got);
      if (!w) break;
    }
    auto cw = co_await inner->CloseWrite();
    (void)cw;
    inner->Close();
  }

  std::shared_ptr<net::Listener> listener_;
};

}  // namespace zarvo::tlsengine::restls::testutil
