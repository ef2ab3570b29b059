/*
 * Implements the routes of the rendezvous and the state behind them. A server registers a realm,
 * gets a session token, keeps the session alive with heartbeats and reads its event stream; a
 * client's connect queues a "punch" event there and waits until the server answers with the same
 * nonce or the wait runs out. One mutex, mu_, guards the maps and the changing parts of each
 * session and is never held across a co_await. Whoever changes something a waiter looks at calls
 * the session's notifier, and the waiter then reads the state again under the lock.
 */
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <re2/re2.h>

#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/netip/netip.h"
#include "engine/common/text/format.h"
#include "engine/common/value/json.h"
#include "engine/listener/hysteria2_realm/hysteria2_realm.h"
#include "engine/log/log.h"

namespace zarvo::hysteria2_realm {

using net::Task;

namespace {

constexpr std::string_view kTag = "[RealmServer] ";
// The 60 repeats kTTLSeconds as text, as does the answer of Register; the three have to change
// together.
constexpr std::string_view kTTLBody = "{\"ttl\":60}";

// Both texts are quoted as JSON because a message may repeat client input, such as an address that
// did not parse.
Reply Err(int status, std::string code, std::string message) {
  return Reply{status, "{\"error\":" + value::QuoteJSON(code) + ",\"message\":" + value::QuoteJSON(message) + "}"};
}

std::string JSONList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    // Two appends, not ("," + quoted): GCC 12 at -O3 reports the
    // temporary's concatenation as an overlapping copy (-Wrestrict), a
    // false report that stops the release build.
    if (i) s += ',';
    s += value::QuoteJSON(v[i]);
  }
  return s + "]";
}

// The body, at most kMaxBody bytes; nothing past the limit or on a read
// failure.
Task<std::optional<std::string>> ReadBody(http::ServerRequest* req) {
  std::string body;
  // The limit is tested after each piece of up to 1,024 bytes, so a body of exactly 4,096 bytes
  // passes and at most 5,120 are ever held.
  std::vector<uint8_t> buf(1024);
  for (;;) {
    auto n = co_await req->ReadBody(buf);
    if (!n) {
      if (Is(n.error(), errs::EOF_())) co_return body;
      co_return std::nullopt;
    }
    body.append(reinterpret_cast<const char*>(buf.data()), *n);
    if (body.size() > kMaxBody) co_return std::nullopt;
  }
}

// Takes the optional from ReadBody as it is, so a body that was too long or could not be read ends
// in the same "invalid json" answer as a malformed one. Arrays and plain values are refused too.
std::optional<value::Value> JSONObject(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  auto v = value::ParseJSON(*body);
  if (!v || !v->IsMapping()) return std::nullopt;
  return *v;
}

// The address list check; its failure text, or nothing.
std::optional<std::string> CheckAddresses(const value::Value* v, std::vector<std::string>* out) {
  if (!v || v->IsNull()) return "at least one address required";
  if (!v->IsSequence()) return "invalid json";
  const auto& seq = v->AsSequence();
  if (seq.empty()) return "at least one address required";
  if (seq.size() > kMaxAddresses) return text::Sprintf("too many addresses (max %d)", int(kMaxAddresses));
  // Entries are stored as the sender wrote them, not in a normalised form. A bad entry leaves the
  // earlier ones in out, so callers must drop the list when a text is returned.
  for (const auto& a : seq) {
    if (!a.IsString()) return "invalid json";
    if (!netip::ParseAddrPort(a.AsString())) return text::Sprintf("invalid address: %s", a.AsString());
    out->push_back(a.AsString());
  }
  return std::nullopt;
}

// Returns the failure text, or nothing when v is fine. Case is kept: a nonce sent with upper-case
// digits must be answered with the same letters, since it is looked up as a plain string.
std::optional<std::string> CheckHex(std::string_view field, const std::string& v, size_t n) {
  if (v.size() != n) return text::Sprintf("%s must be %d hex characters", field, int(n));
  for (char c : v)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return text::Sprintf("%s must be valid hex", field);
  return std::nullopt;
}

// A missing field and one of another type both become an empty string, which CheckHex then refuses
// for its length.
std::string StringField(const value::Value& obj, std::string_view key) {
  const auto* v = obj.Find(key);
  return v && v->IsString() ? v->AsString() : std::string();
}

