/*
 * Routes each datagram to a connection by destination ID, or decides what one without a connection
 * gets: nothing, a stateless reply, a hand-off or a new connection. Receive makes that choice;
 * Deliver runs the connection, and Route then applies its ID changes. by_id_ and routes_ hold the
 * same routing from both ends and change together. handshaking_, attempts_ and the routing tables
 * hold raw pointers, so a connection must be taken out of them before it is destroyed.
 */
#include "lib/quic/endpoint.h"

#include "lib/quic/frames.h"
#include "lib/quic/protection.h"
#include "lib/quic/version_negotiation.h"

namespace zarvo::quic {

namespace {

std::array<uint8_t, 32> Draw(SeededRandom& rng) {
  std::array<uint8_t, 32> k{};
  rng.Fill(k);
  return k;
}

}  // namespace

ServerEndpoint::ServerEndpoint(EndpointConfig cfg, const std::array<uint8_t, 32>& seed)
    : cfg_(std::move(cfg)), rng_(seed), handed_off_(cfg_.hand_off_addresses, cfg_.hand_off_idle) {
  if (cfg_.connection.versions.empty()) cfg_.connection.versions = {kVersion1};
  // Short headers do not carry the ID's length, so Receive needs a fixed, non-zero one to find the
  // connection.
  if (cfg_.connection.connection_id_length == 0) cfg_.connection.connection_id_length = 8;
  // Tokens open only under the key that sealed them. A drawn key is lost with this endpoint, while
  // a configured one lets another instance accept the same tokens.
  token_key_ = cfg_.token_key ? *cfg_.token_key : Draw(rng_);
  reset_key_ = cfg_.reset_key ? *cfg_.reset_key : Draw(rng_);
  sealer_ = std::make_unique<TokenSealer>(token_key_);
}

ServerEndpoint::~ServerEndpoint() = default;

size_t ServerEndpoint::Handshaking() {
  // Only connections still handshaking are looked at, not every one.
  std::erase_if(handshaking_, [](Connection* c) { return c->HandshakeComplete(); });
  return handshaking_.size() + released_handshakes_;
}

// Moves one handshake from the polled set to a plain counter, so Handshaking still counts it
// without touching the pointer. Each true result needs one later HandshakeEnded call, or the load
// figure stays too high.
bool ServerEndpoint::ReleaseHandshake(Connection* c) {
  if (c->HandshakeComplete() || handshaking_.erase(c) == 0) return false;
  ++released_handshakes_;
  return true;
}

void ServerEndpoint::HandshakeEnded() {
  if (released_handshakes_ > 0) --released_handshakes_;
}

ServerEndpoint::Outcome ServerEndpoint::Refuse(const Header& h, MutableBytes datagram, Time now) {
  // Only an Initial that opens under its keys is answered: a forged one
  // costs nothing but the attempt.
  auto read = InitialKeys(h.version, h.dcid, false);
  MutableBytes packet = datagram.first(h.packet_len);
  auto uh = RemoveHeaderProtection(*read.hp, packet, h.pn_offset, -1);
  // The limiter is asked last, so packets that fail to open use up none of the allowance for
  // replies.
  if (!uh || !OpenPayload(read, packet, *uh) || !refuse_limiter_.Allow(now)) return {};
  static constexpr std::string_view kReason = "server busy";
  std::vector<uint8_t> payload;
  ConnectionCloseFrame f;
  f.error_code = static_cast<uint64_t>(TransportErrorCode::ConnectionRefused);
  f.reason = ConstBytes(reinterpret_cast<const uint8_t*>(kReason.data()), kReason.size());
  AppendFrame(payload, f);
  std::array<uint8_t, kMaxConnectionIDLen> b{};
  const size_t cid_len = cfg_.connection.connection_id_length;
  rng_.Fill(MutableBytes(b.data(), cid_len));
  // Keys from the client's Initial; no token, packet number 0. Not
  // ack-eliciting, so not padded: far smaller than the Initial it answers.
  LongHeader lh{PacketType::Initial, h.version, h.scid, ConnectionID(ConstBytes(b.data(), cid_len)), {}};
  std::vector<uint8_t> out;
  size_t pn_offset = AppendLongHeader(out, lh, 0, 1, payload.size() + kAeadTag);
  out.insert(out.end(), payload.begin(), payload.end());
  SealPacket(InitialKeys(h.version, h.dcid, true), out, pn_offset, 1, 0);
  return Outcome{Outcome::Reply, std::move(out), nullptr, {}};
}

ServerEndpoint::Outcome ServerEndpoint::HandOffDatagram(ConstBytes datagram) {
  Outcome o{Outcome::HandOff, {}, nullptr, {}};
  o.hand_off.emplace_back(datagram.begin(), datagram.end());
  return o;
}

ServerEndpoint::Outcome ServerEndpoint::Deliver(Connection* c, MutableBytes datagram, ConstBytes address,
                                                Time now, Outcome::Kind kind) {
  auto at = attempts_.find(c);
  // Unprotecting works in place: the hand-off gets the bytes as received.
  if (at != attempts_.end() && at->second.bytes + datagram.size() <= cfg_.hand_off_buffer) {
    at->second.datagrams.emplace_back(datagram.begin(), datagram.end());
    at->second.bytes += datagram.size();
  }
  c->Receive(datagram, now, address);
  if (c->HandshakeComplete()) handshaking_.erase(c);
  // The attempt ends once the hello is refused or no longer awaited; after that, datagrams are not
  // copied any more.
  if (at != attempts_.end() && (c->HelloRefused() || !c->AwaitingClientHello())) {
    auto attempt = std::move(at->second);
    attempts_.erase(at);
    if (c->HelloRefused()) {
      // Receive hands off later datagrams from this address. The routes must go too, because a
      // known ID takes precedence there over a handed-off address.
      handed_off_.Add(address, now);
      Unroute(c);
      Outcome o{Outcome::HandOff, {}, c, std::move(attempt.datagrams)};
      if (kind == Outcome::New) {
        // Never handed out: it goes here.
        handshaking_.erase(c);
        // The pointer has to be out of handshaking_ by now, since Handshaking would otherwise
        // dereference a destroyed connection.
        conns_.erase(c);
        o.conn = nullptr;
      }
      return o;
    }
  }
  Route(c);
  return Outcome{kind, {}, c, {}};
}

// Needs no record of the connection: the token is computed again from reset_key_ and the ID, with
// the same derivation LocalConnectionIDs uses for the IDs it announces.
ServerEndpoint::Outcome ServerEndpoint::Reset(ConstBytes dcid, size_t trigger, Time now) {
  ConnectionID cid;
  if (!ConnectionID::FromBytes(dcid, cid) || !reset_limiter_.Allow(now)) return {};
  auto reset = BuildStatelessReset(StatelessResetToken(reset_key_, cid), trigger, rng_);
  if (!reset) return {};
  return Outcome{Outcome::Reply, std::move(*reset), nullptr, {}};
}

ServerEndpoint::Outcome ServerEndpoint::Receive(MutableBytes datagram, ConstBytes address, Time now) {
  if (datagram.empty()) return {};
  size_t cid_len = cfg_.connection.connection_id_length;
  if ((datagram[0] & 0x80) == 0) {
    if (datagram.size() < 1 + cid_len) return {};
    ConnectionID dcid(datagram.subspan(1, cid_len));
    auto it = by_id_.find(dcid);
    if (it != by_id_.end()) return Deliver(it->second, datagram, address, now, Outcome::Existing);
    if (handed_off_.Contains(address, now)) return HandOffDatagram(datagram);
    return Reset(dcid.Bytes(), datagram.size(), now);
  }
  auto inv = ParseInvariant(datagram);
  if (!inv) return {};
  // A handed-off client's datagrams follow it (unless they belong to a
  // connection of ours).
  if (ConnectionID id; handed_off_.Size() > 0 &&
                       (!ConnectionID::FromBytes(inv->dcid, id) || !by_id_.count(id)) &&
                       handed_off_.Contains(address, now))
    return HandOffDatagram(datagram);
  const auto& versions = cfg_.connection.versions;
  if (std::find(versions.begin(), versions.end(), inv->version) == versions.end()) {
    if (!ShouldSendVersionNegotiation(datagram, versions)) return {};
    uint8_t unused;
    rng_.Fill(MutableBytes(&unused, 1));
    return Outcome{
        Outcome::Reply, BuildVersionNegotiation(inv->dcid, inv->scid, versions, unused), nullptr, {}};
  }
  auto h = ParseHeader(datagram, cid_len);
  if (!h) return {};
  if (auto it = by_id_.find(h->dcid); it != by_id_.end())
    return Deliver(it->second, datagram, address, now, Outcome::Existing);
  // Datagrams that match no connection get past here only as Initials of at least 1200 bytes with
  // a destination ID of at least 8; one of 1199 bytes gets no answer.
  if (h->type != PacketType::Initial || datagram.size() < 1200 || h->dcid.size() < 8) return {};
  size_t handshaking = Handshaking();
  // At either limit the client gets a close instead of a connection, before tokens or Retry are
  // considered.
  if (handshaking >= cfg_.max_handshakes || accept_queue_ >= cfg_.max_accept_queue)
    return Refuse(*h, datagram, now);

  ServerOptions opts;
  opts.reset_key.assign(reset_key_.begin(), reset_key_.end());
  opts.replay = &replay_;
  // NEW_TOKEN tokens bind to the client's IP alone: its port may differ
  // on the next connection.
  ConstBytes host = address.size() > 2 ? address.first(address.size() - 2) : address;
  if (!h->token.empty()) {
    // A token that does not open (altered, expired, from another address)
    // is not ours to honour: the client is treated as one without a token.
    if (auto t = sealer_->Open(h->token, address, now); t && t->kind == TokenKind::Retry) {
      opts.original_dcid = t->original_dcid;
      opts.retry_scid = t->retry_scid;
      // After a Retry the client must send to the ID that Retry gave it, which the token also
      // holds; an Initial sent elsewhere is dropped.
      if (t->retry_scid != h->dcid) return {};
    } else if (auto n = sealer_->Open(h->token, host, now); n && n->kind == TokenKind::NewToken) {
      opts.address_validated = true;
    }
  }
  bool want_retry = cfg_.retry == RetryPolicy::Always ||
                    (cfg_.retry == RetryPolicy::UnderLoad && handshaking >= cfg_.retry_above);
  if (want_retry && !opts.retry_scid && !opts.address_validated) {
    std::array<uint8_t, kMaxConnectionIDLen> b{};
    rng_.Fill(MutableBytes(b.data(), cid_len));
    ConnectionID retry_scid(ConstBytes(b.data(), cid_len));
    // The token carries both IDs, so nothing is stored between the Retry and the client's next
    // Initial, where they return as original_dcid and retry_scid. It is sealed to the full
    // address, port included.
    TokenContents tc{TokenKind::Retry, now, h->dcid, retry_scid};
    auto token = sealer_->Seal(tc, address, rng_);
    uint8_t unused;
    rng_.Fill(MutableBytes(&unused, 1));
    return Outcome{
        Outcome::Reply, BuildRetry(h->version, h->scid, retry_scid, h->dcid, token, unused), nullptr, {}};
  }
  if (cfg_.issue_tokens)
    opts.new_token = sealer_->Seal(TokenContents{TokenKind::NewToken, now, {}, {}}, host, rng_);
  opts.hand_off = cfg_.hand_off;
  std::array<uint8_t, 32> seed = Draw(rng_);
  auto conn = Connection::Server(cfg_.connection, cfg_.tls, *h, seed, now, std::move(opts));
  Connection* c = conn.get();
  conns_.emplace(c, std::move(conn));
  handshaking_.insert(c);
  // The client uses the ID it chose until it learns ours, so both must lead here.
  RouteID(h->dcid, c);
  for (const auto& id : c->LocalIDs()) RouteID(id, c);
  // Creates the empty record before Deliver looks for it, so the first datagram is copied too.
  if (cfg_.hand_off && cfg_.tls.on_client_hello) attempts_[c];
  return Deliver(c, datagram, address, now, Outcome::New);
}

void ServerEndpoint::RouteID(const ConnectionID& id, Connection* c) {
  by_id_[id] = c;
  routes_[c].push_back(id);
}

void ServerEndpoint::Route(Connection* c) {
  auto changes = c->TakeIDChanges();
  for (const auto& id : changes.added) RouteID(id, c);
  if (changes.retired.empty()) return;
  auto& mine = routes_[c];
  for (const auto& id : changes.retired) {
    // RouteID overwrites an existing entry, so the ID may now belong to another connection; only a
    // route that still points to c is erased.
    if (auto it = by_id_.find(id); it != by_id_.end() && it->second == c) by_id_.erase(it);
    std::erase(mine, id);
  }
}

// Gives up ownership but leaves a null map entry and the routes, so datagrams still reach c. The
// caller must keep it alive until Remove, which then returns null and only cleans up.
std::unique_ptr<Connection> ServerEndpoint::Detach(Connection* c) {
  auto it = conns_.find(c);
  return it == conns_.end() ? nullptr : std::move(it->second);
}

void ServerEndpoint::Unroute(Connection* c) {
  auto r = routes_.find(c);
  if (r == routes_.end()) return;
  for (const auto& id : r->second) {
    if (auto it = by_id_.find(id); it != by_id_.end() && it->second == c) by_id_.erase(it);
  }
  routes_.erase(r);
}

// Clears the tables holding the raw pointer before ownership passes to the caller, who may destroy
// the connection at once.
std::unique_ptr<Connection> ServerEndpoint::Remove(Connection* c) {
  Unroute(c);
  handshaking_.erase(c);
  attempts_.erase(c);
  auto it = conns_.find(c);
  if (it == conns_.end()) return nullptr;
  auto owned = std::move(it->second);
  conns_.erase(it);
  return owned;
}

}  // namespace zarvo::quic
