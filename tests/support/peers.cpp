#include "tests/support/peers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/wait.h"

namespace zarvo::testing {

namespace {

bool Bindable(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Holds the name "zarvo-test-port-<port>" among the abstract Unix socket
// names; -1 when another process holds it. The kernel frees it with the
// process, and such names are per network namespace, as ports are.
int HoldPortName(int port) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string name = "zarvo-test-port-" + std::to_string(port);
  std::memcpy(a.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Ports for peers come from below the kernel's ephemeral range, so neither
// a listener bound to port 0 nor the source port of an outgoing connection
// can take one between the choice and the peer's bind. Test processes run
// side by side, so each port is reserved by a name held until the process
// ends (HoldPortName: no file is left behind, whatever way the process
// ends); another process skips a port whose name it cannot take.
uint16_t ReservePort(bool tcp, bool udp) {
  int low = 32768;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%d", &low) != 1) low = 32768;
    std::fclose(f);
  }
  const int first = low > 12000 ? 10000 : 1024, last = low > 12000 ? low - 1 : 9999;
  static std::mutex mu;
  std::lock_guard lock(mu);
  // Start where this process's id points, so processes seldom contend.
  static int next = first + static_cast<int>(::getpid()) * 37 % (last - first + 1);
  for (int tries = 0; tries < last - first + 1; ++tries) {
    const int port = next;
    next = next == last ? first : next + 1;
    int fd = HoldPortName(port);
    if (fd < 0) continue;
    const auto p = static_cast<uint16_t>(port);
    if ((!tcp || Bindable(SOCK_STREAM, p)) && (!udp || Bindable(SOCK_DGRAM, p))) {
      return p;  // fd stays open: the reservation lasts as long as the process
    }
    ::close(fd);
  }
  return 0;
}

}  // namespace

uint16_t FreeTcpPort() { return ReservePort(true, false); }
uint16_t FreeTcpUdpPort() { return ReservePort(true, true); }
uint16_t FreeUdpPort() { return ReservePort(false, true); }

bool InCI() {
  const char* ci = std::getenv("CI");
  if (!ci || !*ci) return false;
  const std::string v(ci);
  return v != "false" && v != "0";
}

std::optional<std::string> FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos)
    return ::access(name.c_str(), X_OK) == 0 ? std::optional(name) : std::nullopt;
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  path += ":/usr/sbin:/sbin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string cand = path.substr(start, end - start) + "/" + name;
    if (::access(cand.c_str(), X_OK) == 0) return cand;
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<Peer> Peer::Start(const std::vector<std::string>& argv, const std::string& log_file) {
  auto prog = FindProgram(argv.at(0));
  if (!prog) return std::nullopt;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    ::setpgid(0, 0);
    int fd = ::open(log_file.empty() ? "/dev/null" : log_file.c_str(),
                    O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    // Nothing else of the test process goes along: an inherited copy of a
    // socket would keep it open after the test closes it, and its peer
    // would wait for an end that never comes.
    ::close_range(3, ~0U, 0);
    ::execv(prog->c_str(), args.data());
    ::_exit(127);
  }
  Peer p;
  p.pid_ = pid;
  return p;
}

bool Peer::Running() const {
  if (pid_ <= 0) return false;
  int status = 0;
  return ::waitpid(pid_, &status, WNOHANG) == 0;
}

void Peer::Stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  ::kill(pid_, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != 0) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::optional<Peer> StartDnsmasq(const std::vector<std::string>& options, uint16_t* port,
                                 const std::string& log_file) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = FreeTcpUdpPort();
    std::vector<std::string> argv = {"dnsmasq",         "--no-daemon",           "--port=" + std::to_string(*port),
                                     "--listen-address=127.0.0.1", "--bind-interfaces", "--no-resolv",
                                     "--no-hosts",      "--conf-file=/dev/null", "--pid-file="};
    argv.insert(argv.end(), options.begin(), options.end());
    auto peer = Peer::Start(argv, log_file);
    if (!peer) return std::nullopt;
    if (WaitForTcpPort(*port, std::chrono::seconds(5)) && peer->Running()) return peer;
  }
  return std::nullopt;
}

std::optional<Peer> StartDante(const std::string& dir, uint16_t* port, const std::string& method,
                               const std::string& rules) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    *port = FreeTcpPort();
    {
      std::FILE* f = std::fopen((dir + "/d.conf").c_str(), "w");
      if (!f) return std::nullopt;
      const std::string conf = "logoutput: " + dir + "/d.log\ninternal: 127.0.0.1 port = " + std::to_string(*port) +
                               "\nexternal: 127.0.0.1\nsocksmethod: " + method +
                               "\nclientmethod: none\nuser.privileged: root\nuser.unprivileged: nobody\n"
                               "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n" +
                               rules + "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n";
      std::fwrite(conf.data(), 1, conf.size(), f);
      std::fclose(f);
    }
    auto peer = Peer::Start({"danted", "-f", dir + "/d.conf", "-p", dir + "/d.pid"}, dir + "/out.log");
    if (!peer) return std::nullopt;
    if (WaitForTcpPort(*port, std::chrono::seconds(5)) && peer->Running()) return peer;
  }
  return std::nullopt;
}

