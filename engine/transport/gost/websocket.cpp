#include "engine/transport/gost/relay.h"
#include "engine/transport/smux/session.h"
#include "engine/transport/v2ray-plugin/v2rayplugin.h"

namespace zarvo::gost {

smux::Config MuxConfig() {
  smux::Config c = smux::DefaultConfig();
  c.Version = 1;
  c.KeepAliveDisabled = true;
  c.MaxFrameSize = 32768;
  c.MaxReceiveBuffer = 4194304;
  c.MaxStreamBuffer = 65536;
  return c;
}

MuxConn::MuxConn(std::shared_ptr<smux::Stream> stream, std::shared_ptr<smux::Session> session)
    : stream_(std::move(stream)), session_(std::move(session)) {}

MuxConn::~MuxConn() { Close(); }

Task<Result<size_t>> MuxConn::Read(net::Bytes buf) { return stream_->Read(buf); }
Task<Result<size_t>> MuxConn::Write(net::ConstBytes buf) { return stream_->Write(buf); }
Task<Result<void>> MuxConn::CloseWrite() { return stream_->CloseWrite(); }
void MuxConn::Close() {
  stream_->Close();
  session_->Close();
}
netip::AddrPort MuxConn::LocalAddr() const { return stream_->LocalAddr(); }
netip::AddrPort MuxConn::RemoteAddr() const { return stream_->RemoteAddr(); }
std::string MuxConn::LocalAddrString() const { return stream_->LocalAddrString(); }
std::string MuxConn::RemoteAddrString() const { return stream_->RemoteAddrString(); }
Result<void> MuxConn::SetReadDeadline(net::Deadline d) { return stream_->SetReadDeadline(d); }
Result<void> MuxConn::SetWriteDeadline(net::Deadline d) { return stream_->SetWriteDeadline(d); }
net::Executor MuxConn::GetExecutor() const { return stream_->GetExecutor(); }
net::Conn* MuxConn::Upstream() const { return stream_.get(); }

Task<Result<net::ConnPtr>> NewMuxClient(net::ConnPtr conn) {
  auto s = smux::Session::Client(conn, MuxConfig());
  if (!s) {
    conn->Close();
    co_return Fail(s.error());
  }
  std::shared_ptr<smux::Session> session = *s;
  auto st = co_await session->OpenStream();
  if (!st) {
    session->Close();
    co_return Fail(st.error());
  }
  co_return std::make_shared<MuxConn>(std::move(*st), std::move(session));
}

Task<Result<net::ConnPtr>> NewGostWebsocket(async::Context ctx, net::ConnPtr conn, Option opt) {
  // The WebSocket and TLS layers are the v2ray plugin's, without its mux.
  v2rayplugin::Option v;
  v.Host = opt.Host;
  v.Port = opt.Port;
  v.Path = opt.Path;
  v.Headers = opt.Headers;
  v.TLS = opt.TLS;
  v.ECHConfig = opt.ECHConfig;
  v.SkipCertVerify = opt.SkipCertVerify;
  v.NameCertVerify = opt.NameCertVerify;
  v.Fingerprint = opt.Fingerprint;
  v.Certificate = opt.Certificate;
  v.PrivateKey = opt.PrivateKey;
  auto c = co_await v2rayplugin::NewV2rayObfs(std::move(ctx), std::move(conn), std::move(v));
  if (!c) co_return Fail(c.error());
  if (!opt.Mux) co_return *c;
  co_return co_await NewMuxClient(*c);
}

}  // namespace zarvo::gost
