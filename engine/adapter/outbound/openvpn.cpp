/*
 * Runs an OpenVPN client as an outbound whose flows share one tunnel, brought up by the first flow
 * that needs it. Dialling, UDP resolving and packet listening all go through run, which returns
 * the live IP stack or starts a connection under runLock_. The loops of a connection move packets
 * between client and stack and watch for idleness; the first to end calls stop, which clears the
 * shared fields so that the next flow reconnects. Close cancels runCtx_, which ends the loops and
 * a start in progress, and no later start succeeds.
 */
#include "engine/adapter/outbound/openvpn.h"

#include <array>
#include <future>
#include <thread>

#include "engine/common/async/notifier.h"
#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/text/format.h"
#include "engine/common/text/time.h"
#include "engine/component/dialer/udp.h"
#include "engine/dns/resolver.h"
#include "engine/log/log.h"
#include "engine/transport/openvpn/client.h"
#include "engine/transport/openvpn/config.h"
#include "engine/transport/openvpn/data.h"
#include "engine/transport/openvpn/link.h"

namespace zarvo::outbound {

const structure::RecordInfo& OpenVPNOption::Fields() {
  using S = OpenVPNOption;
  // Built once, at the first call, and shared from then on. Each entry ties a member to its
  // configuration key, so a new option needs an entry here to be known through this table.
  static const structure::RecordInfo info(
      "OpenVPNOption",
      {
          structure::Embed<&S::Basic>("BasicOption"),
          structure::Field<&S::Name>("Name", R"(proxy:"name")"),
          structure::Field<&S::Server>("Server", R"(proxy:"server")"),
          structure::Field<&S::Port>("Port", R"(proxy:"port")"),
          structure::Field<&S::Proto>("Proto", R"(proxy:"proto,omitempty")"),
          structure::Field<&S::Dev>("Dev", R"(proxy:"dev,omitempty")"),
          structure::Field<&S::Cipher>("Cipher", R"(proxy:"cipher,omitempty")"),
          structure::Field<&S::DataCiphers>("DataCiphers", R"(proxy:"data-ciphers,omitempty")"),
          structure::Field<&S::DataCipherFallback>("DataCipherFallback",
                                                   R"(proxy:"data-ciphers-fallback,omitempty")"),
          structure::Field<&S::Auth>("Auth", R"(proxy:"auth,omitempty")"),
          structure::Field<&S::CompLZO>("CompLZO", R"(proxy:"comp-lzo,omitempty")"),
          structure::Field<&S::CA>("CA", R"(proxy:"ca,omitempty")"),
          structure::Field<&S::Cert>("Cert", R"(proxy:"cert,omitempty")"),
          structure::Field<&S::Key>("Key", R"(proxy:"key,omitempty")"),
          structure::Field<&S::TLSAuth>("TLSAuth", R"(proxy:"tls-auth,omitempty")"),
          structure::Field<&S::KeyDirection>("KeyDirection", R"(proxy:"key-direction,omitempty")"),
          structure::Field<&S::TLSCrypt>("TLSCrypt", R"(proxy:"tls-crypt,omitempty")"),
          structure::Field<&S::TLSCryptV2>("TLSCryptV2", R"(proxy:"tls-crypt-v2,omitempty")"),
          structure::Field<&S::Username>("Username", R"(proxy:"username,omitempty")"),
          structure::Field<&S::Password>("Password", R"(proxy:"password,omitempty")"),
          structure::Field<&S::PeerInfo>("PeerInfo", R"(proxy:"peer-info,omitempty")"),
          structure::Field<&S::Ping>("Ping", R"(proxy:"ping,omitempty")"),
          structure::Field<&S::PingRestart>("PingRestart", R"(proxy:"ping-restart,omitempty")"),
          structure::Field<&S::TranWindow>("TranWindow", R"(proxy:"tran-window,omitempty")"),
          structure::Field<&S::HandshakeTimeout>("HandshakeTimeout", R"(proxy:"handshake-timeout,omitempty")"),
          structure::Field<&S::MTU>("MTU", R"(proxy:"mtu,omitempty")"),
          structure::Field<&S::UDP>("UDP", R"(proxy:"udp,omitempty")"),
          structure::Field<&S::IPStack>("IPStack", R"(proxy:"ip-stack,omitempty")"),
          structure::Field<&S::RemoteDnsResolve>("RemoteDnsResolve", R"(proxy:"remote-dns-resolve,omitempty")"),
          structure::Field<&S::Dns>("Dns", R"(proxy:"dns,omitempty")"),
      });
  return info;
}

// One tunnel with what runs it. The loops and the reader thread hold it by shared_ptr, so client
// and stack stay valid for a loop that is still finishing after the outbound has dropped its own
// reference.
struct openvpnConnection {
  std::shared_ptr<openvpn::Client> client;
  ipStackPtr stack;
  async::Executor ex;
  async::Context loopCtx = async::Context::Background();
  async::CancelFunc loopCancel;
  std::atomic<bool> stopped{false};
  std::thread stackReader;

