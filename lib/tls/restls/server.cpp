// The Restls server: every accepted connection is relayed to the real site
// while its handshake is watched; a client whose session id, ChangeCipherSpec,
// Finished and first Restls record check out is taken over, anything else
// stays a plain relay to the real site (so a prober meets the real site's
// bytes only).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "engine/common/async/hop.h"
#include "engine/common/async/notifier.h"
#include "engine/common/async/runtime.h"
#include "engine/common/net/context_guard.h"
#include "engine/common/net/relay.h"
#include "lib/tls/restls/restls.h"
#include "lib/tls/restls/stream.h"

namespace zarvo::tlsengine::restls {

namespace asio = boost::asio;

namespace {

// Bounds the watched handshake; a relayed stranger is bounded only by the
// caller's context (as the real site would be).
constexpr auto kHandshakeLimit = std::chrono::seconds(30);
// Relayed site records shorter than this wait for the close.
constexpr size_t kShortRecord = 50;

// Runs t on ex and resumes here: each connection is used on its own
// executor.
template <class T>
Task<T> On(net::Executor ex, Task<T> t) {
  auto here = co_await asio::this_coro::executor;
  if (ex == here) co_return co_await std::move(t);
  auto op = zarvo::async::On(ex, std::move(t));
  co_return co_await std::move(op);
}

Task<Result<size_t>> ReadOn(net::ConnPtr c, net::Bytes b) {
  auto op = On(c->GetExecutor(), c->Read(b));
  co_return co_await std::move(op);
}

Task<Result<void>> WriteOn(net::ConnPtr c, std::vector<uint8_t> bytes) {
  if (bytes.empty()) co_return Result<void>{};
  auto op = On(c->GetExecutor(), c->Write(bytes));
  auto w = co_await std::move(op);
  if (!w) co_return Fail(w.error());
  co_return Result<void>{};
}

const Error& ErrNotRecords() {
  static const Error e("restls: not TLS records");
  return e;
}

// Whole TLS records from one side. Bytes that cannot start a record (a
// content type or version no TLS peer sends, a length beyond any record)
// are refused as soon as they arrive, as a TLS peer refuses them, rather
// than waited on.
class Records {
 public:
  explicit Records(net::ConnPtr c) : c_(std::move(c)) {}
  Task<Result<std::vector<uint8_t>>> Next() {
    for (;;) {
      size_t avail = in_.size() - pos_;
      if ((avail >= 1 && (in_[pos_] < 0x14 || in_[pos_] > 0x18)) || (avail >= 2 && in_[pos_ + 1] != 0x03) ||
          (avail >= 5 && (size_t{in_[pos_ + 3]} << 8 | in_[pos_ + 4]) > 16384 + 2048))
        co_return Fail(ErrNotRecords());
      if (avail >= 5) {
        size_t len = size_t{in_[pos_ + 3]} << 8 | in_[pos_ + 4];
        if (avail >= 5 + len) {
          std::vector<uint8_t> rec(in_.begin() + static_cast<std::ptrdiff_t>(pos_),
                                   in_.begin() + static_cast<std::ptrdiff_t>(pos_ + 5 + len));
          pos_ += 5 + len;
          co_return rec;
        }
      }
      if (pos_ > 0) {
        in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
      }
      size_t at = in_.size();
      in_.resize(at + 16384 + 512);
      auto n = co_await ReadOn(c_, net::Bytes(in_.data() + at, in_.size() - at));
      if (!n) {
        in_.resize(at);
        co_return Fail(n.error());
      }
      in_.resize(at + *n);
    }
  }
  // The bytes read but not yet handed out (forgotten here).
  std::vector<uint8_t> Rest() {
    std::vector<uint8_t> r(in_.begin() + static_cast<std::ptrdiff_t>(pos_), in_.end());
    in_.clear();
    pos_ = 0;
    return r;
  }
  const net::ConnPtr& Conn() const { return c_; }

 private:
  net::ConnPtr c_;
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
};

enum class Phase { Handshake, Data, Fallback };

// What the two directions share; touched on the client's executor only.
struct Session {
  ServerConfigPtr cfg;
  net::ConnPtr client, site;
  std::shared_ptr<async::Mutex> client_lock = std::make_shared<async::Mutex>();
  Phase phase = Phase::Handshake;
  async::Notifier changed;
  bool site_done = false;  // the site-to-client task ended

