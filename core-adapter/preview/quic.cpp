#include "core-adapter/preview/quic.h"

#include <algorithm>

#include "core-adapter/preview/preview.h"
#include "core-adapter/protocol/api_error.h"
#include "engine/adapter/adapter.h"
#include "engine/component/resolver/resolver.h"

namespace zarvo::coreadapter::preview {

namespace {

Error quicRefusal(std::string message) { return protocol::NewAPIError("PREVIEW_UNSUPPORTED", std::move(message)); }

std::string quicText(const value::Mapping& m, std::string_view key) {
  const auto* v = m.Find(key);
  return v && v->IsString() ? v->AsString() : std::string();
}

}  // namespace

bool isPreviewQUICNode(const value::Mapping& entry) {
  const std::string type = quicText(entry, "type");
  return type == "tuic" || type == "hysteria2";
}

// ---- candidate addresses ------------------------------------------------------

Result<std::vector<netip::Addr>> orderPreviewQUICAddresses(std::vector<netip::Addr> addrs, std::string_view network,
                                                           std::string_view host) {
  std::vector<netip::Addr> kept;
  for (const auto& raw : addrs) {
    const netip::Addr a = raw.Unmap();
    if (network == "tcp4" && !a.Is4()) continue;
    if (network == "tcp6" && a.Is4()) continue;
    if (std::find(kept.begin(), kept.end(), a) == kept.end()) kept.push_back(a);
  }
  if (kept.empty()) return Fail(resolver::NewDNSError("独立入口解析未提供可用地址", std::string(host), true));
  const bool preferFour = network == "tcp4-prefer" ? true : network == "tcp6-prefer" ? false : kept.front().Is4();
  std::vector<netip::Addr> first, second, out;
  for (const auto& a : kept) (a.Is4() == preferFour ? first : second).push_back(a);
  for (size_t i = 0; i < std::max(first.size(), second.size()); ++i) {
    if (i < first.size()) out.push_back(first[i]);
    if (i < second.size()) out.push_back(second[i]);
  }
  return out;
}

async::Task<Result<std::vector<netip::Addr>>> previewQUICAddresses(async::Context ctx, value::Mapping entry,
                                                                   std::string network,
                                                                   std::optional<previewLookup> resolve) {
  std::string host = quicText(entry, "server");
  if (quicText(entry, "type") == "tuic") {
    if (const auto* ipKey = entry.Find(std::string_view("ip"))) {
      if (!ipKey->IsString()) co_return Fail(protocol::NewAPIError("INVALID_CONFIG", "TUIC ip 必须为字面 IP"));
      if (!netip::ParseAddr(ipKey->AsString()))
        co_return Fail(quicRefusal("独立测速暂不处理 TUIC ip 字段的额外域名解析"));
      host = ipKey->AsString();
    }
  }
  std::vector<netip::Addr> addrs;
  if (auto literal = netip::ParseAddr(host)) {
    addrs.push_back(*literal);
  } else {
    if (!resolve) co_return Fail(quicRefusal("缺少独立节点入口解析器"));
    const std::string family = network == "tcp4" ? "ip4" : network == "tcp6" ? "ip6" : "ip";
    auto op = (*resolve)(ctx, family, host);
    auto got = co_await std::move(op);
    if (!got) co_return Fail(std::move(got.error()));
    addrs = std::move(*got);
  }
  co_return orderPreviewQUICAddresses(std::move(addrs), network, host);
}

// ---- the race's timing ----------------------------------------------------------

std::chrono::nanoseconds previewQUICInterval(std::optional<std::chrono::nanoseconds> left, size_t n,
                                             std::chrono::milliseconds stagger) {
  const std::chrono::nanoseconds most = stagger;
  if (!left || n <= 1) return most;
  const std::chrono::nanoseconds least = std::chrono::milliseconds(1);
  const auto share = *left / static_cast<int64_t>(2 * n - 2);
  return std::clamp<std::chrono::nanoseconds>(share, least, std::max(least, most));
}

Error previewQUICPanic() { return quicRefusal("QUIC 协议构造发生内部异常，本节点未完成测速"); }

// ---- the trace ----------------------------------------------------------------

std::optional<previewUDPTrace::Time> previewUDPTrace::sentAt() const {
  std::lock_guard lk(mu_);
  return sentAt_;
}

std::optional<netip::AddrPort> previewUDPTrace::replyPeer() const {
  std::lock_guard lk(mu_);
  return replyPeer_;
}

void previewUDPTrace::sent(Time t) {
  std::lock_guard lk(mu_);
  if (!sentAt_) sentAt_ = t;
}

void previewUDPTrace::replied(netip::AddrPort peer) {
  std::lock_guard lk(mu_);
  if (!replyPeer_) replyPeer_ = peer;
}

// ---- the dialer's QUIC mode -------------------------------------------------------

// One connected UDP socket of a candidate: every datagram appears to come
// from the placeholder, and none goes anywhere else.
class previewPacketConn final : public net::PacketConn {
 public:
  previewPacketConn(net::ConnPtr socket, netip::AddrPort peer, std::weak_ptr<previewDialer> owner,
                    previewUDPTracePtr trace)
      : socket_(std::move(socket)), peer_(peer), owner_(std::move(owner)), trace_(std::move(trace)) {}
  ~previewPacketConn() override {
    if (auto o = owner_.lock()) o->forgetPacket(this);
  }

