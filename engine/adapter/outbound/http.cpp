/*
 * Opens streams through an HTTP proxy with CONNECT. DialContext connects to the proxy and owns
 * that connection; StreamConnContext adds TLS if configured, sends the request, reads the reply
 * and returns the buffered connection it read from. ReadConnectReply turns the status into success
 * or an error. StreamConnContext does not close the connection on failure, so its caller has to.
 */
#include "engine/adapter/outbound/http.h"

#include <fmt/format.h>

#include <vector>

#include "engine/common/net/context_guard.h"
#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/transport/vmess/http.h"

namespace zarvo::outbound {

const structure::RecordInfo& HttpOption::Fields() {
  using S = HttpOption;
  static const structure::RecordInfo info(
      "HttpOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Server>("Server", R"(proxy:"server")"),
          structure::Field<&S::Port>("Port", R"(proxy:"port")"),
          structure::Field<&S::UserName>("UserName", R"(proxy:"username,omitempty")"),
          structure::Field<&S::Password>("Password", R"(proxy:"password,omitempty")"),
          structure::Field<&S::TLS>("TLS", R"(proxy:"tls,omitempty")"),
          structure::Field<&S::SNI>("SNI", R"(proxy:"sni,omitempty")"),
          structure::Field<&S::SkipCertVerify>("SkipCertVerify", R"(proxy:"skip-cert-verify,omitempty")"),
          structure::Field<&S::NameCertVerify>("NameCertVerify", R"(proxy:"name-cert-verify,omitempty")"),
          structure::Field<&S::Fingerprint>("Fingerprint", R"(proxy:"fingerprint,omitempty")"),
          structure::Field<&S::Certificate>("Certificate", R"(proxy:"certificate,omitempty")"),
          structure::Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key,omitempty")"),
          structure::Field<&S::Headers>("Headers", R"(proxy:"headers,omitempty")"),
      });
  return info;
}

// Headers are set in three rounds, and later ones win: the defaults, the configured headers, then
// the credentials. A configured "Host" thus replaces the default, yet the request line still names
// the real target.
std::string BuildConnectRequest(std::string_view target, const std::map<std::string, std::string>& headers,
                                std::string_view user, std::string_view pass) {
  // Exact names: "host" is a header of its own beside "Host".
  std::vector<std::pair<std::string, std::string>> set;
  // Replaces the value in place, so an overridden header keeps its position. The linear search
  // keeps insertion order, which a map would lose.
  auto put = [&set](std::string_view name, std::string_view value) {
    for (auto& [n, v] : set) {
      if (n == name) {
        v = value;
        return;
      }
    }
    set.emplace_back(name, value);
  };
  put("User-Agent", kHttpProxyUserAgent);
  put("Proxy-Connection", "Keep-Alive");
  put("Host", target);
  for (const auto& [n, v] : headers) put(n, v);
  // Both halves are needed: a user name with an empty password sends no credentials. User "u" with
  // password "p" encodes "u:p" and gives "Basic dTpw", which also overrides a configured header of
  // exactly that name.
  if (!user.empty() && !pass.empty()) {
    std::string cred = std::string(user) + ":" + std::string(pass);
    put("Proxy-Authorization", "Basic " + text::StdEncoding.EncodeToString(cred));
  }
  std::string req = fmt::format("CONNECT {} HTTP/1.1\r\n", target);
  for (const auto& [n, v] : set) req += n + ": " + v + "\r\n";
  req += "\r\n";
  return req;
}

namespace {

const Error& ErrHTTPNeedAuth() {
  static const Error e("HTTP need auth");
  return e;
}

const Error& ErrConnectNotAllowed() {
  static const Error e("CONNECT method not allowed by proxy");
  return e;
}

const Error& ErrConnectReplyTooLarge() {
  static const Error e("http proxy: response head too large");
  return e;
}

}  // namespace

