/*
 * Lets a client and a server behind NATs find each other through a rendezvous server and open a
 * direct UDP path. Both sides wrap their UDP sockets in RealmConn, which keeps STUN answers and
 * punch packets for this code and passes other datagrams to its reader. RealmConnect learns its
 * public addresses, posts them with a nonce and a key, then punches towards the addresses in the
 * reply. RealmAgent registers the server's addresses, sends heartbeats, follows an event stream
 * and answers a punch event with fresh addresses and punches of its own. The agent's tasks share
 * the session under mu_, and RealmConn's own lock guards the answers and punch attempts it has
 * collected.
 */
#include "engine/transport/hysteria2/realm.h"

#include <blake2.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/common/async/runtime.h"
#include "engine/common/async/timeout.h"
#include "engine/common/text/format.h"
#include "engine/common/url/url.h"
#include "engine/common/value/json.h"
#include "engine/component/ca/ca.h"
#include "engine/log/log.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::hysteria2 {

using async::Task;

namespace {

// In STUN the response class sits in bits 0x0100 and 0x0010, so success is the request type plus
// 0x0100 and error is the request type plus 0x0110.
constexpr uint16_t kBindingRequest = 0x0001, kBindingSuccess = 0x0101, kBindingError = 0x0111;
constexpr uint16_t kAttrMappedAddress = 0x0001, kAttrXorMappedAddress = 0x0020;
// Hashed ahead of the nonce and salt in PunchTag; both peers must use the same bytes or neither
// recognises the other's punches.
constexpr std::string_view kPunchLabel = "hysteria2 punch";
constexpr size_t kMaxAddresses = 8;                      // what the rendezvous server takes
constexpr size_t kMaxReply = 64 << 10;                   // a JSON answer read at most
constexpr size_t kMaxEventLine = 16 << 10;               // an event stream line (and event) read at most
constexpr auto kCallTimeout = std::chrono::seconds(15);  // above the server's 10 s connect wait
constexpr std::string_view kTag = "[Hysteria2] realm: ";

uint16_t Be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
// The casts come before the shifts because a plain byte promotes to int, where a top byte of 0x80
// or more would be shifted into the sign bit.
uint32_t Be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// One draw gives eight bytes, low byte first. For n = 12 it draws twice and discards the upper
// four bytes of the second value.
void Fill(const RandomSource& random, uint8_t* out, size_t n) {
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t r = random();
    for (size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = uint8_t(r >> (8 * j));
  }
}

std::vector<uint8_t> RandomBytes(const RandomSource& random, size_t n) {
  std::vector<uint8_t> b(n);
  Fill(random, b.data(), n);
  return b;
}

std::string JSONList(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ',';
    s += value::QuoteJSON(v[i]);
  }
  s += ']';
  return s;
}

std::string AddressesBody(const std::vector<std::string>& v) { return "{\"addresses\":" + JSONList(v) + "}"; }

// The "addresses" of a JSON answer; unparsable entries left out.
std::vector<std::string> AddressesOf(const value::Value& obj) {
  std::vector<std::string> out;
  const auto* a = obj.Find("addresses");
  if (!a || !a->IsSequence()) return out;
  // Entries are kept as text but have been parsed once, so a caller may parse them again without
  // checking; RealmConnect relies on that.
  for (const auto& x : a->AsSequence())
    if (x.IsString() && netip::ParseAddrPort(x.AsString())) out.push_back(x.AsString());
  return out;
}

// A missing key and a value of another type both come back as an empty string, so callers need one
// test.
std::string StringOf(const value::Value& obj, std::string_view key) {
  const auto* v = obj.Find(key);
  return v && v->IsString() ? v->AsString() : std::string();
}

// Keeps the order of first appearance. A duplicate, or anything after the eighth entry, is dropped
// silently.
void AddUnique(std::vector<std::string>& v, std::string s) {
  if (v.size() < kMaxAddresses && std::find(v.begin(), v.end(), s) == v.end()) v.push_back(std::move(s));
}

// ---- HTTP -------------------------------------------------------------------

struct Answer {
  int status = 0;
  std::string body;
  // The body as a JSON object; a null value when it is not one.
  value::Value Object() const {
    auto v = value::ParseJSON(body);
    if (!v || !v->IsMapping()) return nullptr;
    return *v;
  }
  // "%d %s": the status and the server's message.
  std::string Describe() const {
    // A 404 with {"message":"no realm"} reads "404 no realm"; a body that is not a JSON object, or
    // has no message, leaves just "404".
    auto o = Object();
    std::string m = o.IsMapping() ? StringOf(o, "message") : std::string();
    return m.empty() ? std::to_string(status) : std::to_string(status) + " " + m;
  }
};

// Ends a derived context when the scope does (its timer goes with it).
struct EndOnExit {
  // Being a destructor, it also runs on every early co_return of the coroutine that holds it.
  async::CancelFunc f;
  ~EndOnExit() { f(); }
};

// One request of the API: method, the path after /v1/{realm}, the bearer
// token and a JSON body.
struct Exchange {
  // The suffix is empty for the realm itself or starts with a slash. The token is the realm's own
  // for registering and connecting, and the session ID for calls made on behalf of a registration.
  std::string method, suffix, token;
  std::optional<std::string> body;
};

