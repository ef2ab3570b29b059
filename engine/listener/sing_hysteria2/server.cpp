#include <filesystem>
#include <fstream>

#include "engine/common/async/timeout.h"
#include "engine/common/sockopt/sockopt.h"
#include "engine/common/text/format.h"
#include "engine/common/text/unicode.h"
#include "engine/common/url/url.h"
#include "engine/common/utils/utils.h"
#include "engine/common/value/json.h"
#include "engine/component/ca/ca.h"
#include "engine/component/http/roundtrip.h"
#include "engine/component/resolver/resolver.h"
#include "engine/listener/inner/inner.h"
#include "engine/listener/servershell/h3.h"
#include "engine/listener/servershell/servershell.h"
#include "engine/listener/shell/listener.h"
#include "engine/listener/sing/handler.h"
#include "engine/listener/sing/udp_servers.h"
#include "engine/listener/sing_hysteria2/sing_hysteria2.h"
#include "engine/log/log.h"
#include "engine/transport/hysteria/obfs.h"
#include "engine/transport/hysteria2/realm.h"
#include "engine/transport/hysteria2/salamander.h"
#include "engine/transport/tuic/common/congestion.h"
#include "lib/quic/io/io.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::sing_hysteria2 {

using async::Task;
namespace fs = std::filesystem;

namespace {

constexpr int kDefaultUdpMTU = 1197;

value::Value Strings(const std::vector<std::string>& v) {
  if (v.empty()) return nullptr;
  value::Sequence s;
  for (const auto& x : v) s.push_back(x);
  return s;
}

using Listener = sing::UdpServersListener<hysteria2::Server>;

// Percent-decoding of a request path; nothing for a bad escape, a NUL or
// an encoded slash or backslash (a name holding one never reaches a file).
std::optional<std::string> DecodePath(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '%') {
      if (i + 2 >= p.size()) return std::nullopt;
      auto hex = [](char h) -> int {
        if (h >= '0' && h <= '9') return h - '0';
        if (h >= 'a' && h <= 'f') return h - 'a' + 10;
        if (h >= 'A' && h <= 'F') return h - 'A' + 10;
        return -1;
      };
      const int hi = hex(p[i + 1]), lo = hex(p[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      c = char(hi * 16 + lo);
      if (c == '/' || c == '\\') return std::nullopt;
      i += 2;
    }
    if (c == '\0' || c == '\\') return std::nullopt;
    out += c;
  }
  return out;
}

// Whether p lies inside root (both canonical).
bool Inside(const fs::path& root, const fs::path& p) {
  auto r = root.begin(), q = p.begin();
  for (; r != root.end(); ++r, ++q)
    if (q == p.end() || *r != *q) return false;
  return true;
}

std::string_view ContentType(const fs::path& p) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},         {".txt", "text/plain; charset=utf-8"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".svg", "image/svg+xml"},             {".ico", "image/x-icon"}};
  const auto ext = p.extension().string();
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return "application/octet-stream";
}

}  // namespace

std::optional<fs::path> ResolveMasqueradeFile(const fs::path& root, std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  auto decoded = DecodePath(path);
  if (!decoded) return std::nullopt;
  fs::path p = root;
  size_t from = 0;
  while (from <= decoded->size()) {
    size_t to = decoded->find('/', from);
    if (to == std::string::npos) to = decoded->size();
    std::string_view seg(decoded->data() + from, to - from);
    if (seg == "..") return std::nullopt;
    if (!seg.empty() && seg != ".") p /= std::string(seg);
    from = to + 1;
  }
  std::error_code ec;
  auto real = fs::canonical(p, ec);
  if (ec || !Inside(root, real)) return std::nullopt;
  if (fs::is_directory(real, ec)) {
    real = fs::canonical(real / "index.html", ec);
    if (ec || !Inside(root, real)) return std::nullopt;
  }
  if (!fs::is_regular_file(real, ec)) return std::nullopt;
  return real;
}

