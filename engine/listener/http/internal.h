// The HTTP inbound's own pieces (package-internal): the per-connection
// state, the header rules over Beast's fields, the message pump, the
// upstream pool, and the request kinds the request loop hands off
// (forwarding, CONNECT, upgrades). Other packages use http.h.
#pragma once

#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
// GCC 12 at -O1 takes the boost::optional that a parser's content_length()
// copies out for uninitialised wherever it inlines the call whole (a false
// positive inside Beast's header, so it is silenced there only).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/http.hpp>
#pragma GCC diagnostic pop

#include "engine/common/async/context.h"
#include "engine/listener/http/http.h"
#include "lib/tls/ssl/conn.h"

namespace zarvo::lhttp {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bh = boost::beast::http;

// ---- header rules ----

inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Compared in place: every forwarded head runs through this for each field.
inline bool NameIs(std::string_view a, std::string_view b) { return beast::iequals(a, b); }

// The header rules work on our field list (the tested surface) and on
// Beast's field set in place (the forwarding path, which copies nothing).
inline std::string_view NameOf(const Fields::value_type& f) { return f.first; }
inline std::string_view ValueOf(const Fields::value_type& f) { return f.second; }
inline std::string_view NameOf(const bh::fields::value_type& f) {
  return {f.name_string().data(), f.name_string().size()};
}
inline std::string_view ValueOf(const bh::fields::value_type& f) {
  return {f.value().data(), f.value().size()};
}

inline void Del(Fields& h, std::string_view name) {
  std::erase_if(h, [&](const auto& f) { return NameIs(f.first, name); });
}
inline void Del(bh::fields& h, std::string_view name) {
  h.erase(beast::string_view(name.data(), name.size()));
}

template <class H>
std::optional<std::string_view> First(const H& h, std::string_view name) {
  for (const auto& f : h)
    if (NameIs(NameOf(f), name)) return ValueOf(f);
  return std::nullopt;
}

template <class F>
void ForEachToken(std::string_view v, F f) {
  while (!v.empty()) {
    auto i = v.find(',');
    f(TrimSpace(v.substr(0, i)));
    if (i == std::string_view::npos) break;
    v.remove_prefix(i + 1);
  }
}

template <class H>
std::string BasicCredentials(const H& h) {
  auto v = First(h, "Proxy-Authorization");
  if (!v || v->size() <= 5 || !NameIs(v->substr(0, 6), "basic ")) return {};
  return std::string(v->substr(6));
}

template <class H>
void StripProxyFields(H& h) {
  Del(h, "Proxy-Connection");
  Del(h, "Proxy-Authenticate");
  Del(h, "Proxy-Authorization");
}

template <class H>
void StripHopByHop(H& h) {
  StripProxyFields(h);
  Del(h, "TE");
  Del(h, "Trailers");
  Del(h, "Transfer-Encoding");
  Del(h, "Upgrade");
  std::vector<std::string> named;
  for (const auto& f : h)
    if (NameIs(NameOf(f), "Connection"))
      ForEachToken(ValueOf(f), [&](std::string_view t) {
        if (!t.empty()) named.emplace_back(t);
      });
  Del(h, "Connection");
  for (const auto& n : named) Del(h, n);
}

template <class H>
bool AsksUpgrade(const H& h) {
  bool up = false;
  for (const auto& f : h)
    if (NameIs(NameOf(f), "Connection"))
      ForEachToken(ValueOf(f), [&](std::string_view t) { up |= NameIs(t, "Upgrade"); });
  return up;
}

// ---- connection state ----

// One upstream connection of a client connection's pool.
struct Upstream {
  std::string key;
  net::ConnPtr conn;
  ssl::TlsConnPtr tls;                             // set until its handshake is done
  std::chrono::steady_clock::time_point parkedAt;  // when it last went idle
  beast::flat_buffer buf;
};
using UpstreamPtr = std::shared_ptr<Upstream>;

struct Probe;

struct ConnState {
  explicit ConnState(net::ConnPtr c) : client(std::move(c)) {}
  net::ConnPtr client;
  beast::flat_buffer buf;
  constant::TunnelPtr tunnel;
  inbound::Additions additions;  // the listener's; the in-user goes last per request
  auth::AuthenticatorPtr auth;
  std::string inUser;
  std::string lastUser;
  std::vector<UpstreamPtr> idle;
  std::optional<async::CancelFunc> sweepEnd;  // ends the idle sweeper while one runs
  std::shared_ptr<Probe> probe;               // a client read still under way
  bool trusted = false;

