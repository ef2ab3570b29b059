// One message to one of the profile's servers, over a plain socket of our
// own (the engine is stopped, so nothing of it is asked).
#include "core-adapter/preview/dns.h"
#include "core-adapter/protocol/api_error.h"
#include "engine/common/net/wrappers.h"
#include "engine/common/text/format.h"
#include "engine/component/ca/ca.h"
#include "engine/component/dialer/dialer.h"
#include "engine/component/http/http.h"
#include "engine/component/resolver/resolver.h"
#include "lib/dnsmsg/conn_io.h"
#include "lib/dnsmsg/name.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::coreadapter::preview {

namespace {

// A DoH connection holding a budget token until it is closed.
class previewDNSConn final : public net::TransparentWrapper {
 public:
  previewDNSConn(net::ConnPtr conn, std::function<void()> release)
      : TransparentWrapper(std::move(conn)), release_(std::move(release)) {}
  // Covers a connection dropped without Close, so its token still comes back.
  ~previewDNSConn() override { giveBack(); }
  // Closing ends the token's hold at once, without waiting for the last reference to the
  // connection to go.
  void Close() override {
    conn_->Close();
    giveBack();
  }

 private:
  // Runs release_ once, however often Close and the destructor reach it; an empty release_ is
  // skipped.
  void giveBack() {
    std::call_once(once_, [this] {
      if (release_) release_();
    });
  }
  std::once_flag once_;
  std::function<void()> release_;
};

// The addresses of a server host: a literal as it is, a name through the
// bootstrap.
async::Task<Result<std::vector<netip::Addr>>> serverAddresses(async::Context ctx, std::string host,
                                                              std::optional<previewLookup> bootstrap,
                                                              std::string refusal) {
  // A literal needs no bootstrap and gives exactly one address; a name without a bootstrap is
  // refused with the caller's text as the detail. A successful result is never empty, which lets
  // exchangeStream take the first element unchecked.
  if (auto ip = netip::ParseAddr(host)) co_return std::vector<netip::Addr>{*ip};
  if (!bootstrap) co_return Fail(previewDNSRefusal(refusal));
  auto op = (*bootstrap)(ctx, "ip", host);
  auto ips = co_await std::move(op);
  if (!ips) co_return Fail(std::move(ips.error()));
  if (ips->empty()) co_return Fail(resolver::NewDNSError("no such host", host, true));
  co_return std::move(*ips);
}

// TLS settings for one server, made on a clone so that the changes stay out of the configuration
// ca handed over. Both tcp-tls and DoH use them.
ssl::ConfigPtr previewTLS(const std::string& name) {
  // Fresh settings over the engine's pool cannot fail.
  auto base = ca::GetTLSConfig({});
  ssl::ConfigPtr cfg = base ? (*base)->Clone() : std::make_shared<ssl::Config>();
  cfg->MinVersion = ssl::VersionTLS12;
  cfg->ServerName = name;
  return cfg;
}

// One exchange on a fresh connection: resolve the server, take a token, dial, shake hands for TLS,
// send, read and close. The network is passed apart from the endpoint because exchangePreviewDNS
// repeats a udp endpoint over "tcp".
async::Task<Result<dnsmsg::Msg>> exchangeStream(async::Context ctx, std::string network, previewDNSEndpoint e,
                                                std::optional<previewLookup> bootstrap, dnsmsg::Msg query) {
  auto hp = netip::SplitHostPort(e.address);
  if (!hp) co_return Fail(std::move(hp.error()));
  auto ipsOp = serverAddresses(ctx, e.name, bootstrap, "DNS 上游域名引导");
  auto ips = co_await std::move(ipsOp);
  if (!ips) co_return Fail(std::move(ips.error()));
  // The token is taken only after the server's name is resolved. The bootstrap lookup draws on the
  // same budget, so if exchanges held all 8 tokens while waiting for their bootstraps, none of
  // them could go on.
  auto token = co_await acquirePreviewDNS(ctx);
  if (!token) co_return Fail(std::move(token.error()));
  // Gives the token back on every later exit, failed dials and handshakes included. A successful
  // acquirePreviewDNS always yields a callable, so f needs no check.
  struct giveBack {
    std::function<void()> f;
    ~giveBack() { f(); }
  } release{std::move(*token)};
  const bool udp = network == "udp";
  // Only the first address is dialled. For tcp-tls this is the plain TCP connection that is
  // wrapped below.
  auto dialOp = dialer::DialContext(ctx, udp ? "udp" : "tcp", netip::JoinHostPort((*ips)[0].ToString(), hp->port));
  auto dialed = co_await std::move(dialOp);
  if (!dialed) co_return Fail(std::move(dialed.error()));
  net::ConnPtr conn = std::move(*dialed);
  if (network == "tcp-tls") {
    auto tls = ssl::Client(conn, previewTLS(e.name));
    if (!tls) {
      conn->Close();
      co_return Fail(std::move(tls.error()));
    }
    conn = *tls;
  }
  // From here the end of ctx closes the connection, which breaks off a handshake or exchange in
  // progress. The lambda keeps the conn of this moment, so it is registered after the TLS
  // wrapping, and the registration has to stay in scope until the reply is in.
  auto closing = ctx.OnDone(conn->GetExecutor(), [conn] { conn->Close(); });
  if (network == "tcp-tls") {
    auto hs = co_await std::static_pointer_cast<ssl::TlsConn>(conn)->HandshakeContext(ctx);
    if (!hs) {
      conn->Close();
      co_return Fail(std::move(hs.error()));
    }
  }
  // The flag is true for tcp and tcp-tls, which are byte streams, and false for udp.
  auto op = dnsmsg::ExchangeConn(conn, query, !udp);
  auto reply = co_await std::move(op);
  conn->Close();
  // A close caused by ctx surfaces as a connection error, so the context's own reason takes its
  // place when there is one.
  if (!reply) co_return Fail(ctx.Err().value_or(std::move(reply.error())));
  co_return std::move(*reply);
}

// The dial step of a DoH request. Unlike exchangeStream it tries the addresses in turn, and the
// token goes along with the returned connection, so it also covers the request and the reply.
async::Task<Result<net::ConnPtr>> dohDial(async::Context ctx, std::string address,
                                          std::optional<previewLookup> bootstrap) {
  auto hp = netip::SplitHostPort(address);
  if (!hp) co_return Fail(std::move(hp.error()));
  auto ipsOp = serverAddresses(ctx, hp->host, bootstrap, "DoH 域名引导");
  auto ips = co_await std::move(ipsOp);
  if (!ips) co_return Fail(std::move(ips.error()));
  auto token = co_await acquirePreviewDNS(ctx);
  if (!token) co_return Fail(std::move(token.error()));
  std::optional<Error> last;
  for (const auto& ip : *ips) {
    auto op = dialer::DialContext(ctx, "tcp", netip::JoinHostPort(ip.ToString(), hp->port));
    auto conn = co_await std::move(op);
    // One token serves all attempts. It is moved out only on success, where the loop ends, so the
    // release after the loop still has it.
    if (conn) co_return net::ConnPtr(std::make_shared<previewDNSConn>(std::move(*conn), std::move(*token)));
    last = std::move(conn.error());
  }
  (*token)();
  co_return Fail(last ? std::move(*last) : resolver::NewDNSError("no such host", hp->host, true));
}

// Takes no token itself: dohDial does that when the HTTP client asks for a connection, and closing
// that connection gives it back.
async::Task<Result<dnsmsg::Msg>> exchangeDoH(async::Context ctx, previewDNSEndpoint e,
                                             std::optional<previewLookup> bootstrap, dnsmsg::Msg query) {
  auto packed = dnsmsg::Pack(query);
  if (!packed) co_return Fail(std::move(packed.error()));
  std::map<std::string, std::vector<std::string>> header{{"Content-Type", {"application/dns-message"}},
                                                          {"Accept", {"application/dns-message"}}};
  ca::Option tls;
  tls.TLSConfig = previewTLS(e.name);
  std::vector<http::Option> options{
      http::WithDialFunc([bootstrap](async::Context c, std::string, std::string address) {
        // The client's network argument is ignored, as the dial is always TCP. The bootstrap is
        // captured by value because the client calls this later.
        return dohDial(std::move(c), std::move(address), bootstrap);
      }),
      http::WithoutRedirects(), [tls](http::option& o) { o.caOption = tls; }};
  auto op = http::HttpRequest(ctx, e.address, "POST", std::move(header),
                              std::string(packed->begin(), packed->end()), std::move(options));
  auto resp = co_await std::move(op);
  if (!resp) {
    // A refusal of the dial (a DoH host by name without a bootstrap) is
    // the answer itself, not a failure of this request.
    if (const auto* api = protocol::AsAPIError(resp.error()))
      co_return Fail(protocol::NewAPIError(api->code, api->message, api->retryable));
    co_return Fail(std::move(resp.error()));
  }
  auto r = *resp;
  // Anything but 200 is refused before the body is read, other 2xx codes included.
  if (r->StatusCode != 200) {
    r->Close();
    co_return Fail(text::Errorf("DoH 返回 HTTP %d", r->StatusCode));
  }
  // One byte past the cap tells an oversized body.
  std::vector<uint8_t> body(kMaxPreviewDoHBody + 1);
  // The buffer holds 65536 bytes. A body of 65535 ends with EOF and passes; one of 65536 or more
  // fills the buffer, which ends the loop, and is refused below.
  size_t got = 0;
  while (got < body.size()) {
    auto n = co_await r->Read(net::Bytes(body.data() + got, body.size() - got));
    if (!n) {
      if (Is(n.error(), errs::EOF_())) break;
      r->Close();
      co_return Fail(std::move(n.error()));
    }
    got += *n;
  }
  r->Close();
  if (got > kMaxPreviewDoHBody) co_return Fail(Error("DoH 应答超过 DNS 消息上限"));
  co_return checkPreviewDoHReply(query, std::span<const uint8_t>(body.data(), got));
}

}  // namespace

