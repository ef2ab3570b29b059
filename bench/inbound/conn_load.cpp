// Load for new proxied connections: C client threads, each in a loop
// opening a connection to a proxy, asking it for the target (SOCKS5 without
// authentication, or an HTTP CONNECT), sending a GET, reading the answer to
// its end and closing. Prints what it did on one line:
//
//   conn_load socks|http PROXY_PORT TARGET_PORT [CLIENTS=64] [SECONDS=5] [SOURCE=127.0.0.2] [HOST]
//   -> connections=N failures=F seconds=S rate=R
//
// The target is 127.0.0.1, or HOST by name (the proxy resolves it).
//
// Blocking sockets, one thread per client, so the load costs no more than
// the calls themselves. Clients connect from SOURCE (a proxy's DIRECT
// refuses a flow whose source is the local end of one of its own
// connections, which a client on 127.0.0.1 can be by chance).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadExactly(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

struct Options {
  bool http = false;
  uint16_t proxy = 0, target = 0;
  in_addr source{};
  std::string host;  // empty: the target by address
};

// One connection from start to close; whether it got an answer.
bool One(const Options& o) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int one = 1;
  ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  src.sin_addr = o.source;
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(o.proxy);
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) == 0;
  char buf[16384];
  if (ok && !o.http) {
    ok = WriteAll(fd, "\x05\x01\x00", 3) && ReadExactly(fd, buf, 2) && buf[0] == 5 && buf[1] == 0;
    std::string req = o.host.empty()
                          ? std::string("\x05\x01\x00\x01\x7f\x00\x00\x01", 8)
                          : std::string("\x05\x01\x00\x03", 4) + static_cast<char>(o.host.size()) + o.host;
    req += static_cast<char>(o.target >> 8);
    req += static_cast<char>(o.target);
    // The answer holds the bound address: IPv4 from the proxies measured.
    ok = ok && WriteAll(fd, req.data(), req.size()) && ReadExactly(fd, buf, 10) && buf[1] == 0;
  } else if (ok) {
    const std::string to = (o.host.empty() ? "127.0.0.1" : o.host) + ":" + std::to_string(o.target);
    std::string req = "CONNECT " + to + " HTTP/1.1\r\nHost: " + to + "\r\n\r\n";
    ok = WriteAll(fd, req.data(), req.size());
    // The answer's head, byte by byte up to its blank line: nothing of the
    // tunnel's bytes is taken with it.
    std::string head;
    while (ok && !head.ends_with("\r\n\r\n")) {
      char c;
      ok = ReadExactly(fd, &c, 1) && head.size() < 4096;
      head.push_back(c);
    }
    ok = ok && head.starts_with("HTTP/1.1 200");
  }
  static const char kGet[] = "GET /f HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  ok = ok && WriteAll(fd, kGet, sizeof kGet - 1);
  size_t got = 0;
  while (ok) {
    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    if (r < 0) ok = false;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  return ok && got > 512;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s socks|http PROXY_PORT TARGET_PORT [CLIENTS] [SECONDS] [SOURCE] [HOST]\n",
                 argv[0]);
    return 2;
  }
  Options o;
  o.http = std::strcmp(argv[1], "http") == 0;
  o.proxy = static_cast<uint16_t>(std::atoi(argv[2]));
  o.target = static_cast<uint16_t>(std::atoi(argv[3]));
  int clients = argc > 4 ? std::atoi(argv[4]) : 64;
  double seconds = argc > 5 ? std::atof(argv[5]) : 5;
  ::inet_pton(AF_INET, argc > 6 ? argv[6] : "127.0.0.2", &o.source);
  if (argc > 7) o.host = argv[7];
  std::atomic<bool> stop{false};
  std::atomic<long> done{0}, failed{0};
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i)
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) (One(o) ? done : failed).fetch_add(1);
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("connections=%ld failures=%ld seconds=%.3f rate=%.1f\n", done.load(), failed.load(), took,
              static_cast<double>(done.load()) / took);
  return 0;
}