namespace {

Task<void> Respond(std::shared_ptr<h3::ServerRequest> r, int status, h3::Fields headers) {
  auto w = r->WriteResponse(h3::Response{status, std::move(headers)});
  if (auto ok = co_await std::move(w); !ok) co_return;
  auto f = r->Finish();
  (void)co_await std::move(f);
}

Task<void> ServeFile(std::shared_ptr<const fs::path> root, std::shared_ptr<h3::ServerRequest> r) {
  auto file = root->empty() ? std::nullopt : ResolveMasqueradeFile(*root, r->Req().path);
  std::ifstream in;
  if (file) in.open(*file, std::ios::binary);
  if (!file || !in) {
    auto nf = Respond(r, 404, {{"content-type", "text/plain; charset=utf-8"}, {"content-length", "19"}});
    co_await std::move(nf);
    (void)co_await r->WriteBody(net::ConstBytes(reinterpret_cast<const uint8_t*>("404 page not found\n"), 19));
    co_return;
  }
  std::error_code ec;
  const auto size = fs::file_size(*file, ec);
  h3::Fields headers = {{"content-type", std::string(ContentType(*file))}};
  if (!ec) headers.push_back({"content-length", std::to_string(size)});
  auto w = r->WriteResponse(h3::Response{200, std::move(headers)});
  if (auto ok = co_await std::move(w); !ok) co_return;
  if (r->Req().method != "HEAD") {
    std::vector<uint8_t> buf(16384);
    while (in) {
      in.read(reinterpret_cast<char*>(buf.data()), std::streamsize(buf.size()));
      const auto n = size_t(in.gcount());
      if (n == 0) break;
      auto b = r->WriteBody(net::ConstBytes(buf.data(), n));
      if (auto ok = co_await std::move(b); !ok) co_return;
    }
  }
  auto f = r->Finish();
  (void)co_await std::move(f);
}

Task<void> Serve(std::shared_ptr<hysteria2::Server> s) { co_await s->Serve(); }

// The "http(s)" masquerade: one upstream, reached through the tunnel.
struct Upstream {
  constant::TunnelPtr tunnel;
  std::string address;     // host:port
  std::string serverName;  // the upstream's host, for its certificate
  std::string basePath;
  ssl::ConfigPtr tls;  // null for http
  http::RoundTripperPtr rt;
};

// A connection to the upstream: an engine-internal flow (the rules decide
// its route), then TLS verified as for any HTTPS request.
Task<Result<net::ConnPtr>> DialUpstream(std::shared_ptr<const Upstream> up) {
  auto c = inner::HandleTcp(up->tunnel, up->address, "");
  if (!c) co_return Fail(c.error());
  if (!up->tls) co_return *c;
  auto cfg = up->tls->Clone();
  cfg->ServerName = up->serverName;
  auto tc = ssl::Client(*c, cfg);
  if (!tc) co_return Fail(tc.error());
  auto hs = async::Timeout(std::chrono::seconds(10), (*tc)->Handshake());
  if (auto h = co_await std::move(hs); !h) {
    (*tc)->Close();
    co_return Fail(h.error());
  }
  co_return net::ConnPtr(*tc);
}

Task<Result<net::ConnPtr>> DialWeak(std::weak_ptr<const Upstream> weak) {
  auto up = weak.lock();
  if (!up) co_return Fail(errs::Closed());
  co_return co_await DialUpstream(up);
}

// The request body as the round tripper reads it.
class RequestBody final : public http::BodyReader {
 public:
  explicit RequestBody(std::shared_ptr<h3::ServerRequest> r) : r_(std::move(r)) {}
  Task<Result<size_t>> Read(net::Bytes b) override { return r_->ReadBody(b); }
  void Close() override {}

