#include "lib/shadowsocks/service.h"

#include <deque>
#include <map>
#include <mutex>

#include "engine/common/async/notifier.h"
#include "engine/common/net/auth_hold.h"
#include "lib/shadowsocks/method.h"
#include "lib/shadowsocks/protocol.h"
#include "lib/shadowsocks/stream.h"
#include "lib/shadowsocks/udp.h"
#include "lib/socksaddr/socksaddr.h"

namespace zarvo::shadowsocks {

const Error& ErrUsersNotSupported() {
  static const Error e("invalid argument");
  return e;
}

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The destination at the front of an opened stream.
Task<Result<netip::Destination>> ReadAddr(net::ConnPtr c) {
  std::vector<uint8_t> b(2);
  if (auto r = co_await net::ReadFull(c, b); !r) co_return Fail(r.error());
  auto n = socksaddr::SizeFromPrefix(b);
  if (!n) co_return Fail(n.error());
  b.resize(*n);
  auto rest = std::span(b).subspan(2);
  if (auto r = co_await net::ReadFull(c, rest); !r) co_return Fail(r.error());
  auto a = socksaddr::Parse(b);
  if (!a) co_return Fail(a.error());
  co_return std::move(a->dst);
}

// One client's datagram session: the service queues what the client sends,
// the handler reads it and writes replies, which go back sealed to the
// client's address.
class Session final : public net::PacketConn {
 public:
  Session(const Suite& s, Clock now, net::PacketConnPtr socket, netip::AddrPort client, std::vector<uint8_t> key,
          uint64_t client_session)
      : suite_(&s), now_(std::move(now)), socket_(std::move(socket)), client_(client), key_(std::move(key)),
        client_session_(client_session) {
    uint8_t id[8];
    RandomBytes(id);
    server_session_ = GetU64(id);
  }

  // Queues one datagram; false once closed.
  bool Push(netip::Destination from, std::vector<uint8_t> payload, netip::AddrPort client, SteadyTime at) {
    {
      std::lock_guard l(mu_);
      if (closed_) return false;
      client_ = client;
      last_ = at;
      if (queue_.size() < kMaxQueued) queue_.emplace_back(std::move(from), std::move(payload));
    }
    notify_.Notify();
    return true;
  }
  bool AcceptPacketId(uint64_t id) {
    std::lock_guard l(mu_);
    return window_.Accept(id);
  }
  SteadyTime LastSeen() {
    std::lock_guard l(mu_);
    return last_;
  }

  Task<Result<net::Datagram>> ReadFrom(net::Bytes buf) override {
    for (;;) {
      uint64_t gen = notify_.Generation();
      {
        std::lock_guard l(mu_);
        if (!queue_.empty()) {
          auto [from, payload] = std::move(queue_.front());
          queue_.pop_front();
          size_t n = std::min(buf.size(), payload.size());
          std::copy_n(payload.begin(), n, buf.begin());
          co_return net::Datagram{n, std::move(from)};
        }
        if (closed_) co_return Fail(errs::Closed());
      }
      if (!co_await notify_.Wait(gen)) co_return Fail(errs::Canceled());
    }
  }

  Task<Result<size_t>> WriteTo(net::ConstBytes buf, netip::Destination from) override {
    netip::AddrPort client;
    Result<std::vector<uint8_t>> out = Fail(errs::Closed());
    {
      std::lock_guard l(mu_);
      if (closed_) co_return Fail(errs::Closed());
      client = client_;
      if (suite_->kind == Kind::k2022) {
        Packet2022 p{server_session_, packet_++, {}};
        if (auto b = AppendUdpBody(p.body, true, client_session_, from, buf, now_); !b) co_return Fail(b.error());
        out = Seal2022(*suite_, {key_}, p);
      } else {
        out = SealPacket(*suite_, key_, from, buf);
      }
    }
    if (!out) co_return Fail(out.error());
    auto w = co_await socket_->WriteTo(*out, client);
    if (!w) co_return Fail(w.error());
    co_return buf.size();
  }

  void Close() override {
    {
      std::lock_guard l(mu_);
      closed_ = true;
    }
    notify_.Notify();
  }
  netip::AddrPort LocalAddr() const override { return socket_->LocalAddr(); }
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline d) override { return socket_->SetWriteDeadline(d); }
  net::Executor GetExecutor() const override { return socket_->GetExecutor(); }
  // Reads end when the session is swept, not by deadlines.
  bool NeedAdditionalReadDeadline() const override { return true; }

 private:
  static constexpr size_t kMaxQueued = 256;
  const Suite* suite_;
  Clock now_;
  net::PacketConnPtr socket_;
  std::mutex mu_;
  netip::AddrPort client_;
  std::vector<uint8_t> key_;
  uint64_t client_session_;
  uint64_t server_session_ = 0;
  uint64_t packet_ = 0;
  PacketWindow window_;
  SteadyTime last_{};
  bool closed_ = false;
  std::deque<std::pair<netip::Destination, std::vector<uint8_t>>> queue_;
  async::Notifier notify_;
};