// Length first, then the bytes in constant time.
bool SameToken(std::string_view a, std::string_view b) {
  // The comparison reads a.size() bytes from both sides, so the length test has to stand in front
  // of it.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string RandToken() {
  uint8_t b[16];
  RAND_bytes(b, sizeof b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  // High half first: the byte 0x3f gives "3f", and 16 bytes give 32 characters.
  for (uint8_t x : b) {
    s += kHex[x >> 4];
    s += kHex[x & 15];
  }
  return s;
}

// Gives one spelling per address, with an IPv4 address mapped into IPv6 reduced to plain IPv4, so
// that a client counts once in ipCounts_ however it is written. Empty when host is not an address.
std::string Canonical(std::string_view host) {
  auto ip = netip::ParseAddr(host);
  if (!ip) return std::string();
  return ip->Unmap().ToString();
}

// The scheme is matched exactly, case and single space included. Anything else yields an empty
// token, which matches no session, as session ids have 32 characters.
std::string Bearer(const http::ServerRequest& req) {
  const std::string v = req.Get("Authorization");
  if (v.rfind("Bearer ", 0) != 0) return std::string();
  return v.substr(7);
}

}  // namespace

// One connect attempt's mailbox, guarded by mu_. The waiting Connect holds its own pointer, so an
// answer or a closing still reaches it after the entry has left the pending table.
struct Service::Slot {
  std::optional<std::vector<std::string>> addresses;
  bool closed = false;
};

// One registration. id, realmID and clientIP are filled in before the session enters the maps and
// stay fixed, so the log calls read them without the lock; clientIP must match the key counted in
// ipCounts_, or the count would not come down again. The other fields, except the notifier, are
// used under mu_.
struct Service::Session {
  std::string id, realmID, clientIP;
  std::vector<std::string> addresses;
  std::chrono::steady_clock::time_point expires;
  std::deque<std::pair<std::string, std::string>> events;
  bool closed = false;
  std::map<std::string, std::shared_ptr<Slot>> pending;
  // Wakes the event stream and the waiting connects (events, answers, end).
  async::Notifier changed;
};

Service::Service(Options o) : opt_(std::move(o)) {}
Service::~Service() = default;

Result<std::shared_ptr<Service>> Service::New(Options o) {
  const std::string pattern = o.Pattern.empty() ? std::string(kDefaultRealmNamePattern) : o.Pattern;
  auto re = std::make_unique<re2::RE2>(pattern, re2::RE2::Quiet);
  if (!re->ok())
    return Fail(text::Errorf("invalid realm name pattern %q: %v", pattern, "error parsing regexp: " + re->error()));
  // The constructor is private, which rules out make_shared. The object has to be in a shared_ptr
  // before Handler is called, because that uses weak_from_this.
  auto s = std::shared_ptr<Service>(new Service(std::move(o)));
  s->pattern_ = std::move(re);
  return s;
}

size_t Service::Sessions() const {
  std::lock_guard lk(mu_);
  return sessions_.size();
}

std::string Service::ClientIP(const http::ServerRequest& req) const {
  if (!opt_.ProxyHeader.empty()) {
    std::string v = req.Get(opt_.ProxyHeader);
    if (!v.empty()) {
      // Of a list only the first entry counts, cut of spaces and of a port if it has one. If no
      // address comes out of it, the connection's own remote address is used instead.
      v = v.substr(0, v.find(','));
      const auto b = v.find_first_not_of(' '), e = v.find_last_not_of(' ');
      v = b == std::string::npos ? std::string() : v.substr(b, e - b + 1);
      if (auto hp = netip::SplitHostPort(v)) v = hp->host;
      if (auto c = Canonical(v); !c.empty()) return c;
    }
  }
  std::string host = req.RemoteAddr;
  if (auto hp = netip::SplitHostPort(host)) host = hp->host;
  if (auto c = Canonical(host); !c.empty()) return c;
  return host;
}

bool Service::RealmTokenOK(const http::ServerRequest& req) const {
  // With no token configured, every register and connect is refused; an empty token never matches
  // an empty header.
  return !opt_.Token.empty() && SameToken(Bearer(req), opt_.Token);
}