  net::Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    auto op = socket_->Read(buf);
    auto n = co_await std::move(op);
    if (!n) co_return Fail(std::move(n.error()));
    if (trace_ && *n > 0) firstReply(trace_->now ? trace_->now() : std::chrono::system_clock::now());
    co_return net::Datagram{.size = *n, .from = peer_};
  }

  net::Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    if (!to.IsIP() || to.addr().Unmap() != peer_.addr() || to.port() != peer_.port())
      co_return Fail(quicRefusal("独立测速拒绝向其他 UDP 对端发送数据"));
    std::optional<previewUDPTrace::Time> first;
    if (trace_) {
      std::lock_guard lk(sendMu_);
      if (!firstSend_) firstSend_ = trace_->now ? trace_->now() : std::chrono::system_clock::now();
      first = firstSend_;
    }
    auto op = socket_->Write(buf);
    auto n = co_await std::move(op);
    if (n && *n > 0 && first) trace_->sent(*first);
    co_return n;
  }

  void Close() override {
    std::call_once(once_, [this] {
      socket_->Close();
      if (auto o = owner_.lock()) o->forgetPacket(this);
    });
  }
  netip::AddrPort LocalAddr() const override { return socket_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return socket_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return socket_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return socket_->GetExecutor(); }

 private:
  void firstReply(previewUDPTrace::Time at) {
    std::call_once(firstReply_, [&] {
      trace_->replied(socket_->RemoteAddr());
      std::optional<previewUDPTrace::Time> sent;
      {
        std::lock_guard lk(sendMu_);
        sent = firstSend_;
      }
      std::optional<int64_t> delay;
      if (sent) delay = std::chrono::duration_cast<std::chrono::milliseconds>(at - *sent).count();
      if (trace_->response) trace_->response(sent.value_or(at), at);
      if (trace_->run) trace_->run->note("entry_connect", "ok", "该 UDP 入口已返回首个数据报", delay);
    });
  }

  const net::ConnPtr socket_;
  const netip::AddrPort peer_;
  const std::weak_ptr<previewDialer> owner_;
  const previewUDPTracePtr trace_;
  std::once_flag once_, firstReply_;
  std::mutex sendMu_;
  std::optional<previewUDPTrace::Time> firstSend_;
};

void previewDialer::quicMode(netip::AddrPort target, std::shared_ptr<previewUDPTrace> trace) {
  std::lock_guard lk(mu_);
  quicTarget_ = target;
  quicTrace_ = std::move(trace);
}

void previewDialer::forgetPacket(net::PacketConn* c) {
  std::lock_guard lk(mu_);
  packets_.erase(c);
}

async::Task<Result<net::PacketConnPtr>> previewDialer::ListenPacket(async::Context ctx, std::string network,
                                                                    std::string address, netip::AddrPort remote) {
  std::optional<netip::AddrPort> target;
  previewUDPTracePtr trace;
  {
    std::lock_guard lk(mu_);
    target = quicTarget_;
    trace = quicTrace_;
  }
  const netip::Addr placeholder = *netip::ParseAddr(kPreviewQUICPlaceholder);
  const bool allowed = target && target->addr().IsValid() && !target->addr().IsUnspecified() &&
                       target->port() != 0 && remote.addr().Unmap() == placeholder &&
                       remote.port() == target->port() && (network == "udp" || network == "udp4") &&
                       address.empty();
  if (!allowed) co_return Fail(quicRefusal("独立测速不允许额外 UDP 目的地或入站监听"));
  if (ctx.Done() || ctx_.Done()) co_return Fail(errs::Canceled());
  auto op = dial_(ctx, "udp", target->ToString());
  auto socket = co_await std::move(op);
  if (!socket) co_return Fail(std::move(socket.error()));
  if (trace && trace->run)
    trace->run->note("entry_connect", "running", "已建立本地 UDP 套接字，等待入口返回首个数据报");
  auto pc = std::make_shared<previewPacketConn>(std::move(*socket), netip::AddrPort(placeholder, target->port()),
                                                weak_from_this(), trace);
  {
    std::lock_guard lk(mu_);
    if (!closed_ && !ctx_.Done()) {
      packets_.emplace(pc.get(), pc);
      co_return net::PacketConnPtr(pc);
    }
  }
  pc->Close();
  co_return Fail(errs::Canceled());
}