Result<http::RTRequest> Request(const RealmConfig& cfg, async::Context ctx, Exchange x) {
  auto u = url::Parse(cfg.ServerURL);
  if (!u) return Fail(text::Errorf("parse realm server URL: %s", u.error().Text()));
  // Trailing slashes go so that the join below yields one: a base path "/base/" with realm "r1"
  // and suffix "/connect" gives "/base/v1/r1/connect".
  std::string prefix = u->path;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  http::RTRequest r;
  r.ctx = std::move(ctx);
  r.method = std::move(x.method);
  r.host = u->host;
  // The name is escaped: a realm-id from a share link cannot steer the path.
  r.target = prefix + "/v1/" + url::PathEscape(cfg.RealmID) + x.suffix;
  r.header.emplace_back("Authorization", "Bearer " + x.token);
  if (x.body) {
    r.header.emplace_back("Content-Type", "application/json");
    // The size has to be taken before the next line moves the body away.
    r.contentLength = int64_t(x.body->size());
    r.body = http::BytesBody(std::move(*x.body));
  }
  return r;
}

// Arguments are taken by value because the coroutine may still be suspended after the caller's
// temporaries are gone.
Task<Result<Answer>> Call(RealmConfig cfg, async::Context ctx, Exchange x) {
  // The deadline travels in the request's own context and is derived from ctx, so cancelling the
  // caller ends the exchange as well.
  auto [c, cancel] = async::WithTimeout(ctx, kCallTimeout);
  EndOnExit end{cancel};
  auto req = Request(cfg, c, std::move(x));
  if (!req) co_return Fail(req.error());
  auto rt = cfg.HTTP;
  auto resp = co_await rt->RoundTrip(std::move(*req));
  if (!resp) co_return Fail(resp.error());
  Answer a;
  a.status = resp->StatusCode;
  std::vector<uint8_t> buf(4096);
  for (;;) {
    auto n = co_await resp->Body->Read(buf);
    // The end of the body and a read error are treated alike: the status is returned with whatever
    // arrived, and a truncated JSON text then shows up as a null Object().
    if (!n) break;
    a.body.append(reinterpret_cast<const char*>(buf.data()), *n);
    // Tested after the append, so the body can pass the limit by one buffer at most: 65536 + 4096
    // bytes.
    if (a.body.size() > kMaxReply) break;
  }
  resp->Body->Close();
  co_return a;
}

// ---- STUN through a realm socket ------------------------------------------------

// One STUN server's address, resolved (IP literals need no lookup).
Task<std::optional<netip::AddrPort>> STUNServer(async::Context ctx, RealmConfig cfg, std::string s) {
  // An entry that does not split into host and port is taken whole as the host, with STUN's
  // standard port.
  std::string host = s, port = "3478";
  if (auto hp = netip::SplitHostPort(s)) {
    host = hp->host;
    port = hp->port;
  }
  // atoi gives 0 for text that is not a number, so the range test below refuses that along with a
  // real 0.
  const int p = std::atoi(port.c_str());
  if (p <= 0 || p > 65535) co_return std::nullopt;
  if (auto ip = netip::ParseAddr(host)) co_return netip::AddrPort(ip->Unmap(), uint16_t(p));
  if (!cfg.Lookup) co_return std::nullopt;
  auto ips = co_await cfg.Lookup(ctx, host);
  if (!ips || ips->empty()) {
    log::Debugln("%sstun server %s: %s", kTag, s, ips ? std::string("no address") : ips.error().Text());
    co_return std::nullopt;
  }
  // A name with several addresses is tried at the first one.
  co_return netip::AddrPort(ips->front().Unmap(), uint16_t(p));
}

// Reads (and drops) what the socket gets until done() or the time is up:
// the client's socket before QUIC owns it.
Task<void> PumpUntil(RealmConnPtr rc, std::chrono::nanoseconds d, std::function<bool()> done) {
  // The end is fixed once, so unrelated datagrams arriving meanwhile cannot stretch the wait; each
  // read gets just the time that is left.
  const auto until = std::chrono::steady_clock::now() + d;
  std::vector<uint8_t> buf(2048);
  // Tested before the first read, so an answer already collected returns without touching the
  // socket.
  while (!done()) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) co_return;
    auto read = rc->ReadOne(buf);
    auto r =
        co_await async::Timeout(std::chrono::duration_cast<async::Clock::duration>(left), std::move(read));
    // A timeout goes round again: done() gets a last look, then the time check ends the loop.
    // Other errors end the wait at once.
    if (!r && !Is(r.error(), errs::DeadlineExceeded())) co_return;  // the socket failed
  }
}

// Waits for what the socket's reader (the QUIC endpoint) takes out.
Task<void> AwaitUntil(RealmConnPtr rc, async::Context ctx, std::chrono::nanoseconds d,
                      std::function<bool()> done) {
  auto [c, cancel] = async::WithTimeout(ctx, std::chrono::duration_cast<async::Clock::duration>(d));
  EndOnExit end{cancel};
  const async::Notifier n = rc->Changed();
  // The loop below waits on the notifier alone, so the end of the context has to be turned into a
  // notification to wake it.
  auto wake = c.OnDone([n] { n.Notify(); });
  for (;;) {
    // The generation is read before done() is tested. A datagram noted between the test and the
    // wait then counts as a change; in the other order that wake-up would be missed.
    const uint64_t gen = n.Generation();
    if (done() || c.Err()) break;
    if (!co_await n.Wait(gen)) break;
  }
}

