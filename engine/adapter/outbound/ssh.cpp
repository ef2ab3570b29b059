#include "engine/adapter/outbound/ssh.h"

#include <libssh2.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <random>

#include <boost/asio/this_coro.hpp>

#include "engine/adapter/outbound/stream_client.h"
#include "engine/common/async/notifier.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/context_guard.h"
#include "engine/common/text/encoding.h"
#include "engine/common/text/format.h"
#include "engine/constant/path/path.h"
#include "engine/adapter/outbound/ssh_key.h"

namespace zarvo::outbound {

const structure::RecordInfo& SshOption::Fields() {
  using S = SshOption;
  static const structure::RecordInfo info(
      "SshOption", {
                       structure::Embed<&S::Basic>("BasicOption"),
                       structure::Field<&S::Name>("Name", R"(proxy:"name")"),
                       structure::Field<&S::Server>("Server", R"(proxy:"server")"),
                       structure::Field<&S::Port>("Port", R"(proxy:"port")"),
                       structure::Field<&S::UserName>("UserName", R"(proxy:"username")"),
                       structure::Field<&S::Password>("Password", R"(proxy:"password,omitempty")"),
                       structure::Field<&S::PrivateKey>("PrivateKey", R"(proxy:"private-key,omitempty")"),
                       structure::Field<&S::PrivateKeyPassphrase>(
                           "PrivateKeyPassphrase", R"(proxy:"private-key-passphrase,omitempty")"),
                       structure::Field<&S::HostKey>("HostKey", R"(proxy:"host-key,omitempty")"),
                       structure::Field<&S::HostKeyAlgorithms>("HostKeyAlgorithms",
                                                               R"(proxy:"host-key-algorithms,omitempty")"),
                   });
  return info;
}

std::string SshClientVersion(uint64_t r) {
  if (r & 1) return "SSH-2.0-OpenSSH_7." + std::to_string((r >> 1) % 10);
  return "SSH-2.0-OpenSSH_8." + std::to_string((r >> 1) % 9);
}

namespace {

// The key type named at the front of a key's wire form (a length-prefixed
// string); empty when the form is malformed.
std::string WireKeyType(std::string_view wire) {
  if (wire.size() < 4) return "";
  const uint32_t n = (uint32_t(uint8_t(wire[0])) << 24) | (uint32_t(uint8_t(wire[1])) << 16) |
                     (uint32_t(uint8_t(wire[2])) << 8) | uint32_t(uint8_t(wire[3]));
  if (n == 0 || n > wire.size() - 4) return "";
  return std::string(wire.substr(4, n));
}

}  // namespace

Result<std::string> ParseSshHostKey(std::string_view line) {
  const Error bad = text::Errorf("parse host key :%s", std::string(line));
  std::string_view rest = line;
  auto field = [&rest]() {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    size_t end = rest.find_first_of(" \t");
    std::string_view f = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    return f;
  };
  const std::string_view type = field();
  const std::string_view b64 = field();
  if (type.empty() || b64.empty()) return Fail(bad);
  auto wire = text::StdEncoding.DecodeString(b64);
  if (!wire || WireKeyType(*wire) != type) return Fail(bad);
  return *wire;
}

namespace sshdetail {

// What every connection of an outbound uses; made once by NewSsh. The key
// text is wiped when the last holder lets go.
struct ClientConfig {
  std::string user;
  std::string privateKey;  // PEM text, or empty
  std::string passphrase;
  std::string password;
  std::vector<std::string> hostKeys;  // wire forms
  std::string hostKeyAlgorithms;      // comma-joined, or empty
  std::string version;
  ~ClientConfig() {
    OPENSSL_cleanse(privateKey.data(), privateKey.size());
    OPENSSL_cleanse(passphrase.data(), passphrase.size());
    OPENSSL_cleanse(password.data(), password.size());
  }
};

namespace {

// libssh2's socket argument: our callbacks never use it, and a number that
// is no open descriptor keeps the library from changing a real one's
// blocking mode.
constexpr libssh2_socket_t kNoSocket = 0x7ffffff0;
// Bytes the send callback queues before it asks libssh2 to wait.
constexpr size_t kMaxQueued = 4 << 20;

void InitLibrary() {
  static const int rc = libssh2_init(0);
  (void)rc;
}

std::string LastError(LIBSSH2_SESSION* s, std::string_view what) {
  char* msg = nullptr;
  int len = 0;
  libssh2_session_last_error(s, &msg, &len, 0);
  std::string m = msg && len > 0 ? std::string(msg, static_cast<size_t>(len)) : std::string("error");
  return "ssh: " + std::string(what) + ": " + m;
}

}  // namespace

// One SSH connection: libssh2 in non-blocking mode over an engine stream.
// Every libssh2 call runs under mu_; the send and receive callbacks only
// touch the byte queues (called inside those calls, under the same lock).
// A reader task fills the inbound queue, a writer task drains the outbound
// one; an operation that would block waits for activity and tries again.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(net::ConnPtr conn, std::shared_ptr<const ClientConfig> cfg)
      : conn_(std::move(conn)), cfg_(std::move(cfg)) {}
  ~Session() {
    std::lock_guard lk(mu_);
    if (s_) libssh2_session_free(s_);
  }

