/*
 * Builds a separate instance of a node for diagnosis, and falls back to the running node when that
 * cannot be done. newOnlineDiagnosisProxy finds the node's entry in the profile, picks a dialer
 * for its transport and has buildCopy parse the entry over it. On the TCP path, dials of the entry
 * host go through raceEntry, which filters the addresses by family, into raceDiagnosisEntryTCP,
 * where one racer per address reports through a shared raceState. On the QUIC path, each packet
 * socket opened is wrapped and remembered, so that peer can later tell which remote answered. Both
 * dialers must come from their make functions, which set the weak self pointer that their
 * coroutines lock to stay alive.
 */
#include "core-adapter/diagnosis/node_copy.h"

#include <atomic>
#include <deque>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "core-adapter/diagnosis/dial_trace.h"
#include "core-adapter/diagnosis/tls_wire.h"
#include "core-adapter/dns/entry_disclosure.h"
#include "core-adapter/dns/entry_retry.h"
#include "core-adapter/protocol/api_error.h"
#include "engine/adapter/adapter.h"
#include "engine/adapter/outbound/base.h"
#include "engine/common/async/notifier.h"
#include "engine/common/text/unicode.h"
#include "engine/common/value/yaml.h"
#include "engine/component/resolver/resolver.h"

namespace zarvo::coreadapter::diagnosis {

namespace {

using constant::AdapterType;

// A type outside this list is diagnosed on its running instance. A type added here takes the TCP
// race unless the quic test in newOnlineDiagnosisProxy names it too.
bool copiedType(AdapterType t) {
  switch (t) {
    case AdapterType::Shadowsocks:
    case AdapterType::ShadowsocksR:
    case AdapterType::Snell:
    case AdapterType::Socks5:
    case AdapterType::Http:
    case AdapterType::Vmess:
    case AdapterType::Vless:
    case AdapterType::Trojan:
    case AdapterType::Hysteria2:
    case AdapterType::Tuic:
    case AdapterType::Ssh:
    case AdapterType::AnyTLS:
      return true;
    default:
      return false;
  }
}

// One racer's outcome.
struct raceResult {
  netip::Addr candidate;
  net::ConnPtr conn;
  std::optional<Error> err;
};

// Shared by the collector and its racers through a shared_ptr, because racers can outlive a
// collector whose wait was cancelled. mu guards the plain fields; changed is notified after mu is
// released, so a woken task does not run straight into a held lock.
struct raceState {
  std::mutex mu;
  async::Notifier changed;
  bool gate = false;
  bool abandoned = false;
  // Racers that have begun connecting or whose dial has ended, each counted once. The collector
  // takes no results until this reaches the number of candidates.
  size_t ready = 0;
  std::optional<netip::Addr> winner;
  std::deque<raceResult> results;