// The socket's public address as one STUN server sees it; the request is
// sent again halfway through the wait.
Task<std::optional<netip::AddrPort>> Binding(async::Context ctx, RealmConfig cfg, RealmConnPtr rc,
                                             netip::AddrPort server, bool selfRead) {
  // Both attempts share one transaction ID, so a late answer to the first request still satisfies
  // the second wait.
  STUNTransactionID id;
  Fill(cfg.Random, id.data(), id.size());
  const auto req = STUNBindingRequest(id);
  std::optional<STUNBinding> got;
  // The references point into this coroutine's frame, which outlives both waits. Once an answer
  // has been taken it is kept, as TakeBinding removes it from the socket.
  std::function<bool()> done = [&got, &rc, &id] {
    if (!got) got = rc->TakeBinding(id);
    return got.has_value();
  };
  const netip::Destination to = server;
  // With an STUNTimeout of 4 s, requests go out at 0 s and 2 s, and the wait ends at 4 s. An error
  // response also fills got and so prevents the second send.
  for (int attempt = 0; attempt < 2 && !got && !ctx.Err(); ++attempt) {
    auto w = co_await rc->WriteTo(req, to);
    if (!w) {
      log::Debugln("%sstun %s: %s", kTag, server.ToString(), w.error().Text());
      co_return std::nullopt;
    }
    const auto half = cfg.Timers.STUNTimeout / 2;
    // selfRead says who drains the socket. Without a reader this coroutine must read for itself;
    // with one, it waits for that reader to pass the answer to Intercept.
    if (selfRead)
      co_await PumpUntil(rc, half, done);
    else
      co_await AwaitUntil(rc, ctx, half, done);
  }
  // An answer without a mapped address, such as an error response, counts as no result.
  if (!got || !got->mapped || !got->mapped->addr().IsValid()) co_return std::nullopt;
  co_return netip::AddrPort(got->mapped->addr().Unmap(), got->mapped->port());
}

// The public addresses of one socket through every STUN server; without
// an answer, its own address when it is a specific one.
Task<std::vector<std::string>> Learn(async::Context ctx, RealmConfig cfg, RealmConnPtr rc, bool selfRead) {
  // Servers are asked one after another, so silent ones add up their full timeouts. Equal answers
  // collapse into a single entry.
  std::vector<std::string> out;
  for (const auto& s : cfg.STUNServers) {
    auto server = co_await STUNServer(ctx, cfg, s);
    if (!server) continue;
    if (auto m = co_await Binding(ctx, cfg, rc, *server, selfRead)) AddUnique(out, m->ToString());
  }
  // A wildcard address or port 0 tells a peer nothing it could send to, so in that case the list
  // stays empty and the callers treat it as a failure.
  if (out.empty()) {
    const auto local = rc->LocalAddr();
    if (local.IsValid() && !local.addr().IsUnspecified() && local.port() != 0)
      out.push_back(local.ToString());
  }
  co_return out;
}

// A stream to the realm server: the caller's dial, then TLS for https.
struct HTTPTarget {
  // A null tls means plain HTTP. The target is shared, read-only, by all connections the transport
  // dials later.
  StreamDialFunc dial;
  std::string address, serverName;
  ssl::ConfigPtr tls;
};

Task<Result<net::ConnPtr>> DialRealm(std::shared_ptr<const HTTPTarget> t, async::Context ctx) {
  auto d = t->dial(ctx, t->address);
  auto c = co_await std::move(d);
  if (!c) co_return Fail(c.error());
  if (!t->tls) co_return *c;
  // Cloned because the server name is filled in per connection while the original config stays
  // shared.
  auto cfg = t->tls->Clone();
  if (cfg->ServerName.empty()) cfg->ServerName = t->serverName;
  auto tc = ssl::Client(*c, cfg);
  // Until the TLS wrapper exists the raw connection has to be closed here; after that, closing
  // goes through the wrapper.
  if (!tc) {
    (*c)->Close();
    co_return Fail(tc.error());
  }
  // The handshake gets its own limit of 10 s, which is shorter than kCallTimeout.
  auto hs = async::Timeout(std::chrono::seconds(10), (*tc)->Handshake());
  if (auto h = co_await std::move(hs); !h) {
    (*tc)->Close();
    co_return Fail(h.error());
  }
  co_return net::ConnPtr(*tc);
}

}  // namespace

// ---- STUN codec ------------------------------------------------------------------

std::vector<uint8_t> STUNBindingRequest(const STUNTransactionID& id) {
  // The length field stays 0 because the request carries no attributes: 8 bytes here plus the
  // 12-byte ID make the 20-byte header.
  std::vector<uint8_t> b = {uint8_t(kBindingRequest >> 8),
                            uint8_t(kBindingRequest),
                            0,
                            0,
                            uint8_t(kSTUNMagicCookie >> 24),
                            uint8_t(kSTUNMagicCookie >> 16),
                            uint8_t(kSTUNMagicCookie >> 8),
                            uint8_t(kSTUNMagicCookie)};
  b.insert(b.end(), id.begin(), id.end());
  return b;
}

bool IsSTUN(net::ConstBytes b) {
  // The size test comes first so that the reads stay inside the datagram. STUN leaves the top two
  // bits clear, whereas a QUIC packet with its fixed bit 0x40 set fails here; the cookie then
  // rules out most other traffic.
  if (b.size() < 20 || (b[0] & 0xC0) != 0 || Be32(b.data() + 4) != kSTUNMagicCookie) return false;
  const size_t len = Be16(b.data() + 2);
  // The length excludes the header and must account for the whole datagram: one IPv4 address
  // attribute takes 12 bytes, so 32 in total.
  return len % 4 == 0 && 20 + len == b.size();
}