  // The handshake, the host-key check and the authentication; starts the
  // reader and writer first.
  static Task<Result<std::shared_ptr<Session>>> Start(
      net::ConnPtr conn, std::shared_ptr<const ClientConfig> cfg,
      std::function<Result<void>(const std::string&)> checkHostKey);

  Task<Result<net::ConnPtr>> OpenChannel(std::string host, uint16_t port);

  // Ends the session at once (a later connect makes a new one) and closes
  // the stream.
  void Close() {
    {
      std::lock_guard lk(mu_);
      ended_ = true;
    }
    conn_->Close();
    activity_.Notify();
    outReady_.Notify();
  }
  bool Ended() const {
    std::lock_guard lk(mu_);
    return ended_;
  }
  uint64_t EndGeneration() const { return activity_.Generation(); }
  // Resumes after the session ended.
  Task<void> WaitEnded() {
    auto self = shared_from_this();
    for (;;) {
      const uint64_t gen = self->activity_.Generation();
      if (self->Ended()) co_return;
      if (!co_await self->activity_.Wait(gen)) co_return;
    }
  }

  // Runs op under the lock until it no longer answers "would block".
  Task<long> Run(std::function<long(LIBSSH2_SESSION*)> op) {
    auto self = shared_from_this();
    for (;;) {
      const uint64_t gen = self->activity_.Generation();
      long rc = 0;
      bool queued = false;
      {
        std::lock_guard lk(self->mu_);
        if (self->ended_ && self->in_.empty()) co_return LIBSSH2_ERROR_SOCKET_DISCONNECT;
        rc = op(self->s_);
        queued = !self->out_.empty();
      }
      if (queued) self->outReady_.Notify();
      if (rc != LIBSSH2_ERROR_EAGAIN) co_return rc;
      if (!co_await self->activity_.Wait(gen)) co_return LIBSSH2_ERROR_SOCKET_DISCONNECT;
    }
  }

  std::string Error(std::string_view what) {
    std::lock_guard lk(mu_);
    if (ended_ && cause_) return "ssh: " + std::string(what) + ": " + cause_->Text();
    return LastError(s_, what);
  }

  std::mutex& mu() { return mu_; }
  // Wakes the operations waiting for activity (a channel was closed).
  void Poke() { activity_.Notify(); }

 private:
  static ssize_t Recv(libssh2_socket_t, void* buf, size_t len, int, void** abstract) {
    auto* self = static_cast<Session*>(*abstract);
    if (self->in_.empty()) return self->ended_ ? -ECONNRESET : -EAGAIN;
    size_t n = 0;
    auto* out = static_cast<uint8_t*>(buf);
    while (n < len && !self->in_.empty()) {
      auto& front = self->in_.front();
      const size_t take = std::min(len - n, front.size() - self->inPos_);
      std::memcpy(out + n, front.data() + self->inPos_, take);
      n += take;
      self->inPos_ += take;
      if (self->inPos_ == front.size()) {
        self->in_.pop_front();
        self->inPos_ = 0;
      }
    }
    return static_cast<ssize_t>(n);
  }
  static ssize_t Send(libssh2_socket_t, const void* buf, size_t len, int, void** abstract) {
    auto* self = static_cast<Session*>(*abstract);
    if (self->ended_) return -EPIPE;
    if (self->out_.size() >= kMaxQueued) return -EAGAIN;
    const auto* p = static_cast<const uint8_t*>(buf);
    self->out_.insert(self->out_.end(), p, p + len);
    return static_cast<ssize_t>(len);
  }