  // The first call wins and later ones change nothing, so a racer may offer itself both when its
  // socket connects and when its dial returns.
  void offerWinner(const netip::Addr& a) {
    std::lock_guard lk(mu);
    if (!winner) winner = a;
  }
};

async::Task<void> racer(std::shared_ptr<raceState> st, async::Context ctx, netip::Addr candidate, std::string port,
                        raceDial dial) {
  for (;;) {
    // The generation is read before the gate is checked. A Notify that lands between the check and
    // the wait then ends the wait at once instead of being missed.
    uint64_t gen = st->changed.Generation();
    {
      std::lock_guard lk(st->mu);
      if (st->gate) break;
    }
    co_await st->changed.Wait(gen);
  }
  // The flag is shared by the copies of signalReady, one of which lives in the observer. Without
  // it a dial that reports several connect starts would raise ready more than once, and the
  // collector could begin before the other racers had started.
  auto signaled = std::make_shared<std::atomic<bool>>(false);
  auto signalReady = [st, signaled] {
    if (signaled->exchange(true)) return;
    {
      std::lock_guard lk(st->mu);
      ++st->ready;
    }
    st->changed.Notify();
  };
  // ConnectDone offers the candidate at the moment its socket connects, which can be well before
  // the dial returns. The winner is thus decided by connect time, not by how long the rest of the
  // dial takes.
  auto observed = dialer::WithConnectObserver(
      ctx, dialer::ConnectObserver{
               .ConnectStart = [signalReady](std::string_view, std::string_view) { signalReady(); },
               .ConnectDone =
                   [st, candidate](std::string_view, std::string_view, const Error* err) {
                     if (!err) st->offerWinner(candidate);
                   },
           });
  const std::string network = candidate.Is4() ? "tcp4" : "tcp6";
  auto op = dial(observed, network, netip::JoinHostPort(candidate.ToString(), port));
  auto r = co_await std::move(op);
  // Covers a dial that ended without reporting a connect start, such as one that failed early.
  // Without this call ready would stay below the candidate count and the collector would wait for
  // good.
  signalReady();
  if (r && *r) st->offerWinner(candidate);
  raceResult out{.candidate = candidate};
  if (r)
    out.conn = std::move(*r);
  else
    out.err = std::move(r.error());
  {
    // The flag is tested under the same lock as the push. A result is therefore either queued
    // before the collector drains the queue, or seen as abandoned and closed here; no connection
    // falls between the two.
    std::lock_guard lk(st->mu);
    if (st->abandoned) {
      if (out.conn) out.conn->Close();
      co_return;
    }
    st->results.push_back(std::move(out));
  }
  st->changed.Notify();
}

const Error& noCandidateAnswered() {
  static const Error e("没有候选入口返回 TCP 连接");
  return e;
}

}  // namespace

// ---- profile entries -----------------------------------------------------

Result<value::Mapping> canonicalPreviewMapping(const value::Mapping& m) {
  // Only the top-level keys are rewritten; a nested mapping keeps its own spelling. "Dialer_Proxy"
  // becomes "dialer-proxy", which is what lets the lookups below use one spelling. Keys that are
  // not strings pass through as they are.
  value::Mapping out;
  for (const auto& e : m) {
    value::Value key = e.key;
    if (key.IsString()) {
      std::string k = key.AsString();
      for (char& c : k)
        if (c == '_') c = '-';
      key = value::Value(text::ToLower(k));
    }
    if (out.Find(key))
      return Fail(protocol::NewAPIError("INVALID_CONFIG", "节点包含同一参数的多个别名，无法确定独立测速语义"));
    out.Set(std::move(key), e.value);
  }
  return out;
}

// Text is judged by length alone, so the strings "0" and "false" count as present while the number
// 0 and the boolean false do not.
bool nonemptyPreviewValue(const value::Value* v) {
  if (!v) return false;
  switch (v->kind()) {
    case value::Kind::kNull: return false;
    case value::Kind::kBool: return v->AsBool();
    case value::Kind::kInt:
    case value::Kind::kUint: return v->AsUint() != 0;
    case value::Kind::kFloat: return v->AsFloat() != 0;
    case value::Kind::kString: return !v->AsString().empty();
    case value::Kind::kSequence: return !v->AsSequence().empty();
    case value::Kind::kMapping: return !v->AsMapping().empty();
  }
  return false;
}

// ---- the entry race ------------------------------------------------------

async::Task<Result<net::ConnPtr>> raceDiagnosisEntryTCP(async::Context ctx, std::vector<netip::Addr> candidates,
                                                        std::string port, raceDial dial) {
  const size_t n = candidates.size();
  if (n == 0) co_return Fail(noCandidateAnswered());
  auto [raceCtx, cancel] = async::WithCancel(ctx);
  diagnosisDialTrace* trace = diagnosisDialTraceOf(ctx);
  auto st = std::make_shared<raceState>();
  auto ex = co_await boost::asio::this_coro::executor;
  for (const auto& c : candidates) async::Spawn(ex, racer(st, raceCtx, c, port, dial));
  {
    // The gate opens only after the last racer is spawned, so no candidate gets a head start from
    // being earlier in the list.
    std::lock_guard lk(st->mu);
    st->gate = true;
  }
  st->changed.Notify();

  net::ConnPtr chosen;
  std::optional<netip::Addr> winner;
  std::vector<Error> errs;
  size_t received = 0;
  // Every candidate has started its connect before a winner may cancel the
  // others; then every result is taken, so no connection is left behind.
  bool allReady = false;
  while (received < n) {
    // Read before the queue is looked at, for the same reason as in racer: a result pushed after
    // the look changes the generation and the wait returns.
    uint64_t gen = st->changed.Generation();
    std::deque<raceResult> batch;
    {
      std::lock_guard lk(st->mu);
      allReady = allReady || st->ready >= n;
      // Results that arrive early stay queued until every racer is ready. Taking one sooner could
      // cancel a candidate that had not yet begun to connect.
      if (allReady) batch.swap(st->results);
    }
    for (auto& r : batch) {
      ++received;
      if (r.conn && !r.err && !chosen) {
        // The winner is read once and then kept. Say A's socket connects at 20 ms and its dial
        // returns at 60, while B connects at 30 and returns at 40. B's result comes first, but the
        // winner is already A, so B is closed and A is chosen when it arrives.
        if (!winner) {
          std::lock_guard lk(st->mu);
          winner = st->winner;
          if (winner && trace) trace->recordRaceResponse(netip::JoinHostPort(winner->ToString(), port));
        }
        if (winner && r.candidate == *winner) {
          chosen = std::move(r.conn);
          if (trace) trace->confirmPeer(chosen->RemoteAddr());
          // Cancelling stops the losers early, but the loop still runs until received equals n,
          // since a loser may have connected before it noticed and its connection must be closed
          // here.
          cancel();
          continue;
        }
      }
      // Reached by losers, by failures and by a second result for the winning address when the
      // list holds duplicates.
      if (r.conn) r.conn->Close();
      if (r.err) errs.push_back(std::move(*r.err));
    }
    // Leaves before waiting: once the last result is in, no racer is left to send another
    // notification.
    if (received >= n) break;
    if (!co_await st->changed.Wait(gen)) {
      // This wait was cancelled: the racers end with the race context and
      // close what they still get.
      std::lock_guard lk(st->mu);
      // Set before the queue is drained and under the one lock, so racers that finish later close
      // their own connections. A connection already chosen is closed as well, because the caller
      // gets only the error.
      st->abandoned = true;
      for (auto& r : st->results)
        if (r.conn) r.conn->Close();
      st->results.clear();
      cancel();
      if (chosen) chosen->Close();
      co_return Fail(ctx.Err().value_or(errs::Canceled()));
    }
  }
  cancel();
  // A chosen connection is returned even if the caller's context ended meanwhile. Otherwise the
  // context's error goes before the dial errors, which may be mere results of that cancellation.
  if (chosen) co_return chosen;
  if (auto e = ctx.Err()) co_return Fail(*e);
  if (!errs.empty()) co_return Fail(*Join(std::move(errs)));
  co_return Fail(noCandidateAnswered());
}

// ---- the copy's dialer ---------------------------------------------------

std::shared_ptr<onlineDiagnosisDialer> makeOnlineDiagnosisDialer(dialer::Dialer base,
                                                                 diagnosticEntryRefreshPtr refresh, std::string host,
                                                                 bool ipv6, constant::DNSPrefer preference,
                                                                 std::vector<netip::Addr> candidates) {
  auto d = std::make_shared<onlineDiagnosisDialer>(std::move(base), std::move(refresh), std::move(host), ipv6,
                                                   preference, std::move(candidates));
  // A weak pointer, since a shared one would make the dialer own itself and never be freed. It
  // must be set before the first dial, because DialContext locks it to get the owner it hands to
  // raceEntry.
  d->self_ = d;
  return d;
}

async::Task<Result<net::ConnPtr>> onlineDiagnosisDialer::DialContext(async::Context ctx, std::string network,
                                                                     std::string address) {
  auto hp = netip::SplitHostPort(address);
  // host_ is compared with the key form of the dialled host, so the dialer must be made with a
  // host already passed through entryDomainKey, as newOnlineDiagnosisProxy does. An address that
  // does not split, another host or a network other than TCP goes to the base dialer.
  if (!hp || coredns::entryDomainKey(hp->host) != host_ || !network.starts_with("tcp")) {
    auto op = base_.DialContext(std::move(ctx), std::move(network), std::move(address));
    co_return co_await std::move(op);
  }
  auto op = raceEntry(self_.lock(), std::move(ctx), std::move(network), hp->host, hp->port);
  co_return co_await std::move(op);
}

// Static, with the owner passed by value, so the coroutine frame keeps the dialer alive while it
// is suspended.
async::Task<Result<net::ConnPtr>> onlineDiagnosisDialer::raceEntry(std::shared_ptr<onlineDiagnosisDialer> self,
                                                                   async::Context ctx, std::string network,
                                                                   std::string host, std::string port) {
  std::vector<netip::Addr> from = self->candidates_;
  coredns::nodeDialRoundPtr round = coredns::dialRoundOf(ctx);
  // Only a round marked refreshed asks for new addresses; other dials use the list given at
  // construction. Dials that arrive together queue on the async mutex, the first resolves and the
  // rest reuse its answer. An empty answer also sets done, so it is not asked for again.
  if (self->refresh_ && round && round->refreshed) {
    auto& r = *self->refresh_;
    auto locking = r.once.Lock();
    co_await std::move(locking);
    if (!r.done) {
      auto resolving = r.resolve(ctx);
      r.ips = co_await std::move(resolving);
      r.done = true;
      // The new addresses are registered with the trace before any of them is dialled.
      if (diagnosisDialTrace* trace = diagnosisDialTraceOf(ctx))
        for (const auto& ip : r.ips) trace->allow(ip);
    }
    from = r.ips;
    r.once.Unlock();
  }
  using constant::DNSPrefer;
  std::vector<netip::Addr> kept;
  for (const auto& raw : from) {
    if (!raw.IsValid()) continue;
    // Unmapping first makes an IPv4-mapped address count as IPv4, both in the filter and in the
    // "tcp4" or "tcp6" choice made by racer.
    const netip::Addr ip = raw.Unmap();
    if (ip.Is4()) {
      // Only the two "only" preferences drop a family; the "prefer" ones let both into the race.
      // With ipv6_ false, a "tcp" dial over one IPv4 and one IPv6 address keeps just the first,
      // and a "tcp6" dial keeps nothing and ends in the not-found error.
      if (network != "tcp6" && self->preference_ != DNSPrefer::IPv6Only) kept.push_back(ip);
    } else if (self->ipv6_ && network != "tcp4" && self->preference_ != DNSPrefer::IPv4Only) {
      kept.push_back(ip);
    }
  }
  if (kept.empty())
    co_return Fail(resolver::NewDNSError("解析结果中没有符合当前地址族配置的入口 IP", host, /*notFound=*/true));
  if (round) kept = round->candidates(ctx, host, self->refresh_ ? self->refresh_->scope : nullptr, kept);
  // Capturing self keeps base_ valid for racers still dialling after the caller has gone.
  raceDial dial = [self](async::Context c, std::string net, std::string addr) {
    return self->base_.DialContext(std::move(c), std::move(net), std::move(addr));
  };
  auto race = raceDiagnosisEntryTCP(std::move(ctx), std::move(kept), std::move(port), std::move(dial));
  co_return co_await std::move(race);
}

// ---- the QUIC copy's sockets ---------------------------------------------

namespace {
// Applied to the stored remote and to each address compared with it, so a dual-stack socket
// reporting the mapped form still matches.
netip::AddrPort normalised(const netip::AddrPort& ap) { return netip::AddrPort(ap.addr().Unmap(), ap.port()); }
}  // namespace

diagnosisQUICSocket::diagnosisQUICSocket(net::PacketConnPtr pc, netip::AddrPort remote)
    : pc_(std::move(pc)), remote_(normalised(remote)) {}

bool diagnosisQUICSocket::matches(const netip::Destination& d) const {
  return d.IsIP() && normalised(d.ToAddrPort()) == remote_;
}

net::Task<Result<net::Datagram>> diagnosisQUICSocket::ReadFrom(net::Bytes buf) {
  auto got = co_await pc_->ReadFrom(buf);
  // Empty datagrams and those from other senders do not count as a reply. The flag is tested
  // before the address, so the comparison is skipped once a reply has been noted.
  if (got && got->size > 0 && !replied_.load() && matches(got->from)) replied_.store(true);
  co_return got;
}

net::Task<Result<size_t>> diagnosisQUICSocket::WriteTo(net::ConstBytes buf, netip::Destination to) {
  // Worked out before the write because to is moved into the call. The flag itself waits for the
  // result, so a failed write does not count as sent.
  const bool toRemote = matches(to);
  auto n = co_await pc_->WriteTo(buf, std::move(to));
  if (n && *n > 0 && toRemote && !sent_.load()) sent_.store(true);
  co_return n;
}

void diagnosisQUICSocket::Close() {
  closed_.store(true);
  pc_->Close();
}

std::shared_ptr<diagnosisQUICDialer> makeDiagnosisQUICDialer(dialer::Dialer base) {
  auto d = std::make_shared<diagnosisQUICDialer>(std::move(base));
  d->self_ = d;
  return d;
}

async::Task<Result<net::PacketConnPtr>> diagnosisQUICDialer::ListenPacket(async::Context ctx, std::string network,
                                                                          std::string address,
                                                                          netip::AddrPort rAddrPort) {
  return listen(self_.lock(), std::move(ctx), std::move(network), std::move(address), rAddrPort);
}

async::Task<Result<net::PacketConnPtr>> diagnosisQUICDialer::listen(std::shared_ptr<diagnosisQUICDialer> self,
                                                                    async::Context ctx, std::string network,
                                                                    std::string address, netip::AddrPort remote) {
  auto opening = self->base_.ListenPacket(std::move(ctx), std::move(network), std::move(address), remote);
  auto pc = co_await std::move(opening);
  if (!pc) co_return Fail(pc.error());
  auto watched = std::make_shared<diagnosisQUICSocket>(std::move(*pc), remote);
  {
    std::lock_guard lk(self->mu_);
    // The list shares ownership, so a socket's flags can still be read after its user has closed
    // and dropped it. Entries stay for the life of the dialer.
    self->sockets_.push_back(watched);
  }
  co_return net::PacketConnPtr(std::move(watched));
}

// Two qualifying sockets to the same address and port give that remote; if they differ only in
// port, 443 and 8443 say, the answer is empty instead of a guess. Sockets with no reply are passed
// over and cannot cause a conflict.
std::string diagnosisQUICDialer::peer(bool leaveClosedOut) const {
  std::lock_guard lk(mu_);
  std::optional<netip::AddrPort> seen;
  for (const auto& s : sockets_) {
    if (!s->sent() || !s->replied() || (leaveClosedOut && s->closed())) continue;
    if (seen && *seen != s->remote()) return {};
    seen = s->remote();
  }
  return seen ? seen->ToString() : std::string();
}

// ---- the copy ------------------------------------------------------------

namespace {
const char* const kCopyMismatch = "诊断副本的入口与当前节点不一致，使用内核当前实例";

// The copy of node built from entry over d ("INVALID_CONFIG" with failure
// when it does not build); nothing, and the copy closed, when it does not
// stand for node: another type, entry or name.
Result<std::shared_ptr<adapter::Proxy>> buildCopy(const value::Mapping& entry, constant::DialerPtr d,
                                                  const constant::Proxy& node, const char* failure) {
  auto built = adapter::ParseProxy(entry, {adapter::WithDialerForAPI(std::move(d))});
  if (!built) return Fail(protocol::NewAPIError("INVALID_CONFIG", failure));
  std::shared_ptr<adapter::Proxy> copy = *built;
  // A caller has three outcomes to handle: an error, a null pointer for a copy that does not
  // match, and a usable copy. The null case leads to the running node, whereas the error is passed
  // up.
  if (copy->Type() != node.Type() || copy->Addr() != node.Addr() || copy->Name() != node.Name()) {
    (void)copy->Close();
    return std::shared_ptr<adapter::Proxy>();
  }
  return copy;
}
}  // namespace

Result<diagnosisTarget> newOnlineDiagnosisProxy(const constant::ProxyPtr& node, std::string_view profile,
                                                std::string_view entryHost, const protocolEmitter& emit,
                                                const Clock& now, diagnosticEntryRefreshPtr refresh,
                                                std::vector<netip::Addr> candidates) {
  // The common way out when no copy is made: the note is emitted, release does nothing and copy
  // stays false, so the caller cannot close a node that is in use.
  auto running = [&](std::string note) -> Result<diagnosisTarget> {
    emitEvent(emit, now, "entry_connect", "info", std::move(note));
    return diagnosisTarget{.proxy = node, .release = [] {}};
  };
  const AdapterType type = node->Type();
  if (!copiedType(type)) return running("该协议使用内核原有拨号方式，仅展示可观测的实际连接结果");
  const constant::ProxyInfo info = node->ProxyInfo();
  if (!info.DialerProxy.empty()) return running("该节点由链式上级代理拨号，仅展示可观测的实际连接结果");
  if (!info.ProviderName.empty())
    return running("该节点由代理集合管理，使用其当前实例，仅展示可观测的实际连接结果");
  auto adapter = node->Adapter();
  auto* withOpts = dynamic_cast<outbound::ProxyAdapter*>(adapter.get());
  if (!withOpts) return running("协议实例未公开独立拨号选项，仅展示可观测的实际连接结果");

  auto doc = profile.empty() ? Result<value::Value>(Fail(Error("empty"))) : value::ParseYAML(profile);
  const value::Value* proxies = doc && doc->IsMapping() ? doc->AsMapping().Find(std::string_view("proxies")) : nullptr;
  const value::Value* ipv6Key = doc && doc->IsMapping() ? doc->AsMapping().Find(std::string_view("ipv6")) : nullptr;
  // One list item that is not a mapping, or an ipv6 key that is not a boolean, makes the whole
  // profile unusable. A missing ipv6 key counts as true.
  const bool usable = proxies && proxies->IsSequence() &&
                      std::all_of(proxies->AsSequence().begin(), proxies->AsSequence().end(),
                                  [](const value::Value& v) { return v.IsMapping(); }) &&
                      (!ipv6Key || ipv6Key->IsBool());
  if (!usable) return running("无法取得该节点的完整配置，使用内核当前实例");
  const bool ipv6 = !ipv6Key || ipv6Key->AsBool();

  std::optional<value::Mapping> entry;
  for (const auto& item : proxies->AsSequence()) {
    auto canonical = canonicalPreviewMapping(item.AsMapping());
    // An entry with clashing aliases is passed over, not reported, so a node described only by
    // such an entry ends up on its running instance. The first entry with the node's name is
    // taken.
    if (!canonical) continue;
    const value::Value* name = canonical->Find(std::string_view("name"));
    if (name && name->IsString() && name->AsString() == node->Name()) {
      entry = std::move(*canonical);
      break;
    }
  }
  if (!entry) return running("当前节点不在静态配置中，使用内核当前实例");
  if (nonemptyPreviewValue(entry->Find(std::string_view("dialer-proxy"))))
    return running("该节点由链式上级代理拨号，仅展示可观测的实际连接结果");
  const bool quic = type == AdapterType::Hysteria2 || type == AdapterType::Tuic;
  // A watched socket compares packets with the single remote it was opened for, which does not
  // suit a relay or a set of changing ports. These entries therefore keep the running instance.
  if (quic && (nonemptyPreviewValue(entry->Find(std::string_view("realm-opts"))) ||
               nonemptyPreviewValue(entry->Find(std::string_view("ports")))))
    return running("该 QUIC 节点使用中继或端口跳跃，仅展示当前实例可观测的结果");
  if (quic) {
    // The QUIC copy: the running node's dial options as they are, every
    // packet socket watched for the remote that really answers.
    auto wire = makeDiagnosisQUICDialer(dialer::NewDialer(withOpts->DialOptions()));
    auto built = buildCopy(*entry, wire, *node, "无法用完整配置建立独立 QUIC 诊断实例");
    if (!built) return Fail(built.error());
    if (!*built) return running(kCopyMismatch);
    std::shared_ptr<adapter::Proxy> copy = *built;
    return diagnosisTarget{.proxy = std::make_shared<onlineDiagnosticQUICProxy>(copy, std::move(wire)),
                           .release = [copy] { (void)copy->Close(); },
                           .copy = true};
  }

  // The TCP copy.
  if (type == AdapterType::AnyTLS) {
    // The copy should open its own connection for the measurement, not ride on a pooled session.
    // Since the keys are already canonical, these values replace the profile's own, whichever
    // spelling it used.
    entry->Set("disable-reuse", value::Value(true));
    entry->Set("min-idle-session", value::Value(int64_t{0}));
  }
  // An absent or unknown ip-version leaves both families allowed.
  constant::DNSPrefer preference = constant::DNSPrefer::DualStack;
  if (const value::Value* v = entry->Find(std::string_view("ip-version")); v && v->IsString()) {
    const std::string p = text::ToLower(v->AsString());
    if (p == "ipv4") preference = constant::DNSPrefer::IPv4Only;
    if (p == "ipv6") preference = constant::DNSPrefer::IPv6Only;
    if (p == "ipv4-prefer") preference = constant::DNSPrefer::IPv4Prefer;
    if (p == "ipv6-prefer") preference = constant::DNSPrefer::IPv6Prefer;
  }
  std::vector<dialer::Option> opts = withOpts->DialOptions();
  // Only the racing dialer gets the changed list. opts stays as the node had it and is handed to
  // the retry adapter below.
  std::vector<dialer::Option> copyOpts = opts;
  copyOpts.push_back(dialer::WithTFO(false));
  if (info.TFO) emitEvent(emit, now, "entry_connect", "info", "本次入口诊断使用普通 TCP，比对实际建连耗时后再发送握手数据");
  const std::string key = coredns::entryDomainKey(entryHost);
  auto raced = makeOnlineDiagnosisDialer(dialer::NewDialer(copyOpts), std::move(refresh), key, ipv6, preference,
                                         std::move(candidates));
  // The node's own handshake is watched on the stream the race kept.
  constant::DialerPtr nodeDialer = raced;
  // Starts as a callable that does nothing, so the proxy is given a valid finish even when the
  // entry's handshake cannot be watched.
  wireFinish finish = [](const Error*) {};
  if (supportsDiagnosticWire(*entry)) {
    auto watched = wrapDiagnosisDialer(*entry, std::move(nodeDialer), emit, now);
    nodeDialer = std::move(watched.dialer);
    finish = std::move(watched.finish);
  }
  // The wrapping order matters: the race is innermost, the handshake watcher sees the stream it
  // kept, and the retry layer is outside both.
  auto wire = std::make_shared<coredns::nodeRetryWire>(std::move(nodeDialer), key);
  auto built = buildCopy(*entry, wire, *node, "无法用完整配置建立独立节点诊断实例");
  if (!built) return Fail(built.error());
  if (!*built) return running(kCopyMismatch);
  std::shared_ptr<adapter::Proxy> copy = *built;
  // An entry given as a literal IP has no name to resolve again, so it keeps its plain adapter.
  // The wrapper takes the copy's current adapter, hence it is set only after buildCopy has
  // succeeded.
  if (!netip::ParseAddr(entryHost))
    copy->SetAdapter(std::make_shared<coredns::retryNodeAdapter>(copy->Adapter(), key, opts));
  return diagnosisTarget{.proxy = std::make_shared<tlsDiagnosticProxy>(copy, std::move(finish)),
                         .release = [copy] { (void)copy->Close(); },
                         .copy = true};
}

}  // namespace zarvo::coreadapter::diagnosis