std::optional<Peer> StartTinyproxy(const std::string& dir, uint16_t* port, const std::string& extra) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    *port = FreeTcpPort();
    {
      std::FILE* f = std::fopen((dir + "/tinyproxy.conf").c_str(), "w");
      if (!f) return std::nullopt;
      const std::string conf = "Port " + std::to_string(*port) + "\nListen 127.0.0.1\nTimeout 60\nMaxClients 100\n" +
                               "LogLevel Info\nLogFile \"" + dir + "/tinyproxy.log\"\nAllow 127.0.0.1\n" + extra;
      std::fwrite(conf.data(), 1, conf.size(), f);
      std::fclose(f);
    }
    auto peer = Peer::Start({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"}, dir + "/tinyproxy.out");
    if (!peer) return std::nullopt;
    if (WaitForTcpPort(*port, std::chrono::seconds(5)) && peer->Running()) return peer;
  }
  return std::nullopt;
}

std::optional<Peer> StartStunServer(const std::string& dir, uint16_t* port) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    *port = FreeTcpUdpPort();
    auto peer = Peer::Start(
        {"turnserver", "-n", "--stun-only", "--listening-ip=127.0.0.1",
         "--listening-port=" + std::to_string(*port), "--no-tls", "--no-dtls", "--no-cli", "--simple-log",
         "--log-file=" + dir + "/turn.log", "--pidfile=" + dir + "/turn.pid", "--userdb=" + dir + "/turndb"},
        dir + "/out.log");
    if (!peer) return std::nullopt;
    if (WaitForTcpPort(*port, std::chrono::seconds(5)) && peer->Running()) return peer;
  }
  return std::nullopt;
}

std::optional<Peer> StartStunnel(const std::string& dir, const std::string& cert, const std::string& key,
                                 uint16_t target_port, uint16_t* port) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    *port = FreeTcpPort();
    {
      std::FILE* f = std::fopen((dir + "/stunnel.conf").c_str(), "w");
      if (!f) return std::nullopt;
      const std::string conf = "foreground = yes\npid =\noutput = " + dir + "/stunnel.log\n[tls]\naccept = 127.0.0.1:" +
                               std::to_string(*port) + "\nconnect = 127.0.0.1:" + std::to_string(target_port) +
                               "\ncert = " + cert + "\nkey = " + key + "\n";
      std::fwrite(conf.data(), 1, conf.size(), f);
      std::fclose(f);
    }
    auto peer = Peer::Start({"stunnel4", dir + "/stunnel.conf"}, dir + "/stunnel.out");
    if (!peer) return std::nullopt;
    if (WaitForTcpPort(*port, std::chrono::seconds(5)) && peer->Running()) return peer;
  }
  return std::nullopt;
}

std::optional<Peer> StartSshd(const std::string& dir, uint16_t* port, const std::string& extra) {
  (void)std::system("mkdir -p /run/sshd 2>/dev/null");
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0 || *port == 0) *port = FreeTcpPort();
    {
      std::FILE* f = std::fopen((dir + "/sshd_config").c_str(), "w");
      if (!f) return std::nullopt;
      const std::string conf = "Port " + std::to_string(*port) + "\nListenAddress 127.0.0.1\nHostKey " + dir +
                               "/host_key\nAuthorizedKeysFile " + dir +
                               "/authorized_keys\nPidFile " + dir + "/sshd.pid\n"
                               "PasswordAuthentication yes\nPubkeyAuthentication yes\nKbdInteractiveAuthentication no\n"
                               "UsePAM no\nStrictModes no\nAllowTcpForwarding yes\nLogLevel VERBOSE\n" + extra;
      std::fwrite(conf.data(), 1, conf.size(), f);
      std::fclose(f);
    }
    auto sshd = FindProgram("sshd");
    if (!sshd) return std::nullopt;
    auto peer = Peer::Start({*sshd, "-D", "-e", "-f", dir + "/sshd_config"}, dir + "/sshd.log");
    if (!peer) return std::nullopt;
    if (WaitForTcpPort(*port, std::chrono::seconds(5)) && peer->Running()) return peer;
  }
  return std::nullopt;
}

