#include "engine/transport/shadowquic/jls.h"

#include <algorithm>

#include "lib/crypto/random.h"
#include "lib/quic/io/io.h"
#include "lib/tls/tlsengine/handshake.h"

namespace zarvo::shadowquic {

namespace {

jls::RandomSource SystemRandom() {
  return [](std::span<uint8_t> b) { return crypto::RandomFill(b); };
}

}  // namespace

void UseJLSClient(tlsengine::Config& tls, jls::User user) {
  tls.insecure_skip_verify = true;  // CheckJLSServer decides
  tls.session_cache = nullptr;
  tls.edit_hello = [user = std::move(user)](tlsengine::hello::BuiltHello& b) -> Result<void> {
    auto& h = b.hello;
    auto authData = jls::ClientHelloAuthData(h.Marshal());
    if (!authData) return Fail(authData.error());
    auto r = jls::BuildFakeRandom(user.Username, user.Password, std::span(h.random).first(16), SystemRandom(),
                                  *authData);
    if (!r) return Fail(r.error());
    h.random = *r;
    return {};
  };
}

Result<void> CheckJLSServer(quicio::Connection& c, const jls::User& user) {
  const auto* hs = c.Core().TlsClient();
  if (!hs) return Fail(jls::ErrAuthFailed());
  const auto& sh = hs->RawServerHello();
  if (sh.size() < 38) return Fail(jls::ErrAuthFailed());
  auto authData = jls::ServerHelloAuthData(sh);
  if (!authData || !jls::CheckFakeRandom(user.Username, user.Password, std::span(sh).subspan(6, 32), *authData))
    return Fail(jls::ErrAuthFailed());
  return {};
}

JLSServer::JLSServer(std::vector<jls::User> users, std::chrono::steady_clock::duration replayWindow,
                     std::function<std::chrono::steady_clock::time_point()> now)
    : users_(std::move(users)), window_(replayWindow), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
}

std::optional<jls::User> JLSServer::Match(std::span<const uint8_t> hello) const {
  if (hello.size() < 38) return std::nullopt;
  auto authData = jls::ClientHelloAuthData(hello);
  if (!authData) return std::nullopt;
  const auto random = hello.subspan(6, 32);
  for (const auto& u : users_)
    if (jls::CheckFakeRandom(u.Username, u.Password, random, *authData)) return u;
  return std::nullopt;
}

bool JLSServer::Fresh(std::span<const uint8_t> random) {
  const auto now = now_();
  std::vector<uint8_t> key(random.begin(), random.end());
  std::lock_guard lk(mu_);
  // Forget what is out of the window, and the oldest past the bound.
  while (!order_.empty()) {
    auto it = seen_.find(order_.front());
    if (it != seen_.end() && now - it->second < window_ && order_.size() < kReplayEntries) break;
    if (it != seen_.end()) seen_.erase(it);
    order_.pop_front();
  }
  if (seen_.contains(key)) return false;
  seen_.emplace(key, now);
  order_.push_back(std::move(key));
  return true;
}

void JLSServer::Install(tlsengine::ServerConfig& tls) {
  std::weak_ptr<JLSServer> weak = shared_from_this();
  tls.on_client_hello = [weak](const tlsengine::ClientHelloInfo& info) -> Result<void> {
    auto self = weak.lock();
    // A plain error carries no alert: the endpoint hands the attempt off.
    if (!self || !self->Match(info.raw)) return Fail(jls::ErrAuthFailed());
    if (!self->Fresh(info.raw.subspan(6, 32))) return Fail(jls::ErrAuthFailed());
    return {};
  };
  tls.seal_server_random = [weak](const tlsengine::ClientHelloInfo& info, std::span<const uint8_t> sh,
                                  std::span<uint8_t, 32> random) {
    auto self = weak.lock();
    if (!self) return;
    auto user = self->Match(info.raw);
    if (!user) return;
    auto authData = jls::ServerHelloAuthData(sh);
    if (!authData) return;
    std::array<uint8_t, 16> seed{};
    if (!crypto::RandomFill(seed)) return;
    if (auto r = jls::BuildFakeRandom(user->Username, user->Password, seed, SystemRandom(), *authData))
      std::copy(r->begin(), r->end(), random.begin());
  };
}

std::string JLSServer::UserOf(quicio::Connection& c) const {
  const auto* hs = c.Core().TlsServer();
  if (!hs) return {};
  auto u = Match(hs->RawClientHello());
  return u ? u->Username : std::string();
}

}  // namespace zarvo::shadowquic
