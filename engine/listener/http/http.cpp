/*
 * Runs the request loop of a client connection and writes the answers the proxy gives itself.
 * HandleConn builds a shared ConnState and awaits Serve, which reads a head, checks credentials
 * and then hands the request to the CONNECT, upgrade or forwarding code. The bool that comes back
 * from AnswerRequest or Forward decides whether Serve reads another head on the same connection.
 * The smaller functions take apart credentials, hosts and request targets.
 */
#include "engine/listener/http/http.h"

#include <algorithm>
#include <utility>

#include "engine/common/async/context.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/listener/http/internal.h"
#include "engine/log/log.h"

namespace zarvo::lhttp {

namespace {

std::string Lower(std::string_view s) {
  std::string o(s);
  // The cast to unsigned char matters: tolower on a negative char is undefined behaviour.
  for (auto& c : o) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return o;
}

bool IPv6Literal(std::string_view host) { return host.find(':') != std::string_view::npos; }

std::string Reason(int status) { return std::string(bh::obsolete_reason(static_cast<bh::status>(status))); }

}  // namespace

std::string ParseBasicProxyAuthorization(const Fields& h) { return BasicCredentials(h); }

Result<std::pair<std::string, std::string>> DecodeBasicProxyAuthorization(std::string_view credentials) {
  auto plain = text::StdEncoding.DecodeString(credentials);
  if (!plain) return Fail(plain.error());
  // Splits at the first colon, so a password may hold more of them: "a:b:c" gives user "a" and
  // password "b:c".
  auto i = plain->find(':');
  if (i == std::string::npos) return Fail(Error("invalid login"));
  return std::pair<std::string, std::string>(plain->substr(0, i), plain->substr(i + 1));
}

void RemoveProxyHeaders(Fields& h) { StripProxyFields(h); }

void RemoveHopByHopHeaders(Fields& h) { StripHopByHop(h); }

bool IsUpgradeRequest(const Fields& h) { return AsksUpgrade(h); }

std::string RemoveExtraHTTPHostPort(std::string_view host) {
  auto hp = netip::SplitHostPort(host);
  // "example.com:80" becomes "example.com", while "example.com:8080" and a host without a port
  // come back unchanged.
  if (!hp || hp->port != "80") return std::string(host);
  if (IPv6Literal(hp->host)) return "[" + hp->host + "]";
  return hp->host;
}

Target ParseTarget(std::string_view t) {
  Target out;
  auto s = t.find("://");
  if (s == std::string_view::npos || s == 0 || t.front() == '/') {
    out.path = std::string(t);
    return out;
  }
  out.scheme = Lower(t.substr(0, s));
  auto rest = t.substr(s + 3);
  auto e = rest.find_first_of("/?#");
  auto authority = rest.substr(0, e);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  out.host = std::string(authority);
  out.path = e == std::string_view::npos ? "/" : std::string(rest.substr(e));
  if (auto h = out.path.find('#'); h != std::string::npos) out.path.resize(h);
  // GCC 12 false positive (GCC bug 105329): a string built as
  // `"literal" + std::string` is reported as an overlapping memcpy of 2^63 bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
  if (out.path.empty() || out.path.front() == '?') out.path.insert(0, "/");
#pragma GCC diagnostic pop
  return out;
}

// Takes s by value because the write views its bytes: the copy lives in the coroutine frame until
// the write has finished.
Task<bool> WriteRaw(net::ConnPtr c, std::string s) {
  auto b = net::ConstBytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  auto r = co_await c->Write(b);
  co_return r.has_value();
}

// An answer made here: status line of the request's version, no body.
std::string OwnAnswer(unsigned version, const Answer& a, bool close) {
  // Beast packs the version into one number, so 11 is printed as "1.1".
  std::string s =
      text::Sprintf("HTTP/%d.%d %03d %s\r\n", version / 10, version % 10, a.status, Reason(a.status));
  for (const auto& [k, v] : a.extra) s += k + ": " + v + "\r\n";
  s += "Content-Length: 0\r\n";
  if (close) {
    s += "Connection: close\r\n";
  } else {
    s += "Connection: keep-alive\r\nKeep-Alive: timeout=4\r\nProxy-Connection: keep-alive\r\n";
  }
  s += "\r\n";
  return s;
}

bool HasBody(const bh::request_parser<bh::buffer_body>& p) {
  // Without a Content-Length the value counts as 1, so a message that is not done is taken to have
  // a body.
  return !p.is_done() && (p.content_length().value_or(1) > 0 || p.chunked());
}

Task<bool> AnswerRequest(StatePtr st, RequestParserPtr p, unsigned version, Answer a, bool keepAlive) {
  // An unread body forces a close, since its bytes would otherwise be parsed as the next request
  // head.
  bool close = !keepAlive || HasBody(*p);
  auto s = OwnAnswer(version, a, close);
  bool ok = co_await WriteRaw(st->client, s);
  co_return ok && !close;
}

namespace {

// An empty answer means the request is accepted; user may be set even when it is refused.
struct AuthOutcome {
  std::optional<Answer> answer;
  std::string user;
};

// With an authenticator, missing credentials get 407, which invites the client to retry, and wrong
// or undecodable ones get 403. Without one every request passes, and a decodable user name is
// still reported.
AuthOutcome Authenticate(const bh::fields& h, const auth::AuthenticatorPtr& a, const std::string& remote) {
  auto cred = BasicCredentials(h);
  if (cred.empty() && a) return {Answer{407, {{"Proxy-Authenticate", "Basic"}}}, ""};
  auto dec = DecodeBasicProxyAuthorization(cred);
  std::string user = dec ? dec->first : "";
  if (!a || (dec && a->Verify(dec->first, dec->second))) {
    log::Debugln("Auth success from %s -> %s", remote, user);
    return {std::nullopt, user};
  }
  log::Infoln("Auth failed from %s", remote);
  return {Answer{403, {}}, user};
}

Task<void> Serve(StatePtr st) {
  bool first = true;
  for (;;) {
    // A Beast parser handles a single message, so each request needs a new one.
    auto p = std::make_shared<bh::request_parser<bh::buffer_body>>();
    p->header_limit(kMaxHeadSize);
    // Beast caps request bodies by default; lifting the cap lets large uploads stream through.
    p->body_limit(boost::none);
    // A client read left over from the last exchange must end before the next head is read from
    // the same connection and buffer.
    if (!co_await AwaitProbe(st)) break;
    auto ec = co_await ReadHead<true>(st->client, &st->buf, p.get());
    if (ec) break;
    if (first) {
      shell::LiftHandshakeLimit(*st->client);  // keep-alive waits are unlimited
      first = false;
    }
    auto& req = p->get();
    const auto& h = req.base();
    bool keepAlive = false;
    // Only the first Proxy-Connection field counts here; when it is absent keepAlive stays false,
    // whatever the HTTP version.
    if (auto pc = First(h, "Proxy-Connection")) keepAlive = NameIs(TrimSpace(*pc), "keep-alive");
    auto remote = st->client->RemoteAddrString();
    auto outcome = Authenticate(h, st->auth, remote);
    // Trust belongs to the connection: once one request is accepted, the flag is not cleared
    // again.
    if (!outcome.answer) st->trusted = true;
    st->inUser = (!outcome.answer || !st->auth) ? outcome.user : "";
    if (!st->trusted) {
      bool more = co_await AnswerRequest(st, p, req.version(), *outcome.answer, keepAlive);
      if (!more) break;
      // The client may try again with credentials on the same connection.
      continue;
    }
    if (req.method_string() == "CONNECT") {
      if (!co_await HandleConnect(st, p)) break;
      // Returns without the Close below, because the tunnel now owns the client connection.
      co_return;
    }
    auto target = ParseTarget(std::string(req.target()));
    std::string host = target.host;
    if (auto hv = First(h, "Host")) host = std::string(*hv);
    if (AsksUpgrade(h)) {
      co_await HandleUpgrade(st, p, host);
      st->FlushIdle();
      co_return;
    }
    if (st->inUser != st->lastUser) {
      st->FlushIdle();  // pooled connections are never shared between users
      st->lastUser = st->inUser;
    }
    bool more = co_await Forward(st, p, target, host, keepAlive);
    if (!more) break;
  }
  // Reached by every break above: a failed read, an answer that ends the connection, or a handler
  // that returned false.
  st->FlushIdle();
  st->client->Close();
}

}  // namespace

Task<void> HandleConn(net::ConnPtr conn, constant::TunnelPtr tunnel, lconfig::AuthStorePtr store,
                      inbound::Additions additions) {
  auto st = std::make_shared<ConnState>(conn);
  st->tunnel = std::move(tunnel);
  st->additions = std::move(additions);
  st->auth = store ? store->Authenticator() : nullptr;
  // Without an authenticator the connection starts out trusted.
  st->trusted = st->auth == nullptr;
  co_await Serve(st);
}

Result<shell::ListenerPtr> NewWithConfig(std::shared_ptr<constant::InboundListenConfig> lc,
                                         constant::TunnelPtr tunnel, inbound::Additions additions,
                                         lconfig::AuthServer cfg) {
  return shell::NewProxy(std::move(lc), std::move(tunnel), std::move(additions), std::move(cfg), kDefaultName,
                         &HandleConn);
}

Result<shell::ListenerPtr> New(std::string addr, constant::TunnelPtr tunnel, inbound::Additions additions) {
  return NewWithConfig(nullptr, std::move(tunnel), std::move(additions),
                       shell::DefaultServer(std::move(addr)));
}

}  // namespace zarvo::lhttp