namespace {

// Starts one of shadowsocks-libev's programs listening on a port chosen
// here; a port taken in the meantime is retried.
std::optional<Peer> StartSs(const std::string& program, const SsOptions& o, std::vector<std::string> args,
                            uint16_t* port, const char* port_flag) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = o.udp ? FreeTcpUdpPort() : FreeTcpPort();
    std::vector<std::string> argv = {program, "-m", o.method, "-k", o.password, port_flag, std::to_string(*port)};
    argv.insert(argv.end(), args.begin(), args.end());
    if (o.udp) argv.push_back("-u");
    argv.insert(argv.end(), o.extra.begin(), o.extra.end());
    auto peer = Peer::Start(argv, o.log_file);
    if (!peer) return std::nullopt;
    if (WaitForTcpPort(*port, std::chrono::seconds(5)) && peer->Running()) return peer;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Peer> StartSsServer(const SsOptions& o, uint16_t* port) {
  return StartSs("ss-server", o, {"-s", "127.0.0.1"}, port, "-p");
}

std::optional<Peer> StartSsLocal(const SsOptions& o, uint16_t server_port, uint16_t* local_port) {
  return StartSs("ss-local", o, {"-s", "127.0.0.1", "-p", std::to_string(server_port), "-b", "127.0.0.1"},
                 local_port, "-l");
}

std::optional<Peer> StartSsTunnel(const SsOptions& o, uint16_t server_port, const std::string& target,
                                  uint16_t* local_port) {
  return StartSs("ss-tunnel", o,
                 {"-s", "127.0.0.1", "-p", std::to_string(server_port), "-b", "127.0.0.1", "-L", target}, local_port,
                 "-l");
}

namespace {

// Starts the program make_argv gives for a port chosen here and waits until
// it listens; a port taken in the meantime is retried.
std::optional<Peer> StartOnFreePort(const std::function<std::vector<std::string>(uint16_t)>& make_argv,
                                    uint16_t* port, const std::string& log_file) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = FreeTcpPort();
    auto peer = Peer::Start(make_argv(*port), log_file);
    if (!peer) return std::nullopt;
    if (WaitForTcpPort(*port, std::chrono::seconds(5)) && peer->Running()) return peer;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Peer> StartObfsServer(const std::string& mode, uint16_t target_port, uint16_t* port,
                                    const std::string& log_file) {
  const std::string target = "127.0.0.1:" + std::to_string(target_port);
  return StartOnFreePort(
      [&](uint16_t p) {
        return std::vector<std::string>{
            "obfs-server", "-s", "127.0.0.1", "-p", std::to_string(p), "-r", target, "--obfs", mode};
      },
      port, log_file);
}

std::optional<Peer> StartObfsLocal(const std::string& mode, const std::string& host, uint16_t server_port,
                                   uint16_t* local_port, const std::string& log_file) {
  return StartOnFreePort(
      [&](uint16_t p) {
        return std::vector<std::string>{"obfs-local", "-s", "127.0.0.1", "-p", std::to_string(server_port),
                                        "-b", "127.0.0.1", "-l", std::to_string(p), "--obfs", mode,
                                        "--obfs-host", host};
      },
      local_port, log_file);
}

std::optional<Peer> StartSsV2rayPluginServer(uint16_t target_port, const std::vector<std::string>& extra,
                                             uint16_t* port, const std::string& log_file) {
  return StartOnFreePort(
      [&](uint16_t p) {
        std::vector<std::string> argv = {"ss-v2ray-plugin", "-server", "-localAddr", "127.0.0.1",
                                         "-localPort", std::to_string(p), "-remoteAddr", "127.0.0.1",
                                         "-remotePort", std::to_string(target_port)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
      },
      port, log_file);
}

std::optional<Peer> StartV2ray(const std::string& dir, bool udp,
                               const std::function<std::string(uint16_t port)>& make_config, uint16_t* port) {
  const std::string conf_path = dir + "/v2ray.json", log_path = dir + "/v2ray.log";
  for (int attempt = 0; attempt < 5; ++attempt) {
    *port = udp ? FreeUdpPort() : FreeTcpPort();
    {
      std::FILE* f = std::fopen(conf_path.c_str(), "w");
      if (!f) return std::nullopt;
      const std::string conf = make_config(*port);
      std::fwrite(conf.data(), 1, conf.size(), f);
      std::fclose(f);
    }
    ::unlink(log_path.c_str());
    auto peer = Peer::Start({"v2ray", "-config", conf_path}, log_path);
    if (!peer) return std::nullopt;
    // v2ray prints "V2Ray 4.34.0 started" once every inbound listens.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool started = false;
    while (!started && peer->Running() && std::chrono::steady_clock::now() < deadline) {
      std::FILE* f = std::fopen(log_path.c_str(), "r");
      if (f) {
        char line[512];
        while (std::fgets(line, sizeof line, f))
          if (std::strstr(line, " started")) started = true;
        std::fclose(f);
      }
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (started && (udp || WaitForTcpPort(*port, std::chrono::seconds(5))) && peer->Running()) return peer;
  }
  return std::nullopt;
}

bool WaitForTcpPort(uint16_t port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zarvo-test-XXXXXX").string();
  char* p = ::mkdtemp(tmpl.data());
  path_ = p ? p : tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool AwaitPortFile(const std::string& file, const Peer& peer, uint16_t* port) {
  if (!WaitUntil([&] { return ::access(file.c_str(), R_OK) == 0 || !peer.Running(); })) return false;
  std::ifstream in(file);
  int p = 0;
  if (!(in >> p) || p <= 0 || p > 65535) return false;
  *port = static_cast<uint16_t>(p);
  return true;
}

}  // namespace zarvo::testing