  ~openvpnConnection() {
    // Destroying a std::thread that is still joinable terminates the process, so the reader must
    // be joined or detached here. It is not joinable when the connection never got as far as its
    // loops.
    if (!stackReader.joinable()) return;
    // The reader may hold the last reference itself.
    if (stackReader.get_id() == std::this_thread::get_id())
      stackReader.detach();
    else
      stackReader.join();
  }
};

namespace {

using Clock = std::chrono::steady_clock;

bool closedError(const Error& e) { return Is(e, errs::Closed()) || Is(e, std::errc::bad_file_descriptor); }
// Cancellation and an expired deadline count alike: both mean that the work was told to end, so
// the loops leave without logging them.
bool canceledError(const Error& e) {
  return Is(e, errs::Canceled()) || Is(e, errs::ContextDeadline()) || Is(e, std::errc::operation_canceled);
}

// A deadline d from now, saturated instead of overflowing the clock.
Clock::time_point after(Clock::duration d) {
  const auto now = Clock::now();
  // Compares before adding, so the sum cannot overflow: with 100 ticks left on the clock, a d of
  // 100 or more gives max, while 99 is added as usual.
  if (d >= Clock::time_point::max() - now) return Clock::time_point::max();
  return now + d;
}

// Sleeps d (however long) in steps the clock can add.
Task<Result<void>> sleepFor(Context ctx, Clock::duration d) {
  while (d > Clock::duration::zero()) {
    // A wait of 2.5 hours becomes sleeps of 1 h, 1 h and 30 min. A cancelled step ends the whole
    // wait with its error; a zero or negative d returns at once.
    const Clock::duration step = std::min<Clock::duration>(d, std::chrono::hours(1));
    auto s = co_await async::Sleep(ctx, step);
    if (!s) co_return s;
    d -= step;
  }
  co_return Result<void>{};
}

std::string roundedSeconds(int64_t ns) {
  // Rounds to the nearest second, for the log only: 12.6 s becomes 13 s.
  return text::FormatDuration(std::chrono::round<std::chrono::seconds>(std::chrono::nanoseconds(ns)));
}

// Gives the lock wait the form of a Result, so that run can bind it to a context; an empty hold is
// reported as canceled.
Task<Result<async::LockHold>> holdLock(async::Mutex* m) {
  auto hold = co_await m->Hold();
  if (!hold) co_return Fail(errs::Canceled());
  co_return std::move(hold);
}

// The background start's answer: a channel with room for one.
struct runChannel {
  // Guards result, which the start writes and the waiting flow reads, possibly on different
  // threads. Both sides own the channel, so either may finish first.
  std::mutex mu;
  std::optional<Result<OpenVPN::runResult>> result;
  async::Notifier ready;
};

Task<Result<OpenVPN::runResult>> receive(std::shared_ptr<runChannel> ch) {
  for (;;) {
    // The generation is read before the result is checked: a Notify that lands between the check
    // and the Wait has then already moved it on, and the wake-up is not lost.
    const uint64_t gen = ch->ready.Generation();
    {
      std::lock_guard lock(ch->mu);
      // The result is moved out, so a channel serves one receiver.
      if (ch->result) co_return std::move(*ch->result);
    }
    if (!co_await ch->ready.Wait(gen)) co_return Fail(errs::Canceled());
  }
}

}  // namespace

// ---- construction ----

OpenVPN::OpenVPN(const BaseOption& base, OpenVPNOption option) : Base(base), option_(std::move(option)) {}

OpenVPN::~OpenVPN() { (void)Close(); }

// No connection is started here: the options are checked, converted and stored, and the first flow
// connects. The work is done on a copy because normalize changes the IP stack options.
Result<std::shared_ptr<OpenVPN>> NewOpenVPN(const OpenVPNOption& in) {
  OpenVPNOption o = in;
  // 1. Durations become nanoseconds: a count that does not fit is refused
  // like tran-window's.
  if (o.HandshakeTimeout < 0) return Fail(Error("openvpn handshake timeout must be non-negative"));
  if (o.HandshakeTimeout > kOpenVPNMaxSeconds) return Fail(Error("openvpn handshake-timeout is too large"));
  // 2.
  auto cfg = std::make_shared<openvpn::ClientConfig>();
  // An unset window and an explicit 0 differ: 0 still sets TransitionWindowSet, while an unset one
  // leaves the config as it was made.
  if (o.TranWindow) {
    if (*o.TranWindow < 0) return Fail(Error("openvpn tran-window must be non-negative"));
    if (*o.TranWindow > kOpenVPNMaxSeconds) return Fail(Error("openvpn tran-window is too large"));
    cfg->TransitionWindow = std::chrono::seconds(*o.TranWindow);
    cfg->TransitionWindowSet = true;
  }
  if (o.Ping > kOpenVPNMaxSeconds) return Fail(Error("openvpn ping is too large"));
  if (o.PingRestart > kOpenVPNMaxSeconds) return Fail(Error("openvpn ping-restart is too large"));
  // 3.
  o.IPStack.normalize();
  if (auto e = o.IPStack.validate()) return Fail(*e);
  // 4.
  cfg->RemoteHost = o.Server;
  cfg->RemotePort = static_cast<uint16_t>(o.Port);
  cfg->Proto = o.Proto;
  cfg->Dev = o.Dev;
  cfg->Cipher = o.Cipher;
  cfg->Auth = o.Auth;
  cfg->CompLZO = o.CompLZO;
  cfg->KeyDirection = o.KeyDirection;
  cfg->Username = o.Username;
  cfg->Password = o.Password;
  cfg->PeerInfo = o.PeerInfo;
  cfg->DataCiphers = o.DataCiphers;
  cfg->FallbackCipher = o.DataCipherFallback;
  cfg->CA = o.CA;
  cfg->Cert = o.Cert;
  cfg->Key = o.Key;
  cfg->TLSAuth = o.TLSAuth;
  cfg->TLSCrypt = o.TLSCrypt;
  cfg->TLSCryptV2 = o.TLSCryptV2;
  // A negative value stays negative (Prepare refuses it) without
  // overflowing.
  cfg->PingInterval = std::chrono::seconds(std::max<int64_t>(o.Ping, -1));
  // The clamp runs before the conversion: -30 becomes -1 second, and 30 stays 30.
  cfg->PingRestart = std::chrono::seconds(std::max<int64_t>(o.PingRestart, -1));
  // 5.
  if (auto r = openvpn::Prepare(cfg.get()); !r) return Fail(r.error());
  // 6.
  BaseOption b = NewBaseOption(o.Name, cfg->RemoteAddress(), constant::AdapterType::OpenVPN, true, o.Basic);
  // Made with empty options because the dialer below needs the adapter's DialOptions; the real
  // ones are moved in last, once o is no longer read. Nothing else sees the object before it is
  // returned.
  auto v = std::make_shared<OpenVPN>(b, OpenVPNOption{});
  v->config_ = cfg;
  // 7.
  if (o.RemoteDnsResolve && !o.Dns.empty()) {
    // The servers are parsed now, so a bad entry fails construction. The resolver itself waits for
    // the first handshake, since it depends on the addresses the server pushes.
    auto parse = dns::NameServerParser();
    if (!parse) return Fail(Error("no nameserver parser installed"));
    auto servers = parse(o.Dns);
    if (!servers) return Fail(servers.error());
    v->dns_ = std::move(*servers);
  }
  // 8.
  v->dialer_ = o.Basic.NewDialer(v->DialOptions());
  // Lives as long as the outbound, not as long as one connection. It is made once and not renewed,
  // so cancelling it in Close is final.
  std::tie(v->runCtx_, v->runCancel_) = async::WithCancel(async::Context::Background());
  v->option_ = std::move(o);
  return v;
}

resolver::ResolverPtr OpenVPN::OwnResolver() const {
  // Has a mutex of its own, so this plain method can read the pointer without awaiting runLock_.
  // The result is null until a resolver has been built.
  std::lock_guard lock(resolverMu_);
  return resolver_;
}

// ---- the connection ----

Task<Result<OpenVPN::runResult>> OpenVPN::run(Context ctx) {
  // Keeps the outbound alive while the coroutine is suspended; the object must therefore be owned
  // by a shared_ptr.
  auto self = std::static_pointer_cast<OpenVPN>(shared_from_this());
  // 1. Close cancels the call as well.
  auto [callCtx, callCancel] = async::WithCancel(ctx);
  // Runs on every way out of run: the Close callback is unregistered first, then the call's
  // context is cancelled. A background start is not touched by this, as its context comes from
  // runCtx_.
  struct Undo {
    async::CancelFunc cancel;
    Context::Registration onClose;
    ~Undo() {
      onClose.Release();
      cancel();
    }
  } undo{callCancel, runCtx_.OnDone([c = callCancel] { c(); })};
  // 2.
  auto hold0 = holdLock(&runLock_);
  // Flows that arrive during a start queue here. Once they get the lock they find the tunnel up,
  // or, after a failed start, make an attempt of their own. Binding to callCtx lets a flow stop
  // waiting when its caller gives up.
  auto held = co_await async::Bind(callCtx, std::move(hold0));
  if (!held) co_return Fail(held.error());
  async::LockHold hold = std::move(*held);
  // 3.
  if (running_) {
    if (!tunDevice_) co_return Fail(errs::Closed());
    co_return runResult{tunDevice_, OwnResolver()};
  }
  // 4.
  if (auto e = runCtx_.Err()) co_return Fail(*e);
  // 5.
  if (option_.HandshakeTimeout == 0) co_return co_await startLocked(callCtx);
  // 6. The attempt is the outbound's, not the caller's: it goes on when
  // the caller gives up, and the next flow finds its outcome.
  auto ch = std::make_shared<runChannel>();
  // Captures nothing on purpose: the closure is gone once run returns, while parameters are kept
  // in the coroutine's frame. The lock hold moves in with them, so the lock stays taken until the
  // attempt has ended.
  auto background = [](std::shared_ptr<OpenVPN> self, async::LockHold hold,
                       std::shared_ptr<runChannel> ch) -> Task<void> {
    auto [dctx, dcancel] =
        async::WithDeadline(self->runCtx_, after(std::chrono::seconds(self->option_.HandshakeTimeout)));
    auto r = co_await self->startLocked(dctx);
    {
      std::lock_guard lock(ch->mu);
      // The result is stored before Notify, so a receiver that wakes up finds it. If the flow has
      // already left, the value goes with the channel.
      ch->result.emplace(std::move(r));
    }
    ch->ready.Notify();
    dcancel();
    hold.Release();
  };
  async::Spawn(async::Runtime::Default().NextExecutor(), background(self, std::move(hold), ch));
  auto answer = receive(ch);
  co_return co_await async::Bind(callCtx, std::move(answer));
}

Task<Result<OpenVPN::link>> OpenVPN::openPacketIO(Context ctx) {
  const std::string proto = config_->Proto;
  if (proto != "tcp" && proto != "udp") co_return Fail(text::Errorf("unsupported openvpn proto %q", proto));
  auto dial = dialer_->DialContext(ctx, proto, addr_);
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  // The session runs where the connection lives.
  const async::Executor ex = (*c)->GetExecutor();
  // The executor above and the recoverable flag below are read before the connection is moved
  // away; after the move c no longer holds it.
  if (proto == "tcp") co_return link{openvpn::NewStreamPacketIO(std::move(*c)), ex};
  const bool recoverable = dialer::IsSystemUDPConn(c->get());
  co_return link{openvpn::NewDatagramPacketIO(std::move(*c), recoverable), ex};
}

Task<Result<OpenVPN::runResult>> OpenVPN::startLocked(Context ctx) {
  // 1.
  auto io = co_await openPacketIO(ctx);
  if (!io) co_return Fail(text::Errorf("connect OpenVPN server: %w", io.error()));
  // 2.
  openvpn::ClientOptions opts;
  opts.Executor = io->ex;
  auto made = openvpn::NewClient(config_, io->io, opts);
  if (!made) {
    // No client exists yet to close the link, so it is closed here; the later failures close the
    // client instead.
    io->io->Close();
    co_return Fail(made.error());
  }
  std::shared_ptr<openvpn::Client> client = std::move(*made);
  // 3.
  auto push = co_await client->Handshake(ctx);
  if (!push) {
    (void)client->Close();
    co_return Fail(text::Errorf("make OpenVPN handshake: %w", push.error()));
  }
  // 4. Never the reply's text: it carries the auth token.
  log::Debugln(
      "[OpenVPN](%s) handshake complete: prefixes=%v routes=%v peer-id=%d dns=%v redirect=%t block-ipv6=%t",
      name_, push->Prefixes, push->Routes, push->PeerID, push->DNS, push->Redirect, push->BlockIPv6);
  // 5.
  auto stack = newIPStack(option_.IPStack.Mode, option_.IPStack.CongestionController, push->Prefixes, stackMTU());
  if (!stack) {
    (void)client->Close();
    co_return Fail(text::Errorf("create OpenVPN stack device: %w", stack.error()));
  }
  // 6.
  if (auto r = (*stack)->Start(); !r) {
    (void)client->Close();
    (void)(*stack)->Close();
    // Nothing has been published up to this point, so a failed start leaves running_ false and the
    // next flow can try again.
    co_return Fail(r.error());
  }
  // 7.
  auto c = std::make_shared<openvpnConnection>();
  c->client = client;
  c->stack = *stack;
  c->ex = opts.Executor;
  // Derived from runCtx_, not from the caller's ctx: the tunnel must outlive the flow that started
  // it and end with Close.
  std::tie(c->loopCtx, c->loopCancel) = async::WithCancel(runCtx_);
  client_ = client;
  tunDevice_ = *stack;
  connection_ = c;
  running_ = true;
  // An atomic copy of running_, written together with it at each change, so that the state can be
  // read without runLock_.
  runningFlag_.store(true);
  // 8. Built once: a later connection's addresses do not change it.
  if (option_.RemoteDnsResolve && !dns_.empty() && !OwnResolver()) buildResolverLocked(push->Prefixes);
  // 9.
  startPacketLoops(c);
  co_return runResult{*stack, OwnResolver()};
}

void OpenVPN::buildResolverLocked(const std::vector<netip::Prefix>& prefixes) {
  bool ipv6 = false;
  for (const auto& p : prefixes)
    if (!p.addr().Unmap().Is4()) ipv6 = true;
  resolverIPv6_.store(ipv6);
  // The resolver gets a weak reference: the outbound owns the resolver, and a strong one back
  // would keep both alive for good.
  auto r = NewTunnelResolver(dns_, weak_from_this(), constant::AdapterType::OpenVPN, name_, addr_, ipv6);
  std::lock_guard lock(resolverMu_);
  resolver_ = std::move(r);
}

void OpenVPN::startPacketLoops(const ConnectionPtr& c) {
  auto self = std::static_pointer_cast<OpenVPN>(shared_from_this());
  // Each loop holds self and c, so neither is destroyed while a loop runs. The two watches start
  // only for a positive period; 0 turns them off.
  async::Spawn(c->ex, linkToStack(self, c));
  if (option_.Ping > 0) async::Spawn(c->ex, idleWatch(self, c, true));
  if (option_.PingRestart > 0) async::Spawn(c->ex, idleWatch(self, c, false));
  // The stack's read blocks: it has a thread of its own.
  c->stackReader = std::thread([self, c] { stackToLink(self, c); });
}

// Any loop's end ends the connection; the fields are cleared only while
// they still hold this connection (a newer one may be up).
Task<void> OpenVPN::stop(std::shared_ptr<OpenVPN> self, ConnectionPtr c) {
  // Every loop ends here, but only the first does the work. Cancelling and closing come before the
  // wait for runLock_, so the other loops are told to end even while a start holds the lock.
  if (c->stopped.exchange(true)) co_return;
  c->loopCancel();
  (void)c->client->Close();
  (void)c->stack->Close();
  auto hold = co_await self->runLock_.Hold();
  // After Close has taken the fields client_ is null, and after a reconnect it is another client;
  // in both cases this connection has nothing left to clear.
  if (self->client_ == c->client) {
    self->client_ = nullptr;
    self->tunDevice_ = nullptr;
    self->connection_ = nullptr;
    self->running_ = false;
    self->runningFlag_.store(false);
  }
}

void OpenVPN::stackToLink(std::shared_ptr<OpenVPN> self, ConnectionPtr c) {
  // Holds one packet at a time; sizes[0] tells how much of it the read filled.
  std::vector<uint8_t> buf(65536);
  const std::array<std::span<uint8_t>, 1> bufs{std::span<uint8_t>(buf)};
  std::array<size_t, 1> sizes{};
  while (!c->loopCtx.Done()) {
    auto n = c->stack->Read(bufs, sizes, 0);
    if (!n) {
      if (!c->loopCtx.Done() && !closedError(n.error()))
        log::Errorln("[OpenVPN](%s) error reading from stack device: %v", self->name_, n.error().Text());
      break;
    }
    if (*n == 0) continue;
    // The send runs on the session's loop; the buffer is reused once it
    // is done.
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto sent = done->get_future();
    // The send task shares the promise, and its span points into buf, so the loop must not read
    // again before the answer arrives.
    auto sendOne = [](ConnectionPtr c, std::span<const uint8_t> packet,
                   std::shared_ptr<std::promise<Result<void>>> done) -> Task<void> {
      auto r = co_await c->client->writeDataPacket(c->loopCtx, packet, true);
      done->set_value(std::move(r));
    };
    async::Spawn(c->ex, sendOne(c, std::span<const uint8_t>(buf.data(), sizes[0]), done));
    // Blocks this thread until the send is done, which holds the stack's reads to the pace of the
    // link. It must not run on the session's executor, or the send it waits for could not proceed.
    auto r = sent.get();
    if (!r) {
      if (!canceledError(r.error()) && !Is(r.error(), errs::Closed()))
        log::Warnln("[OpenVPN](%s) error writing packet to OpenVPN link: %v", self->name_, r.error().Text());
      break;
    }
  }
  // This is a plain thread and cannot await, so the clean-up is spawned on the connection's
  // executor.
  async::Spawn(c->ex, stop(self, c));
}

Task<void> OpenVPN::linkToStack(std::shared_ptr<OpenVPN> self, ConnectionPtr c) {
  while (!c->loopCtx.Done()) {
    auto p = co_await c->client->ReadIPPacket(c->loopCtx);
    if (!p) {
      const Error& e = p.error();
      // A closed link is worth a warning only while the loop was meant to run; after loopCancel it
      // is the expected way out.
      if (closedError(e)) {
        if (!c->loopCtx.Done())
          log::Warnln("[OpenVPN](%s) OpenVPN link closed while reading packet: %v", self->name_, e.Text());
      } else if (!canceledError(e)) {
        log::Warnln("[OpenVPN](%s) error reading packet from OpenVPN link: %v", self->name_, e.Text());
      }
      break;
    }
    const std::array<std::span<const uint8_t>, 1> one{std::span<const uint8_t>(*p)};
    if (auto w = c->stack->Write(one, 0); !w) {
      if (!Is(w.error(), errs::Closed()))
        log::Errorln("[OpenVPN](%s) error writing to stack device: %v", self->name_, w.error().Text());
      break;
    }
  }
  co_await stop(self, c);
}

// Keep-alive (ping) and ping-restart: a tick every period; at a tick after
// a whole period without a packet sent, a ping goes out; without one
// received, the connection ends.
Task<void> OpenVPN::idleWatch(std::shared_ptr<OpenVPN> self, ConnectionPtr c, bool ping) {
  // The same loop serves both watches: ping selects the period, the timestamp and what happens
  // when the period has passed.
  const auto period = std::chrono::seconds(ping ? self->option_.Ping : self->option_.PingRestart);
  const int64_t periodNs = std::chrono::duration_cast<std::chrono::nanoseconds>(period).count();
  for (;;) {
    auto slept = co_await sleepFor(c->loopCtx, period);
    if (!slept) break;
    const int64_t idle = c->client->nowNano() - (ping ? c->client->LastSendNano() : c->client->LastReceiveNano());
    // Ticks are not moved by traffic. With a period of 10 s and a last packet at 3 s, the tick at
    // 10 s sees 7 s idle and goes on; the tick at 20 s sees 17 s and acts. The real gap can thus
    // approach two periods.
    if (idle < periodNs) continue;
    if (!ping) {
      log::Warnln("[OpenVPN](%s) ping-restart timeout: no packet received for %s", self->name_,
                  roundedSeconds(idle));
      break;
    }
    // Passes false where stackToLink passes true for IP packets, as this payload does not come
    // from the stack.
    auto w = co_await c->client->writeDataPacket(c->loopCtx, openvpn::kPingPayload, false);
    if (!w) {
      if (!canceledError(w.error()) && !Is(w.error(), errs::Closed()))
        log::Warnln("[OpenVPN](%s) error writing ping packet: %v", self->name_, w.error().Text());
      break;
    }
    log::Debugln("[OpenVPN](%s) sent ping packet after %s idle", self->name_, roundedSeconds(idle));
  }
  co_await stop(self, c);
}

// ---- flows ----

Task<Result<constant::ConnPtr>> OpenVPN::DialContext(Context ctx, MetadataPtr metadata) {
  // Brings the tunnel up if needed. The returned copies of stack and resolver keep this flow on
  // one connection, even if the fields change meanwhile; the resolver is null unless remote DNS is
  // in use.
  auto up = co_await run(ctx);
  if (!up) co_return Fail(up.error());
  auto dial = DialTunnelTCP(ctx, DialOptions(), up->resolver, std::make_shared<ipStackNetDialer>(up->tunDevice), metadata);
  auto c = co_await std::move(dial);
  if (!c) co_return Fail(c.error());
  if (!*c) co_return Fail(Error("conn is nil"));
  co_return NewConn(std::move(*c), *this);
}

Task<Result<void>> OpenVPN::ResolveUDP(Context ctx, MetadataPtr metadata) {
  auto up = co_await run(ctx);
  if (!up) co_return Fail(up.error());
  auto resolve = ResolveTunnelUDP(ctx, metadata, up->resolver, prefer_);
  co_return co_await std::move(resolve);
}

Task<Result<constant::PacketConnPtr>> OpenVPN::ListenPacketContext(Context ctx, MetadataPtr metadata) {
  auto up = co_await run(ctx);
  if (!up) co_return Fail(up.error());
  auto resolve = ResolveTunnelUDP(ctx, metadata, up->resolver, prefer_);
  // The destination is resolved before the socket is opened, so a name that fails leaves no socket
  // behind.
  if (auto resolved = co_await std::move(resolve); !resolved) co_return Fail(resolved.error());
  auto pc = up->tunDevice->ListenUDP(ctx, "udp", netip::AddrPort());
  if (!pc) co_return Fail(pc.error());
  if (!*pc) co_return Fail(Error("packetConn is nil"));
  auto self = std::static_pointer_cast<ProxyAdapter>(shared_from_this());
  co_return NewPacketConn(std::move(*pc), *this, std::move(self));
}

constant::ProxyInfo OpenVPN::ProxyInfo() const {
  auto info = Base::ProxyInfo();
  info.DialerProxy = option_.Basic.DialerProxy;
  return info;
}

// Call with runLock_ held. It hands client and stack to the caller to close after unlocking;
// resolver_ is kept.
std::pair<std::shared_ptr<openvpn::Client>, ipStackPtr> OpenVPN::takeLocked() {
  auto client = std::move(client_);
  auto stack = std::move(tunDevice_);
  client_ = nullptr;
  tunDevice_ = nullptr;
  connection_ = nullptr;
  running_ = false;
  runningFlag_.store(false);
  return {std::move(client), std::move(stack)};
}

Result<void> OpenVPN::Close() {
  // Cancelled before the lock is tried: a start in progress then fails soon instead of holding the
  // lock for its whole handshake timeout.
  runCancel_();
  // Close cannot await, so it only tries the lock. When it gets it, a second Close finds empty
  // pointers and succeeds; of the two close results, the stack's is the one returned.
  if (runLock_.TryLock()) {
    auto [client, stack] = takeLocked();
    runLock_.Unlock();
    if (client) (void)client->Close();
    if (stack) return stack->Close();
    return {};
  }
  // A start holds the lock; it ends with runCtx, and what it made goes
  // after it.
  auto self = std::static_pointer_cast<OpenVPN>(weak_from_this().lock());
  // Empty when the destructor is the caller, since no shared owner is left then; a running start
  // holds one itself, so it cannot be the one in the way.
  if (!self) return {};
  auto later = [](std::shared_ptr<OpenVPN> self) -> Task<void> {
    // Waits for the start to let go of the lock, then takes whatever it left. Close has returned
    // by then, so errors from here are dropped.
    auto hold = co_await self->runLock_.Hold();
    auto [client, stack] = self->takeLocked();
    hold.Release();
    if (client) (void)client->Close();
    if (stack) (void)stack->Close();
  };
  async::Spawn(async::Runtime::Default().NextExecutor(), later(self));
  return {};
}

}  // namespace zarvo::outbound
