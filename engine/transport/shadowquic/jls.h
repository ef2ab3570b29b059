// JLS inside QUIC's handshake (engine/transport/jls's random construction):
// the client seals its ClientHello random for its user, the server opens
// it before answering and refuses an unproven hello without an alert, so
// the QUIC endpoint hands the whole attempt to the listener's upstream; a
// ServerHello random that opens for the user is the server's proof (no
// certificate is checked: every server start makes a fresh one).
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/transport/jls/jls.h"
#include "lib/tls/tlsengine/config.h"
#include "lib/tls/tlsengine/server.h"

namespace zarvo::quicio {
class Connection;
}

namespace zarvo::shadowquic {

// The client's QUIC TLS settings for user: the hello's random sealed as it
// goes out, no session offered (a pre_shared_key added after the seal would
// break it), certificates left to CheckJLSServer.
void UseJLSClient(tlsengine::Config& tls, jls::User user);
// After the handshake: the ServerHello random opens for user, else "tls:
// jls authentication failed" (an upstream answered, not our server).
Result<void> CheckJLSServer(quicio::Connection& c, const jls::User& user);

// The server side, shared by a listener's connections. A hello whose random
// opens for no user, or repeats one accepted within replayWindow (a captured
// hello replayed by a prober), is refused without an alert.
class JLSServer : public std::enable_shared_from_this<JLSServer> {
 public:
  static constexpr size_t kReplayEntries = 4096;
  JLSServer(std::vector<jls::User> users, std::chrono::steady_clock::duration replayWindow = std::chrono::minutes(2),
            std::function<std::chrono::steady_clock::time_point()> now = {});

  // Sets on_client_hello and seal_server_random on tls.
  void Install(tlsengine::ServerConfig& tls);
  // The user whose key opened the connection's hello; "" when none.
  std::string UserOf(quicio::Connection& c) const;

  // The user a hello (as received, header included) proves; nothing else.
  std::optional<jls::User> Match(std::span<const uint8_t> hello) const;

 private:
  bool Fresh(std::span<const uint8_t> random);

  std::vector<jls::User> users_;
  std::chrono::steady_clock::duration window_;
  std::function<std::chrono::steady_clock::time_point()> now_;
  std::mutex mu_;
  std::map<std::vector<uint8_t>, std::chrono::steady_clock::time_point> seen_;
  std::deque<std::vector<uint8_t>> order_;
};

}  // namespace zarvo::shadowquic
