// JLS: a TLS 1.3 handshake whose randoms authenticate both ends. The client
// seals 16 random bytes into its ClientHello random under a key derived
// from the user's password and the hello itself; the server answers the
// same way in its ServerHello random. A server that does not recognise a
// client relays it, bytes read so far included, to a real site.
//
// Both halves run on the engine's own TLS stack (lib/tls/tlsengine): the
// client with a browser preset or the engine's default hello, the server
// with its JLS checks in front of the engine's TLS 1.3 server.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/async/context.h"
#include "engine/common/net/conn.h"

namespace zarvo::jls {

using async::Context;
using async::Task;
using ConstBytes = std::span<const uint8_t>;

struct User {
  std::string Username;
  std::string Password;
};

struct Config {
  jls::User User;
};

// "jls: username is required" / "jls: password is required".
Result<Config> NewConfig(std::string username, std::string password);

struct ClientConfig {
  jls::Config Config;
  std::string ServerName;
  // Absent: "h2", "http/1.1"; present and empty: no ALPN at all.
  std::optional<std::vector<std::string>> ALPN;
  // Browser preset; empty, "none" or unknown runs the engine's own hello.
  std::string ClientFingerprint;
};

Result<ClientConfig> NewClientConfig(std::string serverName, std::string username, std::string password,
                                     std::optional<std::vector<std::string>> alpn);

// The default ALPN list: "h2", "http/1.1".
const std::vector<std::string>& DefaultALPN();

// "tls: jls authentication failed"
const Error& ErrAuthFailed();
// "jls: connection relayed to fallback"
const Error& ErrRelayedToFallback();

// Runs the client handshake over conn. The returned connection is the TLS
// connection carrying the inner protocol; on failure nothing is returned
// and the caller closes conn. A cancellable ctx closes conn when it ends.
Task<Result<net::ConnPtr>> NewClient(Context ctx, net::ConnPtr conn, std::shared_ptr<const ClientConfig> cfg);

// --- the random construction -------------------------------------------

// A hello message (header included) with its random zeroed: the data the
// randoms are sealed over. type 1 for a ClientHello, 2 for a ServerHello.
Result<std::vector<uint8_t>> ClientHelloAuthData(ConstBytes msg);
Result<std::vector<uint8_t>> ServerHelloAuthData(ConstBytes msg);

// Fills a buffer with random bytes.
using RandomSource = std::function<Result<void>(std::span<uint8_t>)>;

// The client random: seed sealed under the user's key and nonce for
// authData; reseeded from rand while it ends like a TLS 1.3 sentinel.
Result<std::array<uint8_t, 32>> BuildFakeRandom(const std::string& username, const std::string& password,
                                                ConstBytes seed, const RandomSource& rand,
                                                ConstBytes authData);
// Whether random opens to exactly 16 bytes under the user's key for authData.
bool CheckFakeRandom(const std::string& username, const std::string& password, ConstBytes random,
                     ConstBytes authData);

// --- the server ----------------------------------------------------------

using DialFunc = std::function<Task<Result<net::ConnPtr>>(Context, std::string network, std::string address)>;

struct ServerConfig;
using ServerConfigPtr = std::shared_ptr<const ServerConfig>;

// Checks in order: dest present and host:port, users present with names and
// passwords, a dial function. Makes a fresh P-256 certificate. An empty
// server name takes dest's host. Absent ALPN: "h2", "http/1.1".
Result<ServerConfigPtr> NewServerConfig(std::string serverName, std::string dest, std::vector<User> users,
                                        uint64_t rateLimit, DialFunc dial,
                                        std::optional<std::vector<std::string>> alpn);

// The server handshake over conn. An authenticated client gets the TLS
// connection for the inner protocol; anyone else is relayed to the
// fallback and the call ends with ErrRelayedToFallback() (or the relay's
// error) once that relay is over.
Task<Result<net::ConnPtr>> Server(Context ctx, net::ConnPtr conn, ServerConfigPtr cfg);

// The user a JLS server layer of c authenticated; ("", false) otherwise.
std::pair<std::string, bool> UserFromConn(net::Conn* c);

// What the server settings expose for tests and listeners.
const std::string& ServerNameOf(const ServerConfig& cfg);
const std::vector<std::string>& ALPNOf(const ServerConfig& cfg);

// --- the fallback rate limit ----------------------------------------------

// Paces bytes at rateBps bits per second: each operation waits until the
// ones reserved before it are over and charges its own bytes to the next.
class BitRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  explicit BitRateLimiter(uint64_t rateBps) : rate_(rateBps) {}
  // How long an operation of n bytes starting at now waits.
  Clock::duration ReserveN(Clock::time_point now, uint64_t n);
  // Waits that long; the context's error when it ends first.
  Task<Result<void>> WaitN(Context ctx, uint64_t n);

 private:
  std::mutex mu_;
  uint64_t rate_;
  std::optional<Clock::time_point> next_;
};

// Bytes per paced step at a rate: rate/800 (10 ms), within 1..65536.
size_t BurstFor(uint64_t rateBps);
// conn itself for rate 0, else conn paced both ways at rateBps.
net::ConnPtr NewRateLimitedConn(net::ConnPtr conn, uint64_t rateBps);

}  // namespace zarvo::jls
