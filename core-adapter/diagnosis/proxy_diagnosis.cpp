#include "core-adapter/diagnosis/proxy_diagnosis.h"

#include <algorithm>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "core-adapter/diagnosis/node_copy.h"
#include "core-adapter/diagnosis/protocol.h"
#include "core-adapter/dns/entry_disclosure.h"
#include "core-adapter/logs/logging.h"
#include "core-adapter/services/probe/request.h"
#include "engine/common/text/unicode.h"
#include "engine/component/resolver/resolver.h"
#include "engine/component/tls/tls.h"
#include "lib/tls/ssl/x509.h"

namespace zarvo::coreadapter::diagnosis {

namespace {

using constant::AdapterType;

bool hasPhrase(std::string_view lower, std::string_view phrase) {
  if (lower == phrase) return true;
  if (lower.size() > phrase.size() + 2 && lower.ends_with(phrase) &&
      lower.substr(lower.size() - phrase.size() - 2, 2) == ": ")
    return true;
  return lower.starts_with(std::string(phrase) + ": ");
}

bool isDialFailure(std::string_view lower) {
  for (std::string_view net : {"dial tcp", "dial udp"})
    if (lower.starts_with(net) || lower.find(std::string(": ") + std::string(net)) != std::string_view::npos)
      return true;
  return false;
}

bool isDNSFailure(const Error& err) {
  return As<resolver::DNSError>(err) != nullptr || Is(err, resolver::ErrIPNotFound());
}

DiagnosisStep templateStep(std::string id, std::string status, std::string message) {
  DiagnosisStep s;
  s.id = std::move(id);
  s.status = std::move(status);
  s.message = std::move(message);
  return s;
}

std::string splitPort(std::string_view addr, std::string* host) {
  auto hp = netip::SplitHostPort(addr);
  if (!hp) return "";
  *host = hp->host;
  return hp->port;
}

bool holdsError(const diagnosisRun& run, std::initializer_list<std::string_view> ids) {
  for (auto id : ids)
    if (run.hasStatus(id, "error")) return true;
  return false;
}

int64_t millisSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int tlsKind(AdapterType t) {
  switch (t) {
    case AdapterType::Trojan:
    case AdapterType::Hysteria:
    case AdapterType::Hysteria2:
    case AdapterType::Tuic:
    case AdapterType::AnyTLS:
    case AdapterType::Masque:
    case AdapterType::TrustTunnel:
    case AdapterType::ShadowQuic:
      return 1;
    case AdapterType::Socks5:
    case AdapterType::Http:
    case AdapterType::Vmess:
    case AdapterType::Vless:
      return -1;
    default:
      return 0;
  }
}

namespace {
// The remote a QUIC copy's packets really went to and came from, when the
// diagnosed proxy watches them.
std::string quicPeer(const constant::ProxyPtr& node, bool leaveClosedOut) {
  auto* source = dynamic_cast<const diagnosisQUICPeerSource*>(node.get());
  return source ? source->diagnosisQUICPeer(leaveClosedOut) : std::string();
}
}  // namespace

bool isQUICProtocolName(std::string_view name) {
  const std::string lower = text::ToLower(name);
  return lower.find("hysteria") != std::string::npos || lower == "tuic" || lower == "masque" ||
         lower == "shadowquic";
}

void classifyNodeDialFailure(NodeDiagnosis& report, const Error& err, int kind) {
  const std::string text = logs::redactLog(err.Text());
  const std::string lower = text::ToLower(err.Text());
  const auto* cert = As<ssl::CertificateError>(err);
  const bool tlsFailure = cert || lower.starts_with("tls: ") || lower.find(": tls: ") != std::string::npos ||
                          lower.starts_with("x509: ") || lower.find(": x509: ") != std::string::npos ||
                          lower.find("certificate fingerprints do not match") != std::string::npos;
  bool authFailure = false;
  for (std::string_view phrase : {"authentication failed", "auth failed", "invalid password",
                                  "authentication required", "unauthorized", "status code: 407", "http need auth",
                                  "socks need auth", "rejected username/password"})
    authFailure = authFailure || hasPhrase(lower, phrase);
  auto& steps = report.steps;
  steps[1] = templateStep("entry_connect", "not_observable",
                          "实际协议建连失败，不能从该错误独立确定 TCP 阶段：" + text);
  if (isDialFailure(lower)) {
    steps[1].status = "error";
    steps[1].message = "实际底层拨号失败：" + text;
    if (kind != 0) steps[2] = templateStep("node_tls", "not_executed", "底层拨号失败，未执行节点 TLS 握手");
    steps[3] = templateStep("authentication", "not_executed", "底层拨号失败，未执行节点鉴权");
    return;
  }
  if (tlsFailure) {
    steps[1].status = "proven_by_request";
    steps[1].message = "实际协议已进入 TLS 握手，底层传输已建立";
    steps[2] = templateStep("node_tls", "error", "节点 TLS 握手失败：" + text);
  }
  if (authFailure) {
    steps[3] = templateStep("authentication", "error",
                            lower == "http need auth" ? "HTTP 代理返回 407，要求提供有效凭据" : "节点明确返回鉴权失败：" + text);
    if (kind == 1 && !tlsFailure)
      steps[2] = templateStep("node_tls", "proven_by_request", "鉴权错误表明协议已进入加密会话，但没有独立握手耗时");
  }
  if (isQUICProtocolName(report.type) && steps[1].status == "not_observable")
    steps[1].message = "实际 UDP/QUIC 协议建连失败（无 TCP 阶段）：" + text;
}

std::string matchingEntryAddress(const std::optional<netip::AddrPort>& remote,
                                 const std::vector<netip::Addr>& candidates, std::string_view port) {
  if (!remote || !remote->IsValid()) return "";
  if (std::to_string(remote->port()) != port) return "";
  const netip::Addr ip = remote->addr().Unmap();
  for (const auto& c : candidates)
    if (c.Unmap() == ip) return remote->ToString();
  return "";
}

std::string actualEntryAddress(const std::optional<netip::AddrPort>& remote,
                               const std::vector<netip::Addr>& candidates, std::string_view port) {
  std::string m = matchingEntryAddress(remote, candidates, port);
  if (m.empty()) return m;
  auto hp = netip::SplitHostPort(m);
  if (hp && !coredns::dnsAddressWarning({hp->host}).empty()) return "";
  return m;
}

async::Context requestContext(diagnosisRun& run, const async::Context& ctx, Clock now) {
  auto started = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
  auto note = [&run, now](std::string id, std::string status, std::string message, std::optional<int64_t> delay) {
    DiagnosisStep s = templateStep(std::move(id), std::move(status), std::move(message));
    s.delayMs = delay;
    s.events.push_back({.at = reportTime(now()), .status = s.status, .message = s.message, .delayMs = delay});
    run.record(std::move(s));
  };
  probe::RequestTrace trace{
      .TLSHandshakeStart =
          [note, started] {
            *started = std::chrono::steady_clock::now();
            note("target_tls", "running", "开始与测试站点协商 TLS", std::nullopt);
          },
      .TLSHandshakeDone =
          [note, started](const ssl::ConnectionState* st, const Error* err) {
            std::optional<int64_t> delay;
            if (*started) delay = millisSince(**started);
            if (err) {
              note("target_tls", "error", "测试站点 TLS 未完成：" + logs::redactLog(err->Text()), delay);
              return;
            }
            std::string sni = handshakeText(st->ServerName), alpn = handshakeText(st->NegotiatedProtocol);
            note("target_tls", "ok",
                 fmt::format("{} · {} · SNI {} · 协商 ALPN {}", tls::VersionName(st->Version),
                             tls::CipherSuiteName(st->CipherSuite), sni.empty() ? "未发送" : sni,
                             st->NegotiatedProtocol.empty() ? "未协商" : alpn),
                 delay);
          },
      .WroteRequest =
          [note](const Error* err) {
            if (err)
              note("url_test", "error", "写入 HEAD 请求失败：" + logs::redactLog(err->Text()), std::nullopt);
            else
              note("url_test", "running", "已通过节点发出 HEAD 请求，等待响应", std::nullopt);
          },
      .GotFirstResponseByte = [note] { note("url_test", "running", "已收到测试站点的首个响应字节", std::nullopt); },
  };
  return probe::withTargetRequest(ctx, std::move(trace));
}

async::Task<NodeDiagnosis> diagnoseProxy(async::Context ctx, constant::ProxyPtr node, std::string url,
                                         diagnosisDNSOptions o) {
  const Clock now = o.Now ? o.Now : Clock([] { return std::chrono::system_clock::now(); });
  const AdapterType type = node->Type();
  const std::string typeName(constant::String(type));
  NodeDiagnosis report{.name = node->Name(), .type = typeName, .status = "error", .startedAt = reportTime(now())};
  report.steps = {
      templateStep("entry_dns", "not_observable", "该协议未公开可独立解析的入口地址"),
      templateStep("entry_connect", "not_executed", "尚未建立协议连接"),
      templateStep("node_tls", "not_observable", "协议实例未公开独立 TLS 握手事件；复用会话也可能不重新握手"),
      templateStep("authentication", "not_observable", "协议实例未公开独立鉴权确认事件"),
      templateStep("url_test", "not_executed", "尚未通过节点发出端到端请求"),
  };
  const int kind = tlsKind(type);
  if (kind == 0) report.steps[2] = templateStep("node_tls", "not_applicable", "该协议没有独立 TLS 层");
  if (type == AdapterType::Direct)
    report.steps[3] = templateStep("authentication", "not_applicable", "直连不需要节点鉴权");

  std::string host;
  const std::string port = splitPort(node->Addr(), &host);
  if (!o.EntryDNS && type != AdapterType::Tuic) host = originalDiagnosisServer(o.Config, node->Name(), host);
  const bool hostUsable = !port.empty() && !host.empty();
  const coredns::dnsResolverScopePtr scope = o.Scope;
  const coredns::EntryMapper* mapper = scope ? scope->mapper.get() : nullptr;
  const bool fallback = scope && scope->systemFallback && !o.Preview;
  diagnosisRun* run = o.Live;

  diagnosisDNSWindows::Closer window;
  if (!o.EntryDNS && !o.Preview && !run && !fallback && o.Windows) window = o.Windows->observeDiagnosisDNS(host);

  coredns::diagnosticResolutionPtr queries;
  if (!o.EntryDNS && hostUsable && o.ResolveAll && o.Core) {
    auto ex = co_await boost::asio::this_coro::executor;
    queries = coredns::beginDiagnosisQueries(ex, ctx, *o.Core, scope, host);
  }
  const bool queriedHosts = queries && queries->source == "hosts";
  protocolEmitter emit;
  if (run) {
    run->setType(typeName);
    emit = [run](const DiagnosisStep& s) { run->record(s); };
  }
  async::Context dialCtx = ctx;
  diagnosisDialTracePtr trace;
  if (run || fallback) {
    auto started = startDiagnosisDialTrace(ctx, host, node->ProxyInfo().DialerProxy.empty() ? port : "", scope,
                                           emit, o.EntryIPs, newDiagnosisClock(), now, o.Hosts);
    dialCtx = started.ctx;
    trace = started.trace;
  }
  if (run && !o.EntryDNS) {
    if (auto literal = netip::ParseAddr(host); literal && !coredns::entryMapped(*literal, mapper)) {
      DiagnosisStep s = templateStep("entry_dns", "ok", "配置直接指定入口 IP，无需解析");
      s.source = "literal";
      s.addresses = {host};
      run->record(std::move(s));
    } else if (queries && !queriedHosts) {
      run->record(templateStep("entry_dns", "running", "正在按节点 DNS 策略补查入口候选地址"));
    }
  }

  std::optional<netip::AddrPort> remote;
  std::vector<netip::Addr> observedIPs;
  // On every way out: the entry steps (the queries awaited between the two
  // halves), then the trace.
  std::vector<uint16_t> hiddenFamilies;
  std::vector<std::string> entryAddresses;
  bool entryHadAddresses = false;
  auto finalizeFirst = [&] {
    DiagnosisStep entry = report.steps[0];
    if (o.EntryDNS) {
      entry = *o.EntryDNS;
    } else if (window) {
      auto [step, ips] = window();
      entry = std::move(step);
      observedIPs = std::move(ips);
    } else if (trace) {
      entry.addresses = trace->observedDNSAnswers();
    }
    if (hostUsable) report.steps[0] = entry;
    entryAddresses = entry.addresses;
    entryHadAddresses = !entry.addresses.empty();
    auto [visible, hidden] = coredns::visibleEntryAnswers(entry.addresses, mapper);
    hiddenFamilies = hidden;
    const bool anyVisibleIP = std::any_of(visible.begin(), visible.end(),
                                          [](const std::string& v) { return netip::ParseAddr(v).has_value(); });
    if (hostUsable) {
      report.steps[0].addresses = visible;
      report.steps[0].addressWarning.clear();
      if (!hidden.empty() && !anyVisibleIP) {
        report.steps[0].entryAddressUnavailable = true;
        report.steps[0].status = "not_observable";
        report.steps[0].message = "本次节点入口解析未取得可显示的入口 IP";
      }
    }
    const std::string peer = observedConnectionPeer(remote);
    if (!peer.empty()) {
      if (coredns::entryMapped(remote->addr(), mapper)) {
        report.steps[1].entryAddressUnavailable = true;
        if (!anyVisibleIP) report.steps[0].entryAddressUnavailable = true;
        const uint16_t family = remote->addr().Unmap().Is4() ? 1 : 28;
        if (std::find(hiddenFamilies.begin(), hiddenFamilies.end(), family) == hiddenFamilies.end())
          hiddenFamilies.push_back(family);
      } else {
        report.steps[1].observedAddress = peer;
        report.steps[1].actualAddress = actualEntryAddress(remote, observedIPs, port);
      }
    }
  };
  auto finalizeLast = [&] {
    if (hostUsable && !netip::ParseAddr(host) && !report.steps[0].resolution)
      report.steps[0].resolution =
          EntryResolution{.Domain = std::string(host.ends_with('.') ? host.substr(0, host.size() - 1) : host),
                          .Source = "resolver"};
    const auto& r = report.steps[0];
    if (((r.resolution && !r.resolution->Addresses.empty()) || (r.reference && !r.reference->Addresses.empty())) &&
        r.addresses.empty()) {
      report.steps[0].status = "ok";
      report.steps[0].entryAddressUnavailable = false;
      report.steps[0].message = "本次拨号未观测到可显示的入口地址，下列为该域名的候选地址";
    }
    if (run && queries && !queriedHosts && !entryHadAddresses) {
      report.steps[0].status = "not_observable";
      report.steps[0].message = "本次拨号未观测到独立的入口 DNS 应答；补充查询结果见下方";
    }
    for (auto& s : report.steps) s.message = coredns::visibleEntryText(s.message, mapper);
    report.error = coredns::visibleEntryText(report.error, mapper);
    if (trace) trace->finish(report, remote);
  };

  do {
    auto md = probe::metadataForURL(url);
    if (!md) {
      report.error = md.error().Text();
      report.finishedAt = reportTime(now());
      break;
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto dialing = node->DialContext(dialCtx, *md);
    auto dialed = co_await std::move(dialing);
    const int64_t dialDelay = millisSince(t0);
    if (!dialed) {
      report.error = logs::redactLog(dialed.error().Text());
      classifyNodeDialFailure(report, dialed.error(), kind);
      report.steps[1].delayMs = dialDelay;
      if (run && !holdsError(*run, {"node_tls", "authentication", "protocol"})) {
        const auto& steps = report.steps;
        if (!o.EntryDNS && isDNSFailure(dialed.error()))
          run->note("entry_dns", "error", "拨号解析失败：" + report.error);
        else if (steps[2].status == "error") {
          if (std::string peer = quicPeer(node, false); !peer.empty())
            run->noteNodeTLS("error", steps[2].message, std::move(peer));
          else
            run->note("node_tls", "error", steps[2].message);
        }
        else if (steps[3].status == "error")
          run->note("authentication", "error", steps[3].message);
        else if (steps[1].status == "error")
          run->note("entry_connect", "error", steps[1].message);
        else if (!holdsError(*run, {"entry_dns", "entry_connect"}))
          run->note("protocol", "error", "协议建连返回错误：" + report.error);
      }
      report.finishedAt = reportTime(now());
      break;
    }
    net::ConnPtr stream = *dialed;
    remote = stream->RemoteAddr();
    if (trace) trace->confirmStream(stream.get());
    const bool quic = type == AdapterType::Hysteria || type == AdapterType::Hysteria2 || type == AdapterType::Tuic ||
                      type == AdapterType::Masque || type == AdapterType::ShadowQuic;
    report.steps[1] = templateStep("entry_connect", "ok",
                                   quic ? "真实 Harlun UDP/QUIC 协议已返回数据流；此协议没有 TCP 入口握手"
                                        : "真实 Harlun 协议已返回可用流；耗时包含协议建连，不能单独等同 TCP 握手时间");
    report.steps[1].delayMs = dialDelay;
    async::Context requestCtx = ctx;
    if (run) {
      if (std::string rejection = run->protocolRejection(); !rejection.empty()) {
        stream->Close();
        report.error = rejection;
        report.finishedAt = reportTime(now());
        break;
      }
      if (std::string peer = quicPeer(node, true); !peer.empty())
        run->noteNodeTLS("running", "新建 QUIC 会话已与该对端交换数据报，正在等待加密流的应答", std::move(peer));
      stream = observeNodeProtocolConn(dialCtx, type, std::move(stream), emit, now);
      if (type != AdapterType::Direct && !run->hasStatus("protocol", "ok") && !run->hasStatus("protocol", "running") &&
          !run->hasStatus("protocol", "error"))
        run->note("protocol", "ok", typeName + " 已返回节点流");
      requestCtx = requestContext(*run, ctx, now);
    }
    auto request = probe::requestThroughConnWithUserAgent(requestCtx, stream, url, "HEAD", "");
    auto resp = co_await std::move(request);
    if (!resp) {
      const std::string message = logs::redactLog(resp.error().Text());
      report.error = message;
      report.steps[4] = templateStep("url_test", "error", "节点流上的端到端请求失败（包含目标站点 TLS）：" + message);
      if (run && !holdsError(*run, {"target_tls", "authentication", "protocol"}))
        run->note("url_test", "error", "未取得测试站点的 HTTP 响应：" + message);
    } else {
      if (run)
        if (std::string peer = quicPeer(node, true); !peer.empty())
          run->noteNodeTLS("ok", "已在本次新建的 QUIC 会话上收到测试应答，TLS 1.3 握手已完成", std::move(peer));
      if (resp->Body) resp->Body->Close();
      const int64_t delay = std::max<int64_t>(1, millisSince(t0));
      report.status = "success";
      report.delay = delay;
      report.steps[4] = templateStep("url_test", "ok", "通过实际节点收到目标 HTTP 响应；未修改节点健康历史");
      report.steps[4].delayMs = delay;
      report.steps[4].statusCode = resp->StatusCode;
      if (run) {
        DiagnosisStep s = templateStep("url_test", "ok",
                                       fmt::format("已收到 HTTP {}，端到端耗时 {} ms", resp->StatusCode, delay));
        s.statusCode = resp->StatusCode;
        s.events.push_back({.at = reportTime(now()), .status = "ok", .message = s.message});
        run->record(std::move(s));
      }
      if (kind == 1)
        report.steps[2] = templateStep("node_tls", "proven_by_request",
                                       "端到端请求证明实际协议链路可用；可能复用已有 TLS 会话，无独立握手耗时");
      if (type != AdapterType::Direct)
        report.steps[3] = templateStep("authentication", "proven_by_request",
                                       "端到端请求证明当前节点协议可用；未单独观测服务器鉴权报文");
    }
    report.finishedAt = reportTime(now());
  } while (false);
  finalizeFirst();
  if (queries && o.Core) {
    auto finishing = coredns::finishDiagnosisQueries(queries, scope, *o.Core, entryAddresses);
    auto collected = co_await std::move(finishing);
    if (collected) {
      report.steps[0].resolution = collected->resolution;
      for (uint16_t f : collected->mappedTypes)
        if (std::find(hiddenFamilies.begin(), hiddenFamilies.end(), f) == hiddenFamilies.end())
          hiddenFamilies.push_back(f);
    }
  }
  if (!o.EntryDNS && hostUsable && (!queries || !queriedHosts) && scope && scope->references &&
      !hiddenFamilies.empty()) {
    auto referencing = scope->references->addDiagnosisFamilies(ctx, coredns::entryDomainKey(host), hiddenFamilies);
    auto reference = co_await std::move(referencing);
    if (reference) report.steps[0].reference = std::move(*reference);
  }
  finalizeLast();
  co_return report;
}

}  // namespace zarvo::coreadapter::diagnosis