  inbound::Additions WithUser() const {
    auto a = additions;
    a.push_back(inbound::WithInUser(inUser));
    return a;
  }
  // Closes the pooled connections and ends their sweeper (pool.cpp).
  void FlushIdle();
};
using StatePtr = std::shared_ptr<ConnState>;

using RequestParserPtr = std::shared_ptr<bh::request_parser<bh::buffer_body>>;
using ResponseParserPtr = std::shared_ptr<bh::response_parser<bh::buffer_body>>;

// Whether a request's body is still to be read (http.cpp).
bool HasBody(const bh::request_parser<bh::buffer_body>& p);

// ---- answers made here (http.cpp) ----

struct Answer {
  int status = 0;
  Fields extra;
};

// Writes s to the client; false when the write failed.
Task<bool> WriteRaw(net::ConnPtr c, std::string s);
// An answer made here: status line of the request's version, no body.
std::string OwnAnswer(unsigned version, const Answer& a, bool close);
// Answers a request here instead of passing it on. The connection closes
// after it when the client did not ask to keep it or sent a body that stays
// unread; returns whether the connection may go on.
Task<bool> AnswerRequest(StatePtr st, RequestParserPtr p, unsigned version, Answer a, bool keepAlive);

// ---- upstream connections and their pool (pool.cpp) ----

// The tunnel's end of an upstream connection: a pipe whose far end is a
// flow of type HTTP.
Result<net::ConnPtr> DialThroughTunnel(StatePtr st, const std::string& hostport);
// A new upstream connection to scheme://host, its TLS handshake (https)
// still to do.
Result<UpstreamPtr> Dial(StatePtr st, const std::string& scheme, const std::string& host);
// The TLS handshake with the origin, within its limit.
Task<Result<void>> UpstreamHandshake(ssl::TlsConnPtr tls);
// Takes a parked connection to the origin key names; null when none is.
UpstreamPtr TakeIdle(ConnState& st, const std::string& key);
// Parks an upstream connection in the pool.
void Park(StatePtr st, UpstreamPtr up);
// The pool's size limit.
inline constexpr size_t kMaxIdle = 100;

// ---- messages from a parser to a serializer (message.cpp) ----

// Copies one message's body from a parser to a serializer, a chunk at a
// time. Which side failed tells the caller whom to blame.
enum class Relayed { Ok, ReadFailed, WriteFailed };

using ErrorCode = boost::system::error_code;
inline constexpr size_t kReadSize = 16384;

// Reads up to the end of a message head.
template <bool isRequest>
Task<ErrorCode> ReadHead(net::ConnPtr c, beast::flat_buffer* buf, bh::basic_parser<isRequest>* p);

// One message on its way from a parser to a serializer; the head and the
// body go out in separate steps, so a request body can wait for the
// origin's go-ahead.
template <bool isRequest>
struct Pump {
  Pump(std::shared_ptr<bh::parser<isRequest, bh::buffer_body>> parser, net::ConnPtr in,
       beast::flat_buffer* inBuf, std::shared_ptr<bh::message<isRequest, bh::buffer_body>> message,
       net::ConnPtr outConn)
      : p(std::move(parser)),
        in(std::move(in)),
        inBuf(inBuf),
        out(std::move(message)),
        outConn(std::move(outConn)),
        sr(*out) {}
  std::shared_ptr<bh::parser<isRequest, bh::buffer_body>> p;
  net::ConnPtr in;
  beast::flat_buffer* inBuf;
  std::shared_ptr<bh::message<isRequest, bh::buffer_body>> out;
  net::ConnPtr outConn;
  bh::serializer<isRequest, bh::buffer_body> sr;
  std::array<char, kReadSize> chunk;
  std::vector<uint8_t> wire;
};

template <bool isRequest>
Task<Relayed> PumpHead(std::shared_ptr<Pump<isRequest>> m);
// Copies the body a chunk at a time (with the head, when it has not gone).
template <bool isRequest>
Task<Relayed> PumpBody(std::shared_ptr<Pump<isRequest>> m);
// The head, then the body.
template <bool isRequest>
Task<Relayed> ForwardMessage(std::shared_ptr<bh::parser<isRequest, bh::buffer_body>> p, net::ConnPtr in,
                             beast::flat_buffer* inBuf,
                             std::shared_ptr<bh::message<isRequest, bh::buffer_body>> out,
                             net::ConnPtr outConn);

// ---- the request kinds ----

// Forwards one request through the pool; returns whether the client
// connection may go on (forward.cpp).
Task<bool> Forward(StatePtr st, RequestParserPtr p, Target target, std::string host, bool keepAlive);
// Waits for an exchange's watch on the client left running; false when
// the client went away (forward.cpp).
Task<bool> AwaitProbe(StatePtr st);
// Answers a CONNECT and hands the client connection to the tunnel
// (connect.cpp); false when the answer could not be written, and the
// connection is still the request loop's to close.
Task<bool> HandleConnect(StatePtr st, RequestParserPtr p);
// A request that asks to switch protocols (upgrade.cpp).
Task<void> HandleUpgrade(StatePtr st, RequestParserPtr p, std::string host);

}  // namespace zarvo::lhttp
