// Helpers for tests that start real peers (servers from Debian's packages) on
// loopback with ports chosen at run time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zarvo::testing {

// A port on 127.0.0.1 for a peer to listen on: free when chosen, outside
// the range the kernel hands out, and reserved for this process against
// the other test processes (0 only when every such port is taken).
uint16_t FreeTcpPort();
uint16_t FreeUdpPort();
// Free for both TCP and UDP (DNS servers bind both).
uint16_t FreeTcpUdpPort();

// Full path of an installed program, or nothing.
std::optional<std::string> FindProgram(const std::string& name);

// True when the tests run in CI (the CI environment variable is set and not
// "false" or "0"). There every tool and package the tests use is installed
// by scripts/setup.sh, so a missing one is a fault of the set-up: tests that
// would skip for it fail instead, and a green run means every test ran.
bool InCI();

// A child process that is killed (SIGTERM, then SIGKILL) when this goes away.
class Peer {
 public:
  Peer() = default;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  Peer(Peer&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  ~Peer() { Stop(); }

  // Starts argv[0] (looked up in PATH) with the arguments. Output goes to
  // the given log file (or is discarded).
  static std::optional<Peer> Start(const std::vector<std::string>& argv,
                                   const std::string& log_file = {});
  void Stop();
  bool Running() const;
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
};

// Waits until a test server started as peer has written the port it bound
// into file (servers write it by rename once they accept) and reads it.
// False when the peer ended first or the file holds no port.
bool AwaitPortFile(const std::string& file, const Peer& peer, uint16_t* port);

// Starts dnsmasq as a DNS server on 127.0.0.1 with a port chosen here (set
// in *port) and the given extra options, and waits until it accepts
// connections. A port taken by someone else in the meantime is retried.
std::optional<Peer> StartDnsmasq(const std::vector<std::string>& options, uint16_t* port,
                                 const std::string& log_file = {});

// Starts dante (danted) as a SOCKS server on 127.0.0.1 with a port chosen
// here (set in *port), the SOCKS method given ("none", "username"), and
// `rules` placed before the rule that lets every request from loopback pass;
// its configuration, log ("d.log") and output go into dir. Waits until it
// accepts connections.
std::optional<Peer> StartDante(const std::string& dir, uint16_t* port, const std::string& method = "none",
                               const std::string& rules = "");

// Starts tinyproxy (an HTTP proxy taking CONNECT) in the foreground on
// 127.0.0.1 with a port chosen here (set in *port), loopback clients
// allowed and `extra` configuration lines appended (BasicAuth, ConnectPort
// ...); its configuration and log go into dir. Waits until it accepts
// connections.
std::optional<Peer> StartTinyproxy(const std::string& dir, uint16_t* port, const std::string& extra = "");

// Starts stunnel as a TLS server on 127.0.0.1 with a port chosen here (set
// in *port): it takes TLS with cert and key and forwards the plain stream
// to 127.0.0.1:target_port. Configuration and log go into dir.
std::optional<Peer> StartStunnel(const std::string& dir, const std::string& cert, const std::string& key,
                                 uint16_t target_port, uint16_t* port);

// Starts coturn's turnserver as a STUN-only server (UDP and TCP) on
// 127.0.0.1 with a port chosen here (set in *port); its log and pid file go
// into dir. Waits until it accepts connections.
std::optional<Peer> StartStunServer(const std::string& dir, uint16_t* port);

// Starts OpenSSH's sshd (`sshd -D -e`) on 127.0.0.1 on *port when it is set
// (a restart), else (or when that fails) on a port chosen here and set in
// *port: host key dir/host_key, authorized keys dir/authorized_keys,
// password and public-key logins, TCP forwarding, `extra` configuration lines
// appended; output (the log) goes to dir/sshd.log. Makes /run/sshd when
// missing. Waits until it accepts connections.
std::optional<Peer> StartSshd(const std::string& dir, uint16_t* port, const std::string& extra = "");

// shadowsocks-libev's programs on 127.0.0.1, each with its own port chosen
// here (set in *port / *local_port) and waited for. `method` and `password`
// are passed as they are (-m, -k); `udp` adds UDP relaying (-u); `extra`
// goes last on the command line.
struct SsOptions {
  std::string method;
  std::string password;
  bool udp = false;
  std::vector<std::string> extra;
  std::string log_file;
};
// ss-server: the Shadowsocks server.
std::optional<Peer> StartSsServer(const SsOptions& o, uint16_t* port);
// ss-local: a SOCKS5 server on *local_port relaying through the server at
// 127.0.0.1:server_port.
std::optional<Peer> StartSsLocal(const SsOptions& o, uint16_t server_port, uint16_t* local_port);
// ss-tunnel: forwards *local_port to target ("host:port") through the server
// at 127.0.0.1:server_port.
std::optional<Peer> StartSsTunnel(const SsOptions& o, uint16_t server_port, const std::string& target,
                                  uint16_t* local_port);

// simple-obfs on 127.0.0.1, each program on its own port chosen here and
// waited for. obfs-server takes the disguised stream (`mode` "http" or
// "tls") and forwards it to 127.0.0.1:target_port; obfs-local listens on
// *local_port and disguises towards 127.0.0.1:server_port with `host`.
std::optional<Peer> StartObfsServer(const std::string& mode, uint16_t target_port, uint16_t* port,
                                    const std::string& log_file = {});
std::optional<Peer> StartObfsLocal(const std::string& mode, const std::string& host, uint16_t server_port,
                                   uint16_t* local_port, const std::string& log_file = {});

// ss-v2ray-plugin as a server on 127.0.0.1: WebSocket (`extra`: -path,
// -host, -tls -cert -key ...) on *port, forwarding to 127.0.0.1:target_port.
std::optional<Peer> StartSsV2rayPluginServer(uint16_t target_port, const std::vector<std::string>& extra,
                                             uint16_t* port, const std::string& log_file = {});

// v2ray (Debian's 4.34) as a black-box peer. `make_config` gets a port
// chosen here and returns the JSON configuration that listens on it (TCP, or
// UDP when `udp`); the configuration and v2ray's output ("v2ray.log") go
// into dir. Waits until v2ray reports that it started and, for TCP, accepts
// connections; a port taken in the meantime is retried with a new one.
std::optional<Peer> StartV2ray(const std::string& dir, bool udp,
                               const std::function<std::string(uint16_t port)>& make_config, uint16_t* port);

// Waits until something accepts TCP connections on 127.0.0.1:port.
bool WaitForTcpPort(uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A fresh temporary folder removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace zarvo::testing

// Ends the current test for something the machine lacks (a program, a
// capability): skipped with the reason, or failed in CI. `reason` is what
// follows `<<` in a GoogleTest message, e.g. name << " is not installed".
#define ZARVO_SKIP_OR_FAIL_IN_CI(reason)                                      \
  do {                                                                        \
    if (::zarvo::testing::InCI())                                             \
      GTEST_FAIL() << reason << "; in CI every test must run (scripts/setup.sh)"; \
    else                                                                      \
      GTEST_SKIP() << reason;                                                 \
  } while (0)

// Skips the current test with a reason when a peer program is missing; in CI
// the test fails instead.
#define ZARVO_REQUIRE_PROGRAM(name)                                                 \
  do {                                                                              \
    if (!::zarvo::testing::FindProgram(name))                                       \
      ZARVO_SKIP_OR_FAIL_IN_CI(name << " is not installed (scripts/setup.sh installs it)"); \
  } while (0)