Service::SessionPtr Service::SessionByToken(const http::ServerRequest& req, const std::string& realm) {
  const std::string token = Bearer(req);
  std::lock_guard lk(mu_);
  // The map's own lookup is by value; the token was presented in full.
  auto it = sessions_.find(token);
  if (it == sessions_.end() || !SameToken(it->first, token)) return nullptr;
  auto s = it->second;
  // A session past its lifetime is refused even if the reaper has not removed it yet; at the exact
  // moment of expiry it still counts. The lock is gone when the caller gets the pointer, so a
  // caller that changes the session later must look at closed again under mu_.
  if (s->closed || s->expires < opt_.Clock.Now() || s->realmID != realm) return nullptr;
  return s;
}

bool Service::SendEvent(const SessionPtr& s, std::string kind, std::string data) {
  {
    std::lock_guard lk(mu_);
    // The queue fills whether or not a stream is reading it: with none open, 16 heartbeats leave
    // 16 acknowledgements, and the next connect is turned away with 503.
    if (s->closed || s->events.size() >= kEventQueue) return false;
    s->events.emplace_back(std::move(kind), std::move(data));
  }
  s->changed.Notify();
  return true;
}

// The caller holds mu_ and passes a pointer of its own, not a reference into realms_ or sessions_,
// as the erasing here would destroy that one. Ending a session twice does nothing, so the per-IP
// count drops once per session.
void Service::EndLocked(const SessionPtr& s) {
  if (s->closed) return;
  s->closed = true;
  auto r = realms_.find(s->realmID);
  if (r != realms_.end() && r->second == s) realms_.erase(r);
  if (sessions_.erase(s->id)) {
    auto c = ipCounts_.find(s->clientIP);
    if (c != ipCounts_.end() && --c->second <= 0) ipCounts_.erase(c);
  }
  // Each waiting connect is told through its slot, since the table that led to it is emptied next.
  for (auto& [nonce, slot] : s->pending) slot->closed = true;
  s->pending.clear();
  s->changed.Notify();
}

int Service::Reap() {
  // Collected first and ended afterwards, because EndLocked erases from the very map this loop
  // walks.
  std::vector<SessionPtr> expired;
  {
    std::lock_guard lk(mu_);
    const auto now = opt_.Clock.Now();
    for (auto& [id, s] : sessions_)
      if (s->expires < now) expired.push_back(s);
  }
  int n = 0;
  for (auto& s : expired) {
    std::lock_guard lk(mu_);
    // The lock was released in between, so a heartbeat may have renewed the session or a
    // deregister ended it; both are left alone and not counted.
    if (s->closed || !(s->expires < opt_.Clock.Now())) continue;
    EndLocked(s);
    ++n;
    log::Debugln("%ssession expired realm=%s remote=%s", kTag, s->realmID, s->clientIP);
  }
  return n;
}

http::Handler Service::Handler() {
  std::weak_ptr<Service> weak = weak_from_this();
  // The lambda is not a coroutine itself: it hands the weak pointer to Entry by value, so the
  // coroutine keeps its own copy and does not depend on the lambda's captures.
  return [weak](http::ServerRequest& req, http::ResponseWriter& w) { return Entry(weak, &req, &w); };
}

Task<void> Service::Entry(std::weak_ptr<Service> weak, http::ServerRequest* req, http::ResponseWriter* w) {
  // Held until the request is answered, so the Service outlives every suspended route, and the raw
  // this used inside them stays valid.
  auto self = weak.lock();
  if (!self) co_return;
  auto reply = co_await self->Route(req, w);
  if (reply.status == 0) co_return;  // streamed, or nobody to answer
  if (reply.status == 204) {
    w->WriteHeader(204);
    // There is no body whose writing would send the header, so it is flushed.
    auto f = w->Flush();
    (void)co_await std::move(f);
    co_return;
  }
  w->Headers().emplace_back("Content-Type", "application/json");
  w->WriteHeader(reply.status);
  reply.body += '\n';
  auto wr = w->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(reply.body.data()), reply.body.size()));
  (void)co_await std::move(wr);
}