 private:
  std::shared_ptr<h3::ServerRequest> r_;
};

// path.Join's rule for a proxy's base path and the request's: one slash
// between them.
std::string JoinPaths(const std::string& base, std::string_view target) {
  if (base.empty()) return std::string(target);
  const bool a = base.back() == '/', b = !target.empty() && target.front() == '/';
  if (a && b) return base + std::string(target.substr(1));
  if (!a && !b) return base + "/" + std::string(target);
  return base + std::string(target);
}

bool HopByHop(std::string_view name) {
  static constexpr std::string_view kNames[] = {"connection",        "keep-alive", "proxy-connection",
                                                "transfer-encoding", "upgrade",    "te",
                                                "host",              "content-length"};
  for (auto n : kNames)
    if (text::EqualFold(name, n)) return true;
  return false;
}

Task<void> Proxy(std::shared_ptr<const Upstream> up, std::shared_ptr<h3::ServerRequest> r) {
  const auto& q = r->Req();
  http::RTRequest rq;
  rq.method = q.method;
  rq.host = q.authority;  // the client's Host, unchanged
  rq.target = JoinPaths(up->basePath, q.path);
  for (const auto& f : q.headers)
    if (!HopByHop(f.name)) rq.header.emplace_back(http::CanonicalHeaderKey(f.name), f.value);
  if (q.method != "GET" && q.method != "HEAD") {
    rq.body = std::make_shared<RequestBody>(r);
    for (const auto& f : q.headers)
      if (f.name == "content-length") rq.contentLength = std::strtoll(f.value.c_str(), nullptr, 10);
  }
  auto rt = up->rt;
  auto resp = co_await rt->RoundTrip(std::move(rq));
  if (!resp) {
    auto bad = Respond(r, 502, {});
    co_await std::move(bad);
    co_return;
  }
  h3::Fields headers;
  for (const auto& [k, v] : resp->Headers)
    if (!HopByHop(k) || text::EqualFold(k, "content-length")) headers.push_back({text::ToLower(k), v});
  auto w = r->WriteResponse(h3::Response{resp->StatusCode, std::move(headers)});
  if (auto ok = co_await std::move(w); !ok) {
    resp->Body->Close();
    co_return;
  }
  std::vector<uint8_t> buf(16384);
  for (;;) {
    auto n = co_await resp->Body->Read(buf);
    if (!n) break;
    auto b = r->WriteBody(net::ConstBytes(buf.data(), *n));
    if (auto ok = co_await std::move(b); !ok) break;
  }
  resp->Body->Close();
  auto f = r->Finish();
  (void)co_await std::move(f);
}

Result<h3::Handler> ReverseProxy(const url::URL& u, constant::TunnelPtr tunnel) {
  auto up = std::make_shared<Upstream>();
  up->tunnel = std::move(tunnel);
  const bool https = u.scheme == "https";
  std::string host = u.Hostname(), port = u.Port();
  if (port.empty()) port = https ? "443" : "80";
  up->address = netip::JoinHostPort(host, port);
  up->serverName = host;
  up->basePath = u.path;
  if (https) {
    auto tls = ca::GetTLSConfig({});
    if (!tls) return Fail(tls.error());
    up->tls = *tls;
  }
  http::H1TransportOptions o;
  o.idleTimeout = std::chrono::seconds(90);
  o.maxIdle = 100;
  std::weak_ptr<const Upstream> weak = up;
  up->rt = http::NewH1Transport([weak](async::Context) { return DialWeak(weak); }, o);
  std::shared_ptr<const Upstream> held = up;
  return h3::Handler([held](std::shared_ptr<h3::ServerRequest> r) { return Proxy(held, std::move(r)); });
}

Result<h3::Handler> Masquerade(const std::string& text, constant::TunnelPtr tunnel) {
  if (text.empty()) return h3::Handler();
  auto u = url::Parse(text);
  if (!u) return Fail(text::Errorf("parse masquerade URL: %s", u.error().Text()));
  if (u->scheme == "file") return FileServer(u->path);
  if (u->scheme == "http" || u->scheme == "https") return ReverseProxy(*u, std::move(tunnel));
  return Fail(Error("unknown masquerade URL scheme: " + u->scheme));
}

// The rendezvous server is reached by engine-internal flows, with the
// realm's `proxy` as their special proxy (empty: the rules decide).
Task<Result<net::ConnPtr>> DialThroughTunnel(constant::TunnelPtr tunnel, std::string proxy,
                                             std::string address) {
  co_return inner::HandleTcp(std::move(tunnel), std::move(address), std::move(proxy));
}

// STUN servers' names: the engine's resolver for proxy servers.
Task<Result<std::vector<netip::Addr>>> LookupProxyServer(async::Context ctx, std::string host) {
  auto r = resolver::ProxyServerAddrResolver().Load();
  auto ips = co_await resolver::LookupIPWithResolver(ctx, host, r);
  if (!ips) co_return Fail(ips.error());
  co_return std::vector<netip::Addr>(ips->begin(), ips->end());
}

// The servers' listener with the realm registration beside it: closing
// ends the registration first.
class RealmListener final : public constant::MultiAddrListener {
 public:
  RealmListener(std::shared_ptr<Listener> inner, std::shared_ptr<hysteria2::RealmAgent> agent)
      : inner_(std::move(inner)), agent_(std::move(agent)) {}
  ~RealmListener() override { (void)Close(); }
  std::vector<netip::AddrPort> AddrList() const override { return inner_->AddrList(); }
  Result<void> Close() override {
    agent_->Close();
    return inner_->Close();
  }
  std::string Config() const override { return inner_->Config(); }

 private:
  std::shared_ptr<Listener> inner_;
  std::shared_ptr<hysteria2::RealmAgent> agent_;
};

}  // namespace

h3::Handler FileServer(std::string root) {
  std::error_code ec;
  auto canon = fs::canonical(root, ec);
  // A missing directory answers 404 to everything.
  auto r = std::make_shared<const fs::path>(ec ? fs::path() : canon);
  return [r](std::shared_ptr<h3::ServerRequest> req) { return ServeFile(r, std::move(req)); };
}

