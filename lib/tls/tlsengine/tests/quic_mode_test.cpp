// The handshake machines in QUIC mode: our client against our server in
// memory, handshake messages carried per encryption level as CRYPTO frames
// would carry them.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "lib/tls/tlsengine/handshake.h"
#include "lib/tls/tlsengine/server.h"
#include "lib/tls/tlsengine/tests/selfsigned.h"
#include "lib/tls/tlsengine/wire_common.h"

namespace zarvo::tlsengine {
namespace {

using Bytes = std::vector<uint8_t>;

// Plays a client and a server handshake machine against each other in memory with QUIC settings
// on, and checks the secrets, transport parameters, refusals and resumption that come out.
// PlayQuic starts the client, then passes each side's pending events to the other through Deliver,
// which splits sent data into whole messages and files secrets under the sending side. The
// machines live only inside PlayQuic, so what tests look at is copied into a QuicRun. Resumption
// takes two runs sharing one session cache: the first leaves the ticket that the second offers.
const Bytes kClientParams = {0x0f, 0x00};
// Differs from kClientParams, so a side that reported its own parameters as the peer's would fail
// the comparison.
const Bytes kServerParams = {0x00, 0x00};

// Every secret a machine handed out, by level and direction.
using SecretKey = std::pair<Level, bool>;  // (level, write)
// Filled by Deliver for the sending side. A later secret for the same level and direction replaces
// the earlier one.
struct QuicSide {
  std::map<SecretKey, Bytes> secrets;
  bool ccs = false;  // a ChangeCipherSpec was asked for
};

// Feeds a machine's events to the other side one message at a time, as a
// CRYPTO stream reader would, and records secrets.
template <class Peer>
Result<void> Deliver(std::vector<HandshakeEvent> events, QuicSide& from, Peer& to) {
  // Events are taken in the order the machine made them. A refusal by the receiver returns at
  // once, so secrets later in the same batch are not recorded.
  for (auto& e : events) {
    if (e.kind == HandshakeEvent::ReadSecret) from.secrets[{e.level, false}] = e.data;
    if (e.kind == HandshakeEvent::WriteSecret) from.secrets[{e.level, true}] = e.data;
    if (e.kind == HandshakeEvent::ChangeCipherSpec) from.ccs = true;
    if (e.kind != HandshakeEvent::Send) continue;
    size_t pos = 0;
    // A handshake message is a type byte, a 3-byte big-endian length and the body. One event may
    // hold several messages back to back; fewer than 4 remaining bytes end the loop.
    while (pos + 4 <= e.data.size()) {
      // For the header 01 00 01 02 this gives 0 | 1 << 8 | 2 = 258, so the whole message takes 262
      // bytes.
      size_t len = size_t{e.data[pos + 1]} << 16 | size_t{e.data[pos + 2]} << 8 | e.data[pos + 3];
      // The view includes the 4-byte header and borrows from e.data, so it must not outlive the
      // event.
      ConstBytes msg(e.data.data() + pos, 4 + len);
      if (auto r = to.HandleMessage(e.level, msg); !r) return r;
      pos += 4 + len;
    }
  }
  return {};
}

// At most one of the two errors is set, because PlayQuic returns at the first one. An error
// belongs to the machine that refused, not to the one whose message was refused.
struct QuicRun {
  std::optional<Error> client_error, server_error;
  QuicSide client, server;
  ConnectionState client_state, server_state;
  Bytes client_saw_params, server_saw_params, raw_client_hello;
  std::optional<ClientSession> offered;
};

// The server's certificate is self-signed, hence no verification. A session cache and early data
// are left to the resumption test to add.
Config QuicClientConfig() {
  Config c;
  c.server_name = "quic.test";
  c.alpn = std::vector<std::string>{"h3"};
  c.insecure_skip_verify = true;
  c.extra_signature_schemes = {0x0807};
  c.quic = QuicClientSettings{kClientParams};
  return c;
}

ServerConfig QuicServerConfig() {
  ServerConfig s;
  // Made on first use and then shared by all configs, so the cases don't each generate a key.
  static auto cert = fixtures::MakeSelfSigned("ED25519").ServerCert();
  s.certificates = {cert};
  s.extra_signature_schemes = {0x0807};
  s.alpn = {"h3"};
  QuicServerSettings q;
  // Ignores what the client sent and answers with fixed bytes; a case in Refusals swaps in a hook
  // that fails.
  q.transport_parameters = [](ConstBytes) -> Result<Bytes> { return kServerParams; };
  s.quic = q;
  return s;
}

// Runs both machines to the end; the server's ticket (sent with its last
// events) reaches the client.
QuicRun PlayQuic(Config ccfg, ServerConfig scfg) {
  ClientHandshake client(std::move(ccfg));
  ServerHandshake server(std::move(scfg));
  QuicRun run;
  // Called on every way out, failures included, so the state is filled in even when a run ends
  // early.
  auto finish = [&] {
    run.client_state = client.State();
    run.server_state = server.State();
    run.client_saw_params = client.PeerTransportParameters();
    run.server_saw_params = server.PeerTransportParameters();
    run.raw_client_hello = client.RawClientHello();
    run.offered = client.OfferedSession();
    return run;
  };
  // A failure here is local to the client: the server has been given nothing yet.
  if (auto s = client.Start(); !s) {
    run.client_error = s.error();
    return finish();
  }
  // Without a retry, round 0 carries the ClientHello and the server's flight, round 1 the client's
  // Finished and the ticket. A HelloRetryRequest adds one round, so four leave room to spare; a
  // round with no events does nothing.
  for (int flight = 0; flight < 4; ++flight) {
    if (auto r = Deliver(client.TakeEvents(), run.client, server); !r) {
      run.server_error = r.error();
      return finish();
    }
    if (auto r = Deliver(server.TakeEvents(), run.server, client); !r) {
      run.client_error = r.error();
      return finish();
    }
  }
  return finish();
}

// One side's write secret is the other's read secret, so the direction is flipped for the server:
// {Application, true} on the client is compared with {Application, false} on the server. A secret
// absent on either side gives false, so two absent ones don't count as equal.
bool Same(const QuicRun& r, Level l, bool client_writes) {
  auto a = r.client.secrets.find({l, client_writes});
  auto b = r.server.secrets.find({l, !client_writes});
  return a != r.client.secrets.end() && b != r.server.secrets.end() && a->second == b->second;
}

TEST(QuicMode, HandshakeHandsOutSecretsPerLevelAndCarriesTransportParameters) {
  struct Case {
    const char* name;
    std::vector<uint16_t> server_groups;  // empty: the default
    bool retry;
  };
  // The client's first hello has no secp384r1 share, so a server that takes only this group has to
  // ask for a second hello.
  for (const auto& c : std::vector<Case>{{"one round trip", {}, false},
                                         {"after a HelloRetryRequest", {hello::kSecp384r1}, true}}) {
    SCOPED_TRACE(c.name);
    auto scfg = QuicServerConfig();
    if (!c.server_groups.empty()) scfg.groups = c.server_groups;
    auto run = PlayQuic(QuicClientConfig(), scfg);
    // The streamed message is evaluated only when the assertion fails, which is when the optional
    // holds an error to read.
    ASSERT_FALSE(run.client_error) << run.client_error->Text();
    ASSERT_FALSE(run.server_error) << run.server_error->Text();
    EXPECT_TRUE(run.client_state.handshake_complete);
    EXPECT_TRUE(run.server_state.handshake_complete);
    EXPECT_EQ(run.client_state.hello_retry, c.retry);
    EXPECT_EQ(run.client_state.negotiated_protocol, "h3");
    EXPECT_EQ(run.client_saw_params, kServerParams);
    EXPECT_EQ(run.server_saw_params, kClientParams);
    for (Level l : {Level::Handshake, Level::Application}) {
      EXPECT_TRUE(Same(run, l, true)) << static_cast<int>(l);
      EXPECT_TRUE(Same(run, l, false)) << static_cast<int>(l);
    }
    // No session cache is configured, so there is no ticket and nothing to derive an early secret
    // from.
    EXPECT_FALSE(run.client.secrets.count({Level::Early, true}));
    EXPECT_FALSE(run.client.ccs || run.server.ccs);
    // No middlebox compatibility: an empty legacy session id, TLS 1.3 only.
    auto ch = hello::ParseClientHello(run.raw_client_hello);
    ASSERT_TRUE(ch);
    EXPECT_TRUE(ch->session_id.empty());
    // The whole list is compared, so any additional version entry would fail the test too.
    EXPECT_EQ(ch->SupportedVersions(), (std::vector<uint16_t>{hello::kVersionTLS13}));
  }
}

TEST(QuicMode, Refusals) {
  struct Case {
    const char* name;
    std::function<void(Config&, ServerConfig&)> edit;
    bool client_fails;  // else the server
    uint8_t alert;      // 0: a local error before anything is sent
    std::string text;
  };
  std::vector<Case> cases = {
      {"client sends no transport parameters",
       [](Config& c, ServerConfig&) {
         // Without QUIC settings the client acts as a plain TLS client and its hello has no
         // transport parameters.
         c.quic.reset();
         c.session_cache.reset();
       },
       false, kAlertMissingExtension, "tls: client sent no QUIC transport parameters"},
      {"server sends no transport parameters", [](Config&, ServerConfig& s) { s.quic.reset(); }, true,
       kAlertMissingExtension, "tls: server sent no QUIC transport parameters"},
      {"no common application protocol",
       [](Config& c, ServerConfig&) { c.alpn = std::vector<std::string>{"doq"}; }, false,
       kAlertNoApplicationProtocol, "tls: client requested unsupported application protocols (doq)"},
      {"server configured without application protocols", [](Config&, ServerConfig& s) { s.alpn.clear(); },
       false, kAlertNoApplicationProtocol, "tls: QUIC needs an application protocol (ALPN)"},
      {"client without application protocols",
       [](Config& c, ServerConfig&) { c.alpn = std::vector<std::string>{}; }, true, 0,
       "tls: QUIC needs an application protocol (ALPN)"},
      {"a legacy session id",
       [](Config& c, ServerConfig&) {
         c.edit_hello = [](hello::BuiltHello& h) -> Result<void> {
           // Done on the built hello, since in QUIC mode the engine leaves the session id empty.
           h.hello.session_id.assign(32, 7);
           return {};
         };
       },
       false, kAlertIllegalParameter, "tls: QUIC ClientHello with a legacy session id"},
      {"the server's parameters refused",
       [](Config&, ServerConfig& s) {
         s.quic->transport_parameters = [](ConstBytes) -> Result<Bytes> {
           return Fail(AlertError(kAlertIllegalParameter, "bad parameters"));
         };
       },
       false, kAlertIllegalParameter, "bad parameters"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ccfg = QuicClientConfig();
    auto scfg = QuicServerConfig();
    // Both configs are fresh for each case, so an edit does not carry over to the next.
    c.edit(ccfg, scfg);
    auto run = PlayQuic(ccfg, scfg);
    const auto& err = c.client_fails ? run.client_error : run.server_error;
    ASSERT_TRUE(err);
    EXPECT_EQ(err->Text(), c.text);
    EXPECT_EQ(AlertFor(*err), c.alert);
    // The run stops at the first refusal, so the other side must be left without an error.
    EXPECT_FALSE(c.client_fails ? run.server_error : run.client_error);
  }
}

// QUIC updates its keys itself: a TLS KeyUpdate is refused both ways.
TEST(QuicMode, KeyUpdateRefused) {
  ClientHandshake client(QuicClientConfig());
  ServerHandshake server(QuicServerConfig());
  QuicSide cs, ss;
  ASSERT_TRUE(client.Start());
  // Two rounds finish a handshake without a retry and deliver the ticket; the third has nothing
  // left to do.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Deliver(client.TakeEvents(), cs, server));
    ASSERT_TRUE(Deliver(server.TakeEvents(), ss, client));
  }
  // Both must be finished, or the refusals below could merely mean that the handshake is still
  // running.
  ASSERT_TRUE(client.Complete() && server.Complete());
  EXPECT_FALSE(client.UpdateWriteKey(false));
  EXPECT_FALSE(server.UpdateWriteKey(false));
  auto ku = KeyUpdateMessage(false);
  // Delivered at the application level, where TLS carries key updates, so the message itself is
  // what gets refused and not its level.
  auto c = client.HandleMessage(Level::Application, ku);
  auto s = server.HandleMessage(Level::Application, ku);
  ASSERT_FALSE(c);
  ASSERT_FALSE(s);
  EXPECT_EQ(AlertFor(c.error()), kAlertUnexpectedMessage);
  EXPECT_EQ(AlertFor(s.error()), kAlertUnexpectedMessage);
}

TEST(QuicMode, ResumptionAndEarlyData) {
  // Both servers of a case use this key, which lets the second open the ticket the first one
  // issued.
  const std::array<uint8_t, 32> ticket_key{1, 2, 3};
  const Bytes remembered = {0xaa, 0xbb};
  // The servers' clocks stand still at this moment, so the ticket age the second server computes
  // depends on the case's skew and not on how fast the test runs.
  auto base = std::chrono::system_clock::now();
  struct Case {
    const char* name;
    bool first_allows = true;  // the first server's tickets allow 0-RTT
    bool client_wants = true;
    bool server_accepts = true;  // the second server's decision hook
    std::vector<std::string> second_server_alpn = {"h3"};
    std::chrono::seconds clock_skew{0};  // the second server's clock ahead
    // The expected outcome. Early data can be offered and refused, but not accepted without an
    // offer.
    bool offered, accepted;
  };
  std::vector<Case> cases = {
      {"accepted", true, true, true, {"h3"}, std::chrono::seconds(0), true, true},
      {"ticket without early data", false, true, true, {"h3"}, std::chrono::seconds(0), false, false},
      {"client does not want it", true, false, true, {"h3"}, std::chrono::seconds(0), false, false},
      {"server's hook says no", true, true, false, {"h3"}, std::chrono::seconds(0), true, false},
      {"another protocol chosen", true, true, true, {"h3-other", "h3"}, std::chrono::seconds(0), true, false},
      {"ticket age off by 20 s", true, true, true, {"h3"}, std::chrono::seconds(20), true, false},
      {"ticket age off by 5 s", true, true, true, {"h3"}, std::chrono::seconds(5), true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new cache for each case, so a case can resume only from its own first run.
    auto cache = NewSessionCache(4);
    auto ccfg = QuicClientConfig();
    // With both protocols on offer, the second server can pick h3-other for a ticket issued under
    // h3: the session still resumes, but early data is refused.
    ccfg.alpn = std::vector<std::string>{"h3", "h3-other"};
    ccfg.session_cache = cache;
    ccfg.quic->early_data = c.client_wants;
    auto scfg = QuicServerConfig();
    scfg.ticket_key = ticket_key;
    scfg.time = [base] { return base; };
    scfg.quic->early_data = c.first_allows;
    // The application's bytes to keep in the ticket; the second server's hook gets them back as
    // ticket_data.
    scfg.quic->ticket_data = [&] { return remembered; };
    auto first = PlayQuic(ccfg, scfg);
    ASSERT_FALSE(first.client_error || first.server_error);
    auto session = cache->Get("quic.test");
    ASSERT_TRUE(session);
    EXPECT_EQ(session->early_data, c.first_allows);
    EXPECT_EQ(session->quic_transport_parameters, kServerParams);

    std::optional<EarlyDataOffer> seen;
    Bytes seen_data, seen_binder;
    // With a skew of 20 s the server sees a ticket about 20 s older than the client claims and
    // refuses early data; 5 s is still tolerated.
    scfg.time = [base, skew = c.clock_skew] { return base + skew; };
    scfg.alpn = c.second_server_alpn;
    // On for every second server, so a refusal comes from the ticket, the hook, the protocol or
    // the clock.
    scfg.quic->early_data = true;
    scfg.quic->accept_early_data = [&](const EarlyDataOffer& o) {
      // The bytes are copied out, so the checks after the run don't depend on how long the offer
      // lives.
      seen_data.assign(o.ticket_data.begin(), o.ticket_data.end());
      seen_binder.assign(o.binder.begin(), o.binder.end());
      return c.server_accepts;
    };
    auto second = PlayQuic(ccfg, scfg);
    ASSERT_FALSE(second.client_error) << second.client_error->Text();
    ASSERT_FALSE(second.server_error) << second.server_error->Text();
    // Holds in every case: refusing early data does not refuse the ticket, and the handshake still
    // resumes.
    EXPECT_TRUE(second.client_state.did_resume);
    EXPECT_TRUE(second.server_state.did_resume);
    EXPECT_EQ(second.client_state.early_data_offered, c.offered);
    EXPECT_EQ(second.server_state.early_data_offered, c.offered);
    EXPECT_EQ(second.client_state.early_data_accepted, c.accepted);
    EXPECT_EQ(second.server_state.early_data_accepted, c.accepted);
    // The client writes 0-RTT whenever it offers; the server reads it only
    // when it accepts, with the same secret.
    EXPECT_EQ(second.client.secrets.count({Level::Early, true}), c.offered ? 1u : 0u);
    EXPECT_EQ(second.server.secrets.count({Level::Early, false}), c.accepted ? 1u : 0u);
    if (c.accepted) {
      EXPECT_TRUE(Same(second, Level::Early, true));
      EXPECT_EQ(seen_data, remembered);
      EXPECT_FALSE(seen_binder.empty());
    }
    EXPECT_TRUE(Same(second, Level::Application, true));
    ASSERT_TRUE(second.offered);
    EXPECT_EQ(second.offered->quic_transport_parameters, kServerParams);
  }
}

}  // namespace
}  // namespace zarvo::tlsengine