// The walk checks the structure of every attribute, including ones it ignores, so a bad length
// anywhere rejects the whole message.
std::optional<STUNBinding> ParseSTUNBinding(net::ConstBytes b) {
  if (!IsSTUN(b)) return std::nullopt;
  const uint16_t type = Be16(b.data());
  if (type != kBindingSuccess && type != kBindingError) return std::nullopt;
  STUNBinding out;
  std::memcpy(out.id.data(), b.data() + 8, out.id.size());
  std::optional<netip::AddrPort> plain, xored;
  size_t at = 20;
  while (at < b.size()) {
    if (b.size() - at < 4) return std::nullopt;
    const uint16_t attr = Be16(b.data() + at), len = Be16(b.data() + at + 2);
    // Attributes are padded to four bytes but len counts the value alone: 5 is stored in 8 bytes,
    // and 8 stays 8.
    const size_t padded = (size_t(len) + 3) & ~size_t(3);
    // The check above guarantees four bytes, so this subtraction cannot wrap. It also keeps the
    // reads through v inside the datagram.
    if (b.size() - at - 4 < padded) return std::nullopt;
    const uint8_t* v = b.data() + at + 4;
    if (type == kBindingSuccess && (attr == kAttrMappedAddress || attr == kAttrXorMappedAddress)) {
      // Family and port fill the first four value bytes and are read before the exact length for
      // the family is checked.
      if (len < 4) return std::nullopt;
      const uint8_t family = v[1];
      const bool x = attr == kAttrXorMappedAddress;
      uint16_t port = Be16(v + 2);
      // The port is masked with the cookie's upper half, 0x2112: a stored 0xA147 becomes 0x8055,
      // which is port 32853.
      if (x) port ^= uint16_t(kSTUNMagicCookie >> 16);
      netip::Addr ip;
      if (family == 1) {
        if (len != 8) return std::nullopt;
        std::array<uint8_t, 4> a;
        // Bytes 4 to 7 of the message are the cookie, 21 12 A4 42, so stored E1 12 A6 43 becomes
        // 192.0.2.1. The plain attribute is XORed with 0 and stays as it is.
        for (size_t i = 0; i < 4; ++i) a[i] = uint8_t(v[4 + i] ^ (x ? b[4 + i] : 0));
        ip = netip::Addr::V4(a);
      } else if (family == 2) {
        if (len != 20) return std::nullopt;
        std::array<uint8_t, 16> a;
        // The cookie and the transaction ID are the 16 bytes at offset 4.
        for (size_t i = 0; i < 16; ++i) a[i] = uint8_t(v[4 + i] ^ (x ? b[4 + i] : 0));
        ip = netip::Addr::V6(a);
      } else {
        return std::nullopt;
      }
      (x ? xored : plain) = netip::AddrPort(ip, port);
    }
    at += 4 + padded;
  }
  // The masked form wins because some NATs rewrite addresses they recognise in a payload, which
  // can spoil the plain one. With neither present the binding is still returned, with mapped
  // empty.
  out.mapped = xored ? xored : plain;
  return out;
}

// ---- punch ---------------------------------------------------------------------------

namespace {
// The hash is keyed with obfs and covers label, nonce and salt. No lengths are mixed in, so both
// sides must agree on the sizes, here 16 bytes each for nonce and salt.
std::array<uint8_t, 16> PunchTag(net::ConstBytes nonce, net::ConstBytes obfs, net::ConstBytes salt) {
  std::vector<uint8_t> in(kPunchLabel.begin(), kPunchLabel.end());
  in.insert(in.end(), nonce.begin(), nonce.end());
  in.insert(in.end(), salt.begin(), salt.end());
  std::array<uint8_t, 16> tag{};
  // The three pointers are output, input and key, followed by their sizes in that same order.
  blake2b(tag.data(), in.data(), obfs.data(), tag.size(), in.size(), obfs.size());
  return tag;
}
}  // namespace

// The salt must hold at least 16 bytes. The packet is those 16 bytes followed by the 16-byte tag;
// nonce and key stay out of it, so the receiver has to know them already.
std::vector<uint8_t> PunchPacket(net::ConstBytes nonce, net::ConstBytes obfs, net::ConstBytes salt) {
  std::vector<uint8_t> p(salt.begin(), salt.begin() + 16);
  const auto tag = PunchTag(nonce, obfs, salt.first(16));
  p.insert(p.end(), tag.begin(), tag.end());
  return p;
}

bool IsPunchPacket(net::ConstBytes packet, net::ConstBytes nonce, net::ConstBytes obfs) {
  // Has to come first, since the salt and tag are then read at fixed offsets.
  if (packet.size() != kPunchSize) return false;
  const auto tag = PunchTag(nonce, obfs, packet.first(16));
  // Takes the same time wherever the tags differ, so timing does not show how much of a guessed
  // tag was right.
  return CRYPTO_memcmp(tag.data(), packet.data() + 16, tag.size()) == 0;
}

std::string HexEncode(net::ConstBytes b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t x : b) {
    s += kHex[x >> 4];
    s += kHex[x & 15];
  }
  return s;
}

// Accepts both letter cases. Empty input gives an empty vector rather than a failure, so callers
// that need a certain size must check it.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view s) {
  if (s.size() % 2) return std::nullopt;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 2) {
    const int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(uint8_t(hi << 4 | lo));
  }
  return out;
}

// ---- RealmConn ---------------------------------------------------------------------

RealmConn::RealmConn(net::PacketConnPtr inner) : inner_(std::move(inner)) {}

Task<Result<net::Datagram>> RealmConn::ReadFrom(net::Bytes buf) {
  // Loops until a datagram is not the realm's own, so the reader above sees neither STUN answers
  // nor expected punches. Intercepted data is overwritten by the next read into the same buffer.
  for (;;) {
    auto inner = inner_;
    auto r = co_await inner->ReadFrom(buf);
    if (!r) co_return r;
    // The clamp keeps the view inside buf whatever size the read reports.
    if (!Intercept(buf.first(std::min(r->size, buf.size())), r->from)) co_return r;
  }
}