std::map<std::string, std::string> UserTable(const std::map<std::string, std::string>& users,
                                             std::vector<std::string>* warnings) {
  std::map<std::string, std::string> out;
  for (const auto& [name, password] : users) {
    auto [it, fresh] = out.try_emplace(password, name);
    if (!fresh) {
      if (warnings)
        warnings->push_back(text::Sprintf("Hysteria2 users %s and %s share a password; %s is used", it->second,
                                          name, name));
      it->second = name;
    }
  }
  return out;
}

std::string Hysteria2Server::String() const {
  value::Mapping users;
  for (const auto& [k, v] : Users) users.Set(k, v);
  const auto& r = RealmOpts;
  value::Mapping realm{{"enable", r.Enable},
                       {"server-url", r.ServerURL},
                       {"token", r.Token},
                       {"realm-id", r.RealmID},
                       {"stun-servers", Strings(r.STUNServers)},
                       {"sni", r.SNI},
                       {"skip-cert-verify", r.SkipCertVerify},
                       {"name-cert-verify", r.NameCertVerify},
                       {"fingerprint", r.Fingerprint},
                       {"certificate", r.Certificate},
                       {"private-key", r.PrivateKey},
                       {"alpn", Strings(r.ALPN)},
                       {"proxy", r.Proxy}};
  value::Mapping m{{"enable", Enable},
                   {"listen", Listen},
                   {"users", Users.empty() ? value::Value(nullptr) : value::Value(std::move(users))},
                   {"obfs", Obfs},
                   {"obfs-password", ObfsPassword},
                   {"obfs-min-packet-size", ObfsMinPacketSize},
                   {"obfs-max-packet-size", ObfsMaxPacketSize},
                   {"certificate", Certificate},
                   {"private-key", PrivateKey},
                   {"client-auth-type", ClientAuthType},
                   {"client-auth-cert", ClientAuthCert},
                   {"ech-key", EchKey},
                   {"max-idle-time", MaxIdleTime},
                   {"alpn", Strings(ALPN)},
                   {"up", Up},
                   {"down", Down},
                   {"ignore-client-bandwidth", IgnoreClientBandwidth},
                   {"masquerade", Masquerade},
                   {"cwnd", CWND},
                   {"bbr-profile", BBRProfile},
                   {"udp-mtu", UdpMTU},
                   {"mux-option", sing::ToValue(MuxOption)},
                   {"realm-opts", std::move(realm)},
                   {"initial-stream-receive-window", InitialStreamReceiveWindow},
                   {"max-stream-receive-window", MaxStreamReceiveWindow},
                   {"initial-connection-receive-window", InitialConnectionReceiveWindow},
                   {"max-connection-receive-window", MaxConnectionReceiveWindow}};
  auto t = value::ToJSON(value::Value(std::move(m)));
  return t ? *t : std::string();
}

