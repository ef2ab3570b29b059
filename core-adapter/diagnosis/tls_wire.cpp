/*
 * Watches the bytes of a dialed connection and reports the visible part of its TLS handshake as
 * timed diagnosis steps. wrapDiagnosisDialer picks a wire for the node's type, the dialer puts a
 * socket around the connection, and the socket passes what was read or written to the wire's
 * inspect. In TLS mode the bytes go through a record splitter and a hello collector for each
 * direction, then through the field parsers. A complete ClientHello must be seen first, because it
 * sets the start time that the closing and final steps depend on. The finish callback reports the
 * outcome once the dial has ended.
 */
#include "core-adapter/diagnosis/tls_wire.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core-adapter/diagnosis/dial_trace.h"
#include "core-adapter/diagnosis/node_copy.h"
#include "core-adapter/dns/entry_retry.h"
#include "core-adapter/logs/logging.h"
#include "engine/component/tls/tls.h"

namespace zarvo::coreadapter::diagnosis {

namespace {

constexpr size_t kMaxRecord = 18'432;         // 2^14 + 2,048
constexpr size_t kMaxHandshakeBody = 32'764;  // the message fits 32 KiB with its header
constexpr int kWSAECONNRESET = 10054;

// Reads big-endian fields off the front of a byte run; any short read
// leaves it failed.
struct helloCursor {
  std::span<const uint8_t> rest;
  // Sticky: after one short read, later takes return nothing, so a parser can read a run of fields
  // and check this once at the end.
  bool failed = false;