  static Task<void> Reader(std::shared_ptr<Session> self) {
    std::vector<uint8_t> buf(32 << 10);
    for (;;) {
      auto n = co_await self->conn_->Read(buf);
      {
        std::lock_guard lk(self->mu_);
        if (!n) {
          self->ended_ = true;
          self->cause_ = n.error();
        } else {
          self->in_.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
      }
      self->activity_.Notify();
      if (!n) break;
    }
    self->conn_->Close();
    self->outReady_.Notify();
  }

  static Task<void> Writer(std::shared_ptr<Session> self) {
    for (;;) {
      const uint64_t gen = self->outReady_.Generation();
      std::vector<uint8_t> chunk;
      bool ended = false;
      {
        std::lock_guard lk(self->mu_);
        chunk.swap(self->out_);
        ended = self->ended_;
      }
      if (chunk.empty()) {
        if (ended) co_return;
        if (!co_await self->outReady_.Wait(gen)) co_return;
        continue;
      }
      const net::ConstBytes b(chunk.data(), chunk.size());
      auto w = co_await self->conn_->Write(b);
      if (!w) {
        // A failed write ends the connection at once, so the next flow
        // reconnects.
        self->conn_->Close();
        co_return;
      }
      self->activity_.Notify();
    }
  }

  net::ConnPtr conn_;
  std::shared_ptr<const ClientConfig> cfg_;
  mutable std::mutex mu_;
  LIBSSH2_SESSION* s_ = nullptr;
  std::deque<std::vector<uint8_t>> in_;
  size_t inPos_ = 0;
  std::vector<uint8_t> out_;
  bool ended_ = false;
  std::optional<zarvo::Error> cause_;
  async::Notifier activity_;  // inbound bytes, outbound drained, the end
  async::Notifier outReady_;  // outbound bytes queued
};

namespace {

// One direct-tcpip channel as a stream. Usable from any loop: every call
// goes through the session's lock, and the channel handle lives in a slot
// read and cleared only under that lock, so a Close racing a pending read
// leaves the read an error, never a freed handle.
class Channel final : public net::Conn {
 public:
  struct Slot {
    LIBSSH2_CHANNEL* ch = nullptr;  // under the session's lock
  };

  Channel(std::shared_ptr<Session> s, LIBSSH2_CHANNEL* ch, net::Executor ex, netip::AddrPort local,
          netip::AddrPort remote)
      : s_(std::move(s)),
        slot_(std::make_shared<Slot>(Slot{ch})),
        ex_(std::move(ex)),
        local_(local),
        remote_(remote) {}
  ~Channel() override { Close(); }

  Task<Result<size_t>> Read(net::Bytes buf) override {
    auto s = s_;
    auto slot = slot_;
    std::function<long(LIBSSH2_SESSION*)> op = [slot, buf](LIBSSH2_SESSION*) -> long {
      if (!slot->ch) return LIBSSH2_ERROR_CHANNEL_CLOSED;
      return static_cast<long>(
          libssh2_channel_read(slot->ch, reinterpret_cast<char*>(buf.data()), buf.size()));
    };
    const long rc = co_await s->Run(std::move(op));
    if (rc > 0) co_return static_cast<size_t>(rc);
    if (rc == 0) co_return Fail(errs::EOF_());
    if (rc == LIBSSH2_ERROR_CHANNEL_CLOSED) co_return Fail(errs::Closed());
    co_return Fail(zarvo::Error(s->Error("channel read")));
  }

  Task<Result<size_t>> Write(net::ConstBytes buf) override {
    auto s = s_;
    auto slot = slot_;
    size_t done = 0;
    while (done < buf.size()) {
      net::ConstBytes rest = buf.subspan(done);
      std::function<long(LIBSSH2_SESSION*)> op = [slot, rest](LIBSSH2_SESSION*) -> long {
        if (!slot->ch) return LIBSSH2_ERROR_CHANNEL_CLOSED;
        return static_cast<long>(
            libssh2_channel_write(slot->ch, reinterpret_cast<const char*>(rest.data()), rest.size()));
      };
      const long rc = co_await s->Run(std::move(op));
      if (rc == LIBSSH2_ERROR_CHANNEL_CLOSED) co_return Fail(errs::Closed());
      if (rc < 0) co_return Fail(zarvo::Error(s->Error("channel write")));
      done += static_cast<size_t>(rc);
    }
    co_return done;
  }