Result<sing::MultiAddrListenerPtr> New(const Hysteria2Server& cfg, std::shared_ptr<constant::InboundListenConfig> lc,
                                       constant::TunnelPtr tunnel, inbound::Additions additions) {
  if (additions.empty()) additions = {inbound::WithInName("DEFAULT-HYSTERIA2"), inbound::WithSpecialRules("")};
  auto handler = sing::NewListenerHandler(
      {.Tunnel = tunnel, .Type = constant::Type::HYSTERIA2, .Additions = additions, .MuxOption = cfg.MuxOption});
  if (!handler) return Fail(handler.error());

  servershell::Record rec;
  rec.Listen = cfg.Listen;
  rec.Certificate = cfg.Certificate;
  rec.PrivateKey = cfg.PrivateKey;
  rec.ClientAuthType = cfg.ClientAuthType;
  rec.ClientAuthCert = cfg.ClientAuthCert;
  rec.EchKey = cfg.EchKey;
  auto tls = servershell::QuicServerTLS(rec, cfg.ALPN);
  if (!tls) return Fail(tls.error());

  hysteria::ObfuscatorPtr obfs;
  if (!cfg.Obfs.empty()) {
    if (cfg.ObfsPassword.empty()) return Fail(Error("missing obfs password"));
    if (cfg.Obfs == "gecko") return Fail(Error("hysteria2: obfs gecko: not available in this build"));
    if (cfg.Obfs != "salamander") return Fail(text::Errorf("unknown obfs type: %s", cfg.Obfs));
    obfs = std::make_shared<hysteria2::SalamanderObfuscator>(cfg.ObfsPassword);
  }

  auto site = Masquerade(cfg.Masquerade, tunnel);
  if (!site) return Fail(site.error());

  std::optional<hysteria2::RealmConfig> realm;
  if (cfg.RealmOpts.Enable) {
    const auto& r = cfg.RealmOpts;
    auto t = hysteria2::RealmTLS(
        {r.SNI, r.SkipCertVerify, r.NameCertVerify, r.Fingerprint, r.Certificate, r.PrivateKey, r.ALPN});
    if (!t) return Fail(t.error());
    realm.emplace();
    realm->ServerURL = r.ServerURL;
    realm->Token = r.Token;
    realm->RealmID = r.RealmID;
    realm->STUNServers = r.STUNServers;
    realm->Lookup = LookupProxyServer;
    const std::string proxy = r.Proxy;
    auto http = hysteria2::RealmHTTPClient(
        r.ServerURL,
        [tunnel, proxy](async::Context, std::string address) {
          return DialThroughTunnel(tunnel, proxy, std::move(address));
        },
        *t);
    if (!http) return Fail(http.error());
    realm->HTTP = *http;
  }

  hysteria2::ServerConfig sc;
  sc.TLS = std::move(*tls);
  quic::ConnectionConfig& q = sc.Quic;
  if (cfg.MaxIdleTime > 0) q.idle_timeout = static_cast<quic::Duration>(cfg.MaxIdleTime) * quic::kMillisecond;
  if (cfg.InitialStreamReceiveWindow) q.initial_stream_window = cfg.InitialStreamReceiveWindow;
  if (cfg.MaxStreamReceiveWindow) q.max_stream_window = cfg.MaxStreamReceiveWindow;
  if (cfg.InitialConnectionReceiveWindow) q.initial_connection_window = cfg.InitialConnectionReceiveWindow;
  if (cfg.MaxConnectionReceiveWindow) q.max_connection_window = cfg.MaxConnectionReceiveWindow;
  q.max_incoming_streams = 1024;
  q.enable_datagrams = true;
  sc.SendBPS = utils::StringToBps(cfg.Up);
  sc.RecvBPS = utils::StringToBps(cfg.Down);
  sc.IgnoreClientBandwidth = cfg.IgnoreClientBandwidth;
  sc.Masquerade = *site;
  sc.MaxUDPMessage = size_t(cfg.UdpMTU == 0 ? kDefaultUdpMTU : cfg.UdpMTU);
  const int cwnd = cfg.CWND;
  const std::string profile = cfg.BBRProfile;
  sc.SetBBR = [cwnd, profile](quicio::Connection& c) { tuic::common::SetCongestionController(c, "bbr", cwnd, profile); };
  std::vector<std::string> warnings;
  auto users = std::make_shared<const std::map<std::string, std::string>>(UserTable(cfg.Users, &warnings));
  for (const auto& w : warnings) log::Warnln(w);
  sc.Authenticate = [users](std::string_view password) -> std::optional<std::string> {
    auto it = users->find(std::string(password));
    if (it == users->end()) return std::nullopt;
    return it->second;
  };
  sc.Handler = *handler;

  auto l = std::make_shared<Listener>(cfg.String());
  std::vector<hysteria2::RealmConnPtr> realmSockets;
  for (auto& addr : servershell::SplitListen(cfg.Listen, false)) {
    auto pc = shell::ListenPacket(lc, addr);
    if (!pc) {
      (void)l->Close();
      return Fail(pc.error());
    }
    if (auto r = sockopt::UDPReuseaddr(**pc); !r) log::Warnln("Failed to Reuse UDP Address: %s", r.error().Text());
    net::PacketConnPtr carrier = *pc;
    // STUN answers and punches are taken out below the obfuscation.
    if (realm) {
      auto rc = std::make_shared<hysteria2::RealmConn>(carrier);
      realmSockets.push_back(rc);
      carrier = rc;
    }
    if (obfs) carrier = std::make_shared<hysteria::ObfsUDPConn>(carrier, obfs);
    auto s = hysteria2::Server::New(sc, carrier);
    if (!s) {
      (*pc)->Close();
      (void)l->Close();
      return Fail(s.error());
    }
    l->Add(*pc, *s);
    async::Spawn((*pc)->GetExecutor(), Serve(*s));
  }
  if (realm && !realmSockets.empty()) {
    // The servers read the sockets by now: the registration can use them.
    auto agent = std::make_shared<hysteria2::RealmAgent>(std::move(*realm), realmSockets);
    agent->Start(realmSockets.front()->GetExecutor());
    return sing::MultiAddrListenerPtr(std::make_shared<RealmListener>(l, std::move(agent)));
  }
  return sing::MultiAddrListenerPtr(l);
}

}  // namespace zarvo::sing_hysteria2
