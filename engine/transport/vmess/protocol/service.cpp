#include "engine/transport/vmess/protocol/service.h"

#include <cstring>

#include "engine/common/async/timeout.h"
#include "engine/common/net/auth_hold.h"
#include "engine/common/utils/utils.h"
#include "engine/transport/vmess/protocol/conn.h"

namespace zarvo::vmessproto {

namespace {

constexpr auto kRenewInterval = std::chrono::seconds(10);
constexpr size_t kLegacyFixed = 38;  // the plain header up to the command

// A UDP request served: each read one datagram from the client, reported
// as coming from the request's destination; each write one datagram back.
class ServerPacketConn final : public net::PacketConn {
 public:
  ServerPacketConn(net::ConnPtr c, netip::Destination dst) : conn_(std::move(c)), dst_(std::move(dst)) {}
  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    auto n = co_await conn_->Read(buf);
    if (!n) co_return Fail(n.error());
    co_return net::Datagram{*n, dst_};
  }
  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination to) override {
    (void)to;
    auto n = co_await conn_->Write(buf);
    co_return n;
  }
  void Close() override { conn_->Close(); }
  netip::AddrPort LocalAddr() const override { return conn_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline d) override { return conn_->SetReadDeadline(d); }
  Result<void> SetWriteDeadline(net::Deadline d) override { return conn_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return conn_->GetExecutor(); }

 private:
  net::ConnPtr conn_;
  netip::Destination dst_;
};

Result<Security> WireSecurity(uint8_t s) {
  switch (static_cast<Security>(s)) {
    case Security::kLegacy:
    case Security::kAes128Gcm:
    case Security::kChacha20Poly1305:
    case Security::kNone:
      return static_cast<Security>(s);
    case Security::kZero:
      return Security::kNone;
    default:
      return Fail(ErrUnsupportedSecurity());
  }
}

}  // namespace

std::shared_ptr<Service> Service::New(net::FlowHandler* handler, ServiceOptions o) {
  return std::make_shared<Service>(handler, std::move(o));
}

Service::Service(net::FlowHandler* handler, ServiceOptions o)
    : handler_(handler), o_(std::move(o)), users_(std::make_shared<const std::vector<User>>()) {
  if (!o_.now) o_.now = [] { return std::chrono::system_clock::now(); };
}

Service::~Service() { Close(); }

int64_t Service::NowSeconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(o_.now().time_since_epoch()).count();
}

Result<void> Service::UpdateUsers(std::vector<std::string> names, std::vector<std::string> ids,
                                  std::vector<int> alter_ids) {
  if (names.size() != ids.size() || ids.size() != alter_ids.size())
    return Fail(Error("vmess: users, ids and alter ids differ in number"));
  auto users = std::make_shared<std::vector<User>>();
  for (size_t i = 0; i < ids.size(); ++i) {
    User u;
    u.name = names[i];
    utils::UUID id = utils::UUIDMap(ids[i]);
    std::copy(id.bytes.begin(), id.bytes.end(), u.id.begin());
    u.cmd_key = CmdKey(u.id);
    u.auth_key = AuthIDKey(u.cmd_key);
    u.alter_id = std::max(alter_ids[i], 0);
    if (u.alter_id > 0) {
      u.ids.push_back(u.id);
      for (const Key16& a : AlterIDs(u.id, u.alter_id)) u.ids.push_back(a);
    }
    users->push_back(std::move(u));
  }
  {
    std::lock_guard lk(mu_);
    users_ = std::move(users);
  }
  RenewLegacy();
  return {};
}

void Service::RenewLegacy() {
  std::shared_ptr<const std::vector<User>> users;
  {
    std::lock_guard lk(mu_);
    users = users_;
  }
  const int64_t now = NowSeconds();
  std::map<Key16, std::pair<size_t, int64_t>> table;
  for (size_t i = 0; i < users->size(); ++i)
    for (const Key16& id : (*users)[i].ids)
      for (int64_t t = now - kTimeWindow; t <= now + kTimeWindow; ++t) table[LegacyAuth(id, t)] = {i, t};
  std::lock_guard lk(mu_);
  legacy_ = std::move(table);
}

void Service::Start(const async::Executor& ex) {
  std::lock_guard lk(mu_);
  if (renewing_) return;
  bool legacy = false;
  for (const User& u : *users_) legacy = legacy || u.alter_id > 0;
  if (!legacy) return;
  auto [ctx, cancel] = async::WithCancel(async::Context::Background());
  stop_ = cancel;
  renewing_ = true;
  async::Spawn(ex, RenewLoop(shared_from_this(), ctx));
}

async::Task<void> Service::RenewLoop(std::shared_ptr<Service> self, async::Context ctx) {
  std::weak_ptr<Service> weak = self;
  self.reset();
  for (;;) {
    auto slept = co_await async::Sleep(ctx, kRenewInterval);
    if (!slept) break;
    auto s = weak.lock();
    if (!s) break;
    s->RenewLegacy();
  }
}

void Service::Close() {
  async::CancelFunc stop;
  {
    std::lock_guard lk(mu_);
    stop = std::move(stop_);
    stop_ = {};
    renewing_ = false;
  }
  stop();
}

bool Service::Renewing() const {
  std::lock_guard lk(mu_);
  return renewing_;
}

std::optional<Service::Match> Service::MatchAEAD(const Key16& auth_id) {
  const int64_t now = NowSeconds();
  std::lock_guard lk(mu_);
  for (size_t i = 0; i < users_->size(); ++i) {
    auto t = OpenAuthID((*users_)[i].auth_key, auth_id);
    if (!t) continue;
    if (*t < now - kTimeWindow || *t > now + kTimeWindow) return std::nullopt;
    for (auto it = seen_.begin(); it != seen_.end();) it = it->second < now ? seen_.erase(it) : std::next(it);
    // A repeat inside the window is a replay.
    if (!seen_.emplace(auth_id, now + 2 * kTimeWindow).second) return std::nullopt;
    return Match{i, true, 0};
  }
  return std::nullopt;
}