Task<Result<bool>> RealmConn::ReadOne(net::Bytes buf) {
  auto inner = inner_;
  auto r = co_await inner->ReadFrom(buf);
  if (!r) co_return Fail(r.error());
  // True means the datagram belonged to the realm. Unlike ReadFrom it returns after a single
  // datagram, which lets PumpUntil check its condition in between.
  co_return Intercept(buf.first(std::min(r->size, buf.size())), r->from);
}

bool RealmConn::Intercept(net::ConstBytes b, const netip::Destination& from) {
  // Anything shaped like STUN is consumed, even when it does not parse as a binding response.
  if (IsSTUN(b)) {
    if (auto m = ParseSTUNBinding(b)) {
      std::lock_guard lk(mu_);
      bindings_.push_back(*m);
      // Answers nobody collects, for example those arriving after the timeout, push out the oldest
      // instead of piling up.
      if (bindings_.size() > 8) bindings_.erase(bindings_.begin());
    }
    changed_.Notify();
    return true;
  }
  // Other data may have the same size as a punch, so a packet matching no attempt is handed back
  // to the reader.
  if (b.size() != kPunchSize) return false;
  {
    std::lock_guard lk(mu_);
    auto it = std::find_if(attempts_.begin(), attempts_.end(),
                           [&](const Attempt& a) { return IsPunchPacket(b, a.nonce, a.obfs); });
    if (it == attempts_.end()) return false;
    // The first source address stands. Later punches of the same attempt are still consumed but do
    // not change it.
    if (!it->from) it->from = from.Unmap().ToAddrPort();
  }
  // Sent once the lock is released, so a woken waiter can take mu_ straight away.
  changed_.Notify();
  return true;
}

// Matching by ID lets several Binding calls share a socket, as a heartbeat and a punch may do. A
// taken answer is removed and cannot be returned twice.
std::optional<STUNBinding> RealmConn::TakeBinding(const STUNTransactionID& id) {
  std::lock_guard lk(mu_);
  auto it =
      std::find_if(bindings_.begin(), bindings_.end(), [&](const STUNBinding& b) { return b.id == id; });
  if (it == bindings_.end()) return std::nullopt;
  auto b = *it;
  bindings_.erase(it);
  return b;
}

void RealmConn::ExpectPunch(std::vector<uint8_t> nonce, std::vector<uint8_t> obfs) {
  std::lock_guard lk(mu_);
  // A repeated nonce leaves the existing entry alone, and with it the source address it may
  // already hold.
  for (const auto& a : attempts_)
    if (a.nonce == nonce) return;
  attempts_.push_back({std::move(nonce), std::move(obfs), std::nullopt});
  // Keeps the 16 newest attempts. Punches for one that was pushed out are no longer recognised and
  // reach the reader as ordinary data.
  if (attempts_.size() > 16) attempts_.erase(attempts_.begin());
}

// An unknown nonce and an attempt without a punch so far look the same to the caller. Reading does
// not consume the result.
std::optional<netip::AddrPort> RealmConn::PunchedFrom(const std::vector<uint8_t>& nonce) const {
  std::lock_guard lk(mu_);
  for (const auto& a : attempts_)
    if (a.nonce == nonce) return a.from;
  return std::nullopt;
}

Task<Result<size_t>> RealmConn::WriteTo(net::ConstBytes buf, netip::Destination to) {
  return inner_->WriteTo(buf, std::move(to));
}
void RealmConn::Close() { inner_->Close(); }
netip::AddrPort RealmConn::LocalAddr() const { return inner_->LocalAddr(); }
Result<void> RealmConn::SetReadDeadline(net::Deadline d) { return inner_->SetReadDeadline(d); }
Result<void> RealmConn::SetWriteDeadline(net::Deadline d) { return inner_->SetWriteDeadline(d); }
net::Executor RealmConn::GetExecutor() const { return inner_->GetExecutor(); }

// ---- TLS and HTTP --------------------------------------------------------------------

Result<ssl::ConfigPtr> RealmTLS(const RealmTLSOptions& o) {
  auto base = std::make_shared<ssl::Config>();
  base->ServerName = o.SNI;
  base->InsecureSkipVerify = o.SkipCertVerify;
  base->NextProtos = o.ALPN;
  ca::Option opt;
  // The basic fields go in through base, while the fingerprint and certificate options are left to
  // the ca helper; its result is the config to use.
  opt.TLSConfig = base;
  opt.Fingerprint = o.Fingerprint;
  opt.NameCertVerify = o.NameCertVerify;
  opt.Certificate = o.Certificate;
  opt.PrivateKey = o.PrivateKey;
  return ca::GetTLSConfig(std::move(opt));
}

Result<http::RoundTripperPtr> RealmHTTPClient(const std::string& serverURL, StreamDialFunc dial,
                                              ssl::ConfigPtr tls) {
  auto u = url::Parse(serverURL);
  if (!u) return Fail(text::Errorf("parse realm server URL: %s", u.error().Text()));
  if (u->scheme != "http" && u->scheme != "https")
    return Fail(text::Errorf("unsupported realm server URL scheme: %s", u->scheme));
  auto t = std::make_shared<HTTPTarget>();
  t->dial = std::move(dial);
  std::string port = u->Port();
  if (port.empty()) port = u->scheme == "https" ? "443" : "80";
  t->address = netip::JoinHostPort(u->Hostname(), port);
  t->serverName = u->Hostname();
  // For http a config passed by the caller is ignored, as a null tls is what makes DialRealm skip
  // the handshake.
  if (u->scheme == "https") t->tls = tls ? tls : std::make_shared<ssl::Config>();
  http::H1TransportOptions o;
  o.idleTimeout = std::chrono::seconds(90);
  o.maxIdle = 100;
  std::shared_ptr<const HTTPTarget> held = t;
  // Nothing is dialled here. The lambda shares ownership of the target, so the transport can open
  // connections long after this function has returned.
  return http::NewH1Transport([held](async::Context ctx) { return DialRealm(held, std::move(ctx)); }, o);
}