  Task<Result<void>> CloseWrite() override {
    auto s = s_;
    auto slot = slot_;
    std::function<long(LIBSSH2_SESSION*)> op = [slot](LIBSSH2_SESSION*) -> long {
      if (!slot->ch) return LIBSSH2_ERROR_CHANNEL_CLOSED;
      return static_cast<long>(libssh2_channel_send_eof(slot->ch));
    };
    const long rc = co_await s->Run(std::move(op));
    if (rc == LIBSSH2_ERROR_CHANNEL_CLOSED) co_return Fail(errs::Closed());
    if (rc < 0) co_return Fail(zarvo::Error(s->Error("channel eof")));
    co_return Result<void>{};
  }

  // Takes the handle out of the slot (pending calls then fail as closed)
  // and closes and frees it in the background.
  void Close() override {
    LIBSSH2_CHANNEL* ch = nullptr;
    {
      std::lock_guard lk(s_->mu());
      ch = std::exchange(slot_->ch, nullptr);
    }
    if (!ch) return;
    s_->Poke();
    async::Spawn(ex_, CloseChannel(s_, ch));
  }
  netip::AddrPort LocalAddr() const override { return local_; }
  netip::AddrPort RemoteAddr() const override { return remote_; }
  // Deadlines are kept by the wrapper every outbound stream goes through.
  Result<void> SetReadDeadline(net::Deadline) override { return {}; }
  Result<void> SetWriteDeadline(net::Deadline) override { return {}; }
  net::Executor GetExecutor() const override { return ex_; }

 private:
  static Task<void> CloseChannel(std::shared_ptr<Session> s, LIBSSH2_CHANNEL* ch) {
    std::function<long(LIBSSH2_SESSION*)> op = [ch](LIBSSH2_SESSION*) {
      return static_cast<long>(libssh2_channel_close(ch));
    };
    (void)co_await s->Run(std::move(op));
    std::lock_guard lk(s->mu());
    libssh2_channel_free(ch);
  }

  std::shared_ptr<Session> s_;
  std::shared_ptr<Slot> slot_;
  net::Executor ex_;
  netip::AddrPort local_, remote_;
};

}  // namespace

Task<Result<std::shared_ptr<Session>>> Session::Start(
    net::ConnPtr conn, std::shared_ptr<const ClientConfig> cfg,
    std::function<Result<void>(const std::string&)> checkHostKey) {
  InitLibrary();
  auto self = std::make_shared<Session>(conn, cfg);
  {
    std::lock_guard lk(self->mu_);
    self->s_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, self.get());
    if (!self->s_) co_return Fail(zarvo::Error("ssh: cannot make a session"));
    libssh2_session_set_blocking(self->s_, 0);
    libssh2_session_callback_set(self->s_, LIBSSH2_CALLBACK_RECV, reinterpret_cast<void*>(&Session::Recv));
    libssh2_session_callback_set(self->s_, LIBSSH2_CALLBACK_SEND, reinterpret_cast<void*>(&Session::Send));
    libssh2_session_banner_set(self->s_, cfg->version.c_str());
    if (!cfg->hostKeyAlgorithms.empty() &&
        libssh2_session_method_pref(self->s_, LIBSSH2_METHOD_HOSTKEY, cfg->hostKeyAlgorithms.c_str()) != 0)
      co_return Fail(zarvo::Error(LastError(self->s_, "host key algorithms")));
  }
  async::Spawn(conn->GetExecutor(), Reader(self));
  async::Spawn(conn->GetExecutor(), Writer(self));
  auto fail = [&self](zarvo::Error e) -> Result<std::shared_ptr<Session>> {
    self->Close();
    return Fail(std::move(e));
  };

  std::function<long(LIBSSH2_SESSION*)> hs = [](LIBSSH2_SESSION* s) {
    return static_cast<long>(libssh2_session_handshake(s, kNoSocket));
  };
  if (co_await self->Run(std::move(hs)) != 0) co_return fail(zarvo::Error(self->Error("handshake failed")));

