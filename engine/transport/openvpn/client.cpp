/*
 * Runs the client end of an OpenVPN session: keys are agreed inside TLS over a control channel,
 * then IP packets are encrypted under them. NewClient starts the packet mux and the ACK sender,
 * and Handshake has to succeed before data can flow. From then on watchControl answers each soft
 * reset from the server with a new TLS epoch and key exchange. dataLock_ guards the old and new
 * data channels, whose use overlaps for a transition window. A background failure goes through
 * failControl, which keeps the first reason and shuts the client down.
 */
#include "engine/transport/openvpn/client.h"

#include <algorithm>
#include <cstring>

#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/transport/openvpn/lzo.h"
#include "engine/transport/openvpn/protect.h"
#include "lib/tls/ssl/conn.h"
#include "lib/tls/ssl/x509.h"

namespace zarvo::openvpn {

namespace {

constexpr size_t kReadChunk = 4096;
constexpr std::chrono::milliseconds kRekeyReadAttempt{300};
// The explicit length of 13 keeps the terminating NUL in the view; built from the literal alone it
// would stop after 12 characters.
constexpr std::string_view kPushRequest{"PUSH_REQUEST\0", 13};

// Returns a view into the argument, empty if it is all whitespace, so the result must not outlive
// the source string.
std::string_view trimSpace(std::string_view s) {
  const auto ws = " \t\r\n\v\f";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

ConstBytes textBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

bool isReadTimeout(const Error& e) { return Is(e, errs::DeadlineExceeded()); }

// The TLS session as the push readers see it.
class TlsPushReader final : public pushReadConn {
 public:
  explicit TlsPushReader(std::shared_ptr<ssl::TlsConn> c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(Bytes buf) override { return c_->Read(buf); }
  void SetDeadline(net::Deadline d) override { (void)c_->SetDeadline(d); }
  void SetReadDeadline(net::Deadline d) override { (void)c_->SetReadDeadline(d); }

 private:
  // Shared ownership keeps the connection alive for this reader even after startTLSEpoch has
  // dropped tlsConn_.
  std::shared_ptr<ssl::TlsConn> c_;
};

// Reads up to 4096 bytes and appends them within the buffer's bound; the
// read's error, or the bound's.
Task<Result<void>> readAppend(pushReadConn* r, std::string& buf, std::optional<Error>* readErr) {
  std::array<uint8_t, kReadChunk> tmp;
  auto n = co_await r->Read(tmp);
  // A failed read is not returned as this function's own failure. It is handed over in readErr, so
  // the caller can tell a timeout it expects from an overfull buffer, which does come back as the
  // error.
  if (!n) {
    *readErr = n.error();
    co_return Result<void>();
  }
  co_return appendTLSControl(buf, std::string_view(reinterpret_cast<const char*>(tmp.data()), *n));
}

// The later of the time points, or the one that is set.
std::optional<SteadyClock::time_point> earlierOf(std::optional<SteadyClock::time_point> a,
                                               std::optional<SteadyClock::time_point> b) {
  // An unset point means no limit, so the other one is returned. With both set the smaller, nearer
  // one governs.
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// What an epoch's set-up leaves running, ended on every way out: the
// operation context, the TLS interrupt hook, the retransmitter and (for a
// renegotiation) the control channel's deadline.
struct EpochGuard {
  async::CancelFunc cancel;
  ControlChannel* clearDeadline = nullptr;
  // The no-op defaults let the destructor run at any stage, even before a retransmitter or hook
  // exists.
  std::function<void()> stopRetransmit = [] {}, stopHook = [] {};
  ~EpochGuard() {
    cancel();
    stopHook();
    stopRetransmit();
    if (clearDeadline) clearDeadline->SetDeadline(std::nullopt);
  }
};

}  // namespace

// Tries the buffered bytes first, then reads in short attempts. With no continuation deadline it
// gives up after a timeout or two fruitless reads and returns whatever it has, since a push is
// optional here. With one, it keeps reading until the effective deadline. The result can therefore
// be partial or empty, and the caller has to judge it.
Task<Result<TokenPushRead>> readTokenPushReply(pushReadConn* r, std::string buf,
                                               std::optional<SteadyClock::time_point> contDeadline,
                                               std::optional<SteadyClock::time_point> anchor,
                                               std::optional<SteadyClock::time_point> waitDeadline,
                                               SteadyFunc now) {
  if (!now) now = [] { return SteadyClock::now(); };
  // Clears the read deadline on every exit, so the last short attempt's limit does not cut off a
  // later reader of the same connection.
  struct ClearDeadline {
    pushReadConn* r;
    ~ClearDeadline() { r->SetReadDeadline(std::nullopt); }
  } clear{r};
  if (auto ok = checkTLSControlBuffer(buf); !ok) co_return Fail(ok.error());
  std::optional<SteadyClock::time_point> effective = contDeadline, authDeadline;
  std::optional<PushReply> result;

  auto note = [&](PushReply& got) {
    if (got.hasAuthPending) {
      anchorAuthPendingDeadline(got, anchor.value_or(SteadyClock::time_point{}), now());
      authDeadline = got.authPendingUntil;
      // An authentication deadline narrows a continuation wait but does not start one; alone it
      // does not lengthen the polling.
      if (contDeadline) effective = earlierOf(effective, authDeadline);
      r->SetDeadline(authDeadline);
    }
    // The value 2 announces that more pieces follow, which switches from brief polling to a real
    // wait. It is done once, so later pieces do not extend the deadline.
    if (got.PushContinuation == 2 && !contDeadline) {
      contDeadline = waitDeadline ? *waitDeadline : now() + kRekeyHandshakeTimeout;
      effective = earlierOf(contDeadline, authDeadline);
      r->SetDeadline(effective);
    }
  };
  // One take from the buffer: true when the reply is complete.
  auto take = [&]() -> bool {
    auto taken = takePushReply(buf);
    if (taken.Complete) {
      result = mergePushReply(std::move(result), std::move(taken.Reply));
      buf = std::string(taken.Rest);
      return true;
    }
    if (taken.Reply) {
      // Copied before buf is replaced, because Rest may point into buf itself.
      std::string rest(taken.Rest);
      note(*taken.Reply);
      result = mergePushReply(std::move(result), std::move(taken.Reply));
      buf = std::move(rest);
    }
    return false;
  };

  if (auto e = controlMessageError(buf)) co_return Fail(*e);
  if (take()) co_return TokenPushRead{std::move(result), std::move(buf)};
  // Checked again because a partial take has changed the buffer, and an error message may have
  // stood behind what it removed.
  if (auto e = controlMessageError(buf)) co_return Fail(*e);

  for (int attempt = 0;; ++attempt) {
    // Each attempt lasts 300 ms or less: with 120 ms left until the effective deadline, the read
    // gets 120 ms.
    auto deadline = now() + kRekeyReadAttempt;
    if (effective && *effective < deadline) deadline = *effective;
    r->SetReadDeadline(deadline);
    std::optional<Error> readErr;
    auto appended = co_await readAppend(r, buf, &readErr);
    if (!appended) co_return Fail(appended.error());
    if (auto e = controlMessageError(buf)) co_return Fail(*e);
    if (take()) co_return TokenPushRead{std::move(result), std::move(buf)};
    if (readErr) {
      if (!isReadTimeout(*readErr)) co_return Fail(*readErr);
      if (!(contDeadline && effective && now() < *effective)) break;
      continue;
    }
    if (!contDeadline) {
      // Attempts count from 0, so without a continuation this allows two successful but incomplete
      // reads.
      if (attempt >= 1) break;
    } else if (!(effective && now() < *effective)) {
      break;
    }
  }
  co_return TokenPushRead{std::move(result), std::move(buf)};
}

// --- construction -----------------------------------------------------------------

struct Client::Private {};

// The Private tag is defined only in this source file, which leaves NewClient as the way to build
// a client. The tasks call shared_from_this, so a client has to be owned by a shared_ptr.
Client::Client(Private, std::shared_ptr<const ClientConfig> cfg, ClientOptions opts)
    : config_(std::move(cfg)), opts_(std::move(opts)) {
  now_ = opts_.Now ? opts_.Now : SteadyFunc([] { return SteadyClock::now(); });
  // Placing the base an hour back makes nowNano start at 3,600,000,000,000 instead of 0.
  clockBase_ = now_() - std::chrono::hours(1);
}

// The ACK sender and the control watcher each hold a shared_ptr to the client while they run.
// Letting go of the last outside reference is thus not enough to get here; Close ends those tasks.
Client::~Client() { cancel_(); }

// Everything that can fail comes before the first Spawn, so an error return leaves no task
// running.
Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<const ClientConfig> cfg, PacketIOPtr io,
                                          ClientOptions opts) {
  if (!cfg) return Fail(Error("nil openvpn client config"));
  if (!io) return Fail(Error("nil openvpn packet io"));
  auto crypt = NewControlCryptor(*cfg);
  if (!crypt) return Fail(crypt.error());
  SessionID local{};
  if (auto ok = FillRandom(opts.Rand, local); !ok) return Fail(ok.error());

  auto c = std::make_shared<Client>(Client::Private{}, std::move(cfg), std::move(opts));
  c->mux_ = std::make_shared<PacketMux>(std::move(io));
  // The mux is a parameter, not a capture: a coroutine copies its parameters into its frame,
  // whereas captures live in the lambda object, which is gone after this statement.
  async::Spawn(c->opts_.Executor, [](std::shared_ptr<PacketMux> m) -> Task<void> { co_await m->Run(); }(c->mux_));
  c->localSession_ = local;
  c->control_ = std::make_shared<ControlChannel>(c->mux_, *crypt, local, c->opts_.Wall, c->opts_.Wall);
  c->controlConn_ = std::make_shared<ControlConn>(c->control_, c->opts_.Executor);
  std::tie(c->runCtx_, c->cancel_) = async::WithCancel(Context::Background());
  // Surrounding whitespace is removed from the user name only; the password is used exactly as
  // configured.
  c->authUser_ = std::string(trimSpace(c->config_->Username));
  c->authPass_ = c->config_->Password;
  c->lastSendNano_ = c->lastReceiveNano_ = c->nowNano();
  // Started last because the task uses control_ and runCtx_ as soon as it runs.
  async::Spawn(c->opts_.Executor, c->flushControlACKs());
  return c;
}

int64_t Client::nowNano() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now() - clockBase_).count();
}

Duration Client::transitionWindow() const {
  // TransitionWindowSet separates a configured zero, which is honoured, from a field left at zero,
  // which gets the default.
  if (config_->TransitionWindowSet || config_->TransitionWindow > Duration::zero()) return config_->TransitionWindow;
  return kDefaultTransitionWindow;
}

std::optional<Error> Client::LastRekeyErr() const {
  std::lock_guard lk(errMu_);
  return lastRekeyErr_;
}

std::optional<uint8_t> Client::CurrentKeyID() const {
  std::shared_lock lk(dataLock_);
  if (!data_) return std::nullopt;
  return data_->KeyID();
}

// Also returns when the client shuts down, so a caller that needs the key has to check
// CurrentKeyID afterwards.
Task<void> Client::WaitForKey(uint8_t key) {
  for (;;) {
    // The generation is read before the key is compared. A change between the comparison and the
    // wait then counts as already past, and the wake-up is not lost.
    const uint64_t gen = dataChanged_.Generation();
    if (CurrentKeyID() == key || runCtx_.Done()) co_return;
    async::Arm arm = async::Either(dataChanged_.After(gen), ContextEnds(runCtx_));
    if (!co_await async::WaitFor(std::move(arm))) co_return;
  }
}

std::string Client::NegotiatedCipher() const {
  std::shared_lock lk(dataLock_);
  return negotiatedCipher_;
}

// Hands out a copy of the pointer, so the lock is not held across TLS reads and writes. It is null
// before the first epoch and while an epoch is being replaced.
std::shared_ptr<ssl::TlsConn> Client::tls() const {
  std::lock_guard lk(tlsMu_);
  return tlsConn_;
}

Result<void> Client::Close() {
  // Cancelling before the mux closes lets the background tasks see a finished context and leave
  // quietly, instead of recording the closed transport as a failure.
  cancel_();
  mux_->closeWithErrorMode(errs::Closed(), false);
  return {};
}

void Client::failControl(Error err) {
  {
    std::lock_guard lk(errMu_);
    // Only the first reason is kept, since later errors tend to be consequences of it. It is
    // stored before the mux closes, so that ReadIPPacket finds it when its read fails.
    if (!lastRekeyErr_) lastRekeyErr_ = std::move(err);
  }
  cancel_();
  mux_->closeWithErrorMode(errs::Closed(), false);
}

// --- background tasks ----------------------------------------------------------

Task<void> Client::flushControlACKs() {
  auto self = shared_from_this();
  for (;;) {
    // Taken before the queue is drained, so an ACK queued after the last check still ends the wait
    // below.
    const uint64_t gen = control_->AckWake().Generation();
    while (control_->PendingACKs() > 0) {
      auto sent = co_await control_->SendAck(runCtx_);
      if (!sent) {
        if (!runCtx_.Done()) failControl(Errorf("send openvpn control ACK: {}", sent.error()));
        co_return;
      }
    }
    if (runCtx_.Done()) co_return;
    async::Arm arm = async::Either(control_->AckWake().After(gen), ContextEnds(runCtx_));
    if (!co_await async::WaitFor(std::move(arm)) || runCtx_.Done()) co_return;
  }
}

// Resends unacknowledged control packets once a second until stopped. A send failure goes to sink;
// both callers pass their operation's cancel function, so the error becomes that operation's
// cause. The returned function may be called repeatedly, which matters because the epoch code
// stops it explicitly and EpochGuard does so again.
Client::StopFunc Client::retransmitControl(Context ctx, async::CancelFunc sink) {
  auto [rctxBound, rcancelBound] = async::WithCancel(ctx);
  Context rctx = rctxBound;
  async::CancelFunc rcancel = rcancelBound;
  auto task = [](std::shared_ptr<ControlChannel> ch, std::shared_ptr<PacketMux> mux, Context rctx,
                 async::CancelFunc rcancel, async::CancelFunc sink) -> Task<void> {
    for (;;) {
      auto slept = co_await async::Sleep(rctx, std::chrono::seconds(1));
      if (!slept) co_return;
      auto sent = co_await ch->RetransmitPending(rctx);
      if (sent) continue;
      // A cancelled context is normally a plain stop and stays silent. If the stop coincides with
      // a closed mux, the transport's error is still passed on.
      if (auto cause = rctx.Err()) {
        if (Is(*cause, errControlRetransmitterStopped()) && mux->Closed())
          sink(Errorf("retransmit openvpn control packet: {}", mux->terminalError()));
      } else {
        sink(Errorf("retransmit openvpn control packet: {}", sent.error()));
      }
      rcancel();
      co_return;
    }
  };
  async::Spawn(opts_.Executor, task(control_, mux_, rctx, rcancel, std::move(sink)));
  auto once = std::make_shared<std::once_flag>();
  return [once, rcancel] { std::call_once(*once, [&] { rcancel(errControlRetransmitterStopped()); }); };
}

// TLS waits inside controlConn_, so closing that is what wakes a blocked handshake or read when
// the context ends. The callback captures the connection, not the client.
Client::StopFunc Client::interruptControlConnOnDone(Context ctx) {
  auto reg = std::make_shared<Context::Registration>(
      ctx.OnDone([conn = controlConn_] { conn->Close(); }));
  return [reg] { reg->Release(); };
}

std::optional<Error> Client::controlOperationError(const Context& ctx) const {
  // The context comes first: its cause may be the retransmitter's own error, which says more than
  // a closed transport.
  if (auto e = ctx.Err()) return e;
  if (mux_->Closed()) return Errorf("openvpn transport terminated: {}", mux_->terminalError());
  return std::nullopt;
}

// --- handshake -------------------------------------------------------------------

Task<Result<PushReply>> Client::Handshake(Context ctx) {
  auto self = shared_from_this();
  if (auto sent = co_await control_->SendReset(ctx); !sent) co_return Fail(Errorf("send hard reset: {}", sent.error()));
  // waitServerReset repeats the hard reset itself, so the background retransmitter starts only
  // after it returns.
  if (auto got = co_await waitServerReset(ctx); !got) co_return Fail(got.error());

  auto [op, opCancel] = async::WithCancel(ctx);
  EpochGuard guard{opCancel};
  if (config_->Proto == "udp") guard.stopRetransmit = retransmitControl(op, opCancel);

  auto hook = co_await startTLSEpoch(op);
  // When the retransmitter fails it cancels op, and TLS merely notices its connection closing. The
  // context's error is therefore preferred as the real cause.
  if (!hook) co_return Fail(op.Err().value_or(hook.error()));
  guard.stopHook = *hook;
  auto reply = co_await doKeyExchange(op);
  if (!reply) co_return Fail(op.Err().value_or(reply.error()));
  guard.stopRetransmit();
  // The hook must be released here: the guard's destructor cancels op first, and a hook still
  // registered would then close controlConn_, which later epochs use.
  guard.stopHook();
  if (auto e = controlOperationError(op)) co_return Fail(*e);
  // A pending authentication may have left a deadline on the control channel, which would
  // otherwise cut short the watcher's wait.
  control_->SetDeadline(std::nullopt);
  async::Spawn(opts_.Executor, watchControl());
  co_return std::move(*reply);
}

// Over UDP each read gets one second and a timeout resends the reset, with no limit on the number
// of tries; ctx sets the overall bound. Packets other than the two server resets are ignored and
// the wait goes on.
Task<Result<void>> Client::waitServerReset(Context ctx) {
  const bool udp = config_->Proto == "udp";
  for (int retransmits = 0;;) {
    Result<ControlPacket> p = Fail(errs::Canceled());
    bool timedOut = false;
    if (udp) {
      auto [rctx, rcancel] = async::WithTimeout(ctx, std::chrono::seconds(1));
      p = co_await control_->read(rctx, false);
      // The inner timer has run out while the caller's context has not. Without the second test,
      // cancellation by the caller would look like one more reason to resend.
      timedOut = !p && rctx.Done() && !ctx.Done();
      rcancel();
    } else {
      p = co_await control_->read(ctx, false);
    }
    if (!p) {
      if (timedOut) {
        if (auto re = co_await control_->RetransmitPending(ctx); !re)
          co_return Fail(Errorf("retransmit hard reset: {}", re.error()));
        ++retransmits;
        continue;
      }
      co_return Fail(Errorf("read hard reset response after {} retransmits: {}", retransmits, p.error()));
    }
    if (p->Opcode == Opcode::P_CONTROL_HARD_RESET_SERVER_V1)
      co_return Fail(Error("openvpn server replied with unsupported key method 1 reset"));
    if (p->Opcode == Opcode::P_CONTROL_HARD_RESET_SERVER_V2) co_return Result<void>();
  }
}

Result<std::shared_ptr<ssl::Config>> Client::tlsConfig() const {
  auto pool = std::make_shared<ssl::CertPool>();
  if (!pool->AppendCertsFromPEM(config_->CA)) return Fail(Error("parse openvpn ca certificate"));
  auto cfg = std::make_shared<ssl::Config>();
  // The server is checked by the CA and its server-auth usage, not by name.
  cfg->InsecureSkipVerify = true;
  // This callback takes the place of the standard certificate check switched off above. The shared
  // pool is captured by value, so it lives as long as the configuration does.
  cfg->VerifyConnection = [pool](const ssl::ConnectionState& st) -> Result<void> {
    if (st.PeerCertificates.empty()) return Fail(Error("openvpn server did not provide certificate"));
    ssl::VerifyOptions vo;
    vo.Roots = pool;
    // Certificates after the leaf only help to build the chain; the root has to come from the
    // configured CA.
    vo.Intermediates.assign(st.PeerCertificates.begin() + 1, st.PeerCertificates.end());
    auto ok = ssl::Verify(*st.PeerCertificates.front(), vo);
    if (!ok) return Fail(ok.error());
    return {};
  };
  cfg->Renegotiation = ssl::RenegotiationSupport::FreelyAsClient;
  // Both parts are needed. If either is blank, the configuration carries no client certificate.
  if (!trimSpace(config_->Cert).empty() && !trimSpace(config_->Key).empty()) {
    auto pair = ssl::X509KeyPair(config_->Cert, config_->Key);
    if (!pair) return Fail(Errorf("parse client certificate/key: {}", pair.error()));
    cfg->Certificates.push_back(std::move(*pair));
  }
  return cfg;
}

Task<Result<Client::StopFunc>> Client::startTLSEpoch(Context ctx) {
  auto cfg = tlsConfig();
  if (!cfg) co_return Fail(cfg.error());
  {
    std::lock_guard lk(tlsMu_);
    tlsConn_.reset();
  }
  // The same control connection serves every epoch, so its old state is cleared before a new TLS
  // client is put on top.
  controlConn_->Reset();
  controlEstablishedAt_ = {};
  // Bytes left over from the previous TLS session do not belong to the new stream.
  leftoverTLS_.clear();
  auto conn = ssl::Client(controlConn_, *cfg);
  if (!conn) co_return Fail(conn.error());
  {
    std::lock_guard lk(tlsMu_);
    tlsConn_ = *conn;
  }
  // Registered before the handshake so that cancellation can interrupt it. On failure it is
  // released here, since the caller then receives no handle to do it.
  StopFunc stop = interruptControlConnOnDone(ctx);
  auto hs = co_await (*conn)->HandshakeContext(ctx);
  if (!hs) {
    stop();
    co_return Fail(Errorf("openvpn tls handshake: {}", hs.error()));
  }
  consumeQueuedControl();
  co_return stop;
}

// Moves payloads that waited in the control channel over to the TLS connection; other opcodes and
// empty packets are discarded.
void Client::consumeQueuedControl() {
  for (auto& p : control_->ReadAll())
    if (p.Opcode == Opcode::P_CONTROL_V1 && !p.Payload.empty()) controlConn_->UnsafeFeed(p.Payload);
}

Task<Result<KeyMethod2Record>> Client::readServerKeyMethod(Context ctx) {
  std::string buf = std::move(leftoverTLS_);
  leftoverTLS_.clear();
  if (auto ok = checkTLSControlBuffer(buf); !ok) co_return Fail(ok.error());
  TlsPushReader reader(tls());
  std::optional<Error> readErr;
  for (;;) {
    auto taken = takeServerKeyMethod2Record(textBytes(buf));
    if (!taken) co_return Fail(taken.error());
    if (*taken) {
      // One TLS read can carry more than the key record, for example the start of a push reply.
      // The remainder is kept for whichever push reader runs next.
      leftoverTLS_ = buf.substr((*taken)->Consumed);
      co_return std::move((*taken)->Record);
    }
    if (readErr) co_return Fail(Errorf("read key method 2 server record: {}", *readErr));
    if (auto e = ctx.Err()) co_return Fail(*e);
    auto appended = co_await readAppend(&reader, buf, &readErr);
    if (!appended) co_return Fail(appended.error());
  }
}

Task<Result<PushReply>> Client::doKeyExchange(Context ctx) {
  // Recorded now because push_ is filled in below, after which a first exchange would look like a
  // renegotiation.
  const bool firstEpoch = !push_;
  auto conn = tls();
  auto km2 = BuildClientKeyMethod2(*config_, authUser_, authPass_, opts_.Rand);
  if (!km2) co_return Fail(km2.error());
  if (auto w = co_await conn->Write(km2->Bytes); !w)
    co_return Fail(Errorf("write key method 2 client record: {}", w.error()));
  auto server = co_await readServerKeyMethod(ctx);
  if (!server) co_return Fail(server.error());
  // Each side contributes half: the client part comes from the record just sent, the server part
  // from its answer.
  KeySource2 sources;
  sources.Client = km2->Record.Sources.Client;
  sources.Server = server->Sources.Server;
  auto km = DeriveClientKeyMaterial(sources, localSession_, control_->RemoteSessionID(), 32);
  if (!km) co_return Fail(Errorf("derive data channel keys: {}", km.error()));
  controlEstablishedAt_ = ioNow();

  PushReply reply;
  // A renegotiation starts from the settings already in force and merges anything new. Only the
  // first exchange has to request and await a full reply.
  if (push_) {
    if (auto ok = co_await consumeRekeyPush(); !ok) co_return Fail(Errorf("consume rekey push: {}", ok.error()));
    reply = *push_;
  } else {
    if (!pushRequested_) {
      pushRequested_ = true;
      if (auto w = co_await conn->Write(textBytes(kPushRequest)); !w)
        co_return Fail(Errorf("write push request: {}", w.error()));
    }
    auto got = co_await readPushReply(ctx);
    if (!got) co_return Fail(got.error());
    // Without an address the tunnel cannot be set up, so this is refused before push_ is assigned.
    if (got->Prefixes.empty()) co_return Fail(Error("openvpn push reply missing ifconfig address"));
    push_ = *got;
    reply = std::move(*got);
  }

  auto cipher = config_->NegotiateCipher(reply.DataCiphers, reply.Cipher);
  if (!cipher) co_return Fail(Errorf("negotiate data cipher: {}", cipher.error()));
  // The keys were derived before the cipher was known, so they are fitted to it only now.
  shortenCipherKeys(*km, *cipher);
  auto dc = NewDataChannel(&*km, *cipher, config_->Auth, reply.PeerID, control_->KeyID(), opts_.Rand);
  if (!dc) co_return Fail(dc.error());
  {
    std::unique_lock lk(dataLock_);
    negotiatedCipher_ = *cipher;
  }
  installDataChannel(std::shared_ptr<DataChannel>(std::move(*dc)));
  // Renegotiations skip this, because consumeRekeyPush has already taken over the token.
  if (firstEpoch) takeOverAuthToken(reply, authUser_, authPass_);
  lastSendNano_ = lastReceiveNano_ = nowNano();
  co_return reply;
}

void Client::installDataChannel(std::shared_ptr<DataChannel> dc) {
  std::unique_lock lk(dataLock_);
  const auto t = now();
  auto old = data_;
  retiring_ = old;
  data_ = dc;
  // Sending stays on the old key at first, since the peer may not have the new one ready.
  // Receiving accepts both; writeDataPacket makes the switch later.
  outboundKey_ = old ? old : dc;
  // The staged start is the moment the soft reset arrived, so time spent on the exchange counts
  // toward the switch.
  outboundStart_ = (old && pendingOutboundStart_) ? *pendingOutboundStart_ : t;
  pendingOutboundStart_.reset();
  deferredUntil_.reset();
  // An authentication wait reported during the exchange was stored under the new key's ID, because
  // its channel did not exist yet. It is applied only if the IDs match.
  if (pendingDeferredSet_ && pendingDeferredKeyID_ == dc->KeyID()) deferredUntil_ = pendingDeferredUntil_;
  pendingDeferredSet_ = false;
  pendingDeferredUntil_.reset();
  dataByKey_.clear();
  // Should both channels carry the same ID, only the new one stays reachable.
  if (old && old->KeyID() != dc->KeyID()) dataByKey_[old->KeyID()] = old;
  dataByKey_[dc->KeyID()] = dc;
  if (!old) {
    retiringExpiry_.reset();
  } else if (pendingRetiringExpiry_) {
    retiringExpiry_ = pendingRetiringExpiry_;
  } else {
    // Used when no soft reset staged an expiry; the window then starts at installation.
    retiringExpiry_ = t + transitionWindow();
  }
  pendingRetiringExpiry_.reset();
  // Unlocked before the notification, so woken waiters do not run straight into the held lock.
  lk.unlock();
  dataChanged_.Notify();
}

Client::TimePoint Client::rekeyWaitDeadline(TimePoint t) const {
  TimePoint d = t + (rekeyHandshakeTimeout_ > Duration::zero() ? rekeyHandshakeTimeout_ : kRekeyHandshakeTimeout);
  std::shared_lock lk(dataLock_);
  if (pendingRetiringExpiry_) {
    // The staged window end is on the session's clock; waits are on the wire's.
    const TimePoint staged = ioNow() + (*pendingRetiringExpiry_ - now());
    // The later of the two ends wins. With a 5 s timeout but 20 s left of the staged window, a
    // wait starting now lasts 20 s.
    if (staged > d) d = staged;
  }
  return d;
}

// --- push reads ------------------------------------------------------------------

void Client::applyAuthPendingTimeout(PushReply& r) {
  if (!r.hasAuthPending) return;
  anchorAuthPendingDeadline(r, controlEstablishedAt_, ioNow());
  const auto deadline = r.authPendingUntil;
  const uint8_t key = control_->KeyID();
  {
    std::unique_lock lk(dataLock_);
    // If the channel for this key is installed, the deadline applies at once. Otherwise it is
    // staged for installDataChannel, leaving the old key's state untouched.
    if (data_ && data_->KeyID() == key) {
      deferredUntil_ = deadline;
    } else {
      pendingDeferredKeyID_ = key;
      pendingDeferredUntil_ = deadline;
      pendingDeferredSet_ = true;
    }
  }
  control_->SetDeadline(deadline);
}

std::optional<Client::TimePoint> Client::authPendingDeadline() const {
  const uint8_t key = control_->KeyID();
  std::shared_lock lk(dataLock_);
  // The staged value is asked first: during an exchange the installed channel still belongs to the
  // previous key.
  if (pendingDeferredSet_ && pendingDeferredKeyID_ == key) return pendingDeferredUntil_;
  if (data_ && data_->KeyID() == key && deferredUntil_) return deferredUntil_;
  return std::nullopt;
}

Task<Result<PushReply>> Client::readPushReply(Context ctx) {
  std::string buf = std::move(leftoverTLS_);
  leftoverTLS_.clear();
  if (auto ok = checkTLSControlBuffer(buf); !ok) co_return Fail(ok.error());
  TlsPushReader reader(tls());
  std::optional<TimePoint> contDeadline;
  std::optional<Error> readErr;
  for (;;) {
    if (auto e = controlMessageError(buf)) co_return Fail(*e);
    auto taken = takePushReply(buf);
    if (taken.Complete) {
      leftoverTLS_ = std::string(taken.Rest);
      PushReply reply = std::move(*taken.Reply);
      // Pieces received earlier are merged in arrival order, and the store is emptied so they are
      // not applied twice.
      if (pushPending_) {
        reply = *mergePushReply(std::move(pushPending_), std::move(reply));
        pushPending_.reset();
      }
      applyAuthPendingTimeout(reply);
      co_return reply;
    }
    if (taken.Reply) {
      const bool continued = taken.Reply->PushContinuation == 2;
      std::string rest(taken.Rest);
      buf = std::move(rest);
      pushPending_ = mergePushReply(std::move(pushPending_), std::move(taken.Reply));
      applyAuthPendingTimeout(*pushPending_);
      // Set once, at the first continued piece, so a server that keeps sending pieces cannot move
      // the limit.
      if (continued && !contDeadline) contDeadline = rekeyWaitDeadline(ioNow());
    }
    if (readErr) co_return Fail(Errorf("read push reply: {}", *readErr));
    // Recomputed on every pass, because the piece just read may have changed the authentication
    // deadline; the nearer limit applies.
    auto deadline = authPendingDeadline();
    if (contDeadline && (!deadline || *contDeadline < *deadline)) deadline = contDeadline;
    if (deadline) reader.SetDeadline(deadline);
    if (auto e = ctx.Err()) co_return Fail(*e);
    auto appended = co_await readAppend(&reader, buf, &readErr);
    if (!appended) co_return Fail(appended.error());
  }
}

// Takes in whatever the server pushed around a renegotiation, which may be nothing at all, in
// which case the current settings stand. Changes collect in a candidate that replaces push_ only
// at the end, so an error on the way leaves the settings in force as they were.
Task<Result<void>> Client::consumeRekeyPush() {
  struct Clear {
    ControlChannel* ch;
    ~Clear() { ch->SetDeadline(std::nullopt); }
  } clear{control_.get()};
  PushReply seed;
  seed.PeerID = push_ ? push_->PeerID : kNoPeerID;
  auto candidate = mergePushReply(push_, seed);

  if (auto e = controlMessageError(leftoverTLS_)) co_return Fail(*e);
  bool complete = false;
  {
    auto taken = takePushReply(leftoverTLS_);
    complete = taken.Complete;
    std::string rest(taken.Rest);
    if (taken.Reply) {
      const bool continued = taken.Reply->PushContinuation == 2;
      pushPending_ = mergePushReply(std::move(pushPending_), std::move(taken.Reply));
      applyAuthPendingTimeout(*pushPending_);
      if (continued) pushContinuationPending_ = true;
    }
    if (complete) pushContinuationPending_ = false;
    leftoverTLS_ = std::move(rest);
  }
  if (auto e = controlMessageError(leftoverTLS_)) co_return Fail(*e);

  if (!complete) {
    const auto wait = rekeyWaitDeadline(ioNow());
    TlsPushReader reader(tls());
    // A continuation left open by an earlier call gets the full wait; otherwise the reader only
    // polls briefly.
    const std::optional<TimePoint> cont = pushContinuationPending_ ? std::optional<TimePoint>(wait) : std::nullopt;
    const std::optional<TimePoint> anchor =
        controlEstablishedAt_ == TimePoint{} ? std::nullopt : std::optional<TimePoint>(controlEstablishedAt_);
    const SteadyFunc wire;  // the system's clock
    auto got = co_await readTokenPushReply(&reader, leftoverTLS_, cont, anchor, wait, wire);
    if (!got) co_return Fail(got.error());
    leftoverTLS_ = std::move(got->Rest);
    if (got->Reply) {
      const bool hasReply = got->Reply->HasPushReply;
      const bool continued = got->Reply->PushContinuation == 2;
      pushPending_ = mergePushReply(std::move(pushPending_), std::move(got->Reply));
      applyAuthPendingTimeout(*pushPending_);
      // A result with only an authentication notice says nothing about completeness, so both flags
      // keep their values.
      if (hasReply) {
        complete = !continued;
        pushContinuationPending_ = continued;
      }
    }
    if (pushContinuationPending_) co_return Fail(Error("openvpn continued push reply incomplete"));
  }
  if (!complete) {
    // An authentication notice without a push reply has already had its effect through the
    // deadline, and must not be merged into later settings.
    if (pushPending_ && !pushPending_->HasPushReply) pushPending_.reset();
  } else {
    candidate = mergePushReply(std::move(candidate), std::move(pushPending_));
    pushPending_.reset();
  }
  push_ = std::move(candidate);
  if (push_) takeOverAuthToken(*push_, authUser_, authPass_);
  co_return Result<void>();
}

// --- control watcher and renegotiation ----------------------------------------

Task<void> Client::watchControl() {
  auto self = shared_from_this();
  for (;;) {
    auto soft = co_await control_->waitForSoftReset(runCtx_);
    if (runCtx_.Done()) co_return;
    if (!soft) {
      // This is not a soft reset: TLS data arrived while no reader was waiting. It is fed to the
      // current session and the wait resumes.
      if (Is(soft.error(), errParkedTLSControlPayload())) {
        consumeQueuedControl();
        if (auto ok = co_await consumeRekeyPush(); !ok) {
          failControl(Errorf("consume parked rekey push: {}", ok.error()));
          co_return;
        }
        continue;
      }
      failControl(Errorf("wait for soft reset: {}", soft.error()));
      co_return;
    }
    const auto deadline = retiringWindowDeadline(*soft);
    stageRetiringWindow(deadline);
    consumeQueuedControl();
    // The old session is read out before renegotiating, because startTLSEpoch resets the
    // connection and clears the leftovers, which would lose a queued push.
    if (auto ok = co_await consumeRekeyPush(); !ok) {
      if (!runCtx_.Done()) failControl(Errorf("consume queued rekey push: {}", ok.error()));
      co_return;
    }
    if (auto ok = co_await renegotiate(std::move(*soft), deadline); !ok) {
      if (!runCtx_.Done()) failControl(Errorf("renegotiate: {}", ok.error()));
      co_return;
    }
  }
}

// The window counts from the reset's arrival, not from its handling. If it waited 2 s in the queue
// and the window is 60 s, 58 s remain. The age is measured on the wall clock and subtracted from
// the steady one.
std::optional<Client::TimePoint> Client::retiringWindowDeadline(const ControlPacket& softReset) const {
  TimePoint received = now();
  if (softReset.receivedAt != std::chrono::system_clock::time_point{}) {
    const auto wall = opts_.Wall ? opts_.Wall() : std::chrono::system_clock::now();
    received -= std::chrono::duration_cast<SteadyClock::duration>(wall - softReset.receivedAt);
  }
  return received + transitionWindow();
}

void Client::stageRetiringWindow(std::optional<TimePoint> deadline) {
  if (!deadline) return;
  std::unique_lock lk(dataLock_);
  pendingRetiringExpiry_ = deadline;
  // Subtracting the window again gives the arrival time, from which the sending switch is
  // measured.
  pendingOutboundStart_ = *deadline - transitionWindow();
}

Task<Result<void>> Client::renegotiate(ControlPacket softReset, std::optional<TimePoint> deadline) {
  auto [op, opCancel] = async::WithCancel(runCtx_);
  EpochGuard guard{opCancel, control_.get()};
  const auto bound = ioNow() + (rekeyHandshakeTimeout_ > Duration::zero() ? rekeyHandshakeTimeout_ : kRekeyHandshakeTimeout);
  // Bounds the whole exchange at the control channel; the guard removes the deadline on every way
  // out.
  control_->SetDeadline(bound);
  stageRetiringWindow(deadline);
  // The server chooses the key ID, carried in the low three bits. It has to be adopted before the
  // exchange, since doKeyExchange passes control_->KeyID() to the new data channel.
  control_->AdoptKeyID(softReset.KeyID & 0x07);
  control_->MarkReceived(softReset.MessageID);
  control_->QueueAck(softReset.MessageID);
  if (auto sent = co_await control_->Send(op, Opcode::P_CONTROL_SOFT_RESET_V1, {}); !sent)
    co_return Fail(Errorf("send soft reset: {}", sent.error()));
  if (config_->Proto == "udp") guard.stopRetransmit = retransmitControl(op, opCancel);
  auto hook = co_await startTLSEpoch(op);
  if (!hook) co_return Fail(op.Err().value_or(Errorf("tls epoch handshake: {}", hook.error())));
  guard.stopHook = *hook;
  auto ex = co_await doKeyExchange(op);
  if (!ex) co_return Fail(op.Err().value_or(Errorf("rekey exchange: {}", ex.error())));
  guard.stopRetransmit();
  guard.stopHook();
  if (auto e = controlOperationError(op)) co_return Fail(*e);
  co_return Result<void>();
}

// --- packet IO ---------------------------------------------------------------------

bool Client::stagedWindowPassedLocked(TimePoint t) const {
  return pendingRetiringExpiry_ && t >= *pendingRetiringExpiry_;
}

// Needs dataLock_ held and data_ set. Sending moves to the new key once the peer has used it,
// after a fixed delay, or when the old key expires, whichever comes first.
bool Client::switchDueLocked(const std::shared_ptr<DataChannel>& candidate, TimePoint t) const {
  if (candidate == data_) return false;
  if (data_->PeerActive()) return true;
  if (t - outboundStart_ > kSendKeySwitchAfter) return true;
  return candidate == retiring_ && retiringExpiry_ && t >= *retiringExpiry_;
}

Result<std::vector<uint8_t>> Client::decryptDataPacket(ConstBytes packet) {
  if (packet.empty()) return Fail(Error("empty openvpn data packet"));
  std::shared_lock lk(dataLock_);
  const auto t = now();
  if (stagedWindowPassedLocked(t))
    return Fail(Error("openvpn data packet after retiring deadline while rekey is in progress"));
  const uint8_t key = packet[0] & 0x07;
  if (retiring_ && retiring_->KeyID() == key && retiringExpiry_ && t >= *retiringExpiry_)
    return Fail(Error("openvpn data packet from expired retiring epoch"));
  auto it = dataByKey_.find(key);
  if (it == dataByKey_.end()) return Fail(Error("openvpn data packet with unknown key id"));
  auto plain = it->second->Decrypt(packet);
  if (!plain) return plain;
  // Set only after successful decryption, so a packet that merely carries the new key's ID does
  // not trigger the sending switch.
  if (it->second == data_) data_->MarkPeerActive();
  return plain;
}

Task<Result<void>> Client::writeDataPacket(Context ctx, ConstBytes packet, bool compress) {
  if (auto e = ctx.Err()) co_return Fail(*e);
  {
    // The semaphore, bounded by ctx; a lock won in the same instant the
    // context ended is given back.
    bool locked = false;
    auto lock = [](async::Mutex* m, bool* out) -> Task<void> { *out = co_await m->Lock(); };
    const bool first = co_await async::detail::RaceContext(ctx, lock(&writeSem_, &locked));
    if (!first) {
      if (locked) writeSem_.Unlock();
      co_return Fail(ctx.Err().value_or(errs::Canceled()));
    }
    if (!locked) co_return Fail(errs::Canceled());
  }
  // The semaphore is held until the mux write finishes, so concurrent callers send packets in the
  // order they were encrypted.
  struct Release {
    async::Mutex* m;
    ~Release() { m->Unlock(); }
  } release{&writeSem_};

  // Declared outside the branch because payload is a view that has to stay valid until encryption.
  std::vector<uint8_t> framed;
  ConstBytes payload = packet;
  if (compress && config_->CompLZO == "yes") {
    framed = lzoFrameUncompressed(packet);
    payload = framed;
  }

  Result<std::vector<uint8_t>> wire = Fail(errs::Canceled());
  for (;;) {
    uint64_t gen = 0;
    bool wait = false;
    {
      std::shared_lock lk(dataLock_);
      if (!data_) co_return Fail(Error("openvpn data channel is not ready"));
      const auto t = now();
      if (stagedWindowPassedLocked(t)) {
        // Read under the lock, so an installation right after its release still ends the wait.
        gen = dataChanged_.Generation();
        wait = true;
      } else {
        auto candidate = outboundKey_ ? outboundKey_ : data_;
        if (!switchDueLocked(candidate, t)) {
          wire = candidate->Encrypt(payload);
          if (!wire) co_return Fail(wire.error());
          break;
        }
      }
    }
    if (wait) {
      async::Arm arm = async::Either(dataChanged_.After(gen), async::Either(ContextEnds(ctx), ContextEnds(runCtx_)));
      (void)co_await async::WaitFor(std::move(arm));
      if (auto e = ctx.Err()) co_return Fail(*e);
      if (runCtx_.Done()) co_return Fail(errs::Closed());
      continue;
    }
    std::unique_lock lk(dataLock_);
    const auto t = now();
    auto candidate = outboundKey_ ? outboundKey_ : data_;
    // Encryption needs only the shared lock, but changing the key needs the exclusive one. Another
    // task may act between the two, so the conditions are tested again before the loop retries.
    if (!stagedWindowPassedLocked(t) && switchDueLocked(candidate, t)) {
      outboundKey_ = data_;
      outboundStart_ = t;
    }
  }

  auto w = co_await mux_->WriteData(ctx, *wire);
  if (!w) {
    // A packet dropped by the transport is not an error for the caller, as IP allows loss; the
    // time of the last send stays unchanged.
    if (Is(w.error(), errPacketDropped())) co_return Result<void>();
    co_return Fail(w.error());
  }
  lastSendNano_ = nowNano();
  co_return Result<void>();
}

Task<Result<Packet>> Client::ReadIPPacket(Context ctx) {
  auto self = shared_from_this();
  for (;;) {
    auto p = co_await mux_->ReadData(ctx);
    if (!p) {
      if (Is(p.error(), errs::Closed())) {
        // After a background failure the mux reports just that it is closed, so the recorded
        // reason is added for the caller.
        if (auto reason = LastRekeyErr()) co_return Fail(Errorf("{}: {}", errs::Closed(), reason->Text()));
      }
      co_return Fail(p.error());
    }
    auto plain = decryptDataPacket(*p);
    // A packet that cannot be decrypted, such as one under an expired or unknown key, is skipped
    // and does not end the read.
    if (!plain) continue;
    // Updated before the ping test, so keepalives count as received traffic even though they are
    // not handed to the caller.
    lastReceiveNano_ = nowNano();
    if (plain->size() == kPingPayload.size() && std::equal(plain->begin(), plain->end(), kPingPayload.begin()))
      continue;
    if (config_->CompLZO == "yes" && !plain->empty()) co_return lzo1xDecompressSafe(*plain);
    co_return std::move(*plain);
  }
}

}  // namespace zarvo::openvpn
