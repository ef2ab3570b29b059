// The tunnel's state and setters, pre-handling of a flow's metadata, the
// log lines and the TCP road.
#include "engine/tunnel/tunnel.h"

#include <algorithm>
#include <random>

#include "engine/common/net/relay.h"
#include "engine/common/text/format.h"
#include "engine/common/text/strconv.h"
#include "engine/component/nat/nat.h"
#include "engine/component/resolver/resolver.h"
#include "engine/context/context.h"
#include "engine/log/log.h"
#include "engine/tunnel/internal.h"

namespace zarvo::tunnel {

namespace {

constexpr auto kDialTimeout = std::chrono::seconds(5);
constexpr auto kFirstByteWait = std::chrono::milliseconds(200);

std::string NetName(constant::NetWork n) {
  std::string s(constant::String(n));
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

// ---- state ----

Tunnel::Tunnel(statistic::Manager* manager, NowFunc now)
    : manager_(manager), now_(now ? std::move(now) : NowFunc(&std::chrono::steady_clock::now)) {
  auto m = std::make_shared<OutboundMode>();
  auto [ctx, cancel] = async::WithCancel(Context::Background());
  m->ctx = ctx;
  m->cancel = cancel;
  activeMode_.store(std::move(m));
  StoreRules(std::make_shared<const RuleIndexes>(RuleList{}, SubRuleSets{}));
  proxies_.store(std::make_shared<const ProxyTable>());
  providers_.store(std::make_shared<const ProxyProviderTable>());
  SetFindProcess(nullptr);
  nat_ = nat::New();
}

void Tunnel::StoreRules(std::shared_ptr<const RuleIndexes> indexed) {
  rules_.store(indexed->rules);
  subRules_.store(indexed->subRules);
  ruleIndexes_.store(std::move(indexed));
}

Task<void> Tunnel::UpdateRules(RuleList rules, SubRuleSets subRules) {
  auto indexed = std::make_shared<const RuleIndexes>(std::move(rules), std::move(subRules));
  auto held = co_await configLock_.HoldWrite();
  StoreRules(std::move(indexed));
}

Task<void> Tunnel::UpdateProxies(ProxyTable proxies) {
  auto held = co_await configLock_.HoldWrite();
  proxies_.store(std::make_shared<const ProxyTable>(std::move(proxies)));
}

Task<void> Tunnel::UpdateSniffer(SnifferDispatcherPtr dispatcher) {
  auto held = co_await configLock_.HoldWrite();
  sniffingOn_.store(dispatcher && dispatcher->Enable());
  sniffer_.store(std::move(dispatcher));
}

void Tunnel::UpdateRulesBlocking(RuleList rules, SubRuleSets subRules) {
  auto indexed = std::make_shared<const RuleIndexes>(std::move(rules), std::move(subRules));
  configLock_.LockBlocking();
  StoreRules(std::move(indexed));
  configLock_.Unlock();
}

void Tunnel::UpdateProxiesBlocking(ProxyTable proxies) {
  configLock_.LockBlocking();
  proxies_.store(std::make_shared<const ProxyTable>(std::move(proxies)));
  configLock_.Unlock();
}

void Tunnel::UpdateProxiesBlocking(ProxyTable proxies, ProxyProviderTable providers) {
  configLock_.LockBlocking();
  proxies_.store(std::make_shared<const ProxyTable>(std::move(proxies)));
  providers_.store(std::make_shared<const ProxyProviderTable>(std::move(providers)));
  configLock_.Unlock();
}

void Tunnel::UpdateSnifferBlocking(SnifferDispatcherPtr dispatcher) {
  configLock_.LockBlocking();
  sniffingOn_.store(dispatcher && dispatcher->Enable());
  sniffer_.store(std::move(dispatcher));
  configLock_.Unlock();
}

void Tunnel::SetFindProcess(FindProcessFunc f) {
  if (!f) f = &process::FindProcessName;
  findProcess_.store(std::make_shared<const FindProcessFunc>(std::move(f)));
}

const TunnelPtr& Default() {
  static const TunnelPtr t = std::make_shared<Tunnel>();
  return t;
}

// ---- metadata ----

namespace {

// An IP literal has a colon (IPv6) or only digits and dots (IPv4); a name
// never has a colon. Names skip the parse and its error text.
bool MaybeIPLiteral(std::string_view h) {
  if (h.empty()) return false;
  if (h.find(':') != std::string_view::npos) return true;
  return std::all_of(h.begin(), h.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

void FixMetadata(constant::Metadata& m) {
  m.DstIP = m.DstIP.Unmap();
  if (!MaybeIPLiteral(m.Host)) return;
  if (auto ip = netip::ParseAddr(m.Host)) {
    m.DstIP = ip->Unmap();
    m.Host.clear();
  }
}

bool NeedLookupIP(const constant::Metadata& m) {
  auto e = resolver::EngineEnhancer().Load();
  return e && e->MappingEnabled() && m.Host.empty() && m.DstIP.IsValid();
}

Result<void> PreHandleMetadata(constant::Metadata& m) {
  // Host aliases need the hosts table's alias entries, which the resolver
  // front does not offer yet: only the enhancer's mapping applies.
  if (!NeedLookupIP(m)) return {};
  auto e = resolver::EngineEnhancer().Load();
  if (auto host = e->FindHostByIP(m.DstIP)) {
    m.Host = *host;
    m.DNSMode = constant::DNSMode::Mapping;
    if (e->IsFakeIP(m.DstIP)) {
      m.DstIP = netip::Addr();
      m.DNSMode = constant::DNSMode::FakeIP;
    } else if (auto ips = resolver::LookupHosts(m.Host); !ips.empty()) {
      m.DstIP = RandomOf(ips);
    }
    return {};
  }
  if (e->IsFakeIP(m.DstIP)) return Fail(text::Errorf("fake DNS record %s missing", m.DstIP.ToString()));
  return {};
}

std::string MetadataGoString(const constant::Metadata& m) {
  auto q = [](std::string_view s) { return text::Quote(s); };
  auto ip = [&](const netip::Addr& a) { return q(a.IsValid() ? a.ToString() : ""); };
  auto list = [&](const std::optional<std::vector<std::string>>& l) {
    if (!l) return std::string("[]string(nil)");
    std::string out = "[]string{";
    for (size_t i = 0; i < l->size(); ++i) out += (i ? ", " : "") + q((*l)[i]);
    return out + "}";
  };
  return text::Sprintf(
      "&constant.Metadata{NetWork:%s, Type:%s, SrcIP:%s, DstIP:%s, SrcGeoIP:%s, DstGeoIP:%s, SrcIPASN:%s, "
      "DstIPASN:%s, SrcPort:%d, DstPort:%d, InIP:%s, InPort:%d, InName:%s, InUser:%s, RematchName:%s, Host:%s, "
      "DNSMode:%s, Uid:%d, Process:%s, ProcessPath:%s, SpecialProxy:%s, SpecialRules:%s, RemoteDst:%s, DSCP:%d, "
      "RawSrcAddr:%s, RawDstAddr:%s, SniffHost:%s}",
      q(constant::String(m.NetWork)), q(constant::String(m.Type)), ip(m.SrcIP), ip(m.DstIP), list(m.SrcGeoIP),
      list(m.DstGeoIP), q(m.SrcIPASN), q(m.DstIPASN), m.SrcPort, m.DstPort, ip(m.InIP), m.InPort, q(m.InName),
      q(m.InUser), q(m.RematchName), q(m.Host), q(constant::String(m.DNSMode)), m.Uid, q(m.Process),
      q(m.ProcessPath), q(m.SpecialProxy), q(m.SpecialRules), q(m.RemoteDst), m.DSCP, q(m.RawSrcAddr.String()),
      q(m.RawDstAddr.String()), q(m.SniffHost));
}

// ---- log lines ----

void LogMetadata(const Tunnel& t, const constant::Metadata& m, const RulePtr& rule,
                 const constant::Connection& conn) {
  const std::string net = NetName(m.NetWork);
  if (!m.SpecialProxy.empty()) {
    log::Infoln("[%s] %s --> %s using %s", net, m.SourceDetail(), m.RemoteAddress(), conn.Chains().String());
    return;
  }
  if (rule) {
    std::string payload = rule->Payload();
    std::string what(constant::String(rule->RuleType()));
    if (!payload.empty()) what = text::Sprintf("%s(%s)", what, payload);
    log::Infoln("[%s] %s --> %s match %s using %s", net, m.SourceDetail(), m.RemoteAddress(), what,
                conn.Chains().String());
    return;
  }
  // The mode as it is now, not the one the flow was routed by.
  switch (t.Mode()) {
    case TunnelMode::Global:
      log::Infoln("[%s] %s --> %s using GLOBAL", net, m.SourceDetail(), m.RemoteAddress());
      return;
    case TunnelMode::Direct:
      log::Infoln("[%s] %s --> %s using DIRECT", net, m.SourceDetail(), m.RemoteAddress());
      return;
    default:
      log::Infoln("[%s] %s --> %s doesn't match any rule using %s", net, m.SourceDetail(), m.RemoteAddress(),
                  conn.Chains().String());
  }
}

void LogMetadataErr(const constant::Metadata& m, const RulePtr& rule, const constant::ProxyAdapter& proxy,
                    const Error& err) {
  const std::string net = NetName(m.NetWork);
  if (rule) {
    log::Warnln("[%s] dial %s (match %s/%s) %s --> %s error: %s", net, proxy.Name(),
                std::string(constant::String(rule->RuleType())), rule->Payload(), m.SourceDetail(),
                m.RemoteAddress(), err.Text());
    return;
  }
  log::Warnln("[%s] dial %s %s --> %s error: %s", net, proxy.Name(), m.SourceDetail(), m.RemoteAddress(),
              err.Text());
}

// ---- the TCP road ----

namespace {

// The engine's own outbounds: a flow through them that gets nothing back is
// no node's failure.
bool BuiltIn(std::string_view name) {
  return name == "DIRECT" || name == "REJECT" || name == "REJECT-DROP" || name == "PASS" ||
         name == "PASS-RULE" || name == "COMPATIBLE";
}

bool BuiltIn(constant::AdapterType t) {
  using T = constant::AdapterType;
  return t == T::Direct || t == T::Reject || t == T::RejectDrop || t == T::Compatible || t == T::Pass ||
         t == T::PassRule || t == T::Dns;
}

// What ended a flow, said from the node's side: the way back's end, unless
// the way there failed first and closed the node's connection itself.
// Nothing when this side closed the flow (a stop, a mode switch, a close
// from the connection list): that says nothing about the node.
std::optional<std::string> WhatEnded(const net::RelayEnds& ends) {
  const bool clientFirst = !ends.toLeftFirst && !ends.toRight;
  const Result<uint64_t>& end = clientFirst ? ends.toRight : ends.toLeft;
  if (end) return "EOF";
  if (Is(end.error(), errs::Closed()) || Is(end.error(), errs::Canceled())) return std::nullopt;
  return end.error().Text();
}

// A flow through a node that took a request and ended before the node
// returned a byte (a wrong key or password, a server that refuses the
// protocol): one warning for the flow, rate-limited per node.
void ReportSilentNode(Tunnel& t, const statistic::TCPTracker& tracker, const net::RelayEnds& ends) {
  const auto& info = *tracker.Info();
  const int64_t sent = info.UploadTotal.load();
  if (sent == 0 || info.DownloadTotal.load() != 0) return;
  const constant::Chain chain = tracker.Chains();
  if (chain.empty() || std::any_of(chain.begin(), chain.end(), [](const auto& n) { return BuiltIn(n); })) return;
  const auto why = WhatEnded(ends);
  if (!why) return;
  const std::string node = chain.Last();
  const uint64_t due = t.NodeLineDue(node);
  if (due == 0) return;
  std::string more;
  if (due > 1) more = text::Sprintf(" (%d more like it since the last line)", due - 1);
  const auto& m = *info.Metadata;
  log::Warnln("[TCP] %s --> %s using %s: node %s: %s after %d bytes sent, nothing received%s", m.SourceDetail(),
              m.RemoteAddress(), chain.String(), node, *why, sent, more);
}

// Closes what it holds when the flow leaves, whichever way.
struct CloseOnExit {
  std::shared_ptr<net::Conn> conn;
  ~CloseOnExit() {
    if (conn) conn->Close();
  }
};

// Waits up to 200 ms for the client's first byte, which stays buffered for
// an outbound that sends early data with its handshake. Holds the flow's
// peek lock while it runs.
Task<void> FirstByte(std::shared_ptr<net::BufferedConn> conn, std::shared_ptr<async::Mutex> peek) {
  (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + kFirstByteWait);
  auto first = co_await conn->Peek(1);
  (void)first;
  (void)conn->SetReadDeadline(std::nullopt);
  peek->Unlock();
}

bool ChainHasReject(const constant::Connection& c) {
  for (const auto& name : c.Chains())
    if (name == "REJECT") return true;
  return false;
}

// One dial attempt; early bytes the client already sent go out with an
// outbound handshake that carries data.
Task<Result<constant::ConnPtr>> DialOnce(Context ctx, ProxyPtr proxy, MetadataPtr dialMetadata,
                                         std::shared_ptr<net::BufferedConn> client,
                                         std::shared_ptr<async::Mutex> peek, std::shared_ptr<int64_t> early) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  auto dialled = co_await proxy->DialContext(ctx, dialMetadata);
  if (!dialled) co_return Fail(dialled.error());
  constant::ConnPtr c = std::move(*dialled);
  if (auto e = ctx.Err()) {
    c->Close();
    co_return Fail(*e);
  }
  if (!net::NeedHandshake(c.get())) co_return c;
  co_await peek->Lock();
  const size_t n = client->Buffered();
  Result<size_t> written = size_t{0};
  if (n > 0) {
    auto bytes = co_await client->Peek(n);
    if (bytes) {
      written = co_await c->Write(*bytes);
    } else {
      written = Fail(bytes.error());
    }
  } else {
    written = co_await c->Write(net::ConstBytes());
  }
  if (written) {
    *early = static_cast<int64_t>(n);
    if (n > 0) (void)co_await client->Discard(n);
  }
  peek->Unlock();
  if (written) co_return c;
  c->Close();
  // A refused flow is tracked and logged like any other; its relay ends at
  // once on the closed connection.
  if (ChainHasReject(*c)) co_return c;
  co_return Fail(written.error());
}

// What a tracked flow keeps for its relay.
struct Established {
  std::shared_ptr<statistic::TCPTracker> tracker;
  std::shared_ptr<async::Mutex> peek;  // held by the first-byte task while it runs
  bool builtIn = false;                // the outbound chosen is one of the engine's own
};

// A flow from its gate to its info line. Nothing when it ended on the way;
// the caller closes the client either way. Its frame (the outbound choice,
// the dial's closures and contexts) is gone before the relay's long wait.
Task<std::optional<Established>> Establish(TunnelPtr t, std::shared_ptr<context::ConnContext> cc) {
  auto conn = cc->Conn();
  auto metadata = cc->Metadata();
  auto& m = *metadata;

  const TunnelStatus status = t->Status();
  if (!(status == TunnelStatus::Running || (status == TunnelStatus::Inner && m.Type == constant::Type::INNER)))
    co_return std::nullopt;

  if (!m.Valid()) {
    log::Warnln("[Metadata] not valid: %s", MetadataGoString(m));
    co_return std::nullopt;
  }

  FixMetadata(m);
  bool preFailed = false;
  if (auto r = PreHandleMetadata(m); !r) {
    log::Debugln("[Metadata PreHandle] error: %s", r.error().Text());
    preFailed = true;
  }

  conn->ResetPeeked();
  if (auto sniffer = t->Sniffer(); sniffer && sniffer->Enable()) {
    if (co_await sniffer->TCPSniff(conn, metadata)) preFailed = false;
  }
  if (preFailed) {
    log::Debugln("[Metadata PreHandle] failed to sniff a domain for connection %s --> %s, give up",
                 m.SourceDetail(), m.RemoteAddress());
    co_return std::nullopt;
  }

  auto peek = std::make_shared<async::Mutex>();
  if (!conn->Peeked() && peek->TryLock()) async::Spawn(conn->GetExecutor(), FirstByte(conn, peek));

  const OutboundModePtr mode = t->ActiveMode();
  const Context flowCtx = Detached(m) ? Context::Background() : mode->ctx;
  auto choice = co_await t->ResolveMetadataAtMode(flowCtx, metadata, mode->value);
  if (!choice) {
    log::Warnln("[Metadata] parse failed: %s", choice.error().Text());
    co_return std::nullopt;
  }
  const ProxyPtr proxy = choice->proxy;
  const RulePtr rule = choice->rule;

  // A hosts entry gives the address to dial; the flow keeps its name for
  // the rules, the log and the statistics.
  MetadataPtr dialMetadata = metadata;
  if (!m.Host.empty()) {
    if (auto ips = resolver::LookupHosts(m.Host); !ips.empty()) {
      const netip::Addr a = RandomOf(ips);
      auto enhancer = resolver::EngineEnhancer().Load();
      if (!(enhancer && enhancer->IsFakeIP(a))) {
        m.DstIP = a;
        m.DNSMode = constant::DNSMode::Hosts;
        if (a.IsValid()) {
          dialMetadata = metadata->Clone();
          dialMetadata->Host.clear();
        }
      }
    }
  }

  auto limited = async::WithTimeout(flowCtx, kDialTimeout);
  CancelOnExit cancelDial{limited.second};
  auto early = std::make_shared<int64_t>(0);
  DialFunc<constant::ConnPtr> dial = [proxy, dialMetadata, conn, peek, early](Context ctx) {
    return DialOnce(std::move(ctx), proxy, dialMetadata, conn, peek, early);
  };
  // An inbound in this process (the engine's own requests) learns the
  // first dial error at once, and nobody waits for the retries.
  OnDialError onError = [metadata, rule, proxy, conn, stop = limited.second](const Error& err) {
    LogMetadataErr(*metadata, rule, *proxy, err);
    if (conn->CloseWithError(err)) stop();
  };
  auto outbound = co_await Retry(limited.first, std::move(dial), std::move(onError));
  if (!outbound) co_return std::nullopt;

  std::shared_ptr<statistic::TCPTracker> tracker;
  {
    // Registered under the mode lock: a concurrent switch either collects
    // this flow or this flow sees the new mode.
    std::shared_lock lk(t->ModeLock());
    if (!Detached(m) && t->ActiveMode() != mode) {
      lk.unlock();
      (*outbound)->Close();
      co_return std::nullopt;
    }
    tracker = statistic::NewTCPTracker(*outbound, t->manager(), metadata, rule, *early, 0, true);
  }
  LogMetadata(*t, m, rule, *tracker);
  co_return Established{tracker, peek, BuiltIn(proxy->Type())};
}

Task<void> TCPFlow(TunnelPtr t, std::shared_ptr<context::ConnContext> cc) {
  auto conn = cc->Conn();
  // Every way out closes the client, and once tracked, the tracker.
  CloseOnExit closeClient{conn};
  auto est = co_await Establish(t, std::move(cc));
  if (!est) co_return;
  CloseOnExit closeTracker{est->tracker};
  // Ends an unfinished first-byte wait at once; the relay starts after it.
  // A wait that has ended already has cleared its deadline.
  if (!est->peek->TryLock()) {
    (void)conn->SetReadDeadline(std::chrono::steady_clock::now());
    co_await est->peek->Lock();
    (void)conn->SetReadDeadline(std::nullopt);
  }
  net::RelayEnds ends;
  co_await net::Relay(conn, est->tracker, &ends);
  est->peek->Unlock();
  if (!est->builtIn) ReportSilentNode(*t, *est->tracker, ends);
}

}  // namespace

Task<void> Tunnel::HandleTCPConn(net::ConnPtr conn, MetadataPtr metadata) {
  return TCPFlow(shared_from_this(), context::NewConnContext(std::move(conn), std::move(metadata)));
}

}  // namespace zarvo::tunnel