  // The host key is judged before any credential goes out.
  std::string wire;
  {
    std::lock_guard lk(self->mu_);
    size_t len = 0;
    int type = 0;
    const char* k = libssh2_session_hostkey(self->s_, &len, &type);
    if (k) wire.assign(k, len);
  }
  if (auto ok = checkHostKey(wire); !ok)
    co_return fail(text::Errorf("ssh: handshake failed: %w", ok.error()));

  bool authed = false;
  if (!cfg->privateKey.empty()) {
    std::function<long(LIBSSH2_SESSION*)> op = [cfg](LIBSSH2_SESSION* s) {
      return static_cast<long>(libssh2_userauth_publickey_frommemory(
          s, cfg->user.data(), cfg->user.size(), nullptr, 0, cfg->privateKey.data(), cfg->privateKey.size(),
          cfg->passphrase.empty() ? nullptr : cfg->passphrase.c_str()));
    };
    authed = co_await self->Run(std::move(op)) == 0;
  }
  if (!authed && !cfg->password.empty()) {
    std::function<long(LIBSSH2_SESSION*)> op = [cfg](LIBSSH2_SESSION* s) {
      return static_cast<long>(libssh2_userauth_password_ex(
          s, cfg->user.data(), static_cast<unsigned>(cfg->user.size()), cfg->password.data(),
          static_cast<unsigned>(cfg->password.size()), nullptr));
    };
    authed = co_await self->Run(std::move(op)) == 0;
  }
  if (!authed) co_return fail(zarvo::Error(self->Error("unable to authenticate")));
  co_return self;
}

Task<Result<net::ConnPtr>> Session::OpenChannel(std::string host, uint16_t port) {
  auto self = shared_from_this();
  auto ex = co_await boost::asio::this_coro::executor;
  LIBSSH2_CHANNEL* ch = nullptr;
  std::function<long(LIBSSH2_SESSION*)> op = [&ch, host, port](LIBSSH2_SESSION* s) -> long {
    ch = libssh2_channel_direct_tcpip_ex(s, host.c_str(), port, "0.0.0.0", 0);
    if (ch) return 0;
    return libssh2_session_last_errno(s);
  };
  const long rc = co_await self->Run(std::move(op));
  if (rc != 0 || !ch) co_return Fail(zarvo::Error(self->Error("open channel")));
  co_return std::make_shared<Channel>(self, ch, ex, self->conn_->LocalAddr(), self->conn_->RemoteAddr());
}

}  // namespace sshdetail

namespace {

bool ReadFileText(const std::string& path, std::string* out) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  OPENSSL_cleanse(buf, sizeof buf);
  std::fclose(f);
  return true;
}

std::string JoinComma(const std::vector<std::string>& v) {
  std::string s;
  for (const auto& x : v) s += (s.empty() ? "" : ",") + x;
  return s;
}

}  // namespace

Ssh::Ssh(const BaseOption& base, SshOption option, std::shared_ptr<const sshdetail::ClientConfig> config)
    : Base(base),
      option_(std::move(option)),
      config_(std::move(config)),
      pinned_(std::make_shared<std::atomic<std::shared_ptr<const std::string>>>()) {
  dialer_ = option_.Basic.NewDialer(DialOptions());
  OPENSSL_cleanse(option_.PrivateKey.data(), option_.PrivateKey.size());
  OPENSSL_cleanse(option_.PrivateKeyPassphrase.data(), option_.PrivateKeyPassphrase.size());
  option_.PrivateKey.clear();
  option_.PrivateKeyPassphrase.clear();
}

Ssh::~Ssh() {
  std::lock_guard lk(clientMu_);
  if (client_) client_->Close();
}

const std::string& Ssh::ClientVersion() const { return config_->version; }