  std::span<const uint8_t> take(size_t n) {
    if (failed || rest.size() < n) {
      failed = true;
      return {};
    }
    auto out = rest.first(n);
    rest = rest.subspan(n);
    return out;
  }
  uint32_t number(size_t width) {
    uint32_t v = 0;
    for (uint8_t b : take(width)) v = v << 8 | b;
    return v;
  }
  // A length of width bytes, then that many bytes. From 00 03 61 62 63, prefixed(2) gives 61 62
  // 63. If the length itself can't be read, number gives 0 and take still fails because failed is
  // already set.
  std::span<const uint8_t> prefixed(size_t width) { return take(number(width)); }
};

std::string displayed(std::span<const uint8_t> b) {
  return handshakeText(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

}  // namespace

// Collects one handshake message that may arrive in pieces, over several calls or records. It ends
// in one of two ways, both setting done: the first message is not the wanted type or size, or the
// message is complete and hello has run.
void diagnosticTLSHello::read(std::span<const uint8_t> data, uint8_t wanted, uint64_t recordEnd,
                              const helloCallback& hello) {
  if (done) return;
  if (bytes.size() < 4) {
    const size_t n = std::min(data.size(), 4 - bytes.size());
    bytes.insert(bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    data = data.subspan(n);
    if (bytes.size() < 4) return;
    // The 24-bit length leaves out the 4-byte header. 01 00 02 00 means type 1 with 512 bytes to
    // follow, so size becomes 516.
    const size_t length = size_t{bytes[1]} << 16 | size_t{bytes[2]} << 8 | bytes[3];
    if (bytes[0] != wanted || length == 0 || length > kMaxHandshakeBody) {
      bytes = {};
      done = true;
      return;
    }
    size = length + 4;
  }
  // Takes no more than this message needs; what follows it in the same record is ignored.
  const size_t n = std::min(data.size(), size - bytes.size());
  bytes.insert(bytes.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
  if (bytes.size() < size) return;
  // Set to the stream offset where the current record ends, so dialFailure can tell whether the
  // server sent anything after its ServerHello.
  recordBytes = recordEnd;
  // The span points into bytes, which is cleared right after, so the callback must not keep it.
  hello(std::span(bytes).subspan(4));
  bytes = {};
  done = true;
}

// Cuts the stream into TLS records and keeps its place between calls, since a read can end inside
// a header or a body. remaining == 0 means a header is being gathered; otherwise header still
// describes the record whose body is arriving.
void diagnosticTLSRecords::read(std::span<const uint8_t> data, uint8_t wanted, const helloCallback& onHello,
                                const alertCallback* onAlert) {
  while (!data.empty() && !invalid) {
    if (remaining == 0) {
      const size_t h = std::min(data.size(), 5 - headerSize);
      std::copy_n(data.begin(), h, header.begin() + static_cast<std::ptrdiff_t>(headerSize));
      headerSize += h;
      data = data.subspan(h);
      if (headerSize < 5) return;
      const size_t length = size_t{header[3]} << 8 | header[4];
      // A major version other than 3, an empty record or an oversized one means this is not TLS as
      // expected. invalid then stops parsing in this direction for good, as there is no way to
      // find the next record boundary.
      if (header[1] != 3 || length == 0 || length > kMaxRecord) {
        invalid = true;
        hello.bytes = {};
        hello.done = true;
        return;
      }
      remaining = length;
      // Counts headers too: records of 100 and 50 bytes end at offsets 105 and 160.
      recordEnd += 5 + length;
      alertSize = 0;
    }
    const size_t n = std::min(remaining, data.size());
    const auto body = data.first(n);
    remaining -= n;
    switch (header[0]) {
      case 20:
      case 23:
        // After ChangeCipherSpec (20) or application data (23), later records are taken as
        // encrypted, so alerts lose their content and handshake records are skipped.
        protected_ = true;
        break;
      case 21:
        // alertSize reaches 2 once this record's alert has been reported, which stops a second
        // report when the body comes in several chunks.
        if (!onAlert || alertSize >= 2) break;
        if (protected_) {
          // An encrypted alert is reported with an empty span: that it came is known, its level
          // and code are not.
          alertSize = 2;
          (*onAlert)({});
          break;
        }
        {
          const size_t a = std::min(n, 2 - alertSize);
          std::copy_n(body.begin(), a, alert.begin() + static_cast<std::ptrdiff_t>(alertSize));
          alertSize += a;
          // Normally fires with level and code together. If the record ends after one byte, it
          // fires with that single byte, and receivedAlert treats it as unreadable.
          if (alertSize == 2 || remaining == 0) (*onAlert)(std::span(alert).first(alertSize));
        }
        break;
      case 22:
        if (!protected_ && !hello.done) hello.read(body, wanted, recordEnd, onHello);
        break;
      default:
        break;
    }
    if (remaining == 0) headerSize = 0;
    // Without an alert callback, the client direction has nothing left to look for after its
    // hello. The server direction goes on, because an alert can follow.
    if (!onAlert && hello.done) return;
    data = data.subspan(n);
  }
}

std::optional<diagnosticHelloFields> diagnosticHelloExtensions(std::span<const uint8_t> ext) {
  diagnosticHelloFields out;
  // A hello may leave out the extension block altogether, so empty input gives empty fields and
  // not a failure.
  if (ext.empty()) return out;
  helloCursor all{ext};
  helloCursor block{all.prefixed(2)};
  // The outer length must cover the rest of the hello exactly; leftover bytes make the whole
  // result nullopt.
  if (all.failed || !all.rest.empty()) return std::nullopt;
  while (!block.rest.empty()) {
    const uint32_t type = block.number(2);
    helloCursor body{block.prefixed(2)};
    if (block.failed) return std::nullopt;
    if (type == 0) {
      // A server accepts the client's name with an empty server_name extension, so an empty body
      // is valid here.
      if (body.rest.empty()) continue;
      helloCursor names{body.prefixed(2)};
      if (body.failed || !body.rest.empty()) return std::nullopt;
      while (!names.rest.empty()) {
        const uint32_t kind = names.number(1);
        const auto name = names.prefixed(2);
        if (names.failed || name.empty()) return std::nullopt;
        if (kind == 0 && out.sni.empty()) out.sni = displayed(name);
      }
    } else if (type == 16) {
      helloCursor list{body.prefixed(2)};
      if (body.failed || !body.rest.empty()) return std::nullopt;
      while (!list.rest.empty()) {
        const auto proto = list.prefixed(1);
        if (list.failed || proto.empty()) return std::nullopt;
        ++out.alpnCount;
        // Keeps eight names and then one ellipsis, while alpnCount goes on counting. Twelve
        // protocols give nine entries and a count of 12.
        if (out.alpnCount <= 8)
          out.alpn.push_back(displayed(proto));
        else if (out.alpnCount == 9)
          out.alpn.push_back("…");
      }
    } else if (type == 43 && body.rest.size() == 2) {
      // The two-byte form is the server's chosen version. A client's supported_versions list has a
      // one-byte length before its two-byte entries, so its size is odd and doesn't match.
      out.selectedVersion = static_cast<uint16_t>(body.number(2));
    }
  }
  return out;
}

std::optional<diagnosticClientHelloFields> diagnosticClientHello(std::span<const uint8_t> body) {
  helloCursor c{body};
  // Two bytes of version and 32 of random. Session id, cipher suites and compression methods
  // follow, each with its own length, and what is left is the extension block.
  c.take(34);
  c.prefixed(1);
  c.prefixed(2);
  c.prefixed(1);
  if (c.failed) return std::nullopt;
  auto ext = diagnosticHelloExtensions(c.rest);
  if (!ext) return std::nullopt;
  return diagnosticClientHelloFields{std::move(ext->sni), std::move(ext->alpn)};
}

std::optional<diagnosticServerHelloFields> diagnosticServerHello(std::span<const uint8_t> body) {
  helloCursor c{body};
  diagnosticServerHelloFields out;
  out.version = static_cast<uint16_t>(c.number(2));
  c.take(32);
  c.prefixed(1);
  out.cipherSuite = static_cast<uint16_t>(c.number(2));
  c.take(1);
  if (c.failed) return std::nullopt;
  auto ext = diagnosticHelloExtensions(c.rest);
  if (!ext) return std::nullopt;
  // A TLS 1.3 server writes 0x0303 in the old version field and 0x0304 in the extension, so the
  // extension wins.
  if (ext->selectedVersion) out.version = *ext->selectedVersion;
  // A server picks one protocol; with any other count alpn stays empty.
  if (ext->alpnCount == 1) out.alpn = ext->alpn[0];
  return out;
}

// The callers hold mu_, so emit_ runs under that lock and steps leave in the order they were
// observed. The delay counts from start_ and is left out when no ClientHello has been seen yet.
void diagnosisTLSWire::timed(const char* status, std::string message) {
  if (!emit_) return;
  DiagnosisStep s;
  s.id = "node_tls";
  s.status = status;
  s.message = std::move(message);
  s.handshakeAddress = address_;
  const auto now = now_();
  DiagnosisEvent e{.at = reportTime(now), .status = s.status, .message = s.message, .address = address_};
  if (start_) e.delayMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - *start_).count();
  e.packetTtlUnavailable = true;
  s.events.push_back(std::move(e));
  emit_(s);
}

void diagnosisTLSWire::inspect(bool sent, std::span<const uint8_t> data) {
  if (data.empty()) return;
  std::lock_guard lock(mu_);
  if (sent) {
    if (client_.hello.done) return;
    client_.read(
        data, 1, [this](std::span<const uint8_t> b) { sentClientHello(b); }, nullptr);
    return;
  }
  // Counts raw bytes even when they don't parse as TLS, since dialFailure uses zero to mean that
  // the server never answered.
  serverBytes_ += data.size();
  const alertCallback onAlert = [this](std::span<const uint8_t> b) { receivedAlert(b); };
  server_.read(
      data, 2, [this](std::span<const uint8_t> b) { receivedServerHello(b); }, &onAlert);
}

void diagnosisTLSWire::sentClientHello(std::span<const uint8_t> body) {
  constexpr std::string_view kSent = "已向节点发送 TLS ClientHello，等待服务端握手响应";
  // Set before parsing, so a hello with unreadable fields still starts the clock and allows the
  // later steps.
  start_ = now_();
  auto hello = diagnosticClientHello(body);
  if (!hello) {
    timed("running", std::string(kSent) + " · SNI 和 ALPN 未能从完整报文观测");
    return;
  }
  clientALPNAbsent_ = hello->alpn.empty();
  timed("running",
        fmt::format("{} · SNI {} · ALPN 提议 {}", kSent, hello->sni.empty() ? "未发送" : hello->sni,
                    hello->alpn.empty() ? "未提供" : fmt::format("{}", fmt::join(hello->alpn, "、"))));
}

void diagnosisTLSWire::receivedServerHello(std::span<const uint8_t> body) {
  constexpr std::string_view kRead = "已读取节点 ServerHello，服务端已开始 TLS 协商";
  // Records that the message arrived, even if its fields turn out to be malformed.
  serverHello_ = true;
  auto hello = diagnosticServerHello(body);
  if (!hello) {
    timed("running", std::string(kRead));
    return;
  }
  std::string msg = fmt::format("{} · {} · {}", kRead, tls::VersionName(hello->version),
                                tls::CipherSuiteName(hello->cipherSuite));
  // From TLS 1.3 on, the ALPN choice travels encrypted. serverALPNKnown_ therefore stays false and
  // anyTLSComplete must word its result differently.
  if (hello->version > 0x0303) {
    timed("running", msg + " · ALPN 协商结果位于加密握手参数中");
    return;
  }
  serverALPN_ = hello->alpn;
  serverALPNKnown_ = true;
  timed("running", msg + " · ALPN " + (hello->alpn.empty() ? "未协商" : hello->alpn));
}

void diagnosisTLSWire::receivedAlert(std::span<const uint8_t> bytes) {
  // One alert is reported per connection; later ones are dropped.
  if (alert_) return;
  alert_ = true;
  if (bytes.size() < 2) {
    timed("info", "读取到节点的 TLS Alert 记录，告警内容无法观测");
  } else if (bytes[1] != 0) {
    // Level 2 is fatal. Bytes 02 28 are reported as level 2, code 40, and dialFailure then adds
    // nothing, because the alert already explains the failure. A warning-level alert leaves that
    // path open.
    fatalAlert_ = bytes[0] == 2;
    timed("error", fmt::format("节点返回 TLS Alert，级别 {}，告警代码 {}", bytes[0], bytes[1]));
  } else {
    timed("info", "节点发送 TLS close_notify，通知关闭 TLS 流");
  }
}

void diagnosisTLSWire::readClosed(const Error& err) {
  const bool eof = Is(err, errs::EOF_());
  // A reset may come as the portable error condition or as the raw Winsock number, so both are
  // checked.
  const bool reset = !eof && (Is(err, std::errc::connection_reset) || err.Code().value() == kWSAECONNRESET);
  if (!eof && !reset) return;
  std::lock_guard lock(mu_);
  if (!start_ || closed_) return;
  closed_ = true;
  timed("info", eof ? "入口 TCP 流读取到 EOF，连接已关闭" : "入口套接字报告 TCP 连接被重置");
}

// Falls back in order: the protocol read from the ServerHello, then "not negotiated" when the
// client offered none, and last a note that the result is not visible.
void diagnosisTLSWire::anyTLSComplete() {
  std::lock_guard lock(mu_);
  if (!serverHello_ || !start_) return;
  std::string msg = "节点 TLS 握手已完成";
  if (serverALPNKnown_)
    msg += " · 协商 ALPN " + (serverALPN_.empty() ? std::string("未协商") : serverALPN_);
  else if (clientALPNAbsent_)
    msg += " · 协商 ALPN 未协商";
  else
    msg += " · AnyTLS 子流未公开 ALPN 协商结果";
  timed("ok", std::move(msg));
}

void diagnosisTLSWire::dialFailure(const Error& err) {
  std::lock_guard lock(mu_);
  // Ends both hello collectors, so bytes arriving after the failure can't produce hello steps.
  for (auto* dir : {&client_, &server_}) {
    dir->hello.bytes = {};
    dir->hello.done = true;
  }
  if (!start_ || fatalAlert_) return;
  const std::string text = logs::redactLog(err.Text());
  if (serverBytes_ == 0) {
    timed("error", "已发送 ClientHello，未收到节点返回的 TLS 数据：" + text);
    return;
  }
  // The lowercase copy of the raw text is for matching only; messages are built from the redacted
  // text.
  std::string lower = err.Text();
  std::ranges::transform(lower, lower.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  if (lower.find("tls:") != std::string::npos || lower.find("x509:") != std::string::npos) {
    timed("error", "节点 TLS 握手失败：" + text);
    return;
  }
  if (!serverHello_) return;
  // With a ServerHello record ending at offset 127, serverBytes_ of 127 means nothing followed and
  // gives the error, while 2000 means more data came and gives only the info step.
  if (server_.hello.recordBytes < serverBytes_)
    timed("info", "最后观测到节点 ServerHello，适配器返回前未取得 TLS 完成状态");
  else
    timed("error", "已收到节点 ServerHello，未收到完成 TLS 握手所需的后续记录：" + handshakeText(text));
}

// A null err means the dial succeeded. Only AnyTLS wires report completion here; for the others
// success adds no step.
void diagnosisTLSWire::finish(const Error* err) {
  if (err)
    dialFailure(*err);
  else if (anyTLS_)
    anyTLSComplete();
}

// ---- the wrappers ---------------------------------------------------------

bool supportsDiagnosticWire(const value::Mapping& node) {
  // A missing or non-string network counts as empty and passes the transport check.
  const value::Value* network = node.Find(std::string_view("network"));
  const std::string_view net = network && network->IsString() ? std::string_view(network->AsString()) : "";
  if (net != "" && net != "tcp" && net != "http" && net != "h2" && net != "ws") return false;
  for (std::string_view key :
       {"dialer-proxy", "flow", "certificate", "private-key", "ech-opts", "shadow-tls-opts", "restls-opts",
        "jls-opts", "tlsmirror-opts", "encryption", "grpc-opts", "xhttp-opts", "mekya-opts", "mkcp-opts"})
    if (nonemptyPreviewValue(node.Find(key))) return false;
  return true;
}

diagnosisDialerWrap wrapDiagnosisDialer(const value::Mapping& node, constant::DialerPtr dialer,
                                        const protocolEmitter& emit, const Clock& now) {
  // Returned when the node can't be observed. Its finish does nothing, so callers can invoke it
  // without checking.
  diagnosisDialerWrap unchanged{.dialer = dialer, .finish = [](const Error*) {}};
  auto canonical = canonicalPreviewMapping(node);
  if (!canonical || !emit || nonemptyPreviewValue(canonical->Find(std::string_view("flow"))))
    return unchanged;
  const value::Value* tlsKey = canonical->Find(std::string_view("tls"));
  const bool tls = tlsKey && tlsKey->IsBool() && tlsKey->AsBool();
  const value::Value* typeKey = canonical->Find(std::string_view("type"));
  const std::string type = typeKey && typeKey->IsString() ? typeKey->AsString() : "";
  // Plain HTTP and SOCKS5 have no TLS to parse, so they get a different wire; with tls set to true
  // they fall through to the TLS branch below.
  if (!tls && (type == "http" || type == "socks5")) {
    auto wire = std::make_shared<plainHandshakeWire>(emit, now, type == "http");
    return {.dialer = std::make_shared<tlsDiagnosticDialer>(std::move(dialer), wire),
            .finish = [wire](const Error* err) { wire->finish(err); }};
  }
  const bool tlsType = type == "trojan" || type == "vless" || type == "vmess" || type == "http" ||
                       type == "socks5" || type == "anytls";
  // Trojan and AnyTLS count as TLS even without the tls flag. A vmess node without it comes back
  // unchanged.
  if (tlsType && (tls || type == "trojan" || type == "anytls")) {
    auto wrapped = std::make_shared<tlsDiagnosticDialer>(std::move(dialer), emit, now, type == "anytls");
    return {.dialer = wrapped, .finish = [wrapped](const Error* err) { wrapped->finishTLS(err); }};
  }
  return unchanged;
}

async::Task<Result<net::ConnPtr>> tlsDiagnosticDialer::DialContext(async::Context ctx, std::string network,
                                                                   std::string address) {
  // The coroutine gets its own shared_ptr, so the dialer outlives a suspended dial. This needs the
  // dialer to be owned by a shared_ptr.
  return dial(shared_from_this(), std::move(ctx), std::move(network), std::move(address));
}

async::Task<Result<net::ConnPtr>> tlsDiagnosticDialer::dial(std::shared_ptr<tlsDiagnosticDialer> self,
                                                            async::Context ctx, std::string network,
                                                            std::string address) {
  const bool tlsMode = static_cast<bool>(self->tlsEmit_);
  if (tlsMode) {
    std::lock_guard lock(self->mu_);
    // Clears the wire of an earlier dial, so that if this one fails finishTLS doesn't report on an
    // old connection.
    self->lastTLS_.reset();
  }
  auto dialing = self->inner_->DialContext(ctx, std::move(network), std::move(address));
  auto conn = co_await std::move(dialing);
  if (!conn) co_return conn;
  if (diagnosisDialTrace* trace = diagnosisDialTraceOf(ctx)) trace->confirmStream(conn->get());
  // Plain mode uses the dialer's one wire for its connections, and the null pointer turns off
  // close reporting in Read. TLS mode builds a new wire per connection.
  if (!tlsMode) co_return net::ConnPtr(std::make_shared<tlsDiagnosticSocket>(*conn, self->wire_, nullptr));
  auto wire = std::make_shared<diagnosisTLSWire>(
      self->tlsEmit_, self->now_, observedConnectionPeer((*conn)->RemoteAddr()), self->anyTLS_);
  // Within a dial round, the round receives the finish callback and lastTLS_ stays empty, so
  // finishTLS has nothing to report for this connection.
  if (coredns::nodeDialRoundPtr round = coredns::dialRoundOf(ctx)) {
    std::lock_guard lock(round->mu);
    round->tlsWire = [wire](const Error* err) { wire->finish(err); };
  } else {
    std::lock_guard lock(self->mu_);
    self->lastTLS_ = wire;
  }
  // Taken before wire is moved into the socket.
  diagnosisTLSWire* tls = wire.get();
  co_return net::ConnPtr(std::make_shared<tlsDiagnosticSocket>(*conn, std::move(wire), tls));
}

void tlsDiagnosticDialer::finishTLS(const Error* err) {
  std::shared_ptr<diagnosisTLSWire> wire;
  {
    std::lock_guard lock(mu_);
    // Moving the wire out makes a second call do nothing, and finish runs after this lock is
    // released.
    wire = std::move(lastTLS_);
  }
  if (wire) wire->finish(err);
}

net::Task<Result<size_t>> tlsDiagnosticSocket::Read(net::Bytes buf) {
  auto reading = ConnWrapper::Read(buf);
  auto r = co_await std::move(reading);
  // A failed read passes an empty span, which inspect ignores; the error goes to readClosed
  // instead.
  wire_->inspect(false, std::span<const uint8_t>(buf.data(), r ? *r : 0));
  if (tls_ && !r) tls_->readClosed(r.error());
  co_return r;
}

net::Task<Result<size_t>> tlsDiagnosticSocket::Write(net::ConstBytes buf) {
  auto writing = ConnWrapper::Write(buf);
  auto r = co_await std::move(writing);
  // Looks only at the bytes the connection accepted, so after a partial write the rest is not
  // counted twice when it is sent again.
  if (r) wire_->inspect(true, std::span<const uint8_t>(buf.data(), *r));
  co_return r;
}

async::Task<Result<constant::ConnPtr>> tlsDiagnosticProxy::DialContext(async::Context ctx,
                                                                       constant::MetadataPtr metadata) {
  return dial(proxy_, finish_, std::move(ctx), std::move(metadata));
}

async::Task<Result<constant::ConnPtr>> tlsDiagnosticProxy::dial(constant::ProxyPtr proxy, wireFinish finish,
                                                                async::Context ctx,
                                                                constant::MetadataPtr metadata) {
  auto dialing = proxy->DialContext(std::move(ctx), std::move(metadata));
  auto conn = co_await std::move(dialing);
  // Runs before the caller gets the result. The error pointer refers to the local conn, so finish
  // must not keep it.
  finish(conn ? nullptr : &conn.error());
  co_return conn;
}

}  // namespace zarvo::coreadapter::diagnosis