// ---- candidates ----------------------------------------------------------------

Result<previewQUICOutbound> newPreviewQUICCandidate(async::Context ctx, const value::Mapping& entry,
                                                     netip::Addr address, previewUDPTracePtr trace,
                                                     previewDialFunc dial) {
  value::Mapping m = entry;
  const std::string placeholder(kPreviewQUICPlaceholder);
  if (quicText(m, "type") == "tuic") {
    m.Set("ip", value::Value(placeholder));
  } else {
    if (!m.Find(std::string_view("sni"))) {
      const value::Value* server = m.Find(std::string_view("server"));
      m.Set("sni", server ? *server : value::Value(std::string()));
    }
    m.Set("server", value::Value(placeholder));
  }
  m.Set("ip-version", value::Value(std::string("ipv4")));
  const auto* portKey = m.Find(std::string_view("port"));
  const uint16_t port = portKey && portKey->IsInt() ? static_cast<uint16_t>(portKey->AsInt()) : 0;
  auto d = std::make_shared<previewDialer>(ctx, "tcp4", std::nullopt, false, false, std::move(dial));
  d->quicMode(netip::AddrPort(address.Unmap(), port), std::move(trace));
  auto closeAtEnd = std::make_shared<async::Context::Registration>(ctx.OnDone([d] { d->close(); }));
  auto built = adapter::ParseProxy(m, {adapter::WithDialerForAPI(d)});
  if (!built) {
    closeAtEnd->Release();
    d->close();
    return Fail(protocol::NewAPIError("INVALID_CONFIG", "QUIC 节点未通过 Harlun 协议解析"));
  }
  constant::ProxyPtr proxy = *built;
  auto once = std::make_shared<std::once_flag>();
  previewCloser close = [closeAtEnd, d, proxy, once] {
    std::call_once(*once, [&] {
      closeAtEnd->Release();
      d->close();
      (void)proxy->Close();
    });
  };
  return previewQUICOutbound{.proxy = std::move(proxy), .close = std::move(close)};
}

namespace {

async::Task<previewResult<uint16_t>> previewQUICCandidate(async::Context ctx, value::Mapping entry, netip::Addr address,
                                                      std::string url, bool unified, previewDialFunc dial) {
  auto candidate = newPreviewQUICCandidate(ctx, entry, address, nullptr, std::move(dial));
  if (!candidate) co_return previewResult<uint16_t>{.value = 0, .err = std::move(candidate.error())};
  constant::ProxyPtr proxy = candidate->proxy;
  previewProxyDial through = [proxy](async::Context c, constant::MetadataPtr m) {
    return proxy->DialContext(std::move(c), std::move(m));
  };
  auto op = previewURLTest(ctx, std::move(through), std::move(url), unified);
  auto delay = co_await std::move(op);
  candidate->close();
  if (!delay) co_return previewResult<uint16_t>{.value = 0, .err = std::move(delay.error())};
  co_return previewResult<uint16_t>{.value = *delay, .err = std::nullopt};
}

}  // namespace

async::Task<Result<uint16_t>> previewQUICURLTest(async::Context ctx, value::Mapping entry, std::string network,
                                                 std::optional<previewLookup> resolve, std::string url, bool unified,
                                                 previewDialFunc dial) {
  const auto started = std::chrono::steady_clock::now();
  auto listing = previewQUICAddresses(ctx, entry, network, std::move(resolve));
  auto addrs = co_await std::move(listing);
  if (!addrs) co_return Fail(std::move(addrs.error()));
  previewQUICAttempt<uint16_t> attempt = [entry, url, unified, dial](async::Context c, netip::Addr a) {
    return previewQUICCandidate(std::move(c), entry, a, url, unified, dial);
  };
  auto racing = racePreviewQUIC<uint16_t>(ctx, std::move(*addrs), std::move(attempt));
  auto won = co_await std::move(racing);
  if (won.err) co_return Fail(std::move(*won.err));
  if (unified) co_return won.value;
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  co_return static_cast<uint16_t>(std::max<int64_t>(1, ms));
}

}  // namespace zarvo::coreadapter::preview