struct User {
  std::string name;
  std::vector<uint8_t> key;
};

struct Accepted {
  net::ConnPtr conn;
  netip::Destination destination;
  std::string user;
};

class ServiceImpl final : public Service, public std::enable_shared_from_this<ServiceImpl> {
 public:
  ServiceImpl(const Suite& s, std::vector<std::vector<uint8_t>> keys, bool multi, ServiceOptions o)
      : s_(&s), keys_(std::move(keys)), multi_(multi), o_(std::move(o)),
        // 2022 timestamps bound a replay to the skew on either side, so
        // salts are kept for twice that at least; AEAD salts carry no time
        // and are bounded by count only.
        salts_(s.kind == Kind::k2022 ? std::chrono::seconds(2 * kMaxTimeSkew) : std::chrono::hours(24 * 365),
               s.kind == Kind::k2022 ? size_t(1) << 20 : size_t(1) << 16) {}

  // The sessions end with the service: their handlers see their reads fail.
  ~ServiceImpl() override {
    for (auto& [key, s] : sessions_) s->Close();
  }

  Task<Result<void>> NewConnection(async::Context ctx, net::ConnPtr c, net::ProtocolMetadata md) override {
    auto a = co_await Accept(c);
    // A request naming an empty host is as unreadable as a broken one:
    // nothing could be dialled for it.
    if (a && !a->destination.IsValid()) a = Fail(Error("shadowsocks: empty destination"));
    if (!a) {
      co_await net::Refuse(ctx, c, o_.drain_idle);
      co_return Fail(a.error());
    }
    if (!net::PassAuth(ctx)) {
      c->Close();
      co_return Fail(Error("shadowsocks: held past the authentication deadline"));
    }
    if (!a->user.empty()) ctx = async::WithValue(ctx, net::kAuthUserKey, a->user);
    md.Destination = a->destination;
    co_return co_await o_.handler->NewConnection(ctx, a->conn, std::move(md));
  }

  Task<Result<void>> NewPacket(async::Context ctx, net::PacketConnPtr socket, std::vector<uint8_t> data,
                               net::ProtocolMetadata md) override {
    Sweep();
    netip::AddrPort client = md.Source.ToAddrPort();
    std::vector<uint8_t> key;
    std::string user, session_key;
    uint64_t client_session = 0, packet_id = 0;
    netip::Destination dst;
    std::vector<uint8_t> payload;
    if (s_->kind == Kind::k2022) {
      UserLookup lookup;
      if (multi_) lookup = [this](const std::array<uint8_t, 16>& h) { return FindUser(h, nullptr); };
      auto o = Open2022(*s_, keys_[0], keys_[0], lookup, data);
      if (!o) co_return Fail(o.error());
      auto body = ParseUdpBody(o->packet.body, false, o_.now);
      if (!body) co_return Fail(body.error());
      key = std::move(o->user_key);
      if (multi_) {
        std::lock_guard l(mu_);
        for (auto& u : users_)
          if (u.key == key) user = u.name;
      }
      client_session = o->packet.session;
      packet_id = o->packet.packet;
      session_key = "s" + std::to_string(client_session);
      dst = body->address;
      payload.assign(body->payload.begin(), body->payload.end());
    } else {
      std::vector<std::pair<std::string, std::vector<uint8_t>>> candidates;
      {
        std::lock_guard l(mu_);
        if (multi_)
          for (auto& u : users_) candidates.emplace_back(u.name, u.key);
        else
          candidates.emplace_back("", keys_[0]);
      }
      bool opened = false;
      for (auto& [name, k] : candidates) {
        std::vector<uint8_t> copy = data;
        auto o = OpenPacket(*s_, k, copy);
        if (!o) continue;
        dst = o->addr;
        payload.assign(o->payload.begin(), o->payload.end());
        user = name;
        key = k;
        opened = true;
        break;
      }
      if (!opened) co_return Fail(Error("shadowsocks: undecodable packet"));
      // GCC 12 false positive (GCC bug 105329): a string built as
      // `"literal" + std::string` is reported as an overlapping memcpy of 2^63 bytes.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
      session_key = "a" + md.Source.ToString();
#pragma GCC diagnostic pop
    }

    SteadyTime at = Steady();
    std::shared_ptr<Session> session;
    bool fresh = false;
    {
      std::lock_guard l(mu_);
      auto& slot = sessions_[session_key];
      if (!slot) {
        slot = std::make_shared<Session>(*s_, o_.now, socket, client, key, client_session);
        fresh = true;
      }
      session = slot;
    }
    if (s_->kind == Kind::k2022 && !session->AcceptPacketId(packet_id)) {
      co_return Fail(Error("shadowsocks: replayed packet"));
    }
    session->Push(dst, std::move(payload), client, at);
    if (fresh) {
      if (!user.empty()) ctx = async::WithValue(ctx, net::kAuthUserKey, user);
      md.Destination = dst;
      async::Spawn(socket->GetExecutor(), RunSession(weak_from_this(), ctx, session, session_key, std::move(md)));
    }
    co_return Result<void>{};
  }

