/*
 * Turns what can be seen of a node's connection into diagnosis steps sent through an emitter.
 * observeNodeProtocolConn walks the layers of a freshly dialled stream, reports the TLS, QUIC or
 * AnyTLS facts it finds, and for most protocols wraps the stream in a protocolProbeConn. That
 * wrapper reports the first write and the first read that tells something, then just passes data
 * on. Text that comes from the peer goes through handshakeText before it is put in a message.
 */
#include "core-adapter/diagnosis/protocol.h"

#include <openssl/objects.h>
#include <openssl/x509.h>
#include <unicode/uchar.h>

#include <fmt/format.h>

#include "core-adapter/diagnosis/dial_trace.h"
#include "core-adapter/logs/logging.h"
#include "engine/common/text/unicode.h"
#include "engine/component/tls/tls.h"
#include "engine/constant/adapters.h"
#include "engine/transport/anytls/session.h"
#include "engine/transport/vless/vless.h"
#include "lib/quic/io/io.h"
#include "lib/tls/ssl/x509.h"

namespace zarvo::coreadapter::diagnosis {

// Each call makes a new step holding exactly one event, with status and message copied into both
// levels. An empty emitter turns the call into a no-op.
void emitEvent(const protocolEmitter& emit, const Clock& now, std::string id, std::string status,
               std::string message) {
  if (!emit) return;
  DiagnosisStep s;
  s.id = std::move(id);
  s.status = std::move(status);
  s.message = std::move(message);
  s.events.push_back({.at = reportTime(now()),
                      .status = s.status,
                      .message = s.message,
                      .packetTtlUnavailable = s.id == "node_tls"});
  emit(s);
}

std::string handshakeText(std::string_view s) {
  constexpr size_t kLimit = 192;
  std::string out;
  size_t kept = 0;
  while (!s.empty()) {
    auto [r, size] = text::DecodeRune(s);
    s.remove_prefix(static_cast<size_t>(size));
    // Control characters are dropped here and Unicode format characters, such as direction
    // overrides and zero-width joiners, on the next line, so a peer's text cannot reorder or hide
    // parts of a message.
    if (r <= 0x1f || (r >= 0x7f && r <= 0x9f)) continue;
    if (u_charType(static_cast<UChar32>(r)) == U_FORMAT_CHAR) continue;
    // The limit counts kept code points, not bytes, so a multi-byte character is never split.
    // Exactly 192 give no ellipsis, even with dropped characters after them; a 193rd printable one
    // does.
    if (kept == kLimit) return out + "…";
    text::AppendRune(out, r);
    ++kept;
  }
  return out;
}

namespace {

std::string commonName(X509_NAME* name) {
  if (!name) return "";
  char buf[1024] = {};
  int n = X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
  // The call returns -1 when the name has no common name, which becomes an empty string here. A
  // longer value is cut to fit the buffer, with one byte kept for the terminator.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

std::string day(std::chrono::system_clock::time_point t) {
  const std::string rt = reportTime(t);
  // Relies on reportTime putting a ten-character date first.
  return rt.substr(0, 10);
}

}  // namespace

protocolLayers inspectProtocolLayers(net::Conn* stream) {
  protocolLayers out;
  net::Conn* layer = stream;
  // The walk goes from the outermost layer inwards, and the depth limit bounds it should the
  // Upstream links form a loop.
  for (int depth = 0; layer && depth < 32; ++depth) {
    // The outer stream may itself be a constant::Conn, so only a deeper one ends the walk; layers
    // beneath it are not credited to this stream.
    if (depth > 0 && dynamic_cast<constant::Conn*>(layer)) break;
    // The first completed TLS layer ends the walk, so the protocol marks describe only what lies
    // above it.
    if (auto st = tls::GetTLSConnectionState(*layer); st.HandshakeComplete) {
      out.tls = std::move(st);
      break;
    }
    if (dynamic_cast<anytls::Stream*>(layer))
      out.anytls = true;
    else if (dynamic_cast<vless::Conn*>(layer))
      out.vless = true;
    else if (auto* q = dynamic_cast<quicio::Stream*>(layer))
      out.quicStream = q->ID();
    layer = layer->Upstream();
  }
  return out;
}

void emitNegotiatedTLS(const protocolEmitter& emit, const Clock& now, const ssl::ConnectionState& st) {
  emitEvent(emit, now, "node_tls", "ok",
            fmt::format("协商版本 {}，密码套件 {}", tls::VersionName(st.Version), tls::CipherSuiteName(st.CipherSuite)));
  const std::string sni = handshakeText(st.ServerName);
  emitEvent(emit, now, "node_tls", "ok", "SNI " + (sni.empty() ? std::string("未发送") : sni));
  emitEvent(emit, now, "node_tls", "ok",
            fmt::format("协商 ALPN {}，{}",
                        st.NegotiatedProtocol.empty() ? std::string("未协商") : handshakeText(st.NegotiatedProtocol),
                        st.DidResume ? "TLS 会话恢复" : "完整握手"));
  // Without a leaf certificate the version, SNI and ALPN events above still stand and only the
  // certificate event is left out.
  if (st.PeerCertificates.empty() || !st.PeerCertificates.front()) return;
  const auto& leaf = *st.PeerCertificates.front();
  X509* x = leaf.Native();
  emitEvent(emit, now, "node_tls", "ok",
            fmt::format("对端提供 {} 张证书；叶证书 {}；签发者 {}；有效期 {} 至 {}（UTC）", st.PeerCertificates.size(),
                        handshakeText(commonName(X509_get_subject_name(x))),
                        handshakeText(commonName(X509_get_issuer_name(x))), day(leaf.NotBefore()),
                        day(leaf.NotAfter())));
}

void protocolProbeConn::writeReport(size_t n) {
  std::lock_guard lk(phaseMu_);
  // A read can be reported before the write that prompted it. Staying silent then keeps a late
  // "running" from following the final status. Both reports emit while holding phaseMu_ to keep
  // that order, so the emitter must not cause another report on this connection.
  if (readSeen_) return;
  const std::string name(constant::String(kind_));
  emitEvent(emit_, now_, "protocol", "running",
            vless_ ? fmt::format("VLESS 已发送节点请求头（协议版本 0、目标地址）与首批 {} 字节负载", n)
                   : fmt::format("{} 节点流首次写入 {} 字节", name, n));
}

void protocolProbeConn::readReport(const Result<size_t>& r) {
  std::lock_guard lk(phaseMu_);
  readSeen_ = true;
  const std::string name(constant::String(kind_));
  if (!r) {
    // The error is redacted in full before handshakeText shortens it, so the cut cannot split
    // something the redaction has to recognise.
    emitEvent(emit_, now_, "protocol", "info",
              name + " 节点流在首个有效载荷前返回：" + handshakeText(logs::redactLog(r.error().Text())));
    return;
  }
  if (vless_)
    emitEvent(emit_, now_, "authentication", "ok",
              "Harlun 已校验 VLESS 响应版本 0 并从该节点流读到有效载荷，服务端已接受本次请求");
  using T = constant::AdapterType;
  if (kind_ == T::Vmess || kind_ == T::Vless)
    emitEvent(emit_, now_, "protocol", "ok", name + " 节点流已返回有效载荷，协议响应已通过内核解析");
  else if (kind_ == T::Hysteria2)
    emitEvent(emit_, now_, "protocol", "ok", "Hysteria2 已返回成功的 TCP 转发响应及有效载荷");
  else
    emitEvent(emit_, now_, "protocol", "ok", fmt::format("{} 节点流首次收到 {} 字节", name, *r));
}

net::Task<Result<size_t>> protocolProbeConn::Read(net::Bytes buf) {
  auto reading = ConnWrapper::Read(buf);
  auto r = co_await std::move(reading);
  // A read of zero bytes without error does not use up the single report; the first error or first
  // payload does. The report runs after the await, so no lock is held while the coroutine is
  // suspended.
  if (!r || *r > 0) std::call_once(readOnce_, [&] { readReport(r); });
  co_return r;
}

net::Task<Result<size_t>> protocolProbeConn::Write(net::ConstBytes buf) {
  auto writing = ConnWrapper::Write(buf);
  auto r = co_await std::move(writing);
  if (r && *r > 0) std::call_once(writeOnce_, [&] { writeReport(*r); });
  co_return r;
}

net::ConnPtr observeNodeProtocolConn(const async::Context& ctx, constant::AdapterType kind, net::ConnPtr stream,
                                     const protocolEmitter& emit, const Clock& now) {
  if (!emit) return stream;
  const protocolLayers layers = inspectProtocolLayers(stream.get());
  if (layers.tls.HandshakeComplete) emitNegotiatedTLS(emit, now, layers.tls);
  if (layers.quicStream) {
    emitEvent(emit, now, "protocol", "running",
              fmt::format("QUIC 双向流 #{} 已打开；底层会话采用 TLS 1.3，流接口未返回会话的 ALPN 或密码套件",
                          *layers.quicStream));
  } else if (layers.anytls) {
    std::string message = "已打开 AnyTLS 会话子流并写入目标地址；该流未公开会话复用标记或 TLS 参数";
    // A new connection is claimed only if this diagnosis's trace holds a successful dial to the
    // stream's peer; otherwise the message says that reuse is unknown.
    if (diagnosisDialTrace* trace = diagnosisDialTraceOf(ctx);
        trace && trace->succeededTo(observedConnectionPeer(stream->RemoteAddr())))
      message = "已在本次新建立的 TCP 连接上打开 AnyTLS 会话子流，并写入目标地址";
    emitEvent(emit, now, "protocol", "ok", message);
  }
  using T = constant::AdapterType;
  switch (kind) {
    case T::Socks5:
      emitEvent(emit, now, "protocol", "info", "SOCKS5 适配器已返回节点流");
      // SOCKS5 and HTTP streams go back unwrapped, so their first reads and writes are not
      // reported.
      return stream;
    case T::Http:
      emitEvent(emit, now, "protocol", "ok", "HTTP 代理已返回 CONNECT 200，隧道建立");
      return stream;
    case T::Hysteria2:
      emitEvent(emit, now, "authentication", "ok",
                "Harlun 已在通过 HTTP/3 鉴权的 QUIC 会话上打开流（可复用已有会话）");
      return std::make_shared<protocolProbeConn>(std::move(stream), kind, emit, now, layers.vless);
    case T::Shadowsocks:
    case T::ShadowsocksR:
    case T::Vmess:
    case T::Vless:
    case T::Trojan:
    case T::Tuic:
    case T::AnyTLS:
      return std::make_shared<protocolProbeConn>(std::move(stream), kind, emit, now, layers.vless);
    // Other types, Snell and Ssh among them, get no protocol event from this switch and keep their
    // stream as it is.
    default:
      return stream;
  }
}

}  // namespace zarvo::coreadapter::diagnosis