// ---- the client -----------------------------------------------------------------------

Task<Result<RealmPath>> RealmConnect(async::Context ctx, RealmConfig cfg, net::PacketConnPtr socket) {
  if (!cfg.Random) cfg.Random = SystemRandom();
  // From here the wrapper owns the socket. The failure returns below go through fail, which closes
  // it; on success it is handed over in the result.
  auto rc = std::make_shared<RealmConn>(std::move(socket));
  auto fail = [&rc](Error e) {
    rc->Close();
    return Fail(text::Errorf("hysteria2: realm: %w", std::move(e)));
  };
  // No QUIC endpoint reads this socket yet, hence selfRead is true.
  const auto mine = co_await Learn(ctx, cfg, rc, true);
  if (mine.empty()) co_return fail(Error("no public address learned through stun-servers"));
  // The agent's Punch accepts exactly these sizes, 16 and 32 bytes. The nonce also names the
  // attempt in the agent's reply path.
  const auto nonce = RandomBytes(cfg.Random, 16), obfs = RandomBytes(cfg.Random, 32);
  // Punches may come before the answer does.
  rc->ExpectPunch(nonce, obfs);
  const std::string body = "{\"addresses\":" + JSONList(mine) +
                           ",\"nonce\":" + value::QuoteJSON(HexEncode(nonce)) +
                           ",\"obfs\":" + value::QuoteJSON(HexEncode(obfs)) + "}";
  Exchange x{"POST", "/connect", cfg.Token, body};
  auto a = co_await Call(cfg, ctx, std::move(x));
  if (!a) co_return fail(text::Errorf("connect: %w", a.error()));
  if (a->status != 200) co_return fail(Error("connect: " + a->Describe()));
  const auto obj = a->Object();
  std::vector<std::string> theirs = obj.IsMapping() ? AddressesOf(obj) : std::vector<std::string>{};
  if (theirs.empty()) co_return fail(Error("connect: no server address"));
  std::vector<netip::AddrPort> targets;
  // Dereferenced without a check because AddressesOf kept just the entries that parse.
  for (const auto& s : theirs) targets.push_back(*netip::ParseAddrPort(s));

  // Punch until the server's punch arrives, or the wait is over.
  std::optional<netip::AddrPort> punched;
  const auto until = std::chrono::steady_clock::now() + cfg.Timers.PunchWait;
  while (!punched && std::chrono::steady_clock::now() < until && !ctx.Err()) {
    for (const auto& t : targets) {
      // A fresh salt makes every packet different, though all of them prove knowledge of the same
      // nonce and key.
      const auto salt = RandomBytes(cfg.Random, 16);
      const auto packet = PunchPacket(nonce, obfs, salt);
      const netip::Destination to = t;
      auto w = co_await rc->WriteTo(packet, to);
      // A failed write ends the connect here, whereas the agent ignores its write errors.
      if (!w) co_return fail(w.error());
    }
    // Stores its finding in punched, which is also what stops the outer loop.
    std::function<bool()> seen = [&punched, &rc, &nonce] {
      punched = rc->PunchedFrom(nonce);
      return punched.has_value();
    };
    // Serves as both the pause between rounds and the reading that lets a punch be noticed.
    co_await PumpUntil(rc, cfg.Timers.PunchEvery, seen);
  }
  // Cancellation counts as failure even if a punch has arrived; running out of PunchWait does not.
  if (auto e = ctx.Err()) co_return fail(*e);
  RealmPath p;
  p.Conn = rc;
  // The punch's source is used if the server listed it. With A and B listed, a punch from B
  // selects B; one from an unlisted C, or no punch at all, selects A. Punched tells those last two
  // cases apart.
  p.Server = punched && std::find(targets.begin(), targets.end(), *punched) != targets.end()
                 ? *punched
                 : targets.front();
  p.Punched = punched.has_value();
  p.ServerAddresses = std::move(theirs);
  log::Debugln("%sconnect realm=%s server=%s punched=%t", kTag, cfg.RealmID, p.Server.ToString(),
               punched.has_value());
  co_return p;
}

// ---- the server's agent ------------------------------------------------------------

namespace {
Task<void> Deregister(RealmConfig cfg, std::string session) {
  // Runs on a fresh context because the agent's own has been cancelled by the time this is called
  // from Close.
  auto [c, cancel] = async::WithTimeout(async::Context::Background(), std::chrono::seconds(2));
  EndOnExit end{cancel};
  Exchange x{"DELETE", "", session, std::nullopt};
  auto a = co_await Call(cfg, c, std::move(x));
  if (!a) log::Debugln("%sderegister realm=%s: %s", kTag, cfg.RealmID, a.error().Text());
  // Done after the DELETE so that the connection it used can be dropped too.
  cfg.HTTP->CloseIdleConnections();
}
}  // namespace

RealmAgent::RealmAgent(RealmConfig cfg, std::vector<RealmConnPtr> sockets)
    : cfg_(std::move(cfg)), sockets_(std::move(sockets)) {
  if (!cfg_.Random) cfg_.Random = SystemRandom();
  // The agent's tasks draw from it side by side.
  auto m = std::make_shared<std::mutex>();
  // The mutex is held by shared_ptr, so copies of the config, such as the one given to Deregister,
  // keep using the same lock even after the agent is gone.
  cfg_.Random = [inner = cfg_.Random, m] {
    std::lock_guard lk(*m);
    return inner();
  };
  std::tie(life_, stop_) = async::WithCancel(async::Context::Background());
}

