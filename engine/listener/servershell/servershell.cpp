#include "engine/listener/servershell/servershell.h"

#include "engine/common/text/unicode.h"
#include "engine/component/ca/ca.h"
#include "engine/component/ech/ech.h"
#include "engine/common/async/runtime.h"
#include "engine/component/http/h3.h"
#include "engine/listener/reality/reality.h"
#include "engine/listener/servershell/h3.h"
#include "engine/listener/servershell/jls.h"
#include "engine/listener/servershell/restls.h"
#include "engine/listener/servershell/shadowtls.h"
#include "engine/ntp/clock.h"
#include "engine/transport/gun/gun.h"
#include "engine/transport/jls/jls.h"
#include "engine/transport/vmess/websocket.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::servershell {

using async::Task;

namespace {

// TCP ports tried for a listener whose port the system picks, when the
// same UDP port is taken.
constexpr int kAnyPortAttempts = 16;

Error NotAvailable(std::string_view row) { return Error(std::string(row) + ": not available in this build"); }

bool AsksForClientCert(ssl::ClientAuthType t) { return t != ssl::ClientAuthType::NoClientCert; }

ssl::ClientAuthType ClientAuthPolicy(const Record& r) {
  const auto& t = r.ClientAuthType;
  if (t == "request") return ssl::ClientAuthType::RequestClientCert;
  if (t == "require-any") return ssl::ClientAuthType::RequireAnyClientCert;
  if (t == "verify-if-given") return ssl::ClientAuthType::VerifyClientCertIfGiven;
  if (t == "require-and-verify") return ssl::ClientAuthType::RequireAndVerifyClientCert;
  // A CA list without a policy means it is to be used.
  if (!r.ClientAuthCert.empty()) return ssl::ClientAuthType::RequireAndVerifyClientCert;
  return ssl::ClientAuthType::NoClientCert;
}

// Hands out server TLS connections; the handshake runs on the first read
// or write, in the connection's own task, so a slow client holds up no one.
class TLSListener final : public net::Listener {
 public:
  TLSListener(std::shared_ptr<net::Listener> inner, ssl::ConfigPtr cfg)
      : inner_(std::move(inner)), cfg_(std::move(cfg)) {}

  Task<Result<net::ConnPtr>> Accept() override {
    for (;;) {
      auto c = co_await inner_->Accept();
      if (!c) co_return Fail(c.error());
      auto conn = *c;
      auto t = ssl::Server(conn, cfg_);
      if (t) co_return net::ConnPtr(*t);
      conn->Close();
    }
  }
  void Close() override { inner_->Close(); }
  netip::AddrPort Addr() const override { return inner_->Addr(); }

 private:
  std::shared_ptr<net::Listener> inner_;
  ssl::ConfigPtr cfg_;
};

// coroutine-ok: the server keeps the request and the writer until the handler's task ends
Task<void> AnswerText(http::ResponseWriter& w, int status, std::string text) {
  w.Headers().push_back({"Content-Type", "text/plain; charset=utf-8"});
  w.WriteHeader(status);
  auto out = std::make_shared<std::string>(std::move(text));
  (void)co_await w.Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(out->data()), out->size()));
}

// coroutine-ok: the server keeps the request and the writer until the handler's task ends
Task<void> NotFound(http::ServerRequest& req, http::ResponseWriter& w) {
  (void)req;
  std::string text = "404 page not found\n";
  co_await AnswerText(w, 404, std::move(text));
}

struct WsRoute {
  std::string pattern;
  shell::ConnHandler handle;
  bool Matches(std::string_view path) const {
    return pattern.ends_with('/') ? path.starts_with(pattern) : path == pattern;
  }
};