  void Sweep() override {
    SteadyTime now = Steady();
    std::vector<std::shared_ptr<Session>> ended;
    {
      std::lock_guard l(mu_);
      for (auto it = sessions_.begin(); it != sessions_.end();) {
        if (now - it->second->LastSeen() >= o_.udp_timeout) {
          ended.push_back(it->second);
          it = sessions_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& s : ended) s->Close();
  }

  Result<void> UpdateUsers(std::vector<std::string> names, std::vector<std::string> passwords) override {
    if (!multi_) return Fail(ErrUsersNotSupported());
    if (names.size() != passwords.size()) return Fail(Error("shadowsocks: users and passwords differ in number"));
    std::vector<User> users;
    std::map<std::array<uint8_t, 16>, size_t> by_hash;
    for (size_t i = 0; i < names.size(); ++i) {
      std::vector<uint8_t> key;
      if (s_->kind == Kind::k2022) {
        auto k = ParseKeys(passwords[i], s_->key_size);
        if (!k) return Fail(Errorf("shadowsocks: user {}: {}", names[i], k.error()));
        if (k->size() != 1) return Fail(Errorf("shadowsocks: user {}: one key expected", names[i]));
        key = std::move(k->front());
        by_hash[UserHash(key)] = users.size();
      } else {
        key = PasswordKey(passwords[i], s_->key_size);
      }
      users.push_back(User{names[i], std::move(key)});
    }
    std::lock_guard l(mu_);
    users_ = std::move(users);
    by_hash_ = std::move(by_hash);
    return {};
  }

 private:
  SteadyTime Steady() const { return o_.steady ? o_.steady() : std::chrono::steady_clock::now(); }

  std::optional<std::vector<uint8_t>> FindUser(const std::array<uint8_t, 16>& h, std::string* name) {
    std::lock_guard l(mu_);
    auto it = by_hash_.find(h);
    if (it == by_hash_.end()) return std::nullopt;
    if (name) *name = users_[it->second].name;
    return users_[it->second].key;
  }

  bool FreshSalt(net::ConstBytes salt) {
    std::lock_guard l(mu_);
    return salts_.Add(salt, o_.now ? o_.now() : std::chrono::system_clock::now());
  }

  static Task<void> RunSession(std::weak_ptr<ServiceImpl> self, async::Context ctx, std::shared_ptr<Session> session,
                               std::string key, net::ProtocolMetadata md) {
    std::shared_ptr<net::FlowHandler> handler;
    if (auto s = self.lock()) handler = s->o_.handler;
    if (handler) {
      auto r = co_await handler->NewPacketConnection(ctx, session, std::move(md));
      if (!r) handler->NewError(ctx, r.error());
    }
    session->Close();
    if (auto s = self.lock()) {
      std::lock_guard l(s->mu_);
      if (auto it = s->sessions_.find(key); it != s->sessions_.end() && it->second == session) s->sessions_.erase(it);
    }
  }

  Task<Result<Accepted>> Accept(net::ConnPtr c) {
    switch (s_->kind) {
      case Kind::kNone: {
        net::ConnPtr sc = StreamConn::Server(c, *s_, {}, o_.now, Sealer{}, {}, {});
        auto d = co_await ReadAddr(sc);
        if (!d) co_return Fail(d.error());
        co_return Accepted{sc, std::move(*d), ""};
      }
      case Kind::kAead:
        co_return co_await AcceptAead(c);
      case Kind::k2022:
        co_return co_await Accept2022(c);
    }
    co_return Fail(UnknownMethod(s_->name));
  }

  Task<Result<Accepted>> AcceptAead(net::ConnPtr c) {
    std::vector<uint8_t> salt(s_->key_size);
    if (auto r = co_await net::ReadFull(c, salt); !r) co_return Fail(r.error());
    uint8_t sealed_len[2 + kTagSize];
    if (auto r = co_await net::ReadFull(c, sealed_len); !r) co_return Fail(r.error());
    std::vector<User> candidates;
    {
      std::lock_guard l(mu_);
      if (multi_)
        candidates = users_;
      else
        candidates.push_back(User{"", keys_[0]});
    }
    // The user is the one whose key opens the first length.
    for (auto& u : candidates) {
      auto sealer = MakeSealer(*s_, AeadSubkey(u.key, salt));
      if (!sealer) co_return Fail(sealer.error());
      uint8_t len[2 + kTagSize];
      std::copy(std::begin(sealed_len), std::end(sealed_len), len);
      if (!sealer->Open(len, len)) continue;
      if (!FreshSalt(salt)) co_return Fail(Error("shadowsocks: repeated salt"));
      size_t n = GetU16(len);
      if (n > MaxChunk(Kind::kAead)) co_return Fail(Errorf("shadowsocks: chunk of {} bytes", n));
      std::vector<uint8_t> payload(n + kTagSize);
      if (auto r = co_await net::ReadFull(c, payload); !r) co_return Fail(r.error());
      if (auto o = sealer->Open(payload.data(), payload); !o) co_return Fail(o.error());
      payload.resize(n);
      net::ConnPtr sc = StreamConn::Server(c, *s_, u.key, o_.now, std::move(*sealer), std::move(payload), salt);
      auto d = co_await ReadAddr(sc);
      if (!d) co_return Fail(d.error());
      co_return Accepted{sc, std::move(*d), u.name};
    }
    co_return Fail(Error("shadowsocks: authentication failed"));
  }

  Task<Result<Accepted>> Accept2022(net::ConnPtr c) {
    std::vector<uint8_t> salt(s_->key_size);
    if (auto r = co_await net::ReadFull(c, salt); !r) co_return Fail(r.error());
    std::vector<uint8_t> key = keys_[0];
    std::string user;
    if (multi_) {
      uint8_t id[16];
      if (auto r = co_await net::ReadFull(c, id); !r) co_return Fail(r.error());
      std::array<uint8_t, 16> h;
      AesBlock(IdentitySubkey(keys_[0], salt), id, h.data(), false);
      auto k = FindUser(h, &user);
      if (!k) co_return Fail(Error("shadowsocks: unknown user"));
      key = std::move(*k);
    }
    auto sealer = MakeSealer(*s_, SessionSubkey(key, salt));
    if (!sealer) co_return Fail(sealer.error());
    uint8_t fixed[kRequestFixedSize + kTagSize];
    if (auto r = co_await net::ReadFull(c, fixed); !r) co_return Fail(r.error());
    if (auto o = sealer->Open(fixed, fixed); !o) co_return Fail(o.error());
    auto n = ParseRequestFixed(std::span(fixed).first(kRequestFixedSize), o_.now);
    if (!n) co_return Fail(n.error());
    if (!FreshSalt(salt)) co_return Fail(Error("shadowsocks: repeated salt"));
    std::vector<uint8_t> var(*n + kTagSize);
    if (auto r = co_await net::ReadFull(c, var); !r) co_return Fail(r.error());
    if (auto o = sealer->Open(var.data(), var); !o) co_return Fail(o.error());
    var.resize(*n);
    auto h = ParseRequestVariable(var);
    if (!h) co_return Fail(h.error());
    std::vector<uint8_t> payload(h->payload.begin(), h->payload.end());
    netip::Destination dst = h->destination;
    net::ConnPtr sc = StreamConn::Server(c, *s_, key, o_.now, std::move(*sealer), std::move(payload), salt);
    co_return Accepted{sc, std::move(dst), user};
  }

  const Suite* s_;
  std::vector<std::vector<uint8_t>> keys_;
  bool multi_;
  ServiceOptions o_;
  std::mutex mu_;
  std::vector<User> users_;
  std::map<std::array<uint8_t, 16>, size_t> by_hash_;
  SaltFilter salts_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace

Result<ServicePtr> NewService(std::string_view method, std::string_view password, ServiceOptions o) {
  const Suite* s = FindSuite(method);
  if (!s) return Fail(UnknownMethod(method));
  auto keys = KeysOf(*s, password);
  if (!keys) return Fail(keys.error());
  // A server holds one key; identity headers are for multi-user tables.
  if (keys->size() != 1) return Fail(Error("shadowsocks: one server key expected"));
  return std::make_shared<ServiceImpl>(*s, std::move(*keys), false, std::move(o));
}

Result<ServicePtr> NewMultiUserService(std::string_view method, std::string_view password, ServiceOptions o) {
  const Suite* s = FindSuite(method);
  if (!s) return Fail(UnknownMethod(method));
  if (s->kind == Kind::kNone || (s->kind == Kind::k2022 && !s->aes_2022)) return Fail(ErrUsersNotSupported());
  std::vector<std::vector<uint8_t>> keys{std::vector<uint8_t>{}};
  if (s->kind == Kind::k2022) {
    auto k = ParseKeys(password, s->key_size);
    if (!k) return Fail(k.error());
    if (k->size() != 1) return Fail(Error("shadowsocks: one server key expected"));
    keys = std::move(*k);
  }
  return std::make_shared<ServiceImpl>(*s, std::move(keys), true, std::move(o));
}

}  // namespace zarvo::shadowsocks