// A running Run holds a shared_ptr to the agent, so dropping the owner's pointer does not stop it;
// Close does.
RealmAgent::~RealmAgent() { stop_(); }

void RealmAgent::Start(const net::Executor& ex) {
  // Set before Run is spawned, since Run and Close start further tasks on it. The agent must
  // already be owned by a shared_ptr for shared_from_this to work.
  ex_ = ex;
  async::Spawn(ex_, Run(shared_from_this()));
}

void RealmAgent::Close() {
  // The session is taken before the tasks stop: ending, they forget it.
  std::string session;
  {
    std::lock_guard lk(mu_);
    // Makes a second Close do nothing.
    if (closing_) return;
    closing_ = true;
    session = std::exchange(session_, std::string());
  }
  stop_();
  // Without a session there is nothing to deregister, so idle connections go now; otherwise
  // Deregister drops them after its request.
  if (session.empty()) {
    cfg_.HTTP->CloseIdleConnections();
    return;
  }
  // Best effort: the registration ends now rather than with its lifetime.
  async::Spawn(ex_, Deregister(cfg_, std::move(session)));
}

std::string RealmAgent::Session() const {
  std::lock_guard lk(mu_);
  return session_;
}
int RealmAgent::Registrations() const {
  std::lock_guard lk(mu_);
  return registrations_;
}
int RealmAgent::Heartbeats() const {
  std::lock_guard lk(mu_);
  return heartbeats_;
}
int RealmAgent::Punches() const {
  std::lock_guard lk(mu_);
  return punches_;
}

Task<std::vector<std::string>> RealmAgent::Learn(async::Context ctx) {
  std::vector<std::string> out;
  for (const auto& rc : sockets_) {
    // Passes false because the QUIC endpoint reads these sockets; a second reader would compete
    // with it for datagrams.
    auto got = co_await hysteria2::Learn(ctx, cfg_, rc, false);
    for (auto& a : got) AddUnique(out, std::move(a));
  }
  co_return out;
}

Task<void> RealmAgent::Run(std::shared_ptr<RealmAgent> self) {
  // The reference stays valid because self, held in the coroutine frame, keeps the agent alive.
  const auto& cfg = self->cfg_;
  while (!self->life_.Err()) {
    auto addrs = co_await self->Learn(self->life_);
    std::string session;
    if (addrs.empty()) {
      log::Warnln("%sno public address to register realm=%s", kTag, cfg.RealmID);
    } else {
      Exchange x{"POST", "", cfg.Token, AddressesBody(addrs)};
      auto a = co_await Call(cfg, self->life_, std::move(x));
      if (!a)
        log::Warnln("%sregister realm=%s: %s", kTag, cfg.RealmID, a.error().Text());
      else if (a->status != 200)
        log::Warnln("%sregister realm=%s: %s", kTag, cfg.RealmID, a->Describe());
      else if (auto o = a->Object(); o.IsMapping())
        session = StringOf(o, "session_id");
    }
    // An empty session stands for every kind of failure above: no address, no answer, a refusal or
    // a reply without an ID. All of them wait and then start over with fresh addresses.
    if (session.empty()) {
      (void)co_await async::Sleep(self->life_, cfg.Timers.Retry);
      continue;
    }
    bool late = false;
    {
      // Close sets closing_ and takes session_ under this same lock. Either it finds the session
      // stored here and deregisters it, or this code sees closing_ and does so.
      std::lock_guard lk(self->mu_);
      late = self->closing_;
      if (!late) {
        self->session_ = session;
        self->addresses_ = addrs;
        ++self->registrations_;
      }
    }
    if (late) {
      // Registered while closing: that registration ends too.
      async::Spawn(self->ex_, Deregister(cfg, session));
      co_return;
    }
    log::Infoln("%sregistered realm=%s addresses=%d", kTag, cfg.RealmID, int(addrs.size()));
    // A child of life_, so it ends with the agent. HeartbeatLoop can also end it through lost,
    // which takes this task off the event stream.
    auto [sctx, lost] = async::WithCancel(self->life_);
    async::Spawn(self->ex_, HeartbeatLoop(self, session, sctx, lost));
    // Follow the event stream while the session lives; a lost stream is
    // opened again, a refused one means the session is gone.
    while (!sctx.Err()) {
      int refused = 0;
      auto req = Request(cfg, sctx, Exchange{"GET", "/events", session, std::nullopt});
      if (!req) break;
      auto rt = cfg.HTTP;
      auto resp = co_await rt->RoundTrip(std::move(*req));
      if (resp && resp->StatusCode == 200) {
        std::string pending, kind, data;
        std::vector<uint8_t> buf(4096);
        for (;;) {
          auto n = co_await resp->Body->Read(buf);
          if (!n) break;
          pending.append(reinterpret_cast<const char*>(buf.data()), *n);
          // A read may bring several lines or part of one; the unfinished tail stays in pending
          // until its newline arrives.
          for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string line = pending.substr(0, nl);
            pending.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("event:", 0) == 0) {
              // One space after the colon is optional: "event: punch" is cut at 7 and
              // "event:punch" at 6, both giving "punch".
              kind = line.substr(line.size() > 6 && line[6] == ' ' ? 7 : 6);
            } else if (line.rfind("data:", 0) == 0) {
              data += line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5);
            } else if (line.empty()) {
              // A blank line completes an event. The punch runs as its own task so that the stream
              // keeps being read; other kinds are dropped, and the state is cleared in either
              // case.
              if (kind == "punch") {
                auto v = value::ParseJSON(data);
                if (v && v->IsMapping())
                  async::Spawn(self->ex_, Punch(self, session, AddressesOf(*v), StringOf(*v, "nonce"),
                                                StringOf(*v, "obfs")));
              }
              kind.clear();
              data.clear();
            }
          }
          // A line, or an event, past the bound ends this stream.
          if (pending.size() > kMaxEventLine || data.size() > kMaxEventLine) break;
        }
        resp->Body->Close();
      } else if (resp) {
        refused = resp->StatusCode;
        resp->Body->Close();
      }
      if (sctx.Err()) break;
      // A 401 means registering again. Any other status, a failed request or an ended stream waits
      // and reopens the stream with the same session.
      if (refused == 401) {
        log::Warnln("%sevents refused realm=%s: registering again", kTag, cfg.RealmID);
        break;
      }
      (void)co_await async::Sleep(sctx, cfg.Timers.Retry);
    }
    // After a 401 the context is still live, so this is what stops the heartbeat task of the old
    // session.
    lost();
    {
      std::lock_guard lk(self->mu_);
      // Close may have emptied the field already, hence the comparison before clearing.
      if (self->session_ == session) self->session_.clear();
    }
  }
}