  // The hello.
  std::vector<uint8_t> session_id;
  std::array<uint8_t, 16> auth13{};
  std::vector<uint8_t> ticket;
  // The site's answer.
  bool server_hello = false;
  bool tls13 = false;
  uint16_t suite = 0;
  Random32 server_random{};
  // TLS 1.3: the site's CCS seen, its first encrypted record masked.
  bool site_ccs = false, masked = false;
  // TLS 1.2.
  uint16_t curve = 0;
  bool cke_ok = false, client_ccs = false, resumption = false, site_finished = false;
  bool gcm_imitation = false;
  bool client_finished = false;
  // Site records written to the client after the start point, and whether
  // it was reached.
  bool counting = false;
  uint64_t counted = 0;
  std::vector<uint8_t> finished;  // the client's Finished record (F)
  std::vector<uint8_t> site_hs;   // site handshake bytes not yet a whole message
  std::shared_ptr<Stream> stream;
};

void EnterFallback(Session& s) {
  if (s.phase != Phase::Handshake) return;
  s.phase = Phase::Fallback;
  s.changed.Notify();
}

Task<Result<void>> ToClient(std::shared_ptr<Session> s, std::vector<uint8_t> bytes) {
  auto lock = s->client_lock->Hold();
  auto hold = co_await std::move(lock);
  if (!hold) co_return Fail(errs::Canceled());
  co_return co_await WriteOn(s->client, std::move(bytes));
}

// One direction as a plain relay from here on: what was read already, then
// everything else, then the half close.
Task<void> Blind(net::ConnPtr dst, Records src, std::vector<uint8_t> pending) {
  auto rest = src.Rest();
  pending.insert(pending.end(), rest.begin(), rest.end());
  auto w = co_await WriteOn(dst, std::move(pending));
  if (w) {
    std::vector<uint8_t> buf(32768);
    for (;;) {
      auto n = co_await ReadOn(src.Conn(), buf);
      if (!n) break;
      std::vector<uint8_t> chunk(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
      auto wr = co_await WriteOn(dst, std::move(chunk));
      if (!wr) break;
    }
  }
  co_await net::CloseWrite(dst);
}

// The site's handshake messages in plaintext records: the ServerHello and
// the TLS 1.2 ServerKeyExchange's curve. False: refuse (fall back).
bool WatchSiteHandshake(Session& s, std::span<const uint8_t> body) {
  s.site_hs.insert(s.site_hs.end(), body.begin(), body.end());
  size_t pos = 0;
  while (s.site_hs.size() - pos >= 4) {
    size_t len = size_t{s.site_hs[pos + 1]} << 16 | size_t{s.site_hs[pos + 2]} << 8 | s.site_hs[pos + 3];
    if (s.site_hs.size() - pos < 4 + len) break;
    std::span<const uint8_t> msg(s.site_hs.data() + pos, 4 + len);
    pos += 4 + len;
    const uint8_t type = msg[0];
    if (!s.server_hello) {
      if (type != hello::kServerHello) return false;
      auto sh = hello::ParseServerHello(msg);
      if (!sh || sh->IsHelloRetryRequest()) return false;
      s.server_hello = true;
      s.server_random = sh->random;
      s.suite = sh->cipher_suite;
      if (sh->Version() == hello::kVersionTLS13) {
        s.tls13 = true;
        if (!std::equal(s.auth13.begin(), s.auth13.end(), s.session_id.begin())) return false;
      } else if (sh->Version() != hello::kVersionTLS12) {
        return false;
      }
    } else if (!s.tls13 && type == hello::kServerKeyExchange) {
      // ECDHE: curve_type 3 (named curve), then the curve.
      if (msg.size() < 7 || msg[4] != 3) return false;
      s.curve = static_cast<uint16_t>(msg[5] << 8 | msg[6]);
    }
  }
  s.site_hs.erase(s.site_hs.begin(), s.site_hs.begin() + static_cast<std::ptrdiff_t>(pos));
  return true;
}

void Mask(Session& s, std::vector<uint8_t>& rec, size_t at) {
  auto m = ServerAuthMask(s.cfg->TrafficKey, s.server_random);
  for (size_t i = 0; i < 16; ++i) rec[at + i] ^= m[i];
}

// Site to client, for the whole connection: the handshake watched and
// relayed, then the site's records relayed through the stream.
Task<void> SiteToClient(std::shared_ptr<Session> s) {
  Records site(s->site);
  for (;;) {
    auto got = co_await site.Next();
    if (!got && Is(got.error(), ErrNotRecords()) && s->phase != Phase::Data) {
      EnterFallback(*s);
      std::vector<uint8_t> none;
      co_await Blind(s->client, std::move(site), std::move(none));
      break;
    }
    if (!got) {
      if (s->phase == Phase::Handshake) {
        // The site ended the handshake (an alert and its close): the
        // client sees what it sent.
        EnterFallback(*s);
      }
      if (s->phase == Phase::Fallback) co_await net::CloseWrite(s->client);
      break;
    }
    std::vector<uint8_t> rec = std::move(*got);
    if (s->phase == Phase::Data) {
      if (rec.size() < kShortRecord) {
        s->stream->Hold(std::move(rec));
        continue;
      }
      auto stream = s->stream;
      auto r = co_await stream->Relay(std::move(rec));
      if (!r) break;
      continue;
    }
    if (s->phase == Phase::Handshake) {
      bool ok = true;
      const uint8_t type = rec[0];
      if (!s->server_hello || (!s->tls13 && !s->site_ccs)) {
        if (type == 0x16 && s->site_ccs == false)
          ok = WatchSiteHandshake(*s, std::span<const uint8_t>(rec).subspan(5));
        else if (type == 0x14 && s->server_hello && !s->tls13) {
          // TLS 1.2: the site's CCS before ours is a resumption.
          s->site_ccs = true;
          if (!s->cke_ok) s->resumption = true;
        } else {
          ok = false;
        }
      } else if (s->tls13) {
        if (!s->site_ccs) {
          ok = type == 0x14;
          s->site_ccs = true;
        } else if (!s->masked) {
          ok = type == 0x17 && rec.size() >= 5 + 16;
          if (ok) {
            Mask(*s, rec, 5);
            s->masked = true;
          }
        }
      } else if (!s->site_finished) {
        // TLS 1.2, after the site's CCS: its Finished.
        ok = type == 0x16;
        // A resumption must carry our ticket's slot; a stranger resuming
        // with a ticket of the real site gets the real site's Finished.
        if (ok && s->resumption)
          ok = s->session_id.size() == 32 && Tls12TicketMatches(s->cfg->TrafficKey, s->session_id, s->ticket);
        if (ok) {
          size_t at = 5;
          if (IsGcmSuite(s->suite) && rec.size() >= 13 &&
              std::all_of(rec.begin() + 5, rec.begin() + 13, [](uint8_t b) { return b == 0; })) {
            at = 13;
            s->gcm_imitation = true;
          }
          ok = rec.size() >= at + 16;
          if (ok) {
            Mask(*s, rec, at);
            s->site_finished = true;
            s->counting = true;
            if (s->phase == Phase::Handshake) s->changed.Notify();
            auto w = co_await ToClient(s, std::move(rec));
            if (!w) break;
            continue;
          }
        }
      } else {
        ok = type == 0x17;  // no further handshake after the site's Finished
      }
      if (!ok) EnterFallback(*s);
      s->changed.Notify();
    }
    if (s->phase == Phase::Fallback) {
      co_await Blind(s->client, std::move(site), std::move(rec));
      break;
    }
    if (s->counting) {
      if (!s->tls13 && s->gcm_imitation && rec.size() >= 13) PutBe64(s->counted + 1, rec.data() + 5);
      ++s->counted;
    }
    auto w = co_await ToClient(s, std::move(rec));
    if (!w) break;
  }
  s->site_done = true;
  s->changed.Notify();
}

// The first client record: the whole ClientHello, with a 32-byte session id
// and TLS 1.3 on offer.
bool WatchClientHello(Session& s, const std::vector<uint8_t>& rec) {
  if (rec.size() < 9 || rec[0] != 0x16 || rec[1] != 0x03 || rec[2] != 0x01 || rec[5] != hello::kClientHello)
    return false;
  size_t len = size_t{rec[6]} << 16 | size_t{rec[7]} << 8 | rec[8];
  if (len + 4 != rec.size() - 5) return false;
  auto ch = hello::ParseClientHello(std::span<const uint8_t>(rec).subspan(5));
  if (!ch || ch->session_id.size() != 32) return false;
  auto versions = ch->SupportedVersions();
  if (!versions || std::find(versions->begin(), versions->end(), hello::kVersionTLS13) == versions->end())
    return false;
  auto auth = Tls13Auth(s.cfg->TrafficKey, *ch);
  if (!auth) return false;
  s.auth13 = *auth;
  s.session_id = ch->session_id;
  s.ticket = TicketOf(*ch);
  return true;
}

enum class Step { Forward, Fallback, TakeOver };

// A client record after the hello, during the watched handshake.
Step WatchClient(Session& s, const std::vector<uint8_t>& rec) {
  const uint8_t type = rec[0];
  if (rec[1] != 0x03 || rec[2] != 0x03 || type < 0x14 || type > 0x18) return Step::Fallback;
  const bool isCCS = std::equal(rec.begin(), rec.end(), kChangeCipherSpec.begin(), kChangeCipherSpec.end());
  if (!s.server_hello) return Step::Fallback;
  if (s.tls13) {
    if (!s.client_ccs) {
      if (!isCCS) return Step::Fallback;
      s.client_ccs = true;
      return Step::Forward;
    }
    if (type != 0x17) return Step::Fallback;
    if (!s.client_finished) {
      s.client_finished = true;
      s.finished = rec;
      s.counting = true;  // the site's later records count from here
      return Step::Forward;
    }
    RecordKeys k{s.cfg->TrafficKey, s.server_random, kToServer, false};
    return TagMatches(k, 0, s.finished, rec) ? Step::TakeOver : Step::Fallback;
  }
  // TLS 1.2.
  if (!s.cke_ok && !s.resumption) {
    // The first handshake record must be the ClientKeyExchange, alone or
    // last in it: its point is everything after the length byte.
    if (type != 0x16 || rec.size() < 10 || rec[5] != hello::kClientKeyExchange || s.curve == 0)
      return Step::Fallback;
    std::span<const uint8_t> point(rec.data() + 10, rec.size() - 10);
    if (!Tls12PointMatches(s.cfg->TrafficKey, s.session_id, s.curve, point, !s.ticket.empty()))
      return Step::Fallback;
    s.cke_ok = true;
    return Step::Forward;
  }
  if (type == 0x14) {
    if (!isCCS || s.client_ccs) return Step::Fallback;
    if (s.resumption && !s.site_finished) return Step::Fallback;
    s.client_ccs = true;
    return Step::Forward;
  }
  if (type == 0x16) {
    if (!s.client_ccs || s.client_finished) return Step::Fallback;
    s.client_finished = true;
    if (s.resumption) s.finished = rec;
    return Step::Forward;
  }
  if (type == 0x17) {
    const bool allowed = s.resumption ? s.client_finished : (s.site_finished && s.client_finished);
    if (!allowed) return Step::Fallback;
    RecordKeys k{s.cfg->TrafficKey, s.server_random, kToServer, IsGcmSuite(s.suite)};
    std::vector<uint8_t> none;
    return TagMatches(k, 0, s.resumption ? s.finished : none, rec) ? Step::TakeOver : Step::Fallback;
  }
  return Step::Fallback;
}

Task<void> WaitSiteDone(std::shared_ptr<Session> s) {
  while (!s->site_done) {
    uint64_t gen = s->changed.Generation();
    if (s->site_done) break;
    auto wait = s->changed.Wait(gen);
    bool woke = co_await std::move(wait);
    if (!woke) co_return;
  }
}

// Waits for the site's answer to the client's record to be watched (the
// client's next record may only be judged once the site's records before
// it are).
Task<void> WaitSiteCaughtUp(std::shared_ptr<Session> s, bool need_site_finished) {
  while (s->phase == Phase::Handshake && !s->site_done &&
         (!s->server_hello || (need_site_finished && !s->site_finished))) {
    uint64_t gen = s->changed.Generation();
    auto wait = s->changed.Wait(gen);
    bool woke = co_await std::move(wait);
    if (!woke) co_return;
  }
}

}  // namespace

const Error& ErrRelayedToFallback() {
  static const Error e("restls: connection relayed to fallback");
  return e;
}

Result<ServerConfigPtr> NewServerConfig(std::string dest, std::string password, std::string script,
                                        int minRecordLen, uint64_t rateLimit, DialFunc dial) {
  if (password.empty()) return Fail(Error("restls: password is required"));
  auto c = std::make_shared<ServerConfig>();
  c->Dest = std::move(dest);
  c->TrafficKey = DeriveKey(password);
  c->Rand = SystemRandom();
  auto s = Script::Parse(script, c->Rand);
  if (!s) return Fail(s.error());
  c->ParsedScript = std::move(*s);
  c->MinRecordLen = minRecordLen > 0 ? minRecordLen : 15;
  c->RateLimit = rateLimit;
  c->Dial = std::move(dial);
  return ServerConfigPtr(std::move(c));
}

Task<Result<net::ConnPtr>> Server(Context ctx, net::ConnPtr conn, ServerConfigPtr cfg) {
  if (!conn || !cfg || !cfg->Dial) co_return Fail(Error("restls: nil connection or server config"));
  auto dial = cfg->Dial(cfg->Dest);
  auto site = co_await std::move(dial);
  if (!site) co_return Fail(site.error());
  auto s = std::make_shared<Session>();
  s->cfg = cfg;
  s->client = conn;
  s->site = *site;

  auto [hsCtx, cancel] = async::WithTimeout(ctx, kHandshakeLimit);
  auto guard = std::make_unique<net::ContextGuard>(net::SetupContextForConns(hsCtx, {conn, *site}));
  async::Spawn(conn->GetExecutor(), SiteToClient(s));

  Records client(conn);
  std::vector<uint8_t> rec;
  bool first = true;
  bool clientEnded = false;
  for (;;) {
    auto got = co_await client.Next();
    if (!got && Is(got.error(), ErrNotRecords())) {
      // Not TLS: the real site answers it.
      EnterFallback(*s);
      rec.clear();
      break;
    }
    if (!got) {
      if (s->phase == Phase::Handshake) EnterFallback(*s);
      // What the client sent before its end still reaches the site.
      auto rest = client.Rest();
      auto w = co_await WriteOn(s->site, std::move(rest));
      (void)w;
      co_await net::CloseWrite(s->site);
      clientEnded = true;
      break;
    }
    rec = std::move(*got);
    if (s->phase == Phase::Fallback) break;
    Step step = Step::Fallback;
    if (first) {
      first = false;
      step = WatchClientHello(*s, rec) ? Step::Forward : Step::Fallback;
    } else {
      // Judge the record against what the site said before it.
      const bool tls12Data = rec[0] == 0x17;
      co_await WaitSiteCaughtUp(s, tls12Data && s->server_hello && !s->tls13 && !s->resumption);
      if (s->phase == Phase::Fallback) break;
      step = WatchClient(*s, rec);
    }
    if (step == Step::Fallback) {
      EnterFallback(*s);
      break;
    }
    if (step == Step::TakeOver) {
      s->phase = Phase::Data;
      StreamSettings st;
      st.server = true;
      st.tls13 = s->tls13;
      st.raw = conn;
      st.send = {cfg->TrafficKey, s->server_random, kToClient, !s->tls13 && s->gcm_imitation};
      st.recv = {cfg->TrafficKey, s->server_random, kToServer, !s->tls13 && IsGcmSuite(s->suite)};
      if (s->tls13 || s->resumption) st.finished = s->finished;
      st.script = cfg->ParsedScript;
      st.min_record_len = cfg->MinRecordLen;
      st.rand = cfg->Rand;
      st.input = std::move(rec);
      auto rest = client.Rest();
      st.input.insert(st.input.end(), rest.begin(), rest.end());
      st.site = s->site;
      st.sent = s->counted;
      st.write_lock = s->client_lock;
      s->stream = std::make_shared<Stream>(std::move(st));
      guard.reset();
      cancel();
      s->changed.Notify();
      co_return net::ConnPtr(s->stream);
    }
    auto w = co_await WriteOn(s->site, rec);
    if (!w) {
      EnterFallback(*s);
      clientEnded = true;
      break;
    }
  }
  // A stranger: the real site's bytes only, for as long as both talk.
  guard.reset();
  cancel();
  auto relayGuard = net::SetupContextForConns(ctx, {conn, s->site});
  if (!clientEnded) co_await Blind(s->site, std::move(client), std::move(rec));
  co_await WaitSiteDone(s);
  conn->Close();
  s->site->Close();
  Result<void> r = Fail(ErrRelayedToFallback());
  relayGuard(&r);
  co_return Fail(r.error());
}

}  // namespace zarvo::tlsengine::restls