// coroutine-ok: the server keeps the request and the writer until the handler's task ends
Task<void> ServeWs(std::shared_ptr<const WsRoute> route, http::ServerRequest& req, http::ResponseWriter& w) {
  if (!route->Matches(req.Path)) {
    co_await NotFound(req, w);
    co_return;
  }
  auto c = co_await vmess::StreamUpgradedWebsocketConn(req, w);
  if (!c) {
    co_await AnswerText(w, vmess::UpgradeFailureStatus(c.error()), c.error().Text());
    co_return;
  }
  co_await route->handle(std::move(*c));
}

}  // namespace

std::shared_ptr<net::Listener> NewTLSListener(std::shared_ptr<net::Listener> inner, ssl::ConfigPtr cfg) {
  return std::make_shared<TLSListener>(std::move(inner), std::move(cfg));
}

value::Value RealityValue(const lconfig::RealityConfig& r) {
  auto strings = [](const std::vector<std::string>& v) -> value::Value {
    if (v.empty()) return nullptr;
    value::Sequence s(v.begin(), v.end());
    return s;
  };
  auto limit = [](const lconfig::RealityLimitFallback& l) {
    return value::Mapping{{"AfterBytes", l.AfterBytes},
                          {"BytesPerSec", l.BytesPerSec},
                          {"BurstBytesPerSec", l.BurstBytesPerSec}};
  };
  return value::Mapping{{"Dest", r.Dest},
                        {"PrivateKey", r.PrivateKey},
                        {"ShortID", strings(r.ShortID)},
                        {"ServerNames", strings(r.ServerNames)},
                        {"MaxTimeDifference", r.MaxTimeDifference},
                        {"Proxy", r.Proxy},
                        {"LimitFallbackUpload", limit(r.LimitFallbackUpload)},
                        {"LimitFallbackDownload", limit(r.LimitFallbackDownload)}};
}

Result<std::optional<HTTPTransport>> BuildHTTPTransport(const Record& r, shell::ConnHandler handle) {
  if (r.WsPath.empty() && r.GrpcServiceName.empty()) return std::optional<HTTPTransport>();
  HTTPTransport t;
  if (!r.WsPath.empty()) {
    if (!r.WsPath.starts_with('/'))
      return Fail(Error("routing pattern must begin with '/' in '" + r.WsPath + "'"));
    auto route = std::make_shared<const WsRoute>(WsRoute{r.WsPath, handle});
    t.handler = [route](http::ServerRequest& req, http::ResponseWriter& w) { return ServeWs(route, req, w); };
    t.alpn.push_back("http/1.1");
  }
  if (!r.GrpcServiceName.empty()) {
    http::Handler behind = t.handler ? t.handler : http::Handler(&NotFound);
    t.handler = gun::NewServerHandler(r.GrpcServiceName, handle, std::move(behind));
    t.alpn.insert(t.alpn.begin(), "h2");
    t.h2c = true;
  }
  return std::optional<HTTPTransport>(std::move(t));
}

Result<ssl::ConfigPtr> BuildTLSConfig(const Record& r) {
  auto conf = std::make_shared<ssl::Config>();
  conf->Time = [] { return ntp::Now(); };
  if (!r.Certificate.empty() && !r.PrivateKey.empty()) {
    auto loader = ca::NewTLSKeyPairLoader(r.Certificate, r.PrivateKey);
    if (!loader) return Fail(loader.error());
    // Asked at every handshake, so a rewritten key pair file serves the
    // next handshake; the loader may be called from many at once.
    conf->GetCertificate = [l = *loader](const ssl::ClientHelloInfo&) -> Result<ssl::CertificatePtr> {
      return l();
    };
    if (auto e = ech::LoadECHKey(r.EchKey, *conf); !e) return Fail(e.error());
  }
  conf->ClientAuth = ClientAuthPolicy(r);
  if (conf->ClientAuth == ssl::ClientAuthType::VerifyClientCertIfGiven ||
      conf->ClientAuth == ssl::ClientAuthType::RequireAndVerifyClientCert) {
    auto pool = ca::LoadCertificates(r.ClientAuthCert);
    if (!pool) return Fail(pool.error());
    conf->ClientCAs = *pool;
  }
  if (AsksForClientCert(conf->ClientAuth) && !conf->GetCertificate)
    return Fail(Error("client-auth requires certificate"));
  return conf;
}