// The rcode plays no part in the match, so a reply such as NXDOMAIN is accepted here and left to
// the caller to judge.
Result<dnsmsg::Msg> checkPreviewDoHReply(const dnsmsg::Msg& query, std::span<const uint8_t> body) {
  auto reply = dnsmsg::Unpack(body);
  if (!reply) return Fail(std::move(reply.error()));
  bool match = reply->response && !reply->truncated && reply->id == query.id &&
               reply->question.size() == query.question.size();
  // Questions are compared pairwise in order. match already includes the equal sizes, so the index
  // is valid in both lists.
  for (size_t i = 0; match && i < query.question.size(); ++i) {
    const auto& a = query.question[i];
    const auto& b = reply->question[i];
    match = dnsmsg::CanonicalName(a.name) == dnsmsg::CanonicalName(b.name) && a.qtype == b.qtype &&
            a.qclass == b.qclass;
  }
  if (!match) return Fail(Error("DoH 应答与请求不匹配"));
  return std::move(*reply);
}

async::Task<Result<dnsmsg::Msg>> exchangePreviewDNS(async::Context ctx, previewDNSEndpoint endpoint,
                                                    std::optional<previewLookup> bootstrap, dnsmsg::Msg query) {
  if (endpoint.network == "https") {
    auto op = exchangeDoH(ctx, endpoint, bootstrap, query);
    co_return co_await std::move(op);
  }
  auto op = exchangeStream(ctx, endpoint.network, endpoint, bootstrap, query);
  auto reply = co_await std::move(op);
  // Only a udp endpoint is asked again; a truncated reply over tcp or tcp-tls is returned as it
  // is. The second run also resolves a named server again.
  if (endpoint.network == "udp" && reply && reply->truncated) {
    // The whole exchange again over TCP, the token given back meanwhile.
    auto again = exchangeStream(ctx, "tcp", endpoint, bootstrap, query);
    co_return co_await std::move(again);
  }
  co_return reply;
}

}  // namespace zarvo::coreadapter::preview
