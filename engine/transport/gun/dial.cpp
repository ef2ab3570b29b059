// Dialling one connection for HTTP/2: the outbound's dial, the client TLS
// layer and the ALPN check, within the dial budget.
#include "engine/common/async/timeout.h"
#include "engine/common/text/format.h"
#include "engine/component/tls/tls.h"
#include "engine/transport/gun/h2.h"

namespace zarvo::gun {

Error UnexpectedALPN(std::string_view got) {
  return text::Errorf("http2: unexpected ALPN protocol %s, want %s", std::string(got), std::string("h2"));
}

namespace {

Task<Result<net::ConnPtr>> DialAndSecure(async::Context ctx, DialFn dial,
                                         std::shared_ptr<const vmess::TLSConfig> tls,
                                         vmess::CamouflageEngines engines) {
  auto raw = co_await dial(ctx);
  if (!raw) co_return Fail(raw.error());
  if (!tls) co_return raw;
  auto op = vmess::StreamTLSConn(ctx, *raw, *tls, std::move(engines));
  auto sec = co_await std::move(op);
  if (!sec) {
    (*raw)->Close();
    co_return Fail(sec.error());
  }
  // These layers do not run a TLS handshake of their own that ALPN could
  // be read from.
  if (!tls->ShadowTLS && !tls->Restls && !tls->Reality && !tls->TLSMirror) {
    const auto state = tls::GetTLSConnectionState(**sec);
    if (state.NegotiatedProtocol != "h2") {
      (*sec)->Close();
      co_return Fail(UnexpectedALPN(state.NegotiatedProtocol));
    }
  }
  co_return sec;
}

}  // namespace

Task<Result<net::ConnPtr>> DialTLS(async::Context ctx, DialFn dial,
                                   std::shared_ptr<const vmess::TLSConfig> tls,
                                   vmess::CamouflageEngines engines) {
  auto [limited, cancel] = async::WithTimeout(ctx, kDialTimeout);
  auto op = DialAndSecure(limited, std::move(dial), std::move(tls), std::move(engines));
  auto r = co_await async::Bind(limited, std::move(op));
  // A set-up cut short by its context (or the budget) reports why.
  if (!r)
    if (auto e = limited.Err()) r = Fail(*e);
  cancel();
  co_return r;
}

}  // namespace zarvo::gun