Task<Reply> Service::Route(http::ServerRequest* req, http::ResponseWriter* w) {
  // Routes: /v1/{id}, /v1/{id}/events|heartbeat|connect, /v1/{id}/connects/{nonce}.
  std::vector<std::string> seg;
  if (req->Path.rfind("/v1/", 0) == 0) {
    // "/v1/home/connects/ab" splits into home, connects and ab. A trailing or doubled slash yields
    // an empty segment, which makes the path unknown (404).
    std::string_view rest = std::string_view(req->Path).substr(4);
    size_t from = 0;
    for (;;) {
      const size_t to = rest.find('/', from);
      seg.emplace_back(rest.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
      if (to == std::string_view::npos) break;
      from = to + 1;
    }
  }
  enum class Kind { None, Realm, Events, Heartbeat, Connect, Connects } route = Kind::None;
  bool valid = !seg.empty();
  for (const auto& x : seg) valid = valid && !x.empty();
  if (valid) {
    if (seg.size() == 1)
      route = Kind::Realm;
    else if (seg.size() == 2 && seg[1] == "events")
      route = Kind::Events;
    else if (seg.size() == 2 && seg[1] == "heartbeat")
      route = Kind::Heartbeat;
    else if (seg.size() == 2 && seg[1] == "connect")
      route = Kind::Connect;
    else if (seg.size() == 3 && seg[1] == "connects")
      route = Kind::Connects;
  }
  if (route == Kind::None) co_return Err(404, "not_found", "unknown path");
  const std::string& m = req->Method;
  const bool allowed = route == Kind::Realm    ? (m == "POST" || m == "DELETE")
                       : route == Kind::Events ? m == "GET"
                                               : m == "POST";
  if (!allowed) co_return Err(405, "bad_request", "method not allowed");
  // The realm name before anything else, credentials included.
  if (!re2::RE2::PartialMatch(seg[0], *pattern_)) co_return Err(400, "bad_request", "invalid realm name");
  switch (route) {
    case Kind::Realm:
      if (m == "POST") co_return co_await Register(req, w, seg[0]);
      co_return co_await Deregister(req, w, seg[0]);
    case Kind::Events:
      co_return co_await Events(req, w, seg[0]);
    case Kind::Heartbeat:
      co_return co_await Heartbeat(req, w, seg[0]);
    case Kind::Connect:
      co_return co_await Connect(req, w, seg[0]);
    case Kind::Connects:
      co_return co_await ConnectResponse(req, w, seg[0], seg[2]);
    case Kind::None:
      break;
  }
  co_return Reply{};
}

Task<Reply> Service::Register(http::ServerRequest* req, http::ResponseWriter*, std::string realm) {
  const std::string ip = ClientIP(*req);
  // The token is checked before the body is read, so a refused caller cannot make the server
  // collect one.
  if (!RealmTokenOK(*req)) {
    log::Debugln("%sregister unauthorized realm=%s remote=%s", kTag, realm, ip);
    co_return Err(401, "invalid_token", "invalid realm token");
  }
  auto body = co_await ReadBody(req);
  auto obj = JSONObject(body);
  if (!obj) co_return Err(400, "bad_request", "invalid json");
  std::vector<std::string> addrs;
  if (auto e = CheckAddresses(obj->Find("addresses"), &addrs)) co_return Err(400, "bad_request", *e);
  auto s = std::make_shared<Session>();
  enum { Taken, Global, PerIP, Fine } outcome = Fine;
  {
    // Checks and insertion share one lock, so two requests cannot both take a name or the last
    // free place. A limit of 0 is off; with MaxRealmsPerIP at 1, a second realm from the same
    // address finds a count of 1 and gets 429. An expired session keeps its name taken until the
    // reaper ends it.
    std::lock_guard lk(mu_);
    auto c = ipCounts_.find(ip);
    if (realms_.count(realm))
      outcome = Taken;
    else if (opt_.MaxRealms > 0 && int(realms_.size()) >= opt_.MaxRealms)
      outcome = Global;
    else if (opt_.MaxRealmsPerIP > 0 && c != ipCounts_.end() && c->second >= opt_.MaxRealmsPerIP)
      outcome = PerIP;
    if (outcome == Fine) {
      s->id = RandToken();
      s->realmID = realm;
      s->addresses = addrs;
      s->expires = opt_.Clock.Now() + std::chrono::seconds(kTTLSeconds);
      s->clientIP = ip;
      realms_[realm] = s;
      sessions_[s->id] = s;
      ++ipCounts_[ip];
    }
  }
  switch (outcome) {
    case Taken:
      log::Debugln("%sregister conflict realm=%s remote=%s", kTag, realm, ip);
      co_return Err(409, "realm_taken", "realm already registered");
    case Global:
      log::Debugln("%sregister rejected (global limit) realm=%s remote=%s", kTag, realm, ip);
      co_return Err(429, "realm_limit_reached", "global realm limit reached");
    case PerIP:
      log::Debugln("%sregister rejected (per-ip limit) realm=%s remote=%s", kTag, realm, ip);
      co_return Err(429, "ip_limit_reached", "per-ip realm limit reached");
    case Fine:
      break;
  }
  log::Debugln("%sregistered realm=%s remote=%s addresses=%d", kTag, realm, ip, int(addrs.size()));
  co_return Reply{200, "{\"session_id\":" + value::QuoteJSON(s->id) + ",\"ttl\":60}"};
}

Task<Reply> Service::Deregister(http::ServerRequest* req, http::ResponseWriter*, std::string realm) {
  const std::string ip = ClientIP(*req);
  auto s = SessionByToken(*req, realm);
  if (!s) {
    log::Debugln("%sderegister unauthorized realm=%s remote=%s", kTag, realm, ip);
    co_return Err(401, "invalid_token", "invalid session token");
  }
  {
    std::lock_guard lk(mu_);
    // The session may have ended since the lookup; EndLocked then does nothing and the answer is
    // still 204.
    EndLocked(s);
  }
  log::Debugln("%sderegistered realm=%s remote=%s", kTag, realm, ip);
  co_return Reply{204, ""};
}

Task<Reply> Service::Heartbeat(http::ServerRequest* req, http::ResponseWriter*, std::string realm) {
  const std::string ip = ClientIP(*req);
  auto s = SessionByToken(*req, realm);
  if (!s) {
    log::Debugln("%sheartbeat unauthorized realm=%s remote=%s", kTag, realm, ip);
    co_return Err(401, "invalid_token", "invalid session token");
  }
  auto body = co_await ReadBody(req);
  std::optional<std::vector<std::string>> addrs;
  if (!body) co_return Err(400, "bad_request", "invalid json");
  // An empty body only renews the lifetime. So does an object whose addresses are absent or null,
  // while an empty list is an error and renews nothing.
  if (!body->empty()) {
    auto obj = JSONObject(body);
    if (!obj) co_return Err(400, "bad_request", "invalid json");
    const auto* a = obj->Find("addresses");
    if (a && !a->IsNull()) {
      addrs.emplace();
      if (auto e = CheckAddresses(a, &*addrs)) co_return Err(400, "bad_request", *e);
    }
  }
  bool closed = false;
  {
    std::lock_guard lk(mu_);
    // Looked at again because the session could have ended while the body was being read; renewing
    // it then would report success for a realm no longer in the maps.
    closed = s->closed;
    if (!closed) {
      s->expires = opt_.Clock.Now() + std::chrono::seconds(kTTLSeconds);
      if (addrs) s->addresses = *addrs;
    }
  }
  if (closed) {
    log::Debugln("%sheartbeat closed realm=%s remote=%s", kTag, realm, ip);
    co_return Err(401, "invalid_token", "invalid session token");
  }
  // A full queue costs only the acknowledgement event; the lifetime is already extended and the
  // request still succeeds.
  if (!SendEvent(s, "heartbeat_ack", std::string(kTTLBody)))
    log::Debugln("%sheartbeat ack dropped realm=%s remote=%s", kTag, realm, ip);
  log::Debugln("%sheartbeat realm=%s remote=%s addressesUpdated=%t", kTag, realm, ip, addrs.has_value());
  co_return Reply{200, std::string(kTTLBody)};
}

Task<Reply> Service::Events(http::ServerRequest* req, http::ResponseWriter* w, std::string realm) {
  const std::string ip = ClientIP(*req);
  auto s = SessionByToken(*req, realm);
  if (!s) {
    log::Debugln("%sevents unauthorized realm=%s remote=%s", kTag, realm, ip);
    co_return Err(401, "invalid_token", "invalid session token");
  }
  w->Headers().emplace_back("Content-Type", "text/event-stream");
  w->Headers().emplace_back("Cache-Control", "no-cache");
  w->Headers().emplace_back("Connection", "keep-alive");
  w->WriteHeader(200);
  // Sends the header now, so the server sees its stream open before the first event exists.
  auto head = w->Flush();
  (void)co_await std::move(head);
  log::Debugln("%sevents connected realm=%s remote=%s", kTag, realm, ip);
  auto ctx = req->Context();
  // The loop waits on the session's notifier alone, so the end of the request has to be turned
  // into a notification, or the wait would outlast the client.
  auto wake = ctx.OnDone([s] { s->changed.Notify(); });
  for (;;) {
    // Read before the state: a Notify that falls between the look at the queue and the Wait then
    // shows as a newer generation and is not missed.
    const uint64_t gen = s->changed.Generation();
    std::optional<std::pair<std::string, std::string>> ev;
    bool closed = false;
    {
      std::lock_guard lk(mu_);
      if (!s->events.empty()) {
        // Each event is taken out by one stream, so two streams on one session share the events
        // between them. Queued events go out before closed is looked at, and a closed session
        // accepts no new ones, so the stream drains and then ends.
        ev = std::move(s->events.front());
        s->events.pop_front();
      }
      closed = s->closed;
    }
    if (ev) {
      const std::string line = text::Sprintf("event: %s\ndata: %s\n\n", ev->first, ev->second);
      // A failed write does not end the stream; the request's end does.
      auto wr = w->Write(net::ConstBytes(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
      (void)co_await std::move(wr);
      auto f = w->Flush();
      (void)co_await std::move(f);
      continue;
    }
    if (closed) {
      log::Debugln("%sevents closed realm=%s remote=%s", kTag, realm, ip);
      co_return Reply{};
    }
    if (ctx.Err()) {
      log::Debugln("%sevents disconnected realm=%s remote=%s", kTag, realm, ip);
      co_return Reply{};
    }
    if (!co_await s->changed.Wait(gen)) co_return Reply{};
  }
}

Task<Reply> Service::Connect(http::ServerRequest* req, http::ResponseWriter*, std::string realm) {
  const std::string ip = ClientIP(*req);
  if (!RealmTokenOK(*req)) {
    log::Debugln("%sconnect unauthorized realm=%s remote=%s", kTag, realm, ip);
    co_return Err(401, "invalid_token", "invalid realm token");
  }
  auto body = co_await ReadBody(req);
  auto obj = JSONObject(body);
  if (!obj) co_return Err(400, "bad_request", "invalid json");
  std::vector<std::string> clientAddrs;
  if (auto e = CheckAddresses(obj->Find("addresses"), &clientAddrs))
    co_return Err(400, "bad_request", *e);
  const std::string nonce = StringField(*obj, "nonce"), obfs = StringField(*obj, "obfs");
  if (auto e = CheckHex("nonce", nonce, 32)) co_return Err(400, "bad_request", *e);
  if (auto e = CheckHex("obfs", obfs, 64)) co_return Err(400, "bad_request", *e);
  SessionPtr s;
  std::vector<std::string> registered;
  std::shared_ptr<Slot> slot;
  bool limited = false;
  {
    // Lookup, limit and reservation happen under one lock. A nonce already pending is refused like
    // a full table, since replacing its slot would leave the first attempt without an answer.
    std::lock_guard lk(mu_);
    auto it = realms_.find(realm);
    if (it != realms_.end() && !it->second->closed && !(opt_.Clock.Now() > it->second->expires)) {
      s = it->second;
      registered = s->addresses;
      if (s->pending.size() >= kMaxPending || s->pending.count(nonce)) {
        limited = true;
      } else {
        slot = std::make_shared<Slot>();
        s->pending[nonce] = slot;
      }
    }
  }
  if (!s) {
    log::Debugln("%sconnect realm not found realm=%s remote=%s", kTag, realm, ip);
    co_return Err(404, "realm_not_found", "realm not registered");
  }
  if (limited) {
    log::Debugln("%sconnect rate limited (pending) realm=%s remote=%s", kTag, realm, ip);
    co_return Err(503, "rate_limited", "too many in-flight connect attempts");
  }
  // Whatever happens from here, the attempt leaves the session's table.
  struct Cancel {
    Service* svc;
    SessionPtr s;
    std::string nonce;
    std::shared_ptr<Slot> slot;
    ~Cancel() {
      std::lock_guard lk(svc->mu_);
      auto it = s->pending.find(nonce);
      if (it != s->pending.end() && it->second == slot) s->pending.erase(it);
    }
  } cancel{this, s, nonce, slot};
  const std::string punch = "{\"addresses\":" + JSONList(clientAddrs) + ",\"nonce\":" + value::QuoteJSON(nonce) +
                            ",\"obfs\":" + value::QuoteJSON(obfs) + "}";
  // The slot is in the table before the event goes out; the other way round, a quick server could
  // answer a nonce not yet known and get 404.
  if (!SendEvent(s, "punch", punch)) {
    log::Debugln("%sconnect rate limited realm=%s remote=%s", kTag, realm, ip);
    co_return Err(503, "rate_limited", "server event buffer full");
  }
  log::Debugln("%sconnect notified realm=%s remote=%s", kTag, realm, ip);
  // The timer is a child of the request's context, so it also ends when the client leaves. Each
  // way out of the loop below calls stop.
  auto [timer, stop] = async::WithTimeout(req->Context(), opt_.Clock.ConnectWait);
  auto wake = timer.OnDone([s] { s->changed.Notify(); });
  // The addresses known at lookup are the fallback: if the server stays silent, the client still
  // gets them with status 200.
  std::vector<std::string> answer = registered;
  for (;;) {
    // The notifier is shared by the whole session, so other attempts and heartbeats wake this loop
    // too; each round therefore reads its own slot again.
    const uint64_t gen = s->changed.Generation();
    std::optional<std::vector<std::string>> fresh;
    bool slotClosed = false, sessionClosed = false;
    {
      std::lock_guard lk(mu_);
      fresh = slot->addresses;
      slotClosed = slot->closed;
      sessionClosed = s->closed;
    }
    // An answer is looked at first, so one that arrived together with the session's end or the
    // timeout is still used.
    if (fresh) {
      if (!fresh->empty()) {
        answer = *fresh;
        log::Debugln("%sconnect fresh addresses realm=%s remote=%s", kTag, realm, ip);
      }
      break;
    }
    if (slotClosed || sessionClosed) {
      stop();
      co_return Err(404, "realm_not_found", "realm not registered");
    }
    // Tested before the timer, which reports an error in this case as well; the reverse order
    // would treat a departed client as a timeout.
    if (req->Context().Err()) {
      stop();
      log::Debugln("%sconnect canceled realm=%s remote=%s", kTag, realm, ip);
      co_return Reply{};
    }
    if (timer.Err()) {
      log::Debugln("%sconnect response timed out realm=%s remote=%s", kTag, realm, ip);
      break;
    }
    if (!co_await s->changed.Wait(gen)) break;
  }
  stop();
  log::Debugln("%sconnect realm=%s remote=%s clientAddresses=%d serverAddresses=%d", kTag, realm, ip,
               int(clientAddrs.size()), int(answer.size()));
  co_return Reply{200, "{\"addresses\":" + JSONList(answer) + ",\"nonce\":" + value::QuoteJSON(nonce) +
                           ",\"obfs\":" + value::QuoteJSON(obfs) + "}"};
}

Task<Reply> Service::ConnectResponse(http::ServerRequest* req, http::ResponseWriter*, std::string realm,
                                     std::string nonce) {
  const std::string ip = ClientIP(*req);
  // The nonce's form before the credential.
  if (auto e = CheckHex("nonce", nonce, 32)) co_return Err(400, "bad_request", *e);
  auto s = SessionByToken(*req, realm);
  if (!s) {
    log::Debugln("%sconnect-response unauthorized realm=%s remote=%s", kTag, realm, ip);
    co_return Err(401, "invalid_token", "invalid session token");
  }
  auto body = co_await ReadBody(req);
  auto obj = JSONObject(body);
  if (!obj) co_return Err(400, "bad_request", "invalid json");
  std::vector<std::string> addrs;
  if (auto e = CheckAddresses(obj->Find("addresses"), &addrs)) co_return Err(400, "bad_request", *e);
  bool delivered = false;
  {
    std::lock_guard lk(mu_);
    auto it = s->pending.find(nonce);
    // Checked again after the body was read: the session may have ended, or the connect may have
    // timed out and removed its entry. Erasing the entry makes a second answer to the same nonce a
    // 404, and the waiting Connect still sees the addresses through its own pointer to the slot.
    if (!s->closed && it != s->pending.end()) {
      it->second->addresses = addrs;
      s->pending.erase(it);
      delivered = true;
    }
  }
  if (!delivered) {
    log::Debugln("%sconnect-response no pending realm=%s remote=%s nonce=%s", kTag, realm, ip, nonce);
    co_return Err(404, "attempt_not_found", "no pending attempt for nonce");
  }
  s->changed.Notify();
  log::Debugln("%sconnect-response delivered realm=%s remote=%s", kTag, realm, ip);
  co_return Reply{204, ""};
}

}  // namespace zarvo::hysteria2_realm