Result<std::shared_ptr<Ssh>> NewSsh(const SshOption& option) {
  auto cfg = std::make_shared<sshdetail::ClientConfig>();
  cfg->user = option.UserName;
  cfg->hostKeyAlgorithms = JoinComma(option.HostKeyAlgorithms);
  if (!option.PrivateKey.empty()) {
    if (option.PrivateKey.find("PRIVATE KEY") != std::string::npos) {
      cfg->privateKey = option.PrivateKey;
    } else {
      auto& paths = path::Path();
      const std::string p = paths.Resolve(option.PrivateKey);
      if (!paths.IsSafePath(p)) return Fail(paths.ErrNotSafePath(p));
      if (!ReadFileText(p, &cfg->privateKey))
        return Fail(text::Errorf("open %s: %s", p, std::string(std::strerror(errno))));
    }
    auto key = sshdetail::ReadLoginKey(cfg->privateKey, option.PrivateKeyPassphrase);
    OPENSSL_cleanse(cfg->privateKey.data(), cfg->privateKey.size());
    if (!key) return Fail(key.error());
    cfg->privateKey = std::move(key->text);
    cfg->passphrase = std::move(key->passphrase);
  }
  cfg->password = option.Password;
  for (const auto& line : option.HostKey) {
    auto k = ParseSshHostKey(line);
    if (!k) return Fail(k.error());
    cfg->hostKeys.push_back(std::move(*k));
  }
  std::random_device rd;
  std::mt19937_64 rng((uint64_t(rd()) << 32) | rd());
  cfg->version = SshClientVersion(rng());
  const BaseOption b =
      ServerBase(option.Name, option.Server, option.Port, constant::AdapterType::Ssh, false, option.Basic);
  return std::make_shared<Ssh>(b, option, std::move(cfg));
}

Task<void> Ssh::Watch(std::shared_ptr<Ssh> self, std::shared_ptr<sshdetail::Session> s) {
  co_await s->WaitEnded();
  s->Close();
  std::lock_guard lk(self->clientMu_);
  if (self->client_ == s) self->client_.reset();
}

Task<Result<std::shared_ptr<sshdetail::Session>>> Ssh::connect(Context ctx) {
  auto self = std::static_pointer_cast<Ssh>(shared_from_this());
  // Held across the dial and the handshake: concurrent first flows wait
  // for this one attempt.
  auto hold = co_await self->cMutex_.Hold();
  {
    std::lock_guard lk(self->clientMu_);
    if (self->client_ && !self->client_->Ended()) co_return self->client_;
  }
  std::string network = "tcp";
  std::string address = self->addr_;
  auto c = co_await self->dialer_->DialContext(ctx, std::move(network), std::move(address));
  if (!c) co_return Fail(c.error());
  net::ConnPtr conn = *c;
  net::ContextGuard guard;
  if (ctx.Cancellable()) guard = net::SetupContextForConn(ctx, conn);
  auto cfg = self->config_;
  auto pinned = self->pinned_;
  std::function<Result<void>(const std::string&)> check = [cfg,
                                                           pinned](const std::string& wire) -> Result<void> {
    auto mismatch = [&wire]() {
      return Fail(text::Errorf("host key mismatch, server send :%s %s", WireKeyType(wire),
                               text::StdEncoding.EncodeToString(wire)));
    };
    if (wire.empty()) return mismatch();
    if (!cfg->hostKeys.empty()) {
      for (const auto& k : cfg->hostKeys)
        if (k == wire) return {};
      return mismatch();
    }
    std::shared_ptr<const std::string> expected;
    auto mine = std::make_shared<const std::string>(wire);
    if (pinned->compare_exchange_strong(expected, mine)) return {};
    if (*expected == wire) return {};
    return mismatch();
  };
  auto started = co_await sshdetail::Session::Start(conn, cfg, std::move(check));
  guard(&started);
  if (!started) {
    conn->Close();
    co_return Fail(started.error());
  }
  {
    std::lock_guard lk(self->clientMu_);
    self->client_ = *started;
  }
  async::Spawn(conn->GetExecutor(), Watch(self, *started));
  co_return *started;
}

Task<Result<constant::ConnPtr>> Ssh::DialContext(Context ctx, MetadataPtr metadata) {
  auto self = std::static_pointer_cast<Ssh>(shared_from_this());
  auto client = co_await self->connect(ctx);
  if (!client) co_return Fail(client.error());
  std::string host = metadata->Host.empty() ? metadata->DstIP.ToString() : metadata->Host;
  auto ch = co_await (*client)->OpenChannel(std::move(host), metadata->DstPort);
  if (!ch) co_return Fail(ch.error());
  co_return NewConn(std::move(*ch), *self);
}

Result<void> Ssh::Close() {
  std::lock_guard lk(clientMu_);
  if (client_) client_->Close();
  client_.reset();
  return {};
}

}  // namespace zarvo::outbound