std::vector<std::string> SecurityModes(const Record& r) {
  std::vector<std::string> on;
  if (!r.Certificate.empty() && !r.PrivateKey.empty()) on.push_back("certificate");
  if (!r.RealityConfig.PrivateKey.empty()) on.push_back("reality");
  if (r.ShadowTLS.Enable) on.push_back("shadow-tls");
  if (r.ResTLS.Enable) on.push_back("res-tls");
  if (r.JLSConfig.Enable) on.push_back("jls");
  return on;
}

std::optional<std::string> CamouflageUser(net::Conn* c) {
  if (auto [user, found] = jls::UserFromConn(c); found) return user;
  if (auto [user, found] = shadowtls::UserFromConn(c); found) return user;
  return std::nullopt;
}

std::vector<std::string> SplitListen(std::string_view listen, bool trim) {
  std::vector<std::string> out;
  for (;;) {
    auto comma = listen.find(',');
    auto part = listen.substr(0, comma);
    if (trim) part = text::TrimSpace(part);
    if (!trim || !part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    listen.remove_prefix(comma + 1);
  }
  return out;
}

Result<std::shared_ptr<Listener>> Listener::New(std::shared_ptr<constant::InboundListenConfig> lc,
                                                Spec spec) {
  const Record& r = spec.record;
  auto tls = BuildTLSConfig(r);
  if (!tls) return Fail(tls.error());

  auto modes = SecurityModes(r);
  if (modes.size() > 1) {
    std::string names;
    for (const auto& m : modes) names += (names.empty() ? "" : ", ") + m;
    return Fail(Error("security modes are mutually exclusive: " + names));
  }
  std::optional<reality::Builder> realityLayer;
  if (!r.RealityConfig.PrivateKey.empty()) {
    auto b = reality::Builder::Build(r.RealityConfig, spec.tunnel);
    if (!b) return Fail(b.error());
    realityLayer = std::move(*b);
  }
  std::optional<ShadowTLSBuilder> shadowTLS;
  if (r.ShadowTLS.Enable) {
    auto b = ShadowTLSBuilder::New(spec.tunnel, r.ShadowTLS);
    if (!b) return Fail(b.error());
    shadowTLS = std::move(*b);
  }
  std::optional<RestlsBuilder> restls;
  if (r.ResTLS.Enable) {
    auto b = RestlsBuilder::New(spec.tunnel, r.ResTLS);
    if (!b) return Fail(b.error());
    restls = std::move(*b);
  }
  std::optional<JLSBuilder> jls;
  if (r.JLSConfig.Enable) {
    auto b = JLSBuilder::New(spec.tunnel, r.JLSConfig);
    if (!b) return Fail(b.error());
    jls = std::move(*b);
  }

  auto transport = BuildHTTPTransport(r, spec.handle);
  if (!transport) return Fail(transport.error());
  if (r.XHTTP) {
    if (!spec.xhttp) return Fail(NotAvailable("xhttp-config"));
    HTTPTransport t = *transport ? std::move(**transport) : HTTPTransport{};
    auto h = spec.xhttp(t.handler);
    if (!h) return Fail(h.error());
    t.handler = std::move(*h);
    t.h2c = true;
    auto has = [&t](std::string_view p) {
      return std::find(t.alpn.begin(), t.alpn.end(), p) != t.alpn.end();
    };
    if (!has("http/1.1")) t.alpn.insert(t.alpn.begin(), "http/1.1");
    if (!has("h2")) t.alpn.insert(t.alpn.begin(), "h2");
    *transport = std::move(t);
  }
  shell::ConnHandler serve = spec.handle;
  // XHTTP behind a certificate is also served over HTTP/3, on the UDP port
  // of the same number; the camouflage layers have no QUIC form.
  http::Handler h3Handler;
  if (r.XHTTP && *transport && (*tls)->GetCertificate && !shadowTLS && !realityLayer && !jls)
    h3Handler = (*transport)->handler;
  if (*transport) {
    (*tls)->NextProtos = (*transport)->alpn;
    // Every connection on such a listener is HTTP: a bare protocol
    // connection is answered as HTTP, never decoded.
    http::ServerOptions opts;
    opts.idleTimeout = kHTTPIdleTimeout;
    opts.h2c = (*transport)->h2c;
    auto server = std::make_shared<http::Server>(std::move((*transport)->handler), opts);
    serve = [server](net::ConnPtr c) { return server->ServeConn(std::move(c)); };
  }

  std::shared_ptr<Listener> l(new Listener());
  l->config_ = std::move(spec.config);
  const bool useTLS = static_cast<bool>((*tls)->GetCertificate);
  for (auto& addr : SplitListen(r.Listen, spec.trimListen)) {
    auto sock = shell::Listen(lc, addr);
    if (!sock) {
      // Nothing of a failed start stays open.
      (void)l->Close();
      return Fail(sock.error());
    }
    // HTTP/3 serves on UDP at the TCP socket's port. When the port was left
    // to the system, that UDP port may be taken: another TCP port is tried.
    net::PacketConnPtr h3Socket;
    if (h3Handler) {
      auto hp = netip::SplitHostPort(addr);
      const std::string host = hp ? hp->host : std::string();
      const bool anyPort = hp && hp->port == "0";
      for (int attempt = 0;; ++attempt) {
        auto pc = shell::ListenPacket(lc, netip::JoinHostPort(host, std::to_string((*sock)->Addr().port())));
        if (pc) {
          h3Socket = std::move(*pc);
          break;
        }
        if (!anyPort || attempt >= kAnyPortAttempts || !Is(pc.error(), std::errc::address_in_use)) {
          (*sock)->Close();
          (void)l->Close();
          return Fail(pc.error());
        }
        (*sock)->Close();
        sock = shell::Listen(lc, addr);
        if (!sock) {
          (void)l->Close();
          return Fail(sock.error());
        }
      }
    }
    std::shared_ptr<net::Listener> wrapped = *sock;
    if (shadowTLS) {
      wrapped = shadowTLS->NewListener(std::move(wrapped));
    } else if (restls) {
      wrapped = restls->NewListener(std::move(wrapped));
    } else if (realityLayer) {
      wrapped = realityLayer->NewListener(std::move(wrapped));
    } else if (jls) {
      wrapped = jls->NewListener(std::move(wrapped));
    } else if (useTLS) {
      wrapped = std::make_shared<TLSListener>(std::move(wrapped), *tls);
    } else if (!spec.allowPlain) {
      (*sock)->Close();
      if (h3Socket) h3Socket->Close();
      (void)l->Close();
      return Fail(Error(spec.plainRefusal));
    }
    l->listeners_.push_back(shell::Listener::Start(
        {.socket = std::move(wrapped), .handle = serve, .rawAddress = addr, .config = l->config_}));
    if (h3Socket)
      l->h3_.push_back(http::H3Server::Listen(std::move(h3Socket), H3EndpointConfig(*tls), h3Handler,
                                              [] { return async::Runtime::Default().NextExecutor(); }));
  }
  return l;
}

std::vector<netip::AddrPort> Listener::AddrList() const {
  std::vector<netip::AddrPort> out;
  for (const auto& l : listeners_) out.push_back(l->Addr());
  return out;
}

Result<void> Listener::Close() {
  for (const auto& s : h3_) s->Close();
  std::optional<Error> last;
  for (const auto& l : listeners_)
    if (auto r = l->Close(); !r) last = r.error();
  if (last) return Fail(*last);
  return {};
}

}  // namespace zarvo::servershell