std::optional<Service::Match> Service::MatchLegacy(const Key16& auth) {
  std::lock_guard lk(mu_);
  auto it = legacy_.find(auth);
  if (it == legacy_.end()) return std::nullopt;
  return Match{it->second.first, false, it->second.second};
}

async::Task<Result<void>> Service::NewConnection(async::Context ctx, net::ConnPtr c,
                                                 net::ProtocolMetadata md) {
  Key16 auth{};
  auto r = co_await net::ReadFull(c, auth);
  if (!r) {
    c->Close();
    co_return Fail(r.error());
  }
  std::optional<Match> m = MatchAEAD(auth);
  if (!m) m = MatchLegacy(auth);
  if (!m) {
    co_await net::Refuse(ctx, c, o_.drain_idle);
    co_return Fail(Error("vmess: authentication failed"));
  }
  std::shared_ptr<const std::vector<User>> users;
  {
    std::lock_guard lk(mu_);
    users = users_;
  }
  if (m->user >= users->size()) {
    c->Close();
    co_return Fail(Error("vmess: user removed"));
  }
  const User& user = (*users)[m->user];

  std::vector<uint8_t> plain;
  if (m->aead) {
    std::vector<uint8_t> fixed(kAEADFixedSize);
    std::memcpy(fixed.data(), auth.data(), 16);
    auto rest = co_await net::ReadFull(c, net::Bytes(fixed.data() + 16, kAEADFixedSize - 16));
    if (!rest) {
      c->Close();
      co_return Fail(rest.error());
    }
    auto len = OpenAEADHeaderLength(user.cmd_key, fixed);
    if (!len) {
      co_await net::Refuse(ctx, c, o_.drain_idle);
      co_return Fail(len.error());
    }
    std::vector<uint8_t> sealed(*len);
    auto body = co_await net::ReadFull(c, sealed);
    if (!body) {
      c->Close();
      co_return Fail(body.error());
    }
    auto opened = OpenAEADHeader(user.cmd_key, fixed, sealed);
    if (!opened) {
      co_await net::Refuse(ctx, c, o_.drain_idle);
      co_return Fail(opened.error());
    }
    plain = std::move(*opened);
  } else {
    AesCfb cfb(user.cmd_key, LegacyHeaderIV(m->legacy_time), false);
    plain.resize(kLegacyFixed);
    auto head = co_await net::ReadFull(c, plain);
    if (!head) {
      c->Close();
      co_return Fail(head.error());
    }
    cfb.Apply(plain);
    for (;;) {
      auto size = RequestHeaderSize(plain);
      if (!size) {
        c->Close();
        co_return Fail(size.error());
      }
      if (*size != 0 && *size <= plain.size()) break;
      const size_t want = *size != 0 ? *size - plain.size() : 1;
      const size_t at = plain.size();
      plain.resize(at + want);
      auto more = co_await net::ReadFull(c, net::Bytes(plain.data() + at, want));
      if (!more) {
        c->Close();
        co_return Fail(more.error());
      }
      cfb.Apply(net::Bytes(plain.data() + at, want));
    }
  }
  auto h = DecodeRequestHeader(plain);
  if (!h) {
    c->Close();
    co_return Fail(h.error());
  }
  auto security = WireSecurity(h->security);
  if (!security || h->version != kVersion) {
    c->Close();
    co_return Fail(security ? ErrBadHeader() : security.error());
  }

  const bool aead = m->aead;
  ConnSetup s;
  s.packet = h->command == kCommandUDP;
  s.read = BodyParams{*security, h->option, h->body_key, h->body_iv, false, s.packet};
  s.write = BodyParams{*security,
                       h->option,
                       ResponseKey(h->body_key, aead),
                       ResponseKey(h->body_iv, aead),
                       !aead && *security == Security::kLegacy,
                       s.packet};
  const std::vector<uint8_t> response = EncodeResponseHeader({h->response_auth, 0, 0, {}});
  if (aead) {
    s.prefix = SealAEADResponse(s.write.key, s.write.iv, response);
  } else {
    auto stream = std::make_unique<AesCfb>(s.write.key, s.write.iv, true);
    s.prefix = response;
    stream->Apply(s.prefix);
    if (*security == Security::kLegacy) s.write_stream = std::move(stream);
  }
  if (!net::PassAuth(ctx)) {
    c->Close();
    co_return Fail(Error("vmess: held past the authentication deadline"));
  }
  auto conn = std::make_shared<BodyConn>(c, std::move(s));

  if (!user.name.empty()) ctx = async::WithValue(ctx, net::kAuthUserKey, user.name);
  md.Protocol = "vmess";
  md.Destination = h->destination;
  switch (h->command) {
    case kCommandTCP: {
      auto done = co_await handler_->NewConnection(std::move(ctx), std::move(conn), std::move(md));
      co_return done;
    }
    case kCommandUDP: {
      auto pc = std::make_shared<ServerPacketConn>(std::move(conn), h->destination);
      auto done = co_await handler_->NewPacketConnection(std::move(ctx), std::move(pc), std::move(md));
      co_return done;
    }
    case kCommandMux: {
      md.Destination = netip::Destination::Name(std::string(kMuxDestination), 0);
      auto done = co_await handler_->NewConnection(std::move(ctx), std::move(conn), std::move(md));
      co_return done;
    }
    default:
      c->Close();
      co_return Fail(Error("vmess: unknown command " + std::to_string(h->command)));
  }
}

}  // namespace zarvo::vmessproto
