#include "engine/transport/anytls/client.h"

#include <exception>

#include <boost/stacktrace.hpp>

#include "engine/common/async/timeout.h"
#include "engine/common/net/context_guard.h"
#include "engine/common/text/format.h"
#include "engine/log/log.h"
#include "lib/crypto/kdf.h"
#include "lib/socksaddr/socksaddr.h"

namespace zarvo::anytls {

namespace {
constexpr std::chrono::seconds kDefaultIdle{30};
constexpr std::chrono::seconds kIdleFloor{5};
}  // namespace

Clock::duration EffectiveIdleDuration(Clock::duration d) { return d <= kIdleFloor ? kDefaultIdle : d; }

// ---- SessionClient ----

SessionClient::SessionClient(DialOutFunc dialOut, PaddingRefPtr padding, PoolConfig cfg)
    : dial_out_(std::move(dialOut)),
      padding_(std::move(padding)),
      cfg_(std::move(cfg)),
      idle_timeout_(EffectiveIdleDuration(cfg_.IdleSessionTimeout)),
      check_interval_(EffectiveIdleDuration(cfg_.IdleSessionCheckInterval)),
      die_(async::WithCancel(async::Context::Background())) {
  if (!cfg_.Now) cfg_.Now = [] { return Clock::now(); };
}

SessionClient::~SessionClient() { die_.second(); }

std::shared_ptr<SessionClient> SessionClient::New(DialOutFunc dialOut, PaddingRefPtr padding,
                                                  PoolConfig cfg) {
  auto c = std::make_shared<SessionClient>(std::move(dialOut), std::move(padding), std::move(cfg));
  if (!c->cfg_.DisableReuse) {
    net::Executor ex = c->cfg_.Executor ? c->cfg_.Executor : async::Runtime::Default().NextExecutor();
    async::Spawn(ex, Routine(c, c->die_.first, c->check_interval_));
  }
  return c;
}

Task<void> SessionClient::Routine(std::weak_ptr<SessionClient> w, async::Context die, Clock::duration every) {
  for (;;) {
    auto slept = co_await async::Sleep(die, every);
    if (!slept) co_return;
    auto c = w.lock();
    if (!c) co_return;
    try {
      c->IdleCleanup();
    } catch (const std::exception& e) {
      log::Errorln("[BUG] %v %s", std::string(e.what()),
                   boost::stacktrace::to_string(boost::stacktrace::stacktrace()));
      co_return;
    }
    if (die.Done()) co_return;
  }
}

size_t SessionClient::IdleCount() const {
  std::lock_guard lk(idle_lock_);
  return idle_.size();
}

size_t SessionClient::SessionCount() const {
  std::lock_guard lk(sessions_lock_);
  return sessions_.size();
}

Task<Result<StreamPtr>> SessionClient::CreateStream(async::Context ctx) {
  if (die_.first.Done()) co_return Fail(net::deadline::ErrClosedPipe());
  SessionPtr s;
  if (!cfg_.DisableReuse) {
    std::lock_guard lk(idle_lock_);
    if (!idle_.empty()) {
      s = std::move(idle_.begin()->second);
      idle_.erase(idle_.begin());
    }
  }
  if (!s) {
    auto made = co_await CreateSession(std::move(ctx));
    if (!made) co_return Fail(text::Errorf("failed to create session: %w", made.error()));
    s = std::move(*made);
  }
  auto st = co_await s->OpenStream();
  if (!st) {
    (void)s->Close();
    co_return Fail(text::Errorf("failed to create stream: %w", st.error()));
  }
  std::weak_ptr<SessionClient> weak = shared_from_this();
  std::weak_ptr<Session> ws = s;
  (*st)->SetDieHook([weak, ws] {
    auto sess = ws.lock();
    if (!sess) return;
    if (auto c = weak.lock()) {
      c->ReturnToPool(sess);
    } else {
      (void)sess->Close();
    }
  });
  co_return st;
}

Task<Result<SessionPtr>> SessionClient::CreateSession(async::Context ctx) {
  auto carrier = co_await dial_out_(std::move(ctx));
  if (!carrier) co_return Fail(carrier.error());
  auto s = Session::NewClientSession(std::move(*carrier), padding_, cfg_.ClientMetadata);
  s->seq = session_counter_.fetch_add(1) + 1;
  std::weak_ptr<SessionClient> weak = shared_from_this();
  const uint64_t seq = s->seq;
  const bool reuse = !cfg_.DisableReuse;
  s->SetDieHook([weak, seq, reuse] {
    auto c = weak.lock();
    if (!c) return;
    SessionPtr idle, live;  // released outside the locks
    if (reuse) {
      std::lock_guard lk(c->idle_lock_);
      if (auto it = c->idle_.find(~seq); it != c->idle_.end()) {
        idle = std::move(it->second);
        c->idle_.erase(it);
      }
    }
    std::lock_guard lk(c->sessions_lock_);
    if (auto it = c->sessions_.find(seq); it != c->sessions_.end()) {
      live = std::move(it->second);
      c->sessions_.erase(it);
    }
  });
  {
    std::lock_guard lk(sessions_lock_);
    sessions_[seq] = s;
  }
  co_await s->Run();
  co_return s;
}

void SessionClient::ReturnToPool(const SessionPtr& s) {
  if (s->IsClosed()) return;
  if (!cfg_.DisableReuse && !die_.first.Done()) {
    std::lock_guard lk(idle_lock_);
    s->idleSince = cfg_.Now();
    idle_[~s->seq] = s;
    return;
  }
  (void)s->Close();
}

void SessionClient::IdleCleanup() { IdleCleanupExpTime(cfg_.Now() - idle_timeout_); }

void SessionClient::IdleCleanupExpTime(Clock::time_point expire) {
  std::vector<SessionPtr> closing;
  {
    std::lock_guard lk(idle_lock_);
    int kept = 0;
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (it->second->idleSince < expire) {
        if (kept >= cfg_.MinIdleSession) {
          closing.push_back(std::move(it->second));
          it = idle_.erase(it);
          continue;
        }
        it->second->idleSince = cfg_.Now();
      }
      kept++;
      ++it;
    }
  }
  for (auto& s : closing) (void)s->Close();
}

