/*
 * Collects what happens during one node dial and turns it into report steps.
 * startDiagnosisDialTrace attaches the trace to a context; lookup answers then widen the set of
 * allowed addresses, and sockets opened to those addresses become attempts. The stream checks pick
 * the attempt that carries the node, or take that choice back after a protocol failure. Changes
 * pass through event, which updates a step and reports progress, and finish merges the collected
 * steps into the report and closes the trace. Callbacks may come from racing dials, so the private
 * helpers expect mu_ to be held already.
 */
#include "core-adapter/diagnosis/dial_trace.h"

#include <algorithm>

#include <fmt/format.h>

#include "core-adapter/dns/entry_disclosure.h"
#include "core-adapter/logs/logging.h"
#include "engine/common/net/tcp.h"
#include "engine/common/text/strconv.h"
#include "engine/component/dialer/dialer.h"
#include "engine/constant/adapters.h"

namespace zarvo::coreadapter::diagnosis {

namespace {

netip::AddrPort normalized(const netip::AddrPort& a) { return {a.addr().Unmap(), a.port()}; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool timedOut(const Error& err) {
  return Is(err, errs::ContextDeadline()) || Is(err, errs::DeadlineExceeded()) || Is(err, std::errc::timed_out);
}

// The pointer leads into report.steps and is valid only while no step is added or removed.
DiagnosisStep* findStep(NodeDiagnosis& report, std::string_view id) {
  for (auto& s : report.steps)
    if (s.id == id) return &s;
  return nullptr;
}

}  // namespace

std::string observedConnectionPeer(const std::optional<netip::AddrPort>& address) {
  if (!address || !address->addr().IsValid() || address->port() == 0) return "";
  return address->ToString();
}

std::string physicalTCPPeer(net::Conn* stream) {
  net::Conn* layer = stream;
  for (int depth = 0; layer && depth < 32; ++depth) {
    if (depth > 0 && dynamic_cast<constant::Conn*>(layer)) return "";
    if (auto* tcp = dynamic_cast<net::TcpConn*>(layer)) return observedConnectionPeer(tcp->RemoteAddr());
    layer = layer->Upstream();
  }
  return "";
}

std::optional<int64_t> attemptMicroseconds(std::optional<TimePoint> start, std::optional<TimePoint> end) {
  // These are system_clock times, and that clock can be set back between two readings; the result
  // is then no value, not a negative one.
  if (!start || !end || *end < *start) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::microseconds>(*end - *start).count();
}

diagnosisDialTrace::diagnosisDialTrace(Clock now, Clock wall, std::string host, uint16_t port,
                                       coredns::dnsResolverScopePtr scope, Report report)
    : now_(std::move(now)),
      wall_(std::move(wall)),
      host_(coredns::entryDomainKey(host)),
      port_(port),
      scope_(std::move(scope)),
      report_(std::move(report)) {
  // event copies the id into each progress step, so both must be set before the first event.
  dns_.id = "entry_dns";
  connect_.id = "entry_connect";
}

void diagnosisDialTrace::allow(const netip::Addr& ip) {
  std::lock_guard lk(mu_);
  allowed_.insert(ip.Unmap());
}

bool diagnosisDialTrace::mapped(const netip::Addr& ip) const {
  return coredns::entryMapped(ip, scope_ ? scope_->mapper.get() : nullptr);
}

std::string diagnosisDialTrace::mask(std::string_view text) const {
  return coredns::visibleEntryText(logs::redactLog(text), scope_ ? scope_->mapper.get() : nullptr);
}

std::string diagnosisDialTrace::visibleAddress(const netip::AddrPort& a) const {
  // Empty stands for a mapped address that must not be shown: rows then leaves the attempt out,
  // and events carry no address.
  return mapped(a.addr()) ? "" : a.ToString();
}

std::optional<int64_t> diagnosisDialTrace::durationMS(const socketAttempt& a) {
  // These cases have no true connect time: the end may belong to a twin attempt, is not there yet,
  // or marks only when waiting stopped. rows gives canceled and timed-out attempts a waitUs
  // instead.
  if (a.ambiguous || !a.end || a.canceled || a.timedOut) return std::nullopt;
  auto us = attemptMicroseconds(a.start, a.end);
  if (!us) return std::nullopt;
  // Whole milliseconds, rounded down: 1999 microseconds give 1.
  return *us / 1000;
}

// Returns an index into attempts_, or -1. Without a race response the earliest end wins: successes
// ending at 30 ms and 20 ms give the second one, and on a tie the first in the list stays.
int diagnosisDialTrace::firstTCPSuccess() const {
  int best = -1;
  for (size_t i = 0; i < attempts_.size(); ++i) {
    const auto& a = attempts_[i];
    if (!a.success || !a.network.starts_with("tcp")) continue;
    // A recorded race response overrides the end times. If no successful TCP attempt went to that
    // address, the result is -1 even when others succeeded.
    if (raceResponse_) {
      if (a.address == *raceResponse_) return static_cast<int>(i);
      continue;
    }
    if (best < 0 || (a.end && attempts_[best].end && *a.end < *attempts_[best].end)) best = static_cast<int>(i);
  }
  return best;
}

std::vector<DiagnosisConnectionAttempt> diagnosisDialTrace::rows(const std::optional<netip::AddrPort>& selected,
                                                                 bool final) const {
  // One moment is taken for all open attempts, so their waiting times end at the same point.
  const TimePoint finalMoment = final ? now_() : TimePoint{};
  const int first = firstTCPSuccess();
  std::vector<DiagnosisConnectionAttempt> out;
  for (size_t i = 0; i < attempts_.size(); ++i) {
    const auto& a = attempts_[i];
    std::string visible = visibleAddress(a.address);
    if (visible.empty()) continue;
    DiagnosisConnectionAttempt row{.address = visible, .network = a.network, .status = "running"};
    // The index counts attempts_, not the rows written so far, because hidden attempts are skipped
    // above.
    row.firstResponse = static_cast<int>(i) == first;
    if (!a.ambiguous) {
      if (a.canceled || a.timedOut) {
        row.waitUs = attemptMicroseconds(a.start, a.end);
      } else if (a.end) {
        row.delayUs = attemptMicroseconds(a.start, a.end);
        if (row.delayUs) row.delayMs = *row.delayUs / 1000;
      } else if (final) {
        row.waitUs = attemptMicroseconds(a.start, finalMoment);
      }
    }
    const bool ended = a.end.has_value();
    const bool isSelected = selected && a.address == *selected;
    // The order of these tests matters. A protocol failure comes before success, since the socket
    // did connect and would otherwise show as selected. A timed-out attempt has ended without
    // success or cancellation, so it is failed and also has a waitUs.
    if (!a.protocolFailure.empty()) {
      row.status = "protocol_failed";
      row.error = a.protocolFailure;
    } else if (a.success && isSelected) {
      row.status = "selected";
    } else if (ended && !a.success && !a.canceled) {
      row.status = "failed";
      // Reached when no peer is chosen yet, or for another attempt to the chosen address. A
      // successful UDP attempt becomes unconfirmed, because an open UDP socket proves no answer
      // from the remote side. An attempt still open keeps "running" until the final call.
      row.error = a.failure;
    } else if (!selected || isSelected) {
      if (a.success && a.network.starts_with("tcp")) {
        row.status = "succeeded";
      } else if (a.canceled || a.success || final) {
        row.status = "unconfirmed";
        row.error = a.failure;
      }
    } else if (a.success || a.canceled || final) {
      // Another address was chosen. With A selected, a successful B ends here as discarded, while
      // a B that failed by itself was already marked failed above.
      row.status = "discarded";
      if (!ended) row.error = "已采用其他入口，此拨号在诊断结束前未返回";
    }
    out.push_back(std::move(row));
  }
  return out;
}

void diagnosisDialTrace::event(DiagnosisStep& step, TimePoint at, std::string status, std::string message,
                               std::string address, std::optional<int64_t> delay) {
  // A full list stops everything below as well: the step keeps its last status and message, and no
  // progress is reported.
  if (step.events.size() >= kMaxEvents) return;
  DiagnosisEvent e{.at = reportTime(at), .status = status, .message = message, .address = std::move(address),
                   .delayMs = delay};
  step.events.push_back(e);
  // "info" is a status for events only; the step itself shows not_observable.
  step.status = status == "info" ? "not_observable" : status;
  step.message = std::move(message);
  if (!report_) return;
  // The progress step carries just the new event, but the full current addresses and, for the
  // connect step, all visible attempt rows.
  DiagnosisStep progress;
  progress.id = step.id;
  progress.status = step.status;
  progress.message = step.message;
  progress.addresses = step.addresses;
  progress.delayMs = delay;
  progress.events = {std::move(e)};
  if (&step == &connect_) progress.connectionAttempts = rows(confirmedPeer_, false);
  report_(progress);
}

// ---- sockets -------------------------------------------------------------

void diagnosisDialTrace::beginSocket(std::string_view network, std::string_view address) {
  const TimePoint t = now_();
  auto parsed = netip::ParseAddrPort(address);
  // Sockets to another port are not the node's. A port_ of 0 turns socket recording off.
  if (!parsed || port_ == 0 || parsed->port() != port_) return;
  const netip::AddrPort remote = normalized(*parsed);
  std::lock_guard lk(mu_);
  if (closed_) return;
  // A TCP socket to an address not yet allowed is kept aside without any event, if the scope is
  // not a diagnostic one. confirmStream may later prove that it carried the node stream.
  std::vector<socketAttempt>* list = nullptr;
  if (allowed_.contains(remote.addr()))
    list = &attempts_;
  else if (network.starts_with("tcp") && scope_ && !scope_->diagnostic)
    list = &unattributed_;
  if (!list) return;
  // Each list has its own limit. The 65th socket to an allowed address is not stored but raises
  // skipped_ to 1, which finish mentions.
  if (list->size() >= kMaxAttempts) {
    if (list == &attempts_) ++skipped_;
    return;
  }
  // The end callback names only network and address. Two open attempts that share both cannot be
  // told apart, so both become ambiguous and lose their times.
  socketAttempt a{.network = std::string(network), .address = remote, .start = t};
  for (auto& other : *list)
    if (other.network == a.network && other.address == remote && !other.end) other.ambiguous = a.ambiguous = true;
  // Added after the loop, so the new attempt is not compared with itself.
  list->push_back(std::move(a));
  const size_t index = list->size() - 1;
  if (list == &attempts_)
    event(connect_, t, "running", "开始 " + upper(network) + " 拨号", visibleAddress(remote), std::nullopt);
  // The recording itself is not part of the connect time.
  (*list)[index].start = now_();
}

void diagnosisDialTrace::endSocket(std::string_view network, std::string_view address, const Error* err) {
  const TimePoint t = now_();
  auto parsed = netip::ParseAddrPort(address);
  if (!parsed) return;
  const netip::AddrPort remote = normalized(*parsed);
  std::lock_guard lk(mu_);
  if (closed_) return;
  // Closes the first open attempt that matches. Of two identical ones, the earlier entry takes the
  // first end that arrives.
  for (auto& a : attempts_) {
    if (a.network != network || a.address != remote || a.end) continue;
    a.end = t;
    a.success = err == nullptr;
    std::string status = "ok", message;
    if (err) {
      a.canceled = Is(*err, errs::Canceled());
      a.timedOut = timedOut(*err);
      a.failure = mask(err->Text());
      // Cancellation after another entry was confirmed is the normal fate of a losing racer, so it
      // is information. Any other cancellation is reported as an error.
      if (a.canceled && confirmedPeer_ && *confirmedPeer_ != remote) {
        status = "info";
        message = "已采用其他入口，此拨号已取消";
      } else {
        status = "error";
        message = "拨号失败：" + a.failure;
      }
    } else {
      message = network.starts_with("udp") ? "UDP 套接字已就绪，等待远端协议应答" : "TCP 套接字连接成功";
    }
    event(connect_, t, status, message, visibleAddress(remote), durationMS(a));
    return;
  }
  // Only the end and the outcome are kept here, with no event, since the socket may have nothing
  // to do with the node.
  for (auto& a : unattributed_) {
    if (a.network != network || a.address != remote || a.end) continue;
    a.end = t;
    a.success = err == nullptr;
    return;
  }
}

// ---- lookups -------------------------------------------------------------

bool diagnosisDialTrace::tracesScope(const coredns::dnsResolverScope* scope) const {
  std::lock_guard lk(mu_);
  // Scopes are compared by identity, not by content. finish drops scope_, so a closed trace
  // matches none.
  return !closed_ && scope_ && scope_.get() == scope;
}

bool diagnosisDialTrace::lookup(std::string_view host, std::string_view type, std::string_view source) {
  // host_ holds the key form of the name, so the argument is converted the same way before
  // comparing. IP literals need no lookup and are refused.
  if (coredns::entryDomainKey(host) != host_ || netip::ParseAddr(host)) return false;
  const TimePoint t = wall_();
  std::lock_guard lk(mu_);
  // After closing, the traced host still gives true, but nothing is recorded.
  if (!closed_)
    event(dns_, t, "running", fmt::format("{}查询 {}（{}）", source, type, host), "", std::nullopt);
  return true;
}

void diagnosisDialTrace::endLookup(TimePoint start, std::string_view type, const std::vector<netip::Addr>& answers,
                                   const Error* err) {
  const TimePoint t = wall_();
  // start must come from the same clock as wall_, or the difference means nothing.
  const int64_t delay = std::chrono::duration_cast<std::chrono::milliseconds>(t - start).count();
  std::lock_guard lk(mu_);
  if (closed_) return;
  std::vector<std::string> visible;
  bool mappedHere = false;
  for (const auto& raw : answers) {
    if (!raw.IsValid()) continue;
    const netip::Addr ip = raw.Unmap();
    // Must happen before the dialer opens a socket to this address; beginSocket would otherwise
    // set the attempt aside or drop it. resolved_ holds lookup answers only, while allowed_ also
    // gets the addresses known at the start.
    allowed_.insert(ip);
    resolved_.insert(ip);
    if (mapped(ip)) {
      mappedHere = mappedAnswerSeen_ = true;
      continue;
    }
    std::string text = ip.ToString();
    visible.push_back(text);
    // The step gathers addresses over all lookups without duplicates, while visible lists those of
    // this lookup for its message.
    if (std::find(dns_.addresses.begin(), dns_.addresses.end(), text) == dns_.addresses.end())
      dns_.addresses.push_back(std::move(text));
  }
  std::sort(dns_.addresses.begin(), dns_.addresses.end());
  dns_.delayMs = delay;
  dns_.source = "resolver";
  // Judged over all lookups so far: a later answer that can be shown turns this off again.
  dns_.entryAddressUnavailable = dns_.addresses.empty() && mappedAnswerSeen_;
  std::string status, message;
  if (err) {
    status = "error";
    message = fmt::format("{} 查询失败：{}", type, mask(err->Text()));
  } else if (!visible.empty()) {
    status = "ok";
    std::string joined;
    for (size_t i = 0; i < visible.size(); ++i) joined += (i ? "、" : "") + visible[i];
    message = fmt::format("{} 返回：{}", type, joined);
  } else if (mappedHere) {
    status = "info";
    message = fmt::format("{} 应答没有可展示的真实入口地址", type);
  } else {
    status = "info";
    message = fmt::format("{} 未返回地址", type);
  }
  event(dns_, t, status, message, "", delay);
}

std::vector<std::string> diagnosisDialTrace::observedDNSAnswers() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  // finish leaves resolved_ in place, so the answers can still be read after the trace is closed.
  for (const auto& ip : resolved_) out.push_back(ip.ToString());
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the stream ----------------------------------------------------------

void diagnosisDialTrace::recordRaceResponse(std::string_view address) {
  auto parsed = netip::ParseAddrPort(address);
  if (!parsed) return;
  std::lock_guard lk(mu_);
  // The first response wins; later ones are ignored.
  if (!closed_ && !raceResponse_) raceResponse_ = normalized(*parsed);
}

void diagnosisDialTrace::confirmStream(net::Conn* stream) {
  if (!stream) return;
  const netip::AddrPort remote = stream->RemoteAddr();
  {
    std::lock_guard lk(mu_);
    if (!closed_ && !unattributed_.empty()) {
      const std::string peer = observedConnectionPeer(remote);
      // A socket set aside is adopted only if the stream's own peer is also the peer of its
      // underlying TCP socket. For a stream running over another proxy, physicalTCPPeer is empty
      // and nothing is adopted.
      if (!peer.empty() && peer == physicalTCPPeer(stream)) {
        for (const auto& a : unattributed_) {
          if (!a.success || a.address.ToString() != peer) continue;
          attempts_.push_back(a);
          const auto& kept = attempts_.back();
          const std::string visible = visibleAddress(kept.address);
          // The events missing so far are added now, with the times at which the socket really
          // started and ended.
          event(connect_, kept.start.value_or(TimePoint{}), "running", "开始 " + upper(kept.network) + " 拨号",
                visible, std::nullopt);
          event(connect_, kept.end.value_or(TimePoint{}), "ok", "底层 TCP 套接字与本次成功拨号的对端一致", visible,
                durationMS(kept));
          break;
        }
      }
      // The first stream settles the matter: sockets that did not match are forgotten.
      unattributed_.clear();
    }
  }
  // Called after the block has released mu_, because confirmPeer takes the same non-recursive
  // lock.
  confirmPeer(remote);
}

void diagnosisDialTrace::confirmPeer(const std::optional<netip::AddrPort>& address) {
  if (!address) return;
  const std::string peer = observedConnectionPeer(address);
  const TimePoint t = wall_();
  std::lock_guard lk(mu_);
  // The first confirmation holds until protocolRejected withdraws it.
  if (closed_ || confirmedPeer_) return;
  for (const auto& a : attempts_) {
    if (!a.success || a.address.ToString() != peer) continue;
    // Set before the event, so that the rows reported with it already show this attempt as
    // selected.
    confirmedPeer_ = a.address;
    event(connect_, t, "ok", "返回的连接对端与此成功拨号一致", visibleAddress(a.address), durationMS(a));
    return;
  }
}

bool diagnosisDialTrace::succeededTo(std::string_view peer) const {
  std::lock_guard lk(mu_);
  for (const auto& a : attempts_)
    if (a.success && a.address.ToString() == peer) return true;
  return false;
}

void diagnosisDialTrace::protocolRejected(const netip::Addr& ip, const Error& err) {
  const TimePoint t = now_();
  std::lock_guard lk(mu_);
  if (closed_ || !confirmedPeer_ || confirmedPeer_->addr() != ip.Unmap()) return;
  const std::string masked = mask(err.Text());
  // Searched from the newest, so a repeated dial to the same entry marks its latest success.
  for (auto it = attempts_.rbegin(); it != attempts_.rend(); ++it) {
    if (it->success && it->address == *confirmedPeer_) {
      it->protocolFailure = masked;
      break;
    }
  }
  // The address is copied for the event, then cleared so that confirmPeer can accept another entry
  // after this failure.
  const netip::AddrPort former = *confirmedPeer_;
  confirmedPeer_.reset();
  event(connect_, t, "error", "TCP 已接通，节点协议建连失败：" + masked, visibleAddress(former), std::nullopt);
}

// ---- the end -------------------------------------------------------------

void diagnosisDialTrace::finish(NodeDiagnosis& report, const std::optional<netip::AddrPort>& remote) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  // Callbacks arriving later are turned away, but event does not test this flag, so the closing
  // events below are still recorded.
  closed_ = true;
  if (!dns_.events.empty()) {
    if (DiagnosisStep* d = findStep(report, "entry_dns")) {
      d->events.insert(d->events.end(), dns_.events.begin(), dns_.events.end());
      d->status = dns_.status;
      d->message = dns_.message;
      d->source = dns_.source;
      d->addresses = dns_.addresses;
      d->delayMs = dns_.delayMs;
      d->entryAddressUnavailable = dns_.entryAddressUnavailable;
      d->upstreams.clear();
      d->cached.reset();
      // One usable address is enough: if A returned addresses and a later AAAA lookup failed, the
      // step is still ok.
      if (!d->addresses.empty()) d->status = "ok";
    }
  }
  DiagnosisStep* c = findStep(report, "entry_connect");
  if (!attempts_.empty() && c) {
    // remote is used only when no peer is confirmed, including after a protocol failure withdrew
    // the earlier one.
    std::string peer = confirmedPeer_ ? confirmedPeer_->ToString() : observedConnectionPeer(remote);
    const int first = firstTCPSuccess();
    const TimePoint t = wall_();
    int matched = -1;
    bool tcpSeen = false;
    size_t failed = 0;
    for (size_t i = 0; i < attempts_.size(); ++i) {
      const auto& a = attempts_[i];
      if (!a.end) {
        event(connect_, t, "info", "诊断结束时此尝试尚未返回", visibleAddress(a.address), std::nullopt);
      } else if (a.success) {
        if (a.address.ToString() == peer) matched = static_cast<int>(i);
        if (a.network.starts_with("tcp")) tcpSeen = true;
      } else if (!a.canceled) {
        // Canceled attempts are not counted. With two failures and one cancellation, failed is 2
        // of 3 and the step is not declared a complete failure.
        ++failed;
      }
    }
    c->actualAddress.clear();
    if (first >= 0 && attempts_.size() > 1)
      event(connect_, t, "info", "本次最先完成 TCP 建连", visibleAddress(attempts_[first].address),
            durationMS(attempts_[first]));
    std::optional<netip::AddrPort> selected;
    if (matched >= 0) {
      const auto& m = attempts_[matched];
      selected = m.address;
      c->delayMs = durationMS(m);
      const std::string visible = visibleAddress(m.address);
      if (!visible.empty()) {
        c->actualAddress = c->observedAddress = visible;
        c->entryAddressUnavailable = false;
      }
      // Skipped when confirmPeer has already recorded the same finding.
      if (!confirmedPeer_) event(connect_, t, "ok", "协议返回的连接对端与此成功拨号一致", visible, durationMS(m));
    }
    if (skipped_ > 0)
      event(connect_, t, "info", fmt::format("已记录前 64 次尝试，另有 {} 次超过明细上限", skipped_), "",
            std::nullopt);
    c->connectionAttempts = rows(selected, true);
    c->events.insert(c->events.end(), connect_.events.begin(), connect_.events.end());
    if (tcpSeen) {
      c->status = "ok";
      c->message = fmt::format("已观察到 TCP 建连成功，共尝试 {} 次", attempts_.size());
      // TCP worked, but no attempt matches the peer, so no delay can be given for the node's
      // connection.
      if (matched < 0) c->delayMs.reset();
    } else if (failed == attempts_.size()) {
      c->status = "error";
      // A status other than not_executed, set in the report before, is kept when neither case
      // above applies.
      c->message = "本次观测到的入口拨号均失败";
    } else if (c->status == "not_executed") {
      c->status = "not_observable";
      c->message = "已观察到入口拨号，诊断结束前未确认其结果";
    }
    if (report_) {
      // Sent without events, because event has already reported them one by one.
      DiagnosisStep out;
      out.id = "entry_connect";
      out.status = c->status;
      out.message = c->message;
      out.delayMs = c->delayMs;
      out.actualAddress = c->actualAddress;
      out.observedAddress = c->observedAddress;
      out.connectionAttempts = c->connectionAttempts;
      report_(out);
    }
  }
  // A trace still referenced (late racers) keeps nothing of the dial.
  scope_.reset();
  report_ = nullptr;
  allowed_.clear();
  attempts_.clear();
  unattributed_.clear();
  dns_ = DiagnosisStep{};
  connect_ = DiagnosisStep{};
}

// ---- creation ------------------------------------------------------------

diagnosisDialTrace* diagnosisDialTraceOf(const async::Context& ctx) {
  // Null when the context carries no trace or one of another type. The pointer owns nothing; the
  // context keeps the trace alive.
  return dynamic_cast<diagnosisDialTrace*>(coredns::dialTraceOf(ctx));
}

startedDialTrace startDiagnosisDialTrace(const async::Context& ctx, std::string_view host, std::string_view port,
                                         coredns::dnsResolverScopePtr scope, diagnosisDialTrace::Report report,
                                         const std::vector<netip::Addr>& entryIPs, Clock now, Clock wall,
                                         const HostsLookup& hosts) {
  // Text that is not a 16-bit number gives port 0, and beginSocket then ignores every socket.
  uint16_t p = static_cast<uint16_t>(text::ParseUint(port, 10, 16).value_or(0));
  auto trace = std::make_shared<diagnosisDialTrace>(std::move(now), std::move(wall), std::string(host), p, scope,
                                                    report);
  if (!entryIPs.empty()) {
    for (const auto& ip : entryIPs) trace->allow(ip);
  } else if (auto literal = netip::ParseAddr(host)) {
    trace->allow(*literal);
  } else if (hosts && scope && !host.empty()) {
    // With no hosts answer, the allowed set starts empty and is filled by endLookup.
    if (auto found = hosts(std::string(host), scope); found && !found->empty()) {
      std::vector<std::string> shown;
      for (const auto& ip : *found) {
        trace->allow(ip);
        // Mapped addresses are allowed, so their sockets are traced, but they are left out of the
        // reported list.
        if (!coredns::entryMapped(ip, scope->mapper.get())) shown.push_back(ip.Unmap().ToString());
      }
      if (report) {
        DiagnosisStep s;
        s.id = "entry_dns";
        s.status = "ok";
        s.message = "已匹配本地 Hosts 的入口配置";
        s.source = "hosts";
        s.resolution = EntryResolution{.Addresses = shown, .Source = "hosts"};
        s.entryAddressUnavailable = shown.empty();
        report(s);
      }
    }
  }
  auto withTrace = async::WithValue(ctx, coredns::diagnosisDialTraceKey, coredns::dialTraceHooksPtr(trace));
  // The observers do not keep the trace alive. A racer that ends after the trace is gone gets an
  // empty lock and does nothing.
  std::weak_ptr<diagnosisDialTrace> weak = trace;
  auto observed = dialer::WithConnectObserver(
      withTrace,
      dialer::ConnectObserver{
          .ConnectStart =
              [weak](std::string_view network, std::string_view address) {
                if (auto t = weak.lock()) t->beginSocket(network, address);
              },
          .ConnectDone =
              [weak](std::string_view network, std::string_view address, const Error* err) {
                if (auto t = weak.lock()) t->endSocket(network, address, err);
              },
      });
  return {std::move(observed), std::move(trace)};
}

}  // namespace zarvo::coreadapter::diagnosis