// Reads no further than the bounded head as far as the caller can tell: bytes that arrived behind
// it remain in c, so the flow must go on reading from c and not from the connection underneath.
Task<Result<void>> ReadConnectReply(std::shared_ptr<net::BufferedConn> c) {
  auto head = co_await vmess::detail::ReadHead(c, vmess::kMaxResponseHead, ErrConnectReplyTooLarge());
  if (!head) co_return Fail(head.error());
  auto resp = vmess::detail::ParseResponseHead(*head);
  if (!resp) co_return Fail(resp.error());
  const int code = resp->StatusCode;
  // Only 200 counts as success; a 204 falls through to the error for codes below 500.
  if (code == 200) co_return Result<void>{};
  if (code == 407) co_return Fail(ErrHTTPNeedAuth());
  if (code == 405) co_return Fail(ErrConnectNotAllowed());
  // The two specific codes are tested first, because this range would swallow them. A 404 gives an
  // error with the number, while a 502 gives the proxy's own status text.
  if (code < 500) co_return Fail(text::Errorf("can not connect remote err code: %d", code));
  co_return Fail(Error(resp->Status));
}

Http::Http(const BaseOption& base, HttpOption option, std::optional<vmess::TLSConfig> tls)
    : Base(base), option_(std::move(option)), tls_(std::move(tls)) {
  // Made once from the stored options and reused by every DialContext.
  dialer_ = option_.Basic.NewDialer(DialOptions());
}

Result<std::shared_ptr<Http>> NewHttp(const HttpOption& option) {
  PlainTLSKeys keys{option.SkipCertVerify, option.NameCertVerify, option.Fingerprint, option.Certificate,
                    option.PrivateKey};
  // The TLS name falls back to the server when no SNI is set. Bad TLS settings end here, before an
  // outbound exists.
  auto tls = PlainTLSSettings(option.TLS, option.SNI.empty() ? option.Server : option.SNI, keys);
  if (!tls) return Fail(tls.error());
  const BaseOption b =
      ServerBase(option.Name, option.Server, option.Port, constant::AdapterType::Http, false, option.Basic);
  return std::make_shared<Http>(b, option, std::move(*tls));
}

Task<Result<net::ConnPtr>> Http::StreamConnContext(Context ctx, net::ConnPtr c, MetadataPtr metadata) {
  if (tls_) {
    // ctx is copied, as the guard below still needs it. On success c becomes the TLS stream, so
    // the request and reply go through it.
    auto s = co_await vmess::StreamTLSConn(ctx, c, *tls_);
    if (!s) co_return Fail(text::Errorf("%s connect error: %w", addr_, s.error()));
    c = std::move(*s);
  }
  // Wraps c after the TLS step; wrapped earlier, it would read the encrypted bytes.
  auto br = std::make_shared<net::BufferedConn>(c, net::BufferedConn::kDefaultSize);
  net::ContextGuard guard;
  // Ties the request and reply to the context; the TLS step is not covered and gets ctx itself.
  if (ctx.Cancellable()) guard = net::SetupContextForConn(ctx, c);
  Result<void> r;
  const std::string req =
      BuildConnectRequest(metadata->RemoteAddress(), option_.Headers, option_.UserName, option_.Password);
  // One write: a proxy reading the request in one go sees all of it.
  auto w = co_await c->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(req.data()), req.size()));
  // The reply is read only if the request went out. Both outcomes land in r instead of returning
  // at once, so that the guard is always run.
  if (!w) {
    r = Fail(w.error());
  } else {
    r = co_await ReadConnectReply(br);
  }
  // Takes r by pointer and comes before the test, so whatever the guard stores there decides the
  // outcome.
  guard(&r);
  if (!r) co_return Fail(r.error());
  // Returns the buffered connection and not c, because the start of the tunnelled data may already
  // sit in its buffer.
  co_return net::ConnPtr(br);
}

Task<Result<constant::ConnPtr>> Http::DialContext(Context ctx, MetadataPtr metadata) {
  std::string network = "tcp";
  // A copy, since the string is moved into the dial while addr_ is still needed for the error
  // text.
  std::string address = addr_;
  auto c = co_await dialer_->DialContext(ctx, std::move(network), std::move(address));
  if (!c) co_return Fail(text::Errorf("%s connect error: %w", addr_, c.error()));
  // Passes a copy of the pointer, so the raw connection is still at hand to be closed if TLS or
  // the CONNECT exchange fails.
  auto s = co_await StreamConnContext(std::move(ctx), *c, std::move(metadata));
  if (!s) {
    (*c)->Close();
    co_return Fail(s.error());
  }
  co_return NewConn(std::move(*s), *this);
}

}  // namespace zarvo::outbound