Result<void> SessionClient::Close() {
  die_.second();
  std::map<uint64_t, SessionPtr> all;
  {
    std::lock_guard lk(sessions_lock_);
    all.swap(sessions_);
  }
  for (auto& [seq, s] : all) (void)s->Close();
  return {};
}

// ---- Client ----

std::vector<uint8_t> Preamble(const std::array<uint8_t, 32>& passwordSha256, const PaddingFactory& f) {
  const size_t n = PreamblePadding(f);
  std::vector<uint8_t> out(passwordSha256.begin(), passwordSha256.end());
  out.push_back(uint8_t(n >> 8));
  out.push_back(uint8_t(n));
  out.resize(out.size() + n, 0);
  return out;
}

Client::Client(ClientConfig cfg)
    : cfg_(std::make_shared<const ClientConfig>(std::move(cfg))), padding_(std::make_shared<PaddingRef>()) {
  auto h = crypto::Hash(crypto::Digest::SHA256,
                        {reinterpret_cast<const uint8_t*>(cfg_->Password.data()), cfg_->Password.size()});
  std::copy(h.begin(), h.end(), password_sha256_.begin());
  (void)UpdatePaddingScheme(DefaultPaddingScheme(), *padding_);
  auto c = cfg_;
  auto hash = password_sha256_;
  auto padding = padding_;
  DialOutFunc dial = [c, hash, padding](async::Context ctx) {
    return CreateOutboundTLSConnection(c, hash, padding, std::move(ctx));
  };
  pool_ = SessionClient::New(std::move(dial), padding_, cfg_->Pool);
}

Client::~Client() { (void)pool_->Close(); }

Result<void> Client::Close() { return pool_->Close(); }

Task<Result<net::ConnPtr>> Client::CreateOutboundTLSConnection(std::shared_ptr<const ClientConfig> cfg,
                                                               std::array<uint8_t, 32> hash,
                                                               PaddingRefPtr padding, async::Context ctx) {
  auto tcp = co_await cfg->Dial(ctx);
  if (!tcp) co_return Fail(tcp.error());
  auto preamble = Preamble(hash, *padding->Load());
  net::ConnPtr raw = *tcp;
  auto secured = co_await cfg->Handshake(ctx, raw);
  if (!secured) {
    raw->Close();
    co_return Fail(secured.error());
  }
  net::ConnPtr c = *secured;
  Result<net::ConnPtr> out = c;
  {
    net::ContextGuard guard = net::SetupContextForConn(ctx, c);
    auto w = co_await c->Write(preamble);
    std::optional<Error> err;
    if (!w) err = w.error();
    guard(&err);
    if (err) out = Fail(*err);
  }
  if (!out) c->Close();
  co_return out;
}

Task<Result<net::ConnPtr>> Client::CreateProxy(async::Context ctx, netip::Destination destination) {
  auto st = co_await pool_->CreateStream(std::move(ctx));
  if (!st) co_return Fail(st.error());
  std::vector<uint8_t> addr;
  if (auto a = socksaddr::Append(addr, destination); !a) {
    (*st)->Close();
    co_return Fail(a.error());
  }
  auto w = co_await (*st)->Write(addr);
  if (!w) {
    (*st)->Close();
    co_return Fail(w.error());
  }
  co_return net::ConnPtr(*st);
}

}  // namespace zarvo::anytls