Task<void> RealmAgent::HeartbeatLoop(std::shared_ptr<RealmAgent> self, std::string session,
                                     async::Context ctx, async::CancelFunc lost) {
  const auto& cfg = self->cfg_;
  for (;;) {
    {
      std::lock_guard lk(self->mu_);
      // Checked on both sides of the sleep, because the session can be closed or replaced during
      // the pause and an old loop must not go on sending for it.
      if (self->session_ != session) break;
    }
    if (!co_await async::Sleep(ctx, cfg.Timers.Heartbeat)) break;
    {
      std::lock_guard lk(self->mu_);
      if (self->session_ != session) break;
    }
    auto fresh = co_await self->Learn(ctx);
    std::optional<std::string> body;
    // If no address could be learned the heartbeat still goes out, without a body, and addresses_
    // keeps its last known values.
    if (!fresh.empty()) body = AddressesBody(fresh);
    Exchange x{"POST", "/heartbeat", session, body};
    auto a = co_await Call(cfg, ctx, std::move(x));
    if (!a) {
      log::Debugln("%sheartbeat realm=%s: %s", kTag, cfg.RealmID, a.error().Text());
      // A failed request is not taken as a lost session; the next beat tries again after the usual
      // pause.
      continue;
    }
    if (a->status == 401) {
      log::Warnln("%sheartbeat refused realm=%s: registering again", kTag, cfg.RealmID);
      // Cancels the context Run is following, which makes it leave the event stream and register
      // anew.
      lost();
      break;
    }
    if (a->status != 200) continue;
    // Held to the end of the iteration, with no co_await after it; a lock must not be kept across
    // a suspension.
    std::lock_guard lk(self->mu_);
    ++self->heartbeats_;
    if (!fresh.empty()) self->addresses_ = fresh;
  }
}

Task<void> RealmAgent::Punch(std::shared_ptr<RealmAgent> self, std::string session,
                             std::vector<std::string> to, std::string nonceHex, std::string obfsHex) {
  const auto& cfg = self->cfg_;
  auto nonce = HexDecode(nonceHex), obfs = HexDecode(obfsHex);
  // The sizes match what RealmConnect generates. Checking here also ensures that PunchTag gets
  // input of the expected length.
  if (!nonce || !obfs || nonce->size() != 16 || obfs->size() != 32 || to.empty()) co_return;
  // Every socket is prepared before the answer is posted, since the client may start punching as
  // soon as it has the addresses.
  for (const auto& rc : self->sockets_) rc->ExpectPunch(*nonce, *obfs);
  // Fresh addresses answer the waiting connect at once.
  auto fresh = co_await self->Learn(self->life_);
  // If STUN gives nothing now, the addresses from the registration or the last good heartbeat are
  // sent instead.
  if (fresh.empty()) {
    std::lock_guard lk(self->mu_);
    fresh = self->addresses_;
  }
  // nonceHex has passed HexDecode as 16 bytes, so it is 32 hex digits and can go into the path
  // unescaped.
  Exchange x{"POST", "/connects/" + nonceHex, session, AddressesBody(fresh)};
  auto a = co_await Call(cfg, self->life_, std::move(x));
  // A failed answer is just logged. Punching goes on, because the client's addresses are already
  // known.
  if (!a || a->status != 204)
    log::Debugln("%sconnect response realm=%s: %s", kTag, cfg.RealmID, a ? a->Describe() : a.error().Text());
  std::vector<netip::AddrPort> targets;
  for (const auto& s : to)
    if (auto ap = netip::ParseAddrPort(s)) targets.push_back(*ap);
  // Every socket punches every target in each round: two sockets and three targets make six
  // packets, followed by one pause.
  for (int round = 0; round < cfg.Timers.PunchRounds && !self->life_.Err(); ++round) {
    for (const auto& rc : self->sockets_)
      for (const auto& t : targets) {
        const auto salt = RandomBytes(cfg.Random, 16);
        const auto packet = PunchPacket(*nonce, *obfs, salt);
        const netip::Destination dst = t;
        // The result is dropped so that one unreachable target does not keep the others from being
        // punched.
        auto w = co_await rc->WriteTo(packet, dst);
        (void)w;
      }
    if (!co_await async::Sleep(self->life_, cfg.Timers.PunchEvery)) break;
  }
  std::lock_guard lk(self->mu_);
  // Counts requests that passed the checks at the top, including those cut short by shutdown, and
  // says nothing about whether the client was heard.
  ++self->punches_;
}

}  // namespace zarvo::hysteria2
